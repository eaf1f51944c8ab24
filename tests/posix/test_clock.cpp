// The time of day from the system clock: its ranges, its agreement with the
// local time, and the short pause of a caller that polls it.
#include <time.h>

#include <gtest/gtest.h>

#include "platform/clock.h"

namespace acqdrv::platform {
namespace {

struct TimeOfDay {
    uint16_t h, m, s, c;
    long SecondsOfDay() const { return h * 3600L + m * 60L + s; }
};

TimeOfDay Now() {
    TimeOfDay t{};
    GetTimeOfDay(&t.h, &t.m, &t.s, &t.c);
    return t;
}

TEST(GetTimeOfDay, AgreesWithTheLocalTime) {
    time_t before = time(nullptr);
    TimeOfDay t = Now();
    time_t after = time(nullptr);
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

TEST(GetTimeOfDay, MovesOnForAPollingCaller) {
    // without the pause a loop reads one hundredth thousands of times; with
    // it every reading but the first of a hundredth costs about a millisecond
    TimeOfDay start = Now();
    int readings = 0;
    TimeOfDay t = start;
    while (t.c == start.c && t.s == start.s && readings < 1000) {
        t = Now();
        ++readings;
    }
    EXPECT_LT(readings, 100) << "the clock did not pause its caller";
}

}  // namespace
}  // namespace acqdrv::platform
