// The Telnet / Com Port Control server of the simulator's network line.
#include "telnet_server.h"

namespace orphysim {

namespace {

// Telnet's commands and options, and Com Port Control's requests, written
// here again rather than taken from the library: the simulator checks the
// library's bytes against its own reading of the protocol.
namespace t {
constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t OPT_BINARY = 0, OPT_ECHO = 1, OPT_SGA = 3, OPT_COM_PORT = 44;
constexpr uint8_t CPC_SET_BAUDRATE = 1, CPC_SET_DATASIZE = 2, CPC_SET_PARITY = 3, CPC_SET_STOPSIZE = 4,
                  CPC_SET_CONTROL = 5;
// the server answers a request with its code + 100
constexpr uint8_t CPC_SERVER_OFFSET = 100;
}  // namespace t

// Com Port Control codes beyond the five line settings the library sends.
constexpr uint8_t CPC_SIGNATURE = 0;
constexpr uint8_t CPC_NOTIFY_LINESTATE = 6;
constexpr uint8_t CPC_PURGE_DATA = 12;
// SET-CONTROL values: flow 1..3 (0 asks), break 4..6, DTR 7..9, RTS 10..12.
constexpr uint8_t CONTROL_ASK_DTR = 7, CONTROL_DTR_ON = 8, CONTROL_DTR_OFF = 9;
constexpr uint8_t CONTROL_ASK_RTS = 10, CONTROL_RTS_ON = 11, CONTROL_RTS_OFF = 12;
constexpr uint8_t CONTROL_ASK_BREAK = 4, CONTROL_BREAK_OFF = 6;
// The signature the server gives when asked.
constexpr std::string_view SIGNATURE = "orphysim";
// Longest subnegotiation kept; longer ones are read to their end and ignored.
constexpr std::size_t SUBNEG_LIMIT = 64;

std::string Verb(uint8_t verb, uint8_t option) { return {char(t::IAC), char(verb), char(option)}; }

void AppendEscaped(std::string& out, uint8_t byte) {
    out += char(byte);
    if (byte == t::IAC) out += char(t::IAC);
}

// IAC SB COM-PORT-OPTION code value... IAC SE, 0xFF doubled inside.
std::string Answer(uint8_t code, std::string_view value) {
    std::string out = {char(t::IAC), char(t::SB), char(t::OPT_COM_PORT), char(code + t::CPC_SERVER_OFFSET)};
    for (const char c : value) AppendEscaped(out, static_cast<uint8_t>(c));
    out += char(t::IAC);
    out += char(t::SE);
    return out;
}

std::string Byte(uint8_t value) { return std::string(1, char(value)); }

const char* const PARITY_NAMES[] = {"?", "none", "odd", "even", "mark", "space"};
const char* const STOP_NAMES[] = {"?", "1", "2", "1.5"};
const char* const FLOW_NAMES[] = {"?", "none", "xonxoff", "hardware"};

}  // namespace

std::string LineText(const LineSettings& line) {
    const auto name = [](const char* const* names, std::size_t count, uint8_t value) {
        return value < count ? names[value] : "?";
    };
    return "baud=" + std::to_string(line.baud) + " data=" + std::to_string(line.dataBits) +
           " parity=" + name(PARITY_NAMES, 6, line.parity) + " stop=" + name(STOP_NAMES, 4, line.stopBits) +
           " flow=" + name(FLOW_NAMES, 4, line.flow) + " dtr=" + (line.dtr ? "1" : "0") +
           " rts=" + (line.rts ? "1" : "0");
}

int TelnetServer::Slot(uint8_t option) {
    switch (option) {
        case t::OPT_BINARY: return 0;
        case t::OPT_ECHO: return 1;
        case t::OPT_SGA: return 2;
        case t::OPT_COM_PORT: return 3;
        default: return -1;
    }
}

std::string TelnetServer::Start() {
    *this = TelnetServer();
    us_[Slot(t::OPT_SGA)] = Side::Asked;
    him_[Slot(t::OPT_SGA)] = Side::Asked;
    us_[Slot(t::OPT_ECHO)] = Side::Asked;
    him_[Slot(t::OPT_BINARY)] = Side::Asked;
    us_[Slot(t::OPT_BINARY)] = Side::Asked;
    him_[Slot(t::OPT_COM_PORT)] = Side::Asked;
    return Verb(t::WILL, t::OPT_SGA) + Verb(t::DO, t::OPT_SGA) + Verb(t::WILL, t::OPT_ECHO) +
           Verb(t::DONT, t::OPT_ECHO) + Verb(t::DO, t::OPT_BINARY) + Verb(t::WILL, t::OPT_BINARY) +
           Verb(t::DO, t::OPT_COM_PORT);
}

void TelnetServer::OnVerb(uint8_t verb, uint8_t option, std::string& reply) {
    const int slot = Slot(option);
    // what the server may do itself (DO / DONT), and what it lets the client do (WILL / WONT)
    const bool ours = verb == t::DO || verb == t::DONT;
    const bool wanted = verb == t::DO || verb == t::WILL;
    const bool allowed = slot >= 0 && (ours ? option != t::OPT_COM_PORT : option != t::OPT_ECHO);
    if (!allowed) {
        // refused once: a refusal of a refusal is never answered
        if (wanted) reply += Verb(ours ? t::WONT : t::DONT, option);
        return;
    }
    Side& side = ours ? us_[slot] : him_[slot];
    if (wanted) {
        if (side == Side::No) reply += Verb(ours ? t::WILL : t::DO, option);
        side = Side::Yes;
    } else {
        if (side == Side::Yes) reply += Verb(ours ? t::WONT : t::DONT, option);
        side = Side::No;
    }
}

void TelnetServer::OnSubnegotiation(std::string& reply) {
    if (subneg_.size() < 2 || static_cast<uint8_t>(subneg_[0]) != t::OPT_COM_PORT) return;
    const auto code = static_cast<uint8_t>(subneg_[1]);
    const std::string_view value = std::string_view(subneg_).substr(2);
    const uint8_t first = value.empty() ? 0 : static_cast<uint8_t>(value[0]);
    requests_ += (requests_.empty() ? "" : " ") + std::to_string(code) + "=";
    switch (code) {
        case CPC_SIGNATURE:
            requests_ += "signature";
            reply += Answer(code, SIGNATURE);
            return;
        case t::CPC_SET_BAUDRATE: {
            if (value.size() != 4) break;
            uint32_t baud = 0;
            for (const char c : value) baud = baud << 8 | static_cast<uint8_t>(c);
            requests_ += std::to_string(baud);
            if (baud != 0) line_.baud = baud;  // 0 asks
            const std::string now = {char(line_.baud >> 24), char(line_.baud >> 16), char(line_.baud >> 8),
                                     char(line_.baud)};
            reply += Answer(code, now);
            return;
        }
        case t::CPC_SET_DATASIZE:
            requests_ += std::to_string(first);
            if (first >= 5 && first <= 8) line_.dataBits = first;
            reply += Answer(code, Byte(line_.dataBits));
            return;
        case t::CPC_SET_PARITY:
            requests_ += std::to_string(first);
            if (first >= 1 && first <= 5) line_.parity = first;
            reply += Answer(code, Byte(line_.parity));
            return;
        case t::CPC_SET_STOPSIZE:
            requests_ += std::to_string(first);
            if (first >= 1 && first <= 3) line_.stopBits = first;
            reply += Answer(code, Byte(line_.stopBits));
            return;
        case t::CPC_SET_CONTROL: {
            requests_ += std::to_string(first);
            uint8_t now = line_.flow;
            if (first >= 1 && first <= 3) {
                line_.flow = first;
                now = first;
            } else if (first >= CONTROL_ASK_BREAK && first <= CONTROL_BREAK_OFF) {
                now = CONTROL_BREAK_OFF;  // a break passes; the line is idle after it
            } else if (first >= CONTROL_ASK_DTR && first <= CONTROL_DTR_OFF) {
                if (first != CONTROL_ASK_DTR) line_.dtr = first == CONTROL_DTR_ON;
                now = line_.dtr ? CONTROL_DTR_ON : CONTROL_DTR_OFF;
            } else if (first >= CONTROL_ASK_RTS && first <= CONTROL_RTS_OFF) {
                if (first != CONTROL_ASK_RTS) line_.rts = first == CONTROL_RTS_ON;
                now = line_.rts ? CONTROL_RTS_ON : CONTROL_RTS_OFF;
            }
            reply += Answer(code, Byte(now));
            return;
        }
        default:
            break;
    }
    if (code >= CPC_NOTIFY_LINESTATE && code <= CPC_PURGE_DATA && value.size() == 1) {
        // masks, flow suspend and resume, and purges: taken as asked
        requests_ += std::to_string(first);
        reply += Answer(code, value);
        return;
    }
    requests_ += "?";
}

std::string TelnetServer::Receive(std::string_view bytes, std::string& reply) {
    std::string data;
    for (const char c : bytes) {
        const auto byte = static_cast<uint8_t>(c);
        switch (parse_) {
            case Parse::Cr:
                parse_ = Parse::Data;
                // the terminal's CR NUL is one CR while the client does not send binary
                if (byte == 0 && him_[Slot(t::OPT_BINARY)] != Side::Yes) break;
                [[fallthrough]];
            case Parse::Data:
                if (byte == t::IAC) {
                    parse_ = Parse::Iac;
                } else {
                    data += c;
                    if (byte == '\r') parse_ = Parse::Cr;
                }
                break;
            case Parse::Iac:
                parse_ = Parse::Data;
                if (byte == t::IAC) {
                    data += c;  // a doubled 0xFF is one data byte
                } else if (byte >= t::WILL && byte <= t::DONT) {
                    verb_ = byte;
                    parse_ = Parse::Verb;
                } else if (byte == t::SB) {
                    subneg_.clear();
                    parse_ = Parse::Subneg;
                }
                // other commands (NOP, GA, AYT...) carry nothing for the device
                break;
            case Parse::Verb:
                parse_ = Parse::Data;
                OnVerb(verb_, byte, reply);
                break;
            case Parse::Subneg:
                if (byte == t::IAC) {
                    parse_ = Parse::SubnegIac;
                } else if (subneg_.size() < SUBNEG_LIMIT) {
                    subneg_ += c;
                }
                break;
            case Parse::SubnegIac:
                if (byte == t::IAC) {
                    if (subneg_.size() < SUBNEG_LIMIT) subneg_ += c;
                    parse_ = Parse::Subneg;
                } else {
                    // IAC SE ends it; any other command ends it too, as a broken one
                    if (byte == t::SE && subneg_.size() < SUBNEG_LIMIT) OnSubnegotiation(reply);
                    parse_ = Parse::Data;
                }
                break;
        }
    }
    return data;
}

std::string TelnetServer::Encode(std::string_view bytes) const {
    std::string out;
    const bool binary = us_[Slot(t::OPT_BINARY)] == Side::Yes;
    for (const char c : bytes) {
        AppendEscaped(out, static_cast<uint8_t>(c));
        if (c == '\r' && !binary) out += '\0';
    }
    return out;
}

}  // namespace orphysim
