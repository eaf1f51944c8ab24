// The sockets of the network serial line on Windows: Winsock, non-blocking
// TCP with keep-alive, numeric addresses read at once, other names resolved
// by a thread of their own. Winsock starts at the first socket call, which
// the line makes at the port's first read or write, never at load. A socket
// is waited on through an event object that Winsock signals as its network
// events happen (WSAEventSelect), never through select.
#include "platform/comm.h"
#include "platform/net/net_socket.h"
#include "platform/net/port_url.h"
#include "platform/win32/errors.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace acqdrv::platform {

static_assert(sizeof(sockaddr_storage) <= ADDRESS_CAPACITY);

// A host name being resolved by a thread of its own. It lives on the heap
// and is freed by whichever of the two lets go of it last: the line that
// takes the answer or gives the lookup up, or the thread that ends after
// the line gave up.
struct NameLookup {
    volatile LONG state;  // LOOKUP_BUSY, LOOKUP_DONE or LOOKUP_ABANDONED
    bool found;
    int error;  // what getaddrinfo returned
    NetAddress address;
    char service[8];
    char host[HOST_CAPACITY + 1];
};

namespace {

constexpr LONG LOOKUP_BUSY = 0;
constexpr LONG LOOKUP_DONE = 1;
constexpr LONG LOOKUP_ABANDONED = 2;

// Keep-alive: a silent server is probed after 2 s, then every second.
constexpr ULONG KEEPALIVE_IDLE_MS = 2000;
constexpr ULONG KEEPALIVE_INTERVAL_MS = 1000;
// How late a wait on a socket may wake: a wait on an event lasts whole timer ticks.
constexpr int64_t SOCKET_WAIT_OVERRUN_NS = 16'625'000;
// Sockets open at once in one module: each of its ports has one connection,
// and a port's old connection is closed before its next is made; the rest
// is room for a tool's own look at a port.
constexpr int SOCKET_SLOTS = 8;
constexpr int64_t NS_PER_MS = 1'000'000;

// What Winsock has told of one socket's network events: it tells each event
// once, and again only after the call that takes it (recv for FD_READ, a
// send that found the queue full for FD_WRITE), so what it told is kept here
// until that call.
struct SocketEvents {
    SOCKET socket = INVALID_SOCKET;  // INVALID_SOCKET: a free slot
    WSAEVENT event = WSA_INVALID_EVENT;
    bool connected = false;
    int connectError = 0;    // a connect that failed: the error FD_CONNECT gave
    bool readable = false;   // FD_READ told, no recv since
    bool writable = false;   // FD_WRITE told, no send found the queue full since
    bool closed = false;     // FD_CLOSE told: the server hung up or the connection failed
};

// Each socket's slot. A slot is taken and given back under the lock; its
// events are read and changed only by the thread that uses the socket (the
// port's lock holds the others off), as the socket itself is.
SocketEvents slots[SOCKET_SLOTS];
SRWLOCK slotLock = SRWLOCK_INIT;

SocketEvents* SlotOf(SOCKET s) {
    AcquireSRWLockShared(&slotLock);
    SocketEvents* found = nullptr;
    for (SocketEvents& slot : slots) {
        if (slot.socket == s) found = &slot;
    }
    ReleaseSRWLockShared(&slotLock);
    return found;
}

// Takes a slot for s with its event. Returns nullptr when all are in use.
SocketEvents* TakeSlot(SOCKET s, WSAEVENT event) {
    AcquireSRWLockExclusive(&slotLock);
    SocketEvents* taken = nullptr;
    for (SocketEvents& slot : slots) {
        if (slot.socket != INVALID_SOCKET) continue;
        slot = SocketEvents{};
        slot.socket = s;
        slot.event = event;
        taken = &slot;
        break;
    }
    ReleaseSRWLockExclusive(&slotLock);
    return taken;
}

// Gives s's slot back, and its event, before s is closed: the slot of a
// socket number that the system may hand out again is free by then. Never
// waits on the socket.
void GiveSlotBack(SOCKET s) {
    WSAEventSelect(s, nullptr, 0);
    AcquireSRWLockExclusive(&slotLock);
    for (SocketEvents& slot : slots) {
        if (slot.socket != s) continue;
        WSACloseEvent(slot.event);
        slot = SocketEvents{};
    }
    ReleaseSRWLockExclusive(&slotLock);
}

// Takes what Winsock has told of the socket since the last look into its
// slot, and resets the event. Never waits.
void TakeEvents(SocketEvents& slot) {
    WSANETWORKEVENTS told{};
    if (WSAEnumNetworkEvents(slot.socket, slot.event, &told) != 0) {
        // a socket Winsock no longer knows can only fail
        slot.closed = true;
        return;
    }
    if (told.lNetworkEvents & FD_CONNECT) {
        slot.connectError = told.iErrorCode[FD_CONNECT_BIT];
        slot.connected = slot.connectError == 0;
        if (slot.connected) slot.writable = true;
    }
    if (told.lNetworkEvents & FD_READ) slot.readable = true;
    // room to write is told of a connected socket only: under Wine a connect
    // that completed inside the call may tell FD_WRITE and never FD_CONNECT
    if (told.lNetworkEvents & FD_WRITE) {
        slot.writable = true;
        if (slot.connectError == 0) slot.connected = true;
    }
    if (told.lNetworkEvents & FD_CLOSE) slot.closed = true;
}

// True when what the wait is for has come: data or the end of the
// connection to read, room to write, or a connect that completed or failed.
bool Ready(const SocketEvents& slot, bool forWrite) {
    if (slot.closed || slot.connectError != 0) return true;
    return forWrite ? slot.writable : slot.readable;
}

// Winsock, started once for the process at the first socket call and never
// cleaned up: the process's end takes it down.
bool WinsockStarted() {
    static bool started = false;
    if (!started) {
        WSADATA data{};
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    return started;
}

bool Store(const void* address, std::size_t length, NetAddress* out) {
    if (length > sizeof out->bytes) return false;
    std::memcpy(out->bytes, address, length);
    out->length = static_cast<uint32_t>(length);
    return true;
}

// The lookup thread. It holds a reference on this module from its start, so
// that an unload while it resolves cannot take its code away, and gives it
// back as it ends.
DWORD WINAPI LookupThread(void* parameter) {
    auto* lookup = static_cast<NameLookup*>(parameter);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    lookup->error = getaddrinfo(lookup->host, lookup->service, &hints, &found);
    if (lookup->error == 0 && found != nullptr) {
        lookup->found = Store(found->ai_addr, found->ai_addrlen, &lookup->address);
    }
    if (found != nullptr) freeaddrinfo(found);
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&LookupThread), &self);
    // the line gave it up meanwhile: nobody else frees it
    if (InterlockedCompareExchange(&lookup->state, LOOKUP_DONE, LOOKUP_BUSY) == LOOKUP_ABANDONED) std::free(lookup);
    FreeLibraryAndExitThread(self, 0);
    return 0;
}

}  // namespace

