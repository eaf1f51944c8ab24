// The COM ports on Windows: COM1 and COM2 opened as the devices \\.\COM1 and
// \\.\COM2, taken exclusively, run binary with no flow control, read without
// waiting, waited on with an overlapped read of one byte beside the clock's
// timer, and opened again after the device went away.
//
// Ids: an open port has the id 0 (COM1) or 1 (COM2), so its low 8 bits, which
// the library copies into DCB.Id, name it too.
//
// A port the library asked for stays wanted until CloseComm, even when it is
// not open, as on the other systems: the library never opens a port again and
// passes the value that OpenComm gave it to every later call.
// - OpenComm that cannot open the device (missing, held by another program,
//   access denied) returns the usual negative code, and the port is then
//   known under that code: ReadComm, WriteComm and CloseComm with the code,
//   and SetCommState with its low 8 bits, act on it. A code names one port
//   only: when the other port already answers to the same code, the second
//   failure is a plain error and nothing is tried again for it.
// - A port that is open keeps its id 0 or 1 for good, through any failure.
// - A port that is not open (never opened, or its device failed, as a USB
//   adapter does when it is pulled) is tried again by ReadComm, WriteComm and
//   SetCommState, at most once every REOPEN_INTERVAL_NS, with the last
//   settings given to SetCommState. Until it opens, those calls return why it
//   is down.
// While a port is wanted, naming it again gives COMM_ERR_OPEN and disturbs
// nothing; only CloseComm gives a port up.
//
// A port whose environment variable (ACQDRV_COM1, ACQDRV_COM2) holds
// "rfc2217://HOST:PORT" or "socket://HOST:PORT" names a device on another
// machine behind a ser2net server: it then runs over the network line
// (platform/net_line.h, its sockets in net_win32.cpp), under the same rules.
// Its first connect is made at its first read or write, so that nothing of
// Winsock runs while the system loads the library. Any other value, or none,
// leaves the port the system's device.
#include "platform/clock.h"
#include "platform/comm.h"
#include "platform/net_line.h"
#include "platform/port_table.h"
#include "platform/port_url.h"
#include "platform/wait_plan.h"
#include "platform/win32/local_clock.h"

#include <winsock2.h>
#include <windows.h>

// <windows.h> maps these names to its own A/W functions, and gives the
// PARITY_* names its own values; ours are meant here.
#undef BuildCommDCB
#undef SetCommState
#undef PARITY_NONE
#undef PARITY_ODD
#undef PARITY_EVEN
#undef PARITY_MARK
#undef PARITY_SPACE

#include <cstring>
#include <mutex>
#include <type_traits>

