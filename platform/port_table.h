// The COM-port bookkeeping, the same on every system: which name is which
// slot, what OpenComm returned for a port, why a port is down and when it was
// last tried, the settings it runs with, and how a write waits. Includes
// nothing of the OS: the COM door (comm_door.cpp) adds its line state as a
// port's Line, and the network line keeps its own beside an entry.
//
// The rules it keeps, the same on every system:
// - A port the library asked for stays wanted until CloseComm, open or not.
// - An open port has its slot as id, 0 (COM1) or 1 (COM2), so the low 8 bits
//   that the library copies into DCB.Id name it too.
// - An OpenComm that cannot open the device returns the error code, and the
//   port is then known under that code; but a code names one port only: when
//   the other port already answers to it, the second port is not taken.
// - A port that is down is tried again at most once every REOPEN_INTERVAL_NS.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/comm.h"

namespace acqdrv::platform {

// COM1 and COM2, in slots 0 and 1.
inline constexpr int PORT_COUNT = 2;

inline constexpr int64_t NS_PER_MS = 1'000'000;
// A port that is down is tried this often at most: a replugged adapter is back
// well within a reading's one-second reply time, and the tries cost little.
inline constexpr int64_t REOPEN_INTERVAL_NS = 100 * NS_PER_MS;

// How a write of either line waits, the same on every system:
// - A write of at most SHORT_WRITE_BYTES bytes (every command of the
//   library) never waits for the line. One whose line takes no byte now gives up at
//   once (COMM_ERR_TX_FULL): the line has stopped, and the command is
//   dropped whole. One whose line takes only its first bytes is done: the
//   rest is held, and goes first at the port's next call, so that a command
//   reaches the line whole and before the next. While such a rest is held
//   and the line takes it not, every write gives up at once.
// - A longer text waits for room while the line drains, looking again every
//   WRITE_POLL_NS, and gives up when the line takes no byte for
//   WRITE_STALL_NS: twice the time one character takes at the slowest rate,
//   110 baud.
// A text of the library is 255 characters at most.
inline constexpr std::size_t SHORT_WRITE_BYTES = 256;
// What a line holds of a short write's rest: every byte may go doubled (Telnet).
inline constexpr std::size_t UNSENT_CAPACITY = 2 * SHORT_WRITE_BYTES;
inline constexpr int64_t WRITE_STALL_NS = 200 * NS_PER_MS;
inline constexpr int64_t WRITE_POLL_NS = 1 * NS_PER_MS;

// The line a port runs with from its opening until SetCommState: the device's.
inline constexpr DCB OPEN_SETTINGS = {0, 9600, 8, PARITY_NONE, STOP_BITS_1};

// The slot of a device name: "COM1" or "COM2" with its ASCII letters in any
// case. Returns 0 or 1, or -1 for any other name and for nullptr.
//   "COM1" -> 0;  "com2" -> 1;  "cOm1" -> 0
//   "COM3" -> -1;  "COM1:" -> -1;  "COM" -> -1;  "" -> -1
int SlotForName(const char* deviceName);

// Checks the line fields of settings as far as that needs no port or driver.
// Returns 0, or in this order: COMM_ERR_BYTE_SIZE for data bits outside 5 to
// 8, COMM_ERR_DEFAULT for a parity or stop-bit code it does not know,
// COMM_ERR_BAUD_RATE for a rate of 0. Whether the rate runs is the driver's to
// say. (The POSIX backend's termios mapping makes a fuller check of its own.)
//   9600, 8, PARITY_NONE, STOP_BITS_1  -> 0
//   9600, 9, PARITY_NONE, STOP_BITS_1  -> COMM_ERR_BYTE_SIZE
//   9600, 8, 5, STOP_BITS_1            -> COMM_ERR_DEFAULT (no parity code 5)
//   9600, 8, PARITY_NONE, 3            -> COMM_ERR_DEFAULT (no stop-bit code 3)
//   0, 8, PARITY_NONE, STOP_BITS_1     -> COMM_ERR_BAUD_RATE
int16_t CheckSettings(const DCB& settings);

// What is known of a port on any system.
struct PortEntry {
    bool wanted = false;                  // OpenComm named it, CloseComm has not yet
    int16_t handle = 0;                   // what OpenComm returned: the id or the error code
    int16_t downCode = COMM_ERR_NOT_OPEN; // why it is down
    int64_t lastTryNs = 0;                // last open attempt, on the backend's monotonic clock
    DCB settings = OPEN_SETTINGS;         // applied at every opening
};

// When a port whose line failed is tried again.
enum class NextTry {
    AtOnce,         // by the very next call
    AfterInterval,  // REOPEN_INTERVAL_NS after the failure
};

// For a port that is down: true when its last try lies REOPEN_INTERVAL_NS or
// more before nowNs, and then nowNs becomes its last try. Touches nothing else.
bool ReopenDue(PortEntry& port, int64_t nowNs);

// For a port that is down: nanoseconds from nowNs until ReopenDue holds,
// 0 when it holds already. Touches nothing.
int64_t NsUntilReopen(const PortEntry& port, int64_t nowNs);

// Records that the line of an open port failed with code at nowNs, and when it
// is to be tried again. Returns code. The backend closes the device itself.
int16_t MarkDown(PortEntry& port, int16_t code, int64_t nowNs, NextTry next);

// The ports with the state Line of each. Whoever keeps a table holds a
// lock of its own through every call that looks at it or a port in it.
template <typename Line>
struct PortTable {
    struct Port : PortEntry {
        Line line;
    };

