// The TCP device line.
#include "tcp_line.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orphysim {

namespace {

// Connections the kernel holds before we accept them: the client, and a few
// that are to be refused.
constexpr int BACKLOG = 8;

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string PeerText(const sockaddr_storage& peer) {
    char host[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
        port = ntohs(v4.sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    port = ntohs(v6.sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

bool SameLine(const LineSettings& a, const LineSettings& b) {
    return a.baud == b.baud && a.dataBits == b.dataBits && a.parity == b.parity && a.stopBits == b.stopBits;
}

}  // namespace

bool TcpLine::Listen(std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port_);
    if (const int status = getaddrinfo(address_.host.c_str(), service.c_str(), &hints, &found); status != 0) {
        error = "cannot listen on " + address_.host + ": " + gai_strerror(status);
        return false;
    }
    error = "cannot listen on " + ListenUrl(address_, port_) + ": no address";
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        const int fd = socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
        if (fd < 0) {
            error = Reason("socket");
            continue;
        }
        // a replug binds the same port again while the last connection's TIME_WAIT lasts
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, at->ai_addr, at->ai_addrlen) != 0 || listen(fd, BACKLOG) != 0) {
            error = Reason("cannot listen on " + ListenUrl(address_, port_));
            close(fd);
            continue;
        }
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(bound).sin_port
                                                 : reinterpret_cast<const sockaddr_in6&>(bound).sin6_port);
        listener_ = fd;
        break;
    }
    freeaddrinfo(found);
    if (listener_ < 0) return false;
    log_.Event("listening on " + ListenUrl(address_, port_));
    return true;
}

bool TcpLine::Open(std::vector<std::string>& ready, std::string& error) {
    port_ = address_.port;
    if (!Listen(error)) return false;
    ready.push_back("LISTEN " + ListenUrl(address_, port_));
    return true;
}

std::size_t TcpLine::PollFds(pollfd* fds, bool wantWrite) {
    std::size_t count = 0;
    if (listener_ >= 0) fds[count++] = {listener_, POLLIN, 0};
    if (client_ >= 0) {
        const bool waiting = wantWrite || !sending_.empty();
        fds[count++] = {client_, static_cast<short>(POLLIN | (waiting ? POLLOUT : 0)), 0};
    }
    for (const Refused& r : refused_) fds[count++] = {r.fd, POLLIN, 0};
    return count;
}

bool TcpLine::Handle(const pollfd* fds, std::size_t count) {
    bool writable = false;
    const auto now = std::chrono::steady_clock::now();
    // the refused ones first, from the last, so that removing one moves no other
    for (std::size_t i = refused_.size(); i-- > 0;) {
        short events = 0;
        for (std::size_t slot = 0; slot < count; ++slot) {
            if (fds[slot].fd == refused_[i].fd) events = fds[slot].revents;
        }
        if (events != 0 || now >= refused_[i].closeAt) SeeOutRefused(i, events);
    }
    for (std::size_t slot = 0; slot < count; ++slot) {
        if (fds[slot].fd == client_ && client_ >= 0 && (fds[slot].revents & POLLOUT)) {
            std::string why;
            if (!Flush(why)) {
                Drop(why);
            } else {
                writable = sending_.size() < TCP_SEND_CAPACITY;
            }
        }
    }
    for (std::size_t slot = 0; slot < count; ++slot) {
        if (fds[slot].fd == listener_ && listener_ >= 0 && (fds[slot].revents & POLLIN)) Accept();
    }
    return writable;
}

void TcpLine::Accept() {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR) continue;
        if (fd < 0) return;  // EAGAIN, or a connection that went before it was taken
        const std::string from = PeerText(peer);
        if (unplugged_) {
            // a reset, not an end of file: nothing is there to talk to
            const linger reset{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            close(fd);
            log_.Event("reset " + from + ": unplugged");
            continue;
        }
        if (client_ >= 0) {
            Refuse(fd, from);
            continue;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        client_ = fd;
        peer_ = from;
        sending_.clear();
        deviceHearsNoise_ = false;
        if (address_.telnet) sending_ = telnet_.Start();
        log_.Event("client " + peer_ + " connected");
        std::string why;
        if (!Flush(why)) Drop(why);
    }
}

