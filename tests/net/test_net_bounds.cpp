// The time each call takes against a peer that does not serve, on every
// port kind, through the real deliverable in a fresh host: a tty whose device
// stopped reading, a server whose accept queue is full (the connection never
// completes), a server that accepted and stopped reading (its zero window
// ends the connection after the line's user time-out, 3 s, and the line
// connects again meanwhile: the bounds hold either way). The peers are the
// system's own pty and TCP stack on 127.0.0.1; nothing of them is a double.
// A call that ends at once is told from one that waits by a margin that a
// loaded machine keeps; the figures are printed for the record.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"

namespace acqdrv {
namespace {

using Clock = std::chrono::steady_clock;
using e2e::InFreshHost;
using e2e::Library;

using IntFn = int16_t(int16_t);
using Int2Fn = int16_t(int16_t, int16_t);
using EadFn = double(int16_t);

// Outputs that end at once stay well under this, even on a loaded machine;
// before, each waited 100 ms (a connection not made) or 200 ms (a full queue).
constexpr double AT_ONCE_S = 0.05;
// A reading's bound: its 0.1 s pause and one second for the reply, with room
// for a loaded machine (before, 1.22 s and 1.3 s against these peers).
constexpr double READING_BOUND_S = 1.19;
// The first reading after the load also waits for the line to have been
// quiet since the library took its port.
constexpr double FIRST_READING_BOUND_S = READING_BOUND_S + 0.3;
// A silent device on a 0-5 V input: -700 counts in volts.
constexpr double SILENT_VOLTS = -700.0 * 5.0 / 255.0;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The library's own descriptor of its line: the first of this process's
// descriptors that match says. -1 when there is none.
int LibraryDescriptor(const std::function<bool(int)>& match) {
    DIR* fds = opendir("/proc/self/fd");
    int found = -1;
    while (dirent* entry = fds != nullptr ? readdir(fds) : nullptr) {
        int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == dirfd(fds)) continue;
        if (match(fd)) {
            found = fd;
            break;
        }
    }
    if (fds != nullptr) closedir(fds);
    return found;
}

// True when fd is the tty at path.
bool IsTty(int fd, const std::string& path) {
    char target[256] = {};
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 && path == std::string(target, static_cast<std::size_t>(n));
}

// True when fd is a socket connected to port on loopback.
bool ConnectsTo(int fd, uint16_t port) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
           ntohs(peer.sin_port) == port;
}

bool Writable(int fd) {
    pollfd watch{fd, POLLOUT, 0};
    return poll(&watch, 1, 0) == 1 && (watch.revents & POLLOUT) != 0;
}

// A loopback listener on a free port, its receive queues small so that a
// peer that does not read is full soon.
int Listen(int backlog, uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, backlog) != 0) return -1;
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

// A connect to port that is still not made after ms: its SYN was dropped.
bool ConnectHangs(uint16_t port, int ms, std::vector<int>* keep) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    keep->push_back(fd);
    pollfd watch{fd, POLLOUT, 0};
    return poll(&watch, 1, ms) == 0;
}

struct Times {
    double longestOutput = 0;
    double outputs = 0;  // OUTPUT_CALLS of them
    double ead = 0;
    double eb = 0;
};
constexpr int OUTPUT_CALLS = 20;

// Outputs made after the line's descriptor stopped being writable: more
// bytes than the system holds for a pty (its 4 KiB and its 64 KiB of flip
// buffers) or for a socket whose send queue the test made small.
constexpr int MORE_OUTPUTS = 20'000;
// "XSA 100" and its carriage return.
constexpr int OUTPUT_BYTES = 8;

// What reaches the peer from now on, until it stays quiet for a while.
long Drain(int peer) {
    long total = 0;
    char buffer[65536];
    for (;;) {
        pollfd watch{peer, POLLIN, 0};
        if (poll(&watch, 1, 200) != 1) return total;
        ssize_t n = read(peer, buffer, sizeof buffer);
        if (n <= 0) return total;
        total += n;
    }
}

