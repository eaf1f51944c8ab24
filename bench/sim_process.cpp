// Starting and stopping the simulator child through posix_spawn and two pipes.
#include "bench/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

// Launches the simulator with its stdin and stdout tied to two pipes and treats its first output
// line as a handshake carrying the pty path. StartSimulator fills the SimProcess fields before
// reading that line, so a failed handshake is undone by the same StopSimulator that ends a normal
// run. The waits for the line and for a voluntary exit both run against steady-clock deadlines.
extern char** environ;

namespace bench {

namespace {

// The simulator prints its path at once; a slow machine still makes it well within this.
constexpr int START_TIMEOUT_MS = 5000;
// After "quit", the simulator closes its pty and exits at once.
constexpr int STOP_TIMEOUT_MS = 2000;

void CloseIfOpen(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// One line from fd, without its newline, within timeoutMs.
bool ReadLine(int fd, int timeoutMs, std::string& line) {
    // The deadline is fixed once, so neither an interrupted poll nor a slow trickle of bytes
    // restarts the timeout.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    line.clear();
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd watch{fd, POLLIN, 0};
        int ready = poll(&watch, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char c = 0;
        // Reading one byte at a time leaves whatever follows the newline in the pipe. End of file
        // fails too, and the partial text stays in line for the caller's error message.
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') return true;
        line.push_back(c);
    }
}

bool WaitForExit(pid_t pid, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for, so it counts as gone.
        if (done == pid || (done < 0 && errno == ECHILD)) return true;
        usleep(10'000);
    }
    return false;
}

}  // namespace

bool StartSimulator(const std::string& program, const std::vector<std::string>& options, SimProcess& sim,
                    std::string& error) {
    int toChild[2] = {-1, -1};
    int fromChild[2] = {-1, -1};
    // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 copies on descriptors
    // 0 and 1 do not inherit the flag and survive the exec.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
            if (fd >= 0) close(fd);
        return false;
    }

    std::vector<std::string> words{program};
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the write end closed, a child that dies early shows up in ReadLine
    // as end of file instead of using up the timeout.
    close(toChild[0]);
    close(fromChild[1]);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (spawned != 0) {
        error = "cannot start " + program + ": " + std::strerror(spawned);
        close(toChild[1]);
        close(fromChild[0]);
        return false;
    }
    sim.pid = pid;
    sim.control = toChild[1];
    sim.output = fromChild[0];

    std::string line;
    if (!ReadLine(sim.output, START_TIMEOUT_MS, line) || line.rfind("PTY ", 0) != 0) {
        error = "the simulator did not report its pseudo-terminal (got \"" + line + "\")";
        StopSimulator(sim);
        return false;
    }
    sim.pty = line.substr(4);
    return true;
}

void StopSimulator(SimProcess& sim) {
    if (sim.pid < 0) return;
    if (sim.control >= 0) {
        static const char QUIT[] = "quit\n";
        ssize_t ignored = write(sim.control, QUIT, sizeof QUIT - 1);
        (void)ignored;
    }
    if (!WaitForExit(sim.pid, STOP_TIMEOUT_MS)) {
        kill(sim.pid, SIGKILL);
        waitpid(sim.pid, nullptr, 0);
    }
    CloseIfOpen(sim.control);
    CloseIfOpen(sim.output);
    // Resetting pid turns a repeated stop into a no-op.
    sim.pid = -1;
}

}  // namespace bench
