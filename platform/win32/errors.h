// The one place on Windows where a system or Winsock error becomes one of
// the platform's codes (comm.h), for the device line and the sockets alike.
#pragma once

#include <cstdint>

namespace acqdrv::platform {

// Where the error came from: it tells what the same error means.
enum class ErrorAt {
    OpeningDevice,  // opening a device or applying its settings: missing, held, refused
    OpenLine,       // a line that was open: it failed or went away under us
    Connecting,     // making a connection to a server: no server there, mostly
};

// The code for err (GetLastError or WSAGetLastError) met at where.
//   (ERROR_FILE_NOT_FOUND, OpeningDevice) -> COMM_ERR_NOT_OPEN
//   (ERROR_ACCESS_DENIED, OpeningDevice) -> COMM_ERR_OPEN (a port in use)
//   (WSAEACCES, Connecting) -> COMM_ERR_ACCESS;  (WSAECONNREFUSED, Connecting) -> COMM_ERR_NOT_OPEN
int16_t CodeForError(unsigned long err, ErrorAt where);

}  // namespace acqdrv::platform
