// The COM ports on Windows: COM1 and COM2 opened as the devices \\.\COM1 and
// \\.\COM2, taken exclusively, run binary with no flow control, read without
// waiting, and opened again after the device went away.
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
#include "platform/comm.h"
#include "platform/net_line.h"
#include "platform/port_table.h"
#include "platform/port_url.h"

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

// A port's device; the rest of what is known of it is in the shared port
// table, with its last try on GetTickCount64 (in nanoseconds).
struct ComLine {
    HANDLE device = INVALID_HANDLE_VALUE;  // INVALID_HANDLE_VALUE while the port is down
    uint16_t inQueueSize = 0;
    uint16_t outQueueSize = 0;
    bool network = false;  // the environment names a server: the port runs over net
    NetLine net;
};

using Port = PortTable<ComLine>::Port;

// The ports have no destructor to run: the library closes its port from the
// process-detach hook, and the table must be whole whatever the run time has
// already taken down by then.
PortTable<ComLine> table;
static_assert(std::is_trivially_destructible_v<Port>);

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

// Reads hand back what waits and never wait; writes wait for the line only.
bool SetTimeouts(HANDLE device) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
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
                                FILE_ATTRIBUTE_NORMAL, nullptr);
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
    return MarkDown(port, code, MonotonicNs(), NextTry::AfterInterval);
}

// True when the port is open, opening it first when it is down and its last
// try lies REOPEN_INTERVAL_NS back.
bool EnsureOpen(Port& port) {
    if (port.line.device != INVALID_HANDLE_VALUE) return true;
    if (!ReopenDue(port, MonotonicNs())) return false;
    Opened opened = OpenDevice(table.SlotOf(port), port.settings, port.line.inQueueSize, port.line.outQueueSize);
    port.line.device = opened.device;
    port.downCode = opened.code;
    return opened.device != INVALID_HANDLE_VALUE;
}

}  // namespace

int16_t OpenComm(const char* deviceName, uint16_t inQueueSize, uint16_t outQueueSize) {
    std::lock_guard<std::mutex> guard(table.mutex);
    int16_t slot = table.SlotToOpen(deviceName, inQueueSize, outQueueSize);
    if (slot < 0) return slot;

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

    DWORD taken = 0;
    if (!ReadFile(port->line.device, buffer, static_cast<DWORD>(count), &taken, nullptr)) {
        return TakeDown(*port, CommError(GetLastError(), true));
    }
    return static_cast<int16_t>(taken);
}

int16_t WriteComm(int16_t id, const char* buffer, int16_t count) {
    std::lock_guard<std::mutex> guard(table.mutex);
    Port* port = table.WithHandle(id);
    if (port == nullptr) return COMM_ERR_BAD_ID;
    if (buffer == nullptr || count <= 0) return 0;
    if (port->line.network) return NetWrite(*port, port->line.net, buffer, count);
    if (!EnsureOpen(*port)) return port->downCode;

    DWORD done = 0;
    if (!WriteFile(port->line.device, buffer, static_cast<DWORD>(count), &done, nullptr)) {
        return TakeDown(*port, CommError(GetLastError(), true));
    }
    // the write timed out: the line stopped taking bytes
    if (done < static_cast<DWORD>(count)) return COMM_ERR_TX_FULL;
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
    return 0;
}

}  // namespace acqdrv::platform
