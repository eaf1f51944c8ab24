// Where the library's waits end at the earliest. The comparison depends on
// the 40-bit rounding of both readings, so a 0.1 s wait ends after ten
// hundredths at some times of day and after eleven at others; the floor
// follows the library there by using its own conversions.
#include "bench/clock_floor.h"

#include <time.h>

#include "link/real6.h"

namespace bench {

namespace {

constexpr int64_t HUNDREDTHS_PER_DAY = 8'640'000;
constexpr acqdrv::Extended SECONDS_PER_DAY = 86400;
// Hundredths the clock can read without a wait ending; far more than any delay.
constexpr int64_t MAX_TICKS = 1000;

// The library's SecondsOfDay for the local hundredth of the day u.
acqdrv::Extended Reading(int64_t u) {
    int64_t whole = u / 100;
    auto hundredths = static_cast<acqdrv::Extended>(u % 100);
    acqdrv::Extended seconds = static_cast<acqdrv::Extended>(whole) + hundredths / static_cast<acqdrv::Extended>(100.0f);
    return acqdrv::Real6ToReal(acqdrv::RealToReal6(seconds).value);
}

// The local hundredth of the day at t, and the instant that hundredth began.
int64_t LocalHundredth(int64_t t, int64_t* beganNs) {
    time_t second = static_cast<time_t>(t / 1'000'000'000);
    tm local{};
    localtime_r(&second, &local);
    int64_t sub = (t % 1'000'000'000) / NS_PER_HUNDREDTH;
    int tmSecond = local.tm_sec > 59 ? 59 : local.tm_sec;
    *beganNs = t - t % NS_PER_HUNDREDTH;
    return ((int64_t{local.tm_hour} * 60 + local.tm_min) * 60 + tmSecond) * 100 + sub;
}

}  // namespace

int64_t RealtimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int64_t WaitEndNs(int64_t startNs, acqdrv::Extended delay) {
    int64_t began = 0;
    int64_t u = LocalHundredth(startNs, &began);
    acqdrv::Extended start = Reading(u);
    for (int64_t k = 1; k < MAX_TICKS; ++k) {
        acqdrv::Extended now = Reading((u + k) % HUNDREDTHS_PER_DAY);
        if (now < start) now += SECONDS_PER_DAY;
        if (now > start + delay) return began + k * NS_PER_HUNDREDTH;
    }
    return began + MAX_TICKS * NS_PER_HUNDREDTH;
}

}  // namespace bench
