// The COM ports on POSIX systems: COM1 and COM2 mapped to tty devices, taken
// exclusively, run raw, read without waiting, waited on with ppoll, and
// opened again after a hang-up or replug.
//
// Where the ports are: COM1 is the tty named by ACQDRV_COM1, COM2 the one named
// by ACQDRV_COM2, read when OpenComm runs; /dev/ttyS0 and /dev/ttyS1 when unset
// or empty. A privileged host (setuid, setgid, file capabilities) ignores the
// two variables, so that nobody can point it at another user's terminal. A
// path longer than the system opens gives COMM_ERR_PATH_TOO_LONG for good. No
// other device name is known.
//
// Exclusive use rests on a flock of the open tty alone. The lock belongs to the
// open file, which the system closes with the last descriptor: a host killed
// in the middle of a call leaves nothing behind, and the next one takes the
// port at once. (The tty's exclusive mode, TIOCEXCL, would outlive a killed
// host for as long as any other program, the device's end of a pty included,
// keeps the tty open, and nobody but root could open it again.) Another
// program's exclusive mode is still honoured.
//
// A port gives back the line settings it found when it is let go (CloseComm,
// or a line failure while its descriptor still works).
//
// A forked child shares the parent's open ttys, and so its lock. The child lets
// go of its copies without touching the tty, and its ports are held by another
// program, the parent: its calls find them so, and its exit releases nothing.
//
// Ids: an open port has the id 0 (COM1) or 1 (COM2), so its low 8 bits, which
// the library copies into DCB.Id, name it too.
//
// A port the library asked for stays wanted until CloseComm, even when it is
// not open. The library never opens a port again and passes the value that
// OpenComm gave it to every later call, so that value keeps naming the port:
// - OpenComm that cannot open the device (path missing, not a tty, held by
//   another program, access denied, line failure) returns the usual negative
//   code, and the port is then known under that code: ReadComm, WriteComm and
//   CloseComm with the code, and SetCommState with its low 8 bits, act on it.
//   A code names one port only: when the other port already answers to the
//   same code, the second failure is a plain error (nothing is tried again
//   for it, and the code keeps naming the first port).
// - A port that is open keeps its id 0 or 1 for good, through any hang-up.
// - A port that is not open (never opened, or its line hung up) is tried
//   again by ReadComm, WriteComm and SetCommState, at once after a hang-up and
//   then at most once every REOPEN_INTERVAL_NS, from the path fixed at
//   OpenComm (a symlink is followed afresh each time), with the last settings
//   given to SetCommState. A write that finds the line hung up writes its
//   bytes again to the port it reopens at once. Until it opens, those calls
//   return why it is down: COMM_ERR_HARDWARE after a hang-up, then the reason
//   the last reopen failed.
// - A port held by another program (its flock, or exclusive mode) is tried
//   again like a missing one: it is ours only once that program lets it go,
//   never taken behind its back.
// While a port is wanted, open or not, naming it again gives COMM_ERR_OPEN and
// disturbs nothing; only CloseComm gives a port up.
//
// A map entry "rfc2217://HOST:PORT" or "socket://HOST:PORT" names a device on
// another machine behind a ser2net server: the port then runs over the
// network line (platform/net_line.h, its sockets in net_posix.cpp), under the
// same rules.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

#include "platform/clock.h"
#include "platform/comm.h"
#include "platform/port_table.h"
#include "platform/port_url.h"
#include "platform/net_line.h"
#include "platform/posix/local_clock.h"
#include "platform/posix/termios_settings.h"
#include "platform/wait_plan.h"

