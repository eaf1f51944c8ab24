// Network port names: "rfc2217://HOST:PORT" (a Telnet server with Com Port
// Control, such as ser2net in telnet mode) and "socket://HOST:PORT" (raw TCP),
// as the port map may give them in place of a device path.
#pragma once

#include <cstddef>
#include <cstdint>

namespace acqdrv::platform {

// The longest host name DNS allows, 253 characters.
inline constexpr std::size_t HOST_CAPACITY = 253;

enum class NetKind : uint8_t { None, Rfc2217, Raw };

struct PortUrl {
    NetKind kind = NetKind::None;
    char host[HOST_CAPACITY + 1] = {};  // without the brackets of an IPv6 address
    uint16_t port = 0;
};

// True when text starts with a network scheme ("rfc2217://", "socket://", any
// case): it then names a network port, well-formed or not.
bool IsNetworkName(const char* text);

// True when text is a network port name or plainly meant as one: a scheme of
// ours with its colon but not the two slashes. acq and the tools refuse such
// a text as no port URL rather than look for a file of that name.
//   "rfc2217:/127.0.0.1:2217" -> true;  "socket:h:1" -> true
//   "/dev/ttyS0" -> false;  "rfc2217" -> false
bool MeantAsNetworkName(const char* text);

// Reads a network port name. Returns true and fills *url, or false for a text
// that is not one (then *url has kind None). The host is a name, an IPv4
// address or a bracketed IPv6 address (brackets hold an IPv6 address and
// nothing else); the port 1 to 65535; a trailing "/" is allowed, nothing
// else after the port.
//   "rfc2217://127.0.0.1:2217" -> Rfc2217, "127.0.0.1", 2217
//   "socket://bench4.lab:3001/" -> Raw, "bench4.lab", 3001
//   "RFC2217://[::1]:2217"     -> Rfc2217, "::1", 2217
//   "socket://host"            -> false (no port)
//   "socket://host:0"          -> false (port 0)
//   "socket://:2217"           -> false (no host)
//   "rfc2217://[127.0.0.1]:2217" -> false (IPv4 in brackets)
//   "rfc2217:/127.0.0.1:2217"  -> false (one slash)
//   "/dev/ttyUSB0"             -> false
bool ParsePortUrl(const char* text, PortUrl* url);

}  // namespace acqdrv::platform
