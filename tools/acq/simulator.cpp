// The simulator child process.
#include "simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "deliverable.h"
#include "errors.h"

namespace acq {

namespace {

// How long the simulator gets to leave after "quit" before it is killed.
constexpr int QUIT_WAIT_MS = 2000;
constexpr const char* PROGRAM = "orphysim";

// Writes to the simulator without dying of SIGPIPE when it has gone: acq's
// own SIGPIPE stays as it is, for its standard output.
bool WriteQuietly(int fd, const std::string& bytes) {
    // SIGPIPE is blocked for this thread only and the former mask put back at the end, so a
    // SIGPIPE raised by the write stays pending instead of ending acq.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    ssize_t n = 0;
    do {
        n = write(fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EPIPE) {
        // the SIGPIPE that this write raised is taken back before it is unblocked
        timespec now{};
        // The zero timeout makes this return at once even when no signal is pending.
        sigtimedwait(&pipeSignal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // A partial write counts as a failure, as does an error.
    return n == static_cast<ssize_t>(bytes.size());
}

// The regular file test matters because a directory usually passes X_OK as well.
bool IsExecutable(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

// A given path is final: when it is not executable the result is empty, with no search elsewhere.
// Otherwise the program's own directory and its sibling come before PATH, so a simulator built
// alongside wins over an installed one.
std::string FindSimulator(const std::string& given) {
    if (!given.empty()) return IsExecutable(given) ? given : std::string();
    std::string here = ProgramDirectory();
    for (const std::string& candidate : {here + "/" + PROGRAM, here + "/../orphysim/" + PROGRAM}) {
        if (IsExecutable(candidate)) return candidate;
    }
    const char* path = std::getenv("PATH");
    std::string directories = path != nullptr ? path : "";
    for (std::size_t start = 0; start <= directories.size();) {
        std::size_t colon = directories.find(':', start);
        std::string directory = directories.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // Going one past the end stops the loop after the last entry: for "/usr/bin:/bin" (13
        // characters) start runs 0, 9, 14.
        start = colon == std::string::npos ? directories.size() + 1 : colon + 1;
        // An empty entry, which a shell takes as the current directory, is passed over; an unset
        // PATH ends here too.
        if (directory.empty()) continue;
        std::string candidate = directory + "/" + PROGRAM;
        if (IsExecutable(candidate)) return candidate;
    }
    return {};
}

std::string InBackground(const std::string& program, const std::string& arguments) {
    return program + " " + arguments + " &";
}

// Tries the steps that a pseudo-terminal needs instead of looking for a device file, then closes
// the master, so nothing stays open.
bool PtysAvailable() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return false;
    const bool usable = grantpt(master) == 0 && unlockpt(master) == 0 && ptsname(master) != nullptr;
    close(master);
    return usable;
}

Simulator::Simulator(const std::string& program, const std::vector<std::string>& options, SimulatorLine line)
    : line_(line) {
    // Close-on-exec keeps the parent's pipe ends out of the simulator. If it inherited in[1],
    // closing toSimulator_ would never give it an end of file.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw Failure("cannot start the simulator: no pipe");
    char errorsName[] = "/tmp/acq-orphysim-XXXXXX";
    // The simulator's error output goes to a file, which cannot fill up and block it as an unread
    // pipe could. Unlinked at once, the file lasts until its descriptors are closed. If it cannot
    // be made, the child keeps acq's own standard error.
    errors_ = mkostemp(errorsName, O_CLOEXEC);
    if (errors_ >= 0) unlink(errorsName);

    std::vector<std::string> arguments = {program, "--exit-on-eof"};
    // a port the system picks, on loopback only: the demo's device is no one else's
    if (line == SimulatorLine::Tcp) arguments.insert(arguments.end(), {"--listen", "socket://127.0.0.1:0"});
    arguments.insert(arguments.end(), options.begin(), options.end());
    // Built before the fork, so the child allocates nothing. The pointers lead into arguments,
    // which must not change from here on.
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw Failure("cannot start the simulator: fork failed");
    if (pid_ == 0) {
        // The copies made by dup2 do not carry close-on-exec, so these survive execv while the
        // original descriptors close.
        dup2(in[0], 0);
        dup2(out[1], 1);
        if (errors_ >= 0) dup2(errors_, 2);
        // Ctrl-C at the terminal is acq's to handle: it stops the simulator itself
        setpgid(0, 0);
        execv(argv[0], argv.data());
        // Reached only when execv fails; _exit leaves without running acq's exit handlers or
        // flushing its copied output buffers.
        _exit(127);
    }
    // The parent drops the child's ends; with out[1] still open here, a read would never see the
    // end of file when the simulator exits.
    close(in[0]);
    close(out[1]);
    toSimulator_ = in[1];
    fromSimulator_ = out[0];
    AwaitReady(program, line == SimulatorLine::Tcp ? "LISTEN" : "PTY");
}

Simulator::~Simulator() { Stop(true); }

// Asks with "quit" and an end of file, polls every 10 ms for up to QUIT_WAIT_MS, then kills.
// Without gently it kills straight away. The members are reset to -1, so a second call, such as
// the destructor's, does nothing.
void Simulator::Stop(bool gently) {
    if (toSimulator_ >= 0) {
        if (gently) WriteQuietly(toSimulator_, "quit\n");
        close(toSimulator_);
    }
    if (pid_ > 0) {
        bool gone = false;
        for (int waited = 0; gently && waited < QUIT_WAIT_MS && !gone; waited += 10) {
            gone = waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (!gone) usleep(10'000);
        }
        if (!gone) {
            kill(pid_, SIGKILL);
            // Collects the killed child so that it does not remain a zombie.
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_ = -1;
    toSimulator_ = -1;
    if (fromSimulator_ >= 0) close(fromSimulator_);
    fromSimulator_ = -1;
    if (errors_ >= 0) close(errors_);
    errors_ = -1;
}

// Bytes after the newline stay in pending_ for the next call, and a full line already there is
// returned even past the deadline. The deadline is a fixed moment, so interrupted or partial reads
// do not extend the wait.
Simulator::Ending Simulator::ReadLine(std::chrono::steady_clock::time_point deadline, std::string& line) {
    for (;;) {
        auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return Ending::Line;
        }
        if (pending_.size() > MOST_LINE_BYTES) return Ending::TooLong;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Ending::TimedOut;
        pollfd ready{fromSimulator_, POLLIN, 0};
        int n = poll(&ready, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Ending::Closed;
        // Other wake-ups, a hang-up included, go on to read, where 0 bytes means Closed.
        if (n == 0) return Ending::TimedOut;
        char buffer[4096];
        ssize_t got = read(fromSimulator_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return Ending::Closed;
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
}

// One line out, one line back, without its newline. A failed write, a timeout or a closed pipe
// gives an empty text, just as an empty answer does.
std::string Simulator::Command(const std::string& line) {
    std::string sent = line + "\n";
    if (!WriteQuietly(toSimulator_, sent)) return {};
    std::string answer;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ANSWER_TIMEOUT_MS);
    return ReadLine(deadline, answer) == Ending::Line ? answer : std::string();
}

std::string Simulator::Errors() const {
    if (errors_ < 0) return {};
    std::string text;
    char buffer[1024];
    ssize_t got = 0;
    off_t at = 0;
    // pread leaves the file offset alone. The simulator shares that offset through dup2, so an
    // ordinary read or seek here would move where its next message lands.
    while ((got = pread(errors_, buffer, sizeof buffer, at)) > 0 && text.size() < 4096) {
        text.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace acq
