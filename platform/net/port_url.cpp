// Reading the network port names of the port map.
#include "platform/net/port_url.h"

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

bool HexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An IPv4 address in four decimal parts of 0 to 255, the whole of text[0, length).
bool Ipv4Text(const char* text, std::size_t length) {
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && (at == length || text[at++] != '.')) return false;
        std::size_t digits = 0;
        unsigned value = 0;
        for (; at < length && text[at] >= '0' && text[at] <= '9' && digits < 3; ++at, ++digits) {
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
        }
        if (digits == 0 || value > 255) return false;
    }
    return at == length;
}

// An IPv6 address as text, the whole of text[0, length): eight groups of one
// to four hex digits, or fewer with one "::" standing for the rest; the last
// two groups may be written as an IPv4 address.
bool Ipv6Text(const char* text, std::size_t length) {
    constexpr int GROUPS = 8;
    int groups = 0;
    bool elided = false;
    std::size_t at = 0;
    if (length >= 2 && text[0] == ':' && text[1] == ':') {
        elided = true;
        at = 2;
    }
    while (at < length) {
        std::size_t end = at;
        while (end < length && HexDigit(text[end])) ++end;
        // the tail in dotted form: an IPv4 address counts two groups
        if (end < length && text[end] == '.') {
            std::size_t tail = at;
            if (!Ipv4Text(text + tail, length - tail)) return false;
            groups += 2;
            at = length;
            break;
        }
        if (end == at || end - at > 4) return false;
        ++groups;
        at = end;
        if (at == length) break;
        if (text[at] != ':') return false;
        ++at;
        if (at < length && text[at] == ':') {
            if (elided) return false;  // "::" only once
            elided = true;
            ++at;
        } else if (at == length) {
            return false;  // a single ':' at the end
        }
    }
    return elided ? groups < GROUPS : groups == GROUPS;
}

// A scheme of ours (any case) with its colon, followed by something that is
// not "//": "rfc2217:/host:2217", "socket:host:3001".
bool SchemeWithoutSlashes(const char* text, const char* scheme) {
    std::size_t i = 0;
    for (; scheme[i] != ':'; ++i) {
        if (Lower(text[i]) != scheme[i]) return false;
    }
    return text[i] == ':' && !(text[i + 1] == '/' && text[i + 2] == '/');
}

}  // namespace

bool IsNetworkName(const char* text) {
    return text != nullptr && (SchemeLength(text, RFC2217_SCHEME) > 0 || SchemeLength(text, RAW_SCHEME) > 0);
}

bool MeantAsNetworkName(const char* text) {
    return IsNetworkName(text) || (text != nullptr && (SchemeWithoutSlashes(text, RFC2217_SCHEME) ||
                                                       SchemeWithoutSlashes(text, RAW_SCHEME)));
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
    // a bracket holds an IPv6 address and nothing else: "[1.2.3.4]" would connect over IPv4
    if (bracketed && !Ipv6Text(text + at, length)) return false;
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
