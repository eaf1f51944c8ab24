// Channel selections, ranges and readings.
#include "channels.h"

#include <cctype>
#include <cmath>

#include "cp1252.h"
#include "errors.h"
#include "format.h"

namespace acq {

namespace {

// This value and NOT_NUMERIC both lie inside the time-out range of -955 to -700, so Classify has
// to test for them before it tests for a time-out.
constexpr double REFUSED = -777.0;
constexpr double NOT_NUMERIC = -771.0;
constexpr double TIMEOUT_BASE = -700.0;
// A reply line holds at most 255 characters before the time-out cuts it.
constexpr double TIMEOUT_LOWEST = TIMEOUT_BASE - 255.0;
// Scaling and scaling back leave a few units in the last place.
constexpr double COUNT_TOLERANCE = 1e-6;

// The cast to unsigned char matters: std::tolower is undefined for a negative char, which a
// non-ASCII byte of the command line can be.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Expects lower-case text, which ParseChannels provides. A bare digit means an analog input, so
// "3" and "a3" give the same channel. On false, *channel is left as it was.
bool ParseOne(std::string_view word, Channel* channel) {
    if (word.empty()) return false;
    ChannelKind kind = ChannelKind::AnalogInput;
    if (word[0] == 'a' || word[0] == 'b') {
        kind = word[0] == 'a' ? ChannelKind::AnalogInput : ChannelKind::BinaryInput;
        word.remove_prefix(1);
    }
    // Exactly one digit must remain after the optional letter, so "a", "10" and "a03" all fail
    // here.
    if (word.size() != 1 || word[0] < '0' || word[0] > '9') return false;
    int number = word[0] - '0';
    int count = kind == ChannelKind::AnalogInput ? ANALOG_INPUTS : BINARY_LINES;
    if (number >= count) return false;
    *channel = {kind, number};
    return true;
}

// Keeps the place of the first mention: adding a2, a0, a2 leaves a2, a0.
void AddUnique(std::vector<Channel>& list, const Channel& channel) {
    for (const Channel& c : list) {
        if (c == channel) return;
    }
    list.push_back(channel);
}

// ParseChannels relies on this not returning: after a failed ParseOne it would otherwise go on to
// add a channel that was never parsed.
[[noreturn]] void Unknown(const std::string& word) {
    throw UsageError("unknown channel \"" + word +
                     "\": the analog inputs are 0..7 (or a0..a7), the binary inputs b0..b5; "
                     "also ranges such as 0-3 or b0-b5, and analog, binary, all");
}

}  // namespace

std::string Channel::Id() const { return (kind == ChannelKind::AnalogInput ? "a" : "b") + std::to_string(number); }

std::vector<Channel> AllAnalogInputs() {
    std::vector<Channel> list;
    for (int c = 0; c < ANALOG_INPUTS; ++c) list.push_back({ChannelKind::AnalogInput, c});
    return list;
}

std::vector<Channel> AllChannels() {
    std::vector<Channel> list = AllAnalogInputs();
    for (int c = 0; c < BINARY_LINES; ++c) list.push_back({ChannelKind::BinaryInput, c});
    return list;
}

std::vector<Channel> ParseChannels(const std::vector<std::string>& words, const std::vector<Channel>& fallback) {
    std::vector<Channel> list;
    for (const std::string& given : words) {
        std::string all = Lower(given);
        std::vector<std::string> pieces;
        // Cuts at each comma and keeps empty pieces, so "0,,1" gives "0", "" and "1", and "0,"
        // ends in an empty piece. The loop ends only after the piece behind the last comma is
        // stored.
        for (std::size_t start = 0;;) {
            std::size_t comma = all.find(',', start);
            pieces.push_back(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        for (const std::string& word : pieces) {
            // An empty piece has no text to name, so the message quotes the whole word as the user
            // typed it.
            if (word.empty()) Unknown(given);
            if (word == "all") {
                for (const Channel& c : AllChannels()) AddUnique(list, c);
                continue;
            }
            if (word == "analog") {
                for (const Channel& c : AllAnalogInputs()) AddUnique(list, c);
                continue;
            }
            if (word == "binary") {
                for (int c = 0; c < BINARY_LINES; ++c) AddUnique(list, {ChannelKind::BinaryInput, c});
                continue;
            }
            std::size_t dash = word.find('-');
            Channel first, last;
            if (dash == std::string::npos) {
                if (!ParseOne(word, &first)) Unknown(word);
                AddUnique(list, first);
                continue;
            }
            // Only the first dash splits. A missing end, as in "-3" or "0-", leaves an empty
            // string that ParseOne rejects, and a second dash ends up in the upper end and fails
            // there too.
            std::string from = word.substr(0, dash);
            std::string to = word.substr(dash + 1);
            // "b0-5" reads as "b0-b5"
            if (!from.empty() && !to.empty() && (from[0] == 'a' || from[0] == 'b') &&
                std::isdigit(static_cast<unsigned char>(to[0]))) {
                to = from[0] + to;
            }
            // Both ends must be of one kind and in rising order: "a3-b5" and "3-0" are errors,
            // while "0-a3" is accepted because a bare 0 is analog.
            if (!ParseOne(from, &first) || !ParseOne(to, &last) || first.kind != last.kind ||
                first.number > last.number) {
                Unknown(word);
            }
            for (int n = first.number; n <= last.number; ++n) AddUnique(list, {first.kind, n});
        }
    }
    // Each piece either adds to the list or throws, so the list is empty only when no words were
    // given.
    return list.empty() ? fallback : list;
}

namespace {

// Judges a value in counts in one of two ways. With a reply text shorter than NEA's limit, the
// text decides whether the line was complete and the value only has to be plausible. Without a
// text, or with one that may have been cut, the error values alone decide. ReadingFromVolts passes
// refusedPossible as false, because there -777 is a scaled time-out.
Reading Classify(double counts, bool refusedPossible, double most, std::optional<std::string_view> reply) {
    Reading reading;
    if (reply) reading.reply = std::string(*reply);
    double whole = std::round(counts);
    // The tolerance grows with the value: 0.000255 at 255 counts, but never less than 0.000001
    // near zero. A NaN fails this comparison and so counts as not exact.
    bool exact = std::fabs(counts - whole) <= COUNT_TOLERANCE * std::max(1.0, std::fabs(counts));
    // a text that NEA did not cut shows whether the reply line was complete
    if (reply && reply->size() < REPLY_TEXT_SHOWN) {
        // The carriage return is what ends a reply line. "128\r" is complete, while "128" was cut
        // by the time-out and becomes NoReply with 3 characters received, although its digits look
        // valid.
        bool complete = !reply->empty() && reply->back() == '\r';
        if (!complete) {
            reading.status = ReadingStatus::NoReply;
            reading.received = static_cast<int>(reply->size());
        } else if (!exact || whole < 0 || whole > most) {
            // no number (-771), or one that no input gives
            reading.status = ReadingStatus::BadReply;
        } else {
            reading.value = counts;
        }
        return reading;
    }
    if (refusedPossible && !reply && exact && whole == REFUSED) {
        reading.status = ReadingStatus::Refused;
    } else if (exact && whole == NOT_NUMERIC) {
        reading.status = ReadingStatus::BadReply;
    } else if (exact && whole <= TIMEOUT_BASE && whole >= TIMEOUT_LOWEST) {
        reading.status = ReadingStatus::NoReply;
        // The count is coded in the distance below -700: -703 gives -700 + 703 = 3.
        reading.received = static_cast<int>(TIMEOUT_BASE - whole);
    } else if (std::isfinite(most) && (!exact || whole < 0 || whole > most)) {
        reading.status = ReadingStatus::BadReply;
    } else {
        reading.value = counts;
    }
    return reading;
}

}  // namespace

Reading ReadingFromCounts(double counts, double most, std::optional<std::string_view> reply) {
    return Classify(counts, true, most, reply);
}

// Undoes the library's scaling so that Classify can look for error values in counts. On a 5 V
// input, -13.7255 V * 255 / 5 gives -700, a time-out with nothing received.
Reading ReadingFromVolts(int channel, double volts, std::optional<std::string_view> reply) {
    // a refused channel is not scaled
    if (volts == REFUSED && (channel < 0 || channel >= ANALOG_INPUTS)) return {ReadingStatus::Refused, 0.0, 0, {}};
    // Such a channel has no entry in INPUT_RANGE_VOLTS, so the value is passed on unscaled, and
    // the table lookup below stays in bounds.
    if (channel < 0 || channel >= ANALOG_INPUTS) return {ReadingStatus::Ok, volts, 0, {}};
    // With a reply text the value goes to Classify instead: on a 5 V input, -777 V is also what a
    // reply of -39627 counts scales to.
    if (volts == REFUSED && !reply) return {ReadingStatus::Refused, 0.0, 0, {}};
    // scaled, -777 counts is a time-out after 77 characters
    Reading reading = Classify(volts * 255.0 / INPUT_RANGE_VOLTS[channel], false, MOST_COUNTS, reply);
    // Classify stored counts, so the caller's volts are put back.
    if (reading.Ok()) reading.value = volts;
    return reading;
}

const char* StatusWord(ReadingStatus status) {
    switch (status) {
        case ReadingStatus::Ok: return "ok";
        case ReadingStatus::NoReply: return "no reply";
        case ReadingStatus::BadReply: return "bad reply";
        case ReadingStatus::Refused: return "refused";
    }
    return "?";
}

// A failed reading has the value 0, so the status word must replace it, or the failure would look
// like a measured zero.
std::string ShowReading(const Reading& reading, int decimals) {
    if (!reading.Ok()) return StatusWord(reading.status);
    return FixedReal(reading.value, decimals);
}

// The raw text of the reply that was just read: NEA gives it for any input.
static std::string ReplyText(const Deliverable& library) { return library.Text("NEA", {0}); }

// NEA must be asked straight after EAD, since it gives the text of the latest reading. A reading
// in between would pair this value with another input's reply. ReadCounts and ReadBinary keep the
// same order.
Reading ReadVolts(const Deliverable& library, int channel) {
    double volts = library.Number("EAD", {double(channel)});
    return ReadingFromVolts(channel, volts, ReplyText(library));
}

Reading ReadCounts(const Deliverable& library, int channel) {
    double counts = library.Number("EA", {double(channel)});
    return ReadingFromCounts(counts, MOST_COUNTS, ReplyText(library));
}

Reading ReadBinary(const Deliverable& library, int channel) {
    double state = library.Number("EB", {double(channel)});
    return ReadingFromCounts(state, MOST_STATE, ReplyText(library));
}

Reading ReadChannel(const Deliverable& library, const Channel& channel) {
    return channel.kind == ChannelKind::AnalogInput ? ReadVolts(library, channel.number)
                                                    : ReadBinary(library, channel.number);
}

// The number indexes the name tables unchecked, so it must be in range for its kind, as it is for
// channels from ParseChannels.
std::string ChannelName(const Deliverable& library, const Channel& channel) {
    const ChannelNames& names = library.Names();
    return Cp1252ToUtf8(channel.kind == ChannelKind::AnalogInput ? names.analogInputs[channel.number]
                                                                 : names.binaryInputs[channel.number]);
}

}  // namespace acq
