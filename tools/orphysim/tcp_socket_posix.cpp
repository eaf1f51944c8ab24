// The TCP line's sockets on POSIX systems.
#include "tcp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "socket_address.h"

namespace orphysim {

namespace {

// Connections the kernel holds before we accept them: the client, and a few
// that are to be refused.
constexpr int BACKLOG = 8;

// Reads errno, so it must run before any other call that can change it.
std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

// Loses nothing: each handle made here began as an int.
int Fd(SocketHandle socket) { return static_cast<int>(socket); }

}  // namespace

// Tries the addresses in turn and keeps the first that binds and listens. Each failure overwrites
// error, so the last one is reported. error is also filled when a listener is returned; callers
// must go by the handle. bound is written only on success.
SocketHandle ListenOn(const std::string& host, uint16_t port, const std::string& url, uint16_t& bound,
                      std::string& error) {
    int status = 0;
    addrinfo* found = ListenAddresses(host, port, status);
    if (found == nullptr) {
        error = "cannot listen on " + host + ": " + gai_strerror(status);
        return NO_SOCKET;
    }
    error = "cannot listen on " + url + ": no address";
    SocketHandle listener = NO_SOCKET;
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        // Both flags are set as the socket is made, so a program started by the simulator never
        // inherits the port.
        const int fd = socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
        if (fd < 0) {
            error = Reason("socket");
            continue;
        }
        // a replug binds the same port again while the last connection's TIME_WAIT lasts
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, at->ai_addr, at->ai_addrlen) != 0 || listen(fd, BACKLOG) != 0) {
            // The reason is taken before close, which may change errno.
            error = Reason("cannot listen on " + url);
            close(fd);
            continue;
        }
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        // With port 0 the number is known only after bind, so it is read back from the socket.
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        bound = PortOf(address);
        listener = fd;
        break;
    }
    freeaddrinfo(found);
    return listener;
}

// The flags are given again because on Linux an accepted socket does not inherit them from the
// listener. peer is written only on success.
SocketHandle AcceptOn(SocketHandle listener, std::string& peer) {
    for (;;) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int fd = accept4(Fd(listener), reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // A signal is no sign of an empty queue; returning here would make the caller stop with
        // connections still waiting.
        if (fd < 0 && errno == EINTR) continue;
        if (fd < 0) return NO_SOCKET;  // EAGAIN, or a connection that went before it was taken
        peer = PeerText(address);
        return fd;
    }
}

void SendAtOnce(SocketHandle socket) {
    const int on = 1;
    setsockopt(Fd(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// May take fewer bytes than given, and the caller keeps the rest. MSG_NOSIGNAL turns a write to a
// vanished peer into an EPIPE failure; otherwise SIGPIPE would by default end the process.
std::ptrdiff_t SendSome(SocketHandle socket, const char* bytes, std::size_t size, std::string& why) {
    for (;;) {
        const ssize_t sent = send(Fd(socket), bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SOCKET_AGAIN;
        if (sent < 0) {
            why = Reason("send");
            return SOCKET_FAILED;
        }
        return sent;
    }
}

// A 0 from recv is passed on as the peer's hang-up, apart from SOCKET_AGAIN, which only means no
// data yet.
std::ptrdiff_t ReceiveSome(SocketHandle socket, char* buffer, std::size_t size, std::string& why) {
    for (;;) {
        const ssize_t count = recv(Fd(socket), buffer, size, MSG_DONTWAIT);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SOCKET_AGAIN;
        if (count < 0) {
            why = Reason("recv");
            return SOCKET_FAILED;
        }
        return count;
    }
}

// Closes one direction only, so a refused client's bytes can still be read afterwards.
void ShutdownSending(SocketHandle socket) { shutdown(Fd(socket), SHUT_WR); }

void CloseSocket(SocketHandle socket, bool reset) {
    if (reset) {
        // Lingering on with a time of 0 makes close discard unsent data and send a reset.
        const linger now{1, 0};
        setsockopt(Fd(socket), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    // The system may hand the number out again at once, so callers must forget the handle, as
    // TcpLine::Drop does.
    close(Fd(socket));
}

}  // namespace orphysim
