// The look at a network port: its server probed as the library would meet it.
#pragma once

#include <string>

#include "net_probe.h"
#include "port_check.h"

namespace acq {

// How long the look at a network port may wait on the resolver, the connect,
// and the server's answers to the settings, each: the probe's settling and
// its wait for every answer fit in it. The server's turn and its letting go
// have bounds of their own (SERVE_WAIT_NS, RELEASE_WAIT_NS).
inline constexpr long long NET_PROBE_NS = 1'000'000'000;

// Connects to the server that a network port name gives, as the library
// would, with the library's own settings (9600 8N1), lets go before it
// returns, and sends no data byte. It returns once the server has let go of
// it (ProbeNetworkPort), so that the library's own connection is served at
// once by a server that serves one client at a time. Against a ser2net with
// kickolduser the probe takes the port from the host that has it.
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

}  // namespace acq
