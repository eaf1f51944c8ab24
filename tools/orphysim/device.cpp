// The simulated Orphy GTS: command lines in, reply lines out, with faults.
#include "device.h"

#include <algorithm>
#include <utility>

namespace orphysim {

namespace {

struct FaultName {
    std::string_view name;
    FaultKind kind;
};
// ParseFault searches this table by name and FaultText by kind. FaultText uses what it finds
// without a check for the end, so a new FaultKind needs a row here.
constexpr FaultName FAULT_NAMES[] = {
    {"none", FaultKind::None},       {"silent", FaultKind::Silent}, {"no-cr", FaultKind::NoCr},
    {"garbage", FaultKind::Garbage}, {"nul", FaultKind::Nul},       {"delay", FaultKind::Delay},
    {"extra", FaultKind::Extra},     {"long", FaultKind::Long},     {"highbytes", FaultKind::HighBytes},
    {"flood", FaultKind::Flood},     {"hangup", FaultKind::HangUp},
};

// Seven bytes of a host command word, then one digit: "XEBIT 3".
std::optional<int> DigitArgument(std::string_view line, std::string_view word) {
    // The last byte is not tested for being a digit: 'A' gives 17 and '/' gives -1, so callers
    // must check the range before they index with it. "XEA 10" is one byte too long and does not
    // match at all.
    if (line.size() != word.size() + 1 || line.substr(0, word.size()) != word) return std::nullopt;
    return line.back() - '0';
}

// The device reads "XSA " values as an optional minus and decimal digits, nothing else.
std::optional<long long> OutputArgument(std::string_view text) {
    // The sign is set aside for the digit check only; the conversion below gets the whole text.
    // The check is needed because ParseInteger by itself would also take blanks around the number
    // and a leading plus.
    const std::string_view digits = !text.empty() && text.front() == '-' ? text.substr(1) : text;
    // 18 digits always fit a long long
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return ParseInteger(text);
}

// Keeps a note on one line whatever bytes came in: control bytes and those from 0x7F up become
// dots.
std::string Printable(std::string_view bytes) {
    std::string text;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        text += u >= 0x20 && u < 0x7F ? c : '.';
    }
    return text;
}

// Printable junk with a carriage return every 32 bytes, so that a host that
// does not discard it reads whole lines of nonsense.
std::string Junk(std::size_t count) {
    std::string junk(count, ' ');
    for (std::size_t i = 0; i < count; ++i) {
        // The remainder is 0..93, so the bytes run from 0x21 to 0x7E and none is a blank or a
        // control character: '!' at 0, '(' at 1. The contents depend on the position only, so
        // floods of one size are identical.
        junk[i] = i % 32 == 31 ? '\r' : static_cast<char>(0x21 + (i * 7) % 94);
    }
    return junk;
}

}  // namespace

// Ten bits per byte: at 9600 baud 10 / 9600 s, about 1.04 ms. The rate must not be 0.
Clock::duration ByteTime(long baud) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(10.0 / static_cast<double>(baud)));
}

std::optional<Fault> ParseFault(std::string_view text) {
    // Without a colon, find gives npos and the substr below takes the whole text as the name.
    const auto colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    const auto entry = std::find_if(std::begin(FAULT_NAMES), std::end(FAULT_NAMES),
                                    [&](const FaultName& f) { return f.name == name; });
    if (entry == std::end(FAULT_NAMES)) return std::nullopt;
    Fault fault;
    fault.kind = entry->kind;
    // The argument is required for delay, optional for flood and refused for the rest, so "delay",
    // "delay:" and "silent:1" all give nothing.
    const bool hasArgument = colon != std::string_view::npos;
    if (fault.kind == FaultKind::Delay) {
        const auto ms = hasArgument ? ParseInteger(text.substr(colon + 1)) : std::nullopt;
        if (!ms || *ms < 0 || *ms > 3600 * 1000) return std::nullopt;
        fault.delayMs = static_cast<long>(*ms);
    } else if (fault.kind == FaultKind::Flood && hasArgument) {
        const auto count = ParseInteger(text.substr(colon + 1));
        // Junk builds the whole flood in memory, so this bound also limits the size of that
        // string.
        if (!count || *count < 1 || *count > 10'000'000) return std::nullopt;
        fault.floodBytes = static_cast<std::size_t>(*count);
    } else if (hasArgument) {
        return std::nullopt;
    }
    return fault;
}

