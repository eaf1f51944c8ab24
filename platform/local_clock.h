// The clocks each backend gives the OS-neutral parts of the platform: the
// monotonic one that times reopen tries, connects and settling, and the local
// time of day that every wait is timed on, so that a wait and GetTimeOfDay
// always agree. One definition of each per backend (clock_posix.cpp,
// clock_win32.cpp); the library itself reads only clock.h.
#pragma once

#include <cstdint>

namespace acqdrv::platform {

// Nanoseconds on a clock that never goes back and is not set with the time
// of day. Never waits.
int64_t MonotonicNs();

// Nanoseconds since local midnight, 0 to a day less 1 ns, read at the
// system's finest resolution; a leap second reads as the 59th. Never waits.
int64_t LocalNsOfDay();

// Sleeps ns (and up to the timer's overrun more), or less when a signal
// comes. Never more than MAX_WAIT_NS (ns is capped there); 0 or less returns
// at once.
void SleepNs(int64_t ns);

// Gives the processor up without sleeping.
void GiveWay();

}  // namespace acqdrv::platform
