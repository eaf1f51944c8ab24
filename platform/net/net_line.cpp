// The network line of a COM port: connecting, settling, reading and writing
// through the backend's socket, with the Telnet codec between the socket and
// the port in rfc2217:// mode.
#include "platform/net/net_line.h"
#include "platform/wait_plan.h"

#include <cstring>

namespace acqdrv::platform {

namespace {

// A connection settles at least this long before it carries data, and twice
// as long as its connect took: a server that refuses a host says so as soon
// as it accepts, one round trip after our connect completes, and a busy
// server may take some milliseconds more to accept.
constexpr int64_t SETTLE_MIN_NS = 40 * NS_PER_MS;
constexpr int64_t SETTLE_MAX_NS = 500 * NS_PER_MS;
// A connect that has not completed after this long is given up, and tried
// again by the reopen rules.
constexpr int64_t CONNECT_TIMEOUT_NS = 3000 * NS_PER_MS;
// Data bytes encoded at a time for sending: every byte may be doubled.
constexpr std::size_t SEND_CHUNK = SHORT_WRITE_BYTES;

// Closes the connection and empties what it held.
void Disconnect(NetLine& line) {
    if (line.socket != NO_SOCKET) SocketClose(line.socket);
    line.socket = NO_SOCKET;
    line.state = NetLine::State::Down;
    line.queueHead = 0;
    line.queueLength = 0;
    line.unsentLength = 0;
}

// Hands the socket what is held of a command it took only the start of, as
// far as it takes it now. Returns 1 when nothing is held any more, 0 when
// some still is, -1 when the connection failed.
int SendUnsent(NetLine& line) {
    while (line.unsentLength > 0) {
        std::ptrdiff_t n = SocketSend(line.socket, line.unsent, line.unsentLength);
        if (n < 0) return -1;
        if (n == 0) return 0;
        const std::size_t taken = static_cast<std::size_t>(n);
        std::memmove(line.unsent, line.unsent + taken, line.unsentLength - taken);
        line.unsentLength -= taken;
    }
    return 1;
}

// Takes the line down after its connection failed or ended, and says when
// the port is tried again. Returns code.
int16_t TakeDown(PortEntry& port, NetLine& line, int16_t code, NextTry next) {
    Disconnect(line);
    return MarkDown(port, code, NetNowNs(), next);
}

// Moves a background lookup on. Returns true once line.address holds the server.
bool Resolve(NetLine& line) {
    if (line.resolved) return true;
    if (line.lookup == nullptr) {
        line.lookup = StartLookup(line.url.host, line.url.port);
        return false;
    }
    LookupState state = CheckLookup(line.lookup, &line.address);
    if (state == LookupState::Busy) return false;
    line.lookup = nullptr;
    line.resolved = state == LookupState::Found;
    return line.resolved;
}

// Starts a connect to the server. Returns 0 (connecting) or why not.
int16_t Connect(PortEntry& port, NetLine& line) {
    if (!Resolve(line)) return COMM_ERR_NOT_OPEN;
    SocketId socket = NO_SOCKET;
    int16_t code = SocketConnect(line.address, &socket);
    if (code != 0) return code;
    line.socket = socket;
    line.state = NetLine::State::Connecting;
    line.sinceNs = NetNowNs();
    line.wroteData = false;
    line.heardText = false;
    line.heardLength = 0;
    line.heard[0] = '\0';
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
    if (line.deferred) {
        // the first use: connect at once, whatever the table says of the last try
        line.deferred = false;
        line.resolved = AddressAtOnce(line.url.host, line.url.port, &line.address);
        port.lastTryNs = NetNowNs();
        port.downCode = Connect(port, line);
        return port.downCode == 0;
    }
    // a name that was being resolved and is in now connects at once: only a try that failed waits the interval
    const bool nameResolved = line.lookup != nullptr && Resolve(line);
    if (nameResolved) {
        port.lastTryNs = NetNowNs();
    } else if (!ReopenDue(port, NetNowNs())) {
        return false;
    }
    port.downCode = Connect(port, line);
    return port.downCode == 0;
}

// Sends what the codec has for the server, as far as the socket takes it now.
// Returns false when the connection failed.
bool SendControl(NetLine& line) {
    std::size_t count = 0;
    const uint8_t* control = line.codec.PendingControl(&count);
    while (count > 0) {
        std::ptrdiff_t n = SocketSend(line.socket, control, count);
        if (n < 0) return false;
        if (n == 0) return true;  // the rest goes with a later call
        line.codec.ControlSent(static_cast<std::size_t>(n));
        control = line.codec.PendingControl(&count);
    }
    return true;
}

// Keeps the start of the server's text from the queue's count bytes, its
// printable characters only.
void KeepHeard(NetLine& line, std::size_t count) {
    for (std::size_t i = 0; i < count && line.heardLength < NET_HEARD_CAPACITY; ++i) {
        const uint8_t c = line.queue[i];
        if (c >= 0x20 && c < 0x7F) line.heard[line.heardLength++] = static_cast<char>(c);
    }
    line.heard[line.heardLength] = '\0';
}

// Reads the socket into the empty queue until the queue holds a data byte or
// the socket holds nothing more, taking at most budget raw bytes (and
// counting them off it). A read may hold control bytes only, or the server's
// text that is dropped: its count of data bytes says nothing of what waits
// behind it. *dry (when given) tells whether the socket was found empty.
// Returns 0, or why the line went down. Never waits.
int16_t FillQueue(PortEntry& port, NetLine& line, int64_t now, std::size_t& budget, bool* dry) {
    if (dry != nullptr) *dry = false;
    while (line.queueLength == 0 && budget > 0) {
        uint8_t raw[NET_QUEUE_CAPACITY];
        std::size_t want = budget < sizeof raw ? budget : sizeof raw;
        std::ptrdiff_t n = SocketReceive(line.socket, raw, want);
        // a connection that carried our commands is tried again at once, as a
        // replugged adapter is; one that ended before that waits the interval,
        // so that a server that accepts and hangs up is not tried in a loop
        const NextTry next = line.wroteData ? NextTry::AtOnce : NextTry::AfterInterval;
        if (n == SOCKET_CLOSED) {
            // the server hung up: after text and before we spoke, it refused us
            if (line.heardText && !line.wroteData) return TakeDown(port, line, COMM_ERR_OPEN, next);
            return TakeDown(port, line, COMM_ERR_HARDWARE, next);
        }
        if (n < 0) return TakeDown(port, line, COMM_ERR_HARDWARE, next);
        // nothing waits in the socket
        if (n == 0) {
            if (dry != nullptr) *dry = true;
            return 0;
        }
        budget -= static_cast<std::size_t>(n);
        std::size_t produced = static_cast<std::size_t>(n);
        if (line.url.kind == NetKind::Rfc2217) {
            // every decoded byte fits: the codec never gives more than it takes
            produced = line.codec.Receive(raw, produced, line.queue, sizeof line.queue, now).produced;
        } else {
            std::memcpy(line.queue, raw, produced);
        }
        line.queueHead = 0;
        line.queueLength = produced;
        // a run of requests longer than a read is answered as it is read, not dropped from a full control buffer
        if (line.url.kind == NetKind::Rfc2217 && line.state == NetLine::State::Up && !SendControl(line)) {
            return TakeDown(port, line, COMM_ERR_HARDWARE, next);
        }
        // before our first write the server's bytes are its own text, or answers meant for another host
        if (line.state != NetLine::State::Up || !line.wroteData) {
            if (produced > 0) line.heardText = true;
            KeepHeard(line, produced);
            line.queueLength = 0;
        }
    }
    return 0;
}

// Moves the connection on without waiting: a connect that completed starts to
// settle, a settled one comes up, what the server sent is read into the queue
// (when it is empty, up to its first data byte: FillQueue) and what the codec
// answers is sent. Returns 0, or why the line went down.
int16_t Service(PortEntry& port, NetLine& line, std::size_t& budget, bool* dry) {
    const int64_t now = NetNowNs();
    if (dry != nullptr) *dry = false;
    if (line.state == NetLine::State::Connecting) {
        int16_t code = 0;
        ConnectState connect = SocketConnected(line.socket, &code);
        if (connect == ConnectState::Failed) return TakeDown(port, line, code, NextTry::AfterInterval);
        if (connect == ConnectState::Pending) {
            // nothing can wait in a socket not yet connected
            if (dry != nullptr) *dry = true;
            if (now - line.sinceNs < CONNECT_TIMEOUT_NS) return 0;
            return TakeDown(port, line, COMM_ERR_NOT_OPEN, NextTry::AfterInterval);
        }
        // the connect took about one round trip: settle for two
        int64_t settle = 2 * (now - line.sinceNs);
        line.settleNs = settle < SETTLE_MIN_NS ? SETTLE_MIN_NS : settle > SETTLE_MAX_NS ? SETTLE_MAX_NS : settle;
        line.state = NetLine::State::Settling;
        line.sinceNs = now;
    }
    if (line.state == NetLine::State::Settling && now - line.sinceNs >= line.settleNs) line.state = NetLine::State::Up;

    if (line.queueLength == 0) {
        int16_t code = FillQueue(port, line, now, budget, dry);
        if (code != 0) return code;
    }
    // the rest of the last command goes before anything else
    if (line.state == NetLine::State::Up && SendUnsent(line) < 0) {
        return TakeDown(port, line, COMM_ERR_HARDWARE, NextTry::AtOnce);
    }
    // nothing goes to the server while it settles: a server that refuses us
    // and finds our bytes unread would reset the connection, and its text be lost
    if (line.url.kind == NetKind::Rfc2217 && line.state == NetLine::State::Up && !SendControl(line)) {
        return TakeDown(port, line, COMM_ERR_HARDWARE, line.wroteData ? NextTry::AtOnce : NextTry::AfterInterval);
    }
    return 0;
}

// Service with a read budget of its own.
int16_t Service(PortEntry& port, NetLine& line) {
    std::size_t budget = NET_READ_LIMIT;
    return Service(port, line, budget, nullptr);
}

// Waits for what the line waits for now, at most ns: a connect to complete,
// a byte from the server.
void WaitOnLine(const NetLine& line, int64_t ns) {
    if (line.socket == NO_SOCKET || ns <= 0) return;
    SocketWait(line.socket, line.state == NetLine::State::Connecting, ns);
}

// Waits until the line is up, as long as it settles. A connection still
// being made, or none, is waited for not at all: COMM_ERR_TX_FULL at once.
// Returns 0 once it is up, or why it is not.
int16_t AwaitUp(PortEntry& port, NetLine& line) {
    for (;;) {
        int16_t code = Service(port, line);
        if (code != 0) return code;
        if (line.state == NetLine::State::Up) return 0;
        // a connect that has not completed may never complete (a full accept queue, a dropped SYN)
        if (line.state != NetLine::State::Settling) return COMM_ERR_TX_FULL;
        // a settling line has nothing to wait for but its time, and what the server says meanwhile
        WaitOnLine(line, line.sinceNs + line.settleNs - NetNowNs());
    }
}

// Sends all count data bytes on an up line, encoded for the server.
int16_t SendData(PortEntry& port, NetLine& line, const char* buffer, int16_t count) {
    const auto* data = reinterpret_cast<const uint8_t*>(buffer);
    // the rest of an earlier command still waits: the server has stopped reading
    int unsent = SendUnsent(line);
    if (unsent < 0) return TakeDown(port, line, COMM_ERR_HARDWARE, NextTry::AtOnce);
    if (unsent == 0) return COMM_ERR_TX_FULL;
    const std::size_t total = static_cast<std::size_t>(count);
    std::size_t done = 0;
    int64_t lastProgress = NetNowNs();
    bool tookAny = false;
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
        std::ptrdiff_t n = SocketSend(line.socket, wire + wireSent, wireLength - wireSent);
        if (n < 0) return TakeDown(port, line, COMM_ERR_HARDWARE, NextTry::AtOnce);
        if (n > 0) {
            wireSent += static_cast<std::size_t>(n);
            tookAny = true;
            line.wroteData = true;
            lastProgress = NetNowNs();
            continue;
        }
        // the socket's queue is full: a server that took nothing of this write has stopped reading
        if (!tookAny) return COMM_ERR_TX_FULL;
        // the rest of a command goes first at the port's next call
        if (total <= SHORT_WRITE_BYTES && done == total && wireLength - wireSent <= sizeof line.unsent) {
            line.unsentLength = wireLength - wireSent;
            std::memcpy(line.unsent, wire + wireSent, line.unsentLength);
            return count;
        }
        // a longer text waits while the server takes it
        if (NetNowNs() - lastProgress >= WRITE_STALL_NS) return COMM_ERR_TX_FULL;
        SocketWait(line.socket, true, WRITE_POLL_NS);
    }
    return count;
}

}  // namespace