// a socket wait lasts whole timer ticks: the default tick, and a millisecond for rounding
int64_t SocketWaitOverrunNs() { return SOCKET_WAIT_OVERRUN_NS; }

bool AddressAtOnce(const char* host, uint16_t port, NetAddress* address) {
    if (!WinsockStarted()) return false;
    if (std::strcmp(host, "localhost") == 0) host = "127.0.0.1";
    char service[8];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // a numeric host only: this never asks the resolver
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    bool stored = getaddrinfo(host, service, &hints, &found) == 0 && found != nullptr &&
                  Store(found->ai_addr, found->ai_addrlen, address);
    if (found != nullptr) freeaddrinfo(found);
    return stored;
}

NameLookup* StartLookup(const char* host, uint16_t port) {
    if (!WinsockStarted()) return nullptr;
    auto* lookup = static_cast<NameLookup*>(std::calloc(1, sizeof(NameLookup)));
    if (lookup == nullptr) return nullptr;
    std::snprintf(lookup->host, sizeof lookup->host, "%s", host);
    std::snprintf(lookup->service, sizeof lookup->service, "%u", static_cast<unsigned>(port));
    // the thread's reference on this module, given back by FreeLibraryAndExitThread
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&LookupThread), &self)) {
        std::free(lookup);
        return nullptr;
    }
    HANDLE thread = CreateThread(nullptr, 0, LookupThread, lookup, 0, nullptr);
    if (thread == nullptr) {
        FreeLibrary(self);
        std::free(lookup);
        return nullptr;
    }
    CloseHandle(thread);
    return lookup;
}

LookupState CheckLookup(NameLookup* lookup, NetAddress* address, char* why, std::size_t whyCapacity) {
    if (InterlockedCompareExchange(&lookup->state, LOOKUP_DONE, LOOKUP_DONE) != LOOKUP_DONE) return LookupState::Busy;
    bool found = lookup->found;
    if (found) *address = lookup->address;
    if (!found && why != nullptr && whyCapacity > 0) {
        std::snprintf(why, whyCapacity, "%s",
                      lookup->error != 0 ? gai_strerrorA(lookup->error) : "no address of a kind this machine can reach");
    }
    std::free(lookup);
    return found ? LookupState::Found : LookupState::Failed;
}

void AbandonLookup(NameLookup* lookup) {
    // a thread still resolving frees it when it ends
    if (InterlockedCompareExchange(&lookup->state, LOOKUP_ABANDONED, LOOKUP_BUSY) == LOOKUP_BUSY) return;
    std::free(lookup);
}

