// The simulated Orphy GTS: its inputs and outputs, the command lines it
// understands, the replies it sends and the faults it can be told to show.
// No input or output here: bytes come in, timed transmissions go out.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "input_signal.h"

namespace orphysim {

inline constexpr int ANALOG_INPUTS = 8;
inline constexpr int BINARY_CHANNELS = 6;
// A command is a dozen bytes; a line this long is noise and is dropped whole.
inline constexpr std::size_t MAX_LINE = 256;
// Longer than the 255 characters a host keeps of one reply.
inline constexpr std::size_t LONG_REPLY_DIGITS = 300;
// About two seconds of junk at the line rate.
inline constexpr std::size_t FLOOD_DEFAULT_BYTES = 2000;
// The interface's own line rate; junk of a flood flows at it unless --pace says otherwise.
inline constexpr long LINE_BAUD = 9600;

// One byte on an 8N1 line: start bit, eight data bits, stop bit.
Clock::duration ByteTime(long baud);

enum class FaultKind { None, Silent, NoCr, Garbage, Nul, Delay, Extra, Long, HighBytes, Flood, HangUp };

struct Fault {
    FaultKind kind = FaultKind::None;
    long delayMs = 0;                             // delay:MS
    std::size_t floodBytes = FLOOD_DEFAULT_BYTES; // flood or flood:N
};

// Reads a fault mode: none, silent, no-cr, garbage, nul, delay:MS, extra,
// long, highbytes, flood, flood:N, hangup.
//   ParseFault("delay:250") -> Delay, 250 ms;  ParseFault("delay") -> nothing
std::optional<Fault> ParseFault(std::string_view text);
// The mode as ParseFault reads it back: "delay:250", "flood:2000", "no-cr".
std::string FaultText(const Fault& fault);

// Bytes to put on the line, not before due, byteTime apart (zero: as fast as
// the line takes them).
struct Transmission {
    std::string bytes;
    Clock::time_point due;
    Clock::duration byteTime{};
    bool junk = false;      // flood noise, dropped once the next command is answered
    std::size_t sent = 0;   // bytes of it already written
};

// What one batch of received bytes made the device do.
struct DeviceEvents {
    std::vector<Transmission> sends;
    std::vector<std::string> notes;  // ignored lines and fault events, for the log
    bool hangUp = false;             // the hangup fault fired: drop the line
};

class Device {
  public:
    Device(uint32_t seed, Clock::time_point now);

    // An explicit signal on an input; loopback no longer drives input 1 then.
    void SetSignal(int channel, Signal signal);
    // Back to the input's fixed default value, 16 * channel + 8.
    void ResetSignal(int channel);
    void SetInputBit(int bit, bool on) { inputBits_[bit] = on; }
    void SetFault(const Fault& fault) { fault_ = fault; }
    void SetLoopback(bool on) { loopback_ = on; }
    void Reseed(uint32_t seed) { rng_.seed(seed); }
    // A new cable: the bytes of a command cut short by a hang-up are forgotten.
    void DropPartialLine() {
        line_.clear();
        overlong_ = false;
    }
    // Spacing of reply bytes; zero sends replies unpaced.
    void SetPace(Clock::duration byteTime) { byteTime_ = byteTime; }

    long long AnalogOutput() const { return analogOutput_; }
    bool OutputBit(int bit) const { return outputBits_[bit]; }

    // Takes bytes as they came off the line: a carriage return ends a
    // command, a line feed is ignored. Replies go into events.
    void Receive(std::string_view bytes, Clock::time_point now, DeviceEvents& events);

  private:
    void Execute(std::string_view line, Clock::time_point now, DeviceEvents& events);
    void Reply(const std::string& number, Clock::time_point now, DeviceEvents& events);
    int AnalogReading(int channel, Clock::time_point now);
    bool BinaryReading(int bit) const;

    std::array<Signal, ANALOG_INPUTS> signals_;
    std::array<bool, ANALOG_INPUTS> explicit_{};
    std::array<bool, BINARY_CHANNELS> inputBits_{};
    std::array<bool, BINARY_CHANNELS> outputBits_{};
    long long analogOutput_ = 0;
    bool loopback_ = false;
    Fault fault_;
    Clock::duration byteTime_{};
    std::mt19937 rng_;
    std::string line_;
    bool overlong_ = false;  // the current line passed MAX_LINE and is being skipped
};

}  // namespace orphysim