namespace acqdrv::platform {

namespace {

constexpr const char* PATH_VARIABLES[PORT_COUNT] = {"ACQDRV_COM1", "ACQDRV_COM2"};
constexpr const char* DEFAULT_PATHS[PORT_COUNT] = {"/dev/ttyS0", "/dev/ttyS1"};
// The system opens no longer path.
constexpr std::size_t PATH_CAPACITY = PATH_MAX - 1;

// A read takes in at once this much of what the line holds: a tty hands out
// its line discipline's 4 KiB at a time, so a backlog of tens of KiB costs a
// few system calls, not one per byte.
constexpr int READ_CHUNK = 4096;
// How late a wait on the line may wake: the kernel's timer slack (50 us) and
// the scheduler's latency, well inside a hundredth.
constexpr int64_t WAIT_OVERRUN_NS = 200'000;
// A write gives up when the line takes no byte for this long: twice the time
// one character takes at the slowest rate, 110 baud.
constexpr int64_t WRITE_STALL_NS = 200 * NS_PER_MS;
// Between two tries at a full system queue a write waits this long for room.
constexpr int64_t WRITE_POLL_NS = 1 * NS_PER_MS;
// Before the settings found at open go back, the last command may leave the
// line for this long: a command of a dozen characters takes 13 ms at 9600
// baud, and a line that sends nothing must not hold up an unload.
constexpr int64_t RELEASE_SEND_NS = 100 * NS_PER_MS;

// A port's tty; the rest of what is known of it is in the shared port table,
// with its last try on CLOCK_MONOTONIC.
struct Tty {
    int fd = -1;                        // -1 while the port is down
    char path[PATH_CAPACITY + 1] = {};  // the tty, fixed at OpenComm
    termios found = {};                 // the tty's settings when fd was opened, given back at release
    bool network = false;               // the map names a server: the port runs over net
    NetLine net;
    char held[READ_CHUNK] = {};         // taken in from the line, not yet handed out
    int heldFrom = 0;                   // the next byte of held to hand out
    int heldTo = 0;                     // the end of what held holds
};

using Port = PortTable<Tty>::Port;

// Set at compile time and with no destructor to run: the library opens its
// port from a load hook that may run before this file's dynamic initialisers,
// and may close it from an unload hook that runs after its static destructors.
constinit PortTable<Tty> table;
static_assert(std::is_trivially_destructible_v<PortTable<Tty>>);

int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

timespec Duration(int64_t ns) {
    if (ns < 0) ns = 0;
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Forgets what the port took in and did not hand out.
void DropHeld(Tty& line) { line.heldFrom = line.heldTo = 0; }

// The one place where a system error becomes one of our codes. On a line that
// was open every failure means the device failed or went away under us.
int16_t CommError(int err, bool lineWasOpen) {
    if (lineWasOpen) return COMM_ERR_HARDWARE;
    switch (err) {
        case EWOULDBLOCK:  // flock: another program holds the lock
        case EBUSY:        // open: another program put the tty in exclusive mode
            return COMM_ERR_OPEN;
        case EACCES:
        case EPERM:
        case EROFS:
            return COMM_ERR_ACCESS;
        case ENOENT:
        case ENOTDIR:
        case EISDIR:
        case ELOOP:
        case ENAMETOOLONG:
        case ENOTTY:  // a file that is no terminal
        case ENXIO:   // a device node without its device
        case ENODEV:
            return COMM_ERR_NOT_OPEN;
        case ENOMEM:
        case EMFILE:
        case ENFILE:
            return COMM_ERR_MEMORY;
        default:
            return COMM_ERR_HARDWARE;
    }
}

// Applies settings to an open tty. Returns 0 or a negative COMM_ERR_*.
int16_t ApplySettings(int fd, const DCB& settings) {
    termios line{};
    if (tcgetattr(fd, &line) != 0) return CommError(errno, true);
    int16_t code = posix::LineSettingsToTermios(settings, &line);
    if (code != 0) return code;
    while (tcsetattr(fd, TCSANOW, &line) != 0) {
        if (errno != EINTR) return CommError(errno, true);
    }
    return 0;
}

// Waits until the line has sent what the tty holds for it, RELEASE_SEND_NS at most.
void LetOutputGo(int fd) {
    const int64_t deadline = MonotonicNs() + RELEASE_SEND_NS;
    int pending = 0;
    while (ioctl(fd, TIOCOUTQ, &pending) == 0 && pending > 0 && MonotonicNs() < deadline) {
        timespec pause = Duration(WRITE_POLL_NS);
        nanosleep(&pause, nullptr);
    }
}

// Gives a device back that OpenDevice opened: the settings it found (when
// found is not null) and the lock go before the descriptor, so that the next
// program to take the lock finds the tty as it was. close() is never retried:
// the descriptor is gone whatever it returns.
void ReleaseDevice(int fd, const termios* found, bool locked) {
    if (found != nullptr) {
        LetOutputGo(fd);
        // a hung-up tty refuses: nothing is left to give back then
        while (tcsetattr(fd, TCSANOW, found) != 0 && errno == EINTR) {
        }
    }
    if (locked) flock(fd, LOCK_UN);
    close(fd);
}

struct Opened {
    int fd;         // -1 on failure
    int16_t code;   // 0, or why it failed
    termios found;  // the tty's settings before this opening changed them
};

// Opens path as this program's own raw line with settings and an empty input
// queue, taking its flock. Leaves nothing open, no lock taken and the tty's
// settings as they were when it fails. Never waits for the line (no carrier
// wait, no blocking lock).
Opened OpenDevice(const char* path, const DCB& settings) {
    Opened opened{-1, 0, {}};
    int fd = -1;
    do {
        fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        opened.code = CommError(errno, false);
        return opened;
    }

    auto fail = [fd, &opened](int16_t code, bool changed, bool locked) {
        ReleaseDevice(fd, changed ? &opened.found : nullptr, locked);
        opened.code = code;
        return opened;
    };

    if (tcgetattr(fd, &opened.found) != 0) return fail(CommError(errno, false), false, false);
#ifdef TIOCGEXCL
    // a privileged open passes another program's exclusive mode: honour it anyway
    int exclusiveElsewhere = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusiveElsewhere) == 0 && exclusiveElsewhere != 0) {
        return fail(COMM_ERR_OPEN, false, false);
    }
#endif
    int locked = 0;
    do {
        locked = flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) return fail(CommError(errno, false), false, false);

