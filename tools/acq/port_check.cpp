// The look at a tty or a network port before the library loads.
#include "port_check.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/net_probe.h"

namespace acq {

namespace {

// The program that holds a flock on the file, from the kernel's lock list:
// " (pid 1234, minicom)", or empty when it cannot be told.
std::string LockHolder(const struct stat& info) {
    // A lock line such as "1: FLOCK ADVISORY WRITE 1234 00:05:87 0 EOF" splits at blanks into
    // number "1:", kind "FLOCK", pid "1234" and where "00:05:87". The fields after the place are
    // not read. The first line that matches the file decides, and with no match the result is
    // empty.
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, where;
        fields >> number >> kind >> mode >> access >> pid >> where;
        // "-> " marks a waiter, which holds nothing
        if (number == "->" || kind != "FLOCK") continue;
        // The kernel prints the device numbers in hexadecimal and the inode in decimal, hence %x
        // twice and then %lu.
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%lu", &major, &minor, &inode) != 3) continue;
        // st_dev and st_ino identify the device node as a file, which is what flock locks.
        // st_rdev, the tty behind the node, does not appear in the lock list.
        if (major != ::major(info.st_dev) || minor != ::minor(info.st_dev) || inode != info.st_ino) continue;
        std::string name;
        // The holder may have ended since the list was read, and then its name comes back empty
        // and the pid is given alone.
        std::ifstream comm("/proc/" + pid + "/comm");
        std::getline(comm, name);
        if (name.empty()) return " (pid " + pid + ")";
        return " (pid " + pid + ", " + name + ")";
    }
    return {};
}

// Fills in only the state and the detail; what else a PortStatus holds keeps its default.
PortStatus Problem(PortState state, std::string detail) {
    PortStatus status;
    status.state = state;
    status.detail = std::move(detail);
    return status;
}

// The system opens no longer path.
constexpr std::size_t LONGEST_PATH = PATH_MAX - 1;

// Device numbers of the ttys that are plainly no serial line.
constexpr unsigned TTY_MAJOR = 4;           // virtual consoles below minor 64, ttyS from 64
// Minors 0 to 63 are consoles, so 4:63 is refused as one while 4:64, ttyS0, passes.
constexpr unsigned CONSOLE_MINORS = 64;
constexpr unsigned TTYAUX_MAJOR = 5;        // /dev/tty, /dev/console, /dev/ptmx
constexpr unsigned PTMX_MINOR = 2;

// The controlling terminal of acq (0 when it has none), from the kernel's
// process status: field 7, tty_nr.
dev_t ControllingTerminal() {
    // The second field is the program's name in parentheses and may itself hold blanks or a ')',
    // so counting starts after the last ')'. From "1234 (acq) S 1 1234 1234 34816" the text read
    // is "S 1 1234 1234 34816", and tty becomes 34816, which is 136 * 256 + 0: major 136, minor 0,
    // or /dev/pts/0.
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    long parent = 0, group = 0, session = 0, tty = 0;
    fields >> state >> parent >> group >> session >> tty;
    return static_cast<dev_t>(tty);
}

// Why a character device is plainly not a serial line, or empty.
std::string NotALine(const struct stat& info) {
    unsigned major = ::major(info.st_rdev), minor = ::minor(info.st_rdev);
    if (major == TTY_MAJOR && minor < CONSOLE_MINORS) return "is a console, not a serial line";
    if (major == TTYAUX_MAJOR && minor == PTMX_MINOR) {
        return "is the pseudo-terminal multiplexer, not a serial line (a simulator prints its own /dev/pts/N)";
    }
    // The multiplexer has the same major and was answered above with its own hint, so this test
    // has to come after it.
    if (major == TTYAUX_MAJOR) return "is a terminal alias, not a serial line";
    dev_t own = ControllingTerminal();
    // Standard input, output and error are looked at too, since acq can have a terminal on them
    // without its being the controlling one.
    bool onOwnDescriptor = false;
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat mine{};
        if (isatty(fd) && fstat(fd, &mine) == 0 && mine.st_rdev == info.st_rdev) onOwnDescriptor = true;
    }
    // A controlling terminal of 0 means none and must not count as a match.
    if ((own != 0 && own == info.st_rdev) || onOwnDescriptor) {
        return "is your own terminal, the one acq runs in, not a serial line";
    }
    return {};
}

}  // namespace

