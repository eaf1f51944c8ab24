// The client's network side on Windows: a thread of acq's own drives
// libmosquitto (mosquitto_loop_read, _write and _misc) and sleeps on an event
// that Winsock signals for the client's socket (WSAEventSelect) and on one
// that a handed-over message sets, never in select(). Timed waits on events
// are what the library's network line makes too.
#include "mqtt_network.h"

#include <winsock2.h>
#include <windows.h>
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace acq {

namespace {

// Longest sleep while connected: libmosquitto's keep-alive is looked at
// this often (it pings after KEEPALIVE_S of silence).
constexpr DWORD IDLE_WAIT_MS = 1000;
// While a connect is under way, how often its end is looked at, in case
// Winsock told it before the socket was watched.
constexpr DWORD CONNECT_LOOK_MS = 20;
// While the socket's send queue is full, how often a write is tried again
// (Winsock's FD_WRITE, when it comes, wakes the thread sooner).
constexpr DWORD FULL_QUEUE_LOOK_MS = 20;
// At a stop, how long what the client still holds (its DISCONNECT) may take to go.
constexpr auto FLUSH_PATIENCE = std::chrono::seconds(1);
// libmosquitto reads as many packets as it has messages in flight, and a
// write sends everything queued until the socket's queue is full.
constexpr int PACKETS = 1;

constexpr int RUNNING = 0;
constexpr int STOP_WHEN_WRITTEN = 1;
constexpr int STOP_NOW = 2;

struct Loop {
    std::thread thread;
    HANDLE wake = nullptr;              // auto-reset: a message handed over, or the stop
    WSAEVENT net = WSA_INVALID_EVENT;   // Winsock's, for the socket watched
    std::atomic<int> stop{RUNNING};
};

// What is known of the socket being watched.
struct Watched {
    int socket = -1;         // mosquitto_socket's, -1 for none
    bool connected = false;  // its connect has ended well
    bool failed = false;     // its connect has failed
    bool readable = false;   // Winsock told FD_READ or FD_CLOSE, no read since
};

// What Winsock told of the socket since the last look, into W.
void TakeNetworkEvents(SOCKET s, WSAEVENT net, Watched& w) {
    WSANETWORKEVENTS told;
    if (WSAEnumNetworkEvents(s, net, &told) != 0) return;
    if (told.lNetworkEvents & FD_CONNECT) {
        if (told.iErrorCode[FD_CONNECT_BIT] == 0) {
            w.connected = true;
        } else {
            w.failed = true;
        }
    }
    if (told.lNetworkEvents & FD_WRITE) w.connected = true;
    if (told.lNetworkEvents & (FD_READ | FD_CLOSE)) w.readable = true;
}

// A connect that ended before the socket was watched: its peer is known, or
// its error is.
void LookAtConnect(SOCKET s, Watched& w) {
    sockaddr_storage peer;
    int length = sizeof peer;
    if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        w.connected = true;
        return;
    }
    int error = 0;
    int size = sizeof error;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == 0 && error != 0) {
        w.failed = true;
    }
}

void Run(struct mosquitto* client, Loop& loop, int reconnectS, int maxReconnectS) {
    Watched w;
    int tries = 0;
    std::chrono::steady_clock::time_point flushUntil{};
    for (;;) {
        int stop = loop.stop.load();
        int s = mosquitto_socket(client);
        if (stop == STOP_NOW) break;
        if (stop == STOP_WHEN_WRITTEN) {
            auto now = std::chrono::steady_clock::now();
            if (flushUntil == std::chrono::steady_clock::time_point{}) flushUntil = now + FLUSH_PATIENCE;
            if (s == -1 || !w.connected || !mosquitto_want_write(client) || now >= flushUntil) break;
        }
        if (s == -1) {
            // the broker away: tried again after the delay, unless told to stop
            w = Watched{};
            DWORD delay = static_cast<DWORD>(1000 * std::min(reconnectS * (tries + 1), maxReconnectS));
            WaitForSingleObject(loop.wake, delay);
            if (loop.stop.load() != RUNNING) break;
            ++tries;
            // a try that fails at once leaves no socket: the next comes after the delay
            mosquitto_reconnect_async(client);
            continue;
        }
        SOCKET socket = static_cast<SOCKET>(s);
        if (s != w.socket) {
            w = Watched{};
            w.socket = s;
            WSAResetEvent(loop.net);
            WSAEventSelect(socket, loop.net, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE);
        }
        TakeNetworkEvents(socket, loop.net, w);
        if (!w.connected && !w.failed) LookAtConnect(socket, w);
        if (w.connected) tries = 0;
        int rc = MOSQ_ERR_SUCCESS;
        // a failed connect is read as well: libmosquitto closes it and tells its callback
        if (w.readable || w.failed) {
            w.readable = false;
            rc = mosquitto_loop_read(client, PACKETS);
        }
        if (rc == MOSQ_ERR_SUCCESS && w.connected && mosquitto_socket(client) == s && mosquitto_want_write(client)) {
            rc = mosquitto_loop_write(client, PACKETS);
        }
        // a lost connection is closed by now, and tried again at the top
        if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(client) != s) continue;
        // the keep-alive's ping, or the broker given up when it did not answer
        mosquitto_loop_misc(client);
        DWORD wait = IDLE_WAIT_MS;
        if (!w.connected) {
            wait = CONNECT_LOOK_MS;
        } else if (mosquitto_want_write(client) || stop != RUNNING) {
            wait = FULL_QUEUE_LOOK_MS;
        }
        HANDLE events[2] = {loop.net, loop.wake};
        WaitForMultipleObjects(2, events, FALSE, wait);
    }
    int s = mosquitto_socket(client);
    if (s != -1) WSAEventSelect(static_cast<SOCKET>(s), nullptr, 0);
}

}  // namespace

MqttNetwork::MqttNetwork(struct mosquitto* client, int reconnectS, int maxReconnectS)
    : client_(client), reconnectS_(reconnectS), maxReconnectS_(maxReconnectS) {}

MqttNetwork::~MqttNetwork() {
    if (state_ != nullptr) Stop(true);
}

int MqttNetwork::Start(const char* host, int port, int keepaliveS, int& connected) {
    // messages handed over from other threads are only queued: this thread writes them
    mosquitto_threaded_set(client_, true);
    // begun before the thread, which then finds its socket (or none, and tries again)
    connected = mosquitto_connect_async(client_, host, port, keepaliveS);
    auto* loop = new Loop;
    loop->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    loop->net = WSACreateEvent();
    if (loop->wake == nullptr || loop->net == WSA_INVALID_EVENT) {
        if (loop->wake != nullptr) CloseHandle(loop->wake);
        if (loop->net != WSA_INVALID_EVENT) WSACloseEvent(loop->net);
        delete loop;
        return MOSQ_ERR_NOMEM;
    }
    loop->thread = std::thread(Run, client_, std::ref(*loop), reconnectS_, maxReconnectS_);
    state_ = loop;
    return MOSQ_ERR_SUCCESS;
}

void MqttNetwork::Wake() {
    if (state_ != nullptr) SetEvent(static_cast<Loop*>(state_)->wake);
}

void MqttNetwork::Stop(bool force) {
    auto* loop = static_cast<Loop*>(state_);
    if (loop == nullptr) return;
    loop->stop = force ? STOP_NOW : STOP_WHEN_WRITTEN;
    SetEvent(loop->wake);
    loop->thread.join();
    CloseHandle(loop->wake);
    WSACloseEvent(loop->net);
    delete loop;
    state_ = nullptr;
    mosquitto_threaded_set(client_, false);
}

}  // namespace acq
