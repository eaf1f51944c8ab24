// The COM functions of comm.h, written once for every system: the table's
// lock, the checks of every call, the port map, the rules of a port that is
// down, and the choice, made once when a port opens, between the device line
// a backend provides (device_line.h) and the network line (net_line.h).
//
// Where the ports are: COM1 is what the environment variable ACQDRV_COM1
// names, COM2 what ACQDRV_COM2 names, read when OpenComm runs; the system's
// default device when unset or empty (DefaultDeviceName). An entry
// "rfc2217://HOST:PORT" or "socket://HOST:PORT" names a device on another
// machine behind a server, and the port runs over the network line; any other
// entry is the backend's to open. An entry longer than PORT_NAME_CAPACITY
// gives COMM_ERR_PATH_TOO_LONG for good. No other device name is known.
//
// The rules of a port (port_table.h), the same on every system and both lines:
// - A port the library asked for stays wanted until CloseComm, open or not,
//   and the value OpenComm gave keeps naming it: the library never opens a
//   port again and passes that value to every later call.
// - A port that is not open (never opened, or its line failed) is tried
//   again by ReadComm, WaitComm, WriteComm and SetCommState: at once after
//   its line failed, then at most once every REOPEN_INTERVAL_NS, with the
//   last settings given to SetCommState. A write that finds the line failed
//   writes its bytes again to the port it reopens at once. Until it opens,
//   those calls return why it is down.
// - Settings the system refuses are neither applied nor kept: the port runs,
//   and opens again, as before. Settings that are not refused are kept, also
//   when the port is down or its line fails while they are applied.
// - A wait on a port that is down sleeps until its time or the port's next
//   try, whichever is first.
// - A command never waits for a line that does not take it now: it is
//   dropped, and the call gives COMM_ERR_TX_FULL at once; the rest of one
//   the line took only the start of goes first at the next call (the write
//   rules of port_table.h).
//
// A forked child shares the parent's open devices and connections. The child
// lets go of its copies without touching them, and its ports are held by
// another program, the parent: its calls find them so, and its exit releases
// nothing.
#include "platform/comm.h"
#include "platform/device_line.h"
#include "platform/local_clock.h"
#include "platform/net/net_line.h"
#include "platform/port_table.h"
#include "platform/net/port_url.h"
#include "platform/wait_plan.h"

#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

