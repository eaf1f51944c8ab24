// Analog input signals: parsing the shape texts and sampling them into readings.
#include "input_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

namespace orphysim {

namespace {

std::string_view Trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> SplitFields(std::string_view text) {
    std::vector<std::string_view> fields;
    for (;;) {
        const auto colon = text.find(':');
        fields.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos) return fields;
        text.remove_prefix(colon + 1);
    }
}

// A day of readings at ten a second is a few MiB; a source larger than this
// is no recording (/dev/zero, a runaway file).
constexpr std::size_t MOST_SERIES_BYTES = 16u << 20;
// A pipe or FIFO must reach its end within this: the simulator serves nothing
// while it reads.
constexpr auto SERIES_READ_LIMIT = std::chrono::seconds(5);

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

bool ReadSeries(const std::string& path, std::vector<double>& series, std::string& error) {
    std::string text;
    if (!ReadSource(path, text, error)) return false;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        std::string_view row = Trim(rest.substr(0, newline));
        rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
        if (row.empty() || row.front() == '#') continue;
        // "t,value" rows: the value is the last field
        const auto comma = row.rfind(',');
        if (comma != std::string_view::npos) row = row.substr(comma + 1);
        // a header line such as "t,value" is not a number and is skipped
        if (const auto value = ParseNumber(row)) series.push_back(*value);
    }
    if (series.empty()) {
        error = path + " holds no values";
        return false;
    }
    return true;
}

}  // namespace

std::optional<double> ParseNumber(std::string_view text) {
    const std::string copy(Trim(text));
    if (copy.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(copy.c_str(), &end);
    if (errno != 0 || end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<long long> ParseInteger(std::string_view text) {
    const std::string copy(Trim(text));
    if (copy.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(copy.c_str(), &end, 10);
    if (errno != 0 || end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

std::optional<Signal> ParseSignal(std::string_view text, Clock::time_point start, std::string& error) {
    Signal signal;
    signal.start = start;
    signal.text = std::string(text);
    const auto colon = text.find(':');
    const std::string_view kind = text.substr(0, colon);
    const std::string_view rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);

    if (kind == "csv") {
        if (rest.empty()) {
            error = "csv needs a file name";
            return std::nullopt;
        }
        signal.shape = Shape::Series;
        if (!ReadSeries(std::string(rest), signal.series, error)) return std::nullopt;
        return signal;
    }

    struct Form {
        std::string_view kind;
        Shape shape;
        std::size_t count;
        const char* usage;
    };
    static constexpr Form forms[] = {
        {"const", Shape::Constant, 1, "const:N"},
        {"sine", Shape::Sine, 3, "sine:MID:AMP:PERIOD_S"},
        {"ramp", Shape::Ramp, 3, "ramp:MIN:MAX:PERIOD_S"},
        {"exp", Shape::Exponential, 3, "exp:FROM:TO:TAU_S"},
        {"noise", Shape::Noise, 2, "noise:MID:AMP"},
    };
    const auto form = std::find_if(std::begin(forms), std::end(forms),
                                   [&](const Form& f) { return f.kind == kind; });
    if (form == std::end(forms)) {
        error = "unknown shape '" + std::string(kind) + "' (const, sine, ramp, exp, noise, csv)";
        return std::nullopt;
    }
    const auto fields = rest.empty() ? std::vector<std::string_view>{} : SplitFields(rest);
    std::vector<double> numbers;
    for (const auto field : fields) {
        const auto number = ParseNumber(field);
        if (!number) break;
        numbers.push_back(*number);
    }
    if (fields.size() != form->count || numbers.size() != form->count) {
        error = std::string("expected ") + form->usage;
        return std::nullopt;
    }
    signal.shape = form->shape;
    signal.a = numbers[0];
    if (form->count > 1) signal.b = numbers[1];
    if (form->count > 2) {
        signal.periodSeconds = numbers[2];
        if (!(signal.periodSeconds > 0)) {
            error = form->shape == Shape::Exponential ? "the time constant must be positive" : "the period must be positive";
            return std::nullopt;
        }
    }
    return signal;
}

int SampleSignal(Signal& signal, Clock::time_point now, std::mt19937& rng) {
    const double t = std::chrono::duration<double>(now - signal.start).count();
    double value = 0;
    switch (signal.shape) {
        case Shape::Constant:
            value = signal.a;
            break;
        case Shape::Sine:
            value = signal.a + signal.b * std::sin(2 * std::numbers::pi * t / signal.periodSeconds);
            break;
        case Shape::Ramp: {
            const double phase = std::fmod(t, signal.periodSeconds) / signal.periodSeconds;
            value = signal.a + (signal.b - signal.a) * phase;
            break;
        }
        case Shape::Exponential:
            value = signal.b + (signal.a - signal.b) * std::exp(-t / signal.periodSeconds);
            break;
        case Shape::Noise: {
            // raw engine output: the same seed gives the same readings with any standard library
            const double unit = static_cast<double>(rng()) / 4294967296.0;
            value = signal.a + signal.b * (2 * unit - 1);
            break;
        }
        case Shape::Series:
            value = signal.series[signal.next];
            signal.next = (signal.next + 1) % signal.series.size();
            break;
    }
    if (!std::isfinite(value)) return READING_MIN;
    const double clamped = std::clamp(value, double{READING_MIN}, double{READING_MAX});
    return static_cast<int>(std::lround(clamped));
}

}  // namespace orphysim
