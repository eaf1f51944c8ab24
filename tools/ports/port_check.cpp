// Which look a port name gets, and the words shared by every look.
#include "port_check.h"

#include <cctype>
#include <cstdio>

#include "platform/net/port_url.h"

namespace acq {

namespace {

// A path longer than this is shown by its start only.
constexpr std::size_t SHOWN_PATH = 64;

}  // namespace

// Leaves note and warning empty, since both belong to a port that is Ready.
PortStatus Problem(PortState state, std::string detail) {
    PortStatus status;
    status.state = state;
    status.detail = std::move(detail);
    return status;
}

std::string QuotedPath(const std::string& path) {
    std::string shown;
    // The bytes must be unsigned: as a signed char, a UTF-8 byte of 0x80 or more would be
    // negative, pass the c < 0x20 test and be escaped. As it is, such bytes are shown unchanged.
    // The cut counts bytes of path before escaping, so the shown text can be longer than
    // SHOWN_PATH.
    for (unsigned char c : path.substr(0, SHOWN_PATH)) {
        // Quotes and backslashes are escaped too, so the closing quote of the message stays
        // unmistakable: a quote inside the path becomes \x22.
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            shown += escape;
        } else {
            shown += static_cast<char>(c);
        }
    }
    if (path.size() > SHOWN_PATH) shown += "...";
    return "\"" + shown + "\"";
}

const char* PortStateWord(PortState state) {
    switch (state) {
        case PortState::Ready: return "ready";
        case PortState::Missing: return "missing";
        case PortState::NotSerial: return "not a serial device";
        case PortState::AccessDenied: return "access denied";
        case PortState::Held: return "held by another program";
        case PortState::NoDevice: return "no device";
        case PortState::Unreachable: return "no server";
        case PortState::NoAnswer: return "no answer";
        case PortState::UnknownHost: return "unknown host";
        case PortState::Busy: return "busy";
        case PortState::NotTelnet: return "not a Telnet server";
        case PortState::BadUrl: return "not a port URL";
    }
    // Reached only by a value outside the enumerators; with no default case, a compiler can still
    // warn when a new state has no word here.
    return "?";
}

bool LooksLikeUrl(const std::string& text) {
    std::size_t colon = text.find("://");
    if (colon == std::string::npos || colon == 0) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return std::isalpha(static_cast<unsigned char>(text[0])) != 0;
}

PortStatus CheckPort(const std::string& path) {
    if (acqdrv::platform::MeantAsNetworkName(path.c_str())) return CheckNetworkPort(path);
    if (LooksLikeUrl(path)) {
        return Problem(PortState::BadUrl, QuotedPath(path) + " is not a port URL: the forms are rfc2217://HOST:PORT and "
                                                             "socket://HOST:PORT, or give a device path");
    }
    return CheckTtyPort(path);
}

}  // namespace acq
