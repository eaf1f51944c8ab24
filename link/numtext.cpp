// Number texts: integer and scientific-form real output, integer and real
// input, and rounding of reals to integers, all in x87 extended precision.
#include "link/numtext.h"

#include <algorithm>
#include <cstring>

#include "link/fpu.h"

namespace acqdrv {

namespace {

// Longest text RealToText builds: sign, 18 digits, point, "E", sign, 4 digits.
constexpr int MAX_SCIENTIFIC_LENGTH = 26;
// Longest text IntToText builds: "-2147483648".
constexpr int MAX_INTEGER_LENGTH = 11;
// Digits of N in the scientific form: the most that 64 bits always hold.
constexpr int SCIENTIFIC_DIGITS = 18;
// Fewest and most significant digits RealToText writes.
constexpr int MIN_SIGNIFICANT = 2;
constexpr int MAX_SIGNIFICANT = 18;
// Width taken by everything but the significant digits: sign, point, "E±dddd".
constexpr int SCIENTIFIC_OVERHEAD = 8;
// Above this magnitude a decimal exponent is refused by TextToReal: any larger
// one overflows or underflows whatever the digits before it.
constexpr int32_t MAX_DECIMAL_EXPONENT = 4998;
// Largest power of ten applied in one step; bigger scalings take two steps.
constexpr int MAX_SCALE_STEP = 4096;
// Magnitude from which another digit could overflow 32 bits (2^28).
constexpr uint32_t DIGIT_LIMIT = uint32_t{1} << 28;

// 10^0 to 10^7, exact in extended precision.
constexpr Extended SMALL_POWERS_OF_TEN[8] = {1.0_ext,     10.0_ext,     100.0_ext,     1000.0_ext,
                                             10000.0_ext, 100000.0_ext, 1000000.0_ext, 10000000.0_ext};

// Extended values nearest to 10^(8 x 2^i), i = 0 to 9, as exact hexadecimal
// literals (significand with its integer bit, times a power of two). Produced
// by tools/gen_pow10.py, which rounds the exact integers 10^p to 64 bits with
// halfway cases to even; the first two are exact.
constexpr Extended POWERS_OF_TEN_BY_BIT[10] = {
    0xBEBC200000000000p-37_ext,     // 10^8: exponent 0x4019, exact
    0x8E1BC9BF04000000p-10_ext,     // 10^16: exponent 0x4034, exact
    0x9DC5ADA82B70B59Ep+43_ext,     // 10^32: exponent 0x4069, rounded
    0xC2781F49FFCFA6D5p+149_ext,    // 10^64: exponent 0x40D3, rounded
    0x93BA47C980E98CE0p+362_ext,    // 10^128: exponent 0x41A8, rounded
    0xAA7EEBFB9DF9DE8Ep+787_ext,    // 10^256: exponent 0x4351, rounded
    0xE319A0AEA60E91C7p+1637_ext,   // 10^512: exponent 0x46A3, rounded
    0xC976758681750C17p+3338_ext,   // 10^1024: exponent 0x4D48, rounded
    0x9E8B3B5DC53D5DE5p+6740_ext,   // 10^2048: exponent 0x5A92, rounded
    0xC46052028A20979Bp+13543_ext,  // 10^4096: exponent 0x7525, rounded
};
constexpr Extended POWER_OF_TEN_STEP = POWERS_OF_TEN_BY_BIT[9];

// Puts the coprocessor under CONVERSION_CONTROL_WORD with no exception flags
// set and returns the caller's control word. Flags go first, so a caller's
// unmasked pending exception cannot fire on the load.
uint16_t EnterConversionMode() {
    uint16_t callers = fpu::ReadControlWord();
    fpu::ClearExceptions();
    fpu::WriteControlWord(CONVERSION_CONTROL_WORD);
    return callers;
}

// Clears the flags the conversion raised and gives the caller its word back.
void LeaveConversionMode(uint16_t callers) {
    fpu::ClearExceptions();
    fpu::WriteControlWord(callers);
}

// Returns value x 10^k, every product and the final operation rounded to
// extended precision by the current control word. Never raises a trap while
// the exceptions are masked; overflow gives an infinity, underflow a denormal
// or zero.
Extended ScaleByPowerOfTen(Extended value, int k) {
    // keep the arithmetic after whatever set the rounding mode
    fpu::Pin(value);
    fpu::Pin(k);
    if (k > MAX_SCALE_STEP) {
        value = value * POWER_OF_TEN_STEP;
        k -= MAX_SCALE_STEP;
    } else if (k < -MAX_SCALE_STEP) {
        value = value / POWER_OF_TEN_STEP;
        k += MAX_SCALE_STEP;
    }
    unsigned magnitude = static_cast<unsigned>(k < 0 ? -k : k);
    Extended power = SMALL_POWERS_OF_TEN[magnitude % 8];
    unsigned bits = magnitude / 8;
    for (int i = 0; bits != 0; ++i, bits >>= 1) {
        if (bits & 1) power = power * POWERS_OF_TEN_BY_BIT[i];
    }
    Extended result = k >= 0 ? value * power : value / power;
    fpu::Pin(result);
    return result;
}

// Returns the integer an integer-valued extended x in [0, 2^64) holds, read
// from its bits so that no conversion touches the control word.
uint64_t IntegerOf(Extended x) {
    fpu::ExtendedBits bits = fpu::BitsOf(x);
    int exponent = bits.biasedExponent() - fpu::EXPONENT_BIAS;
    if (bits.biasedExponent() == 0 || exponent < 0) return 0;
    return bits.significand >> (63 - exponent);
}

// Decimal exponent estimate for a magnitude in [2^b, 2^(b+1)): b x 19728 /
// 65536 as the high word of a signed 16 x 16-bit product, so it may be one
// below the true exponent, and for some negative b one above it.
int EstimateDecimalExponent(int16_t b) {
    int32_t product = int32_t{b} * 19728;
    return static_cast<int16_t>(product >> 16);
}

// Writes t, placed in width blanks, into out (room for maxLength characters)
// and returns the number of characters written.
std::size_t PlaceText(const char* t, int n, int width, int maxLength, char* out) {
    int placedWidth = std::min(width, maxLength);
    int kept = std::min(n, maxLength);
    placedWidth = std::max(placedWidth, kept);
    int blanks = placedWidth - kept;
    std::memset(out, ' ', static_cast<std::size_t>(blanks));
    std::memcpy(out + blanks, t, static_cast<std::size_t>(kept));
    return static_cast<std::size_t>(placedWidth);
}

// Builds the decimal text of value into t and returns its length.
int FormatInteger(int32_t value, char* t) {
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    int n = 0;
    if (value < 0) t[n++] = '-';
    while (count > 0) t[n++] = digits[--count];
    return n;
}

// Builds the scientific text of value with s significant digits into t and
// returns its length. Call under the conversion control word.
int FormatScientific(Extended value, int s, char* t) {
    fpu::ExtendedBits bits = fpu::BitsOf(value);
    if (bits.biasedExponent() == fpu::EXPONENT_MASK) {
        const char* special = (bits.significand << 1) != 0 ? "NAN" : (bits.negative() ? "-INF" : "INF");
        int n = static_cast<int>(std::strlen(special));
        std::memcpy(t, special, static_cast<std::size_t>(n));
        return n;
    }

    char digits[SCIENTIFIC_DIGITS];
    int count = 0;
    int exponent = 0;
    if (bits.biasedExponent() != 0) {
        int b = bits.biasedExponent() - fpu::EXPONENT_BIAS;
        exponent = EstimateDecimalExponent(static_cast<int16_t>(b));
        Extended magnitude = fpu::FromBits(bits.significand, static_cast<uint16_t>(bits.biasedExponent()));

        Extended n = fpu::RoundToInteger(ScaleByPowerOfTen(magnitude, 17 - exponent));
        // a low estimate leaves 19 digits; one more rounding brings 18
        if (n >= 1e18_ext) {
            n = fpu::RoundToInteger(n / 10.0_ext);
            ++exponent;
        }
        fpu::Pin(n);

        uint64_t integer = IntegerOf(n);
        for (int i = SCIENTIFIC_DIGITS - 1; i >= 0; --i) {
            digits[i] = static_cast<char>('0' + integer % 10);
            integer /= 10;
        }
        count = SCIENTIFIC_DIGITS;
    }

    if (s < SCIENTIFIC_DIGITS) {
        if (count > s && digits[s] >= '5') {
            int i = s - 1;
            // a 9 that overflows leaves the string; the output pads with zeros
            while (i >= 0 && digits[i] == '9') --i;
            if (i < 0) {
                digits[0] = '1';
                count = 1;
                ++exponent;
            } else {
                ++digits[i];
                count = i + 1;
            }
        } else {
            count = std::min(count, s);
        }
    }

    auto digitAt = [&](int i) { return i < count ? digits[i] : '0'; };
    int n = 0;
    t[n++] = bits.negative() ? '-' : ' ';
    t[n++] = digitAt(0);
    t[n++] = '.';
    for (int i = 1; i < s; ++i) t[n++] = digitAt(i);
    t[n++] = 'E';
    t[n++] = exponent >= 0 ? '+' : '-';
    int shown = exponent < 0 ? -exponent : exponent;
    for (int divisor = 1000; divisor != 0; divisor /= 10) {
        t[n++] = static_cast<char>('0' + shown / divisor % 10);
    }
    return n;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns the value of a hexadecimal digit, or -1.
int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

struct IntegerRead {
    bool ok;
    int32_t value;
    std::size_t stop;  // index of the failing character, or just after the digits
};

// Reads an optionally signed decimal or "$"-hexadecimal integer starting at
// text[i], stopping at the first character that does not belong to it.
// Fails when nothing follows the start, the sign or the "$", when a digit
// comes after the magnitude reached 2^28, or when a decimal result does not
// fit 32 bits.
IntegerRead ReadSignedInteger(std::string_view text, std::size_t i) {
    std::size_t length = text.size();
    if (i == length) return {false, 0, i};
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') {
        negative = text[i] == '-';
        ++i;
        if (i == length) return {false, 0, i};
    }

    if (text[i] == '$') {
        ++i;
        if (i == length) return {false, 0, i};
        uint32_t pattern = 0;
        for (int digit; i < length && (digit = HexDigitValue(text[i])) >= 0; ++i) {
            // another digit would shift a bit out of 32
            if (pattern >= DIGIT_LIMIT) return {false, 0, i};
            pattern = pattern * 16 + static_cast<uint32_t>(digit);
        }
        // the 32 bits are the result, "$FFFFFFFF" being -1
        if (negative) pattern = 0u - pattern;
        return {true, static_cast<int32_t>(pattern), i};
    }

    int64_t magnitude = 0;
    for (; i < length && IsDigit(text[i]); ++i) {
        if (magnitude >= DIGIT_LIMIT) return {false, 0, i};
        magnitude = magnitude * 10 + (text[i] - '0');
    }
    int64_t value = negative ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX) return {false, 0, i};
    return {true, static_cast<int32_t>(value), i};
}

uint16_t PositionOf(std::size_t index) { return static_cast<uint16_t>(index + 1); }

}  // namespace

