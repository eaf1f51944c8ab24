// A quick look at the tty or the network port that a COM port is mapped to,
// before the library loads: the library itself loads whatever the port's
// state and would only show a missing or taken port as readings that time out.
// acq links these rules; the Python package calls the same code through
// acqdrv_ports.h, so both say the same of a port.
#pragma once

#include <string>

namespace acq {

enum class PortState {
    Ready,         // a tty that this program could take
    Missing,       // no such path (an unplugged USB adapter, a typo)
    NotSerial,     // the path is not a terminal device
    AccessDenied,  // no permission for this user on the device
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

// Looks at a port name as the library will take it. A network port name
// (rfc2217://, socket://, or one of them mistyped) goes to CheckNetworkPort;
// any other "scheme://" text is BadUrl; every other text is a tty path for
// CheckTtyPort. The detail starts with the quoted name.
//   CheckPort("/dev/tty0") -> NotSerial: "\"/dev/tty0\" is a console, not a serial line"
//   CheckPort("telnet://h:23") -> BadUrl: "\"telnet://h:23\" is not a port URL: the forms are ..."
PortStatus CheckPort(const std::string& path);

// A status with a problem and its sentence.
PortStatus Problem(PortState state, std::string detail);

// True for a text of the form "scheme://...", a URL rather than a path.
bool LooksLikeUrl(const std::string& text);

// A path as messages show it: quoted, controls escaped, a long one cut.
//   QuotedPath("/dev/ttyUSB0 ") -> "\"/dev/ttyUSB0 \""
std::string QuotedPath(const std::string& path);

// One word for the state, as info shows it: "ready", "missing", ...
const char* PortStateWord(PortState state);

}  // namespace acq

#include "net_check.h"
#include "port_list.h"
#include "port_map.h"
#include "tty_check.h"
