// The local time of day from the Windows clock, with a short pause for a
// caller that reads the same hundredth again, so that the library's waits
// cost next to no CPU.
#include "platform/clock.h"

#include <windows.h>

namespace acqdrv::platform {

namespace {

// The pause a polling caller gets. Sleep counts in whole milliseconds, and
// where the system timer ticks coarser (15.6 ms by default) the pause lasts
// to the next tick; the local time moves only at those ticks too, so a
// caller never sees the clock later than it would have by spinning.
constexpr DWORD PAUSE_MS = 1;

// What this thread read last, in hundredths since midnight.
thread_local int lastHundredths = -1;

int HundredthsOfDay(const SYSTEMTIME& t) {
    return ((t.wHour * 60 + t.wMinute) * 60 + t.wSecond) * 100 + t.wMilliseconds / 10;
}

}  // namespace

void GetTimeOfDay(uint16_t* hours, uint16_t* minutes, uint16_t* seconds, uint16_t* hundredths) {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    if (HundredthsOfDay(now) == lastHundredths) {
        // the caller is polling: let the clock move on before it looks again
        Sleep(PAUSE_MS);
        GetLocalTime(&now);
    }
    lastHundredths = HundredthsOfDay(now);

    // a leap second, which Windows may report, reads as the 59th
    WORD second = now.wSecond > 59 ? 59 : now.wSecond;
    if (hours != nullptr) *hours = now.wHour;
    if (minutes != nullptr) *minutes = now.wMinute;
    if (seconds != nullptr) *seconds = second;
    if (hundredths != nullptr) *hundredths = static_cast<uint16_t>(now.wMilliseconds / 10);
}

}  // namespace acqdrv::platform
