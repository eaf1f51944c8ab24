// Hosts that exit, fork and get killed in the middle of a call, with a real
// deliverable against the simulator on a pseudo-terminal: an exit ends within
// a second, a forked child never disturbs the parent's port and stays usable,
// and a host killed by a signal leaves a port that the next host takes at once.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "reliability/pty_support.h"
#include "reliability/wire_commands.h"

namespace acqdrv::reliability {
namespace {

using e2e::Hex;
using e2e::InFreshHost;
using e2e::Library;
using e2e::Simulator;

// A process exit must end within this once exit() is called.
constexpr double EXIT_BOUND_S = 1.0;
// A host that has not ended by then is taken as hung, and killed.
constexpr double HUNG_AFTER_S = 5.0;
// How far into a call the host exits, forks or is killed.
constexpr double INTO_THE_CALL_S = 0.3;

// Exit codes of a host process that tell the test what went wrong there.
constexpr int HOST_OK = 0;
constexpr int HOST_CALL_RETURNED = 3;  // a call that should have been cut short ended first
constexpr int HOST_WRONG_RESULT = 4;
constexpr int HOST_TOO_SLOW = 5;

int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The moment a host calls exit(), written to a pipe that the test reads once
// the host has ended. Async-signal-safe, for a signal handler.
int exitStampFd = -1;
void StampExit() {
    int64_t now = MonotonicNs();
    (void)!write(exitStampFd, &now, sizeof now);
}

struct HostEnd {
    bool ended = false;      // false: it hung and was killed
    int status = 0;          // waitpid's status once it ended
    double exitSeconds = -1; // from its exit() to its end, when it stamped one
};

// Seconds from the exit() that a host stamped on stampRead to endedNs; -1 when it stamped none.
double ExitSeconds(int stampRead, int64_t endedNs) {
    int64_t stamp = 0;
    fcntl(stampRead, F_SETFL, O_NONBLOCK);
    if (read(stampRead, &stamp, sizeof stamp) != static_cast<ssize_t>(sizeof stamp)) return -1;
    return static_cast<double>(endedNs - stamp) / 1e9;
}

// Waits until process pid ends, HUNG_AFTER_S at most, then kills it.
HostEnd AwaitEnd(pid_t pid, int stampRead) {
    HostEnd end;
    const double start = WallSeconds();
    while (WallSeconds() - start < HUNG_AFTER_S) {
        if (waitpid(pid, &end.status, WNOHANG) == pid) {
            end.ended = true;
            break;
        }
        usleep(1'000);
    }
    const int64_t endedNs = MonotonicNs();
    if (!end.ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &end.status, 0);
    }
    end.exitSeconds = ExitSeconds(stampRead, endedNs);
    return end;
}

// Runs body in a fresh host process that has loaded the deliverable; body ends
// the process itself (it exits, or it is killed). Returns how the host ended.
HostEnd RunHost(int deliverable, const std::string& port, const std::function<void(const Library&)>& body,
                const std::function<void(pid_t)>& whileRunning = {}) {
    int stamp[2];
    EXPECT_EQ(pipe(stamp), 0);
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(stamp[0]);
        exitStampFd = stamp[1];
        setenv(PortVariable(deliverable), port.c_str(), 1);
        Library lib;
        lib.handle = dlopen(e2e::LibraryPath(deliverable).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib.handle != nullptr) body(lib);
        _exit(HOST_CALL_RETURNED);
    }
    close(stamp[1]);
    if (whileRunning) whileRunning(pid);
    HostEnd end = AwaitEnd(pid, stamp[0]);
    close(stamp[0]);
    return end;
}

// Another program's look at the port: it opens it, takes its lock and
// lets go. Also tells whether the tty is in exclusive mode.
struct PortLook {
    bool opened = false;
    bool lockable = false;
    bool exclusive = false;
};

PortLook LookAtPort(const std::string& path) {
    PortLook look;
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return look;
    look.opened = true;
    look.lockable = flock(fd, LOCK_EX | LOCK_NB) == 0;
    int exclusive = 0;
    look.exclusive = ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    close(fd);
    return look;
}

void ExpectTakenAtOnceByTheNextHost(Simulator& sim) {
    PortLook look = LookAtPort(sim.path());
    EXPECT_TRUE(look.opened);
    EXPECT_TRUE(look.lockable) << "the dead host's lock is still there";
    EXPECT_FALSE(look.exclusive) << "the dead host left the tty in exclusive mode";
    EXPECT_EQ(sim.Command("fault none"), "OK fault none");
    sim.Received();
    InFreshHost(2, {{PortVariable(2), sim.path()}}, [&](const Library& lib) {
        double start = WallSeconds();
        EXPECT_EQ(lib.Bind<EadFn>("EAD")(UNSCALED_CHANNEL), UnscaledVolts(128)) << "the next host's first reading";
        EXPECT_LE(WallSeconds() - start, QUICK_READING_BOUND_S);
    });
    EXPECT_EQ(Hex(sim.Received()), Hex("XEA 6\r"));
}

void ExitFromAlarm(int) {
    StampExit();
    std::exit(0);
}

struct ExitRow {
    const char* fault;  // the device's behaviour
    bool fromSignal;    // exit() from a SIGALRM handler in the calling thread; else from main
    const char* why;
};

const ExitRow EXIT_ROWS[] = {
    {"silent", true, "a SIGALRM handler exits in the middle of the thread's own reading"},
    {"none", false, "main exits while another thread reads in a loop: it would take the lock straight back"},
    {"silent", false, "main exits while another thread waits out a silent device"},
};

TEST(ProcessExit, EndsWithinASecondWhateverTheCallsDo) {
    for (const ExitRow& row : EXIT_ROWS) {
        SCOPED_TRACE(row.why);
        Simulator sim({"--value", "6=128", "--fault", row.fault});
        HostEnd end = RunHost(2, sim.path(), [&](const Library& lib) {
            auto ead = lib.Bind<EadFn>("EAD");
            if (row.fromSignal) {
                signal(SIGALRM, ExitFromAlarm);
                itimerval alarm{};
                alarm.it_value.tv_usec = static_cast<suseconds_t>(INTO_THE_CALL_S * 1e6);
                setitimer(ITIMER_REAL, &alarm, nullptr);
                ead(UNSCALED_CHANNEL);
                return;
            }
            std::thread([ead] {
                for (;;) ead(UNSCALED_CHANNEL);
            }).detach();
            usleep(static_cast<useconds_t>(INTO_THE_CALL_S * 1e6));
            StampExit();
            std::exit(0);
        });
        EXPECT_TRUE(end.ended) << "the process hung in exit";
        EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << "status " << end.status;
        EXPECT_GE(end.exitSeconds, 0.0);
        EXPECT_LT(end.exitSeconds, EXIT_BOUND_S);
        std::printf("exit: %s: ended %.3f s after exit()\n", row.why, end.exitSeconds);
        ExpectTakenAtOnceByTheNextHost(sim);
    }
}

// A reading that a host child makes on the parent's port: the port is held by
// another program, so the reading times out and nothing reaches the line.
int ChildReadsAsOnAHeldPort(const Library& lib) {
    auto ead = lib.Bind<EadFn>("EAD");
    auto sa = lib.Bind<Int2Fn>("SA");
    auto titre = lib.Bind<const char*()>("TITRE");
    double start = WallSeconds();
    if (ead(UNSCALED_CHANNEL) != UnscaledVolts(-700)) return HOST_WRONG_RESULT;
    if (WallSeconds() - start > READING_BOUND_S) return HOST_TOO_SLOW;
    if (sa(0, 5) != 5) return HOST_WRONG_RESULT;
    if (std::string(titre()) != "Orphy GTS, Com2:") return HOST_WRONG_RESULT;
    return HOST_OK;
}

bool SameLine(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b) &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

TEST(ProcessFork, AChildNeverDisturbsTheParentsPort) {
    Simulator sim({"--value", "6=128"});
    InFreshHost(2, {{PortVariable(2), sim.path()}}, [&](const Library& lib) {
        auto ead = lib.Bind<EadFn>("EAD");
        EXPECT_EQ(ead(UNSCALED_CHANNEL), UnscaledVolts(128));
        int observer = open(sim.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(observer, 0);
        termios before{};
        ASSERT_EQ(tcgetattr(observer, &before), 0);

        int stamp[2];
        ASSERT_EQ(pipe(stamp), 0);
        std::fflush(stdout);
        pid_t child = fork();
        if (child == 0) {
            // two readings while the parent reads too, then a plain exit that runs the unload
            int code = ChildReadsAsOnAHeldPort(lib);
            if (code == HOST_OK) code = ChildReadsAsOnAHeldPort(lib);
            exitStampFd = stamp[1];
            StampExit();
            std::exit(code);
        }
        close(stamp[1]);
        // the parent reads all the while; another thread sees the child end
        HostEnd end;
        std::atomic<bool> childEnded{false};
        std::thread waiter([&] {
            end = AwaitEnd(child, stamp[0]);
            childEnded = true;
        });
        int readings = 1;
        int wrong = 0;
        while (!childEnded) {
            if (ead(UNSCALED_CHANNEL) != UnscaledVolts(128)) ++wrong;
            ++readings;
        }
        waiter.join();
        close(stamp[0]);
        EXPECT_TRUE(end.ended) << "the child hung";
        EXPECT_TRUE(WIFEXITED(end.status)) << "status " << end.status;
        EXPECT_EQ(WEXITSTATUS(end.status), HOST_OK) << "the child's calls did not find the port held";
        EXPECT_EQ(wrong, 0) << "of " << readings << " readings of the parent";
        EXPECT_GE(end.exitSeconds, 0.0);
        EXPECT_LT(end.exitSeconds, EXIT_BOUND_S);
        std::printf("fork: the child made 2 x 2 calls on the held port and exited in %.3f s; the parent read %d times\n",
                    end.exitSeconds, readings);

        // the child's exit released nothing of the parent's
        PortLook look = LookAtPort(sim.path());
        EXPECT_TRUE(look.opened);
        EXPECT_FALSE(look.lockable) << "a third program takes the port from the parent";
        termios after{};
        ASSERT_EQ(tcgetattr(observer, &after), 0);
        EXPECT_TRUE(SameLine(before, after)) << "the child changed the line's settings";
        close(observer);
        EXPECT_EQ(ead(UNSCALED_CHANNEL), UnscaledVolts(128)) << "the parent keeps its port";
        ++readings;
        const WireReading wire = ReadWire(sim.Received());
        EXPECT_TRUE(wire.strays.empty());
        EXPECT_EQ(wire.commands, (std::map<std::string, int>{{"XEA 6\r", readings}})) << "only the parent's commands";
    });
}

struct ForkRow {
    const char* fault;
    double parentReading;  // what the parent's readings give
    const char* why;
};

// Forks spread over a call, so that some fall where its thread holds the port
// table's lock too (while a silent device's reply is awaited, most of the time).
constexpr int FORKS = 8;
constexpr int FORK_SPACING_US = 37'000;

TEST(ProcessFork, AChildForkedInTheMiddleOfAnotherThreadsCallIsUsable) {
    const ForkRow rows[] = {
        {"none", UnscaledVolts(128), "the other thread is inside a reading the device answers"},
        {"silent", UnscaledVolts(-700), "the other thread waits out a silent device, in the port's calls"},
    };
    for (const ForkRow& row : rows) {
        SCOPED_TRACE(row.why);
        Simulator sim({"--value", "6=128", "--fault", row.fault});
        InFreshHost(2, {{PortVariable(2), sim.path()}}, [&](const Library& lib) {
            auto ead = lib.Bind<EadFn>("EAD");
            std::atomic<bool> stop{false};
            std::atomic<int> wrong{0};
            std::thread reader([&] {
                while (!stop) {
                    if (ead(UNSCALED_CHANNEL) != row.parentReading) ++wrong;
                }
            });
            // the children are forked one after another and end side by side
            std::vector<pid_t> children;
            std::vector<int> stamps;
            for (int k = 0; k < FORKS; ++k) {
                usleep(FORK_SPACING_US);
                int stamp[2];
                ASSERT_EQ(pipe(stamp), 0);
                std::fflush(stdout);
                pid_t child = fork();
                if (child == 0) {
                    int code = ChildReadsAsOnAHeldPort(lib);
                    exitStampFd = stamp[1];
                    StampExit();
                    std::exit(code);
                }
                close(stamp[1]);
                children.push_back(child);
                stamps.push_back(stamp[0]);
            }
            double longestExit = 0;
            for (int k = 0; k < FORKS; ++k) {
                SCOPED_TRACE("fork " + std::to_string(k));
                HostEnd end = AwaitEnd(children[k], stamps[k]);
                close(stamps[k]);
                EXPECT_TRUE(end.ended) << "the child hung";
                EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == HOST_OK) << "status " << end.status;
                EXPECT_LT(end.exitSeconds, EXIT_BOUND_S);
                longestExit = std::max(longestExit, end.exitSeconds);
            }
            stop = true;
            reader.join();
            EXPECT_EQ(wrong, 0) << "readings of the parent's thread";
            std::printf("fork mid-call (%s): %d children each read on the held port; the longest exit took %.3f s\n",
                        row.why, FORKS, longestExit);
        });
    }
}

TEST(ProcessKill, AHostKilledInTheMiddleOfAReadingLeavesThePortFree) {
    const struct {
        int signal;
        const char* why;
    } rows[] = {
        {SIGKILL, "kill -9"},
        {SIGTERM, "SIGTERM, as a service manager stops a host"},
        {SIGINT, "Ctrl-C"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // the device stays silent, so that the host is inside its reading for a second
        Simulator sim({"--value", "6=128", "--fault", "silent"});
        int inCall[2];
        ASSERT_EQ(pipe(inCall), 0);
        HostEnd end = RunHost(
            2, sim.path(),
            [&](const Library& lib) {
                auto ead = lib.Bind<EadFn>("EAD");
                (void)!write(inCall[1], "r", 1);
                ead(UNSCALED_CHANNEL);
            },
            [&](pid_t host) {
                char c = 0;
                EXPECT_EQ(read(inCall[0], &c, 1), 1);
                usleep(static_cast<useconds_t>(INTO_THE_CALL_S * 1e6));
                kill(host, row.signal);
            });
        close(inCall[0]);
        close(inCall[1]);
        EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == row.signal) << "status " << end.status;
        ExpectTakenAtOnceByTheNextHost(sim);
    }
}

}  // namespace
}  // namespace acqdrv::reliability

