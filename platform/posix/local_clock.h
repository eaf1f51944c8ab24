// The local time of day in nanoseconds, from which the POSIX backend both
// reads the time of day and times its waits, so the two always agree.
#pragma once

#include <cstdint>

namespace acqdrv::platform::posix {

// Nanoseconds since local midnight on the system clock, 0 to a day less
// 1 ns; a leap second reads as the 59th. Never waits.
int64_t LocalNsOfDay();

// Sleeps ns on the monotonic clock, or less when a signal comes. Never more
// than MAX_WAIT_NS (ns is capped there).
void SleepNs(int64_t ns);

}  // namespace acqdrv::platform::posix
