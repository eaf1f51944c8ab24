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
//   SetCommState, at most once every REOPEN_INTERVAL_MS, with the last
//   settings given to SetCommState. Until it opens, those calls return why it
//   is down.
// While a port is wanted, naming it again gives COMM_ERR_OPEN and disturbs
// nothing; only CloseComm gives a port up.
#include "platform/comm.h"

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

namespace acqdrv::platform {

namespace {

constexpr int PORT_COUNT = 2;
constexpr const char* DEVICE_NAMES[PORT_COUNT] = {"COM1", "COM2"};
// The device paths: the "\\.\" form reaches the port even where the name
// COM1 has no DOS alias, and is the one form that works for COM10 and up.
constexpr const char* DEVICE_PATHS[PORT_COUNT] = {"\\\\.\\COM1", "\\\\.\\COM2"};

// A port that is down is tried this often at most: a replugged adapter is back
// well within a reading's one-second reply time, and the tries cost little.
constexpr DWORD REOPEN_INTERVAL_MS = 100;
// A write gives up after this long plus WRITE_MS_PER_BYTE for each byte: one
// character takes 91 ms at the slowest rate, 110 baud, and the line has no
// flow control that could hold it back longer.
constexpr DWORD WRITE_TIMEOUT_BASE_MS = 200;
constexpr DWORD WRITE_MS_PER_BYTE = 100;

// The line a port runs with from its opening until SetCommState: the device's.
constexpr DCB OPEN_SETTINGS = {0, 9600, 8, PARITY_NONE, STOP_BITS_1};

struct Port {
    bool wanted;         // OpenComm named it, CloseComm has not yet
    int16_t handle;      // what OpenComm returned: the id or the error code
    HANDLE device;       // INVALID_HANDLE_VALUE while the port is down
    int16_t downCode;    // why it is down
    DWORD lastTryMs;     // last open attempt or failure, on GetTickCount
    DCB settings;        // applied at every opening
    uint16_t inQueueSize;
    uint16_t outQueueSize;
};

// Nothing here has a destructor to run: the library closes its port from the
// process-detach hook, and the table must be whole whatever the run time has
// already taken down by then.
std::mutex portsMutex;
Port ports[PORT_COUNT] = {
    {false, 0, INVALID_HANDLE_VALUE, COMM_ERR_NOT_OPEN, 0, OPEN_SETTINGS, 0, 0},
    {false, 0, INVALID_HANDLE_VALUE, COMM_ERR_NOT_OPEN, 0, OPEN_SETTINGS, 0, 0},
};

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

int SlotForName(const char* deviceName) {
    if (deviceName == nullptr) return -1;
    for (int slot = 0; slot < PORT_COUNT; ++slot) {
        if (lstrcmpiA(deviceName, DEVICE_NAMES[slot]) == 0) return slot;
    }
    return -1;
}

Port* PortWithHandle(int16_t id) {
    for (Port& port : ports) {
        if (port.wanted && port.handle == id) return &port;
    }
    return nullptr;
}

Port* PortWithIdByte(uint8_t idByte) {
    for (Port& port : ports) {
        if (port.wanted && static_cast<uint8_t>(port.handle) == idByte) return &port;
    }
    return nullptr;
}

// Checks settings without a port. Returns 0, COMM_ERR_BYTE_SIZE, or
// COMM_ERR_DEFAULT for a parity or stop-bit code it does not know.
int16_t CheckSettings(const DCB& settings) {
    if (settings.ByteSize < 5 || settings.ByteSize > 8) return COMM_ERR_BYTE_SIZE;
    if (settings.Parity > PARITY_SPACE) return COMM_ERR_DEFAULT;
    if (settings.StopBits > STOP_BITS_2) return COMM_ERR_DEFAULT;
    if (settings.BaudRate == 0) return COMM_ERR_BAUD_RATE;
    return 0;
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
    CloseHandle(port.device);
    port.device = INVALID_HANDLE_VALUE;
    port.downCode = code;
    port.lastTryMs = GetTickCount();
    return code;
}

int SlotOf(const Port& port) { return static_cast<int>(&port - ports); }

// True when the port is open, opening it first when it is down and its last
// try lies REOPEN_INTERVAL_MS back.
bool EnsureOpen(Port& port) {
    if (port.device != INVALID_HANDLE_VALUE) return true;
    DWORD now = GetTickCount();
    // unsigned difference: right across the tick count's wrap after 49 days
    if (now - port.lastTryMs < REOPEN_INTERVAL_MS) return false;
    port.lastTryMs = now;
    Opened opened = OpenDevice(SlotOf(port), port.settings, port.inQueueSize, port.outQueueSize);
    port.device = opened.device;
    port.downCode = opened.code;
    return opened.device != INVALID_HANDLE_VALUE;
}

}  // namespace

int16_t OpenComm(const char* deviceName, uint16_t inQueueSize, uint16_t outQueueSize) {
    int slot = SlotForName(deviceName);
    if (slot < 0) return COMM_ERR_NOT_OPEN;
    // the driver keeps its own queues; a size of 0 is all we cannot honour
    if (inQueueSize == 0 || outQueueSize == 0) return COMM_ERR_MEMORY;

    std::lock_guard<std::mutex> guard(portsMutex);
    Port& port = ports[slot];
    if (port.wanted) return COMM_ERR_OPEN;

    Opened opened = OpenDevice(slot, OPEN_SETTINGS, inQueueSize, outQueueSize);
    int16_t handle = opened.device != INVALID_HANDLE_VALUE ? static_cast<int16_t>(slot) : opened.code;
    // an error code that already names the other port cannot name this one too
    if (opened.device == INVALID_HANDLE_VALUE && PortWithHandle(handle) != nullptr) return handle;

    port.wanted = true;
    port.handle = handle;
    port.device = opened.device;
    port.downCode = opened.code;
    port.lastTryMs = GetTickCount();
    port.settings = OPEN_SETTINGS;
    port.inQueueSize = inQueueSize;
    port.outQueueSize = outQueueSize;
    return handle;
}

int16_t SetCommState(const DCB* dcb) {
    if (dcb == nullptr) return COMM_ERR_DEFAULT;
    std::lock_guard<std::mutex> guard(portsMutex);
    Port* port = PortWithIdByte(dcb->Id);
    if (port == nullptr) return COMM_ERR_BAD_ID;

    int16_t code = CheckSettings(*dcb);
    if (code != 0) return code;
    if (port->device == INVALID_HANDLE_VALUE) {
        // kept for the next opening, which applies them
        port->settings = *dcb;
        return EnsureOpen(*port) ? 0 : port->downCode;
    }
    code = ApplySettings(port->device, *dcb);
    // refused settings leave the port as it runs, and are not kept
    if (code == 0) port->settings = *dcb;
    return code;
}

int16_t ReadComm(int16_t id, char* buffer, int16_t count) {
    std::lock_guard<std::mutex> guard(portsMutex);
    Port* port = PortWithHandle(id);
    if (port == nullptr) return COMM_ERR_BAD_ID;
    if (buffer == nullptr || count <= 0) return 0;
    if (!EnsureOpen(*port)) return port->downCode;

    DWORD taken = 0;
    if (!ReadFile(port->device, buffer, static_cast<DWORD>(count), &taken, nullptr)) {
        return TakeDown(*port, CommError(GetLastError(), true));
    }
    return static_cast<int16_t>(taken);
}

int16_t WriteComm(int16_t id, const char* buffer, int16_t count) {
    std::lock_guard<std::mutex> guard(portsMutex);
    Port* port = PortWithHandle(id);
    if (port == nullptr) return COMM_ERR_BAD_ID;
    if (buffer == nullptr || count <= 0) return 0;
    if (!EnsureOpen(*port)) return port->downCode;

    DWORD done = 0;
    if (!WriteFile(port->device, buffer, static_cast<DWORD>(count), &done, nullptr)) {
        return TakeDown(*port, CommError(GetLastError(), true));
    }
    // the write timed out: the line stopped taking bytes
    if (done < static_cast<DWORD>(count)) return COMM_ERR_TX_FULL;
    return count;
}

int16_t CloseComm(int16_t id) {
    std::lock_guard<std::mutex> guard(portsMutex);
    Port* port = PortWithHandle(id);
    if (port == nullptr) return COMM_ERR_BAD_ID;
    if (port->device != INVALID_HANDLE_VALUE) CloseHandle(port->device);
    port->wanted = false;
    port->device = INVALID_HANDLE_VALUE;
    return 0;
}

}  // namespace acqdrv::platform
