// The fields and numbers of an option's text.
#include "option_text.h"

#include <cmath>
#include <cstdlib>

namespace acq {

std::vector<std::string> OptionFields(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::string::size_type from = 0;
    for (;;) {
        auto at = text.find(by, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return parts;
        // After a trailing separator, from equals text.size(), which substr still accepts, so "a:"
        // ends with an empty field.
        from = at + 1;
    }
}

std::optional<double> OptionNumber(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // strtod stops at the V of "2.5V", short of the end; "nan" and an overflowing "1e999" are read
    // whole, so isfinite must reject them.
    if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace acq
