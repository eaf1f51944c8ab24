// Analog input signals: parsing the shape texts and sampling them into readings.
#include "input_signal.h"
#include "series_source.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

namespace orphysim {

namespace {

// Carriage returns count as blanks, so rows of a file with CR LF line ends parse too. The result
// is a view into the caller's text.
std::string_view Trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Empty fields are kept, so "1::3" gives three fields and an empty text gives one. ParseSignal
// relies on this to refuse a missing number instead of closing the gap.
std::vector<std::string_view> SplitFields(std::string_view text) {
    std::vector<std::string_view> fields;
    for (;;) {
        const auto colon = text.find(':');
        fields.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos) return fields;
        text.remove_prefix(colon + 1);
    }
}

bool ReadSeries(const std::string& path, std::vector<double>& series, std::string& error) {
    std::string text;
    if (!ReadSource(path, text, error)) return false;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        std::string_view row = Trim(rest.substr(0, newline));
        // The last row may lack a newline; then all that is left is removed, which ends the loop.
        rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
        if (row.empty() || row.front() == '#') continue;
        // "t,value" rows: the value is the last field
        const auto comma = row.rfind(',');
        if (comma != std::string_view::npos) row = row.substr(comma + 1);
        // a header line such as "t,value" is not a number and is skipped
        if (const auto value = ParseNumber(row)) series.push_back(*value);
    }
    // SampleSignal indexes the series and takes a remainder by its size, so an empty one must not
    // get through.
    if (series.empty()) {
        error = path + " holds no values";
        return false;
    }
    return true;
}

}  // namespace

// The copy gives strtod the terminating NUL that a view lacks. Comparing end with the copy's end
// refuses trailing text such as "5V", and isfinite refuses "inf" and "nan", which strtod itself
// accepts.
std::optional<double> ParseNumber(std::string_view text) {
    const std::string copy(Trim(text));
    if (copy.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(copy.c_str(), &end);
    if (errno != 0 || end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Base 10 is fixed: "010" is 10, and "0x10" is refused because reading stops at the x. Values too
// large for a long long are refused through errno.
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
    // Split at the first colon only, so a csv path that holds colons itself stays whole.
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
        // Stopping here leaves numbers shorter than fields, and the count check below then reports
        // the usage: "sine:1:2:x" has three fields but two numbers.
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
        // SampleSignal divides by this for sine, ramp and exp.
        if (!(signal.periodSeconds > 0)) {
            error = form->shape == Shape::Exponential ? "the time constant must be positive" : "the period must be positive";
            return std::nullopt;
        }
    }
    return signal;
}

// Sine, ramp and exp depend on the time since start alone. Noise and series depend on how many
// readings were taken before, whatever the time between them.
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
            // For ramp:0:100:10 at 12.5 s, fmod gives 2.5 and the phase is 0.25, so the value is
            // 25. At each full period it drops back to the first value.
            const double phase = std::fmod(t, signal.periodSeconds) / signal.periodSeconds;
            value = signal.a + (signal.b - signal.a) * phase;
            break;
        }
        case Shape::Exponential:
            // Starts at FROM and nears TO: exp:0:1000:2 reads 632 after 2 s, one time constant.
            value = signal.b + (signal.a - signal.b) * std::exp(-t / signal.periodSeconds);
            break;
        case Shape::Noise: {
            // raw engine output: the same seed gives the same readings with any standard library
            const double unit = static_cast<double>(rng()) / 4294967296.0;
            // unit is at least 0 and below 1, so noise:500:20 spreads from 480 to just under 520.
            value = signal.a + signal.b * (2 * unit - 1);
            break;
        }
        case Shape::Series:
            value = signal.series[signal.next];
            // One value per reading, starting over after the last.
            signal.next = (signal.next + 1) % signal.series.size();
            break;
    }
    // Very large parameters can overflow to infinity or NaN. clamp would let a NaN through to
    // lround, which has no defined result for it, so this test comes first.
    if (!std::isfinite(value)) return READING_MIN;
    const double clamped = std::clamp(value, double{READING_MIN}, double{READING_MAX});
    return static_cast<int>(std::lround(clamped));
}

}  // namespace orphysim