namespace acqdrv::platform {

namespace {

// The device paths: the "\\.\" form reaches the port even where the name
// COM1 has no DOS alias, and is the one form that works for COM10 and up.
constexpr const char* DEVICE_PATHS[PORT_COUNT] = {"\\\\.\\COM1", "\\\\.\\COM2"};
// The environment variables that may name a server instead.
constexpr const char* PORT_VARIABLES[PORT_COUNT] = {"ACQDRV_COM1", "ACQDRV_COM2"};
// The longest network port name read: the scheme, the longest host name and a port.
constexpr DWORD NET_NAME_CAPACITY = 300;

// A write gives up after this long plus WRITE_MS_PER_BYTE for each byte: one
// character takes 91 ms at the slowest rate, 110 baud, and the line has no
// flow control that could hold it back longer.
constexpr DWORD WRITE_TIMEOUT_BASE_MS = 200;
constexpr DWORD WRITE_MS_PER_BYTE = 100;

// A read takes in at once this much of what the driver holds, so that a
// backlog costs a few calls, not one per byte.
constexpr DWORD READ_CHUNK = 4096;
// How late a wait on the line may wake when its timer is coarse: the default
// tick, and a millisecond for Sleep's rounding.
constexpr int64_t COARSE_WAIT_OVERRUN_NS = 16'625'000;
// A read that finds nothing waits this long for its first byte: longer than
// any wait, which cancels it sooner.
constexpr DWORD WATCH_READ_TIMEOUT_MS = 2500;
// Where a driver's read ends at once even so, the wait looks again this soon:
// a byte still ends it within a millisecond, and the wait does not spin.
constexpr int64_t UNWAITED_READ_PAUSE_NS = 1'000'000;

// A port's device; the rest of what is known of it is in the shared port
// table, with its last try on GetTickCount64 (in nanoseconds). The device is
// opened for overlapped I/O, so that a wait for input can end on the timer.
struct ComLine {
    HANDLE device = INVALID_HANDLE_VALUE;  // INVALID_HANDLE_VALUE while the port is down
    uint16_t inQueueSize = 0;
    uint16_t outQueueSize = 0;
    bool network = false;  // the environment names a server: the port runs over net
    NetLine net;
    HANDLE ioDone = nullptr;    // event of the reads and writes, made once
    HANDLE received = nullptr;  // event of the input watch, made once
    char held[READ_CHUNK];      // taken in from the driver, not yet handed out
    DWORD heldFrom = 0;         // the next byte of held to hand out
    DWORD heldTo = 0;           // the end of what held holds
};

using Port = PortTable<ComLine>::Port;

// The ports have no destructor to run: the library closes its port from the
// process-detach hook, and the table must be whole whatever the run time has
// already taken down by then.
PortTable<ComLine> table;
static_assert(std::is_trivially_destructible_v<Port>);

// Forgets what was taken in, when the device is closed or reopened.
void ForgetInput(ComLine& line) { line.heldFrom = line.heldTo = 0; }

// The port's events, made at its first opening and kept for good.
bool HaveEvents(ComLine& line) {
    if (line.ioDone == nullptr) line.ioDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (line.received == nullptr) line.received = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return line.ioDone != nullptr && line.received != nullptr;
}

// The tick count, which never wraps in 64 bits, in the table's nanoseconds.
int64_t MonotonicNs() { return static_cast<int64_t>(GetTickCount64()) * NS_PER_MS; }

// The one place where a system error becomes one of our codes. On a line that
// was open every failure means the device failed or went away under us.
int16_t CommError(DWORD err, bool lineWasOpen) {
    if (lineWasOpen) return COMM_ERR_HARDWARE;
    switch (err) {
        case ERROR_SHARING_VIOLATION:  // another handle holds the device
        case ERROR_BUSY:
            return COMM_ERR_OPEN;
        case ERROR_ACCESS_DENIED:  // the serial driver's answer for a port in use
            return COMM_ERR_OPEN;
        case ERROR_PRIVILEGE_NOT_HELD:
        case ERROR_WRITE_PROTECT:
            return COMM_ERR_ACCESS;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_BAD_UNIT:
        case ERROR_NOT_READY:
        case ERROR_INVALID_FUNCTION:  // a device that is no serial port
        case ERROR_NOT_SUPPORTED:
            return COMM_ERR_NOT_OPEN;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_TOO_MANY_OPEN_FILES:
        case ERROR_NO_SYSTEM_RESOURCES:
            return COMM_ERR_MEMORY;
        case ERROR_INVALID_PARAMETER:  // the driver refused the line settings
            return COMM_ERR_BAUD_RATE;
        default:
            return COMM_ERR_HARDWARE;
    }
}

BYTE SystemParity(uint8_t parity) {
    switch (parity) {
        case PARITY_ODD: return ODDPARITY;
        case PARITY_EVEN: return EVENPARITY;
        case PARITY_MARK: return MARKPARITY;
        case PARITY_SPACE: return SPACEPARITY;
        default: return NOPARITY;
    }
}

BYTE SystemStopBits(uint8_t stopBits) {
    switch (stopBits) {
        case STOP_BITS_1_5: return ONE5STOPBITS;
        case STOP_BITS_2: return TWOSTOPBITS;
        default: return ONESTOPBIT;
    }
}

// Applies checked settings to an open device: the rate and framing, binary
// mode, no flow control of any kind, no character replacement, DTR and RTS
// raised as for any opened COM port. Returns 0 or a negative COMM_ERR_*;
// when the driver refuses, the device keeps its settings.
int16_t ApplySettings(HANDLE device, const DCB& settings) {
    ::DCB line{};
    line.DCBlength = sizeof line;
    if (!GetCommState(device, &line)) return CommError(GetLastError(), true);
    line.BaudRate = settings.BaudRate;
    line.ByteSize = settings.ByteSize;
    line.Parity = SystemParity(settings.Parity);
    line.StopBits = SystemStopBits(settings.StopBits);
    line.fBinary = TRUE;
    line.fParity = settings.Parity != PARITY_NONE;
    line.fOutxCtsFlow = FALSE;
    line.fOutxDsrFlow = FALSE;
    line.fDtrControl = DTR_CONTROL_ENABLE;
    line.fDsrSensitivity = FALSE;
    line.fTXContinueOnXoff = TRUE;
    line.fOutX = FALSE;
    line.fInX = FALSE;
    line.fErrorChar = FALSE;
    line.fNull = FALSE;
    line.fRtsControl = RTS_CONTROL_ENABLE;
    // a line error must not stop all later reads and writes until cleared
    line.fAbortOnError = FALSE;
    if (!::SetCommState(device, &line)) return CommError(GetLastError(), false);
    return 0;
}

// A read hands back at once what the driver holds; one that finds nothing
// waits for the first byte (only the input watch makes such a read). Writes
// wait for the line only.
bool SetTimeouts(HANDLE device) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = WATCH_READ_TIMEOUT_MS;
    timeouts.WriteTotalTimeoutMultiplier = WRITE_MS_PER_BYTE;
    timeouts.WriteTotalTimeoutConstant = WRITE_TIMEOUT_BASE_MS;
    return SetCommTimeouts(device, &timeouts) != 0;
}

struct Opened {
    HANDLE device;  // INVALID_HANDLE_VALUE on failure
    int16_t code;   // 0, or why it failed
};

// Opens the slot's device for this program alone, with queues of the given
// sizes, settings and an empty input queue. Leaves nothing open when it fails.
// Never waits for the line.
Opened OpenDevice(int slot, const DCB& settings, DWORD inQueueSize, DWORD outQueueSize) {
    // sharing 0: no other handle may open the port while this one is open
    HANDLE device = CreateFileA(DEVICE_PATHS[slot], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) return {INVALID_HANDLE_VALUE, CommError(GetLastError(), false)};

    // the queue sizes are a recommendation to the driver: a refusal costs nothing
    SetupComm(device, inQueueSize, outQueueSize);
    int16_t code = SetTimeouts(device) ? 0 : CommError(GetLastError(), false);
    if (code == 0) code = ApplySettings(device, settings);
    if (code != 0) {
        CloseHandle(device);
        return {INVALID_HANDLE_VALUE, code};
    }
    // a port starts with an empty input queue, like a freshly opened COM port
    PurgeComm(device, PURGE_RXCLEAR | PURGE_RXABORT);
    return {device, 0};
}

// Marks an open port down after its line failed; later calls try it again.
int16_t TakeDown(Port& port, int16_t code) {
    CloseHandle(port.line.device);
    port.line.device = INVALID_HANDLE_VALUE;
    ForgetInput(port.line);
    return MarkDown(port, code, MonotonicNs(), NextTry::AfterInterval);
}

// True when the port is open, opening it first when it is down and its last
// try lies REOPEN_INTERVAL_NS back.
bool EnsureOpen(Port& port) {
    if (port.line.device != INVALID_HANDLE_VALUE) return true;
    if (!ReopenDue(port, MonotonicNs())) return false;
    if (!HaveEvents(port.line)) return false;
    Opened opened = OpenDevice(table.SlotOf(port), port.settings, port.line.inQueueSize, port.line.outQueueSize);
    port.line.device = opened.device;
    ForgetInput(port.line);
    port.downCode = opened.code;
    return opened.device != INVALID_HANDLE_VALUE;
}

// One overlapped read or write on the device, waited for to its end. A read
// asks only for bytes the driver holds, so it ends at once. Returns the
// bytes moved, or -1 with GetLastError() set.
long Transfer(ComLine& line, bool write, void* buffer, DWORD count) {
    OVERLAPPED io{};
    io.hEvent = line.ioDone;
    DWORD done = 0;
    BOOL ok = write ? WriteFile(line.device, buffer, count, &done, &io) : ReadFile(line.device, buffer, count, &done, &io);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(line.device, &io, &done, TRUE);
    return ok ? static_cast<long>(done) : -1;
}

// Takes in what the open port's driver holds, up to READ_CHUNK bytes, when
// nothing taken in before is left. Returns 1 when bytes are held, 0 when the
// driver holds none, or a negative COMM_ERR_* (the port is then down).
// Never waits for the line.
int16_t TakeIn(Port& port) {
    ComLine& line = port.line;
    if (line.heldFrom < line.heldTo) return 1;
    // what the driver holds: a read of more could stay pending until it comes
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(line.device, &errors, &status)) return TakeDown(port, CommError(GetLastError(), true));
    if (status.cbInQue == 0) return 0;
    long n = Transfer(line, false, line.held, status.cbInQue < READ_CHUNK ? status.cbInQue : READ_CHUNK);
    if (n < 0) return TakeDown(port, CommError(GetLastError(), true));
    line.heldFrom = 0;
    line.heldTo = static_cast<DWORD>(n);
    return n > 0 ? 1 : 0;
}

