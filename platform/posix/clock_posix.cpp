// The clocks of the POSIX backend: the monotonic one, the local time of day
// from the system clock, and the clock-only pause that sleeps until a given
// hundredth of it.
#include <sched.h>
#include <time.h>

#include "platform/clock.h"
#include "platform/local_clock.h"
#include "platform/wait_plan.h"

namespace acqdrv::platform {

namespace {

// How late a sleep here may wake: the kernel's timer slack (50 us) and the
// scheduler's latency, well inside a hundredth, so a sleep is asked for the
// whole time left.
constexpr int64_t TIMER_OVERRUN_NS = 200'000;

// The broken-down local time of the last second this thread read, kept as
// local time changes (daylight saving included) only at a whole second.
struct LocalSecond {
    time_t second = -1;
    int64_t secondOfDay = 0;
};
thread_local LocalSecond last;

// The clock-only pause on this backend's clock and timer.
struct ClockSleep {
    int64_t LocalNs() const { return LocalNsOfDay(); }
    int16_t Ready() const { return 0; }
    int16_t Sleep(int64_t ns) const {
        SleepNs(ns);
        return 0;
    }
    void GiveWay() const { platform::GiveWay(); }
};

}  // namespace

int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int64_t LocalNsOfDay() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != last.second) {
        tm local{};
        if (localtime_r(&now.tv_sec, &local) != nullptr) {
            // a leap second reads as the 59th
            int second = local.tm_sec > 59 ? 59 : local.tm_sec;
            last.secondOfDay = (int64_t{local.tm_hour} * 60 + local.tm_min) * 60 + second;
        }
        last.second = now.tv_sec;
    }
    return last.secondOfDay * 1'000'000'000 + now.tv_nsec;
}

void SleepNs(int64_t ns) {
    if (ns <= 0) return;
    if (ns > MAX_WAIT_NS) ns = MAX_WAIT_NS;
    timespec pause{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    // a signal only shortens the pause: the caller reads the clock again
    nanosleep(&pause, nullptr);
}

void GiveWay() { sched_yield(); }

void GetTimeOfDay(uint16_t* hours, uint16_t* minutes, uint16_t* seconds, uint16_t* hundredths) {
    StoreTimeOfDay(LocalNsOfDay(), hours, minutes, seconds, hundredths);
}

void SleepUntilHundredth(int32_t hundredthOfDay) {
    ClockSleep sleep;
    WaitForHundredth(sleep, hundredthOfDay, TIMER_OVERRUN_NS);
}

}  // namespace acqdrv::platform
