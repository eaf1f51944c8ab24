// The local time of day from the Windows clock, and the clock-only pause that
// sleeps until a given hundredth of it on a high-resolution waitable timer.
//
// Why a waitable timer: Sleep counts whole milliseconds and lasts to the next
// tick of the system timer, 15.625 ms by default, so it cannot end a wait on
// the right hundredth. A timer made with CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
// (Windows 10 1803 and later) fires within about a millisecond whatever the
// tick, and costs nothing to the rest of the system, where raising the
// timer resolution for the process (timeBeginPeriod) would speed up the
// system's tick for as long as the library is loaded and need winmm.dll,
// which the DLLs do not import. Where Windows has no such timer, a plain one
// is planned for the default tick: it wakes early enough, and the last few
// milliseconds are spent yielding.
#include "platform/clock.h"
#include "platform/local_clock.h"
#include "platform/wait_plan.h"
#include "platform/win32/local_clock.h"

#include <windows.h>

namespace acqdrv::platform {

namespace {

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// How late a high-resolution timer may fire: its resolution, about 0.5 ms, and
// the scheduler's latency.
constexpr int64_t HIGH_RESOLUTION_OVERRUN_NS = 1'000'000;
// The system timer's default tick: how late a plain timer or Sleep may wake.
constexpr int64_t DEFAULT_TICK_NS = 15'625'000;
// FILETIME counts 100 ns units; a day of them.
constexpr int64_t NS_PER_FILETIME_UNIT = 100;
constexpr int64_t FILETIME_UNITS_PER_DAY = NS_PER_DAY / NS_PER_FILETIME_UNIT;

using PreciseTimeFn = VOID(WINAPI*)(LPFILETIME);

// GetSystemTimePreciseAsFileTime where kernel32 has it (Windows 8 and later).
PreciseTimeFn PreciseTime() {
    static const PreciseTimeFn precise = [] {
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        FARPROC found = kernel != nullptr ? GetProcAddress(kernel, "GetSystemTimePreciseAsFileTime") : nullptr;
        return reinterpret_cast<PreciseTimeFn>(reinterpret_cast<void*>(found));
    }();
    return precise;
}

win32::WaitTimer MakeTimer() {
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (timer != nullptr) return {timer, HIGH_RESOLUTION_OVERRUN_NS};
    timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    return {timer, DEFAULT_TICK_NS};
}

// The clock-only pause on this backend's clock and timer.
struct ClockSleep {
    int64_t LocalNs() const { return LocalNsOfDay(); }
    int16_t Ready() const { return 0; }
    int16_t Sleep(int64_t ns) const {
        win32::SleepOnTimer(ns);
        return 0;
    }
    void GiveWay() const { platform::GiveWay(); }
};

}  // namespace

// The tick count, which never wraps in 64 bits, in nanoseconds.
int64_t MonotonicNs() { return static_cast<int64_t>(GetTickCount64()) * 1'000'000; }

int64_t LocalNsOfDay() {
    FILETIME utc{}, local{};
    if (PreciseTimeFn precise = PreciseTime()) {
        precise(&utc);
    } else {
        GetSystemTimeAsFileTime(&utc);
    }
    FileTimeToLocalFileTime(&utc, &local);
    auto units = static_cast<int64_t>((static_cast<uint64_t>(local.dwHighDateTime) << 32) | local.dwLowDateTime);
    return units % FILETIME_UNITS_PER_DAY * NS_PER_FILETIME_UNIT;
}

void SleepNs(int64_t ns) { win32::SleepOnTimer(ns); }

void GiveWay() { SwitchToThread(); }

namespace win32 {

const WaitTimer& Timer() {
    static const WaitTimer timer = MakeTimer();
    return timer;
}

bool ArmTimer(int64_t ns) {
    const WaitTimer& timer = Timer();
    if (timer.handle == nullptr) return false;
    // a negative due time is relative, in 100 ns units
    LARGE_INTEGER due{};
    due.QuadPart = -((ns + NS_PER_FILETIME_UNIT - 1) / NS_PER_FILETIME_UNIT);
    return SetWaitableTimer(timer.handle, &due, 0, nullptr, nullptr, FALSE) != 0;
}

void SleepOnTimer(int64_t ns) {
    if (ns <= 0) return;
    if (ns > MAX_WAIT_NS) ns = MAX_WAIT_NS;
    if (ArmTimer(ns)) {
        WaitForSingleObject(Timer().handle, static_cast<DWORD>(ns / 1'000'000) + 1000);
        return;
    }
    ::Sleep(static_cast<DWORD>(ns / 1'000'000));
}

}  // namespace win32

void GetTimeOfDay(uint16_t* hours, uint16_t* minutes, uint16_t* seconds, uint16_t* hundredths) {
    StoreTimeOfDay(LocalNsOfDay(), hours, minutes, seconds, hundredths);
}

void SleepUntilHundredth(int32_t hundredthOfDay) {
    ClockSleep sleep;
    WaitForHundredth(sleep, hundredthOfDay, win32::Timer().handle != nullptr ? win32::Timer().overrunNs : DEFAULT_TICK_NS + 1'000'000);
}

}  // namespace acqdrv::platform