    Port ports[PORT_COUNT];

    // OpenComm's checks before it tries a device. Returns the slot to open,
    // or COMM_ERR_NOT_OPEN for a name of no port, COMM_ERR_MEMORY for a queue
    // size of 0 (the system keeps its own queues: 0 is all it cannot honour),
    // COMM_ERR_OPEN for a port that is wanted already (it is left alone).
    int16_t SlotToOpen(const char* deviceName, uint16_t inQueueSize, uint16_t outQueueSize) {
        int slot = SlotForName(deviceName);
        if (slot < 0) return COMM_ERR_NOT_OPEN;
        if (inQueueSize == 0 || outQueueSize == 0) return COMM_ERR_MEMORY;
        if (ports[slot].wanted) return COMM_ERR_OPEN;
        return static_cast<int16_t>(slot);
    }

    // Records what OpenComm found for slot: openCode 0 (open) or why it could
    // not open, at nowNs. Returns what OpenComm returns: the slot, or openCode.
    // Takes the port (wanted, with OPEN_SETTINGS) unless openCode already
    // names the other port; then it leaves the port untouched and not wanted.
    int16_t Claim(int slot, int16_t openCode, int64_t nowNs) {
        int16_t handle = openCode == 0 ? static_cast<int16_t>(slot) : openCode;
        // an error code that already names the other port cannot name this one too
        if (openCode != 0 && WithHandle(handle) != nullptr) return handle;
        PortEntry& port = ports[slot];
        port.wanted = true;
        port.handle = handle;
        port.downCode = openCode;
        port.lastTryNs = nowNs;
        port.settings = OPEN_SETTINGS;
        return handle;
    }

    // The wanted port that OpenComm returned id for, or nullptr.
    Port* WithHandle(int16_t id) {
        for (Port& port : ports) {
            if (port.wanted && port.handle == id) return &port;
        }
        return nullptr;
    }

    // The wanted port whose handle has the low 8 bits idByte (a DCB.Id), or nullptr.
    Port* WithIdByte(uint8_t idByte) {
        for (Port& port : ports) {
            if (port.wanted && static_cast<uint8_t>(port.handle) == idByte) return &port;
        }
        return nullptr;
    }

    int SlotOf(const Port& port) const { return static_cast<int>(&port - ports); }
};

}  // namespace acqdrv::platform