// Walks the descriptors of the running processes and compares device numbers, not names, so a tty
// opened through a link or another node is found too. Gives texts like "pid 1234, minicom". A path
// that is missing or is no character device gives an empty list.
std::vector<std::string> TtyOpeners(const std::string& path) {
    std::vector<std::string> openers;
    struct stat wanted{};
    if (stat(path.c_str(), &wanted) != 0 || !S_ISCHR(wanted.st_mode)) return openers;
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return openers;
    const std::string self = std::to_string(getpid());
    while (dirent* process = readdir(processes)) {
        std::string pid = process->d_name;
        // Only the folders named by digits are processes; acq itself is left out, as it is not
        // another program.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
        std::string folder = "/proc/" + pid + "/fd";
        DIR* descriptors = opendir(folder.c_str());
        // Another user's descriptors can't be listed without privilege, and a process may end
        // during the walk. Such processes are passed over, so an empty list does not prove that
        // nobody has the tty open.
        if (descriptors == nullptr) continue;
        bool holds = false;
        while (dirent* fd = readdir(descriptors)) {
            if (fd->d_name[0] == '.') continue;
            struct stat open{};
            // stat follows the link in the fd folder to the open file, so st_rdev is that of the
            // device and not of the link.
            if (stat((folder + "/" + fd->d_name).c_str(), &open) == 0 && S_ISCHR(open.st_mode) &&
                open.st_rdev == wanted.st_rdev) {
                holds = true;
                // One match is enough: a process with several descriptors on the tty is listed
                // once.
                break;
            }
        }
        closedir(descriptors);
        if (!holds) continue;
        std::string name;
        std::ifstream comm("/proc/" + pid + "/comm");
        std::getline(comm, name);
        openers.push_back("pid " + pid + (name.empty() ? "" : ", " + name));
    }
    closedir(processes);
    return openers;
}

// Builds the message only and tests nothing itself. Openers "pid 812, minicom" and "pid 900" are
// joined as "pid 812, minicom; pid 900"; when none can be seen, the text says "another program"
// instead.
std::string ExclusiveWithoutLock(const std::string& path, const std::string& shown) {
    std::vector<std::string> openers = TtyOpeners(path);
    std::string who;
    for (const std::string& opener : openers) who += (who.empty() ? "" : "; ") + opener;
    return shown + " is held by another program (exclusive mode), but no program holds its lock: the program that " +
           "took it has probably ended without letting go, and the kernel keeps the mode while " +
           (who.empty() ? std::string("another program") : who) +
           " still has the tty open. End or restart that program (a simulator: restart orphysim), "
           "or unplug and replug the adapter";
}

