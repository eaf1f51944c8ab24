// Windows and Winsock errors as the platform's codes.
#include "platform/win32/errors.h"
#include "platform/comm.h"

#include <winsock2.h>
#include <windows.h>

namespace acqdrv::platform {

int16_t CodeForError(unsigned long err, ErrorAt where) {
    // on a line that was open every failure means the device failed or went away
    if (where == ErrorAt::OpenLine) return COMM_ERR_HARDWARE;
    switch (err) {
        case WSAEACCES:
        case ERROR_PRIVILEGE_NOT_HELD:
        case ERROR_WRITE_PROTECT:
            return COMM_ERR_ACCESS;
        case ERROR_NOT_ENOUGH_MEMORY:  // WSA_NOT_ENOUGH_MEMORY too
        case ERROR_OUTOFMEMORY:
        case ERROR_TOO_MANY_OPEN_FILES:
        case ERROR_NO_SYSTEM_RESOURCES:
        case WSAENOBUFS:
        case WSAEMFILE:
            return COMM_ERR_MEMORY;
        default:
            break;
    }
    // refused, unreachable, timed out, reset: no server there
    if (where == ErrorAt::Connecting) return COMM_ERR_NOT_OPEN;
    switch (err) {
        case ERROR_SHARING_VIOLATION:  // another handle holds the device
        case ERROR_BUSY:
        case ERROR_ACCESS_DENIED:      // the serial driver's answer for a port in use
            return COMM_ERR_OPEN;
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
        case ERROR_INVALID_PARAMETER:  // the driver refused the line settings
            return COMM_ERR_BAUD_RATE;
        default:
            return COMM_ERR_HARDWARE;
    }
}

}  // namespace acqdrv::platform
