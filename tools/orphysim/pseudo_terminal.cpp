// Pseudo-terminal set-up for the simulator and the symlink that names it.
#include "pseudo_terminal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace orphysim {

namespace {

// Reads errno, so it must run before close() or any other call that may overwrite it; the failure
// paths below take their reason first and clean up after.
std::string Reason(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

// The caller's pty is written only once the last step has succeeded, so a failure leaves it as it
// was; each failure path closes the descriptors opened so far.
bool OpenPty(Pty& pty, std::string& error) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) {
        error = Reason("posix_openpt");
        return false;
    }
    const char* name = nullptr;
    // The slave has to be unlocked before it is opened. The || stops at the first failure, so
    // errno still belongs to that call.
    if (grantpt(master) != 0 || unlockpt(master) != 0 || (name = ptsname(master)) == nullptr) {
        error = Reason("grantpt/unlockpt/ptsname");
        close(master);
        return false;
    }
    // Copied because ptsname returns storage that a later call may overwrite.
    const std::string path = name;
    const int slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slave < 0) {
        error = Reason(("open " + path).c_str());
        close(master);
        return false;
    }
    termios settings{};
    if (tcgetattr(slave, &settings) != 0) {
        error = Reason("tcgetattr");
        close(slave);
        close(master);
        return false;
    }
    cfmakeraw(&settings);
    cfsetispeed(&settings, B9600);
    cfsetospeed(&settings, B9600);
    // CSIZE is a mask over several bits: without clearing it first, or-ing in CS8 could mix two
    // sizes.
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    settings.c_cflag |= CS8 | CLOCAL | CREAD;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (tcsetattr(slave, TCSANOW, &settings) != 0) {
        error = Reason("tcsetattr");
        close(slave);
        close(master);
        return false;
    }
    // The present flags are kept and O_NONBLOCK added; PtyLine's Read and Write count on EAGAIN
    // instead of waiting.
    const int flags = fcntl(master, F_GETFL);
    if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
        error = Reason("fcntl O_NONBLOCK");
        close(slave);
        close(master);
        return false;
    }
    pty.master = master;
    pty.slave = slave;
    pty.path = path;
    return true;
}

// The -1 left in both ends makes a second call do nothing; path stays.
void ClosePty(Pty& pty) {
    // the master first: the client's hang-up comes from the master going away
    if (pty.master >= 0) close(pty.master);
    if (pty.slave >= 0) close(pty.slave);
    pty.master = -1;
    pty.slave = -1;
}

namespace {

// Where the simulator's own links point: the slave of a pty.
constexpr const char PTY_FOLDER[] = "/dev/pts/";

}  // namespace

bool MayReplaceLink(const std::string& link, std::string& error) {
    struct stat info{};
    // lstat looks at the link itself, so one whose pty is already gone still counts as a symlink,
    // not as absent.
    if (lstat(link.c_str(), &info) != 0) {
        if (errno == ENOENT) return true;
        error = Reason(("look at " + link).c_str());
        return false;
    }
    if (S_ISLNK(info.st_mode)) {
        char target[4096];
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        // A prefix test on the stored text: /dev/pts/3 passes, /dev/ttyS0 does not. A failed
        // readlink is refused as well.
        if (length >= 0 && std::string_view(target, static_cast<std::size_t>(length)).rfind(PTY_FOLDER, 0) == 0) {
            return true;
        }
        error = link + " is a symlink that does not point into " + PTY_FOLDER + "; orphysim leaves it alone";
        return false;
    }
    error = link + " exists and is no symlink of orphysim's (" + (S_ISDIR(info.st_mode) ? "a folder" : "a file") +
            "); orphysim replaces nothing else: name another path";
    return false;
}

bool PointLink(const std::string& link, const std::string& target, std::string& error) {
    // a free name is taken without a rename, which could replace what appeared meanwhile
    if (symlink(target.c_str(), link.c_str()) == 0) return true;
    if (errno != EEXIST) {
        error = Reason(("symlink " + link).c_str());
        return false;
    }
    if (!MayReplaceLink(link, error)) return false;
    // In the same folder as link, so that the rename stays within one file system; with pid 4242,
    // /tmp/dev gives /tmp/dev.orphysim-4242.
    const std::string temporary = link + ".orphysim-" + std::to_string(getpid());
    if (symlink(target.c_str(), temporary.c_str()) != 0) {
        error = Reason(("symlink " + temporary).c_str());
        return false;
    }
    if (std::rename(temporary.c_str(), link.c_str()) != 0) {
        error = Reason(("rename to " + link).c_str());
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace orphysim