// Waits until the device receives a byte or ns have passed, whichever is
// first: an overlapped read of one byte (the port's time-outs make it wait
// for its first byte) beside the clock's timer, cancelled when the timer
// comes first. The read never outlives the call: nothing is left pending on
// a device that may be closed, nor in a library that may be unloaded. (Not
// WaitCommEvent: under Wine it runs on a thread of its own, which races with
// the loading of a DLL.) Returns 1 with the byte the read took in *byte, 0
// when none came, or a negative COMM_ERR_* when the device failed. The
// caller holds nothing locked.
int16_t WaitReceived(HANDLE received, HANDLE device, int64_t ns, char* byte) {
    ResetEvent(received);
    OVERLAPPED watch{};
    watch.hEvent = received;
    DWORD got = 0;
    BOOL ok = ReadFile(device, byte, 1, &got, &watch);
    bool pending = !ok && GetLastError() == ERROR_IO_PENDING;
    if (pending) {
        HANDLE handles[2] = {received, win32::Timer().handle};
        DWORD bound = static_cast<DWORD>(ns / 1'000'000) + 1;
        DWORD woke = win32::ArmTimer(ns) ? WaitForMultipleObjects(2, handles, FALSE, bound + 1000)
                                         : WaitForSingleObject(received, bound);
        // the time came first: a byte that came meanwhile is still taken
        if (woke != WAIT_OBJECT_0) CancelIo(device);
        ok = GetOverlappedResult(device, &watch, &got, TRUE);
        if (!ok && GetLastError() == ERROR_OPERATION_ABORTED) return 0;
    }
    if (!ok) return COMM_ERR_HARDWARE;
    // a driver that does not wait for the first byte is looked at again shortly
    if (!pending && got == 0) win32::SleepOnTimer(ns < UNWAITED_READ_PAUSE_NS ? ns : UNWAITED_READ_PAUSE_NS);
    return got == 1 ? 1 : 0;
}

