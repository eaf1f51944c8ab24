// Clocks, scratch directory and port holder of the reliability tests.
#include "reliability/pty_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace acqdrv::reliability {

namespace {

// How long a holder may take to say that it holds the port, or that it let go.
constexpr int HOLDER_ANSWER_MS = 5000;

// False on a time-out, a poll error or end of file; c then keeps its old value.
bool WaitForByte(int fd, char* c) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, HOLDER_ANSWER_MS) > 0 && read(fd, c, 1) == 1;
}

}  // namespace

double UnscaledVolts(acqdrv::Extended reading) { return static_cast<double>(reading / 255); }

double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double CpuSeconds() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(use.ru_utime) + seconds(use.ru_stime);
}

const char* PortVariable(int deliverable) { return deliverable == 1 ? "ACQDRV_COM1" : "ACQDRV_COM2"; }

std::string LinkPath(e2e::Simulator& sim) {
    EXPECT_FALSE(sim.link().empty()) << "the simulator announced no symlink";
    return sim.link();
}

ScratchDir::ScratchDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/acqdrv-rel-XXXXXX";
    if (mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp";
    dir_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// The child answers 'y' or 'n' on ready, waits on release_, then reports on done_. If a pipe or
// the fork fails, pid_ stays -1, held() is false and Release does nothing.
PortHolder::PortHolder(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(release_) != 0 || pipe(done_) != 0) {
        ADD_FAILURE() << "pipe";
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        char c = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(release_[0], &c, 1);
        // Closing the child's only descriptor drops the lock, so it must come before the 'd' that
        // announces it.
        if (fd >= 0) close(fd);
        c = 'd';
        (void)!write(done_[1], &c, 1);
        // _exit skips the exit handlers and stdio buffers copied from the test process.
        _exit(0);
    }
    char c = 0;
    held_ = WaitForByte(ready[0], &c) && c == 'y';
    close(ready[0]);
    close(ready[1]);
}

// Only polls done_, never reads it. After a forked host has called this, Release writes a second,
// unread 'x', finds the 'd' still waiting and goes on at once.
void PortHolder::ReleaseFromAnyProcess() const {
    char c = 'x';
    (void)!write(release_[1], &c, 1);
    // the holder says when it has let go; the byte stays for Release to take
    pollfd p{done_[0], POLLIN, 0};
    poll(&p, 1, HOLDER_ANSWER_MS);
}

void PortHolder::Release() {
    // Makes a second call, such as the destructor's, harmless; waitpid with -1 would wait for any
    // child.
    if (pid_ <= 0) return;
    ReleaseFromAnyProcess();
    char c = 0;
    WaitForByte(done_[0], &c);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

PortHolder::~PortHolder() {
    Release();
    for (int fd : {release_[0], release_[1], done_[0], done_[1]})
        if (fd >= 0) close(fd);
}

}  // namespace acqdrv::reliability
