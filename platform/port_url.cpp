// Reading the network port names of the port map.
#include "platform/port_url.h"

#include <cstring>

namespace acqdrv::platform {

namespace {

constexpr const char* RFC2217_SCHEME = "rfc2217://";
constexpr const char* RAW_SCHEME = "socket://";
// The digits of the largest port, 65535.
constexpr std::size_t PORT_DIGITS = 5;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of scheme when text starts with it (any case), else 0.
std::size_t SchemeLength(const char* text, const char* scheme) {
    std::size_t i = 0;
    for (; scheme[i] != '\0'; ++i) {
        if (Lower(text[i]) != scheme[i]) return 0;
    }
    return i;
}

// A host name or IPv4 address: letters, digits, '-', '.' and '_'.
bool HostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool Ipv6Char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'; }

}  // namespace

bool IsNetworkName(const char* text) {
    return text != nullptr && (SchemeLength(text, RFC2217_SCHEME) > 0 || SchemeLength(text, RAW_SCHEME) > 0);
}

bool ParsePortUrl(const char* text, PortUrl* url) {
    *url = PortUrl{};
    if (text == nullptr) return false;
    NetKind kind = NetKind::Rfc2217;
    std::size_t at = SchemeLength(text, RFC2217_SCHEME);
    if (at == 0) {
        kind = NetKind::Raw;
        at = SchemeLength(text, RAW_SCHEME);
    }
    if (at == 0) return false;

    // the host, bracketed when it is an IPv6 address
    std::size_t length = 0;
    const bool bracketed = text[at] == '[';
    if (bracketed) ++at;
    while (text[at + length] != '\0' && (bracketed ? Ipv6Char(text[at + length]) : HostChar(text[at + length]))) {
        if (length == HOST_CAPACITY) return false;
        ++length;
    }
    if (length == 0) return false;
    std::memcpy(url->host, text + at, length);
    url->host[length] = '\0';
    at += length;
    if (bracketed && text[at++] != ']') return false;

    // the port: 1 to 65535
    if (text[at++] != ':') return false;
    uint32_t port = 0;
    std::size_t digits = 0;
    for (; text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
        if (digits == PORT_DIGITS) return false;
        port = port * 10 + static_cast<uint32_t>(text[at] - '0');
    }
    if (digits == 0 || port == 0 || port > 65535) return false;
    if (text[at] == '/') ++at;
    if (text[at] != '\0') return false;

    url->kind = kind;
    url->port = static_cast<uint16_t>(port);
    return true;
}

}  // namespace acqdrv::platform