std::string FaultText(const Fault& fault) {
    const auto entry = std::find_if(std::begin(FAULT_NAMES), std::end(FAULT_NAMES),
                                    [&](const FaultName& f) { return f.kind == fault.kind; });
    std::string text(entry->name);
    if (fault.kind == FaultKind::Delay) text += ":" + std::to_string(fault.delayMs);
    if (fault.kind == FaultKind::Flood) text += ":" + std::to_string(fault.floodBytes);
    return text;
}

// ResetSignal puts a fresh Signal in place, so the start time has to be set after it.
Device::Device(uint32_t seed, Clock::time_point now) : rng_(seed) {
    for (int channel = 0; channel < ANALOG_INPUTS; ++channel) {
        ResetSignal(channel);
        signals_[channel].start = now;
    }
}

// The mark in explicit_ is what lets this signal win over the loopback on input 1; ResetSignal
// takes it away again.
void Device::SetSignal(int channel, Signal signal) {
    signals_[channel] = std::move(signal);
    explicit_[channel] = true;
}

void Device::ResetSignal(int channel) {
    Signal signal;
    signal.a = 16 * channel + 8;
    signal.text = "const:" + std::to_string(16 * channel + 8);
    signals_[channel] = signal;
    explicit_[channel] = false;
}

// Sampling can change state: a reading may step a series on or draw from rng_, so the order of the
// XEA commands affects the values. A looped-back reading does neither.
int Device::AnalogReading(int channel, Clock::time_point now) {
    // the output wired back onto input 1, as on the bench
    if (loopback_ && channel == 1 && !explicit_[1]) {
        // The output can hold up to 18 digits, so it is clamped as a long long before it is
        // narrowed to int.
        return static_cast<int>(std::clamp<long long>(analogOutput_, READING_MIN, READING_MAX));
    }
    return SampleSignal(signals_[channel], now, rng_);
}

// With loopback on, all the binary inputs follow the outputs; there is no explicit setting that
// wins, as there is for analog input 1. The bits in inputBits_ are kept and count again once
// loopback is off.
bool Device::BinaryReading(int bit) const {
    return loopback_ ? outputBits_[bit] : inputBits_[bit];
}

// A command may arrive split over several calls: line_ and overlong_ carry the unfinished part. A
// carriage return on its own runs an empty line, which Execute notes as an unknown command.
void Device::Receive(std::string_view bytes, Clock::time_point now, DeviceEvents& events) {
    for (const char c : bytes) {
        if (c == '\n') continue;
        if (c != '\r') {
            if (line_.size() < MAX_LINE) {
                line_ += c;
            } else if (!overlong_) {
                overlong_ = true;
                events.notes.push_back("line longer than " + std::to_string(MAX_LINE) + " bytes, skipped");
            }
            continue;
        }
        // carriage return ends the command
        if (!overlong_) Execute(line_, now, events);
        // Execute works on a view of line_, so the line may be cleared only after it returns.
        line_.clear();
        overlong_ = false;
    }
}