namespace acqdrv::platform {

namespace {

constexpr const char* PORT_VARIABLES[PORT_COUNT] = {"ACQDRV_COM1", "ACQDRV_COM2"};

// A read takes in at once this much of what the line holds: a tty hands out
// its line discipline's 4 KiB at a time, so a backlog of tens of KiB costs a
// few system calls, not one per byte.
constexpr int READ_CHUNK = 4096;

struct LineMethods;

// What the door knows of a port beyond the table's entry.
struct Line {
    const LineMethods* methods = nullptr;  // the device line or the network line
    char name[PORT_NAME_CAPACITY + 1] = {}; // the map entry, fixed at OpenComm
    bool open = false;                      // the device is open (device line only)
    uint32_t openings = 0;                  // device openings so far: a wait sees a reopen
    uint16_t inQueueSize = 0;
    uint16_t outQueueSize = 0;
    NetLine net;
    char held[READ_CHUNK] = {};             // taken in from the device, not yet handed out
    int heldFrom = 0;                       // the next byte of held to hand out
    int heldTo = 0;                         // the end of what held holds
    char unsent[UNSENT_CAPACITY] = {};      // the rest of a command the device took only the start of
    std::size_t unsentLength = 0;
};

using Port = PortTable<Line>::Port;

// One kind of line: what each COM function does on it once the door has
// found the port. Chosen when the port opens, never asked again.
struct LineMethods {
    int16_t (*setState)(Port& port, const DCB& settings);
    int16_t (*read)(Port& port, char* buffer, int16_t count);
    int16_t (*wait)(Port& port, std::unique_lock<std::mutex>& guard, int32_t untilHundredthOfDay);
    int16_t (*flush)(Port& port);
    int16_t (*write)(Port& port, const char* buffer, int16_t count);
    void (*close)(Port& port);
    void (*forgetInChild)(Port& port);
};

// Set at compile time and with no destructor to run: the library opens its
// port from a load hook that may run before this file's dynamic initialisers,
// and may close it from an unload hook that runs after its static destructors.
constinit PortTable<Line> table;
static_assert(std::is_trivially_destructible_v<PortTable<Line>>);

// The table's lock, made at its first use and never destroyed, for the same
// reasons: not every thread library makes a mutex at compile time.
alignas(std::mutex) unsigned char lockStorage[sizeof(std::mutex)];
std::mutex& TableLock() {
    static std::mutex* const lock = new (lockStorage) std::mutex;
    return *lock;
}

bool forkHookInstalled = false;

int SlotOf(const Port& port) { return table.SlotOf(port); }

// Forgets what the port took in and did not hand out, and what it did not send.
void DropHeld(Line& line) {
    line.heldFrom = line.heldTo = 0;
    line.unsentLength = 0;
}

// A code with which the system refused settings, as opposed to a line that failed.
bool Refused(int16_t code) {
    return code == COMM_ERR_BAUD_RATE || code == COMM_ERR_BYTE_SIZE || code == COMM_ERR_DEFAULT;
}

// Sleeps, without the lock, until the hundredth or the port's next try,
// whichever is first. Returns why the port is down.
int16_t SleepWhileDown(Port& port, std::unique_lock<std::mutex>& guard, int32_t untilHundredthOfDay) {
    int64_t left = NsUntilHundredth(LocalNsOfDay(), untilHundredthOfDay);
    int64_t nextTry = NsUntilReopen(port, MonotonicNs());
    int16_t code = port.downCode;
    guard.unlock();
    SleepNs(left < nextTry ? left : nextTry);
    return code;
}

// --- the device line -------------------------------------------------------

// Marks an open device down after its line failed; the next call tries it
// again at once: an adapter replugged before the failure was seen is back
// already, and the command that follows must not be dropped.
int16_t TakeDown(Port& port, int16_t code) {
    DeviceRelease(SlotOf(port));
    port.line.open = false;
    DropHeld(port.line);
    return MarkDown(port, code, MonotonicNs(), NextTry::AtOnce);
}

// True when the device is open, opening it first when it is down and its
// last try lies REOPEN_INTERVAL_NS back.
bool EnsureOpen(Port& port) {
    Line& line = port.line;
    if (line.open) return true;
    // no name to try: the one mapped was too long to open
    if (port.downCode == COMM_ERR_PATH_TOO_LONG) return false;
    if (!ReopenDue(port, MonotonicNs())) return false;
    port.downCode = DeviceOpen(SlotOf(port), line.name, port.settings, line.inQueueSize, line.outQueueSize);
    line.open = port.downCode == 0;
    if (line.open) ++line.openings;
    DropHeld(line);
    return line.open;
}

// Hands the device what is held of a command it took only the start of, as
// far as it takes it now. Returns 1 when nothing is held any more, 0 when
// some still is, or a negative COMM_ERR_* (the port is then down).
int16_t SendUnsent(Port& port) {
    Line& line = port.line;
    if (line.unsentLength == 0) return 1;
    int16_t n = DeviceWrite(SlotOf(port), line.unsent, static_cast<int16_t>(line.unsentLength));
    if (n < 0) return TakeDown(port, n);
    std::size_t taken = static_cast<std::size_t>(n);
    std::memmove(line.unsent, line.unsent + taken, line.unsentLength - taken);
    line.unsentLength -= taken;
    return line.unsentLength == 0 ? 1 : 0;
}

// Takes in what the open device holds when nothing taken in before is left.
// Returns 1 when bytes are held, 0 when the line holds none, or a negative
// COMM_ERR_* (the port is then down). Never waits.
int16_t TakeIn(Port& port) {
    Line& line = port.line;
    if (line.heldFrom < line.heldTo) return 1;
    int16_t n = DeviceTakeIn(SlotOf(port), line.held, READ_CHUNK);
    if (n < 0) return TakeDown(port, n);
    line.heldFrom = 0;
    line.heldTo = n;
    return n > 0 ? 1 : 0;
}

int16_t DeviceSetState(Port& port, const DCB& settings) {
    int16_t code = DeviceCheck(settings);
    if (code != 0) return code;
    if (!port.line.open) {
        const DCB before = port.settings;
        // kept for the next opening, which applies them
        port.settings = settings;
        if (EnsureOpen(port)) return 0;
        // refused at the opening: the port opens again as it ran
        if (Refused(port.downCode)) port.settings = before;
        return port.downCode;
    }
    code = DeviceApply(SlotOf(port), settings);
    if (Refused(code)) return code;
    port.settings = settings;
    return code == 0 ? 0 : TakeDown(port, code);
}

int16_t DeviceRead(Port& port, char* buffer, int16_t count) {
    if (!EnsureOpen(port)) return port.downCode;
    if (int16_t sent = SendUnsent(port); sent < 0) return sent;
    int16_t held = TakeIn(port);
    if (held <= 0) return held;
    Line& line = port.line;
    int n = line.heldTo - line.heldFrom;
    if (n > count) n = count;
    std::memcpy(buffer, line.held + line.heldFrom, static_cast<std::size_t>(n));
    line.heldFrom += n;
    return static_cast<int16_t>(n);
}

// A wait on an open device, for WaitForHundredth: it takes in what the
// device holds at every look, and sleeps with the table unlocked, so that no
// other call waits on it meanwhile.
struct DeviceLineWait {
    Port& port;
    std::unique_lock<std::mutex>& guard;