void TcpLine::Refuse(int fd, const std::string& peer) {
    log_.Note("refused " + peer + ": the port is in use by " + peer_);
    (void)!send(fd, REFUSAL.data(), REFUSAL.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // the refusal, then an end of file; the client's own bytes are read to
    // the end so that closing does not reset the connection over the text
    shutdown(fd, SHUT_WR);
    if (refused_.size() >= REFUSED_AT_ONCE) {
        close(fd);
        return;
    }
    refused_.push_back({fd, std::chrono::steady_clock::now() + REFUSED_LINGER});
}

void TcpLine::SeeOutRefused(std::size_t index, short events) {
    char discard[512];
    bool done = (events & (POLLHUP | POLLERR)) != 0 || std::chrono::steady_clock::now() >= refused_[index].closeAt;
    if (!done && (events & POLLIN)) {
        const ssize_t count = recv(refused_[index].fd, discard, sizeof discard, MSG_DONTWAIT);
        done = count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR);
    }
    if (!done) return;
    close(refused_[index].fd);
    refused_.erase(refused_.begin() + static_cast<std::ptrdiff_t>(index));
}

bool TcpLine::Flush(std::string& why) {
    while (client_ >= 0 && !sending_.empty()) {
        const ssize_t sent = send(client_, sending_.data(), sending_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno == EAGAIN) return true;
        if (sent < 0) {
            why = Reason("send");
            return false;
        }
        sending_.erase(0, static_cast<std::size_t>(sent));
    }
    return true;
}

LineIo TcpLine::Read(char* buffer, std::size_t size) {
    LineIo io;
    while (client_ >= 0 && io.count == 0) {
        const ssize_t count = recv(client_, buffer, size, MSG_DONTWAIT);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && errno == EAGAIN) break;
        if (count <= 0) {
            io.ended = true;
            io.why = count == 0 ? "the client hung up" : Reason("recv");
            break;
        }
        std::string data(buffer, static_cast<std::size_t>(count));
        if (address_.telnet) {
            std::string reply;
            data = telnet_.Receive(data, reply);
            sending_ += reply;
            if (!reply.empty()) {
                std::string why;
                if (!Flush(why)) {
                    io.ended = true;
                    io.why = why;
                    break;
                }
            }
            // a line at another rate or framing than the device's: the device hears noise
            const bool noise = !SameLine(telnet_.line(), DEVICE_LINE);
            if (noise != deviceHearsNoise_) {
                deviceHearsNoise_ = noise;
                log_.Note("client set " + LineText(telnet_.line()) +
                          (noise ? ": the device runs 9600 8N1 and hears noise" : ": the device's own line again"));
            }
            if (noise && !data.empty()) {
                log_.Note("dropped " + std::to_string(data.size()) + " bytes sent on a line the device does not run");
                data.clear();
            }
        }
        data.copy(buffer, data.size());
        io.count = data.size();
    }
    return io;
}

LineIo TcpLine::Write(const char* bytes, std::size_t size) {
    LineIo io;
    if (client_ < 0 || sending_.size() >= TCP_SEND_CAPACITY) return io;
    const std::string_view data(bytes, size);
    sending_ += address_.telnet ? telnet_.Encode(data) : std::string(data);
    io.count = size;
    if (!Flush(io.why)) io.ended = true;
    return io;
}

void TcpLine::Drop(const std::string& why) {
    if (client_ < 0) return;
    log_.Event("client " + peer_ + " gone: " + why);
    close(client_);
    client_ = -1;
    sending_.clear();
}

void TcpLine::Unplug(const std::string& why) {
    Drop(why);
    if (unplugged_) return;
    log_.Event("unplugged " + ListenUrl(address_, port_) + ": " + why);
    unplugged_ = true;
}

bool TcpLine::Replug(std::string& answer, std::string& error) {
    Drop("replug");
    if (listener_ < 0 && !Listen(error)) return false;
    unplugged_ = false;
    log_.Event("plugged in " + ListenUrl(address_, port_));
    answer = "LISTEN " + ListenUrl(address_, port_);
    return true;
}

std::string TcpLine::Settings() const {
    if (!address_.telnet) return "LINE raw";  // a raw client sends no settings
    if (client_ < 0) return "LINE no client";
    return "LINE " + LineText(telnet_.line()) + (telnet_.requests().empty() ? "" : " requests=" + telnet_.requests());
}

void TcpLine::Close() {
    Drop("exit");
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    for (const Refused& r : refused_) close(r.fd);
    refused_.clear();
}

}  // namespace orphysim
