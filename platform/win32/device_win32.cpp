// The device line on Windows: a COM port opened in the device form
// (\\.\COMn), taken exclusively, run binary with no flow control, read
// without waiting, and waited on with an overlapped read of one byte beside
// the clock's timer. The door above it (comm_door.cpp) keeps the port's
// rules; this file does what the system does.
//
// The port map: ACQDRV_COM1 and ACQDRV_COM2 may name any COM port, COM1 to
// COM256 in any case or in the device form \\.\COMn; unset or empty, COM1
// and COM2. Any other name is no device here (COMM_ERR_NOT_OPEN, as a path
// that does not exist on Linux).
#include "platform/device_line.h"
#include "platform/local_clock.h"
#include "platform/port_table.h"
#include "platform/win32/com_name.h"
#include "platform/win32/errors.h"
#include "platform/win32/local_clock.h"

#include <winsock2.h>
#include <windows.h>

// <windows.h> gives the PARITY_* names its own values; ours are meant here.
#undef PARITY_NONE
#undef PARITY_ODD
#undef PARITY_EVEN
#undef PARITY_MARK
#undef PARITY_SPACE

#include <type_traits>

namespace acqdrv::platform {

namespace {

constexpr const char* DEFAULT_NAMES[PORT_COUNT] = {"COM1", "COM2"};

// A write of n bytes gives up after WRITE_MARGIN_MS and twice their time on
// the line: Windows' serial driver ends a write when it has sent it, so a
// line that moves ends it within the bytes' own time, and one that has
// stopped (no flow control holds it back) is given up soon after.
constexpr DWORD WRITE_MARGIN_MS = 20;

// How late a wait on the line may wake when its timer is coarse: the default
// tick, and a millisecond for Sleep's rounding.
constexpr int64_t COARSE_WAIT_OVERRUN_NS = 16'625'000;
// A read that finds nothing waits this long for its first byte: longer than
// any wait, which cancels it sooner.
constexpr DWORD WATCH_READ_TIMEOUT_MS = 2500;
// Where a driver's read ends at once even so, the wait looks again this soon:
// a byte still ends it within a millisecond, and the wait does not spin.
constexpr int64_t UNWAITED_READ_PAUSE_NS = 1'000'000;

// A slot's device, opened for overlapped I/O so that a wait for input can end
// on the timer.
struct ComDevice {
    HANDLE device = nullptr;    // nullptr while closed
    HANDLE ioDone = nullptr;    // event of the reads and writes, made once
    HANDLE received = nullptr;  // event of the input watch, made once
    bool stopped = false;       // the last write gave up with bytes still in the driver
};

// No destructor to run: the library closes its port from the process-detach
// hook, whatever the run time has already taken down by then.
ComDevice devices[PORT_COUNT];
static_assert(std::is_trivially_destructible_v<ComDevice>);

// The slot's events, made at its first opening and kept for good.
bool HaveEvents(ComDevice& com) {
    if (com.ioDone == nullptr) com.ioDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (com.received == nullptr) com.received = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return com.ioDone != nullptr && com.received != nullptr;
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

// Milliseconds one character takes on the line with settings, rounded up:
// start bit, data bits, parity bit, stop bits.
DWORD CharacterMs(const DCB& settings) {
    DWORD bits = 1 + settings.ByteSize + (settings.Parity != PARITY_NONE ? 1 : 0) + (settings.StopBits == STOP_BITS_1 ? 1 : 2);
    return (bits * 1000 + settings.BaudRate - 1) / settings.BaudRate;
}

// A read hands back at once what the driver holds; one that finds nothing
// waits for the first byte (only the input watch makes such a read). A write
// is given up after twice its bytes' time on the line and a margin.
bool SetTimeouts(HANDLE device, const DCB& settings) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = WATCH_READ_TIMEOUT_MS;
    timeouts.WriteTotalTimeoutMultiplier = 2 * CharacterMs(settings);
    timeouts.WriteTotalTimeoutConstant = WRITE_MARGIN_MS;
    return SetCommTimeouts(device, &timeouts) != 0;
}

// Applies checked settings to an open device: the rate and framing, binary
// mode, no flow control of any kind, no character replacement, DTR and RTS
// raised as for any opened COM port, and write time-outs for the rate.
// Returns 0 or a negative COMM_ERR_*; when the driver refuses, the device
// keeps its settings.
int16_t ApplySettings(HANDLE device, const DCB& settings) {
    ::DCB line{};
    line.DCBlength = sizeof line;
    if (!GetCommState(device, &line)) return CodeForError(GetLastError(), ErrorAt::OpenLine);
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
    if (!::SetCommState(device, &line)) return CodeForError(GetLastError(), ErrorAt::OpeningDevice);
    if (!SetTimeouts(device, settings)) return CodeForError(GetLastError(), ErrorAt::OpenLine);
    return 0;
}

// One overlapped read or write on the device, waited for to its end. A read
// asks only for bytes the driver holds, so it ends at once. Returns the
// bytes moved, or -1 with GetLastError() set.
long Transfer(ComDevice& com, bool write, void* buffer, DWORD count) {
    OVERLAPPED io{};
    io.hEvent = com.ioDone;
    DWORD done = 0;
    BOOL ok = write ? WriteFile(com.device, buffer, count, &done, &io) : ReadFile(com.device, buffer, count, &done, &io);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(com.device, &io, &done, TRUE);
    return ok ? static_cast<long>(done) : -1;
}

// What the driver holds for sending, or -1 when the device failed.
long OutputQueued(HANDLE device) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(device, &errors, &status)) return -1;
    return static_cast<long>(status.cbOutQue);
}

}  // namespace

