// The local time of day, in the units the library times its waits with, and
// the clock-only pause between two readings of it.
#pragma once

#include <cstdint>

namespace acqdrv::platform {

// The time of day as one count of hundredths since midnight, 0 to
// HUNDREDTHS_PER_DAY - 1: ((h * 60 + m) * 60 + s) * 100 + hundredths.
inline constexpr int32_t HUNDREDTHS_PER_DAY = 8'640'000;

// Stores the local time of day: hours 0-23, minutes 0-59, seconds 0-59,
// hundredths 0-99. A plain reading: it never pauses its caller.
void GetTimeOfDay(uint16_t* hours, uint16_t* minutes, uint16_t* seconds, uint16_t* hundredths);

// Sleeps, looking at no port, until GetTimeOfDay reads hundredthOfDay
// (0 to HUNDREDTHS_PER_DAY - 1), and wakes inside that hundredth, never
// after it. A hundredth past midnight is waited for across it. Returns at
// once when the clock reads that hundredth already or has passed it (one
// more than half a day ahead counts as passed). Sleeps at most two seconds,
// and may return earlier (a signal, a clock that was set): the caller reads
// the clock again and decides.
void SleepUntilHundredth(int32_t hundredthOfDay);

}  // namespace acqdrv::platform
