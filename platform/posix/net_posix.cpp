// The network line of a COM port on POSIX systems: a non-blocking TCP socket
// to a ser2net server, with the Telnet codec between it and the port's reads
// and writes in rfc2217:// mode.
#include "platform/posix/net_posix.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace acqdrv::platform::posix {

namespace {

// A connection settles at least this long before it carries data, and twice
// as long as its connect took: a server that refuses a host says so as soon
// as it accepts, one round trip after our connect completes.
constexpr int64_t SETTLE_MIN_NS = 20 * NS_PER_MS;
constexpr int64_t SETTLE_MAX_NS = 500 * NS_PER_MS;
// A connect that has not completed after this long is given up, and tried
// again by the reopen rules.
constexpr int64_t CONNECT_TIMEOUT_NS = 3000 * NS_PER_MS;
// When nothing waits, a read watches the socket this long for a first byte,
// as a read of a tty does.
constexpr int64_t READ_POLL_NS = 1 * NS_PER_MS;
// A write gives up when the socket takes no byte for this long.
constexpr int64_t WRITE_STALL_NS = 200 * NS_PER_MS;
// Keep-alive: a silent server is probed after 2 s, every second, and given up
// after 3 unanswered probes; unacknowledged data gives it up after 3 s.
constexpr int KEEPALIVE_IDLE_S = 2;
constexpr int KEEPALIVE_INTERVAL_S = 1;
constexpr int KEEPALIVE_COUNT = 3;
constexpr unsigned USER_TIMEOUT_MS = 3000;
// Data bytes encoded at a time for sending: every byte may be doubled.
constexpr std::size_t SEND_CHUNK = 256;

int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

// A host name being resolved by the system's resolver in its own thread.
// It lives on the heap: when the port closes while the resolver still works,
// it is left to it rather than freed under it.
struct NameLookup {
    gaicb request{};
    addrinfo hints{};
    char service[8] = {};
    char host[HOST_CAPACITY + 1] = {};
};

namespace {

// The one place where a socket error becomes one of our codes.
int16_t NetError(int err, bool lineWasUp) {
    if (lineWasUp) return COMM_ERR_HARDWARE;
    switch (err) {
        case EACCES:
        case EPERM:
            return COMM_ERR_ACCESS;
        case ENOMEM:
        case ENOBUFS:
        case EMFILE:
        case ENFILE:
            return COMM_ERR_MEMORY;
        default:  // refused, unreachable, timed out, reset: no server there
            return COMM_ERR_NOT_OPEN;
    }
}

// Reads a numeric address or "localhost" into line.address. Returns false
// for a name that needs the resolver.
bool ResolveAtOnce(NetLine& line) {
    const char* host = line.url.host;
    if (std::strcmp(host, "localhost") == 0) host = "127.0.0.1";
    sockaddr_in v4{};
    if (inet_pton(AF_INET, host, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(line.url.port);
        std::memcpy(&line.address, &v4, sizeof v4);
        line.addressLength = sizeof v4;
        return true;
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, host, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(line.url.port);
        std::memcpy(&line.address, &v6, sizeof v6);
        line.addressLength = sizeof v6;
        return true;
    }
    return false;
}

// Moves a background lookup on: starts one when none runs, takes its answer
// when it has come. Returns true once line.address holds the server. Never
// waits for the resolver.
bool ResolveInBackground(NetLine& line) {
    if (line.lookup == nullptr) {
        auto* lookup = static_cast<NameLookup*>(std::calloc(1, sizeof(NameLookup)));
        if (lookup == nullptr) return false;
        std::memcpy(lookup->host, line.url.host, sizeof lookup->host);
        std::snprintf(lookup->service, sizeof lookup->service, "%u", static_cast<unsigned>(line.url.port));
        lookup->hints.ai_family = AF_UNSPEC;
        lookup->hints.ai_socktype = SOCK_STREAM;
        lookup->hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
        lookup->request.ar_name = lookup->host;
        lookup->request.ar_service = lookup->service;
        lookup->request.ar_request = &lookup->hints;
        gaicb* list[1] = {&lookup->request};
        if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
            std::free(lookup);
            return false;
        }
        line.lookup = lookup;
        return false;
    }
    int status = gai_error(&line.lookup->request);
    if (status == EAI_INPROGRESS) return false;
    addrinfo* found = line.lookup->request.ar_result;
    if (status == 0 && found != nullptr && found->ai_addrlen <= sizeof line.address) {
        std::memcpy(&line.address, found->ai_addr, found->ai_addrlen);
        line.addressLength = found->ai_addrlen;
        line.resolved = true;
    }
    if (found != nullptr) freeaddrinfo(found);
    std::free(line.lookup);
    line.lookup = nullptr;
    return line.resolved;
}

void SetOption(int fd, int level, int name, int value) { setsockopt(fd, level, name, &value, sizeof value); }

// Closes the connection and empties what it held. close() is never retried.
void Disconnect(NetLine& line) {
    if (line.fd >= 0) close(line.fd);
    line.fd = -1;
    line.state = NetLine::State::Down;
    line.queueHead = 0;
    line.queueLength = 0;
}

// Takes the line down after its connection failed or ended, and says when
// the port is tried again. Returns code.
int16_t TakeDown(PortEntry& port, NetLine& line, int16_t code, NextTry next) {
    Disconnect(line);
    return MarkDown(port, code, MonotonicNs(), next);
}

// Starts a connect to the server. Returns 0 (connecting, or up) or why not.
int16_t Connect(PortEntry& port, NetLine& line) {
    if (!line.resolved && !ResolveInBackground(line)) return COMM_ERR_NOT_OPEN;
    int fd = socket(line.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return NetError(errno, false);
    // commands are a few bytes each and must go at once
    SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, KEEPALIVE_IDLE_S);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, KEEPALIVE_INTERVAL_S);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPCNT, KEEPALIVE_COUNT);
    SetOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(USER_TIMEOUT_MS));
    int result = 0;
    do {
        result = connect(fd, reinterpret_cast<const sockaddr*>(&line.address), line.addressLength);
    } while (result != 0 && errno == EINTR);
    if (result != 0 && errno != EINPROGRESS) {
        int err = errno;
        close(fd);
        return NetError(err, false);
    }
    line.fd = fd;
    line.state = NetLine::State::Connecting;
    line.sinceNs = MonotonicNs();
    line.wroteData = false;
    line.heardText = false;
    line.tookBytes = false;
    line.queueHead = 0;
    line.queueLength = 0;
    if (line.url.kind == NetKind::Rfc2217) {
        line.codec.Start();
        line.codec.GiveSettings(port.settings, line.sinceNs);
    }
    return 0;
}

