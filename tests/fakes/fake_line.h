// A test backend under the COM door (platform/comm_door.cpp): scripted
// devices behind the device line, scripted servers behind the sockets, the
// environment's port map, and a clock that moves only when something sleeps
// or waits, so that a test sees exactly how long each call would have waited.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/comm.h"

namespace acqdrv::fakeline {

// A device a map entry may name.
struct Device {
    bool present = true;       // false: opening it finds nothing there
    int16_t heldCode = 0;      // non-zero: opening it fails with this (held, denied)
    bool hungUp = false;       // the open line fails at its next use
    uint32_t refusedRate = 0;  // the driver refuses this rate, at opening and applying
    int writeRoom = -1;        // bytes the system queue takes from now on; -1: all
    std::deque<char> input;    // what waits to be taken in
    std::string written;
    std::vector<platform::DCB> openedWith;  // the settings of every opening
    std::vector<platform::DCB> applied;     // every DCB applied while open
    int releases = 0;
};

// A server a socket:// entry may name, by its port number.
struct Server {
    enum class Accepts { Refuses, Never, AtOnce } accepts = Accepts::AtOnce;
    bool reads = true;  // false: its receive queue is full, a send takes nothing
    int room = -1;      // bytes its queues take from now on; -1: all
    std::string received;
};

struct FakeLine {
    int64_t nowNs = 12LL * 3600 * 1'000'000'000;  // the time of day, and the monotonic clock
    int64_t sleptNs = 0;     // every sleep and wait, added up
    int sleeps = 0;          // how many there were
    std::map<std::string, std::string> environment;
    std::map<std::string, Device> devices;
    std::map<uint16_t, Server> servers;
    int opens = 0;           // DeviceOpen calls
    std::string slotName[2]; // the device open on each slot, or empty

    // Moves the clock on by ns, as a sleep of that long would.
    void Pass(int64_t ns);
};

FakeLine& Fake();
// The device open on slot, or nullptr.
Device* DeviceOnSlot(int slot);
// A fresh fake. The door's table is the process's: each test closes its ports.
void Reset();

}  // namespace acqdrv::fakeline