int16_t NetOpen(PortEntry& port, NetLine& line, const char* name, NetStart start) {
    NetClose(line);
    line = NetLine{};
    if (!ParsePortUrl(name, &line.url)) return COMM_ERR_NOT_OPEN;
    if (start == NetStart::AtFirstUse) {
        line.deferred = true;
        return 0;
    }
    line.resolved = AddressAtOnce(line.url.host, line.url.port, &line.address);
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
    if (line.deferred) return 0;
    if (!EnsureConnecting(port, line)) return port.downCode;
    if (line.url.kind == NetKind::Rfc2217) line.codec.GiveSettings(settings, NetNowNs());
    return Service(port, line);
}

int16_t NetRead(PortEntry& port, NetLine& line, char* buffer, int16_t count) {
    // a name still being looked up is a line on its way up, as a connect in
    // progress is: nothing to read yet, and no failure
    if (!EnsureConnecting(port, line)) return line.lookup != nullptr ? 0 : port.downCode;
    int16_t code = Service(port, line);
    if (code != 0) return code;
    std::size_t take = static_cast<std::size_t>(count) < line.queueLength ? static_cast<std::size_t>(count) : line.queueLength;
    std::memcpy(buffer, line.queue + line.queueHead, take);
    line.queueHead += take;
    line.queueLength -= take;
    return static_cast<int16_t>(take);
}

