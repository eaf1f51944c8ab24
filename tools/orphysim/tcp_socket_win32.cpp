// The TCP line's sockets on Windows: Winsock, non-blocking through
// WSAEventSelect, each socket with an event of its own that the wait
// (system_win32.cpp) waits on. Never select or WSAPoll: under Wine 8 a
// select with a time-out now and then kills the wineserver.
#include "tcp_socket_win32.h"

#include <ws2tcpip.h>

#include <cstring>

#include "line.h"
#include "socket_address.h"

namespace orphysim {

namespace {

constexpr int BACKLOG = 8;
// Sockets open at once: the listener, the client, the refused ones being
// seen out, and one just accepted that is about to be closed.
constexpr int SOCKET_SLOTS = LINE_POLL_SLOTS + 2;

struct SocketEvents {
    SOCKET socket = INVALID_SOCKET;  // INVALID_SOCKET: a free slot
    WSAEVENT event = WSA_INVALID_EVENT;
    bool readable = false;  // FD_READ or FD_ACCEPT told, no recv or accept since
    bool writable = false;  // FD_WRITE told, no send found the queue full since
    bool closed = false;    // FD_CLOSE told
};

// One thread (the poll loop's) uses every socket and every slot.
SocketEvents g_slots[SOCKET_SLOTS];

SocketEvents* SlotOf(SocketHandle socket) {
    for (SocketEvents& slot : g_slots) {
        if (slot.socket != INVALID_SOCKET && slot.socket == static_cast<SOCKET>(socket)) return &slot;
    }
    return nullptr;
}

// The system's words for a Winsock error: "what: text (error N)".
std::string Reason(const std::string& what, int code) {
    char text[256] = "";
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    std::string said(text, length);
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == '.' || said.back() == ' ')) {
        said.pop_back();
    }
    return what + ": " + (said.empty() ? "Winsock error" : said) + " (error " + std::to_string(code) + ")";
}

// Winsock is started once, at the first socket.
bool StartWinsock(std::string& error) {
    static int started = -1;
    if (started < 0) {
        WSADATA data{};
        started = WSAStartup(MAKEWORD(2, 2), &data);
    }
    if (started != 0) error = Reason("cannot start Winsock", started);
    return started == 0;
}

// Gives s an event and a slot (making it non-blocking); false when none is free.
bool Register(SOCKET s, long events) {
    for (SocketEvents& slot : g_slots) {
        if (slot.socket != INVALID_SOCKET) continue;
        const WSAEVENT event = WSACreateEvent();
        if (event == WSA_INVALID_EVENT) return false;
        if (WSAEventSelect(s, event, events) != 0) {
            WSACloseEvent(event);
            return false;
        }
        slot = SocketEvents{};
        slot.socket = s;
        slot.event = event;
        return true;
    }
    return false;
}

void TakeEvents(SocketEvents& slot) {
    WSANETWORKEVENTS told{};
    if (WSAEnumNetworkEvents(slot.socket, slot.event, &told) != 0) {
        slot.closed = true;  // a socket Winsock no longer knows can only fail
        return;
    }
    if (told.lNetworkEvents & (FD_READ | FD_ACCEPT)) slot.readable = true;
    if (told.lNetworkEvents & FD_WRITE) slot.writable = true;
    if (told.lNetworkEvents & FD_CLOSE) slot.closed = true;
}

}  // namespace

HANDLE SocketEvent(SocketHandle socket) {
    const SocketEvents* slot = SlotOf(socket);
    return slot != nullptr ? slot->event : nullptr;
}

short SocketReadiness(SocketHandle socket, short wanted) {
    SocketEvents* slot = SlotOf(socket);
    if (slot == nullptr) return WATCH_ERR;
    TakeEvents(*slot);
    short ready = 0;
    // the end of a connection reads as data (recv says 0), as poll tells it
    if ((wanted & WATCH_IN) && (slot->readable || slot->closed)) ready |= WATCH_IN;
    if ((wanted & WATCH_OUT) && slot->writable) ready |= WATCH_OUT;
    if (slot->closed) ready |= WATCH_HUP;
    return ready;
}