void Device::Execute(std::string_view line, Clock::time_point now, DeviceEvents& events) {
    if (fault_.kind == FaultKind::HangUp) {
        // the cable comes out as this command arrives; plugging back in cures it
        events.notes.push_back("hangup on \"" + Printable(line) + "\"");
        events.hangUp = true;
        // The fault fires once. The command that set it off is not carried out, and later ones are
        // answered normally.
        fault_ = Fault{};
        return;
    }

    // Only the two queries, XEA and XEBIT, send a reply. The setting commands change state
    // silently, and a line that is refused leaves a note and no reply, so a host sees a timeout.
    if (const auto channel = DigitArgument(line, "XEA ")) {
        if (*channel >= 0 && *channel < ANALOG_INPUTS) {
            Reply(std::to_string(AnalogReading(*channel, now)), now, events);
        } else {
            events.notes.push_back("analog input out of range: \"" + Printable(line) + "\"");
        }
    } else if (const auto bit = DigitArgument(line, "XEBIT ")) {
        if (*bit >= 0 && *bit < BINARY_CHANNELS) {
            Reply(BinaryReading(*bit) ? "1" : "0", now, events);
        } else {
            events.notes.push_back("binary input out of range: \"" + Printable(line) + "\"");
        }
    } else if (const auto set = DigitArgument(line, "XSBIT ")) {
        if (*set >= 0 && *set < BINARY_CHANNELS) {
            outputBits_[*set] = true;
        } else {
            events.notes.push_back("binary output out of range: \"" + Printable(line) + "\"");
        }
    } else if (const auto reset = DigitArgument(line, "XRBIT ")) {
        if (*reset >= 0 && *reset < BINARY_CHANNELS) {
            outputBits_[*reset] = false;
        } else {
            events.notes.push_back("binary output out of range: \"" + Printable(line) + "\"");
        }
    } else if (line.substr(0, 4) == "XSA ") {
        if (const auto value = OutputArgument(line.substr(4))) {
            analogOutput_ = *value;
        } else {
            events.notes.push_back("analog output value not an integer: \"" + Printable(line) + "\"");
        }
    } else {
        events.notes.push_back("unknown command: \"" + Printable(line) + "\"");
    }

    // The junk is queued after the reply, and also follows commands that have none. It is paced
    // even when replies are not: the default 2000 bytes at 9600 baud take about 2.1 s.
    if (fault_.kind == FaultKind::Flood) {
        const auto junkTime = byteTime_ != Clock::duration::zero() ? byteTime_ : ByteTime(LINE_BAUD);
        events.sends.push_back({Junk(fault_.floodBytes), now, junkTime, true});
    }
}

void Device::Reply(const std::string& number, Clock::time_point now, DeviceEvents& events) {
    std::string bytes;
    auto due = now;
    switch (fault_.kind) {
        case FaultKind::None:
        case FaultKind::Flood:
        // These send a normal reply: the flood's junk is added by Execute, and a hang-up is
        // cleared there before a reply can be made.
        case FaultKind::HangUp:
            bytes = number + "\r";
            break;
        case FaultKind::Silent:
            events.notes.push_back("silent: reply " + number + " withheld");
            return;
        case FaultKind::NoCr:
            bytes = number;
            break;
        case FaultKind::Garbage:
            bytes = "ab?c\r";
            break;
        case FaultKind::Nul:
            // The NUL is added as a char, since a "\0" literal would add nothing. "152" goes out
            // as 1, NUL, 5, 2, carriage return.
            bytes = number.substr(0, 1) + '\0' + number.substr(1) + "\r";
            break;
        case FaultKind::Delay:
            bytes = number + "\r";
            // Only the due time moves; the bytes are those of a normal reply.
            due += std::chrono::milliseconds(fault_.delayMs);
            break;
        case FaultKind::Extra:
            // Both lines go out as one transmission, so a host that reads one line per query finds
            // 999 waiting at the next one.
            bytes = number + "\r999\r";
            break;
        case FaultKind::Long:
            while (bytes.size() < LONG_REPLY_DIGITS) bytes += number;
            // The loop can end past the limit when the number's length does not divide it, so the
            // excess is cut. It ends at all because number is never empty: the callers pass "0",
            // "1" or the digits of an int.
            bytes.resize(LONG_REPLY_DIGITS);
            bytes += "\r";
            break;
        case FaultKind::HighBytes:
            bytes = "\xE9" + number.substr(0, 1) + "\xFF" + number.substr(1) + "\r";
            break;
    }
    events.sends.push_back({std::move(bytes), due, byteTime_, false});
}

}  // namespace orphysim