    int16_t code = ApplySettings(fd, settings);
    if (code != 0) return fail(code, true, true);
    // a port starts with an empty input queue, like a freshly opened COM port
    tcflush(fd, TCIFLUSH);
    opened.fd = fd;
    return opened;
}

// Marks an open port down after its line failed; later calls try it again.
int16_t TakeDown(Port& port, int16_t code) {
    ReleaseDevice(port.line.fd, &port.line.found, true);
    port.line.fd = -1;
    DropHeld(port.line);
    // the next call tries at once: an adapter replugged before the hang-up was
    // seen is back already, and the command that follows must not be dropped
    return MarkDown(port, code, MonotonicNs(), NextTry::AtOnce);
}

// True when the port is open, opening it first when it is down and its last
// try lies REOPEN_INTERVAL_NS back.
bool EnsureOpen(Port& port) {
    if (port.line.fd >= 0) return true;
    // no path to try: the one named was too long to open
    if (port.downCode == COMM_ERR_PATH_TOO_LONG) return false;
    if (!ReopenDue(port, MonotonicNs())) return false;
    Opened opened = OpenDevice(port.line.path, port.settings);
    port.line.fd = opened.fd;
    port.line.found = opened.found;
    port.downCode = opened.code;
    return opened.fd >= 0;
}

// Waits until fd has something to read or has hung up, or ns have passed,
// whichever is first; a signal ends it early. Serves any descriptor a line
// runs on. Returns 1 when fd is readable, 0 when the time passed (or a
// signal came), COMM_ERR_HARDWARE when the line hung up or failed.
int16_t WaitReadable(int fd, int64_t ns) {
    pollfd watch{fd, POLLIN, 0};
    timespec left = Duration(ns);
    int ready = ppoll(&watch, 1, &left, nullptr);
    if (ready < 0) return errno == EINTR ? 0 : COMM_ERR_HARDWARE;
    if (ready == 0) return 0;
    if ((watch.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return COMM_ERR_HARDWARE;
    return 1;
}

// Takes in what the open port's line holds, up to READ_CHUNK bytes, when
// nothing taken in before is left. Returns 1 when bytes are held, 0 when the
// line holds none, or a negative COMM_ERR_* (the port is then down). Never
// waits.
int16_t TakeIn(Port& port) {
    Tty& line = port.line;
    if (line.heldFrom < line.heldTo) return 1;
    for (;;) {
        ssize_t n = read(line.fd, line.held, sizeof line.held);
        if (n > 0) {
            line.heldFrom = 0;
            line.heldTo = static_cast<int>(n);
            return 1;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return TakeDown(port, CommError(errno, true));
        // nothing waits; a line that hung up reads as empty too, and says so only to poll
        if (n == 0 && WaitReadable(line.fd, 0) < 0) return TakeDown(port, COMM_ERR_HARDWARE);
        return 0;
    }
}

// Hands out up to count bytes of what the open port holds, taking in from
// the line first when nothing is held. Never waits.
int16_t ReadWaiting(Port& port, char* buffer, int16_t count) {
    int16_t held = TakeIn(port);
    if (held <= 0) return held;
    Tty& line = port.line;
    int n = line.heldTo - line.heldFrom;
    if (n > count) n = count;
    std::memcpy(buffer, line.held + line.heldFrom, static_cast<std::size_t>(n));
    line.heldFrom += n;
    return static_cast<int16_t>(n);
}

// A wait on an open port's line, for WaitForHundredth: it sleeps on the
// line's descriptor with the table unlocked, so that no other call waits on
// it meanwhile, and takes in what the line holds once the descriptor says it
// holds something (a byte that waits already wakes the sleep at once).
struct LineWait {
    Port& port;
    std::unique_lock<std::mutex>& guard;
    bool readable = false;  // the descriptor woke the last sleep

    int64_t LocalNs() const { return posix::LocalNsOfDay(); }
    int16_t Ready() {
        if (port.line.fd < 0) return port.downCode;
        if (port.line.heldFrom < port.line.heldTo) return 1;
        if (!readable) return 0;
        readable = false;
        return TakeIn(port);
    }
    int16_t Sleep(int64_t ns) {
        int fd = port.line.fd;
        guard.unlock();
        int16_t woken = WaitReadable(fd, ns);
        guard.lock();
        // the line failed under the wait, unless the port was closed or reopened meanwhile
        if (woken < 0 && port.line.fd == fd) return TakeDown(port, woken);
        readable = woken > 0;
        return 0;
    }
    void GiveWay() const {}
};

// Writes all count bytes to an open port, waiting for room while the system
// queue is full, until the line takes nothing for WRITE_STALL_NS.
int16_t WriteAll(Port& port, const char* buffer, int16_t count) {
    std::size_t total = static_cast<std::size_t>(count);
    std::size_t done = 0;
    int64_t lastProgress = MonotonicNs();
    while (done < total) {
        ssize_t n = write(port.line.fd, buffer + done, total - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            lastProgress = MonotonicNs();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return TakeDown(port, CommError(errno, true));
        // the queue is full: room comes as the line sends, unless it has stopped
        if (MonotonicNs() - lastProgress >= WRITE_STALL_NS) return COMM_ERR_TX_FULL;
        pollfd watch{port.line.fd, POLLOUT, 0};
        timespec pause = Duration(WRITE_POLL_NS);
        int ready = ppoll(&watch, 1, &pause, nullptr);
        if (ready < 0 && errno != EINTR) return TakeDown(port, CommError(errno, true));
        if (ready > 0 && (watch.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return TakeDown(port, COMM_ERR_HARDWARE);
    }
    return count;
}

// In a forked child: the ttys it shares with the parent are the parent's. Each
// copy is closed and nothing else is done to the tty (its lock, its settings
// and the open file stay the parent's), and the port is held by another
// program from now on. The table's mutex is fresh, as a thread of the parent
// may have held it. Runs with the forking thread alone.
void ForgetPortsInChild() {
    new (&table.mutex) std::mutex;
    for (Port& port : table.ports) {
        // a connection to a server is the parent's as well: the child lets its copy go
        if (port.line.network) NetForgetInChild(port, port.line.net);
        if (port.line.fd < 0) continue;
        close(port.line.fd);
        port.line.fd = -1;
        MarkDown(port, COMM_ERR_OPEN, MonotonicNs(), NextTry::AfterInterval);
    }
}

bool forkHookInstalled = false;

// The port's path as the environment gives it, or nullptr.
const char* PathVariable(int slot) {
#ifdef ACQDRV_HAVE_SECURE_GETENV
    return secure_getenv(PATH_VARIABLES[slot]);
#else
    return std::getenv(PATH_VARIABLES[slot]);
#endif
}

}  // namespace

int16_t OpenComm(const char* deviceName, uint16_t inQueueSize, uint16_t outQueueSize) {
    std::lock_guard<std::mutex> guard(table.mutex);
    if (!forkHookInstalled) forkHookInstalled = pthread_atfork(nullptr, nullptr, ForgetPortsInChild) == 0;
    int16_t slot = table.SlotToOpen(deviceName, inQueueSize, outQueueSize);
    if (slot < 0) return slot;

    const char* path = PathVariable(slot);
    if (path == nullptr || *path == '\0') path = DEFAULT_PATHS[slot];
    bool tooLong = std::strlen(path) > PATH_CAPACITY;

    if (!tooLong && IsNetworkName(path)) {
        Port& port = table.ports[slot];
        port.settings = OPEN_SETTINGS;
        int16_t code = NetOpen(port, port.line.net, path, NetStart::Now);
        int16_t handle = table.Claim(slot, code, MonotonicNs());
        // the code names the other port already: this one is not taken
        if (!port.wanted) {
            NetClose(port.line.net);
            return handle;
        }
        std::strcpy(port.line.path, path);
        port.line.fd = -1;
        port.line.network = true;
        return handle;
    }

    Opened opened = tooLong ? Opened{-1, COMM_ERR_PATH_TOO_LONG, {}} : OpenDevice(path, OPEN_SETTINGS);
    int16_t handle = table.Claim(slot, opened.code, MonotonicNs());
    Port& port = table.ports[slot];
    // the code names the other port already: this one is not taken
    if (!port.wanted) return handle;
    if (tooLong) {
        port.line.path[0] = '\0';
    } else {
        std::strcpy(port.line.path, path);
    }
    port.line.fd = opened.fd;
    port.line.found = opened.found;
    port.line.network = false;
    DropHeld(port.line);
    return handle;
}

int16_t SetCommState(const DCB* dcb) {
    if (dcb == nullptr) return COMM_ERR_DEFAULT;
    std::lock_guard<std::mutex> guard(table.mutex);
    Port* port = table.WithIdByte(dcb->Id);
    if (port == nullptr) return COMM_ERR_BAD_ID;
    if (port->line.network) return NetSetState(*port, port->line.net, *dcb);

    termios check{};
    int16_t code = posix::LineSettingsToTermios(*dcb, &check);
    if (code != 0) return code;
    // kept for every later opening, whether or not the port is open now
    port->settings = *dcb;
    if (port->line.fd < 0) return EnsureOpen(*port) ? 0 : port->downCode;

    code = ApplySettings(port->line.fd, port->settings);
    return code == 0 ? 0 : TakeDown(*port, code);
}

int16_t ReadComm(int16_t id, char* buffer, int16_t count) {
    std::lock_guard<std::mutex> guard(table.mutex);
    Port* port = table.WithHandle(id);
    if (port == nullptr) return COMM_ERR_BAD_ID;
    if (buffer == nullptr || count <= 0) return 0;
    if (port->line.network) return NetRead(*port, port->line.net, buffer, count);
    if (!EnsureOpen(*port)) return port->downCode;
    return ReadWaiting(*port, buffer, count);
}

int16_t WaitComm(int16_t id, int32_t untilHundredthOfDay) {
    std::unique_lock<std::mutex> guard(table.mutex);
    Port* port = table.WithHandle(id);
    if (port == nullptr) {
        guard.unlock();
        SleepUntilHundredth(untilHundredthOfDay);
        return COMM_ERR_BAD_ID;
    }
    if (port->line.network) {
        static constexpr NetWaitClock NET_CLOCK{posix::LocalNsOfDay, posix::SleepNs, WAIT_OVERRUN_NS};
        return NetWait(*port, port->line.net, untilHundredthOfDay, NET_CLOCK);
    }
    if (!EnsureOpen(*port)) {
        // a port that is down: sleep until the hundredth or its next try, whichever is first
        int64_t left = NsUntilHundredth(posix::LocalNsOfDay(), untilHundredthOfDay);
        int64_t nextTry = NsUntilReopen(*port, MonotonicNs());
        int16_t code = port->downCode;
        guard.unlock();
        posix::SleepNs(left < nextTry ? left : nextTry);
        return code;
    }
    LineWait wait{*port, guard};
    return WaitForHundredth(wait, untilHundredthOfDay, WAIT_OVERRUN_NS);
}

int16_t FlushComm(int16_t id, int16_t queue) {
    std::lock_guard<std::mutex> guard(table.mutex);
    Port* port = table.WithHandle(id);
    if (port == nullptr) return COMM_ERR_BAD_ID;
    if (queue != COMM_RECEIVE_QUEUE) return COMM_ERR_DEFAULT;
    if (port->line.network) return NetFlush(*port, port->line.net);
    DropHeld(port->line);
    if (port->line.fd < 0) return port->downCode;
    // the line discipline's buffer and the driver's flip buffers alike
    if (tcflush(port->line.fd, TCIFLUSH) != 0) return TakeDown(*port, CommError(errno, true));
    return 0;
}

int16_t WriteComm(int16_t id, const char* buffer, int16_t count) {
    std::lock_guard<std::mutex> guard(table.mutex);
    Port* port = table.WithHandle(id);
    if (port == nullptr) return COMM_ERR_BAD_ID;
    if (buffer == nullptr || count <= 0) return 0;
    if (port->line.network) return NetWrite(*port, port->line.net, buffer, count);
    if (!EnsureOpen(*port)) return port->downCode;
    int16_t written = WriteAll(*port, buffer, count);
    // this write found the line hung up: what it wrote went nowhere, and a
    // device replugged behind the same path takes the whole command again
    if (written < 0 && port->line.fd < 0 && EnsureOpen(*port)) written = WriteAll(*port, buffer, count);
    return written;
}

int16_t CloseComm(int16_t id) {
    std::lock_guard<std::mutex> guard(table.mutex);
    Port* port = table.WithHandle(id);
    if (port == nullptr) return COMM_ERR_BAD_ID;
    if (port->line.network) NetClose(port->line.net);
    if (port->line.fd >= 0) ReleaseDevice(port->line.fd, &port->line.found, true);
    port->wanted = false;
    port->line.fd = -1;
    DropHeld(port->line);
    return 0;
}

}  // namespace acqdrv::platform