    int64_t LocalNs() const { return LocalNsOfDay(); }
    int16_t Ready() {
        if (!port.line.open) return port.downCode;
        if (int16_t sent = SendUnsent(port); sent < 0) return sent;
        return TakeIn(port);
    }
    int16_t Sleep(int64_t ns) {
        const DeviceWatch watch = DeviceWatchOf(SlotOf(port));
        const uint32_t opening = port.line.openings;
        char byte = 0;
        guard.unlock();
        int16_t woken = DeviceSleep(watch, ns, &byte);
        guard.lock();
        // unless the device was closed or reopened meanwhile
        if (!port.line.open || port.line.openings != opening) return 0;
        // the line failed under the wait
        if (woken < 0) return TakeDown(port, woken);
        // the byte the wait took is the first of what the port holds (it held nothing)
        if (woken > 0) {
            port.line.held[0] = byte;
            port.line.heldFrom = 0;
            port.line.heldTo = 1;
        }
        return 0;
    }
    void GiveWay() const { platform::GiveWay(); }
};

int16_t DeviceWait(Port& port, std::unique_lock<std::mutex>& guard, int32_t untilHundredthOfDay) {
    if (!EnsureOpen(port)) return SleepWhileDown(port, guard, untilHundredthOfDay);
    DeviceLineWait wait{port, guard};
    return WaitForHundredth(wait, untilHundredthOfDay, DeviceWaitOverrunNs());
}

int16_t DeviceFlushInput(Port& port) {
    DropHeld(port.line);
    if (!port.line.open) return port.downCode;
    int16_t code = DeviceFlush(SlotOf(port));
    return code == 0 ? 0 : TakeDown(port, code);
}

// Writes a command to the open device by the write rules of port_table.h.
// Returns count, COMM_ERR_TX_FULL, or why the line failed (the port is then
// down).
int16_t WriteOnce(Port& port, const char* buffer, int16_t count) {
    Line& line = port.line;
    int16_t sent = SendUnsent(port);
    if (sent < 0) return sent;
    // the rest of an earlier command still waits: the line has stopped
    if (sent == 0) return COMM_ERR_TX_FULL;
    const std::size_t total = static_cast<std::size_t>(count);
    std::size_t done = 0;
    int64_t lastProgress = MonotonicNs();
    for (;;) {
        int16_t n = DeviceWrite(SlotOf(port), buffer + done, static_cast<int16_t>(total - done));
        if (n < 0) return TakeDown(port, n);
        if (n > 0) lastProgress = MonotonicNs();
        done += static_cast<std::size_t>(n);
        if (done == total) return count;
        // a line that took nothing of this command has stopped: it is dropped whole
        if (done == 0) return COMM_ERR_TX_FULL;
        // the rest of a command goes first at the port's next call
        if (total <= SHORT_WRITE_BYTES) {
            std::memcpy(line.unsent, buffer + done, total - done);
            line.unsentLength = total - done;
            return count;
        }
        // a longer text waits while the line drains
        if (MonotonicNs() - lastProgress >= WRITE_STALL_NS) return COMM_ERR_TX_FULL;
        SleepNs(WRITE_POLL_NS);
    }
}

int16_t DeviceWriteCommand(Port& port, const char* buffer, int16_t count) {
    if (!EnsureOpen(port)) return port.downCode;
    int16_t written = WriteOnce(port, buffer, count);
    // this write found the line failed: what it wrote went nowhere, and a
    // device replugged behind the same name takes the whole command again
    if (written < 0 && !port.line.open && EnsureOpen(port)) written = WriteOnce(port, buffer, count);
    return written;
}

void DeviceClose(Port& port) {
    if (port.line.open) DeviceRelease(SlotOf(port));
    port.line.open = false;
}

void DeviceForget(Port& port) {
    if (!port.line.open) return;
    DeviceForgetInChild(SlotOf(port));
    port.line.open = false;
    MarkDown(port, COMM_ERR_OPEN, MonotonicNs(), NextTry::AfterInterval);
}

constexpr LineMethods DEVICE_LINE = {
    DeviceSetState, DeviceRead, DeviceWait, DeviceFlushInput, DeviceWriteCommand, DeviceClose, DeviceForget,
};

// --- the network line ------------------------------------------------------

int16_t NetworkSetState(Port& port, const DCB& settings) { return NetSetState(port, port.line.net, settings); }

int16_t NetworkRead(Port& port, char* buffer, int16_t count) { return NetRead(port, port.line.net, buffer, count); }

int16_t NetworkWait(Port& port, std::unique_lock<std::mutex>& /*guard*/, int32_t untilHundredthOfDay) {
    static const NetWaitClock NET_CLOCK{LocalNsOfDay, SleepNs, SocketWaitOverrunNs()};
    return NetWait(port, port.line.net, untilHundredthOfDay, NET_CLOCK);
}

int16_t NetworkFlush(Port& port) { return NetFlush(port, port.line.net); }

int16_t NetworkWrite(Port& port, const char* buffer, int16_t count) {
    return NetWrite(port, port.line.net, buffer, count);
}

void NetworkClose(Port& port) { NetClose(port.line.net); }

void NetworkForget(Port& port) { NetForgetInChild(port, port.line.net); }

constexpr LineMethods NETWORK_LINE = {
    NetworkSetState, NetworkRead, NetworkWait, NetworkFlush, NetworkWrite, NetworkClose, NetworkForget,
};

// --- the door ----------------------------------------------------------------

// In a forked child, with the forking thread alone. The table's mutex is
// fresh, as a thread of the parent may have held it.
void ForgetPortsInChild() {
    new (&TableLock()) std::mutex;
    for (Port& port : table.ports) {
        if (port.line.methods != nullptr) port.line.methods->forgetInChild(port);
    }
}

// The slot's map entry into name, the default device when there is none.
// False when the entry is too long to open.
bool ReadPortMap(int slot, char* name) {
    std::size_t length = EnvironmentValue(PORT_VARIABLES[slot], name, PORT_NAME_CAPACITY);
    if (length > PORT_NAME_CAPACITY) {
        name[0] = '\0';
        return false;
    }
    if (length == 0) std::strcpy(name, DefaultDeviceName(slot));
    return true;
}

}  // namespace

int16_t OpenComm(const char* deviceName, uint16_t inQueueSize, uint16_t outQueueSize) {
    std::lock_guard<std::mutex> guard(TableLock());
    if (!forkHookInstalled) forkHookInstalled = RunInForkedChild(ForgetPortsInChild);
    int16_t slot = table.SlotToOpen(deviceName, inQueueSize, outQueueSize);
    if (slot < 0) return slot;

    Port& port = table.ports[slot];
    Line& line = port.line;
    char* name = line.name;
    const bool mapped = ReadPortMap(slot, name);
    const bool network = mapped && IsNetworkName(name);

    int16_t code = COMM_ERR_PATH_TOO_LONG;
    if (network) {
        port.settings = OPEN_SETTINGS;
        code = NetOpen(port, port.line.net, name, ConnectsAtOpen() ? NetStart::Now : NetStart::AtFirstUse);
    } else if (mapped) {
        code = DeviceOpen(slot, name, OPEN_SETTINGS, inQueueSize, outQueueSize);
    }
    int16_t handle = table.Claim(slot, code, MonotonicNs());
    // the code names the other port already: this one is not taken
    if (!port.wanted) {
        if (network) NetClose(port.line.net);
        return handle;
    }
    line.methods = network ? &NETWORK_LINE : &DEVICE_LINE;
    line.open = !network && code == 0;
    if (line.open) ++line.openings;
    line.inQueueSize = inQueueSize;
    line.outQueueSize = outQueueSize;
    DropHeld(line);
    return handle;
}

int16_t SetCommState(const DCB* dcb) {
    if (dcb == nullptr) return COMM_ERR_DEFAULT;
    std::lock_guard<std::mutex> guard(TableLock());
    Port* port = table.WithIdByte(dcb->Id);
    if (port == nullptr) return COMM_ERR_BAD_ID;
    return port->line.methods->setState(*port, *dcb);
}

int16_t ReadComm(int16_t id, char* buffer, int16_t count) {
    std::lock_guard<std::mutex> guard(TableLock());
    Port* port = table.WithHandle(id);
    if (port == nullptr) return COMM_ERR_BAD_ID;
    if (buffer == nullptr || count <= 0) return 0;
    return port->line.methods->read(*port, buffer, count);
}

int16_t WaitComm(int16_t id, int32_t untilHundredthOfDay) {
    std::unique_lock<std::mutex> guard(TableLock());
    Port* port = table.WithHandle(id);
    if (port == nullptr) {
        guard.unlock();
        SleepUntilHundredth(untilHundredthOfDay);
        return COMM_ERR_BAD_ID;
    }
    return port->line.methods->wait(*port, guard, untilHundredthOfDay);
}

int16_t FlushComm(int16_t id, int16_t queue) {
    std::lock_guard<std::mutex> guard(TableLock());
    Port* port = table.WithHandle(id);
    if (port == nullptr) return COMM_ERR_BAD_ID;
    if (queue != COMM_RECEIVE_QUEUE) return COMM_ERR_DEFAULT;
    return port->line.methods->flush(*port);
}

int16_t WriteComm(int16_t id, const char* buffer, int16_t count) {
    std::lock_guard<std::mutex> guard(TableLock());
    Port* port = table.WithHandle(id);
    if (port == nullptr) return COMM_ERR_BAD_ID;
    if (buffer == nullptr || count <= 0) return 0;
    return port->line.methods->write(*port, buffer, count);
}

int16_t CloseComm(int16_t id) {
    std::lock_guard<std::mutex> guard(TableLock());
    Port* port = table.WithHandle(id);
    if (port == nullptr) return COMM_ERR_BAD_ID;
    port->line.methods->close(*port);
    port->wanted = false;
    DropHeld(port->line);
    return 0;
}

}  // namespace acqdrv::platform
