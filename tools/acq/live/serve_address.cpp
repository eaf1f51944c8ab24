// [HOST:]PORT as --serve takes it.
#include "serve_address.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cctype>

namespace acq {

namespace {

// Turns the text of --serve into a host and port, judges whether a host is loopback, and builds
// the URL to show. ParseServeAddress splits off the host, bracketed or plain, and leaves the rest
// to PortNumber, so each form obeys the same port rules. Hosts are kept without brackets, the form
// IsLoopbackHost expects; ServeUrl puts them back.
constexpr int MOST_PORT = 65535;

std::optional<int> PortNumber(std::string_view text) {
    // "08080" might be read as octal by someone: only "0" starts with a zero
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    int port = 0;
    for (char c : text) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
        // At most five digits get here, so port stays within 99999 and cannot overflow before the
        // range check.
        port = port * 10 + (c - '0');
    }
    if (port > MOST_PORT) return std::nullopt;
    return port;
}

}  // namespace

std::optional<ServeAddress> ParseServeAddress(std::string_view text) {
    ServeAddress address;
    std::string_view port = text;
    if (!text.empty() && text.front() == '[') {
        // an IPv6 host is bracketed, so that its colons are not the port's
        std::size_t close = text.find(']');
        // The size test comes first so that text[close + 1] exists. In "[::1]:9000" close is 4,
        // the host is the three characters from 1, and the port starts at 6.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        address.host = std::string(text.substr(1, close - 1));
        in6_addr any{};
        if (inet_pton(AF_INET6, address.host.c_str(), &any) != 1) return std::nullopt;
        port = text.substr(close + 2);
    } else if (std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        address.host = std::string(text.substr(0, colon));
        // A colon left in the host means an IPv6 address without brackets, whose port would be
        // ambiguous.
        if (address.host.empty() || address.host.find(':') != std::string::npos) return std::nullopt;
        port = text.substr(colon + 1);
    }
    // Without a colon, port is still the whole text and the host keeps its default.
    std::optional<int> number = PortNumber(port);
    if (!number) return std::nullopt;
    address.port = *number;
    return address;
}

bool IsLoopbackHost(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        // ::ffff:127.0.0.1 is the IPv4 loopback seen from an IPv6 socket
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    }
    return false;
}

std::string ServeUrl(const std::string& host, int port) {
    bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/";
}

}  // namespace acq
