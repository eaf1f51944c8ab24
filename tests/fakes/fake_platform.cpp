// The fake platform linked into the unit tests in place of a real backend.
#include "fakes/fake_platform.h"

#include <cstring>

#include "platform/clock.h"
#include "platform/comm.h"
#include "platform/wait_plan.h"

namespace acqdrv::fake {

namespace {
// Answers the COM and clock calls from this one scripted object and records what was asked in
// counters, events and the trace. Input bytes carry the time they fall due, so a reply arrives
// simply because now has moved past it, by a clock reading, a sleep or a port wait. Sleeps and
// port waits share FakeWaitFor, which hands FakeWait to the platform's own WaitForHundredth. Hooks
// let a test act from inside a call, for instance by queueing a reply to a write.
FakePlatform g_fake;
}

// With countdown 3 two calls pass and the third fails. The count then drops to 0 and the plan is
// spent, or stays at 1 under keepFailing so that each later call fails too.
bool FaultPlan::fires() {
    if (countdown == 0) return false;
    if (countdown == 1) {
        if (!keepFailing) countdown = 0;
        return true;
    }
    --countdown;
    return false;
}

void FakePlatform::Reply(const std::string& text, Micros at, Micros spacing) {
    for (char c : text) {
        // Appended without sorting: queue replies in order of time, because Waiting and ReadComm
        // judge by the front of the queue.
        input.push_back({at, c});
        at += spacing;
    }
}

std::vector<Event> FakePlatform::EventsOf(Event::Kind kind) const {
    std::vector<Event> out;
    for (const Event& e : events)
        if (e.kind == kind) out.push_back(e);
    return out;
}

std::size_t FakePlatform::Waiting() const {
    std::size_t n = 0;
    for (const ScriptedByte& b : input) {
        // The first byte not yet due ends the count, even if a later entry were due.
        if (b.at > now) break;
        ++n;
    }
    return n;
}

FakePlatform& Fake() { return g_fake; }
void Reset() { g_fake = FakePlatform{}; }

namespace {

// A sleep or port wait on the fake clock, planned by the backends' own loop:
// a timer lasts what was asked, rounded up to whole ticks when the tick is
// coarse; a byte that arrives ends a port wait at once.
struct FakeWait {
    bool onPort;
    int64_t LocalNs() const { return g_fake.now % MICROS_PER_DAY * 1000; }
    int16_t Ready() const { return onPort && g_fake.Waiting() > 0 ? 1 : 0; }
    int16_t Sleep(int64_t ns) {
        ++g_fake.timerSleeps;
        // Rounded up to whole microseconds, so 1500 ns lasts 2 and a wait never ends short of its
        // target by rounding.
        Micros lasts = (ns + 999) / 1000;
        // The length is rounded, not the end time: with a tick of 15625, a sleep of 20000 lasts
        // 31250 wherever it starts.
        if (g_fake.timerTick > 0) lasts = (lasts + g_fake.timerTick - 1) / g_fake.timerTick * g_fake.timerTick;
        Micros end = g_fake.now + lasts;
        // a byte due before the timer wakes the wait when it arrives
        if (onPort && !g_fake.input.empty() && g_fake.input.front().at < end) {
            // A byte already due leaves the clock alone; one due at 300 in a wait from 100 to 1000
            // stops it at 300.
            if (g_fake.input.front().at > g_fake.now) g_fake.now = g_fake.input.front().at;
            return 0;
        }
        g_fake.now = end;
        return 0;
    }
    // Moves at least one microsecond even when readings are free, or a loop that only gives way
    // would never end.
    void GiveWay() { g_fake.now += g_fake.stepPerReading > 0 ? g_fake.stepPerReading : 1; }
};

int16_t FakeWaitFor(bool onPort, int32_t target) {
    // Recorded before an early wake shifts the target, so tests see the hundredth that was asked
    // for.
    g_fake.sleepTargets.push_back(target);
    FakeWait wait{onPort};
    // a signal, say: the call returns two hundredths before its hundredth
    if (g_fake.earlyWakes > 0) {
        --g_fake.earlyWakes;
        // Adding a day first keeps the value from going negative: target 1 becomes the last
        // hundredth of the day before.
        target = (target + platform::HUNDREDTHS_PER_DAY - 2) % platform::HUNDREDTHS_PER_DAY;
    }
    return platform::WaitForHundredth(wait, target, g_fake.timerTick * 1000);
}

}  // namespace

}  // namespace acqdrv::fake

