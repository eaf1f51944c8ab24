// mqtt[s]:// URLs taken apart by hand: the form is small and fixed.
#include "mqtt_url.h"

#include <cctype>

namespace acq {

namespace {

// Returns false every time; the parser ignores that and returns nullopt itself. WHY may be null
// when the caller wants no reason.
bool Fail(std::string* why, const char* text) {
    if (why != nullptr) *why = text;
    return false;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX escapes undone, so that a password may hold "@", ":" or "/".
bool Unescape(std::string_view text, std::string& out) {
    // On failure OUT keeps what was decoded so far, so callers must drop it.
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%40" has size 3 and passes at i = 0, while "%4"
        // is refused.
        if (i + 2 >= text.size()) return false;
        int high = HexDigit(text[i + 1]);
        int low = HexDigit(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        // Steps over the two digits, and the loop's own ++i over the "%". "%40" became 4 * 16 + 0
        // = 64, which is "@"; a decoded "%" is not decoded again.
        i += 2;
    }
    return true;
}

}  // namespace

// The limit of 64 counts bytes, not letters. Bytes from 0x80 up pass, so UTF-8 names are allowed;
// the unsigned copy keeps them from comparing as negative and being taken for control characters.
bool IsTopicLevel(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '+' || c == '#' || u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

std::optional<MqttUrl> ParseMqttUrl(std::string_view text, std::string* why) {
    MqttUrl url;
    std::string_view rest;
    if (text.substr(0, 7) == "mqtt://") {
        rest = text.substr(7);
    } else if (text.substr(0, 8) == "mqtts://") {
        url.tls = true;
        url.port = 8883;
        rest = text.substr(8);
    } else {
        Fail(why, "give mqtt://BROKER/PREFIX or mqtts://BROKER/PREFIX");
        return std::nullopt;
    }
    // The first slash ends the broker part, before any unescaping. A slash in a password must
    // therefore be written %2F, or the URL is cut there.
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
        Fail(why, "no topic prefix: give mqtt://BROKER/PREFIX");
        return std::nullopt;
    }
    std::string_view authority = rest.substr(0, slash);
    std::string_view prefix = rest.substr(slash + 1);
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    if (prefix.empty()) {
        Fail(why, "no topic prefix: give mqtt://BROKER/PREFIX");
        return std::nullopt;
    }
    // Trailing slashes are gone by now, so "lab//" has become "lab" and passes, while "a//b" is
    // refused for its empty level.
    if (prefix.find_first_of("+#") != std::string_view::npos || prefix.find("//") != std::string_view::npos) {
        Fail(why, "the topic prefix holds a wildcard (+ or #) or an empty level");
        return std::nullopt;
    }
    for (char c : prefix) {
        if (static_cast<unsigned char>(c) < 0x20) {
            Fail(why, "the topic prefix holds a control character");
            return std::nullopt;
        }
    }
    url.prefix = std::string(prefix);

    // The last @ separates the login from the host and the first colon separates user from
    // password, so "eve:p@w:x@host" gives user "eve" and password "p@w:x". A colon in the user
    // name has to be escaped as %3A.
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        std::size_t colon = userinfo.find(':');
        std::string_view user = userinfo.substr(0, colon);
        if (user.empty() || !Unescape(user, url.user)) {
            Fail(why, "the user before @ is empty or badly escaped");
            return std::nullopt;
        }
        if (colon != std::string_view::npos) {
            // Set by the colon alone: "eve:@host" has an empty password, "eve@host" has none.
            url.hasPassword = true;
            if (!Unescape(userinfo.substr(colon + 1), url.password)) {
                Fail(why, "the password is badly escaped (%XX)");
                return std::nullopt;
            }
        }
    }

    std::string_view host;
    // Stays empty when the URL gives no port, which leaves the scheme's default of 1883 or 8883 in
    // url.port.
    std::string_view port;
    if (!authority.empty() && authority[0] == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            Fail(why, "an IPv6 address without its closing ]");
            return std::nullopt;
        }
        // For "[::1]:8884" the bracket closes at index 4, so three characters from index 1 give
        // "::1" and ":8884" is left for the port.
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                Fail(why, "something after the ] of the address that is not :PORT");
                return std::nullopt;
            }
            port = after.substr(1);
            if (port.empty()) {
                Fail(why, "a : with no port after it");
                return std::nullopt;
            }
        }
    } else {
        std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            // A second colon means an IPv6 address without brackets, where host and port cannot be
            // told apart.
            if (port.empty() || port.find(':') != std::string_view::npos) {
                Fail(why, "give BROKER:PORT, with [] around an IPv6 address");
                return std::nullopt;
            }
        }
    }
    if (host.empty()) {
        Fail(why, "no broker");
        return std::nullopt;
    }
    // The colon is allowed for IPv6 addresses; an unbracketed host was already cut at its first
    // colon.
    for (char c : host) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_')) {
            Fail(why, "the broker's name holds a character no host name has");
            return std::nullopt;
        }
    }
    url.host = std::string(host);
    if (!port.empty()) {
        // Five digits keep the sum below at 99999 or less, so it cannot overflow; 65536 to 99999
        // fall to the range check after the loop.
        if (port.size() > 5) {
            Fail(why, "the port is not 1..65535");
            return std::nullopt;
        }
        int value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') {
                Fail(why, "the port is not a number");
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > 65535) {
            Fail(why, "the port is not 1..65535");
            return std::nullopt;
        }
        url.port = value;
    }
    return url;
}

// The port is written even when it is the default, and the user appears unescaped, so the text is
// for reading and may not parse back to the same URL.
std::string ShownMqttUrl(const MqttUrl& url) {
    std::string out = url.tls ? "mqtts://" : "mqtt://";
    if (!url.user.empty()) out += url.user + "@";
    bool v6 = url.host.find(':') != std::string::npos;
    out += v6 ? "[" + url.host + "]" : url.host;
    out += ":" + std::to_string(url.port) + "/" + url.prefix;
    return out;
}

}  // namespace acq
