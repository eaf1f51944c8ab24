// The fake platform linked into the unit tests in place of a real backend.
#include "fakes/fake_platform.h"

#include <cstring>

#include "platform/clock.h"
#include "platform/comm.h"

namespace acqdrv::fake {

namespace {
FakePlatform g_fake;
}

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

FakePlatform& Fake() { return g_fake; }
void Reset() { g_fake = FakePlatform{}; }

}  // namespace acqdrv::fake

namespace acqdrv::platform {

using fake::Event;
using fake::g_fake;

int16_t OpenComm(const char* deviceName, uint16_t, uint16_t) {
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
    if (g_fake.readFaults.fires()) {
        result = g_fake.readFaults.error;
    } else if (id < 0) {
        result = COMM_ERR_BAD_ID;
    } else if (count > 0 && !g_fake.input.empty() && g_fake.input.front().at <= g_fake.now) {
        buffer[0] = g_fake.input.front().byte;
        g_fake.input.pop_front();
        result = 1;
    } else {
        ++g_fake.readsWithNothing;
    }
    return result;
}

int16_t WriteComm(int16_t id, const char* buffer, int16_t count) {
    int16_t result = count;
    if (g_fake.writeFaults.fires())
        result = g_fake.writeFaults.error;
    else if (id < 0)
        result = COMM_ERR_BAD_ID;
    else
        g_fake.written.append(buffer, static_cast<std::size_t>(count));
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
    if (g_fake.onClockRead) g_fake.onClockRead();
    fake::Micros t = g_fake.now % fake::MICROS_PER_DAY;
    int64_t centis = t / 10'000;
    *hundredths = static_cast<uint16_t>(centis % 100);
    *seconds = static_cast<uint16_t>((centis / 100) % 60);
    *minutes = static_cast<uint16_t>((centis / 6000) % 60);
    *hours = static_cast<uint16_t>(centis / 360000);
    ++g_fake.clockReadings;
    g_fake.now += g_fake.stepPerReading;
}

}  // namespace acqdrv::platform
