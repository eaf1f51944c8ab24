// The look at a COM port on Windows. A COM port is given to one program at a
// time, so the look opens it (as the library will right after) and lets go at
// once: who else has it open, Windows tells nobody but the holder.
#include "port_check.h"

#include <windows.h>

#include "platform/win32/com_name.h"

namespace acq {

PortStatus CheckTtyPort(const std::string& path) {
    const std::string shown = QuotedPath(path);
    char device[acqdrv::platform::win32::COM_PATH_CAPACITY];
    if (!acqdrv::platform::win32::ComDevicePath(path.c_str(), device)) {
        return Problem(PortState::NotSerial, shown + " is not a COM port: name one COM1 to COM256 (or \\\\.\\COMn), "
                                                     "or a network port rfc2217://HOST:PORT or socket://HOST:PORT");
    }
    // overlapped, as the library opens it: nothing here waits on the line
    HANDLE port = CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        switch (error) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
                return Problem(PortState::Missing, shown + " does not exist (acq ports lists the COM ports of this computer)");
            case ERROR_ACCESS_DENIED:
            case ERROR_SHARING_VIOLATION:
                return Problem(PortState::Held, shown + " is held by another program: Windows gives a COM port to one "
                                                        "program at a time (close the other one)");
            default:
                return Problem(PortState::NoDevice, shown + " cannot be opened (Windows error " + std::to_string(error) + ")");
        }
    }
    DCB settings{};
    settings.DCBlength = sizeof settings;
    bool serial = GetCommState(port, &settings) != 0;
    CloseHandle(port);
    if (!serial) return Problem(PortState::NotSerial, shown + " is not a serial device");
    return {};
}

}  // namespace acq