namespace acqdrv::reliability {
namespace {

// What a host that unloaded the library while another thread was inside a
// call tells the test.
struct UnloadReport {
    double dlcloseSeconds = -1;   // from dlclose() to its return
    double callLeftBefore = -1;   // how long before dlclose returned the call had returned (< 0: after)
    double result = 0;            // what the call returned
    bool portFree = false;        // right after dlclose another program could take the tty's lock
    bool lateCallReturned = false; // a call begun during the unload came back
};

struct UnloadRow {
    const char* why;
    const char* fault;     // the device's behaviour
    bool firstCall;        // the call is the first after the load (it waits for a quiet line)
    bool call;             // a thread is inside EAD when dlclose begins
    double intoTheCall;    // seconds from the call's start to dlclose
    double result;         // what EAD returns
    double mostSeconds;    // the longest the dlclose may take
    bool lateCall = false; // a third thread calls EAD 0.1 s into the unload (the host's error)
};

// A reading of a silent device takes its 0.1 s pause and its second; the
// first after the load waits for a quiet line first.
const UnloadRow UNLOAD_ROWS[] = {
    {"a silent device holds the reading for its second", "silent", false, true, 0.3, UnscaledVolts(-700), 1.3},
    {"a device that answers 300 ms late", "delay:300", false, true, 0.15, UnscaledVolts(128), 0.6},
    {"the first reading after the load, in its wait for a quiet line", "silent", true, true, 0.05, UnscaledVolts(-700), 1.7},
    {"no call running", "none", false, false, 0, 0, 0.3},
    {"another thread calls while the unload waits: it is held, and nothing crashes", "silent", false, true, 0.3,
     UnscaledVolts(-700), 1.3, true},
};

TEST(ProcessUnload, ADlcloseWhileAnotherThreadIsInACallWaitsForItThenClosesThePort) {
    for (const UnloadRow& row : UNLOAD_ROWS) {
        SCOPED_TRACE(row.why);
        Simulator sim({"--value", "6=128", "--fault", "none"});
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        HostEnd end = RunHost(2, sim.path(), [&](const Library& lib) {
            auto ead = lib.Bind<EadFn>("EAD");
            // a later call: the wait for a quiet line is behind
            if (!row.firstCall && ead(UNSCALED_CHANNEL) != UnscaledVolts(128)) _exit(HOST_WRONG_RESULT);
            sim.Command(std::string("fault ") + row.fault);
            UnloadReport r;
            std::atomic<bool> inCall{false};
            std::atomic<int64_t> leftNs{0};
            std::thread caller;
            if (row.call) {
                caller = std::thread([&] {
                    inCall = true;
                    r.result = ead(UNSCALED_CHANNEL);
                    leftNs = MonotonicNs();
                });
                while (!inCall) usleep(100);
                usleep(static_cast<useconds_t>(row.intoTheCall * 1e6));
            }
            std::atomic<bool> lateReturned{false};
            if (row.lateCall) {
                std::thread([&, ead] {
                    usleep(100'000);
                    ead(UNSCALED_CHANNEL);
                    lateReturned = true;
                }).detach();
            }
            int64_t start = MonotonicNs();
            dlclose(lib.handle);
            int64_t done = MonotonicNs();
            if (caller.joinable()) caller.join();
            // the late call has had a reading's time to run into the code that went
            if (row.lateCall) usleep(1'500'000);
            r.lateCallReturned = lateReturned;
            r.dlcloseSeconds = static_cast<double>(done - start) / 1e9;
            r.callLeftBefore = row.call ? static_cast<double>(done - leftNs) / 1e9 : 0;
            r.portFree = LookAtPort(sim.path()).lockable;
            (void)!write(report[1], &r, sizeof r);
            _exit(HOST_OK);
        });
        close(report[1]);
        UnloadReport r;
        const ssize_t got = read(report[0], &r, sizeof r);
        close(report[0]);
        ASSERT_EQ(got, static_cast<ssize_t>(sizeof r)) << "the host ended before its report, status " << end.status;
        EXPECT_TRUE(end.ended);
        EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == HOST_OK) << "status " << end.status;
        EXPECT_GE(r.callLeftBefore, 0.0) << "dlclose returned before the call did";
        EXPECT_LE(r.dlcloseSeconds, row.mostSeconds);
        if (row.call) {
            EXPECT_EQ(r.result, row.result);
        }
        EXPECT_TRUE(r.portFree) << "the unload closed the port";
        EXPECT_FALSE(r.lateCallReturned) << "a call begun during the unload ran";
        std::printf("dlclose: %s: returned after %.3f s, %.3f s after the call\n", row.why, r.dlcloseSeconds,
                    r.callLeftBefore);
    }
}

TEST(ProcessKill, AKilledHostsLateAnswerNeverReachesTheNextHost) {
    // the device answers 300 ms after each command; input 3 reads 56, input 6 reads 128
    constexpr int TRIES = 4;
    for (int attempt = 0; attempt < TRIES; ++attempt) {
        SCOPED_TRACE(::testing::Message() << "try " << attempt + 1);
        Simulator sim({"--value", "3=56", "--value", "6=128", "--fault", "delay:300"});
        HostEnd end = RunHost(
            2, sim.path(), [&](const Library& lib) { lib.Bind<EadFn>("EAD")(3); },
            [&](pid_t host) {
                // killed once its command has reached the device, before the answer
                const double start = WallSeconds();
                std::string got;
                while (got.find("XEA 3\r") == std::string::npos && WallSeconds() - start < HUNG_AFTER_S) {
                    got += sim.Received();
                    usleep(1'000);
                }
                usleep(100'000);
                kill(host, SIGKILL);
            });
        EXPECT_TRUE(WIFSIGNALED(end.status)) << "status " << end.status;
        // the next host takes the port at once, before the answer to the dead host comes
        InFreshHost(2, {{PortVariable(2), sim.path()}}, [&](const Library& lib) {
            double start = WallSeconds();
            EXPECT_EQ(lib.Bind<EadFn>("EAD")(UNSCALED_CHANNEL), UnscaledVolts(128)) << "the dead host's answer";
            EXPECT_LE(WallSeconds() - start, READING_BOUND_S);
            std::printf("kill: the next host's first reading took %.3f s\n", WallSeconds() - start);
        });
    }
}

}  // namespace
}  // namespace acqdrv::reliability
