// The look at a tty before the library loads.
#include "port_check.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace acq {

namespace {

// The program that holds a flock on the file, from the kernel's lock list:
// " (pid 1234, minicom)", or empty when it cannot be told.
std::string LockHolder(int fd) {
    struct stat info{};
    if (fstat(fd, &info) != 0) return {};
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, where;
        fields >> number >> kind >> mode >> access >> pid >> where;
        // "-> " marks a waiter, which holds nothing
        if (number == "->" || kind != "FLOCK") continue;
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%lu", &major, &minor, &inode) != 3) continue;
        if (major != ::major(info.st_dev) || minor != ::minor(info.st_dev) || inode != info.st_ino) continue;
        std::string name;
        std::ifstream comm("/proc/" + pid + "/comm");
        std::getline(comm, name);
        if (name.empty()) return " (pid " + pid + ")";
        return " (pid " + pid + ", " + name + ")";
    }
    return {};
}

PortStatus Problem(PortState state, std::string detail) { return {state, std::move(detail)}; }

}  // namespace

const char* PortStateWord(PortState state) {
    switch (state) {
        case PortState::Ready: return "ready";
        case PortState::Missing: return "missing";
        case PortState::NotSerial: return "not a serial device";
        case PortState::AccessDenied: return "access denied";
        case PortState::Held: return "held by another program";
        case PortState::NoDevice: return "no device";
    }
    return "?";
}

PortStatus CheckPort(const std::string& path) {
    struct stat info{};
    if (stat(path.c_str(), &info) != 0) {
        if (errno == EACCES) {
            return Problem(PortState::AccessDenied, path + ": permission denied");
        }
        return Problem(PortState::Missing, path + " does not exist" +
                                               (path.rfind("/dev/serial/", 0) == 0 || path.rfind("/dev/ttyUSB", 0) == 0
                                                    ? std::string(" (is the USB adapter plugged in?)")
                                                    : std::string()));
    }
    if (!S_ISCHR(info.st_mode)) return Problem(PortState::NotSerial, path + " is not a serial device");

    int fd = -1;
    do {
        fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int error = errno;
        switch (error) {
            case EACCES:
            case EPERM:
                return Problem(PortState::AccessDenied,
                               path + ": permission denied (add yourself to the dialout group: "
                                      "sudo usermod -aG dialout $USER, then log in again)");
            case EBUSY: return Problem(PortState::Held, path + " is held by another program (exclusive mode)");
            case ENXIO:
            case ENODEV:
            case EIO: return Problem(PortState::NoDevice, path + ": no serial hardware behind it (" + std::strerror(error) + ")");
            default: return Problem(PortState::NoDevice, path + ": " + std::strerror(error));
        }
    }

    PortStatus status;
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        int error = errno;
        status = error == ENOTTY ? Problem(PortState::NotSerial, path + " is not a serial device")
                                 : Problem(PortState::NoDevice, path + ": " + std::strerror(error));
        close(fd);
        return status;
    }
    // the lock first: its holder can be named
    int locked = 0;
    do {
        locked = flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0 && errno == EWOULDBLOCK) {
        status = Problem(PortState::Held, path + " is held by another program" + LockHolder(fd));
    } else {
        if (locked == 0) flock(fd, LOCK_UN);
#ifdef TIOCGEXCL
        // a privileged open goes through exclusive mode; the library would still refuse it
        int exclusive = 0;
        if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
            status = Problem(PortState::Held, path + " is held by another program (exclusive mode)");
        }
#endif
    }
    close(fd);
    return status;
}

}  // namespace acq
