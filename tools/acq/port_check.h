// A quick look at the tty or the network port that a COM port is mapped to,
// before the library loads: the library itself loads whatever the port's
// state and would only show a missing or taken port as readings that time out.
#pragma once

#include <string>
#include <vector>

#include "platform/net_probe.h"

namespace acq {

enum class PortState {
    Ready,         // a tty that this program could take
    Missing,       // no such path (an unplugged USB adapter, a typo)
    NotSerial,     // the path is not a terminal device
    AccessDenied,  // no permission (not in the dialout group)
    Held,          // another program has it locked or in exclusive mode
    NoDevice,      // the tty exists but no hardware answers behind it
    Unreachable,   // a network port with no server listening
    NoAnswer,      // a network port whose server neither took nor refused the connection in time
    UnknownHost,   // a network port whose host name does not resolve
    Busy,          // a network server that took the connection but serves another client
    NotTelnet,     // an rfc2217:// port whose server speaks no Telnet (raw TCP)
    BadUrl,        // a URL that is no network port name we take
};

struct PortStatus {
    PortState state = PortState::Ready;
    std::string detail;  // a sentence for the user; empty when Ready
    std::string note;    // a network port that is Ready: what the server agreed to, for info and ports
    std::string warning; // a network port that is Ready: the settings the server refused or left unanswered
};

// Opens path without waiting for a carrier, tries the same lock and
// exclusive mode that the library takes, and lets go of everything before it
// returns. Never blocks on a tty and never sends anything. A path too long to open,
// a console, /dev/tty, /dev/console, /dev/ptmx and acq's own terminal are
// refused without being opened. The detail starts with the quoted path.
//   CheckPort("/dev/tty0") -> NotSerial: "\"/dev/tty0\" is a console, not a serial line"
// A network port name (rfc2217://, socket://) is not opened as a file: the
// server is probed instead, waiting on it for at most NET_PROBE_NS, with the
// library's own settings (9600 8N1) and no data byte; see CheckNetworkPort.
// Any other "scheme://" text is BadUrl.
PortStatus CheckPort(const std::string& path);

// How long the look at a network port may wait on the resolver, the connect,
// and the server's answers to the settings, each: the probe's settling and
// its wait for every answer fit in it. The server's turn and its letting go
// have bounds of their own (SERVE_WAIT_NS, RELEASE_WAIT_NS).
inline constexpr long long NET_PROBE_NS = 1'000'000'000;

// True for a text of the form "scheme://...", a URL rather than a path.
bool LooksLikeUrl(const std::string& text);

// Connects to the server that a network port name gives, as the library
// would, lets go before it returns, and sends no data byte. It returns once
// the server has let go of it (ProbeNetworkPort), so that the library's own
// connection is served at once by a server that serves one client at a time.
// Against a ser2net with kickolduser the probe takes the port from the host
// that has it.
//   no server                 -> Unreachable: "\"socket://127.0.0.1:9\": no server at 127.0.0.1:9"
//   a name that does not resolve -> UnknownHost, with the resolver's "Name or service not known"
//   ser2net serving another host -> Held, quoting its "Port already in use"
//   a server busy with another client -> Busy: "... took the connection but did not serve it within 4 s ..."
//   rfc2217:// at a raw TCP server -> NotTelnet: "... speaks no Telnet ...: socket://HOST:PORT may be meant"
//   a free ser2net in telnet mode -> Ready, note "Telnet with Com Port Control, ...; 9600 8N1 accepted"
PortStatus CheckNetworkPort(const std::string& name);

// A network port that the probe found up, with what the server made of the
// settings: the note for info and ports, and a warning for every setting
// refused or left unanswered (the port still works, with the server's own).
// where is "HOST:PORT".
//   socket://                      -> note "raw TCP: no settings are sent, the server's own line settings apply"
//   every setting accepted         -> note "Telnet with Com Port Control; 9600 8N1 accepted", no warning
//   1.5 stop bits left unanswered  -> note and warning name "the server did not answer 1.5 stop bits"
//   no setting answered at all     -> "Telnet without Com Port Control: the server's own line settings apply"
PortStatus ReadyNetworkPort(const acqdrv::platform::NetProbeReport& report, const std::string& where);

// A path as messages show it: quoted, controls escaped, a long one cut.
//   QuotedPath("/dev/ttyUSB0 ") -> "\"/dev/ttyUSB0 \""
std::string QuotedPath(const std::string& path);

// The programs other than acq that have the tty at path open, as
// "pid 123, orphysim"; only those that this user may look at.
std::vector<std::string> TtyOpeners(const std::string& path);

// The sentence for a tty in exclusive mode whose lock nobody holds.
std::string ExclusiveWithoutLock(const std::string& path, const std::string& shown);

// What the system has in use of a tty, without opening it: "free",
// "held by another program (pid 1234, minicom)" from the lock, "open in
// pid 99, screen", "missing", "no access for you ...".
std::string PortUse(const std::string& path);

// A serial port of this computer, as acq ports lists them.
struct SerialPort {
    std::string path;                  // /dev/ttyUSB0
    std::string kind;                  // "USB adapter", "built-in", "serial port"
    std::string description;           // "FT232R USB UART (0403:6001)", "UART type 4"
    std::vector<std::string> aliases;  // the /dev/serial/by-id names that point to it
    std::string use;                   // PortUse
};

// USB adapters (ttyUSB, ttyACM), built-in ports that have a UART behind
// them, other ttys that sit on a device, and the /dev/serial/by-id names,
// each with its target. Opens none of them.
std::vector<SerialPort> ListSerialPorts();

// One word for the state, as info shows it: "ready", "missing", ...
const char* PortStateWord(PortState state);

}  // namespace acq