void IntToText(int32_t value, int16_t width, uint16_t maxLength, TextRef dest) {
    char t[MAX_INTEGER_LENGTH];
    int n = FormatInteger(value, t);
    int limit = std::min<int>(maxLength, dest.capacity);
    *dest.length = static_cast<uint8_t>(PlaceText(t, n, width, limit, dest.chars));
}

void IntToText(int32_t value, int16_t width, uint16_t maxLength, char* dest) {
    char t[MAX_INTEGER_LENGTH];
    int n = FormatInteger(value, t);
    std::size_t placed = PlaceText(t, n, width, maxLength, dest);
    dest[placed] = '\0';
}

void RealToText(Extended value, int16_t width, int16_t decimals, uint16_t maxLength, TextRef dest) {
    // only the scientific form exists; decimals selects nothing else
    (void)decimals;
    int s = std::clamp(width - SCIENTIFIC_OVERHEAD, MIN_SIGNIFICANT, MAX_SIGNIFICANT);
    char t[MAX_SCIENTIFIC_LENGTH];
    uint16_t callers = EnterConversionMode();
    int n = FormatScientific(value, s, t);
    LeaveConversionMode(callers);
    int limit = std::min<int>(maxLength, dest.capacity);
    *dest.length = static_cast<uint8_t>(PlaceText(t, n, width, limit, dest.chars));
}

