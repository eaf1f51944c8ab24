// Channel selections on the command line, the input ranges of the device,
// and what a reading's value says (a measurement, no reply, a bad reply, a
// refused channel).
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deliverable.h"

namespace acq {

enum class ChannelKind { AnalogInput, BinaryInput };

struct Channel {
    ChannelKind kind = ChannelKind::AnalogInput;
    int number = 0;

    // "a3" or "b2"
    std::string Id() const;
    bool operator==(const Channel&) const = default;
};

// Words such as "0", "a3", "b2", "0-3", "b0-b5", "analog", "binary", "all",
// each possibly a comma-separated list; an empty list gives the default.
// Duplicates are dropped, the order kept. Throws UsageError naming the word.
//   {"0", "a2-a3", "b5"} -> a0 a2 a3 b5
//   {"all"}              -> a0..a7 b0..b5
//   {"a8"}               -> error: unknown channel "a8"
std::vector<Channel> ParseChannels(const std::vector<std::string>& words, const std::vector<Channel>& fallback);

std::vector<Channel> AllAnalogInputs();
std::vector<Channel> AllChannels();

// The top of each analog input's range in volts; the device reads 0 to 255
// over it.
constexpr double INPUT_RANGE_VOLTS[ANALOG_INPUTS] = {5, 5, 5, 5, 0.1, 0.1, 1, 2};
// Decimals that show one count of each range.
constexpr int INPUT_DECIMALS[ANALOG_INPUTS] = {4, 4, 4, 4, 6, 6, 5, 4};

enum class ReadingStatus { Ok, NoReply, BadReply, Refused };

struct Reading {
    ReadingStatus status = ReadingStatus::Ok;
    double value = 0.0;  // volts, counts or 0/1 when Ok
    int received = 0;    // characters that came before the time-out, for NoReply
    std::string reply;   // the raw reply text that the library kept (NEA), Windows-1252

    bool Ok() const { return status == ReadingStatus::Ok; }
};

// The largest count of an analog input and the largest state of a binary input.
constexpr double MOST_COUNTS = 255;
constexpr double MOST_STATE = 1;
// NEA gives at most this many characters of the reply: the library's name buffer.
constexpr std::size_t REPLY_TEXT_SHOWN = 80;

// The library's results are readings, or its error values: -777 for a
// refused channel (-777.0 unscaled in volts), -(700 + characters received)
// when no reply line came within a second, -771 for a reply without a
// number; EAD scales the last two like counts.
//   ReadingFromCounts(128)  -> Ok 128
//   ReadingFromCounts(-700) -> NoReply, 0 received
//   ReadingFromCounts(-703) -> NoReply, 3 received
//   ReadingFromCounts(-771) -> BadReply
//   ReadingFromCounts(-777) -> Refused
//   ReadingFromVolts(0, -13.72549019607843) -> NoReply (-700 counts)
//   ReadingFromVolts(4, -0.27450980392156865) -> NoReply (-700 counts)
//   ReadingFromVolts(0, -15.117647058823529) -> BadReply
// With most, a value outside 0..most or between whole counts is no reading
// the device can give: a bad reply. With the reply text (NEA) of a reading of
// a valid channel, the text decides where the value alone cannot: a text
// that ends in a carriage return is a complete reply, whatever its number.
//   ReadingFromCounts(-800, 255, "-800\r") -> BadReply (not a time-out after 100 characters)
//   ReadingFromCounts(-2762, 1, "-2762\r") -> BadReply
//   ReadingFromCounts(-703, 255, "128")     -> NoReply, 3 received
//   ReadingFromVolts(0, 2515.88, "128311\r") -> BadReply
Reading ReadingFromCounts(double counts, double most = HUGE_VAL, std::optional<std::string_view> reply = std::nullopt);
Reading ReadingFromVolts(int channel, double volts, std::optional<std::string_view> reply = std::nullopt);

// "no reply", "bad reply", "refused", or "ok".
const char* StatusWord(ReadingStatus status);

// The reading shown in a table: "2.5098" or "no reply".
std::string ShowReading(const Reading& reading, int decimals);

// One reading through the library: EAD (volts), EA (counts), EB (state).
Reading ReadVolts(const Deliverable& library, int channel);
Reading ReadCounts(const Deliverable& library, int channel);
Reading ReadBinary(const Deliverable& library, int channel);
Reading ReadChannel(const Deliverable& library, const Channel& channel);

// The library's name of a channel, as UTF-8.
std::string ChannelName(const Deliverable& library, const Channel& channel);

}  // namespace acq
