// Number, time and text forms for the outputs.
#include "format.h"
#include "os.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace acq {

std::string ShortestReal(double value) {
    // The shortest form of a double takes at most 24 characters, so 32 bytes always suffice and
    // the error code needs no check. to_chars writes no terminating zero, which is why the string
    // ends at result.ptr.
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string Counted(long count, std::string_view one, std::string_view many) {
    // Only exactly 1 takes the singular; 0 and negative counts take the plural.
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

std::string FixedReal(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

std::string IsoTimestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto sinceEpoch = when.time_since_epoch();
    auto whole = duration_cast<seconds>(sinceEpoch);
    auto millis = duration_cast<milliseconds>(sinceEpoch - whole).count();
    // duration_cast cuts toward zero, so an instant before 1970 leaves negative milliseconds. At
    // -0.25 s, whole is 0 and millis -250; borrowing a second gives -1 s and 750 ms, the same
    // instant in a form that can be printed.
    if (millis < 0) {
        millis += 1000;
        whole -= seconds(1);
    }
    std::time_t t = static_cast<std::time_t>(whole.count());
    std::tm local{};
    // LocalTime fills local and returns the offset, which the division brings to minutes for the
    // hour and minute split below.
    long offset = os::LocalTime(t, local) / 60;
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    // The sign is taken before the offset is made positive, since both the quotient and the
    // remainder of a negative offset would carry a minus: -210 prints as -03:30.
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    char out[64];
    std::snprintf(out, sizeof out, "%s.%03lld%c%02ld:%02ld", date, static_cast<long long>(millis), sign,
                  offset / 60, offset % 60);
    return out;
}

std::optional<std::chrono::system_clock::time_point> ParseIsoTimestamp(std::string_view text) {
    // 2026-12-22T15:28:06.123+01:00: every character has its place
    static constexpr std::string_view SHAPE = "dddd-dd-ddTdd:dd:dd.ddd+dd:dd";
    // Equal length makes every fixed position used below valid.
    if (text.size() != SHAPE.size()) return std::nullopt;
    for (std::size_t i = 0; i < SHAPE.size(); ++i) {
        const char c = text[i];
        // A 'd' stands for any digit and '+' for either sign; all other characters must match
        // themselves, so a time ending in Z is refused.
        const bool fits = SHAPE[i] == 'd' ? c >= '0' && c <= '9' : SHAPE[i] == '+' ? c == '+' || c == '-' : c == SHAPE[i];
        if (!fits) return std::nullopt;
    }
    // Works without checks of its own because the loop above has proved that these positions hold
    // digits.
    auto number = [&](std::size_t at, std::size_t digits) {
        int value = 0;
        for (std::size_t i = at; i < at + digits; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    std::tm fields{};
    fields.tm_year = number(0, 4) - 1900;
    fields.tm_mon = number(5, 2) - 1;
    fields.tm_mday = number(8, 2);
    fields.tm_hour = number(11, 2);
    fields.tm_min = number(14, 2);
    fields.tm_sec = number(17, 2);
    // A second of 60 is let through, as leap seconds are written that way.
    if (fields.tm_mon > 11 || fields.tm_mday < 1 || fields.tm_mday > 31 || fields.tm_hour > 23 || fields.tm_min > 59 ||
        fields.tm_sec > 60) {
        return std::nullopt;
    }
    const long offset = (number(24, 2) * 60L + number(27, 2)) * 60L * (text[23] == '-' ? -1 : 1);
    // The fields are first read as if they were UTC, then the offset is taken away: for -03:30 it
    // is -12600 s, so the instant moves 3.5 hours later.
    const std::time_t utc = os::UtcTime(fields) - offset;
    using namespace std::chrono;
    return system_clock::time_point(duration_cast<system_clock::duration>(seconds(utc) + milliseconds(number(20, 3))));
}

std::string JsonString(std::string_view utf8) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : utf8) {
        // Where char is signed, the bytes of an accented letter are negative and would pass for
        // control characters in the test below; as unsigned they are 0x80 or more and are copied
        // unchanged.
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += HEX[byte >> 4];
                    out += HEX[byte & 15];
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string CsvField(std::string_view utf8) {
    if (utf8.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(utf8);
    std::string out = "\"";
    for (char c : utf8) {
        // A quote inside a quoted field is doubled: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::size_t Utf8Length(std::string_view utf8) {
    // "é" is the bytes C3 A9; A9 masked with C0 gives 80, so the letter counts once.
    std::size_t count = 0;
    for (char c : utf8) {
        // continuation bytes do not start a character
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::string PadRight(std::string_view utf8, std::size_t width) {
    std::string out(utf8);
    // A text already as wide as the column or wider is returned whole, never cut.
    for (std::size_t n = Utf8Length(utf8); n < width; ++n) out += ' ';
    return out;
}

std::string PadLeft(std::string_view utf8, std::size_t width) {
    std::string out;
    for (std::size_t n = Utf8Length(utf8); n < width; ++n) out += ' ';
    return out + std::string(utf8);
}

}  // namespace acq