IntConversion TextToInt(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    IntegerRead read = ReadSignedInteger(text, i);
    if (!read.ok) return {0, PositionOf(read.stop)};
    // trailing characters, blanks included, are refused
    if (read.stop < text.size()) return {0, PositionOf(read.stop)};
    return {read.value, 0};
}

RealConversion TextToReal(std::string_view text) {
    std::size_t length = text.size();
    std::size_t i = 0;
    while (i < length && text[i] == ' ') ++i;

    uint16_t callers = EnterConversionMode();
    auto fail = [&](std::size_t at) {
        LeaveConversionMode(callers);
        return RealConversion{0.0_ext, PositionOf(at)};
    };
    Extended accumulator = 0.0_ext;
    fpu::Pin(accumulator);

    if (i == length) return fail(i);
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') {
        negative = text[i] == '-';
        ++i;
    }
    std::size_t afterSign = i;

    for (; i < length && IsDigit(text[i]); ++i) {
        accumulator = accumulator * 10.0_ext;
        accumulator = accumulator + static_cast<Extended>(text[i] - '0');
    }
    int k = 0;
    if (i < length && text[i] == '.') {
        ++i;
        for (; i < length && IsDigit(text[i]); ++i) {
            accumulator = accumulator * 10.0_ext;
            accumulator = accumulator + static_cast<Extended>(text[i] - '0');
            --k;
        }
    }
    // a lone point is a number, a lone sign is not
    if (i == afterSign) return fail(i);

    if (i < length && (text[i] == 'E' || text[i] == 'e')) {
        ++i;
        IntegerRead exponent = ReadSignedInteger(text, i);
        if (!exponent.ok) return fail(exponent.stop);
        if (exponent.value < -MAX_DECIMAL_EXPONENT || exponent.value > MAX_DECIMAL_EXPONENT) {
            return fail(exponent.stop);
        }
        i = exponent.stop;
        k += exponent.value;
    }

    accumulator = ScaleByPowerOfTen(accumulator, k);
    if (negative) accumulator = -accumulator;
    fpu::Pin(accumulator);
    uint16_t status = fpu::ReadStatusWord();
    LeaveConversionMode(callers);

    // an underflow only loses digits; it is not a failure
    if (status & (fpu::INVALID_FLAG | fpu::OVERFLOW_FLAG)) return {0.0_ext, PositionOf(i)};
    if (i < length) return {0.0_ext, PositionOf(i)};
    return {accumulator, 0};
}

int32_t RoundHalfEven(Extended value) {
    Extended rounded = fpu::RoundToInteger(value);
    fpu::ExtendedBits bits = fpu::BitsOf(rounded);
    // what an x87 integer store gives for NaN, infinities and the out of range
    constexpr int32_t INTEGER_INDEFINITE = INT32_MIN;
    if (bits.biasedExponent() == fpu::EXPONENT_MASK) return INTEGER_INDEFINITE;
    if (bits.biasedExponent() < fpu::EXPONENT_BIAS) return 0;
    int exponent = bits.biasedExponent() - fpu::EXPONENT_BIAS;
    if (exponent > 31) return INTEGER_INDEFINITE;
    uint64_t magnitude = bits.significand >> (63 - exponent);
    if (bits.negative()) {
        return magnitude > uint64_t{1} << 31 ? INTEGER_INDEFINITE : static_cast<int32_t>(-static_cast<int64_t>(magnitude));
    }
    return magnitude > INT32_MAX ? INTEGER_INDEFINITE : static_cast<int32_t>(magnitude);
}

}  // namespace acqdrv
