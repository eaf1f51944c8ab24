// The look at a tty before the library takes it.
#include "tty_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace acq {

namespace {

// The system opens no longer path.
constexpr std::size_t LONGEST_PATH = PATH_MAX - 1;

// Device numbers of the ttys that are plainly no serial line.
constexpr unsigned TTY_MAJOR = 4;           // virtual consoles below minor 64, ttyS from 64
constexpr unsigned CONSOLE_MINORS = 64;
constexpr unsigned TTYAUX_MAJOR = 5;        // /dev/tty, /dev/console, /dev/ptmx
constexpr unsigned PTMX_MINOR = 2;

// The most supplementary groups a process is looked at for.
constexpr int GROUPS_LOOKED_AT = 256;

// The controlling terminal of this process (0 when it has none), from the
// kernel's process status: field 7, tty_nr.
dev_t ControllingTerminal() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The program name in parentheses may itself hold blanks and parentheses, so the fields are
    // counted from the last ")". In "42 (a) b) S 1 42 42 34816" the text from close + 2 starts at
    // "S", and the fifth word read, 34816, is the tty.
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
    // st_rdev is the device the node stands for; st_dev would be the file system that the node
    // lies on.
    unsigned major = ::major(info.st_rdev), minor = ::minor(info.st_rdev);
    if (major == TTY_MAJOR && minor < CONSOLE_MINORS) return "is a console, not a serial line";
    // This must come before the test of the major number alone, which would also match the
    // multiplexer and give the less helpful answer.
    if (major == TTYAUX_MAJOR && minor == PTMX_MINOR) {
        return "is the pseudo-terminal multiplexer, not a serial line (a simulator prints its own /dev/pts/N)";
    }
    if (major == TTYAUX_MAJOR) return "is a terminal alias, not a serial line";
    dev_t own = ControllingTerminal();
    bool onOwnDescriptor = false;
    // A process may have no controlling terminal and still have its standard descriptors on one,
    // so all three are compared as well. Comparing device numbers also finds the terminal under
    // another path.
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat mine{};
        if (isatty(fd) && fstat(fd, &mine) == 0 && mine.st_rdev == info.st_rdev) onOwnDescriptor = true;
    }
    if ((own != 0 && own == info.st_rdev) || onOwnDescriptor) {
        return std::string("is your own terminal, the one ") + program_invocation_short_name +
               " runs in, not a serial line";
    }
    return {};
}

// An id without an entry in the user database is shown as its number.
std::string UserName(uid_t uid) {
    if (const passwd* user = getpwuid(uid)) return user->pw_name;
    return std::to_string(uid);
}

// Four octal digits with the file type masked off: a character device with rights rw-rw---- gives
// "0660".
std::string Mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The hint needs the owner and mode of the device; when they cannot be read, the plain refusal is
// all that is said.
PortStatus Denied(const std::string& path, const std::string& shown) {
    DeviceAccess access;
    if (!ReadDeviceAccess(path, &access)) return Problem(PortState::AccessDenied, shown + ": permission denied");
    return Problem(PortState::AccessDenied, shown + ": permission denied (" + PermissionHint(access) + ")");
}

}  // namespace

std::string PermissionHint(const DeviceAccess& access) {
    // The port is opened for reading and writing, so a class of users counts as allowed only with
    // both bits: mode 0640 does not let the group in.
    const bool groupMay = (access.mode & S_IRGRP) != 0 && (access.mode & S_IWGRP) != 0;
    const bool ownerMay = (access.mode & S_IRUSR) != 0 && (access.mode & S_IWUSR) != 0;
    // The group cases come first because they have a remedy that needs no change to the device.
    // Here the user database already lists the user, but a running process keeps the groups it was
    // started with.
    if (groupMay && access.member && !access.inSession) {
        return "you are in the group " + access.group + ", but this session is not yet: log in again";
    }
    if (groupMay && !access.member) {
        return "the group " + access.group + " may open it: sudo usermod -aG " + access.group +
               " $USER, then log in again";
    }
    std::string who = "owner " + access.owner + ", group " + access.group + ", mode " + Mode(access.mode);
    if (access.ownerIsYou && !ownerMay) return who + ": not even its owner may open it (chmod u+rw gives it back)";
    // With mode 0600, owner alice gives "only alice and root may open it"; for owner root the
    // second name is left out.
    if (ownerMay && !groupMay) return who + ": only " + access.owner + (access.owner == "root" ? "" : " and root") + " may open it";
    return who + ": only root may open it";
}