int16_t NetWait(PortEntry& port, NetLine& line, int32_t target, const NetWaitClock& clock) {
    struct Wait {
        PortEntry& port;
        NetLine& line;
        const NetWaitClock& clock;

        int64_t LocalNs() const { return clock.localNs(); }
        int16_t Ready() {
            // a server that is down is tried again when its time comes
            if (!EnsureConnecting(port, line)) return 0;
            int16_t code = Service(port, line);
            if (code != 0) return code;
            return line.queueLength > 0 ? 1 : 0;
        }
        int16_t Sleep(int64_t ns) {
            if (line.state == NetLine::State::Down) {
                int64_t nextTry = NsUntilReopen(port, NetNowNs());
                clock.sleepNs(nextTry < ns ? nextTry : ns);
                return 0;
            }
            // a settling line has its time to wait for too
            if (line.state == NetLine::State::Settling) {
                int64_t settleLeft = line.sinceNs + line.settleNs - NetNowNs();
                if (settleLeft < ns) ns = settleLeft > 0 ? settleLeft : 0;
            }
            WaitOnLine(line, ns);
            return 0;
        }
        void GiveWay() const { clock.sleepNs(0); }
    };
    Wait wait{port, line, clock};
    return WaitForHundredth(wait, target, clock.overrunNs);
}

int16_t NetFlush(PortEntry& port, NetLine& line) {
    line.queueHead = 0;
    line.queueLength = 0;
    if (line.state == NetLine::State::Down) return port.downCode;
    // read on until the socket is found empty: a read that gave no data byte
    // may have been all control bytes, with data behind them
    std::size_t budget = NET_READ_LIMIT;
    bool dry = false;
    int16_t code = 0;
    do {
        line.queueHead = 0;
        line.queueLength = 0;
        code = Service(port, line, budget, &dry);
    } while (code == 0 && !dry && budget > 0 && line.state != NetLine::State::Down);
    line.queueHead = 0;
    line.queueLength = 0;
    return code;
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
    if (line.lookup != nullptr) AbandonLookup(line.lookup);
    line.lookup = nullptr;
}

void NetForgetInChild(PortEntry& port, NetLine& line) {
    ForgetLookupInChild(line.lookup);
    if (line.socket == NO_SOCKET) return;
    // only the child's copy of the socket closes: the parent's connection goes on
    Disconnect(line);
    MarkDown(port, COMM_ERR_OPEN, NetNowNs(), NextTry::AfterInterval);
}

}  // namespace acqdrv::platform
