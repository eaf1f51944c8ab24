// Probing a network port with the library's own network line.
#include "net_probe.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace acqdrv::platform {

namespace {

// Between two looks at the line the probe waits this long for the server.
constexpr int64_t PROBE_POLL_NS = 2 * NS_PER_MS;

bool AllAnswered(const NetLine& line, int64_t nowNs) {
    for (std::size_t i = 0; i < LINE_SETTING_COUNT; ++i) {
        SettingState s = line.codec.Report(static_cast<LineSetting>(i), nowNs).state;
        if (s == SettingState::Pending || s == SettingState::NotSent) return false;
    }
    return true;
}

// True when the line has taken anything from the server yet: its codec has
// moved from where a new connection starts, or the server sent text.
bool ServerSpoke(const NetLine& line) {
    TelnetCodec fresh;
    fresh.Start();
    const TelnetCodec& c = line.codec;
    bool same = c.parse == fresh.parse && c.usBinary == fresh.usBinary && c.himBinary == fresh.himBinary &&
                c.usSga == fresh.usSga && c.himSga == fresh.himSga && c.usComPort == fresh.usComPort &&
                c.comPortRefused == fresh.comPortRefused && c.subnegLength == fresh.subnegLength &&
                c.controlLength == fresh.controlLength;
    for (std::size_t i = 0; i < LINE_SETTING_COUNT; ++i) same = same && !c.answered[i];
    return !same || line.heardText;
}

void Pause(int64_t ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); }

int16_t Finish(NetProbeReport* report, ProbeFinding finding, int16_t code) {
    report->finding = finding;
    report->code = code;
    return code;
}

// Resolves the host of url, for at most timeoutNs. Returns true when it
// resolves; else fills report->why.
bool Resolvable(const PortUrl& url, int64_t timeoutNs, NetProbeReport* report) {
    NetAddress address;
    if (AddressAtOnce(url.host, url.port, &address)) return true;
    NameLookup* lookup = StartLookup(url.host, url.port);
    if (lookup == nullptr) {
        std::snprintf(report->why, sizeof report->why, "no lookup could be started");
        return false;
    }
    const int64_t deadline = NetNowNs() + timeoutNs;
    for (;;) {
        LookupState state = CheckLookup(lookup, &address, report->why, sizeof report->why);
        if (state == LookupState::Found) return true;
        if (state == LookupState::Failed) return false;
        if (NetNowNs() >= deadline) {
            AbandonLookup(lookup);
            std::snprintf(report->why, sizeof report->why, "the resolver gave no answer within %lld ms",
                          static_cast<long long>(timeoutNs / NS_PER_MS));
            return false;
        }
        Pause(PROBE_POLL_NS);
    }
}

// Hangs up and waits, at most waitNs, for the server to close its end;
// what it still sends is dropped. Returns true when it closed.
bool HangUpAndWait(SocketId socket, int64_t waitNs, int64_t* tookNs) {
    const int64_t start = NetNowNs();
    SocketFinishSending(socket);
    uint8_t scratch[256];
    for (;;) {
        const int64_t left = start + waitNs - NetNowNs();
        if (left <= 0) break;
        if (!SocketWait(socket, false, left)) continue;
        std::ptrdiff_t n = SocketReceive(socket, scratch, sizeof scratch);
        if (n < 0) {
            *tookNs = NetNowNs() - start;
            return true;
        }
    }
    *tookNs = NetNowNs() - start;
    return false;
}

}  // namespace

