// The --listen value and the URL that names it.
#include "listen_address.h"

#include <cctype>

namespace orphysim {

namespace {

// Parsing peels a --listen value from the outside in: the scheme, one trailing slash, then the
// host, and what is left has to be a port. A value that does not fit gives nothing. The host text
// is taken over as it stands, apart from its brackets, which ListenUrl puts back.
constexpr std::string_view RAW_SCHEME = "socket://";
constexpr std::string_view TELNET_SCHEME = "rfc2217://";

// Only text is lowered, so prefix has to be in lower case already.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

std::optional<uint16_t> PortNumber(std::string_view text) {
    // Five digits at most keep value under 100000, so the sum cannot wrap before the range check.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
    ListenAddress address;
    if (StartsWithNoCase(text, TELNET_SCHEME)) {
        address.telnet = true;
        text.remove_prefix(TELNET_SCHEME.size());
    } else if (StartsWithNoCase(text, RAW_SCHEME)) {
        text.remove_prefix(RAW_SCHEME.size());
    } else if (text.find("://") != std::string_view::npos) {
        return std::nullopt;
    }
    if (!text.empty() && text.back() == '/') text.remove_suffix(1);
    std::string_view port = text;
    if (!text.empty() && text.front() == '[') {
        // a bracketed IPv6 address, then ":PORT"
        const auto close = text.find(']');
        // "[]" (close == 1) names no host. When the bracket is the last character, substr gives an
        // empty text, which is not ":" and fails too.
        if (close == std::string_view::npos || close == 1 || text.substr(close + 1, 1) != ":") return std::nullopt;
        address.host = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
    } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        // Without brackets a second colon, as in "::1:4000", leaves the end of the host unclear.
        if (colon == 0 || text.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;
        address.host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
    }
    const auto number = PortNumber(port);
    if (!number) return std::nullopt;
    address.port = *number;
    return address;
}

std::string ListenUrl(const ListenAddress& address, uint16_t port) {
    // Only a bracketed host can hold a colon after parsing.
    const bool v6 = address.host.find(':') != std::string::npos;
    return std::string(address.telnet ? TELNET_SCHEME : RAW_SCHEME) + (v6 ? "[" : "") + address.host +
           (v6 ? "]" : "") + ":" + std::to_string(port);
}

}  // namespace orphysim