namespace {

// A file that is missing or unreadable gives an empty line, which the callers take as "not there".
std::string FileLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The absolute path with its links followed, or empty when a part of it does not exist.
std::string Resolved(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

// What the USB device above a tty says of itself: "FT232R USB UART (0403:6001)".
std::string UsbDescription(const std::string& ttyName) {
    // The link leads to the tty's own place in the device tree, below the USB device that carries
    // the ids. The loop looks there and in up to three folders above it, and stops at the first
    // that has an idVendor.
    std::string folder = Resolved("/sys/class/tty/" + ttyName + "/device");
    for (int up = 0; up < 4 && folder.size() > 1; ++up) {
        std::string vendor = FileLine(folder + "/idVendor");
        if (!vendor.empty()) {
            std::string maker = FileLine(folder + "/manufacturer"), product = FileLine(folder + "/product");
            // The blank goes in only when both words are there. With neither, the result is just
            // the ids, as in "(0403:6001)".
            std::string words = maker + (maker.empty() || product.empty() ? "" : " ") + product;
            return (words.empty() ? "" : words + " ") + "(" + vendor + ":" + FileLine(folder + "/idProduct") + ")";
        }
        folder = folder.substr(0, folder.rfind('/'));
    }
    return {};
}

}  // namespace

// The first reason found is the answer, so the order matters: a lock names one holder and goes
// before the list of openers, and your own access is asked last. The tty itself is not opened
// here.
std::string PortUse(const std::string& path) {
    struct stat info{};
    if (stat(path.c_str(), &info) != 0) return "missing";
    if (!S_ISCHR(info.st_mode)) return "not a serial device";
    std::string holder = LockHolder(info);
    if (!holder.empty()) return "held by another program" + holder;
    std::vector<std::string> openers = TtyOpeners(path);
    if (!openers.empty()) {
        std::string who;
        for (const std::string& opener : openers) who += (who.empty() ? "" : "; ") + opener;
        return "open in " + who;
    }
    // Reached only when no holder or opener was seen; both reading and writing are needed.
    if (access(path.c_str(), R_OK | W_OK) != 0) return "no access for you (the dialout group has it)";
    return "free";
}

// Merges two sources by device path: the kernel's tty classes first, which give kind and
// description, then the by-id links, which add aliases. A folder that can't be opened adds
// nothing.
std::vector<SerialPort> ListSerialPorts() {
    std::vector<SerialPort> ports;
    // Finds the entry for a path or adds an empty one. The reference points into the vector and a
    // later addition may move it, so it must not be used after the next call of find.
    auto find = [&](const std::string& path) -> SerialPort& {
        for (SerialPort& port : ports) {
            if (port.path == path) return port;
        }
        ports.push_back({path, "", "", {}, ""});
        return ports.back();
    };
    if (DIR* classes = opendir("/sys/class/tty")) {
        std::vector<std::string> names;
        while (dirent* entry = readdir(classes)) {
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        }
        closedir(classes);
        // Length goes before the alphabet, and readdir promises no order of its own.
        std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
            // ttyS2 before ttyS10
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        for (const std::string& name : names) {
            std::string folder = "/sys/class/tty/" + name;
            // a tty with no device behind it is a console, a pty or a line discipline's
            if (access((folder + "/device").c_str(), F_OK) != 0) continue;
            std::string path = "/dev/" + name;
            struct stat info{};
            // The kernel can know a tty that has no node in /dev, and then there is no path to
            // offer.
            if (stat(path.c_str(), &info) != 0) continue;
            if (name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0) {
                SerialPort& port = find(path);
                port.kind = "USB adapter";
                port.description = UsbDescription(name);
            } else if (name.rfind("ttyS", 0) == 0) {
                // the kernel makes ttyS0..31 for every machine: only those with a UART behind them are ports
                std::string type = FileLine(folder + "/type");
                // An empty type means that the file was missing or could not be read.
                if (type.empty() || type == "0") continue;
                SerialPort& port = find(path);
                port.kind = "built-in";
                port.description = "UART type " + type;
            } else {
                SerialPort& port = find(path);
                port.kind = "serial port";
                // The link ends in the driver's folder, and only its last part is shown.
                std::string driver = Resolved(folder + "/device/driver");
                port.description = driver.empty() ? "" : "driver " + driver.substr(driver.rfind('/') + 1);
            }
        }
    }
    if (DIR* byId = opendir("/dev/serial/by-id")) {
        std::vector<std::string> names;
        while (dirent* entry = readdir(byId)) {
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        }
        closedir(byId);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            std::string alias = "/dev/serial/by-id/" + name;
            // The link resolves to a path like /dev/ttyUSB0, the same form as was built above, so
            // the alias joins the entry that is already there.
            std::string target = Resolved(alias);
            if (target.empty()) continue;
            SerialPort& port = find(target);
            // Only a port that the first pass did not list still has an empty kind.
            if (port.kind.empty()) port.kind = "serial port";
            port.aliases.push_back(alias);
        }
    }
    // Asked last, once per port, because PortUse reads the lock list and may walk the processes
    // anew for each one.
    for (SerialPort& port : ports) port.use = PortUse(port.path);
    return ports;
}

