// The local time of day from the system clock, with a short pause for a caller
// that keeps reading the same hundredth, so that the library's waits cost no CPU.
#include <time.h>

#include "platform/clock.h"

namespace acqdrv::platform {

namespace {

constexpr long NS_PER_HUNDREDTH = 10'000'000;
// The longest pause a caller gets: a polling loop still looks at the port
// about a thousand times a second.
constexpr long MAX_PAUSE_NS = 1'000'000;
// Readings of one hundredth that go unpaused. A loop that watches the clock
// alone passes this at once and sleeps from then on; a reply read, which
// also reads the port (a read that finds nothing already waits about a
// millisecond), reads a hundredth some ten times, or twice a byte while a
// reply streams in, and is never held while its next byte may be waiting.
constexpr int UNPAUSED_READINGS = 32;

// What this thread read last; the broken-down time is kept for its second,
// as local time changes (daylight saving included) only at a whole second.
struct Reading {
    time_t second = -1;
    long hundredth = -1;
    int readings = 0;  // of this hundredth so far
    tm local{};
};
thread_local Reading last;

}  // namespace

void GetTimeOfDay(uint16_t* hours, uint16_t* minutes, uint16_t* seconds, uint16_t* hundredths) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long hundredth = now.tv_nsec / NS_PER_HUNDREDTH;
    bool again = now.tv_sec == last.second && hundredth == last.hundredth;
    if (again && ++last.readings >= UNPAUSED_READINGS) {
        // the caller is polling the clock: pause until the hundredth turns, or 1 ms at most
        long toNext = (hundredth + 1) * NS_PER_HUNDREDTH - now.tv_nsec;
        timespec pause{0, toNext < MAX_PAUSE_NS ? toNext : MAX_PAUSE_NS};
        // a signal only shortens the pause
        nanosleep(&pause, nullptr);
        clock_gettime(CLOCK_REALTIME, &now);
        hundredth = now.tv_nsec / NS_PER_HUNDREDTH;
    }
    if (now.tv_sec != last.second || hundredth != last.hundredth) last.readings = 1;
    if (now.tv_sec != last.second) {
        tm local{};
        if (localtime_r(&now.tv_sec, &local) != nullptr) last.local = local;
        last.second = now.tv_sec;
    }
    last.hundredth = hundredth;

    // a leap second reads as the 59th
    int second = last.local.tm_sec > 59 ? 59 : last.local.tm_sec;
    if (hours != nullptr) *hours = static_cast<uint16_t>(last.local.tm_hour);
    if (minutes != nullptr) *minutes = static_cast<uint16_t>(last.local.tm_min);
    if (seconds != nullptr) *seconds = static_cast<uint16_t>(second);
    if (hundredths != nullptr) *hundredths = static_cast<uint16_t>(hundredth);
}

}  // namespace acqdrv::platform
