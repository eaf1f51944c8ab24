// The time of day from the system clock: its ranges, its agreement with the
// local time, and the clock-only pause that sleeps to a given hundredth.
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>

#include "platform/clock.h"

namespace acqdrv::platform {
namespace {

struct TimeOfDay {
    uint16_t h, m, s, c;
    long SecondsOfDay() const { return h * 3600L + m * 60L + s; }
    int32_t Hundredth() const { return static_cast<int32_t>(SecondsOfDay() * 100 + c); }
};

TimeOfDay Now() {
    TimeOfDay t{};
    GetTimeOfDay(&t.h, &t.m, &t.s, &t.c);
    return t;
}

int32_t HundredthsAhead(int32_t from, int32_t to) { return (to - from + HUNDREDTHS_PER_DAY) % HUNDREDTHS_PER_DAY; }

// The seconds of the same clock the library reads: time() reads a coarse clock
// that may lag the precise one by a tick, so near a second's boundary it would
// still say the second before.
time_t PreciseSeconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

TEST(GetTimeOfDay, AgreesWithTheLocalTime) {
    time_t before = PreciseSeconds();
    TimeOfDay t = Now();
    time_t after = PreciseSeconds();
    EXPECT_LE(t.h, 23);
    EXPECT_LE(t.m, 59);
    EXPECT_LE(t.s, 59);
    EXPECT_LE(t.c, 99);

    tm a{}, b{};
    localtime_r(&before, &a);
    localtime_r(&after, &b);
    long first = a.tm_hour * 3600L + a.tm_min * 60L + a.tm_sec;
    long last = b.tm_hour * 3600L + b.tm_min * 60L + b.tm_sec;
    bool pastMidnight = last < first;
    if (pastMidnight) {
        EXPECT_TRUE(t.SecondsOfDay() >= first || t.SecondsOfDay() <= last);
    } else {
        EXPECT_GE(t.SecondsOfDay(), first);
        EXPECT_LE(t.SecondsOfDay(), last);
    }
}

TEST(GetTimeOfDay, IsAPlainReadingThatNeverPauses) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100'000; ++i) Now();
    // a reading that paused even 0.1 ms now and then would take far longer
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST(SleepUntilHundredth, WakesInsideItsHundredth) {
    for (int32_t ahead : {1, 3, 10, 25}) {
        SCOPED_TRACE(ahead);
        int32_t target = (Now().Hundredth() + ahead) % HUNDREDTHS_PER_DAY;
        SleepUntilHundredth(target);
        // a loaded machine may wake it a little late, never early
        EXPECT_LE(HundredthsAhead(target, Now().Hundredth()), 10);
    }
}

TEST(SleepUntilHundredth, ReturnsAtOnceForAHundredthTheClockReadsOrHasPassed) {
    auto start = std::chrono::steady_clock::now();
    int32_t now = Now().Hundredth();
    SleepUntilHundredth(now);
    SleepUntilHundredth((now + HUNDREDTHS_PER_DAY - 1) % HUNDREDTHS_PER_DAY);
    SleepUntilHundredth((now + HUNDREDTHS_PER_DAY / 2 + 10) % HUNDREDTHS_PER_DAY);
    // far less than the hundredths to the target that a wrong reading would sleep
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace acqdrv::platform
