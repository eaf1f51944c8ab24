// Fuzz target: TextToInt on any text of up to 255 characters. Checks that the
// error position lies within the text (or just after it), that a failure
// gives 0, and that the texts it accepts are exactly the optionally signed
// decimal or "$" hexadecimal integers it can build without overflow, with
// the value they stand for.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "link/numtext.h"

namespace {

using acqdrv::fuzz::IsDigit;
using acqdrv::fuzz::IsHexDigit;
using acqdrv::fuzz::Require;

// Before each digit the value must still be below this, or shifting it one
// more digit could lose bits.
constexpr uint64_t DIGIT_LIMIT = uint64_t{1} << 28;
// Digits beyond what any accepted text has: the saturated value stays above every limit.
constexpr uint64_t SATURATED = uint64_t{1} << 40;

struct Expected {
    bool accepted;
    int32_t value;
};

// What the text stands for, read independently of the library.
Expected Reference(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const bool hex = i < text.size() && text[i] == '$';
    if (hex) ++i;
    const std::size_t first = i;
    uint64_t value = 0;
    uint64_t beforeLast = 0;
    for (; i < text.size() && (hex ? IsHexDigit(text[i]) : IsDigit(text[i])); ++i) {
        char c = text[i];
        uint64_t digit = IsDigit(c) ? uint64_t(c - '0') : uint64_t((c | 0x20) - 'a' + 10);
        beforeLast = value;
        value = value >= SATURATED ? SATURATED : value * (hex ? 16 : 10) + digit;
    }
    if (i == first || i != text.size()) return {false, 0};
    if (beforeLast >= DIGIT_LIMIT) return {false, 0};
    if (hex) {
        // the 32-bit pattern, negated as a pattern
        uint32_t pattern = static_cast<uint32_t>(value);
        if (negative) pattern = 0u - pattern;
        int32_t signedValue;
        std::memcpy(&signedValue, &pattern, sizeof signedValue);
        return {true, signedValue};
    }
    int64_t signedValue = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    if (signedValue < INT32_MIN || signedValue > INT32_MAX) return {false, 0};
    return {true, static_cast<int32_t>(signedValue)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size > acqdrv::fuzz::MAX_INPUT_TEXT) size = acqdrv::fuzz::MAX_INPUT_TEXT;
    // an exact-size copy, so that a read past the end of the text is caught
    std::unique_ptr<char[]> exact(new char[size + 1]);
    if (size > 0) std::memcpy(exact.get(), data, size);
    const std::string_view text(exact.get(), size);

    acqdrv::IntConversion r = acqdrv::TextToInt(text);
    Require(r.errorPos <= size + 1, "the error position lies within the text or just after it");
    Require(r.errorPos == 0 || r.value == 0, "a failure gives 0");
    Expected e = Reference(text);
    Require((r.errorPos == 0) == e.accepted, "accepted exactly when the text is an integer that fits");
    Require(!e.accepted || r.value == e.value, "the value the text stands for");
    return 0;
}
