// The pseudo-terminal device line.
#include "pty_line.h"

#include <dirent.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace orphysim {

namespace {

// Whether a process other than this one has the tty of fd open; only the
// processes that this user may look at count.
bool SlaveOpenElsewhere(int fd) {
    struct stat wanted{};
    // When it cannot tell, the answer is yes, which makes Housekeeping leave the flag alone.
    if (fstat(fd, &wanted) != 0) return true;
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return true;
    const std::string self = std::to_string(getpid());
    bool found = false;
    while (!found) {
        const dirent* process = readdir(processes);
        if (process == nullptr) break;
        const std::string pid = process->d_name;
        // Only the numeric names in /proc are processes; this one is skipped because it holds the
        // slave open itself.
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
        const std::string folder = "/proc/" + pid + "/fd";
        DIR* descriptors = opendir(folder.c_str());
        if (descriptors == nullptr) continue;
        while (const dirent* entry = readdir(descriptors)) {
            struct stat open{};
            // stat follows the descriptor's link to the device, and st_rdev is that device's
            // number, so /dev/pts/3 and /dev/pts/4 differ here.
            if (entry->d_name[0] != '.' && stat((folder + "/" + entry->d_name).c_str(), &open) == 0 &&
                S_ISCHR(open.st_mode) && open.st_rdev == wanted.st_rdev) {
                found = true;
                break;
            }
        }
        closedir(descriptors);
    }
    closedir(processes);
    return found;
}

}  // namespace

// The error text stays untouched here: opening the pty, and failing at it, is left to Open.
std::unique_ptr<Line> MakePtyLine(std::string link, TrafficLog& log, std::string&) {
    return std::make_unique<PtyLine>(std::move(link), log);
}

// When the link cannot be made, the new pty is closed again. linkTarget_ is set only after
// PointLink has succeeded, since RemoveLink does nothing while it is empty.
bool PtyLine::Open(std::vector<std::string>& ready, std::string& error) {
    if (!OpenPty(pty_, error)) return false;
    if (!link_.empty()) {
        if (!PointLink(link_, pty_.path, error)) {
            ClosePty(pty_);
            return false;
        }
        linkTarget_ = pty_.path;
    }
    log_.Event("plugged in " + pty_.path);
    // the link exists before anyone who waits for the PTY line can look for it
    ready.push_back("PTY " + pty_.path);
    if (!link_.empty()) ready.push_back("LINK " + link_);
    return true;
}

std::size_t PtyLine::PollFds(Watch* fds, bool wantWrite) {
    if (pty_.master < 0) return 0;
    // Output is watched only on request; a master with room would otherwise end a Wait at once,
    // with nothing to send.
    fds[0] = {pty_.master, static_cast<short>(WATCH_IN | (wantWrite ? WATCH_OUT : 0)), 0};
    return 1;
}

// True only when the master can take bytes; the count check keeps fds[0] untouched for an
// unplugged line, which fills no watch.
bool PtyLine::Handle(const Watch* fds, std::size_t count) {
    return count > 0 && (fds[0].revents & WATCH_OUT) != 0;
}

// Makes one successful read at most. An interrupted call is repeated, while EAGAIN leaves the loop
// without setting ended, so that an idle line is not taken for a lost one.
LineIo PtyLine::Read(char* buffer, std::size_t size) {
    LineIo io;
    while (pty_.master >= 0) {
        const ssize_t count = read(pty_.master, buffer, size);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && errno == EAGAIN) break;
        if (count <= 0) {
            io.ended = true;
            io.why = count == 0 ? "end of file on the master" : std::string("read: ") + std::strerror(errno);
            break;
        }
        io.count = static_cast<std::size_t>(count);
        break;
    }
    return io;
}

// May take fewer bytes than size: count tells how many went out, and the rest is up to the caller.
LineIo PtyLine::Write(const char* bytes, std::size_t size) {
    LineIo io;
    while (pty_.master >= 0) {
        const ssize_t written = write(pty_.master, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno == EAGAIN) break;
        if (written < 0) {
            io.ended = true;
            io.why = std::string("write: ") + std::strerror(errno);
            break;
        }
        io.count = static_cast<std::size_t>(written);
        break;
    }
    return io;
}

