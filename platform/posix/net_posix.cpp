// The sockets of the network serial line on POSIX systems: non-blocking TCP
// with keep-alive, numeric addresses read at once, other names resolved by
// the system's asynchronous resolver.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/comm.h"
#include "platform/net/net_socket.h"
#include "platform/net/port_url.h"
#include "platform/posix/errors.h"

namespace acqdrv::platform {

static_assert(sizeof(sockaddr_storage) <= ADDRESS_CAPACITY);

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

// Keep-alive: a silent server is probed after 2 s, every second, and given up
// after 3 unanswered probes; unacknowledged data gives it up after 3 s.
constexpr int KEEPALIVE_IDLE_S = 2;
constexpr int KEEPALIVE_INTERVAL_S = 1;
constexpr int KEEPALIVE_COUNT = 3;
constexpr int USER_TIMEOUT_MS = 3000;
// How late a wait on a socket may wake: the kernel's timer slack (50 us) and
// the scheduler's latency, well inside a hundredth.
constexpr int64_t SOCKET_WAIT_OVERRUN_NS = 200'000;

void SetOption(int fd, int level, int name, int value) { setsockopt(fd, level, name, &value, sizeof value); }

bool Store(const void* address, std::size_t length, NetAddress* out) {
    if (length > sizeof out->bytes) return false;
    std::memcpy(out->bytes, address, length);
    out->length = static_cast<uint32_t>(length);
    return true;
}

}  // namespace

int64_t SocketWaitOverrunNs() { return SOCKET_WAIT_OVERRUN_NS; }

bool AddressAtOnce(const char* host, uint16_t port, NetAddress* address) {
    if (std::strcmp(host, "localhost") == 0) host = "127.0.0.1";
    sockaddr_in v4{};
    if (inet_pton(AF_INET, host, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        return Store(&v4, sizeof v4, address);
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, host, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        return Store(&v6, sizeof v6, address);
    }
    return false;
}

NameLookup* StartLookup(const char* host, uint16_t port) {
    auto* lookup = static_cast<NameLookup*>(std::calloc(1, sizeof(NameLookup)));
    if (lookup == nullptr) return nullptr;
    std::snprintf(lookup->host, sizeof lookup->host, "%s", host);
    std::snprintf(lookup->service, sizeof lookup->service, "%u", static_cast<unsigned>(port));
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    lookup->request.ar_name = lookup->host;
    lookup->request.ar_service = lookup->service;
    lookup->request.ar_request = &lookup->hints;
    gaicb* list[1] = {&lookup->request};
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
        std::free(lookup);
        return nullptr;
    }
    return lookup;
}

LookupState CheckLookup(NameLookup* lookup, NetAddress* address, char* why, std::size_t whyCapacity) {
    int status = gai_error(&lookup->request);
    if (status == EAI_INPROGRESS) return LookupState::Busy;
    addrinfo* found = lookup->request.ar_result;
    bool stored = status == 0 && found != nullptr && Store(found->ai_addr, found->ai_addrlen, address);
    if (found != nullptr) freeaddrinfo(found);
    std::free(lookup);
    if (!stored && why != nullptr && whyCapacity > 0) {
        const char* reason = status == 0 ? "no address of a kind this machine can reach"
                             : status == EAI_SYSTEM ? std::strerror(errno)
                                                    : gai_strerror(status);
        std::snprintf(why, whyCapacity, "%s", reason);
    }
    return stored ? LookupState::Found : LookupState::Failed;
}

void AbandonLookup(NameLookup* lookup) {
    // one the resolver still works on keeps its memory, which it writes to
    if (gai_cancel(&lookup->request) == EAI_NOTCANCELED) return;
    if (lookup->request.ar_result != nullptr) freeaddrinfo(lookup->request.ar_result);
    std::free(lookup);
}

int16_t SocketConnect(const NetAddress& address, SocketId* socketOut) {
    const auto* target = reinterpret_cast<const sockaddr*>(address.bytes);
    int fd = socket(target->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return CodeForErrno(errno, ErrorAt::Connecting);
    // commands are a few bytes each and must go at once
    SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, KEEPALIVE_IDLE_S);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, KEEPALIVE_INTERVAL_S);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPCNT, KEEPALIVE_COUNT);
    SetOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, USER_TIMEOUT_MS);
    int result = connect(fd, target, address.length);
    // a connect that a signal broke off goes on by itself, as one in progress
    if (result != 0 && errno != EINPROGRESS && errno != EINTR) {
        int err = errno;
        close(fd);
        return CodeForErrno(err, ErrorAt::Connecting);
    }
    *socketOut = fd;
    return 0;
}

ConnectState SocketConnected(SocketId socket, int16_t* code) {
    pollfd watch{static_cast<int>(socket), POLLOUT, 0};
    int ready = poll(&watch, 1, 0);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return ConnectState::Pending;
    int err = 0;
    socklen_t length = sizeof err;
    if (ready < 0 || getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
    if (err == 0) return ConnectState::Done;
    *code = CodeForErrno(err, ErrorAt::Connecting);
    return ConnectState::Failed;
}

std::ptrdiff_t SocketReceive(SocketId socket, uint8_t* buffer, std::size_t count) {
    for (;;) {
        ssize_t n = recv(static_cast<int>(socket), buffer, count, 0);
        if (n > 0) return n;
        if (n == 0) return SOCKET_CLOSED;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : SOCKET_FAILED;
    }
}

std::ptrdiff_t SocketSend(SocketId socket, const uint8_t* buffer, std::size_t count) {
    for (;;) {
        ssize_t n = send(static_cast<int>(socket), buffer, count, MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : SOCKET_FAILED;
    }
}

bool SocketWait(SocketId socket, bool forWrite, int64_t ns) {
    if (ns < 0) ns = 0;
    pollfd watch{static_cast<int>(socket), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    timespec pause{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    return ppoll(&watch, 1, &pause, nullptr) > 0;
}

void SocketFinishSending(SocketId socket) { shutdown(static_cast<int>(socket), SHUT_WR); }

void SocketClose(SocketId socket) { close(static_cast<int>(socket)); }

}  // namespace acqdrv::platform