// A wait on an open port, for WaitForHundredth: it takes in what the driver
// holds at every look, and sleeps with the table unlocked, so that no other
// call waits on it meanwhile.
struct LineWait {
    Port& port;
    std::unique_lock<std::mutex>& guard;

    int64_t LocalNs() const { return win32::LocalNsOfDay(); }
    int16_t Ready() {
        if (port.line.device == INVALID_HANDLE_VALUE) return port.downCode;
        return TakeIn(port);
    }
    int16_t Sleep(int64_t ns) {
        HANDLE device = port.line.device;
        HANDLE received = port.line.received;
        char byte = 0;
        guard.unlock();
        int16_t woken = WaitReceived(received, device, ns, &byte);
        guard.lock();
        // unless the device was closed or reopened meanwhile
        if (port.line.device != device) return 0;
        // the device failed under the wait
        if (woken < 0) return TakeDown(port, woken);
        // the byte the watch took is the first of what the port holds (it held nothing)
        if (woken > 0) {
            port.line.held[0] = byte;
            port.line.heldFrom = 0;
            port.line.heldTo = 1;
        }
        return 0;
    }
    void GiveWay() const { SwitchToThread(); }
};

// How late a wait may wake: the timer's overrun, or Sleep's where there is no timer.
int64_t WaitOverrunNs() {
    return win32::Timer().handle != nullptr ? win32::Timer().overrunNs : COARSE_WAIT_OVERRUN_NS;
}

}  // namespace