std::size_t EnvironmentValue(const char* variable, char* value, std::size_t capacity) {
    DWORD length = GetEnvironmentVariableA(variable, value, static_cast<DWORD>(capacity + 1));
    // too small a buffer gets the length with the terminator, and nothing copied
    if (length > capacity) return length - 1;
    return length;
}

const char* DefaultDeviceName(int slot) { return DEFAULT_NAMES[slot]; }

// no Winsock while the system loads the library: the first read or write connects
bool ConnectsAtOpen() { return false; }

int16_t DeviceCheck(const DCB& settings) { return CheckSettings(settings); }

int16_t DeviceOpen(int slot, const char* name, const DCB& settings, uint16_t inQueueSize, uint16_t outQueueSize) {
    ComDevice& com = devices[slot];
    char path[win32::COM_PATH_CAPACITY];
    if (!win32::ComDevicePath(name, path)) return COMM_ERR_NOT_OPEN;
    if (!HaveEvents(com)) return COMM_ERR_MEMORY;
    // sharing 0: no other handle may open the port while this one is open
    HANDLE device = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) return CodeForError(GetLastError(), ErrorAt::OpeningDevice);

    // the queue sizes are a recommendation to the driver: a refusal costs nothing
    SetupComm(device, inQueueSize, outQueueSize);
    int16_t code = ApplySettings(device, settings);
    if (code != 0) {
        CloseHandle(device);
        return code;
    }
    // a port starts with an empty input queue, like a freshly opened COM port
    PurgeComm(device, PURGE_RXCLEAR | PURGE_RXABORT);
    com.device = device;
    com.stopped = false;
    return 0;
}

int16_t DeviceApply(int slot, const DCB& settings) { return ApplySettings(devices[slot].device, settings); }

int16_t DeviceTakeIn(int slot, char* buffer, int capacity) {
    ComDevice& com = devices[slot];
    // what the driver holds: a read of more could stay pending until it comes
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(com.device, &errors, &status)) return COMM_ERR_HARDWARE;
    if (status.cbInQue == 0) return 0;
    DWORD want = status.cbInQue < static_cast<DWORD>(capacity) ? status.cbInQue : static_cast<DWORD>(capacity);
    long n = Transfer(com, false, buffer, want);
    if (n < 0) return COMM_ERR_HARDWARE;
    return static_cast<int16_t>(n);
}