// Does nothing on an unplugged line, so one unplugging is logged once. The symlink and linkTarget_
// stay, for Replug to move or Close to remove.
void PtyLine::Unplug(const std::string& why) {
    if (pty_.master < 0) return;
    log_.Event("unplugged " + pty_.path + ": " + why);
    ClosePty(pty_);
}

bool PtyLine::Replug(std::string& answer, std::string& error) {
    // the new pty is opened before the old one closes, so that it cannot get the same number
    Pty fresh;
    // A failure here leaves the old pty plugged in.
    if (!OpenPty(fresh, error)) return false;
    Unplug("replug");
    // Pty has no destructor, so this copy hands over the descriptors and fresh closes nothing when
    // it goes out of scope.
    pty_ = fresh;
    if (!link_.empty()) {
        if (!PointLink(link_, pty_.path, error)) return false;
        linkTarget_ = pty_.path;
    }
    log_.Event("plugged in " + pty_.path);
    answer = "PTY " + pty_.path;
    return true;
}

void PtyLine::Housekeeping() {
    if (pty_.slave < 0) return;
    int exclusive = 0;
    if (ioctl(pty_.slave, TIOCGEXCL, &exclusive) != 0 || exclusive == 0) return;
    // a live client takes its flock before exclusive mode and keeps it: a free
    // lock means the client that set the flag is gone, unless it is a program
    // that takes exclusive mode alone and still has the slave open
    if (flock(pty_.slave, LOCK_EX | LOCK_NB) != 0) return;
    const bool opened = SlaveOpenElsewhere(pty_.slave);
    // Cleared while the lock is still held, so that a client that locks first cannot set the flag
    // in between and lose it.
    if (!opened) ioctl(pty_.slave, TIOCNXCL);
    flock(pty_.slave, LOCK_UN);
    if (opened) return;
    log_.Event("cleared the exclusive mode that a vanished client left on " + pty_.path);
}

// Reports the slave's present termios, which a client may have changed. Straight after OpenPty
// that is LINE baud=9600 data=8 parity=none stop=1 flow=none.
std::string PtyLine::Settings() const {
    termios settings{};
    if (pty_.slave < 0 || tcgetattr(pty_.slave, &settings) != 0) return "ERR line: the pty is unplugged";
    const auto size = settings.c_cflag & CSIZE;
    const int data = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
    const char* parity = (settings.c_cflag & PARENB) == 0 ? "none" : (settings.c_cflag & PARODD) ? "odd" : "even";
    const speed_t speed = cfgetospeed(&settings);
    static constexpr struct { speed_t code; long baud; } RATES[] = {
        {B300, 300}, {B1200, 1200}, {B2400, 2400}, {B4800, 4800}, {B9600, 9600},
        {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}};
    // Stays 0 for a speed that the table does not list.
    long baud = 0;
    for (const auto& rate : RATES) {
        if (rate.code == speed) baud = rate.baud;
    }
    const char* flow = (settings.c_cflag & CRTSCTS) ? "hardware" : (settings.c_iflag & IXON) ? "xonxoff" : "none";
    return "LINE baud=" + std::to_string(baud) + " data=" + std::to_string(data) + " parity=" + parity +
           " stop=" + ((settings.c_cflag & CSTOPB) ? "2" : "1") + " flow=" + flow;
}

void PtyLine::RemoveLink() {
    if (link_.empty() || linkTarget_.empty()) return;
    char target[4096];
    const ssize_t length = readlink(link_.c_str(), target, sizeof target - 1);
    // another program may have taken the name meanwhile; leave its link alone
    if (length >= 0 && std::string_view(target, static_cast<std::size_t>(length)) == linkTarget_) {
        unlink(link_.c_str());
    }
    linkTarget_.clear();
}

// The link goes first, so that it does not outlast the pty it names.
void PtyLine::Close() {
    RemoveLink();
    ClosePty(pty_);
}

}  // namespace orphysim