int16_t OpenComm(const char* deviceName, uint16_t inQueueSize, uint16_t outQueueSize) {
    std::lock_guard<std::mutex> guard(table.mutex);
    int16_t slot = table.SlotToOpen(deviceName, inQueueSize, outQueueSize);
    if (slot < 0) return slot;
    if (!HaveEvents(table.ports[slot].line)) return COMM_ERR_MEMORY;

    char name[NET_NAME_CAPACITY + 1] = {};
    DWORD length = GetEnvironmentVariableA(PORT_VARIABLES[slot], name, sizeof name);
    if (length > 0 && length <= NET_NAME_CAPACITY && IsNetworkName(name)) {
        Port& port = table.ports[slot];
        port.settings = OPEN_SETTINGS;
        int16_t code = NetOpen(port, port.line.net, name, NetStart::AtFirstUse);
        int16_t handle = table.Claim(slot, code, MonotonicNs());
        // the code names the other port already: this one is not taken
        if (!port.wanted) return handle;
        port.line.device = INVALID_HANDLE_VALUE;
        port.line.network = true;
        return handle;
    }

    Opened opened = OpenDevice(slot, OPEN_SETTINGS, inQueueSize, outQueueSize);
    int16_t handle = table.Claim(slot, opened.code, MonotonicNs());
    Port& port = table.ports[slot];
    // the code names the other port already: this one is not taken
    if (!port.wanted) return handle;
    port.line.device = opened.device;
    port.line.inQueueSize = inQueueSize;
    port.line.outQueueSize = outQueueSize;
    port.line.network = false;
    ForgetInput(port.line);
    return handle;
}

int16_t SetCommState(const DCB* dcb) {
    if (dcb == nullptr) return COMM_ERR_DEFAULT;
    std::lock_guard<std::mutex> guard(table.mutex);
    Port* port = table.WithIdByte(dcb->Id);
    if (port == nullptr) return COMM_ERR_BAD_ID;
    if (port->line.network) return NetSetState(*port, port->line.net, *dcb);

    int16_t code = CheckSettings(*dcb);
    if (code != 0) return code;
    if (port->line.device == INVALID_HANDLE_VALUE) {
        // kept for the next opening, which applies them
        port->settings = *dcb;
        return EnsureOpen(*port) ? 0 : port->downCode;
    }
    code = ApplySettings(port->line.device, *dcb);
    // refused settings leave the port as it runs, and are not kept
    if (code == 0) port->settings = *dcb;
    return code;
}

