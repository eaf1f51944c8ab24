// The sleeping-script baseline over its own simulator's pseudo-terminal.
#include "bench/sleeping_script.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bench {

namespace {

// Drives the device with plain system calls. OpenScriptLine yields a raw, non-blocking descriptor,
// and ScriptReading uses it to pause, flush, send one command and gather bytes until a carriage
// return or the time limit. Nothing is remembered between readings.
constexpr long PAUSE_BEFORE_COMMAND_NS = 100'000'000;
constexpr long PAUSE_BEFORE_READING_NS = 200'000'000;
constexpr int REPLY_TIMEOUT_MS = 1000;

void Pause(long ns) {
    timespec pause{0, ns};
    // nanosleep stores the unslept remainder back into pause, so a signal does not lengthen or
    // shorten the total.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

long MsSince(const timespec& start) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond difference may be negative: from 1.9 s to 2.1 s gives 1000 - 800 = 200 ms.
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
}

}  // namespace

int OpenScriptLine(const std::string& path, std::string& error) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    termios line{};
    tcgetattr(fd, &line);
    cfmakeraw(&line);
    cfsetispeed(&line, B9600);
    cfsetospeed(&line, B9600);
    line.c_cc[VMIN] = 0;
    line.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &line);
    return fd;
}

std::string ScriptReading(int fd, const std::string& command, bool secondPause) {
    Pause(PAUSE_BEFORE_COMMAND_NS);
    tcflush(fd, TCIFLUSH);
    if (write(fd, command.data(), command.size()) < 0) return {};
    if (secondPause) Pause(PAUSE_BEFORE_READING_NS);
    std::string reply;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        char chunk[256];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) reply.append(chunk, static_cast<std::size_t>(n));
        // Bytes that arrived after the carriage return in the same chunk are returned with it; on
        // timeout the caller gets the partial, possibly empty, reply.
        if (reply.find('\r') != std::string::npos) return reply;
        long left = REPLY_TIMEOUT_MS - MsSince(start);
        if (left <= 0) return reply;
        // one blocking poll for the next byte
        pollfd watch{fd, POLLIN, 0};
        poll(&watch, 1, static_cast<int>(left));
    }
}

}  // namespace bench
