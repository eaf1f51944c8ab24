// Fuzz target: TextToReal on any text of up to 255 characters, called under
// a control word of the caller's that the first byte picks. Checks that the
// error position lies within the text (or just after it), that a failure
// gives 0, that only texts of the real-number form are accepted and give a
// finite value close to the exact one, that a plain short number is never
// refused, and that the caller's control word comes back with no exception
// flag left set, whatever word the caller had.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "link/fpu.h"
#include "link/numtext.h"

namespace {

using acqdrv::Extended;
using acqdrv::fuzz::IsDigit;
using acqdrv::fuzz::IsHexDigit;
using acqdrv::fuzz::Require;

// Caller control words, all exceptions masked: 64-bit precision to nearest
// (the default), 53-bit precision, 24-bit precision, towards zero, downwards.
constexpr uint16_t CALLER_WORDS[] = {0x037F, 0x027F, 0x007F, 0x0F7F, 0x077F};
constexpr uint16_t DEFAULT_WORD = 0x037F;
// Exponents beyond this are refused by the conversion.
constexpr int64_t MAX_EXPONENT = 4998;
// An integer text takes no further digit once its value has reached this.
constexpr uint64_t DIGIT_LIMIT = uint64_t{1} << 28;
// A number with at most this many digits and a decimal magnitude well inside
// the extended range must always convert.
constexpr std::size_t PLAIN_DIGITS = 40;
constexpr long PLAIN_MAGNITUDE = 4900;

struct Form {
    bool matches = false;
    bool negative = false;
    std::string mantissa;  // digits and point as written
    std::size_t digits = 0;
    long exponent = 0;     // the written exponent, decimal or "$" hexadecimal
    bool exponentInRange = true;
};

// Reads [blanks][sign][digits][.digits][(E|e)[sign](digits|$hexdigits)]
// with a digit or a point in the mantissa, and nothing after.
Form ReadForm(std::string_view t) {
    Form f;
    std::size_t i = 0;
    while (i < t.size() && t[i] == ' ') ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) f.negative = t[i++] == '-';
    const std::size_t start = i;
    while (i < t.size() && IsDigit(t[i])) ++i, ++f.digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && IsDigit(t[i])) ++i, ++f.digits;
    }
    if (i == start) return f;
    f.mantissa = std::string(t.substr(start, i - start));
    if (i < t.size() && (t[i] == 'E' || t[i] == 'e')) {
        ++i;
        bool negative = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
        const bool hex = i < t.size() && t[i] == '$';
        if (hex) ++i;
        const std::size_t first = i;
        // read like an integer text: no digit may come once the value reaches 2^28
        uint64_t value = 0;
        bool fits = true;
        for (; i < t.size() && (hex ? IsHexDigit(t[i]) : IsDigit(t[i])); ++i) {
            uint64_t digit = IsDigit(t[i]) ? uint64_t(t[i] - '0') : uint64_t((t[i] | 0x20) - 'a' + 10);
            if (value >= DIGIT_LIMIT) fits = false;
            if (fits) value = value * (hex ? 16 : 10) + digit;
        }
        if (i == first) return f;
        int64_t exponent;
        if (hex) {
            // the 32-bit pattern, so "$FFFFFFFF" is -1
            uint32_t pattern = static_cast<uint32_t>(value);
            if (negative) pattern = 0u - pattern;
            int32_t signedPattern;
            std::memcpy(&signedPattern, &pattern, sizeof signedPattern);
            exponent = signedPattern;
        } else {
            exponent = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
        }
        f.exponent = static_cast<long>(exponent);
        f.exponentInRange = fits && exponent >= -MAX_EXPONENT && exponent <= MAX_EXPONENT;
    }
    f.matches = i == t.size();
    return f;
}

acqdrv::RealConversion ConvertUnder(uint16_t word, std::string_view text) {
    acqdrv::fpu::ClearExceptions();
    acqdrv::fpu::WriteControlWord(word);
    acqdrv::RealConversion r = acqdrv::TextToReal(text);
    // the software type has no control word to put back
    Require(!ACQDRV_X87_EXTENDED || acqdrv::fpu::ReadControlWord() == word, "the caller's control word is put back");
    Require((acqdrv::fpu::ReadStatusWord() & acqdrv::fpu::EXCEPTION_FLAGS) == 0, "no exception flag is left set");
    acqdrv::fpu::WriteControlWord(DEFAULT_WORD);
    return r;
}

bool SameBits(Extended a, Extended b) {
    auto x = acqdrv::fpu::BitsOf(a), y = acqdrv::fpu::BitsOf(b);
    return x.significand == y.significand && x.signExponent == y.signExponent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const uint16_t word = CALLER_WORDS[data[0] % (sizeof CALLER_WORDS / sizeof CALLER_WORDS[0])];
    ++data, --size;
    if (size > acqdrv::fuzz::MAX_INPUT_TEXT) size = acqdrv::fuzz::MAX_INPUT_TEXT;
    // an exact-size copy, so that a read past the end of the text is caught
    std::unique_ptr<char[]> exact(new char[size + 1]);
    if (size > 0) std::memcpy(exact.get(), data, size);
    const std::string_view text(exact.get(), size);

    acqdrv::RealConversion r = ConvertUnder(word, text);
    Require(r.errorPos <= size + 1, "the error position lies within the text or just after it");
    const long double value = acqdrv::fuzz::HostValue(r.value);
    Require(r.errorPos == 0 || (value == 0 && !std::signbit(value)), "a failure gives 0.0");
    Require(SameBits(r.value, ConvertUnder(DEFAULT_WORD, text).value) &&
                r.errorPos == ConvertUnder(DEFAULT_WORD, text).errorPos,
            "the result does not depend on the caller's control word");

    const Form form = ReadForm(text);
    if (r.errorPos == 0) {
        Require(form.matches && form.exponentInRange, "only the real-number form is accepted");
        Require(std::isfinite(value), "an accepted value is finite");
        Require(value == 0 || std::signbit(value) == form.negative, "the sign as written");
    }
    if (!form.matches || !form.exponentInRange || form.digits == 0) return 0;

    // the exact value, correctly rounded by the C library, for comparison
    std::string decimal = form.mantissa + "e" + std::to_string(form.exponent);
    long double reference = std::strtold(decimal.c_str(), nullptr);
    long double magnitude = std::fabs(reference);
    if (form.digits <= PLAIN_DIGITS && (reference == 0 || std::fabs(std::log10(magnitude)) < PLAIN_MAGNITUDE)) {
        Require(r.errorPos == 0, "a plain number of moderate size always converts");
    }
    if (r.errorPos == 0 && magnitude >= LDBL_MIN && std::isfinite(reference)) {
        // each digit and each power of ten rounds once, by half a unit of 2^-64
        long double tolerance = (2.0L * static_cast<long double>(form.digits) + 64) * LDBL_EPSILON;
        Require(std::fabs(std::fabs(value) - magnitude) <= tolerance * magnitude, "close to the exact value");
    }
    return 0;
}
