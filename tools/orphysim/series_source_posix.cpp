// A csv: signal's source on POSIX systems: a regular file or a pipe, read
// without blocking past the limit.
#include "series_source.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "input_signal.h"

namespace orphysim {

// The whole of a regular file or a pipe, read without blocking past the limit;
// any signal that arrives meanwhile ends the read (the caller looks at why).
bool ReadSource(const std::string& path, std::string& text, std::string& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info{};
    const bool known = fstat(fd, &info) == 0;
    if (!known || !(S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode))) {
        error = path + " is not a file or a pipe (an endless device cannot be a recording)";
        close(fd);
        return false;
    }
    if (S_ISREG(info.st_mode) && static_cast<std::size_t>(info.st_size) > MOST_SERIES_BYTES) {
        error = path + " is larger than " + std::to_string(MOST_SERIES_BYTES >> 20) + " MiB";
        close(fd);
        return false;
    }
    sigset_t everySignal;
    sigemptyset(&everySignal);
    const auto giveUpAt = Clock::now() + SERIES_READ_LIMIT;
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(giveUpAt - Clock::now());
        if (left.count() <= 0) {
            error = path + " did not end within " + std::to_string(SERIES_READ_LIMIT.count()) + " s";
            break;
        }
        // the signals that the simulator holds back elsewhere may stop this wait
        pollfd ready{fd, POLLIN, 0};
        const timespec wait{static_cast<time_t>(left.count() / 1'000'000'000),
                            static_cast<long>(left.count() % 1'000'000'000)};
        const int events = ppoll(&ready, 1, &wait, &everySignal);
        if (events < 0) {
            error = "reading " + path + " was interrupted";
            break;
        }
        if (events == 0) continue;
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EAGAIN) continue;
        if (count < 0) {
            error = "reading " + path + ": " + std::strerror(errno);
            break;
        }
        // end of file
        if (count == 0) {
            close(fd);
            return true;
        }
        text.append(buffer, static_cast<std::size_t>(count));
        if (text.size() > MOST_SERIES_BYTES) {
            error = path + " holds more than " + std::to_string(MOST_SERIES_BYTES >> 20) + " MiB";
            break;
        }
    }
    close(fd);
    return false;
}

}  // namespace orphysim
