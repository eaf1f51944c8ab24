// The planning of the backends' waits, shared by every system: how far a
// hundredth lies ahead, and how long a timer as coarse as Windows' default
// tick may be set without waking past the hundredth it is for.
#include <gtest/gtest.h>

#include <vector>

#include "platform/wait_plan.h"

namespace acqdrv::platform {
namespace {

// Checks the wait arithmetic without a real clock or timer. Times of day are nanoseconds since
// midnight and targets are hundredths since midnight; tables pin down each planning step alone.
// The last test then runs the whole wait loop against a simulated clock that moves only when the
// loop sleeps or yields.
constexpr int64_t MS = 1'000'000;
constexpr int64_t WINDOWS_TICK_NS = 15'625'000;

// 60LL widens the product before it is scaled to nanoseconds; noon alone is 43,200,000,000,000,
// far beyond 32 bits.
constexpr int64_t LocalNs(int h, int m, int s, int64_t ns) { return ((h * 60LL + m) * 60 + s) * 1'000'000'000 + ns; }
constexpr int32_t Hundredth(int h, int m, int s, int c) { return ((h * 60 + m) * 60 + s) * 100 + c; }

struct UntilRow {
    int64_t localNs;
    int32_t target;
    int64_t ns;
    const char* why;
};

TEST(WaitPlan, NsUntilHundredth) {
    // Midnight makes the plain difference ambiguous: 23:59:59.995 to hundredth 0 is 5 ms ahead,
    // while 00:00:00.003 to the day's last hundredth counts as passed, not as nearly a day to
    // wait.
    const UntilRow rows[] = {
        {LocalNs(12, 0, 0, 5 * MS), Hundredth(12, 0, 0, 1), 5 * MS, "the next hundredth"},
        {LocalNs(23, 59, 59, 995 * MS), Hundredth(0, 0, 0, 0), 5 * MS, "across midnight"},
        {LocalNs(12, 0, 0, 15 * MS), Hundredth(12, 0, 0, 1), 0, "inside the target hundredth"},
        {LocalNs(12, 0, 0, 10 * MS), Hundredth(12, 0, 0, 1), 0, "at its very start"},
        {LocalNs(12, 0, 0, 0), Hundredth(12, 0, 5, 0), MAX_WAIT_NS, "capped"},
        {LocalNs(12, 0, 0, 0), Hundredth(11, 59, 59, 0), 0, "passed: a clock set forward"},
        {LocalNs(0, 0, 0, 3 * MS), Hundredth(23, 59, 59, 99), 0, "passed across midnight"},
    };
    for (const UntilRow& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(NsUntilHundredth(row.localNs, row.target), row.ns);
    }
}

TEST(WaitPlan, StoreTimeOfDay) {
    uint16_t h = 0, m = 0, s = 0, c = 0;
    StoreTimeOfDay(LocalNs(12, 34, 56, 789 * MS), &h, &m, &s, &c);
    EXPECT_EQ((std::vector<uint16_t>{h, m, s, c}), (std::vector<uint16_t>{12, 34, 56, 78}));
    StoreTimeOfDay(NS_PER_DAY - 1, &h, &m, &s, &c);
    EXPECT_EQ((std::vector<uint16_t>{h, m, s, c}), (std::vector<uint16_t>{23, 59, 59, 99})) << "the last instant of the day";
    // m still holds 59 from the call before, so reading 0 proves that the one non-null field was
    // written.
    StoreTimeOfDay(0, nullptr, &m, nullptr, nullptr);
    EXPECT_EQ(m, 0) << "a null pointer takes nothing";
}

struct PlanRow {
    int64_t leftNs, overrunNs, planNs;
    const char* why;
};

TEST(WaitPlan, PlanTimerNs) {
    // In the second row 6,125,000 is 15,625,000 - 10,000,000 + 500,000. Set for 33.875 ms, the
    // timer wakes at 49.5 ms at the latest, half a millisecond before the target hundredth ends at
    // 50 ms.
    const PlanRow rows[] = {
        {40 * MS, 0, 40 * MS, "a precise timer is set for the whole time"},
        {40 * MS, WINDOWS_TICK_NS, 40 * MS - 6'125'000, "a coarse one leaves its overrun less a hundredth"},
        {5 * MS, WINDOWS_TICK_NS, 0, "too short for a coarse timer: yield"},
        {0, 0, 0, "the time has come"},
        {3 * MS, 200'000, 3 * MS, "a short sleep on a precise timer"},
    };
    for (const PlanRow& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(PlanTimerNs(row.leftNs, row.overrunNs), row.planNs);
    }
}

// A wait on a timer that lasts whole ticks: where it wakes, for every start
// within a tick, always inside the target hundredth.
struct TickWait {
    int64_t now;
    int64_t tick;
    int sleeps = 0, yields = 0;
    int64_t LocalNs() const { return now; }
    int16_t Ready() const { return 0; }
    int16_t Sleep(int64_t ns) {
        ++sleeps;
        // Rounds up to whole ticks: 33.875 ms on a 15.625 ms tick takes three, 46.875 ms.
        now += (ns + tick - 1) / tick * tick;
        return 0;
    }
    void GiveWay() {
        ++yields;
        // Yielding must move the clock too, or a loop that only yields would never reach its
        // target.
        now += 50'000;
    }
};

TEST(WaitPlan, ACoarseTimerNeverWakesPastTheHundredth) {
    const int32_t target = Hundredth(12, 0, 0, 10);
    for (int64_t tick : {int64_t{1'000'000}, WINDOWS_TICK_NS, 2 * WINDOWS_TICK_NS}) {
        for (int64_t start = LocalNs(12, 0, 0, 0); start < LocalNs(12, 0, 0, 100 * MS); start += 700'000) {
            SCOPED_TRACE(::testing::Message() << "tick " << tick << ", start " << start);
            TickWait wait{start, tick};
            EXPECT_EQ(WaitForHundredth(wait, target, tick), 0);
            // Division truncates to the current hundredth, so waking early fails as well as waking
            // late.
            EXPECT_EQ(wait.now / NS_PER_HUNDREDTH, target) << "woke outside the hundredth";
            EXPECT_LE(wait.sleeps, 2);
        }
    }
}

}  // namespace
}  // namespace acqdrv::platform