int16_t ReadComm(int16_t id, char* buffer, int16_t count) {
    std::lock_guard<std::mutex> guard(table.mutex);
    Port* port = table.WithHandle(id);
    if (port == nullptr) return COMM_ERR_BAD_ID;
    if (buffer == nullptr || count <= 0) return 0;
    if (port->line.network) return NetRead(*port, port->line.net, buffer, count);
    if (!EnsureOpen(*port)) return port->downCode;

    int16_t held = TakeIn(*port);
    if (held <= 0) return held;
    ComLine& line = port->line;
    DWORD n = line.heldTo - line.heldFrom;
    if (n > static_cast<DWORD>(count)) n = static_cast<DWORD>(count);
    std::memcpy(buffer, line.held + line.heldFrom, n);
    line.heldFrom += n;
    return static_cast<int16_t>(n);
}

int16_t WaitComm(int16_t id, int32_t untilHundredthOfDay) {
    std::unique_lock<std::mutex> guard(table.mutex);
    Port* port = table.WithHandle(id);
    if (port == nullptr) {
        guard.unlock();
        SleepUntilHundredth(untilHundredthOfDay);
        return COMM_ERR_BAD_ID;
    }
    if (port->line.network) {
        // a socket wait lasts whole timer ticks: only the high-resolution timer is finer
        static const NetWaitClock NET_CLOCK{win32::LocalNsOfDay, win32::SleepOnTimer, COARSE_WAIT_OVERRUN_NS};
        return NetWait(*port, port->line.net, untilHundredthOfDay, NET_CLOCK);
    }
    if (!EnsureOpen(*port)) {
        // a port that is down: sleep until the hundredth or its next try, whichever is first
        int64_t left = NsUntilHundredth(win32::LocalNsOfDay(), untilHundredthOfDay);
        int64_t nextTry = NsUntilReopen(*port, MonotonicNs());
        int16_t code = port->downCode;
        guard.unlock();
        win32::SleepOnTimer(left < nextTry ? left : nextTry);
        return code;
    }
    LineWait wait{*port, guard};
    return WaitForHundredth(wait, untilHundredthOfDay, WaitOverrunNs());
}

int16_t FlushComm(int16_t id, int16_t queue) {
    std::lock_guard<std::mutex> guard(table.mutex);
    Port* port = table.WithHandle(id);
    if (port == nullptr) return COMM_ERR_BAD_ID;
    if (queue != COMM_RECEIVE_QUEUE) return COMM_ERR_DEFAULT;
    if (port->line.network) return NetFlush(*port, port->line.net);
    port->line.heldFrom = port->line.heldTo = 0;
    if (port->line.device == INVALID_HANDLE_VALUE) return port->downCode;
    if (!PurgeComm(port->line.device, PURGE_RXCLEAR)) return TakeDown(*port, CommError(GetLastError(), true));
    return 0;
}

int16_t WriteComm(int16_t id, const char* buffer, int16_t count) {
    std::lock_guard<std::mutex> guard(table.mutex);
    Port* port = table.WithHandle(id);
    if (port == nullptr) return COMM_ERR_BAD_ID;
    if (buffer == nullptr || count <= 0) return 0;
    if (port->line.network) return NetWrite(*port, port->line.net, buffer, count);
    if (!EnsureOpen(*port)) return port->downCode;

    long done = Transfer(port->line, true, const_cast<char*>(buffer), static_cast<DWORD>(count));
    if (done < 0) {
        // a write the time-outs cut short reports its bytes, not a failure
        if (GetLastError() != ERROR_TIMEOUT && GetLastError() != ERROR_SEM_TIMEOUT) {
            return TakeDown(*port, CommError(GetLastError(), true));
        }
        done = 0;
    }
    // the write timed out: the line stopped taking bytes
    if (done < count) return COMM_ERR_TX_FULL;
    return count;
}

int16_t CloseComm(int16_t id) {
    std::lock_guard<std::mutex> guard(table.mutex);
    Port* port = table.WithHandle(id);
    if (port == nullptr) return COMM_ERR_BAD_ID;
    if (port->line.network) NetClose(port->line.net);
    if (port->line.device != INVALID_HANDLE_VALUE) CloseHandle(port->line.device);
    port->wanted = false;
    port->line.device = INVALID_HANDLE_VALUE;
    ForgetInput(port->line);
    return 0;
}

}  // namespace acqdrv::platform
