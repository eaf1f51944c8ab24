// The Telnet and Com Port Control byte work of a network serial line.
#include "platform/net/telnet_codec.h"

#include <cstring>

namespace acqdrv::platform {

using namespace telnet;

namespace {

constexpr uint8_t CR = 13;
constexpr uint8_t NUL = 0;

// The Com Port Control code of each setting, in LineSetting order.
constexpr uint8_t SETTING_CODES[LINE_SETTING_COUNT] = {CPC_SET_BAUDRATE, CPC_SET_DATASIZE, CPC_SET_PARITY,
                                                       CPC_SET_STOPSIZE, CPC_SET_CONTROL};
// The longest encoded setting: IAC SB option code, four value bytes each
// doubled, IAC SE.
constexpr std::size_t SETTING_MESSAGE_CAPACITY = 4 + 2 * 4 + 2;

}  // namespace

uint32_t SettingValue(const DCB& dcb, LineSetting setting) {
    switch (setting) {
        case LineSetting::BaudRate: return dcb.BaudRate;
        case LineSetting::DataSize: return dcb.ByteSize;
        case LineSetting::Parity:
            switch (dcb.Parity) {
                case PARITY_ODD: return 2;
                case PARITY_EVEN: return 3;
                case PARITY_MARK: return 4;
                case PARITY_SPACE: return 5;
                default: return 1;
            }
        case LineSetting::StopSize:
            switch (dcb.StopBits) {
                case STOP_BITS_1_5: return 3;
                case STOP_BITS_2: return 2;
                default: return 1;
            }
        case LineSetting::Control:
        case LineSetting::Count: break;
    }
    return CPC_CONTROL_NO_FLOW;
}

void TelnetCodec::Start() {
    parse = Parse::Data;
    verb = 0;
    usBinary = Side::Asked;
    himBinary = Side::Asked;
    usSga = Side::No;
    himSga = Side::No;
    usComPort = Side::Asked;
    comPortRefused = false;
    subnegLength = 0;
    subnegTooLong = false;
    controlLength = 0;
    controlDropped = 0;
    settingsSent = false;
    settingsSentNs = 0;
    std::memset(answered, 0, sizeof answered);
    std::memset(answers, 0, sizeof answers);
    const uint8_t opening[] = {IAC, WILL, OPT_BINARY, IAC, DO, OPT_BINARY, IAC, WILL, OPT_COM_PORT};
    Queue(opening, sizeof opening);
}

void TelnetCodec::Queue(const uint8_t* bytes, std::size_t count) {
    // a message goes whole or not at all: half of one would garble the stream
    if (count > CONTROL_CAPACITY - controlLength) {
        controlDropped += count;
        return;
    }
    std::memcpy(control + controlLength, bytes, count);
    controlLength += count;
}

void TelnetCodec::QueueVerb(uint8_t what, uint8_t option) {
    const uint8_t message[] = {IAC, what, option};
    Queue(message, sizeof message);
}

void TelnetCodec::ControlSent(std::size_t count) {
    if (count >= controlLength) {
        controlLength = 0;
        return;
    }
    std::memmove(control, control + count, controlLength - count);
    controlLength -= count;
}

void TelnetCodec::GiveSettings(const DCB& dcb, int64_t nowNs) {
    settings = dcb;
    settingsGiven = true;
    settingsSent = false;
    std::memset(answered, 0, sizeof answered);
    if (usComPort == Side::Yes) QueueSettings(nowNs);
}

void TelnetCodec::QueueSettings(int64_t nowNs) {
    for (std::size_t i = 0; i < LINE_SETTING_COUNT; ++i) {
        const auto setting = static_cast<LineSetting>(i);
        const uint32_t value = SettingValue(settings, setting);
        uint8_t message[SETTING_MESSAGE_CAPACITY];
        std::size_t n = 0;
        message[n++] = IAC;
        message[n++] = SB;
        message[n++] = OPT_COM_PORT;
        message[n++] = SETTING_CODES[i];
        const int valueBytes = setting == LineSetting::BaudRate ? 4 : 1;
        for (int b = valueBytes - 1; b >= 0; --b) {
            const auto byte = static_cast<uint8_t>(value >> (8 * b));
            message[n++] = byte;
            // a value byte 0xFF is doubled inside a subnegotiation too
            if (byte == IAC) message[n++] = IAC;
        }
        message[n++] = IAC;
        message[n++] = SE;
        Queue(message, n);
    }
    std::memset(answered, 0, sizeof answered);
    settingsSent = true;
    settingsSentNs = nowNs;
}

// One negotiation request from the server. Each option is answered only when
// its state changes, so that no request is answered twice in a row.
void TelnetCodec::OnVerb(uint8_t what, uint8_t option, int64_t nowNs) {
    Side* us = option == OPT_BINARY ? &usBinary : option == OPT_SGA ? &usSga : option == OPT_COM_PORT ? &usComPort : nullptr;
    Side* him = option == OPT_BINARY ? &himBinary : option == OPT_SGA ? &himSga : nullptr;
    switch (what) {
        case DO:
            // the server asks us to use an option: only those we speak
            if (us == nullptr) {
                QueueVerb(WONT, option);
                return;
            }
            if (*us == Side::No) QueueVerb(WILL, option);
            if (*us != Side::Yes && option == OPT_COM_PORT) {
                *us = Side::Yes;
                comPortRefused = false;
                if (settingsGiven) QueueSettings(nowNs);
            }
            *us = Side::Yes;
            return;
        case DONT:
            if (us == nullptr) return;  // off already
            if (*us == Side::Yes) QueueVerb(WONT, option);
            // an option we asked for and the server will not have
            if (option == OPT_COM_PORT && *us != Side::No) comPortRefused = true;
            *us = Side::No;
            return;
        case WILL:
            // the server offers to use an option: binary and no go-ahead only
            if (him == nullptr) {
                QueueVerb(DONT, option);
                return;
            }
            if (*him == Side::No) QueueVerb(DO, option);
            *him = Side::Yes;
            return;
        case WONT:
            if (him == nullptr) return;
            if (*him == Side::Yes) QueueVerb(DONT, option);
            *him = Side::No;
            return;
        default:
            return;
    }
}

// A complete subnegotiation: the server's answers to the line settings.
void TelnetCodec::OnSubnegotiation() {
    if (subnegTooLong || subnegLength < 3 || subneg[0] != OPT_COM_PORT || !settingsSent) return;
    const uint8_t code = subneg[1];
    if (code <= CPC_SERVER_OFFSET || code > CPC_SERVER_OFFSET + LINE_SETTING_COUNT) return;
    const std::size_t index = code - CPC_SERVER_OFFSET - 1;
    uint32_t value = 0;
    if (static_cast<LineSetting>(index) == LineSetting::BaudRate) {
        if (subnegLength < 6) return;
        value = uint32_t{subneg[2]} << 24 | uint32_t{subneg[3]} << 16 | uint32_t{subneg[4]} << 8 | subneg[5];
    } else {
        value = subneg[2];
    }
    answered[index] = true;
    answers[index] = value;
}

Decoded TelnetCodec::Receive(const uint8_t* in, std::size_t count, uint8_t* data, std::size_t capacity,
                             int64_t nowNs) {
    std::size_t i = 0;
    std::size_t produced = 0;
    while (i < count) {
        const uint8_t byte = in[i];
        switch (parse) {
            case Parse::Cr:
                // a NUL after CR is the virtual terminal's padding of a bare CR
                parse = Parse::Data;
                if (byte == NUL) {
                    ++i;
                    continue;
                }
                [[fallthrough]];
            case Parse::Data:
                if (byte == IAC) {
                    parse = Parse::Iac;
                    ++i;
                    continue;
                }
                // data: stop when there is no room for it
                if (produced == capacity) return {i, produced};
                data[produced++] = byte;
                if (byte == CR && himBinary != Side::Yes) parse = Parse::Cr;
                ++i;
                continue;
            case Parse::Iac:
                if (byte == IAC) {
                    // a doubled IAC is one data byte 0xFF
                    if (produced == capacity) return {i, produced};
                    data[produced++] = IAC;
                    parse = Parse::Data;
                } else if (byte >= WILL && byte <= DONT) {
                    verb = byte;
                    parse = Parse::Verb;
                } else if (byte == SB) {
                    subnegLength = 0;
                    subnegTooLong = false;
                    parse = Parse::Subneg;
                } else {
                    // NOP, go-ahead, a stray SE and the other commands carry nothing for us
                    parse = Parse::Data;
                }
                ++i;
                continue;
            case Parse::Verb:
                parse = Parse::Data;
                OnVerb(verb, byte, nowNs);
                ++i;
                continue;
            case Parse::Subneg:
                if (byte == IAC) {
                    parse = Parse::SubnegIac;
                } else if (subnegLength < SUBNEG_CAPACITY) {
                    subneg[subnegLength++] = byte;
                } else {
                    subnegTooLong = true;
                }
                ++i;
                continue;
            case Parse::SubnegIac:
                if (byte == IAC) {
                    // a doubled IAC inside the subnegotiation is one 0xFF
                    if (subnegLength < SUBNEG_CAPACITY) {
                        subneg[subnegLength++] = IAC;
                    } else {
                        subnegTooLong = true;
                    }
                    parse = Parse::Subneg;
                    ++i;
                    continue;
                }
                if (byte == SE) {
                    // the end of the subnegotiation
                    parse = Parse::Data;
                    OnSubnegotiation();
                    ++i;
                    continue;
                }
                // any other command ends a broken subnegotiation unread, and counts as itself
                parse = Parse::Iac;
                continue;
        }
    }
    return {i, produced};
}

std::size_t TelnetCodec::Encode(const uint8_t* in, std::size_t count, uint8_t* out, std::size_t capacity,
                                std::size_t* consumed) const {
    const bool binary = usBinary == Side::Yes;
    std::size_t n = 0;
    std::size_t i = 0;
    for (; i < count; ++i) {
        const uint8_t byte = in[i];
        const bool doubled = byte == IAC || (byte == CR && !binary);
        if (capacity - n < (doubled ? 2u : 1u)) break;
        out[n++] = byte;
        if (byte == IAC) out[n++] = IAC;
        if (byte == CR && !binary) out[n++] = NUL;
    }
    *consumed = i;
    return n;
}

SettingReport TelnetCodec::Report(LineSetting setting, int64_t nowNs) const {
    const std::size_t index = static_cast<std::size_t>(setting);
    SettingReport report{SettingState::NotSent, 0, 0};
    if (index >= LINE_SETTING_COUNT || !settingsGiven) return report;
    report.sent = SettingValue(settings, setting);
    if (comPortRefused) {
        report.state = SettingState::Refused;
        return report;
    }
    if (!settingsSent) return report;
    if (answered[index]) {
        report.answered = answers[index];
        report.state = answers[index] == report.sent ? SettingState::Accepted : SettingState::Refused;
    } else {
        report.state = nowNs - settingsSentNs >= ACK_WAIT_NS ? SettingState::Missing : SettingState::Pending;
    }
    return report;
}

}  // namespace acqdrv::platform
