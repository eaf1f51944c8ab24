// The one place on POSIX systems where an errno becomes one of the
// platform's codes (comm.h), for the device line and the sockets alike.
#pragma once

#include <cstdint>

namespace acqdrv::platform {

// Where the error came from: it tells what the same errno means.
enum class ErrorAt {
    OpeningDevice,  // opening or taking a device: missing, held, denied
    OpenLine,       // a line that was open: it failed or went away under us
    Connecting,     // making a connection to a server: no server there, mostly
};

// The code for err met at where.
//   (ENOENT, OpeningDevice) -> COMM_ERR_NOT_OPEN;  (EWOULDBLOCK, OpeningDevice) -> COMM_ERR_OPEN
//   (EACCES, Connecting) -> COMM_ERR_ACCESS;       (ECONNREFUSED, Connecting) -> COMM_ERR_NOT_OPEN
//   (ENOENT, OpenLine) -> COMM_ERR_HARDWARE
int16_t CodeForErrno(int err, ErrorAt where);

}  // namespace acqdrv::platform