int16_t ProbeNetworkPort(const char* name, const DCB& settings, int64_t timeoutNs, NetProbeReport* report) {
    *report = NetProbeReport{};
    PortUrl url;
    if (!ParsePortUrl(name, &url)) return Finish(report, ProbeFinding::BadName, COMM_ERR_NOT_OPEN);
    report->kind = url.kind;
    // our own lookup first, for the resolver's reason; the line then resolves
    // the name again on its own path, as the library does
    if (!Resolvable(url, timeoutNs, report)) return Finish(report, ProbeFinding::UnknownHost, COMM_ERR_NOT_OPEN);

    PortEntry port;
    port.settings = settings;
    NetLine line;
    int16_t code = NetOpen(port, line, name, NetStart::Now);
    const int64_t connectDeadline = NetNowNs() + timeoutNs;
    char none = 0;
    // a name being resolved on the line's path fails each try until it is in
    while (line.state == NetLine::State::Down && !line.resolved && NetNowNs() < connectDeadline) {
        Pause(PROBE_POLL_NS);
        code = NetRead(port, line, &none, 1);
    }
    if (line.state == NetLine::State::Down) {
        // a server on this machine may take the connection and hang up before the open returns:
        // the line then settled (its connect completed) before it went down
        if (line.resolved && line.settleNs > 0) {
            std::memcpy(report->heard, line.heard, sizeof report->heard);
            NetClose(line);
            return Finish(report, code == COMM_ERR_OPEN ? ProbeFinding::Held : ProbeFinding::LineDown,
                          code != 0 ? code : COMM_ERR_HARDWARE);
        }
        if (!line.resolved && report->why[0] == '\0') {
            std::snprintf(report->why, sizeof report->why, "the name resolved once, then gave no address within %lld ms",
                          static_cast<long long>(timeoutNs / NS_PER_MS));
        }
        NetClose(line);
        return Finish(report, line.resolved ? ProbeFinding::NoServer : ProbeFinding::UnknownHost,
                      code != 0 ? code : COMM_ERR_NOT_OPEN);
    }

    // the connect, watched here so that nothing is read or sent on the line yet
    const int64_t connectStart = NetNowNs();
    for (;;) {
        int16_t why = COMM_ERR_NOT_OPEN;
        const ConnectState connect = line.state == NetLine::State::Connecting ? SocketConnected(line.socket, &why)
                                                                              : ConnectState::Done;
        if (connect == ConnectState::Done) break;
        if (connect == ConnectState::Failed) {
            NetClose(line);
            return Finish(report, ProbeFinding::NoServer, why);
        }
        const int64_t left = connectDeadline - NetNowNs();
        if (left <= 0) {
            NetClose(line);
            return Finish(report, ProbeFinding::NoAnswer, COMM_ERR_NOT_OPEN);
        }
        SocketWait(line.socket, true, left < PROBE_POLL_NS ? left : PROBE_POLL_NS);
    }

    // a Telnet server greets when it serves us: nothing goes to it before
    if (url.kind == NetKind::Rfc2217) {
        // the line may have read the greeting already, as it saw the connect complete
        const bool greeted = ServerSpoke(line) || SocketWait(line.socket, false, SERVE_WAIT_NS);
        report->servedAfterNs = NetNowNs() - connectStart;
        if (!greeted) {
            // one that speaks no Telnet closes when we hang up; one that has not taken us from its queue does not
            int64_t took = 0;
            const bool closed = HangUpAndWait(line.socket, HANG_UP_ANSWER_NS, &took);
            NetClose(line);
            return closed ? Finish(report, ProbeFinding::NotTelnet, COMM_ERR_NOT_OPEN)
                          : Finish(report, ProbeFinding::Busy, COMM_ERR_OPEN);
        }
    }

    // the line's own settling, negotiation and settings
    const int64_t deadline = NetNowNs() + timeoutNs;
    code = 0;
    while (code == 0) {
        const int64_t now = NetNowNs();
        // up, and on telnet every setting answered, refused or given up on
        if (line.state == NetLine::State::Up && (line.url.kind != NetKind::Rfc2217 || AllAnswered(line, now))) break;
        if (now >= deadline) {
            code = line.state == NetLine::State::Up ? 0 : COMM_ERR_NOT_OPEN;
            break;
        }
        // a read services the line; no data comes before our first write
        int16_t n = NetRead(port, line, &none, 1);
        if (n < 0) code = n;
        if (line.state == NetLine::State::Down) code = port.downCode;
        if (code == 0) SocketWait(line.socket, line.state == NetLine::State::Connecting, PROBE_POLL_NS);
    }
    const int64_t now = NetNowNs();
    report->binary = line.codec.Binary();
    for (std::size_t i = 0; i < LINE_SETTING_COUNT; ++i) {
        report->settings[i] = line.url.kind == NetKind::Rfc2217 ? line.codec.Report(static_cast<LineSetting>(i), now)
                                                                : SettingReport{SettingState::NotSent, 0, 0};
    }
    std::memcpy(report->heard, line.heard, sizeof report->heard);
    ProbeFinding finding = ProbeFinding::Up;
    if (code == COMM_ERR_OPEN) {
        finding = ProbeFinding::Held;
    } else if (code != 0) {
        finding = ProbeFinding::LineDown;
    } else {
        // the server is free for the next client once it has closed its end
        report->released = HangUpAndWait(line.socket, RELEASE_WAIT_NS, &report->releaseNs);
    }
    NetClose(line);
    return Finish(report, finding, code);
}

}  // namespace acqdrv::platform
