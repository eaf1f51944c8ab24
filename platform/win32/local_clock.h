// The timer the Windows backend sleeps on, shared by the clock and the COM
// ports so that every wait is timed on the clock the time of day is read
// from (LocalNsOfDay, platform/local_clock.h: GetSystemTimePreciseAsFileTime
// where Windows has it, the ticking system time otherwise).
#pragma once

#include <windows.h>

#include <cstdint>

namespace acqdrv::platform::win32 {

// The waitable timer the waits sleep on: high resolution where Windows has
// it, the plain one otherwise, or none; and how late it may wake.
struct WaitTimer {
    HANDLE handle;      // nullptr: no timer, Sleep serves instead
    int64_t overrunNs;  // the resolution the plan allows for
};
const WaitTimer& Timer();

// Sets Timer() to fire ns from now. False when there is no timer.
bool ArmTimer(int64_t ns);

// Sleeps ns on Timer() (and up to its overrun more), or on Sleep where there
// is no timer.
void SleepOnTimer(int64_t ns);

}  // namespace acqdrv::platform::win32
