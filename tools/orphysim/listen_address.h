// Where the simulator listens for network clients, as --listen gives it:
// "[socket://|rfc2217://][HOST:]PORT". socket:// (the default) serves raw
// bytes, rfc2217:// a Telnet server with Com Port Control, as ser2net's
// tcp and telnet(rfc2217) accepters do. The host defaults to 127.0.0.1;
// port 0 takes a free port that the system picks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orphysim {

struct ListenAddress {
    bool telnet = false;            // rfc2217://
    std::string host = "127.0.0.1"; // without the brackets of an IPv6 address
    uint16_t port = 0;              // 0: a free one
};

// Reads a --listen value, or nothing for one that is not.
//   "4000"                  -> raw, 127.0.0.1, 4000
//   "rfc2217://0.0.0.0:2217" -> telnet, 0.0.0.0, 2217
//   "socket://[::1]:0"      -> raw, ::1, 0
//   "localhost:4000"        -> raw, localhost, 4000
//   "RFC2217://127.0.0.1:7" -> telnet, 127.0.0.1, 7
//   "host:"                 -> nothing (no port)
//   "host:65536"            -> nothing (port out of range)
//   "telnet://host:23"      -> nothing (not a scheme served)
//   "[::1:4000"             -> nothing (bracket not closed)
std::optional<ListenAddress> ParseListenAddress(std::string_view text);

// The URL a client gives the library for it, on the port really bound.
//   {raw, "127.0.0.1"}, 40123 -> "socket://127.0.0.1:40123"
//   {telnet, "::1"}, 2217     -> "rfc2217://[::1]:2217"
std::string ListenUrl(const ListenAddress& address, uint16_t port);

}  // namespace orphysim
