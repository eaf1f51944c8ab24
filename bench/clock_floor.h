// The protocol's floor for one call: when the library's waits can end at the
// earliest, given the instant the call began, by the same time-of-day
// arithmetic the library uses, plus the bytes a reply takes on the line.
#pragma once

#include <cstdint>
#include "link/extended.h"

namespace bench {

inline constexpr int64_t NS_PER_MS = 1'000'000;
inline constexpr int64_t NS_PER_HUNDREDTH = 10'000'000;

// One byte on an 8N1 line at baud: start bit, eight data bits, stop bit.
inline constexpr double ByteNs(double baud) { return 10.0 / baud * 1e9; }

// Nanoseconds on CLOCK_REALTIME.
int64_t RealtimeNs();

// The instant, on CLOCK_REALTIME, at which a wait of delay seconds that read
// the clock at startNs first sees the clock strictly past its start reading
// plus delay: the start of the first hundredth that compares greater. The
// reading is local time in hundredths, widened as the library widens it.
int64_t WaitEndNs(int64_t startNs, acqdrv::Extended delay);

}  // namespace bench