// stat follows links, so for an alias such as one under /dev/serial/ this describes the device
// itself.
bool ReadDeviceAccess(const std::string& path, DeviceAccess* access) {
    struct stat info{};
    if (stat(path.c_str(), &info) != 0) return false;
    access->owner = UserName(info.st_uid);
    const group* owners = getgrgid(info.st_gid);
    access->group = owners != nullptr ? owners->gr_name : std::to_string(info.st_gid);
    access->mode = info.st_mode & 07777;
    // The effective user and group are compared, not the real ones, because the kernel checks an
    // open against them.
    access->ownerIsYou = info.st_uid == geteuid();
    gid_t groups[GROUPS_LOOKED_AT];
    int count = getgroups(GROUPS_LOOKED_AT, groups);
    // getgroups need not include the effective group, so that one is compared on its own before
    // the supplementary groups.
    access->inSession = getegid() == info.st_gid;
    for (int i = 0; i < count; ++i) access->inSession = access->inSession || groups[i] == info.st_gid;
    // the group's list of members, as a new login would get it
    access->member = access->inSession;
    // A user's primary group stands in the user's own entry and is often missing from the group's
    // member list, so both are looked at. member starts from inSession, hence inSession without
    // member cannot occur.
    if (const passwd* me = getpwuid(geteuid())) {
        access->member = access->member || me->pw_gid == info.st_gid;
        for (char** name = owners != nullptr ? owners->gr_mem : nullptr; name != nullptr && *name != nullptr; ++name) {
            if (std::strcmp(*name, me->pw_name) == 0) access->member = true;
        }
    }
    return true;
}

// device and inode must be the st_dev and st_ino of the opened node, not its st_rdev, since the
// kernel lists locks by file.
std::string LockHolder(dev_t device, ino_t inode) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, where;
        // A line such as "1: FLOCK ADVISORY WRITE 1234 00:1f:25 0 EOF" gives kind FLOCK, pid 1234
        // and where 00:1f:25.
        fields >> number >> kind >> mode >> access >> pid >> where;
        // "-> " marks a waiter, which holds nothing
        if (number == "->" || kind != "FLOCK") continue;
        unsigned major = 0, minor = 0;
        unsigned long lockedInode = 0;
        // Major and minor are hexadecimal and the inode is decimal: "00:1f:25" is major 0, minor
        // 31, inode 25.
        if (std::sscanf(where.c_str(), "%x:%x:%lu", &major, &minor, &lockedInode) != 3) continue;
        if (major != ::major(device) || minor != ::minor(device) || lockedInode != inode) continue;
        std::string name;
        std::ifstream comm("/proc/" + pid + "/comm");
        std::getline(comm, name);
        // The name may be unreadable, for instance when the process has just ended; the pid is
        // still worth telling.
        if (name.empty()) return " (pid " + pid + ")";
        return " (pid " + pid + ", " + name + ")";
    }
    return {};
}

