// Channel selections on the command line, the input ranges of the device,
// and what a reading's value says (a measurement, no reply, a bad reply, a
// refused channel).
#pragma once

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

    bool Ok() const { return status == ReadingStatus::Ok; }
};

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
Reading ReadingFromCounts(double counts);
Reading ReadingFromVolts(int channel, double volts);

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