DeviceWatch DeviceWatchOf(int slot) {
    return {reinterpret_cast<intptr_t>(devices[slot].device), reinterpret_cast<intptr_t>(devices[slot].received)};
}

// An overlapped read of one byte (the port's time-outs make it wait for its
// first byte) beside the clock's timer, cancelled when the timer comes first.
// The read never outlives the call: nothing is left pending on a device that
// may be closed, nor in a library that may be unloaded. (Not WaitCommEvent:
// under Wine it runs on a thread of its own, which races with the loading of
// a DLL.)
int16_t DeviceSleep(const DeviceWatch& watch, int64_t ns, char* byte) {
    HANDLE device = reinterpret_cast<HANDLE>(watch.device);
    HANDLE received = reinterpret_cast<HANDLE>(watch.event);
    ResetEvent(received);
    OVERLAPPED io{};
    io.hEvent = received;
    DWORD got = 0;
    BOOL ok = ReadFile(device, byte, 1, &got, &io);
    bool pending = !ok && GetLastError() == ERROR_IO_PENDING;
    if (pending) {
        HANDLE handles[2] = {received, win32::Timer().handle};
        DWORD bound = static_cast<DWORD>(ns / 1'000'000) + 1;
        DWORD woke = win32::ArmTimer(ns) ? WaitForMultipleObjects(2, handles, FALSE, bound + 1000)
                                         : WaitForSingleObject(received, bound);
        // the time came first: a byte that came meanwhile is still taken
        if (woke != WAIT_OBJECT_0) CancelIo(device);
        ok = GetOverlappedResult(device, &io, &got, TRUE);
        if (!ok && GetLastError() == ERROR_OPERATION_ABORTED) return 0;
    }
    if (!ok) return COMM_ERR_HARDWARE;
    // a driver that does not wait for the first byte is looked at again shortly
    if (!pending && got == 0) win32::SleepOnTimer(ns < UNWAITED_READ_PAUSE_NS ? ns : UNWAITED_READ_PAUSE_NS);
    return got == 1 ? 1 : 0;
}

int64_t DeviceWaitOverrunNs() {
    return win32::Timer().handle != nullptr ? win32::Timer().overrunNs : COARSE_WAIT_OVERRUN_NS;
}

int16_t DeviceWrite(int slot, const char* buffer, int16_t count) {
    ComDevice& com = devices[slot];
    long queued = OutputQueued(com.device);
    if (queued < 0) return COMM_ERR_HARDWARE;
    // the bytes a write gave up on are still there: the line has stopped
    if (com.stopped && queued > 0) return 0;
    com.stopped = false;
    long done = Transfer(com, true, const_cast<char*>(buffer), static_cast<DWORD>(count));
    if (done < 0) {
        // a write the time-outs cut short reports its bytes, not a failure
        if (GetLastError() != ERROR_TIMEOUT && GetLastError() != ERROR_SEM_TIMEOUT) return COMM_ERR_HARDWARE;
        done = 0;
    }
    // the write timed out: the line stopped taking bytes
    if (done < count) com.stopped = true;
    return static_cast<int16_t>(done);
}

int16_t DeviceFlush(int slot) {
    if (!PurgeComm(devices[slot].device, PURGE_RXCLEAR)) return COMM_ERR_HARDWARE;
    return 0;
}

void DeviceRelease(int slot) {
    ComDevice& com = devices[slot];
    if (com.device == nullptr) return;
    CloseHandle(com.device);
    com.device = nullptr;
}

// Windows does not fork: nothing is ever shared with a child.
void DeviceForgetInChild(int /*slot*/) {}

bool RunInForkedChild(void (* /*inChild*/)()) { return true; }

}  // namespace acqdrv::platform