// Goes from the text of the path to the node and only then to the open tty, and returns at the
// first problem. Network names leave for CheckNetworkPort before the tests meant for device paths.
PortStatus CheckPort(const std::string& path) {
    const std::string shown = QuotedPath(path);
    if (acqdrv::platform::MeantAsNetworkName(path.c_str())) return CheckNetworkPort(path);
    if (LooksLikeUrl(path)) {
        return Problem(PortState::BadUrl, shown + " is not a port URL: the forms are rfc2217://HOST:PORT and "
                                                  "socket://HOST:PORT, or give a device path");
    }
    // PATH_MAX counts the closing null character, so with 4096 the longest path has 4095
    // characters and one of 4096 is refused here.
    if (path.size() > LONGEST_PATH) {
        return Problem(PortState::Missing, shown + " is " + std::to_string(path.size()) +
                                               " characters long: the system opens no path longer than " +
                                               std::to_string(LONGEST_PATH));
    }
    struct stat info{};
    if (stat(path.c_str(), &info) != 0) {
        // For stat this means a folder on the way that may not be searched, not the device's own
        // permissions, so the dialout hint is not given.
        if (errno == EACCES) {
            return Problem(PortState::AccessDenied, shown + ": permission denied");
        }
        if (errno == ENAMETOOLONG) return Problem(PortState::Missing, shown + ": a part of the path is too long");
        return Problem(PortState::Missing, shown + " does not exist" +
                                               (path.rfind("/dev/serial/", 0) == 0 || path.rfind("/dev/ttyUSB", 0) == 0
                                                    ? std::string(" (is the USB adapter plugged in?)")
                                                    : std::string()));
    }
    if (!S_ISCHR(info.st_mode)) return Problem(PortState::NotSerial, shown + " is not a serial device");
    // refused before it is opened: opening a console or the multiplexer is not harmless
    if (std::string why = NotALine(info); !why.empty()) return Problem(PortState::NotSerial, shown + " " + why);

    int fd = -1;
    do {
        // O_NONBLOCK keeps the open from waiting for a carrier, O_NOCTTY keeps the tty from
        // becoming acq's controlling terminal, and O_CLOEXEC keeps the descriptor out of programs
        // started meanwhile.
        fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int error = errno;
        switch (error) {
            case EACCES:
            case EPERM:
                return Problem(PortState::AccessDenied,
                               shown + ": permission denied (add yourself to the dialout group: "
                                      "sudo usermod -aG dialout $USER, then log in again)");
            // A tty in exclusive mode answers EBUSY to an open without privilege.
            case EBUSY: return Problem(PortState::Held, ExclusiveWithoutLock(path, shown));
            case ENXIO:
            case ENODEV:
            case EIO: return Problem(PortState::NoDevice, shown + ": no serial hardware behind it (" + std::strerror(error) + ")");
            default: return Problem(PortState::NoDevice, shown + ": " + std::strerror(error));
        }
    }

    // Returned as it starts out when none of the checks below finds a problem.
    PortStatus status;
    termios settings{};
    // Only a terminal has these settings: a character device such as /dev/null opens well but
    // answers ENOTTY here.
    if (tcgetattr(fd, &settings) != 0) {
        int error = errno;
        status = error == ENOTTY ? Problem(PortState::NotSerial, shown + " is not a serial device")
                                 : Problem(PortState::NoDevice, shown + ": " + std::strerror(error));
        close(fd);
        return status;
    }
    // the lock first: its holder can be named
    int locked = 0;
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting for its
    // holder.
    do {
        locked = flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0 && errno == EWOULDBLOCK) {
        // The open descriptor is asked, not the path, so the holder is looked up for the very file
        // whose lock was refused.
        struct stat opened{};
        status = Problem(PortState::Held, shown + " is held by another program" +
                                              (fstat(fd, &opened) == 0 ? LockHolder(opened) : std::string()));
    } else {
        // The lock was taken only to learn whether it could be, and is not kept for the caller.
        if (locked == 0) flock(fd, LOCK_UN);
#ifdef TIOCGEXCL
        // a privileged open goes through exclusive mode; the library would still refuse it
        int exclusive = 0;
        if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
            status = Problem(PortState::Held, ExclusiveWithoutLock(path, shown));
        }
#endif
    }
    close(fd);
    return status;
}

}  // namespace acq
