// How a backend waits for a hundredth of the time of day, or for a byte
// before it: the planning of each timer sleep and the loop around it, the
// same on every system. Includes nothing of the OS: a backend hands in its
// clock, its timer and what it waits on.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace acqdrv::platform {

inline constexpr int64_t NS_PER_HUNDREDTH = 10'000'000;
inline constexpr int64_t NS_PER_DAY = int64_t{HUNDREDTHS_PER_DAY} * NS_PER_HUNDREDTH;
// One wait sleeps at most this long: more than the longest the library
// waits, its one-second reply time, and a clock set meanwhile is read again.
inline constexpr int64_t MAX_WAIT_NS = 2'000'000'000;
// A target more than this far ahead is taken as one the clock has passed
// (set back meanwhile), not as one a day away.
inline constexpr int64_t PASSED_AHEAD_NS = NS_PER_DAY / 2;
// A timer that may wake this much late is still asked for the whole time;
// beyond it the plan leaves this margin before the hundredth after the target.
inline constexpr int64_t TIMER_MARGIN_NS = 500'000;

// Nanoseconds from localNs (nanoseconds since local midnight, 0 to
// NS_PER_DAY - 1) until the clock reads hundredth target (0 to
// HUNDREDTHS_PER_DAY - 1), also across midnight. 0 when it reads that
// hundredth already, or one taken as passed; never more than MAX_WAIT_NS.
//   (12:00:00.005, 12:00:00.01) -> 5 ms;  (23:59:59.995, 0) -> 5 ms
//   (12:00:00.015, 12:00:00.01) -> 0;     (12:00:00.00, 12:00:05.00) -> 2 s
int64_t NsUntilHundredth(int64_t localNs, int32_t target);

// GetTimeOfDay's fields for localNs (nanoseconds since local midnight, 0 to
// NS_PER_DAY - 1); a null pointer takes nothing.
//   12:34:56.78 -> 12, 34, 56, 78
void StoreTimeOfDay(int64_t localNs, uint16_t* hours, uint16_t* minutes, uint16_t* seconds, uint16_t* hundredths);

// How long to set a timer that wakes up to overrunNs late (the system
// timer's tick where it is coarse) so that it ends within the hundredth that
// starts leftNs from now, never past it: the whole time when the overrun
// fits in a hundredth, less otherwise. 0 when no timer can be set so
// short: the caller then looks again at once (yielding the processor).
//   (40 ms, 0)       -> 40 ms          (40 ms, 15.625 ms) -> 33.875 ms
//   (5 ms, 15.625 ms) -> 0             (0, 0)             -> 0
int64_t PlanTimerNs(int64_t leftNs, int64_t overrunNs);

// Waits on a backend's clock and timer until the time of day reads
// hundredth target or what the caller waits for is there, whichever is
// first, and at most MAX_WAIT_NS. A Wait provides:
//   int64_t LocalNs()   nanoseconds since local midnight, the clock the
//                       time of day is read from
//   int16_t Ready()     > 0 when what is waited for is there (a port's
//                       backend takes in what its line holds here), 0 when
//                       not, a negative COMM_ERR_* when the wait must end
//   int16_t Sleep(ns)   sleeps ns (and up to its overrun more), or less
//                       when the line may have something: 0, or a negative
//                       COMM_ERR_*
//   void GiveWay()      gives the processor up without sleeping
// Returns Ready()'s positive or negative result, or 0 when the time came.
template <class Wait>
int16_t WaitForHundredth(Wait& wait, int32_t target, int64_t overrunNs) {
    int64_t start = wait.LocalNs();
    int64_t total = NsUntilHundredth(start, target);
    for (;;) {
        // what waits ends the wait, even when the time has come too
        int16_t ready = wait.Ready();
        if (ready != 0) return ready;
        // a clock set back reads as a day gone by, and ends the wait
        int64_t elapsed = ((wait.LocalNs() - start) % NS_PER_DAY + NS_PER_DAY) % NS_PER_DAY;
        int64_t left = total - elapsed;
        if (left <= 0) return 0;
        int64_t sleep = PlanTimerNs(left, overrunNs);
        if (sleep == 0) {
            wait.GiveWay();
            continue;
        }
        int16_t slept = wait.Sleep(sleep);
        if (slept < 0) return slept;
    }
}

}  // namespace acqdrv::platform
