// The device line: what a backend does with its system for a COM port whose
// map entry names a device of this machine (a tty, a Windows COM device).
// The COM functions of comm.h are written once above it (comm_door.cpp), with
// the port table's rules, the port map, the bytes taken in and not yet handed
// out, and the choice between a device line and a network line; a backend
// implements only these calls, its one error mapping and its clock
// (local_clock.h). A device is named by its port's slot, 0 (COM1) or 1
// (COM2); the backend keeps what it knows of the open device per slot.
//
// The door calls every function here with its table's lock held, except
// DeviceSleep, which it calls without the lock on what DeviceWatchOf gave.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/comm.h"

namespace acqdrv::platform {

// The longest port name a map entry may hold: the longest path Linux opens
// (PATH_MAX - 1); a Windows device name is far shorter.
inline constexpr std::size_t PORT_NAME_CAPACITY = 4095;

// The port map.

// The value of the environment variable, as this system gives it to a
// library: its length, 0 when it is unset or empty. The value and its
// terminator are copied into value only when the length is at most
// capacity. (A privileged POSIX host gets 0: see device_posix.cpp.)
std::size_t EnvironmentValue(const char* variable, char* value, std::size_t capacity);

// The device of slot when the map has no entry for it: "/dev/ttyS0" and
// "/dev/ttyS1" on POSIX, "COM1" and "COM2" on Windows.
const char* DefaultDeviceName(int slot);

// True when this system's network ports make their first connect at
// OpenComm; false when at the first read or write (Windows: no Winsock while
// the system loads the library).
bool ConnectsAtOpen();

// The device line.

// Whether this system can run settings at all, with no device: 0, or
// COMM_ERR_BYTE_SIZE, COMM_ERR_DEFAULT or COMM_ERR_BAUD_RATE. Touches nothing.
int16_t DeviceCheck(const DCB& settings);

// Opens name as slot's device, for this program alone, with the queue sizes
// (a recommendation), the settings and an empty input queue. Returns 0 or
// why it cannot (COMM_ERR_NOT_OPEN for a name that is no device of this
// system, COMM_ERR_OPEN for one held by another program, ...). Leaves
// nothing open when it fails. Never waits for the line.
int16_t DeviceOpen(int slot, const char* name, const DCB& settings, uint16_t inQueueSize, uint16_t outQueueSize);

// Applies checked settings to slot's open device. Returns 0; a refusal
// (COMM_ERR_BAUD_RATE, COMM_ERR_BYTE_SIZE, COMM_ERR_DEFAULT), and then the
// device runs as before; or COMM_ERR_HARDWARE when the line failed.
int16_t DeviceApply(int slot, const DCB& settings);

// Takes up to capacity bytes that slot's open device holds. Returns their
// count, 0 when none waits, or COMM_ERR_HARDWARE when the line failed.
// Never waits.
int16_t DeviceTakeIn(int slot, char* buffer, int capacity);

// What a wait on an open device sleeps on, taken under the lock.
struct DeviceWatch {
    intptr_t device;  // the descriptor or HANDLE
    intptr_t event;   // what the wait is signalled through, where the system needs one
};
DeviceWatch DeviceWatchOf(int slot);

// Sleeps until the device may hold a byte or ns have passed, whichever is
// first; a signal ends it early. May take one byte in itself (Windows reads
// it to wait for it): returns 1 with it in *byte, 0, or COMM_ERR_HARDWARE
// when the line failed or hung up. Called without the lock.
int16_t DeviceSleep(const DeviceWatch& watch, int64_t ns, char* byte);

// How late DeviceSleep may wake after the time it was given.
int64_t DeviceWaitOverrunNs();

// Hands up to count bytes to slot's open device without waiting for a line
// that does not take them. Returns how many the system took, 0 when its
// queue takes none now, or COMM_ERR_HARDWARE when the line failed. (Windows'
// driver ends a write when it has sent it: there a write lasts its bytes'
// time on the line, and gives up soon after on a line that has stopped.)
int16_t DeviceWrite(int slot, const char* buffer, int16_t count);

// Discards what slot's open device received, the system's buffers included.
// Returns 0 or COMM_ERR_HARDWARE. Never waits.
int16_t DeviceFlush(int slot);

// Gives slot's open device back as it was found (settings, lock) and closes
// it. Never waits long: what is still leaving the line is given a moment.
void DeviceRelease(int slot);

// In a forked child: closes the child's copy of slot's device without
// touching the device, whose lock, settings and open file stay the parent's.
void DeviceForgetInChild(int slot);

// Has inChild run in the child of every later fork, with the forking thread
// alone, where the system forks at all. Installed once, at the first OpenComm.
bool RunInForkedChild(void (*inChild)());

}  // namespace acqdrv::platform
