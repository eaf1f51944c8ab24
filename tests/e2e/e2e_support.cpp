// The simulator child process and the fresh host processes of the
// end-to-end tests.
#include "e2e/e2e_support.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace acqdrv::e2e {

namespace {

// Longest wait for one answer of the simulator.
constexpr int SIM_ANSWER_TIMEOUT_MS = 5000;

}  // namespace

const char* SimLineName(SimLine line) {
    switch (line) {
        case SimLine::Pty: return "pty";
        case SimLine::Socket: return "socket";
        case SimLine::Rfc2217: return "rfc2217";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

// Starts the child with its standard input and output on two pipes, then blocks until it has
// announced its address, so path() is ready once the object exists.
Simulator::Simulator(const std::vector<std::string>& options, SimLine line) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // The child must not keep the write end of its own input, or it would never see the end of
        // file that --exit-on-eof waits for.
        close(in[1]);
        close(out[0]);
        std::vector<std::string> args = {ORPHYSIM_PATH, "--exit-on-eof"};
        if (line != SimLine::Pty) {
            args.push_back("--listen");
            // Port 0 lets the system choose a free port; the LISTEN line then tells which.
            args.push_back(line == SimLine::Socket ? "socket://127.0.0.1:0" : "rfc2217://127.0.0.1:0");
        }
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of args, which must not change from here to execv.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Leaves without the exit handlers and buffered output inherited from the test process.
        // The parent then reads an end of file and throws below.
        _exit(127);
    }
    close(in[0]);
    // With this copy left open, a read would never report the end of file when the child dies.
    close(out[1]);
    toSim_ = in[1];
    fromSim_ = out[0];
    for (;;) {
        std::string said = ReadLine();
        if (said.rfind("LISTEN ", 0) == 0) {
            path_ = said.substr(7);
            break;
        }
        if (said.rfind("PTY ", 0) == 0) {
            path_ = said.substr(4);
            bool linked = false;
            // Accepts both "--link PATH" and "--link=PATH". The LINK line has to be read here, or
            // the first Command would take it for its answer.
            for (const std::string& o : options) linked = linked || o == "--link" || o.rfind("--link=", 0) == 0;
            // with --link a LINK line follows once the symlink stands
            if (linked) {
                std::string linkLine = ReadLine();
                if (linkLine.rfind("LINK ", 0) == 0) link_ = linkLine.substr(5);
            }
            break;
        }
        // Empty means a time-out or an end of file; other lines before the address are skipped.
        if (said.empty()) throw std::runtime_error("simulator did not start");
    }
}

Simulator::~Simulator() {
    if (toSim_ >= 0) {
        const char quit[] = "quit\n";
        (void)!write(toSim_, quit, sizeof quit - 1);
        close(toSim_);
    }
    if (pid_ > 0) {
        // Up to 200 waits of 10 ms, about two seconds, for the child to end by itself before it is
        // killed. Either way it is reaped.
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(10'000);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    if (fromSim_ >= 0) close(fromSim_);
}

// Bytes beyond the first newline stay in pending_ for the next call. A time-out, an end of file
// and a blank line all give an empty string; the time-out applies to each wait, not to the whole
// line.
std::string Simulator::ReadLine() {
    for (;;) {
        auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        pollfd p{fromSim_, POLLIN, 0};
        if (poll(&p, 1, SIM_ANSWER_TIMEOUT_MS) <= 0) return {};
        char buf[4096];
        ssize_t n = read(fromSim_, buf, sizeof buf);
        if (n <= 0) return {};
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

// Takes the next line as the answer, so every command must be matched by exactly one line. An
// incomplete write gives an empty string.
std::string Simulator::Command(const std::string& line) {
    std::string l = line + "\n";
    if (write(toSim_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return {};
    return ReadLine();
}

std::string Simulator::Received() {
    // the simulator may see its control line before the last bytes on the
    // line: ask again until an answer brings nothing new
    std::string bytes;
    for (int round = 0; round < 50; ++round) {
        if (round > 0) usleep(20'000);
        std::string answer = Command("received");
        const std::string prefix = "RECEIVED";
        // The odd answer goes into the result, so that a comparison fails and shows it.
        if (answer.rfind(prefix, 0) != 0) return bytes + "<no answer: " + answer + ">";
        std::string hex = answer.substr(prefix.size());
        while (!hex.empty() && hex.front() == ' ') hex.erase(0, 1);
        // An empty first answer is not believed yet; from the second round on it ends the loop.
        if (hex.empty() && round > 0) break;
        // Two digits make one byte: "5845" becomes "XE".
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string LibraryPath(int deliverable) { return deliverable == 1 ? ACQDRV1_PATH : ACQDRV2_PATH; }

void* Library::Symbol(const char* name) const {
    void* s = dlsym(handle, name);
    // Marks the test failed but still returns null, which the caller must not call.
    if (s == nullptr) ADD_FAILURE() << "no symbol " << name;
    return s;
}

void InFreshHost(int deliverable, const std::vector<std::pair<std::string, std::string>>& env,
                 const std::function<void(const Library&)>& body) {
    // Output still buffered at the fork would be printed by both processes.
    std::fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Set before dlopen, so the library finds the entries even while it loads.
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        Library lib;
        lib.handle = dlopen(LibraryPath(deliverable).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib.handle == nullptr) {
            ADD_FAILURE() << "dlopen: " << dlerror();
        } else {
            body(lib);
            dlclose(lib.handle);
        }
        std::fflush(stdout);
        // Keeps the child from returning into the test runner; the exit status carries its
        // failures to the parent.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "the host process crashed";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "expectations failed in the host process";
}

std::string Hex(const std::string& bytes) {
    std::string out;
    char b[4];
    // As unsigned char, byte E9 prints as "E9"; a negative char would be widened to FFFFFFE9 and
    // cut off by the buffer.
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02X", c);
        out += b;
    }
    return out;
}

}  // namespace acqdrv::e2e