namespace acqdrv::platform {

using fake::Event;
using fake::g_fake;

int16_t OpenComm(const char* deviceName, uint16_t, uint16_t) {
    // The event keeps the result as it stood before onOpen; a hook that changes openResult changes
    // what is returned.
    g_fake.events.push_back({Event::Open, g_fake.now, deviceName, g_fake.openResult});
    if (g_fake.onOpen) g_fake.onOpen();
    return g_fake.openResult;
}

int16_t BuildCommDCB(const char* settings, DCB* dcb) {
    g_fake.events.push_back({Event::Build, g_fake.now, settings, g_fake.buildResult});
    if (g_fake.buildResult == 0) {
        dcb->BaudRate = 9600;
        dcb->ByteSize = 8;
        dcb->Parity = PARITY_NONE;
        dcb->StopBits = STOP_BITS_1;
    }
    return g_fake.buildResult;
}

int16_t SetCommState(const DCB* dcb) {
    g_fake.states.push_back(*dcb);
    g_fake.events.push_back({Event::SetState, g_fake.now, std::to_string(dcb->Id), 0});
    return 0;
}

int16_t ReadComm(int16_t id, char* buffer, int16_t count) {
    int16_t result = 0;
    ++g_fake.reads;
    // Asked first, so every read uses up the countdown, one with a bad id included.
    if (g_fake.readFaults.fires()) {
        result = g_fake.readFaults.error;
        g_fake.trace += 'e';
    } else if (id < 0) {
        result = COMM_ERR_BAD_ID;
    } else if (count > 0 && !g_fake.input.empty() && g_fake.input.front().at <= g_fake.now) {
        buffer[0] = g_fake.input.front().byte;
        g_fake.input.pop_front();
        g_fake.takenAt.push_back(g_fake.now);
        g_fake.trace += 'r';
        result = 1;
    } else {
        ++g_fake.readsWithNothing;
        g_fake.trace += id < 0 ? 'e' : '-';
    }
    return result;
}

int16_t WaitComm(int16_t id, int32_t untilHundredthOfDay) {
    ++g_fake.portWaits;
    g_fake.trace += 'w';
    // an id of no port sleeps like the clock-only pause
    if (id < 0) {
        fake::FakeWaitFor(false, untilHundredthOfDay);
        return COMM_ERR_BAD_ID;
    }
    return fake::FakeWaitFor(true, untilHundredthOfDay);
}

int16_t FlushComm(int16_t id, int16_t queue) {
    ++g_fake.flushes;
    g_fake.trace += 'f';
    if (id < 0) return COMM_ERR_BAD_ID;
    if (queue != COMM_RECEIVE_QUEUE) return COMM_ERR_DEFAULT;
    // Only bytes already due are dropped; the rest of a reply still on its way survives the flush.
    std::size_t waiting = g_fake.Waiting();
    g_fake.input.erase(g_fake.input.begin(), g_fake.input.begin() + static_cast<std::ptrdiff_t>(waiting));
    return 0;
}

int16_t WriteComm(int16_t id, const char* buffer, int16_t count) {
    int16_t result = count;
    if (g_fake.writeFaults.fires())
        result = g_fake.writeFaults.error;
    else if (id < 0)
        result = COMM_ERR_BAD_ID;
    else
        g_fake.written.append(buffer, static_cast<std::size_t>(count));
    g_fake.trace += 'x';
    // The event holds the bytes even when the write failed, whereas written and onWrite get them
    // only on success.
    std::string bytes(buffer, static_cast<std::size_t>(count));
    g_fake.events.push_back({Event::Write, g_fake.now, bytes, result});
    if (result == count && g_fake.onWrite) g_fake.onWrite(bytes);
    return result;
}

int16_t CloseComm(int16_t id) {
    ++g_fake.closeCount;
    g_fake.events.push_back({Event::Close, g_fake.now, std::to_string(id), 0});
    if (g_fake.onClose) g_fake.onClose();
    return id < 0 ? COMM_ERR_BAD_ID : 0;
}

void GetTimeOfDay(uint16_t* hours, uint16_t* minutes, uint16_t* seconds, uint16_t* hundredths) {
    // Runs before now is read, so a hook that moves the clock shows up in this very reading.
    if (g_fake.onClockRead) g_fake.onClockRead();
    fake::Micros t = g_fake.now % fake::MICROS_PER_DAY;
    // Noon gives 4320000 hundredths, and dividing by the 360000 in an hour gives 12.
    int64_t centis = t / 10'000;
    *hundredths = static_cast<uint16_t>(centis % 100);
    *seconds = static_cast<uint16_t>((centis / 100) % 60);
    *minutes = static_cast<uint16_t>((centis / 6000) % 60);
    *hours = static_cast<uint16_t>(centis / 360000);
    ++g_fake.clockReadings;
    g_fake.trace += 'c';
    // Stepping after the reading lets the first one show the exact start time.
    g_fake.now += g_fake.stepPerReading;
}

void SleepUntilHundredth(int32_t hundredthOfDay) {
    ++g_fake.sleeps;
    g_fake.trace += 's';
    fake::FakeWaitFor(false, hundredthOfDay);
}

}  // namespace acqdrv::platform