std::vector<std::string> TtyOpeners(const std::string& path) {
    std::vector<std::string> openers;
    struct stat wanted{};
    if (stat(path.c_str(), &wanted) != 0 || !S_ISCHR(wanted.st_mode)) return openers;
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return openers;
    const std::string self = std::to_string(getpid());
    while (dirent* process = readdir(processes)) {
        std::string pid = process->d_name;
        // Only the all-digit folders of /proc are processes.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
        std::string folder = "/proc/" + pid + "/fd";
        DIR* descriptors = opendir(folder.c_str());
        // The descriptors of other users' processes cannot usually be listed; such a process is
        // passed over, so an empty result does not prove that nobody has the tty open.
        if (descriptors == nullptr) continue;
        bool holds = false;
        while (dirent* fd = readdir(descriptors)) {
            if (fd->d_name[0] == '.') continue;
            struct stat open{};
            // stat follows the descriptor's link to the open file. Comparing st_rdev finds the tty
            // even if it was opened through another name.
            if (stat((folder + "/" + fd->d_name).c_str(), &open) == 0 && S_ISCHR(open.st_mode) &&
                open.st_rdev == wanted.st_rdev) {
                holds = true;
                // One match is enough, so a process with several descriptors on the tty is listed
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

std::string ExclusiveWithoutLock(const std::string& path, const std::string& shown) {
    std::vector<std::string> openers = TtyOpeners(path);
    std::string who;
    // Two openers read "pid 12, a; pid 34, b"; with none found the sentence below says "another
    // program".
    for (const std::string& opener : openers) who += (who.empty() ? "" : "; ") + opener;
    return shown + " is held by another program (exclusive mode), but no program holds its lock: the program that " +
           "took it has probably ended without letting go, and the kernel keeps the mode while " +
           (who.empty() ? std::string("another program") : who) +
           " still has the tty open. End or restart that program (a simulator: restart orphysim), "
           "or unplug and replug the adapter";
}

// The checks run from those that need only the path, through stat, to those that need an open
// descriptor. The first refusal decides the answer, and once the open has succeeded each way out
// closes fd. A tty that passes them all gives the default PortStatus.
PortStatus CheckTtyPort(const std::string& path) {
    const std::string shown = QuotedPath(path);
    if (path.empty()) return Problem(PortState::Missing, "the device path is empty");
    // PATH_MAX counts the terminator, so with the usual 4096 a path of 4095 characters goes on and
    // one of 4096 stops here.
    if (path.size() > LONGEST_PATH) {
        return Problem(PortState::Missing, shown + " is " + std::to_string(path.size()) +
                                               " characters long: the system opens no path longer than " +
                                               std::to_string(LONGEST_PATH));
    }
    struct stat info{};
    if (stat(path.c_str(), &info) != 0) {
        // stat needs no rights on the device itself, only search rights on the folders before it.
        // The mode of the device is therefore unknown here and no hint can be given.
        if (errno == EACCES) return Problem(PortState::AccessDenied, shown + ": permission denied");
        // The whole length was checked above, so what is too long is normally a single name
        // between slashes.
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
        // O_NOCTTY keeps the tty from becoming this process's controlling terminal, and O_CLOEXEC
        // keeps the descriptor out of programs started meanwhile. A signal may interrupt the open,
        // which is then tried again.
        fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // errno is copied at once because the calls that build the message may change it.
        int error = errno;
        switch (error) {
            case EACCES:
            case EPERM: return Denied(path, shown);
            // The kernel answers EBUSY for a tty in exclusive mode unless the caller is
            // privileged; a privileged caller gets through and meets the TIOCGEXCL query further
            // down.
            case EBUSY: return Problem(PortState::Held, ExclusiveWithoutLock(path, shown));
            case ENXIO:
            case ENODEV:
            case EIO: return Problem(PortState::NoDevice, shown + ": no serial hardware behind it (" + std::strerror(error) + ")");
            default: return Problem(PortState::NoDevice, shown + ": " + std::strerror(error));
        }
    }

    PortStatus status;
    termios settings{};
    // Not every character device is a tty: /dev/null passes the checks above and opens, but fails
    // here with ENOTTY and is reported as NotSerial. Other errors mean a tty without a working
    // device.
    if (tcgetattr(fd, &settings) != 0) {
        // Saved before close, which may overwrite errno.
        int error = errno;
        status = error == ENOTTY ? Problem(PortState::NotSerial, shown + " is not a serial device")
                                 : Problem(PortState::NoDevice, shown + ": " + std::strerror(error));
        close(fd);
        return status;
    }
    // the lock first: its holder can be named
    int locked = 0;
    do {
        // LOCK_NB makes a held lock fail with EWOULDBLOCK instead of waiting for its holder.
        locked = flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    // Only EWOULDBLOCK proves another holder. A flock that fails otherwise goes on to the
    // exclusive mode query.
    if (locked != 0 && errno == EWOULDBLOCK) {
        struct stat opened{};
        status = Problem(PortState::Held, shown + " is held by another program" +
                                              (fstat(fd, &opened) == 0 ? LockHolder(opened.st_dev, opened.st_ino)
                                                                       : std::string()));
    } else {
        // Unlocked only if the lock was taken here, so that the library can take it afterwards.
        if (locked == 0) flock(fd, LOCK_UN);
#ifdef TIOCGEXCL
        // a privileged open goes through exclusive mode; the library would still refuse it
        int exclusive = 0;
        // A failing query is taken as not exclusive and leaves status as it was.
        if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
            status = Problem(PortState::Held, ExclusiveWithoutLock(path, shown));
        }
#endif
    }
    close(fd);
    return status;
}

}  // namespace acq
