// The device line on POSIX systems: a COM port's tty, taken exclusively, run
// raw, read without waiting and waited on with ppoll. The door above it
// (comm_door.cpp) keeps the port's rules; this file does what the system does.
//
// The port map: ACQDRV_COM1 and ACQDRV_COM2 name the ttys, /dev/ttyS0 and
// /dev/ttyS1 when unset or empty. A privileged host (setuid, setgid, file
// capabilities) ignores the two variables, so that nobody can point it at
// another user's terminal.
//
// Exclusive use rests on a flock of the open tty alone. The lock belongs to the
// open file, which the system closes with the last descriptor: a host killed
// in the middle of a call leaves nothing behind, and the next one takes the
// port at once. (The tty's exclusive mode, TIOCEXCL, would outlive a killed
// host for as long as any other program, the device's end of a pty included,
// keeps the tty open, and nobody but root could open it again.) Another
// program's exclusive mode is still honoured.
//
// A tty gives back the line settings it found when it is let go (CloseComm,
// or a line failure while its descriptor still works).
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "platform/device_line.h"
#include "platform/local_clock.h"
#include "platform/port_table.h"
#include "platform/posix/errors.h"
#include "platform/posix/termios_settings.h"

namespace acqdrv::platform {

namespace {

constexpr const char* DEFAULT_PATHS[PORT_COUNT] = {"/dev/ttyS0", "/dev/ttyS1"};

// How late a wait on the line may wake: the kernel's timer slack (50 us) and
// the scheduler's latency, well inside a hundredth.
constexpr int64_t WAIT_OVERRUN_NS = 200'000;
// Before the settings found at open go back, the last command may leave the
// line for this long: a command of a dozen characters takes 13 ms at 9600
// baud, and a line that sends nothing must not hold up an unload.
constexpr int64_t RELEASE_SEND_NS = 100 * NS_PER_MS;
// While the last command leaves, the output queue is looked at this often.
constexpr int64_t RELEASE_POLL_NS = 1 * NS_PER_MS;

// A slot's open tty.
struct Tty {
    int fd = -1;        // -1 while closed
    termios found = {}; // the tty's settings when fd was opened, given back at release
};

// Set at compile time and with no destructor to run, like the door's table.
constinit Tty ttys[PORT_COUNT];
static_assert(std::is_trivially_destructible_v<Tty>);

timespec Duration(int64_t ns) {
    if (ns < 0) ns = 0;
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Applies settings to an open tty. Returns 0 or a negative COMM_ERR_*.
int16_t ApplySettings(int fd, const DCB& settings) {
    termios line{};
    if (tcgetattr(fd, &line) != 0) return CodeForErrno(errno, ErrorAt::OpenLine);
    int16_t code = posix::LineSettingsToTermios(settings, &line);
    if (code != 0) return code;
    while (tcsetattr(fd, TCSANOW, &line) != 0) {
        if (errno != EINTR) return CodeForErrno(errno, ErrorAt::OpenLine);
    }
    return 0;
}

// Waits until the line has sent what the tty holds for it, RELEASE_SEND_NS at most.
void LetOutputGo(int fd) {
    const int64_t deadline = MonotonicNs() + RELEASE_SEND_NS;
    int pending = 0;
    while (ioctl(fd, TIOCOUTQ, &pending) == 0 && pending > 0 && MonotonicNs() < deadline) {
        timespec pause = Duration(RELEASE_POLL_NS);
        nanosleep(&pause, nullptr);
    }
}

// Gives a tty back: the settings it found (when found is not null) and the
// lock go before the descriptor, so that the next program to take the lock
// finds the tty as it was. close() is never retried: the descriptor is gone
// whatever it returns.
void ReleaseTty(int fd, const termios* found, bool locked) {
    if (found != nullptr) {
        LetOutputGo(fd);
        // a hung-up tty refuses: nothing is left to give back then
        while (tcsetattr(fd, TCSANOW, found) != 0 && errno == EINTR) {
        }
    }
    if (locked) flock(fd, LOCK_UN);
    close(fd);
}

// Waits until fd has something to read or has hung up, or ns have passed,
// whichever is first; a signal ends it early. Returns 1 when fd is readable,
// 0 when the time passed (or a signal came), COMM_ERR_HARDWARE when the line
// hung up or failed.
int16_t WaitReadable(int fd, int64_t ns) {
    pollfd watch{fd, POLLIN, 0};
    timespec left = Duration(ns);
    int ready = ppoll(&watch, 1, &left, nullptr);
    if (ready < 0) return errno == EINTR ? 0 : COMM_ERR_HARDWARE;
    if (ready == 0) return 0;
    if ((watch.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return COMM_ERR_HARDWARE;
    return 1;
}

}  // namespace

std::size_t EnvironmentValue(const char* variable, char* value, std::size_t capacity) {
#ifdef ACQDRV_HAVE_SECURE_GETENV
    const char* found = secure_getenv(variable);
#else
    const char* found = std::getenv(variable);
#endif
    if (found == nullptr) return 0;
    std::size_t length = std::strlen(found);
    if (length <= capacity) std::memcpy(value, found, length + 1);
    return length;
}

const char* DefaultDeviceName(int slot) { return DEFAULT_PATHS[slot]; }

bool ConnectsAtOpen() { return true; }

int16_t DeviceCheck(const DCB& settings) {
    termios check{};
    return posix::LineSettingsToTermios(settings, &check);
}

int16_t DeviceOpen(int slot, const char* path, const DCB& settings, uint16_t /*inQueueSize*/, uint16_t /*outQueueSize*/) {
    int fd = -1;
    do {
        fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return CodeForErrno(errno, ErrorAt::OpeningDevice);

    termios found{};
    if (tcgetattr(fd, &found) != 0) {
        int16_t code = CodeForErrno(errno, ErrorAt::OpeningDevice);
        ReleaseTty(fd, nullptr, false);
        return code;
    }
#ifdef TIOCGEXCL
    // a privileged open passes another program's exclusive mode: honour it anyway
    int exclusiveElsewhere = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusiveElsewhere) == 0 && exclusiveElsewhere != 0) {
        ReleaseTty(fd, nullptr, false);
        return COMM_ERR_OPEN;
    }
#endif
    int locked = 0;
    do {
        locked = flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        int16_t code = CodeForErrno(errno, ErrorAt::OpeningDevice);
        ReleaseTty(fd, nullptr, false);
        return code;
    }

    int16_t code = ApplySettings(fd, settings);
    if (code != 0) {
        ReleaseTty(fd, &found, true);
        return code;
    }
    // a port starts with an empty input queue, like a freshly opened COM port
    tcflush(fd, TCIFLUSH);
    ttys[slot].fd = fd;
    ttys[slot].found = found;
    return 0;
}

int16_t DeviceApply(int slot, const DCB& settings) { return ApplySettings(ttys[slot].fd, settings); }

int16_t DeviceTakeIn(int slot, char* buffer, int capacity) {
    const int fd = ttys[slot].fd;
    for (;;) {
        ssize_t n = read(fd, buffer, static_cast<std::size_t>(capacity));
        if (n > 0) return static_cast<int16_t>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return CodeForErrno(errno, ErrorAt::OpenLine);
        // nothing waits; a line that hung up reads as empty too, and says so only to poll
        if (n == 0 && WaitReadable(fd, 0) < 0) return COMM_ERR_HARDWARE;
        return 0;
    }
}

DeviceWatch DeviceWatchOf(int slot) { return {ttys[slot].fd, 0}; }

int16_t DeviceSleep(const DeviceWatch& watch, int64_t ns, char* /*byte*/) {
    // a readable line is read by the next look, under the lock
    int16_t woken = WaitReadable(static_cast<int>(watch.device), ns);
    return woken < 0 ? woken : 0;
}

int64_t DeviceWaitOverrunNs() { return WAIT_OVERRUN_NS; }

int16_t DeviceWrite(int slot, const char* buffer, int16_t count) {
    const int fd = ttys[slot].fd;
    std::size_t total = static_cast<std::size_t>(count);
    std::size_t done = 0;
    while (done < total) {
        ssize_t n = write(fd, buffer + done, total - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return CodeForErrno(errno, ErrorAt::OpenLine);
        // the queue is full
        break;
    }
    return static_cast<int16_t>(done);
}

int16_t DeviceFlush(int slot) {
    // the line discipline's buffer and the driver's flip buffers alike
    if (tcflush(ttys[slot].fd, TCIFLUSH) != 0) return CodeForErrno(errno, ErrorAt::OpenLine);
    return 0;
}

void DeviceRelease(int slot) {
    Tty& tty = ttys[slot];
    if (tty.fd < 0) return;
    ReleaseTty(tty.fd, &tty.found, true);
    tty.fd = -1;
}

void DeviceForgetInChild(int slot) {
    Tty& tty = ttys[slot];
    if (tty.fd < 0) return;
    // the lock, the settings and the open file stay the parent's
    close(tty.fd);
    tty.fd = -1;
}

bool RunInForkedChild(void (*inChild)()) { return pthread_atfork(nullptr, nullptr, inChild) == 0; }

}  // namespace acqdrv::platform
