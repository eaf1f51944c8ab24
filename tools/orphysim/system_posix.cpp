// The simulator's system on POSIX: signals taken only inside ppoll, so that
// a flag set by them is never missed, and a terminal read only while it has
// the simulator in the foreground.
#include "system.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace orphysim {

namespace {

static_assert(WATCH_IN == POLLIN && WATCH_OUT == POLLOUT && WATCH_ERR == POLLERR && WATCH_HUP == POLLHUP,
              "a Watch's bits are poll's");

volatile std::sig_atomic_t g_stopSignal = 0;
sigset_t g_waitMask;          // the mask inside ppoll: the stop signals let through
bool g_stdinTerminal = false;  // a terminal is read only while it has us in the foreground

void OnStopSignal(int number) { g_stopSignal = number; }

}  // namespace

void CatchStopRequests() {
    // a control reader that went away must not kill the simulator before it cleans up
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction stop {};
    stop.sa_handler = OnStopSignal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGHUP, &stop, nullptr);
    // started with "&" on a terminal: neither reading nor writing it may stop us
    std::signal(SIGTTIN, SIG_IGN);
    std::signal(SIGTTOU, SIG_IGN);
}

int StopRequest() { return g_stopSignal; }

void StartServing() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stopSignals, &g_waitMask);
    sigdelset(&g_waitMask, SIGTERM);
    sigdelset(&g_waitMask, SIGINT);
    sigdelset(&g_waitMask, SIGHUP);
    g_stdinTerminal = isatty(STDIN_FILENO) != 0;
}

bool ControlInputOurs() {
    // a background job that read its terminal would be stopped by SIGTTIN
    return !g_stdinTerminal || tcgetpgrp(STDIN_FILENO) == getpgrp();
}

ControlRead ReadControlInput(std::string& into) {
    char buffer[4096];
    const ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) return ControlRead::Nothing;
    // a terminal that went to another job between poll and read: not an end
    if (count < 0 && errno == EIO && g_stdinTerminal) return ControlRead::Nothing;
    if (count <= 0) return ControlRead::Ended;
    into.append(buffer, static_cast<std::size_t>(count));
    return ControlRead::Data;
}

bool Wait(Watch* watches, std::size_t count, bool control, std::optional<Clock::time_point> deadline,
          bool& controlReady, std::string& error) {
    pollfd fds[1 + LINE_POLL_SLOTS];
    nfds_t used = 0;
    if (control) fds[used++] = {STDIN_FILENO, POLLIN, 0};
    const nfds_t lineSlot = used;
    for (std::size_t i = 0; i < count; ++i) fds[used++] = {static_cast<int>(watches[i].fd), watches[i].events, 0};
    timespec timeout{};
    timespec* timeoutPointer = nullptr;
    if (deadline) {
        const auto wait = std::max(*deadline - Clock::now(), Clock::duration::zero());
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        timeout.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
        timeoutPointer = &timeout;
    }
    controlReady = false;
    for (std::size_t i = 0; i < count; ++i) watches[i].revents = 0;
    const int ready = ppoll(fds, used, timeoutPointer, &g_waitMask);
    if (ready < 0) {
        if (errno == EINTR) return true;  // a stop signal: the loop looks at StopRequest
        error = std::string("poll: ") + std::strerror(errno);
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) watches[i].revents = fds[lineSlot + i].revents;
    controlReady = control && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    return true;
}

}  // namespace orphysim