SocketHandle ListenOn(const std::string& host, uint16_t port, const std::string& url, uint16_t& bound,
                      std::string& error) {
    if (!StartWinsock(error)) return NO_SOCKET;
    int status = 0;
    addrinfo* found = ListenAddresses(host, port, status);
    if (found == nullptr) {
        error = Reason("cannot listen on " + host, status);
        return NO_SOCKET;
    }
    error = "cannot listen on " + url + ": no address";
    SocketHandle listener = NO_SOCKET;
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        const SOCKET s = socket(at->ai_family, at->ai_socktype, at->ai_protocol);
        if (s == INVALID_SOCKET) {
            error = Reason("socket", WSAGetLastError());
            continue;
        }
        // no program the simulator starts holds its port
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        // Windows' SO_REUSEADDR would let another program take the port from
        // under us; the port stays ours instead, and a replug keeps it open
        const BOOL on = TRUE;
        setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
        if (bind(s, at->ai_addr, static_cast<int>(at->ai_addrlen)) != 0 || listen(s, BACKLOG) != 0) {
            error = Reason("cannot listen on " + url, WSAGetLastError());
            closesocket(s);
            continue;
        }
        if (!Register(s, FD_ACCEPT | FD_CLOSE)) {
            error = Reason("cannot listen on " + url + ": WSAEventSelect", WSAGetLastError());
            closesocket(s);
            continue;
        }
        sockaddr_storage address{};
        int length = sizeof address;
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
        bound = PortOf(address);
        listener = static_cast<SocketHandle>(s);
        break;
    }
    freeaddrinfo(found);
    return listener;
}

SocketHandle AcceptOn(SocketHandle listener, std::string& peer) {
    SocketEvents* slot = SlotOf(listener);
    // accept takes FD_ACCEPT: Winsock tells it again while connections wait
    if (slot != nullptr) slot->readable = false;
    sockaddr_storage address{};
    int length = sizeof address;
    const SOCKET s = accept(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&address), &length);
    if (s == INVALID_SOCKET) return NO_SOCKET;  // WSAEWOULDBLOCK, or a connection that went before it was taken
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // an accepted socket shares the listener's event until it has its own
    if (!Register(s, FD_READ | FD_WRITE | FD_CLOSE)) {
        closesocket(s);
        return NO_SOCKET;
    }
    // room to write from the start, as Winsock tells it at accept
    SlotOf(static_cast<SocketHandle>(s))->writable = true;
    peer = PeerText(address);
    return static_cast<SocketHandle>(s);
}

void SendAtOnce(SocketHandle socket) {
    const BOOL on = TRUE;
    setsockopt(static_cast<SOCKET>(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

std::ptrdiff_t SendSome(SocketHandle socket, const char* bytes, std::size_t size, std::string& why) {
    const int sent = send(static_cast<SOCKET>(socket), bytes, static_cast<int>(size), 0);
    if (sent >= 0) return sent;
    const int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK) {
        // the queue is full: Winsock tells FD_WRITE again once it has room
        if (SocketEvents* slot = SlotOf(socket)) slot->writable = false;
        return SOCKET_AGAIN;
    }
    why = Reason("send", code);
    return SOCKET_FAILED;
}

std::ptrdiff_t ReceiveSome(SocketHandle socket, char* buffer, std::size_t size, std::string& why) {
    // recv takes FD_READ: Winsock tells it again while data is left
    if (SocketEvents* slot = SlotOf(socket)) slot->readable = false;
    const int count = recv(static_cast<SOCKET>(socket), buffer, static_cast<int>(size), 0);
    if (count >= 0) return count;
    const int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK) return SOCKET_AGAIN;
    why = Reason("recv", code);
    return SOCKET_FAILED;
}

void ShutdownSending(SocketHandle socket) { shutdown(static_cast<SOCKET>(socket), SD_SEND); }

void CloseSocket(SocketHandle socket, bool reset) {
    const SOCKET s = static_cast<SOCKET>(socket);
    if (reset) {
        const linger now{1, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&now), sizeof now);
    }
    // the slot is free before the socket's number may be handed out again
    WSAEventSelect(s, nullptr, 0);
    if (SocketEvents* slot = SlotOf(socket)) {
        WSACloseEvent(slot->event);
        *slot = SocketEvents{};
    }
    closesocket(s);
}

}  // namespace orphysim
