// Hosts that share a process with other definitions of the entry points' names
// (both deliverables loaded globally, an executable with an EA and SB of its
// own), and a privileged host that must not take its port from the
// environment. The function directory hands out the library's own functions
// whatever else is loaded.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "acqdrv.h"
#include "e2e/e2e_support.h"

namespace acqdrv::e2e {
namespace {

using EadFn = double(int16_t);
using Int2Fn = int16_t(int16_t, int16_t);
using IdFn = const char*();

// The exported names of directory rows 0 to 16.
const char* const ROW_NAMES[] = {"EA", "NEA", "EAD", "NEAD", "SA",     "NSA",   "SAD", "NSAD", "EB",
                                 "NEB", "SB", "NSB", "DETAIL", "TITRE", "RSA", "RSAD", "RSB"};
constexpr int ROWS = 17;

// A host program that has not ended by then is taken as hung.
constexpr int PROGRAM_PATIENCE_MS = 10'000;

struct LoadOrder {
    int first;
    int second;
    const char* why;
};

TEST(SymbolCapture, BothDeliverablesLoadedGloballyEachHandOutTheirOwnFunctions) {
    const LoadOrder orders[] = {
        {1, 2, "ACQDRV1 first: its names come first in the global scope"},
        {2, 1, "ACQDRV2 first"},
    };
    for (const LoadOrder& order : orders) {
        SCOPED_TRACE(order.why);
        Simulator com1({"--value", "6=51"});
        Simulator com2({"--value", "6=102"});
        std::fflush(stdout);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("ACQDRV_COM1", com1.path().c_str(), 1);
            setenv("ACQDRV_COM2", com2.path().c_str(), 1);
            void* handles[3] = {};
            for (int n : {order.first, order.second}) {
                handles[n] = dlopen(LibraryPath(n).c_str(), RTLD_NOW | RTLD_GLOBAL);
                if (handles[n] == nullptr) ADD_FAILURE() << "dlopen: " << dlerror();
            }
            if (handles[1] == nullptr || handles[2] == nullptr) _exit(1);
            for (int n : {1, 2}) {
                SCOPED_TRACE("the directory of ACQDRV" + std::to_string(n));
                void* own = handles[n];
                void* other = handles[3 - n];
                auto directory = reinterpret_cast<AcqdrvDirectoryEntry* (*)(int16_t)>(dlsym(own, "DLLFUNCTIONDIRECTORY"));
                AcqdrvDirectoryEntry* table = directory(0);
                for (int k = 0; k < ROWS; ++k) {
                    SCOPED_TRACE(ROW_NAMES[k]);
                    EXPECT_EQ(table[k].entry, dlsym(own, ROW_NAMES[k]));
                    EXPECT_NE(table[k].entry, dlsym(other, ROW_NAMES[k]));
                }
                EXPECT_EQ(std::string(reinterpret_cast<IdFn*>(table[13].entry)()),
                          "Orphy GTS, Com" + std::to_string(n) + ":");
                EXPECT_EQ(reinterpret_cast<Int2Fn*>(table[10].entry)(1, 1), 1);
                EXPECT_EQ(reinterpret_cast<EadFn*>(table[2].entry)(6), static_cast<double>((n == 1 ? 51.0L : 102.0L) / 255));
            }
            EXPECT_EQ(Hex(com1.Received()), Hex("XSBIT 1\rXEA 6\r")) << "COM1 gets ACQDRV1's commands alone";
            EXPECT_EQ(Hex(com2.Received()), Hex("XSBIT 1\rXEA 6\r")) << "COM2 gets ACQDRV2's commands alone";
            std::fflush(stdout);
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

struct ProgramRun {
    bool ended = false;
    int status = 0;
    std::map<std::string, std::string> said;  // each "key value" line it printed
};

// Runs program with args and one more environment entry; what it printed.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& envName,
                      const std::string& envValue) {
    ProgramRun run;
    int out[2];
    if (pipe(out) != 0) return run;
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        setenv(envName.c_str(), envValue.c_str(), 1);
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, PROGRAM_PATIENCE_MS) <= 0) break;
        char buf[512];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) {
            run.ended = true;
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (!run.ended) kill(pid, SIGKILL);
    waitpid(pid, &run.status, 0);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        auto space = line.find(' ');
        if (space != std::string::npos) run.said[line.substr(0, space)] = line.substr(space + 1);
    }
    return run;
}

// Under user-mode emulation the test itself is emulated, and a host program
// it starts would run as a foreign binary.
#if defined(ACQDRV_UNDER_EMULATION)
#define SKIP_UNDER_EMULATION() GTEST_SKIP() << "a host program cannot be started under user-mode emulation"
#else
#define SKIP_UNDER_EMULATION() (void)0
#endif

TEST(SymbolCapture, AHostWithItsOwnEaAndSbGetsTheLibrarysFromTheDirectory) {
    SKIP_UNDER_EMULATION();
    Simulator sim({"--value", "6=128"});
    ProgramRun run = RunProgram(OWN_ENTRY_HOST_PATH, {LibraryPath(2), "directory"}, "ACQDRV_COM2", sim.path());
    ASSERT_TRUE(run.ended) << "the host hung";
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status;
    EXPECT_EQ(run.said["EA-is-host"], "0") << "the host's own EA came out of the directory";
    EXPECT_EQ(run.said["EA-is-library"], "1");
    EXPECT_EQ(run.said["EA"], "128");
    EXPECT_EQ(run.said["SB"], "1");
    EXPECT_EQ(run.said["TITRE"], "Orphy GTS, Com2:");
    EXPECT_EQ(Hex(sim.Received()), Hex("XEA 6\rXSBIT 2\r"));
}

// A privileged host: a setgid copy of the host program, run by root, so that
// the system marks it secure while it may still open the simulator's pty.
TEST(PortMap, APrivilegedHostIgnoresTheEnvironmentsPortMap) {
    SKIP_UNDER_EMULATION();
    if (geteuid() != 0) GTEST_SKIP() << "making a setgid host program needs root";
    // without the variable the library opens its default port: it must not be a real one
    if (access("/dev/ttyS1", F_OK) == 0) GTEST_SKIP() << "COM2's default path is a real tty here";
    char pattern[] = "/tmp/acqdrv-secure-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string host = dir + "/own_entry_host";
    std::filesystem::copy_file(OWN_ENTRY_HOST_PATH, host);
    constexpr gid_t OTHER_GROUP = 65534;
    ASSERT_EQ(chown(host.c_str(), 0, OTHER_GROUP), 0);

    const struct {
        mode_t mode;
        bool privileged;
        const char* why;
    } rows[] = {
        {02755, true, "setgid: the port map in the environment is not the host's to trust"},
        {00755, false, "the same program unprivileged takes its port from the environment"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        Simulator sim({"--value", "6=128"});
        ASSERT_EQ(chmod(host.c_str(), row.mode), 0);
        ProgramRun run = RunProgram(host, {LibraryPath(2), "read"}, "ACQDRV_COM2", sim.path());
        ASSERT_TRUE(run.ended) << "the host hung";
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status;
        const long double reading = row.privileged ? -700.0L : 128.0L;
        EXPECT_EQ(std::strtod(run.said["EAD"].c_str(), nullptr), static_cast<double>(reading / 255));
        EXPECT_EQ(Hex(sim.Received()), row.privileged ? "" : Hex("XEA 6\r"));
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace acqdrv::e2e
