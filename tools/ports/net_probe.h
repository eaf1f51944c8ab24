// A look at a network port from a tool (acq, a test), apart from the library:
// resolves the host name with the system's reason when it fails, connects to
// the server a port name gives, on rfc2217:// waits for the server to greet
// before it sends anything, lets the connection settle, sends the line
// settings, collects the answers for a bounded time, then hangs up and waits
// for the server to let go, and says what it found. It runs the library's
// own network line on a port entry of its own, so it finds what the library
// would. A server may serve one host at a time: the look waits for its turn
// and, at its end, for the server to be free for the next client (the
// library); against a ser2net with kickolduser the look takes the port from
// the host that has it.
#pragma once

#include <cstdint>

#include "platform/comm.h"
#include "platform/net/net_line.h"
#include "platform/net/port_url.h"
#include "platform/net/telnet_codec.h"

namespace acqdrv::platform {

// A Telnet server greets a client as soon as it serves it. One that serves
// one client at a time keeps a newcomer waiting, unanswered, until it has let
// the one before go: pyserial's example server takes up to 3 s for that.
inline constexpr int64_t SERVE_WAIT_NS = 4000 * NS_PER_MS;
// After the look hangs up it waits this long at most for the server to close
// its own end: the server is then free for the next client. The same 3 s
// with pyserial's server; ser2net closes at once, socat after its 0.5 s.
inline constexpr int64_t RELEASE_WAIT_NS = 4000 * NS_PER_MS;
// A server that speaks no Telnet closes soon after the look hangs up on it;
// one that has not yet taken the connection from its queue does not.
inline constexpr int64_t HANG_UP_ANSWER_NS = 1000 * NS_PER_MS;
// The resolver's reason kept for a report: one line of it.
inline constexpr std::size_t LOOKUP_REASON_CAPACITY = 80;

// What the look found.
enum class ProbeFinding : uint8_t {
    Up,          // served; for rfc2217:// with what became of each setting
    BadName,     // not a network port name
    UnknownHost, // the host name did not resolve: why says the resolver's reason
    NoServer,    // the connection was refused: nobody listens there
    NoAnswer,    // the connection was neither taken nor refused in time
    Held,        // the server serves another host and said so (heard)
    Busy,        // the server took the connection and did not serve it in SERVE_WAIT_NS
    NotTelnet,   // rfc2217://, but the server never spoke Telnet: a raw TCP server
    LineDown,    // the server hung up or reset while it was looked at
};

struct NetProbeReport {
    NetKind kind = NetKind::None;
    ProbeFinding finding = ProbeFinding::BadName;
    int16_t code = COMM_ERR_NOT_OPEN;  // 0: up; COMM_ERR_OPEN: held by another host or busy; else why not
    bool binary = false;               // rfc2217://: binary agreed both ways
    SettingReport settings[LINE_SETTING_COUNT] = {};  // rfc2217://: what became of each setting
    char heard[NET_HEARD_CAPACITY + 1] = {};          // the server's own text, e.g. "Port already in use"
    char why[LOOKUP_REASON_CAPACITY + 1] = {};        // UnknownHost: the resolver's reason
    int64_t servedAfterNs = 0;  // rfc2217://: from the connect to the server's greeting
    bool released = false;      // the server closed its end after the look hung up
    int64_t releaseNs = 0;      // from the look's hang-up to the server's close
};

// Probes the network port name with settings. Returns report->code. Waits on
// the network and the resolver only: at most about timeoutNs each for the
// lookup, the connect and the answers to the settings, SERVE_WAIT_NS for the
// greeting of an rfc2217:// server and RELEASE_WAIT_NS for the server to let
// go. Sends no data byte, and nothing at all to an rfc2217:// server that has
// not greeted.
//   a free ser2net in telnet mode -> 0, binary, the five settings accepted, released at once
//   a ser2net that serves another host -> COMM_ERR_OPEN, Held, heard "Port already in use"
//   pyserial's server still letting a client go -> 0, served after up to 3 s, released after up to 3 s
//   nobody listening -> COMM_ERR_NOT_OPEN, NoServer
//   "rfc2217://orphy-bench.invalid:2217" -> COMM_ERR_NOT_OPEN, UnknownHost, why "Name or service not known"
int16_t ProbeNetworkPort(const char* name, const DCB& settings, int64_t timeoutNs, NetProbeReport* report);

}  // namespace acqdrv::platform