// True when the line is connecting or connected, starting a connect first
// when it is down and its last try lies REOPEN_INTERVAL_NS back.
bool EnsureConnecting(PortEntry& port, NetLine& line) {
    if (line.state != NetLine::State::Down) return true;
    if (!ReopenDue(port, MonotonicNs())) return false;
    port.downCode = Connect(port, line);
    return port.downCode == 0;
}

// Sends what the codec has for the server, as far as the socket takes it now.
// Returns false when the connection failed.
bool SendControl(NetLine& line) {
    std::size_t count = 0;
    const uint8_t* control = line.codec.PendingControl(&count);
    while (count > 0) {
        ssize_t n = send(line.fd, control, count, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        line.codec.ControlSent(static_cast<std::size_t>(n));
        control = line.codec.PendingControl(&count);
    }
    return true;
}

// Moves the connection on without waiting: a connect that completed starts to
// settle, a settled one comes up, what the server sent is read into the queue
// (when it is empty) and what the codec answers is sent. Returns 0, or why
// the line went down.
int16_t Service(PortEntry& port, NetLine& line) {
    const int64_t now = MonotonicNs();
    if (line.state == NetLine::State::Connecting) {
        pollfd watch{line.fd, POLLOUT, 0};
        int ready = poll(&watch, 1, 0);
        if (ready == 0) {
            if (now - line.sinceNs < CONNECT_TIMEOUT_NS) return 0;
            return TakeDown(port, line, COMM_ERR_NOT_OPEN, NextTry::AfterInterval);
        }
        int err = 0;
        socklen_t length = sizeof err;
        if (ready < 0 || getsockopt(line.fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0 || err != 0) {
            return TakeDown(port, line, NetError(err, false), NextTry::AfterInterval);
        }
        // the connect took about one round trip: settle for two
        int64_t settle = 2 * (now - line.sinceNs);
        line.settleNs = settle < SETTLE_MIN_NS ? SETTLE_MIN_NS : settle > SETTLE_MAX_NS ? SETTLE_MAX_NS : settle;
        line.state = NetLine::State::Settling;
        line.sinceNs = now;
    }
    if (line.state == NetLine::State::Settling && now - line.sinceNs >= line.settleNs) line.state = NetLine::State::Up;

    if (line.queueLength == 0) {
        uint8_t raw[NET_QUEUE_CAPACITY];
        ssize_t n = 0;
        do {
            n = recv(line.fd, raw, sizeof raw, 0);
        } while (n < 0 && errno == EINTR);
        if (n == 0) {
            // the server hung up: after text and before we spoke, it refused us
            if (line.heardText && !line.wroteData) return TakeDown(port, line, COMM_ERR_OPEN, NextTry::AfterInterval);
            return TakeDown(port, line, COMM_ERR_HARDWARE, NextTry::AtOnce);
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return TakeDown(port, line, COMM_ERR_HARDWARE, NextTry::AtOnce);
        }
        if (n > 0) {
            std::size_t produced = static_cast<std::size_t>(n);
            if (line.url.kind == NetKind::Rfc2217) {
                // every decoded byte fits: the codec never gives more than it takes
                produced = line.codec.Receive(raw, produced, line.queue, sizeof line.queue, now).produced;
            } else {
                std::memcpy(line.queue, raw, produced);
            }
            line.queueHead = 0;
            line.queueLength = produced;
            // before our first write the server's bytes are its own text, or answers meant for another host
            if (line.state != NetLine::State::Up || !line.wroteData) {
                if (produced > 0) line.heardText = true;
                line.queueLength = 0;
            }
        }
    }
    // nothing goes to the server while it settles: a server that refuses us
    // and finds our bytes unread would reset the connection, and its text be lost
    if (line.url.kind == NetKind::Rfc2217 && line.state == NetLine::State::Up && !SendControl(line)) {
        return TakeDown(port, line, COMM_ERR_HARDWARE, NextTry::AtOnce);
    }
    return 0;
}

// Waits at most ns for the socket to have something for Service: a byte to
// read, a connect that completed, a failure. The one place where the line
// waits on its descriptor. A signal only shortens the wait.
void WaitOnSocket(const NetLine& line, int64_t ns) {
    if (ns <= 0 || line.fd < 0) return;
    short events = line.state == NetLine::State::Connecting ? POLLOUT : POLLIN;
    pollfd watch{line.fd, events, 0};
    timespec pause{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    ppoll(&watch, 1, &pause, nullptr);
}

// Waits until the line is up, for at most WRITE_WAIT_NS. Returns 0 once it
// is up, or why it is not.
int16_t AwaitUp(PortEntry& port, NetLine& line) {
    const int64_t deadline = MonotonicNs() + WRITE_WAIT_NS;
    for (;;) {
        int16_t code = Service(port, line);
        if (code != 0) return code;
        if (line.state == NetLine::State::Up) return 0;
        int64_t left = deadline - MonotonicNs();
        if (left <= 0) return COMM_ERR_TX_FULL;
        // a settling line has nothing to wait for but its time
        int64_t settleLeft = line.sinceNs + line.settleNs - MonotonicNs();
        int64_t pause = line.state == NetLine::State::Settling && settleLeft < left ? settleLeft : left;
        WaitOnSocket(line, pause > 0 ? pause : 0);
    }
}

// Sends all count data bytes on an up line, encoded for the server.
int16_t SendData(PortEntry& port, NetLine& line, const char* buffer, int16_t count) {
    const auto* data = reinterpret_cast<const uint8_t*>(buffer);
    const std::size_t total = static_cast<std::size_t>(count);
    std::size_t done = 0;
    int64_t lastProgress = MonotonicNs();
    uint8_t wire[2 * SEND_CHUNK];
    std::size_t wireLength = 0;
    std::size_t wireSent = 0;
    while (done < total || wireSent < wireLength) {
        if (wireSent == wireLength) {
            std::size_t take = total - done < SEND_CHUNK ? total - done : SEND_CHUNK;
            if (line.url.kind == NetKind::Rfc2217) {
                std::size_t consumed = 0;
                wireLength = line.codec.Encode(data + done, take, wire, sizeof wire, &consumed);
                done += consumed;
            } else {
                std::memcpy(wire, data + done, take);
                wireLength = take;
                done += take;
            }
            wireSent = 0;
        }
        ssize_t n = send(line.fd, wire + wireSent, wireLength - wireSent, MSG_NOSIGNAL);
        if (n > 0) {
            wireSent += static_cast<std::size_t>(n);
            line.wroteData = true;
            lastProgress = MonotonicNs();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return TakeDown(port, line, COMM_ERR_HARDWARE, NextTry::AtOnce);
        }
        // the socket's queue is full: room comes as the server takes bytes, unless it has stopped
        if (MonotonicNs() - lastProgress >= WRITE_STALL_NS) return COMM_ERR_TX_FULL;
        pollfd watch{line.fd, POLLOUT, 0};
        timespec pause{0, static_cast<long>(NS_PER_MS)};
        ppoll(&watch, 1, &pause, nullptr);
    }
    return count;
}

}  // namespace

int16_t NetOpen(PortEntry& port, NetLine& line, const char* name) {
    NetClose(line);
    line = NetLine{};
    if (!ParsePortUrl(name, &line.url)) return COMM_ERR_NOT_OPEN;
    line.resolved = ResolveAtOnce(line);
    // a name still being resolved fails this try; the reopen rules try again
    int16_t code = Connect(port, line);
    // a server on this machine that is not there refuses at once
    return code == 0 ? Service(port, line) : code;
}

int16_t NetSetState(PortEntry& port, NetLine& line, const DCB& settings) {
    int16_t code = CheckSettings(settings);
    if (code != 0) return code;
    // kept for every later connection, whether or not the line is up now
    port.settings = settings;
    if (!EnsureConnecting(port, line)) return port.downCode;
    if (line.url.kind == NetKind::Rfc2217) line.codec.GiveSettings(settings, MonotonicNs());
    return Service(port, line);
}

int16_t NetRead(PortEntry& port, NetLine& line, char* buffer, int16_t count) {
    if (!EnsureConnecting(port, line)) return port.downCode;
    int16_t code = Service(port, line);
    if (code != 0) return code;
    // a read right after one that took bytes does not watch: its caller is emptying the queue
    if (line.queueLength == 0 && !line.tookBytes) {
        WaitOnSocket(line, READ_POLL_NS);
        code = Service(port, line);
        if (code != 0) return code;
    }
    std::size_t take = static_cast<std::size_t>(count) < line.queueLength ? static_cast<std::size_t>(count) : line.queueLength;
    std::memcpy(buffer, line.queue + line.queueHead, take);
    line.queueHead += take;
    line.queueLength -= take;
    line.tookBytes = take > 0;
    return static_cast<int16_t>(take);
}

int16_t NetWrite(PortEntry& port, NetLine& line, const char* buffer, int16_t count) {
    if (!EnsureConnecting(port, line)) return port.downCode;
    int16_t code = AwaitUp(port, line);
    if (code == 0) code = SendData(port, line, buffer, count);
    // the connection had ended: a server back already takes the whole command on a new one
    if (code < 0 && code != COMM_ERR_TX_FULL && line.state == NetLine::State::Down && EnsureConnecting(port, line)) {
        code = AwaitUp(port, line);
        if (code == 0) code = SendData(port, line, buffer, count);
    }
    return code;
}

void NetClose(NetLine& line) {
    Disconnect(line);
    if (line.lookup != nullptr) {
        // a lookup the resolver still works on keeps its memory, which it writes to
        if (gai_cancel(&line.lookup->request) != EAI_NOTCANCELED) {
            if (line.lookup->request.ar_result != nullptr) freeaddrinfo(line.lookup->request.ar_result);
            std::free(line.lookup);
        }
        line.lookup = nullptr;
    }
}

void NetForgetInChild(PortEntry& port, NetLine& line) {
    // the resolver's thread is not in the child: its lookup would never end
    line.lookup = nullptr;
    if (line.fd < 0) return;
    Disconnect(line);
    MarkDown(port, COMM_ERR_OPEN, MonotonicNs(), NextTry::AfterInterval);
}

}  // namespace acqdrv::platform::posix
