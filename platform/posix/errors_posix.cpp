// POSIX errors as the platform's codes.
#include "platform/posix/errors.h"

#include <cerrno>

#include "platform/comm.h"

namespace acqdrv::platform {

int16_t CodeForErrno(int err, ErrorAt where) {
    // on a line that was open every failure means the device failed or went away
    if (where == ErrorAt::OpenLine) return COMM_ERR_HARDWARE;
    switch (err) {
        case EACCES:
        case EPERM:
        case EROFS:
            return COMM_ERR_ACCESS;
        case ENOMEM:
        case ENOBUFS:
        case EMFILE:
        case ENFILE:
            return COMM_ERR_MEMORY;
        default:
            break;
    }
    // refused, unreachable, timed out, reset: no server there
    if (where == ErrorAt::Connecting) return COMM_ERR_NOT_OPEN;
    switch (err) {
        case EWOULDBLOCK:  // flock: another program holds the lock
        case EBUSY:        // open: another program put the tty in exclusive mode
            return COMM_ERR_OPEN;
        case ENOENT:
        case ENOTDIR:
        case EISDIR:
        case ELOOP:
        case ENAMETOOLONG:
        case ENOTTY:  // a file that is no terminal
        case ENXIO:   // a device node without its device
        case ENODEV:
            return COMM_ERR_NOT_OPEN;
        default:
            return COMM_ERR_HARDWARE;
    }
}

}  // namespace acqdrv::platform