// Fills the library's line (its own descriptor) with outputs past what it
// holds, each of which must end at once, then times the calls; at the end
// the peer reads what came, which must be less than what was sent: the line
// was full. With line -1 nothing is filled.
Times TimeCalls(const Library& lib, int line, int peer) {
    auto sa = lib.Bind<Int2Fn>("SA");
    auto sb = lib.Bind<Int2Fn>("SB");
    auto ead = lib.Bind<EadFn>("EAD");
    auto eb = lib.Bind<IntFn>("EB");
    long sent = 0;
    if (line >= 0) {
        int more = 0;
        for (int call = 0; call < 10'000'000 && more < MORE_OUTPUTS; ++call) {
            if (!Writable(line)) ++more;
            auto start = Clock::now();
            sa(0, 100);
            sent += OUTPUT_BYTES;
            double took = SecondsSince(start);
            if (took >= AT_ONCE_S) {
                ADD_FAILURE() << "output " << call << " waited " << took << " s";
                break;
            }
        }
    }
    Times times;
    auto all = Clock::now();
    for (int call = 0; call < OUTPUT_CALLS; ++call) {
        auto start = Clock::now();
        if (call % 2 == 0) {
            EXPECT_EQ(sa(0, 77), 77);
        } else {
            EXPECT_EQ(sb(3, 1), 1);
        }
        double took = SecondsSince(start);
        if (took > times.longestOutput) times.longestOutput = took;
    }
    times.outputs = SecondsSince(all);
    auto start = Clock::now();
    EXPECT_NEAR(ead(0), SILENT_VOLTS, 1e-3) << "a reading got a reply through a line that takes nothing";
    times.ead = SecondsSince(start);
    start = Clock::now();
    EXPECT_EQ(eb(2), -700);
    times.eb = SecondsSince(start);
    if (line >= 0) {
        long received = Drain(peer);
        std::printf("sent %ld bytes of outputs, the device got %ld\n", sent, received);
        EXPECT_LT(received, sent) << "the line never filled";
    }
    return times;
}

void ExpectBounds(const char* peer, const Times& t) {
    std::printf("%s: longest output %.1f ms, %d outputs %.1f ms, EAD %.3f s, EB %.3f s\n", peer,
                t.longestOutput * 1e3, OUTPUT_CALLS, t.outputs * 1e3, t.ead, t.eb);
    EXPECT_LT(t.longestOutput, AT_ONCE_S) << "an output waited for a line that cannot take it";
    EXPECT_LT(t.ead, FIRST_READING_BOUND_S) << "the host's first reading";
    EXPECT_LT(t.eb, READING_BOUND_S);
}

TEST(CallBounds, ATtyWhoseDeviceStoppedReading) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    InFreshHost(1, {{"ACQDRV_COM1", slave}}, [&](const Library& lib) {
        int line = LibraryDescriptor([&](int fd) { return IsTty(fd, slave); });
        ASSERT_GE(line, 0);
        ExpectBounds("tty, device not reading", TimeCalls(lib, line, master));
    });
    close(master);
}

TEST(CallBounds, AServerWhoseAcceptQueueIsFull) {
    uint16_t port = 0;
    int listener = Listen(0, &port);
    ASSERT_GE(listener, 0);
    // the queue takes one connection or two: fill it until a connect hangs
    std::vector<int> fillers;
    bool full = false;
    for (int i = 0; i < 8 && !full; ++i) full = ConnectHangs(port, 100, &fillers);
    ASSERT_TRUE(full) << "the accept queue never filled";
    for (const char* scheme : {"socket", "rfc2217"}) {
        std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
        SCOPED_TRACE(url);
        InFreshHost(1, {{"ACQDRV_COM1", url}}, [&](const Library& lib) {
            ExpectBounds((std::string(scheme) + ", connection never made").c_str(), TimeCalls(lib, -1, -1));
        });
    }
    for (int fd : fillers) close(fd);
    close(listener);
}

TEST(CallBounds, AServerThatStoppedReading) {
    uint16_t port = 0;
    int listener = Listen(4, &port);
    ASSERT_GE(listener, 0);
    InFreshHost(1, {{"ACQDRV_COM1", "socket://127.0.0.1:" + std::to_string(port)}}, [&](const Library& lib) {
        // the library connected at its load; the server takes the connection and reads nothing
        pollfd watch{listener, POLLIN, 0};
        ASSERT_EQ(poll(&watch, 1, 2000), 1);
        int peer = accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        int line = LibraryDescriptor([&](int fd) { return ConnectsTo(fd, port); });
        ASSERT_GE(line, 0);
        // a small send queue fills soon (the system keeps at least a few KiB)
        int small = 4096;
        setsockopt(line, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ExpectBounds("socket, server not reading", TimeCalls(lib, line, peer));
        close(peer);
    });
    close(listener);
}

}  // namespace
}  // namespace acqdrv
