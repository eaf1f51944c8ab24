// Fakes of the platform services for unit tests: a scripted serial port and
// a settable clock that moves on by a small step at every reading, and
// sleeps and port waits that move it on as the real ones would take time,
// on a timer as coarse as Windows' default tick if asked.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/comm.h"

namespace acqdrv::fake {

// Time on the fake clock, in microseconds since midnight.
using Micros = int64_t;
inline constexpr Micros MICROS_PER_DAY = 86'400'000'000;

inline constexpr Micros At(int h, int m, int s, int hundredths) {
    return ((Micros{h} * 3600 + m * 60 + s) * 100 + hundredths) * 10'000;
}

// Countdown fault: the n-th next call fails (1 = the very next), and every
// call after it too when keepFailing is set.
struct FaultPlan {
    int countdown = 0;  // 0: no fault planned
    bool keepFailing = false;
    int16_t error = platform::COMM_ERR_HARDWARE;
    bool fires();       // counts one call; true when this call must fail
};

struct ScriptedByte {
    Micros at;  // the byte waits in the input queue from this time on
    char byte;
};

struct Event {
    enum Kind { Open, Build, SetState, Write, Close } kind;
    Micros at;
    std::string text;    // device name, settings text or bytes written
    int16_t result = 0;
};

struct FakePlatform {
    // clock
    Micros now = At(12, 0, 0, 0);
    Micros stepPerReading = 100;  // keeps busy loops moving
    int clockReadings = 0;

    // sleeps and port waits, planned as the real backends plan them
    Micros timerTick = 0;         // 0: a timer wakes when asked; else it lasts whole ticks
    int earlyWakes = 0;           // so many next sleeps and waits return two hundredths early
    int sleeps = 0;               // SleepUntilHundredth calls
    int portWaits = 0;            // WaitComm calls
    int timerSleeps = 0;          // timer sleeps inside them (each a wake-up)
    int flushes = 0;              // FlushComm calls
    std::vector<int32_t> sleepTargets;  // the hundredth of each SleepUntilHundredth and WaitComm
    std::vector<Micros> takenAt;  // when each byte was read
    // One letter per call, in order: c clock reading, s sleep, w port wait,
    // r read that took a byte, - read that found none, e read error, f flush, x write.
    std::string trace;

    // port
    int16_t openResult = 0;       // what OpenComm returns
    int16_t buildResult = 0;
    std::deque<ScriptedByte> input;
    std::string written;          // every byte written, in order
    FaultPlan readFaults, writeFaults;
    int reads = 0;
    int readsWithNothing = 0;
    int closeCount = 0;
    std::vector<platform::DCB> states;  // every DCB handed to SetCommState
    std::vector<Event> events;
    std::function<void()> onOpen;        // runs inside OpenComm
    std::function<void(const std::string&)> onWrite;  // runs after bytes were written
    std::function<void()> onClose;       // runs inside CloseComm
    std::function<void()> onClockRead;   // runs at every clock reading, before the step

    // Queues text so that its first byte waits from `at` on and each next
    // byte `spacing` later (1040 us is one byte at 9600 baud).
    void Reply(const std::string& text, Micros at, Micros spacing = 0);
    void ReplyNow(const std::string& text) { Reply(text, now); }
    std::vector<Event> EventsOf(Event::Kind kind) const;
    // Bytes that wait now (their time has come).
    std::size_t Waiting() const;
};

// One timer of the fake's tick for tick 15.625 ms: Windows' default.
inline constexpr Micros WINDOWS_TICK = 15'625;

// The one fake platform the process uses; Reset() gives a fresh one.
FakePlatform& Fake();
void Reset();

}  // namespace acqdrv::fake
