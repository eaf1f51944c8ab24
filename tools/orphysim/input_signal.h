// Analog input signals that the simulator plays on its eight inputs: a
// constant, a sine, a ramp, an exponential approach, seeded noise or a
// recorded series replayed in a loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace orphysim {

using Clock = std::chrono::steady_clock;

// The device digitises every input to one byte.
inline constexpr int READING_MIN = 0;
inline constexpr int READING_MAX = 255;

enum class Shape { Constant, Sine, Ramp, Exponential, Noise, Series };

struct Signal {
    Shape shape = Shape::Constant;
    double a = 0;  // constant value, sine/noise middle, ramp minimum, exponential's start
    double b = 0;  // sine/noise amplitude, ramp maximum, exponential's end
    double periodSeconds = 1;  // sine and ramp period, exponential's time constant
    std::vector<double> series;  // recorded values, one per reading
    std::size_t next = 0;        // index of the series value the next reading takes
    Clock::time_point start;     // time origin of the sine and the ramp
    std::string text;            // the shape as it was given, for the log
};

// Reads a shape: "const:N", "sine:MID:AMP:PERIOD_S", "ramp:MIN:MAX:PERIOD_S",
// "exp:FROM:TO:TAU_S" (FROM at time 0, then TO + (FROM - TO) e^(-t/TAU): a
// capacitor's discharge, a body cooling; it does not repeat), "noise:MID:AMP" or "csv:FILE" (one value per line, or "t,value" rows whose
// t is ignored; blank lines, '#' comments and lines that are not numbers are
// skipped). Periods and time constants must be positive. The shape's time starts at start. A csv
// source is a regular file of at most 16 MiB or a pipe that ends within 5 s;
// a device is refused, and a signal that arrives during the read ends it.
// On failure returns nothing and says why in error.
//   ParseSignal("sine:128:100:2", t, e)  -> a sine around 128, 100 each way, 2 s per turn
//   ParseSignal("ramp:0:255", t, e)      -> nothing: the period is missing
std::optional<Signal> ParseSignal(std::string_view text, Clock::time_point start, std::string& error);

// The reading that the signal gives at now, rounded half away from zero and
// clamped to 0..255. A series advances by one value per call, wrapping round;
// noise draws one number from rng per call.
//   const:300 -> 255;  const:-4 -> 0;  const:127.5 -> 128
//   sine:100:50:4 at 1 s -> 150;  ramp:0:200:10 at 5 s -> 100
//   exp:200:0:2 at 2 s -> 74 (200/e);  exp:40:240:1 at 3 s -> 230
int SampleSignal(Signal& signal, Clock::time_point now, std::mt19937& rng);

// Reads a whole decimal number (C locale, surrounding blanks allowed).
std::optional<double> ParseNumber(std::string_view text);

// Reads a whole signed decimal integer (surrounding blanks allowed).
std::optional<long long> ParseInteger(std::string_view text);

}  // namespace orphysim