int16_t SocketConnect(const NetAddress& address, SocketId* socketOut) {
    if (!WinsockStarted()) return COMM_ERR_NOT_OPEN;
    const auto* target = reinterpret_cast<const sockaddr*>(address.bytes);
    SOCKET s = socket(target->sa_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return CodeForError(WSAGetLastError(), ErrorAt::Connecting);
    // not inherited by programs the host starts
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    // commands are a few bytes each and must go at once
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
    tcp_keepalive keepalive{1, KEEPALIVE_IDLE_MS, KEEPALIVE_INTERVAL_MS};
    DWORD returned = 0;
    WSAIoctl(s, SIO_KEEPALIVE_VALS, &keepalive, sizeof keepalive, nullptr, 0, &returned, nullptr, nullptr);
    // the events are watched from before the connect, so that none is missed
    WSAEVENT event = WSACreateEvent();
    if (event == WSA_INVALID_EVENT) {
        int err = WSAGetLastError();
        closesocket(s);
        return CodeForError(err, ErrorAt::Connecting);
    }
    SocketEvents* slot = TakeSlot(s, event);
    if (slot == nullptr) {
        WSACloseEvent(event);
        closesocket(s);
        return CodeForError(WSAEMFILE, ErrorAt::Connecting);
    }
    if (WSAEventSelect(s, event, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0) {
        int err = WSAGetLastError();
        GiveSlotBack(s);
        closesocket(s);
        return CodeForError(err, ErrorAt::Connecting);
    }
    if (connect(s, target, static_cast<int>(address.length)) != 0) {
        int err = WSAGetLastError();
        if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) {
            GiveSlotBack(s);
            closesocket(s);
            return CodeForError(err, ErrorAt::Connecting);
        }
    } else {
        // connected at once: no event may ever tell it
        slot->connected = true;
        slot->writable = true;
    }
    *socketOut = static_cast<SocketId>(s);
    return 0;
}

ConnectState SocketConnected(SocketId socket, int16_t* code) {
    SocketEvents* slot = SlotOf(static_cast<SOCKET>(socket));
    if (slot == nullptr) {
        *code = COMM_ERR_NOT_OPEN;
        return ConnectState::Failed;
    }
    TakeEvents(*slot);
    if (slot->connectError != 0) {
        *code = CodeForError(static_cast<unsigned long>(slot->connectError), ErrorAt::Connecting);
        return ConnectState::Failed;
    }
    if (slot->connected) return ConnectState::Done;
    // a connection that ended before its connect was told did not complete
    if (slot->closed) {
        *code = COMM_ERR_NOT_OPEN;
        return ConnectState::Failed;
    }
    return ConnectState::Pending;
}

std::ptrdiff_t SocketReceive(SocketId socket, uint8_t* buffer, std::size_t count) {
    // this recv lets Winsock tell FD_READ again, at once when data is left behind it
    if (SocketEvents* slot = SlotOf(static_cast<SOCKET>(socket))) slot->readable = false;
    int n = recv(static_cast<SOCKET>(socket), reinterpret_cast<char*>(buffer), static_cast<int>(count), 0);
    if (n > 0) return n;
    if (n == 0) return SOCKET_CLOSED;
    return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : SOCKET_FAILED;
}

std::ptrdiff_t SocketSend(SocketId socket, const uint8_t* buffer, std::size_t count) {
    int n = send(static_cast<SOCKET>(socket), reinterpret_cast<const char*>(buffer), static_cast<int>(count), 0);
    if (n >= 0) return n;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return SOCKET_FAILED;
    // the queue is full: Winsock tells FD_WRITE again once it has room
    if (SocketEvents* slot = SlotOf(static_cast<SOCKET>(socket))) slot->writable = false;
    return 0;
}

bool SocketWait(SocketId socket, bool forWrite, int64_t ns) {
    if (ns < 0) ns = 0;
    SocketEvents* slot = SlotOf(static_cast<SOCKET>(socket));
    if (slot == nullptr) return true;  // no socket of ours: it can only fail
    const int64_t deadline = NetNowNs() + ns;
    for (;;) {
        TakeEvents(*slot);
        if (Ready(*slot, forWrite)) return true;
        const int64_t left = deadline - NetNowNs();
        if (left <= 0) return false;
        // whole milliseconds, rounded up: a wait never ends before its time for rounding
        const DWORD ms = static_cast<DWORD>((left + NS_PER_MS - 1) / NS_PER_MS);
        // an event of another kind (room to write while the wait is for data) wakes it too: look again
        if (WaitForSingleObject(slot->event, ms) == WAIT_FAILED) return false;
    }
}

void SocketFinishSending(SocketId socket) { shutdown(static_cast<SOCKET>(socket), SD_SEND); }

void SocketClose(SocketId socket) {
    GiveSlotBack(static_cast<SOCKET>(socket));
    closesocket(static_cast<SOCKET>(socket));
}

}  // namespace acqdrv::platform
