// The TCP device line.
#include "tcp_line.h"

namespace orphysim {

namespace {

// All four settings must match, so 9600 7E1 differs from 9600 8N1 although the rate agrees. Read
// throws the client's data away on a difference.
bool SameLine(const LineSettings& a, const LineSettings& b) {
    return a.baud == b.baud && a.dataBits == b.dataBits && a.parity == b.parity && a.stopBits == b.stopBits;
}

}  // namespace

// port_ is passed as the port wanted and again as the place for the port bound. With port 0 the
// first call stores the system's pick, so the log names the real port and a later call asks for
// that number again.
bool TcpLine::Listen(std::string& error) {
    listener_ = ListenOn(address_.host, port_, ListenUrl(address_, port_), port_, error);
    if (listener_ == NO_SOCKET) return false;
    log_.Event("listening on " + ListenUrl(address_, port_));
    return true;
}

bool TcpLine::Open(std::vector<std::string>& ready, std::string& error) {
    port_ = address_.port;
    if (!Listen(error)) return false;
    ready.push_back("LISTEN " + ListenUrl(address_, port_));
    return true;
}

// Fills at most 2 + REFUSED_AT_ONCE entries, which is LINE_POLL_SLOTS, so fds must have room for
// that many.
std::size_t TcpLine::PollFds(Watch* fds, bool wantWrite) {
    std::size_t count = 0;
    if (listener_ != NO_SOCKET) fds[count++] = {listener_, WATCH_IN, 0};
    if (client_ != NO_SOCKET) {
        // Room to write is asked for only when there is something to send, as an idle socket
        // nearly always has room and would end each wait at once.
        const bool waiting = wantWrite || !sending_.empty();
        fds[count++] = {client_, static_cast<short>(WATCH_IN | (waiting ? WATCH_OUT : 0)), 0};
    }
    for (const Refused& r : refused_) fds[count++] = {r.fd, WATCH_IN, 0};
    return count;
}

// Results are matched by socket, not by position. Accepting comes last: a client dropped by the
// flush frees its place for a connection taken in the same pass, and a new socket that gets a
// closed one's number is not matched with the old one's events. Incoming client data is left to
// Read.
bool TcpLine::Handle(const Watch* fds, std::size_t count) {
    bool writable = false;
    const auto now = std::chrono::steady_clock::now();
    // the refused ones first, from the last, so that removing one moves no other
    for (std::size_t i = refused_.size(); i-- > 0;) {
        short events = 0;
        for (std::size_t slot = 0; slot < count; ++slot) {
            if (fds[slot].fd == refused_[i].fd) events = fds[slot].revents;
        }
        // The time is checked even without events, so a refused client that stays silent is closed
        // too.
        if (events != 0 || now >= refused_[i].closeAt) SeeOutRefused(i, events);
    }
    for (std::size_t slot = 0; slot < count; ++slot) {
        if (fds[slot].fd == client_ && client_ != NO_SOCKET && (fds[slot].revents & WATCH_OUT)) {
            std::string why;
            if (!Flush(why)) {
                Drop(why);
            } else {
                writable = sending_.size() < TCP_SEND_CAPACITY;
            }
        }
    }
    for (std::size_t slot = 0; slot < count; ++slot) {
        if (fds[slot].fd == listener_ && listener_ != NO_SOCKET && (fds[slot].revents & WATCH_IN)) Accept();
    }
    return writable;
}

// Takes connections until none waits. If two wait on a free port, the first becomes the client and
// the second is refused, unless the first was already lost in its opening flush.
void TcpLine::Accept() {
    for (;;) {
        std::string from;
        const SocketHandle socket = AcceptOn(listener_, from);
        if (socket == NO_SOCKET) return;
        if (unplugged_) {
            // a reset, not an end of file: nothing is there to talk to
            CloseSocket(socket, true);
            log_.Event("reset " + from + ": unplugged");
            continue;
        }
        if (client_ != NO_SOCKET) {
            Refuse(socket, from);
            continue;
        }
        SendAtOnce(socket);
        client_ = socket;
        peer_ = from;
        sending_.clear();
        deviceHearsNoise_ = false;
        // Telnet's opening bytes are queued before Write can add any device output, so the client
        // reads them first.
        if (address_.telnet) sending_ = telnet_.Start();
        log_.Event("client " + peer_ + " connected");
        std::string why;
        if (!Flush(why)) Drop(why);
    }
}

void TcpLine::Refuse(SocketHandle socket, const std::string& peer) {
    log_.Note("refused " + peer + ": the port is in use by " + peer_);
    std::string why;
    SendSome(socket, REFUSAL.data(), REFUSAL.size(), why);
    // the refusal, then an end of file; the client's own bytes are read to
    // the end so that closing does not reset the connection over the text
    ShutdownSending(socket);
    // This limit also keeps PollFds within its array.
    if (refused_.size() >= REFUSED_AT_ONCE) {
        CloseSocket(socket);
        return;
    }
    refused_.push_back({socket, std::chrono::steady_clock::now() + REFUSED_LINGER});
}

// Reads at most 512 bytes a call, so a client that sent 1300 takes at least three calls before its
// end of file is seen. SOCKET_AGAIN keeps the entry; a client that never stops sending is closed
// at closeAt.
void TcpLine::SeeOutRefused(std::size_t index, short events) {
    char discard[512];
    bool done = (events & (WATCH_HUP | WATCH_ERR)) != 0 || std::chrono::steady_clock::now() >= refused_[index].closeAt;
    if (!done && (events & WATCH_IN)) {
        std::string why;
        const std::ptrdiff_t count = ReceiveSome(refused_[index].fd, discard, sizeof discard, why);
        done = count == 0 || count == SOCKET_FAILED;
    }
    if (!done) return;
    CloseSocket(refused_[index].fd);
    refused_.erase(refused_.begin() + static_cast<std::ptrdiff_t>(index));
}

// True also covers no client, an empty queue and a full socket; what is left then waits for the
// next call. On false the client is still open, and letting it go is the caller's part.
bool TcpLine::Flush(std::string& why) {
    while (client_ != NO_SOCKET && !sending_.empty()) {
        const std::ptrdiff_t sent = SendSome(client_, sending_.data(), sending_.size(), why);
        if (sent == SOCKET_AGAIN) return true;
        if (sent == SOCKET_FAILED) return false;
        // Only the part taken is removed: of 1000 bytes with 600 sent, the last 400 stay in order.
        sending_.erase(0, static_cast<std::size_t>(sent));
    }
    return true;
}

// Goes round again when a chunk leaves no data, as when it was all Telnet commands or noise. A
// count of 0 without ended means that nothing waits. size must not be 0, since a receive of 0
// bytes would look like a hang-up.
LineIo TcpLine::Read(char* buffer, std::size_t size) {
    LineIo io;
    while (client_ != NO_SOCKET && io.count == 0) {
        std::string failure;
        const std::ptrdiff_t count = ReceiveSome(client_, buffer, size, failure);
        if (count == SOCKET_AGAIN) break;
        if (count == 0 || count == SOCKET_FAILED) {
            io.ended = true;
            io.why = count == 0 ? "the client hung up" : failure;
            break;
        }
        std::string data(buffer, static_cast<std::size_t>(count));
        if (address_.telnet) {
            std::string reply;
            data = telnet_.Receive(data, reply);
            // Replies join the queue behind device bytes already encoded, so none lands inside a
            // half-sent sequence.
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
            // Logged only when the state changes, not for each chunk.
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
        // buffer holds size bytes, so Receive must not return more than it was given.
        data.copy(buffer, data.size());
        io.count = data.size();
    }
    return io;
}

// Takes all the bytes or none. The limit is checked before adding, so the queue can pass it: 16000
// waiting and 1000 raw bytes make 17000, and later writes get a count of 0 until it is below
// 16384. count is in device bytes, not encoded ones.
LineIo TcpLine::Write(const char* bytes, std::size_t size) {
    LineIo io;
    if (client_ == NO_SOCKET || sending_.size() >= TCP_SEND_CAPACITY) return io;
    const std::string_view data(bytes, size);
    sending_ += address_.telnet ? telnet_.Encode(data) : std::string(data);
    io.count = size;
    if (!Flush(io.why)) io.ended = true;
    return io;
}

// Does nothing without a client, so callers need not check. Unsent bytes are discarded and cannot
// reach the next client.
void TcpLine::Drop(const std::string& why) {
    if (client_ == NO_SOCKET) return;
    log_.Event("client " + peer_ + " gone: " + why);
    CloseSocket(client_);
    client_ = NO_SOCKET;
    sending_.clear();
}

// The listener stays open, and Accept resets whoever connects. A repeated call logs nothing more.
void TcpLine::Unplug(const std::string& why) {
    Drop(why);
    if (unplugged_) return;
    log_.Event("unplugged " + ListenUrl(address_, port_) + ": " + why);
    unplugged_ = true;
}

// Listens anew only if no listener is open; if that fails, unplugged_ keeps its value.
bool TcpLine::Replug(std::string& answer, std::string& error) {
    Drop("replug");
    if (listener_ == NO_SOCKET && !Listen(error)) return false;
    unplugged_ = false;
    log_.Event("plugged in " + ListenUrl(address_, port_));
    answer = "LISTEN " + ListenUrl(address_, port_);
    return true;
}

std::string TcpLine::Settings() const {
    if (!address_.telnet) return "LINE raw";  // a raw client sends no settings
    // telnet_ outlives a client, so without this check the last client's settings would be shown.
    if (client_ == NO_SOCKET) return "LINE no client";
    return "LINE " + LineText(telnet_.line()) + (telnet_.requests().empty() ? "" : " requests=" + telnet_.requests());
}

// Handles are cleared once closed, so a second call closes nothing twice.
void TcpLine::Close() {
    Drop("exit");
    if (listener_ != NO_SOCKET) CloseSocket(listener_);
    listener_ = NO_SOCKET;
    for (const Refused& r : refused_) CloseSocket(r.fd);
    refused_.clear();
}

}  // namespace orphysim
