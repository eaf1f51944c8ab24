// A software extended real with the x87 80-bit format (64-bit significand
// with its integer bit, 15-bit exponent, denormals, infinities, NaN) that
// gives the x87's results bit for bit: 64-bit precision, round to nearest
// with ties to even, every exception masked, as the library computes.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace acqdrv::soft {

// Exception flags, at the places the x87 status word has them. Precision
// (inexact) and denormal-operand flags are not kept: nothing reads them.
inline constexpr uint16_t INVALID_FLAG = 0x0001;
inline constexpr uint16_t ZERO_DIVIDE_FLAG = 0x0004;
inline constexpr uint16_t OVERFLOW_FLAG = 0x0008;
inline constexpr uint16_t UNDERFLOW_FLAG = 0x0010;
inline constexpr uint16_t KEPT_FLAGS = INVALID_FLAG | ZERO_DIVIDE_FLAG | OVERFLOW_FLAG | UNDERFLOW_FLAG;

// The calling thread's sticky flags, like the x87 status word: operations
// only add to them; ClearFlags empties them. Never block, never allocate.
uint16_t Flags();
void ClearFlags();
void RaiseFlags(uint16_t flags);

inline constexpr int BIAS = 16383;
inline constexpr int MAX_FIELD = 0x7FFF;  // exponent field of infinities and NaN
inline constexpr uint16_t SIGN = 0x8000;
inline constexpr uint64_t INTEGER_BIT = uint64_t{1} << 63;
inline constexpr uint64_t QUIET_BIT = uint64_t{1} << 62;
inline constexpr uint64_t HALF = uint64_t{1} << 63;  // a rest word of exactly one half unit

struct SoftExtended;

namespace detail {

constexpr void Raise(uint16_t flags) {
    if (!std::is_constant_evaluated()) RaiseFlags(flags);
}

struct U128 {
    uint64_t hi, lo;
};

#if defined(__SIZEOF_INT128__) && !defined(ACQDRV_SOFT_PORTABLE)
__extension__ typedef unsigned __int128 NativeU128;
#endif

constexpr U128 Multiply(uint64_t a, uint64_t b) {
#if defined(__SIZEOF_INT128__) && !defined(ACQDRV_SOFT_PORTABLE)
    NativeU128 p = static_cast<NativeU128>(a) * b;
    return {static_cast<uint64_t>(p >> 64), static_cast<uint64_t>(p)};
#else
    uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
    uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    return {p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (p00 & 0xFFFFFFFFu)};
#endif
}

// x shifted right by n, the bits shifted out ORed into the lowest bit so
// that rounding still sees them.
constexpr U128 ShiftRightJam(U128 x, int n) {
    if (n <= 0) return x;
    if (n < 64) return {x.hi >> n, (x.lo >> n) | (x.hi << (64 - n)) | ((x.lo << (64 - n)) != 0)};
    if (n == 64) return {0, x.hi | (x.lo != 0)};
    if (n < 128) return {0, (x.hi >> (n - 64)) | (((x.hi << (128 - n)) | x.lo) != 0)};
    return {0, (x.hi | x.lo) != 0};
}

// Ties to even on a kept word and the rest below it.
constexpr bool RoundsUp(uint64_t kept, uint64_t rest) { return rest > HALF || (rest == HALF && (kept & 1)); }

enum class Kind { ZERO, FINITE, INFINITE, NOT_A_NUMBER, UNSUPPORTED };

// For FINITE, the value is sig x 2^(e - BIAS - 63) with sig's top bit set;
// denormals are normalised, so e may be 0 or below.
struct Unpacked {
    Kind kind;
    bool negative;
    int e;
    uint64_t sig;
};

}  // namespace detail

struct SoftExtended {
    uint64_t significand = 0;   // integer bit explicit in bit 63
    uint16_t signExponent = 0;  // sign in bit 15, biased exponent in bits 0-14

    constexpr SoftExtended() = default;
    template <typename T>
        requires std::is_integral_v<T>
    constexpr SoftExtended(T value) {
        if constexpr (std::is_signed_v<T>) {
            bool negative = value < 0;
            uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
            *this = FromMagnitude(magnitude, negative);
        } else {
            *this = FromMagnitude(static_cast<uint64_t>(value), false);
        }
    }
    constexpr SoftExtended(double value) { *this = FromBinary(std::bit_cast<uint64_t>(value), 52, 11); }
    constexpr SoftExtended(float value) { *this = FromBinary(std::bit_cast<uint32_t>(value), 23, 8); }
    // a long double is another format on most machines: spell the value out
    SoftExtended(long double) = delete;

    static constexpr SoftExtended Make(bool negative, int field, uint64_t significand) {
        SoftExtended x;
        x.significand = significand;
        x.signExponent = static_cast<uint16_t>((negative ? SIGN : 0) | field);
        return x;
    }

    // Rounds (sig + rest / 2^64) x 2^(e - BIAS - 63), sig's top bit set, to
    // the format, raising overflow and underflow (tiny after rounding, and
    // inexact) as the x87 does with them masked.
    static constexpr SoftExtended RoundPack(bool negative, int e, uint64_t sig, uint64_t rest) {
        if (e < 1) {
            bool tiny = !(e == 0 && sig == UINT64_MAX && detail::RoundsUp(sig, rest));
            detail::U128 x = detail::ShiftRightJam({sig, rest}, 1 - e);
            bool inexact = x.lo != 0;
            if (detail::RoundsUp(x.hi, x.lo)) ++x.hi;
            if (tiny && inexact) detail::Raise(UNDERFLOW_FLAG);
            return Make(negative, (x.hi & INTEGER_BIT) ? 1 : 0, x.hi);
        }
        if (detail::RoundsUp(sig, rest) && ++sig == 0) {
            sig = INTEGER_BIT;
            ++e;
        }
        if (e >= MAX_FIELD) {
            detail::Raise(OVERFLOW_FLAG);
            return Make(negative, MAX_FIELD, INTEGER_BIT);
        }
        return Make(negative, e, sig);
    }

    constexpr detail::Unpacked Unpack() const {
        using detail::Kind;
        bool negative = (signExponent & SIGN) != 0;
        int field = signExponent & MAX_FIELD;
        uint64_t s = significand;
        if (field == MAX_FIELD) {
            // a clear integer bit here is a pseudo-infinity or pseudo-NaN
            if (!(s & INTEGER_BIT)) return {Kind::UNSUPPORTED, negative, 0, s};
            return {(s << 1) != 0 ? Kind::NOT_A_NUMBER : Kind::INFINITE, negative, field, s};
        }
        if (field == 0) {
            if (s == 0) return {Kind::ZERO, negative, 0, 0};
            int shift = std::countl_zero(s);
            return {Kind::FINITE, negative, 1 - shift, s << shift};
        }
        // an unnormal: a clear integer bit under a non-zero exponent
        if (!(s & INTEGER_BIT)) return {Kind::UNSUPPORTED, negative, 0, s};
        return {Kind::FINITE, negative, field, s};
    }

private:
    static constexpr SoftExtended FromMagnitude(uint64_t magnitude, bool negative) {
        if (magnitude == 0) return Make(false, 0, 0);
        int shift = std::countl_zero(magnitude);
        return Make(negative, BIAS + 63 - shift, magnitude << shift);
    }

    // Widens an IEEE binary value (fractionBits, exponentBits) exactly; a
    // signalling NaN turns quiet and raises invalid, as the x87's load does.
    static constexpr SoftExtended FromBinary(uint64_t bits, int fractionBits, int exponentBits) {
        int totalBits = fractionBits + exponentBits;
        bool negative = (bits >> totalBits) & 1;
        int maxField = (1 << exponentBits) - 1;
        int field = static_cast<int>((bits >> fractionBits) & static_cast<uint64_t>(maxField));
        uint64_t fraction = bits & ((uint64_t{1} << fractionBits) - 1);
        int bias = maxField >> 1;
        if (field == maxField) {
            uint64_t sig = INTEGER_BIT | (fraction << (63 - fractionBits));
            if (fraction != 0 && !(sig & QUIET_BIT)) {
                detail::Raise(INVALID_FLAG);
                sig |= QUIET_BIT;
            }
            return Make(negative, MAX_FIELD, sig);
        }
        if (field == 0) {
            if (fraction == 0) return Make(negative, 0, 0);
            int shift = std::countl_zero(fraction);
            // fraction x 2^(1 - bias - fractionBits)
            return Make(negative, BIAS + 63 - shift + 1 - bias - fractionBits, fraction << shift);
        }
        return Make(negative, field - bias + BIAS, INTEGER_BIT | (fraction << (63 - fractionBits)));
    }

public:
    // Narrows to an IEEE binary value, rounding to nearest even, with the
    // x87's store: overflow gives infinity, tiny results denormals or zero,
    // NaN keeps the top of its payload and turns quiet.
    constexpr uint64_t ToBinary(int fractionBits, int exponentBits) const {
        using detail::Kind;
        detail::Unpacked u = Unpack();
        int p = fractionBits + 1;
        uint64_t maxField = (uint64_t{1} << exponentBits) - 1;
        uint64_t sign = uint64_t{u.negative} << (fractionBits + exponentBits);
        uint64_t infinity = maxField << fractionBits;
        uint64_t quiet = uint64_t{1} << (fractionBits - 1);
        switch (u.kind) {
        case Kind::ZERO:
            return sign;
        case Kind::INFINITE:
            return sign | infinity;
        case Kind::UNSUPPORTED:
            detail::Raise(INVALID_FLAG);
            return (uint64_t{1} << (fractionBits + exponentBits)) | infinity | quiet;
        case Kind::NOT_A_NUMBER: {
            uint64_t fraction = (u.sig << 1) >> (64 - fractionBits);
            if (!(u.sig & QUIET_BIT)) detail::Raise(INVALID_FLAG);
            return sign | infinity | fraction | quiet;
        }
        case Kind::FINITE:
            break;
        }
        int bias = static_cast<int>(maxField >> 1);
        int field = u.e - BIAS + bias;
        int drop = 64 - p + (field < 1 ? 1 - field : 0);
        detail::U128 x = detail::ShiftRightJam({u.sig, 0}, drop);
        bool inexact = x.lo != 0;
        bool up = detail::RoundsUp(x.hi, x.lo);
        if (field < 1) {
            bool tiny = true;
            if (field == 0) {
                uint64_t kept = u.sig >> (64 - p);
                tiny = !(kept == (uint64_t{1} << p) - 1 && detail::RoundsUp(kept, u.sig << p));
            }
            if (tiny && inexact) detail::Raise(UNDERFLOW_FLAG);
            // a rounding up to the smallest normal lands on its encoding
            return sign | (x.hi + up);
        }
        // kept holds the integer bit, which adds one to field - 1
        if (static_cast<uint64_t>(field) >= maxField) {
            detail::Raise(OVERFLOW_FLAG);
            return sign | infinity;
        }
        uint64_t magnitude = (static_cast<uint64_t>(field - 1) << fractionBits) + x.hi + up;
        if ((magnitude >> fractionBits) >= maxField) {
            detail::Raise(OVERFLOW_FLAG);
            return sign | infinity;
        }
        return sign | magnitude;
    }

    explicit constexpr operator double() const { return std::bit_cast<double>(ToBinary(52, 11)); }
    explicit constexpr operator float() const {
        return std::bit_cast<float>(static_cast<uint32_t>(ToBinary(23, 8)));
    }

    constexpr SoftExtended operator-() const {
        SoftExtended x = *this;
        x.signExponent ^= SIGN;
        return x;
    }
    constexpr SoftExtended operator+() const { return *this; }

    friend SoftExtended operator+(SoftExtended a, SoftExtended b);
    friend SoftExtended operator-(SoftExtended a, SoftExtended b);
    friend SoftExtended operator*(SoftExtended a, SoftExtended b);
    friend SoftExtended operator/(SoftExtended a, SoftExtended b);
    SoftExtended& operator+=(SoftExtended b) { return *this = *this + b; }
    SoftExtended& operator-=(SoftExtended b) { return *this = *this - b; }
    SoftExtended& operator*=(SoftExtended b) { return *this = *this * b; }
    SoftExtended& operator/=(SoftExtended b) { return *this = *this / b; }

    // Quiet comparisons: false whenever a NaN takes part (true for !=).
    friend bool operator==(SoftExtended a, SoftExtended b);
    friend bool operator<(SoftExtended a, SoftExtended b);
    friend bool operator<=(SoftExtended a, SoftExtended b);
    friend bool operator>(SoftExtended a, SoftExtended b) { return b < a; }
    friend bool operator>=(SoftExtended a, SoftExtended b) { return b <= a; }
};

// The x87's default NaN (real indefinite), result of an invalid operation.
inline constexpr SoftExtended DEFAULT_NAN = SoftExtended::Make(true, MAX_FIELD, INTEGER_BIT | QUIET_BIT);

// Nearest integer, ties to even, as frndint; infinities, zeros and integers
// pass unchanged, NaN turns quiet.
SoftExtended RoundToInteger(SoftExtended x);

// Nearest integer, ties to even, as an x87 integer store: NaN, infinities
// and values that round outside the type give its smallest value (the
// integer indefinite) and raise invalid.
int16_t ToInt16(SoftExtended x);
int32_t ToInt32(SoftExtended x);
int64_t ToInt64(SoftExtended x);

// Compile-time reading of a numeric literal into the format: decimal
// literals correctly rounded to nearest even, hexadecimal ones exact (up to
// 16 hexadecimal digits). Fails to compile on anything else, an overflow, or
// a decimal exponent below -MIN_LITERAL_EXPONENT (counting fraction digits).
//   ParseLiteral("0.1")                    -> 3FFB CCCCCCCCCCCCCCCD
//   ParseLiteral("0xBEBC200000000000p-37") -> 100000000
inline constexpr int MIN_LITERAL_EXPONENT = 400;
consteval SoftExtended ParseLiteral(const char* text);

namespace detail {

// An unsigned integer of up to LIMBS x 32 bits for the literal reader.
struct Big {
    static constexpr int LIMBS = 600;  // 19200 bits: 10^5000 and 20 digits fit
    uint32_t limb[LIMBS] = {};
    int used = 0;

    constexpr void MultiplyAdd(uint32_t factor, uint32_t addend) {
        uint64_t carry = addend;
        for (int i = 0; i < used; ++i) {
            uint64_t t = uint64_t{limb[i]} * factor + carry;
            limb[i] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        if (carry != 0) {
            if (used == LIMBS) throw "literal too large";
            limb[used++] = static_cast<uint32_t>(carry);
        }
    }
    constexpr int BitLength() const {
        if (used == 0) return 0;
        return 32 * (used - 1) + 32 - std::countl_zero(limb[used - 1]);
    }
    constexpr bool Bit(int i) const {
        return i >= 0 && i / 32 < used && ((limb[i / 32] >> (i % 32)) & 1);
    }
    constexpr void ShiftLeftOne(bool bit) {
        uint32_t carry = bit;
        for (int i = 0; i < used; ++i) {
            uint32_t next = limb[i] >> 31;
            limb[i] = (limb[i] << 1) | carry;
            carry = next;
        }
        if (carry != 0) {
            if (used == LIMBS) throw "literal too large";
            limb[used++] = carry;
        }
    }
    constexpr bool AtLeast(const Big& other) const {
        if (used != other.used) return used > other.used;
        for (int i = used - 1; i >= 0; --i) {
            if (limb[i] != other.limb[i]) return limb[i] > other.limb[i];
        }
        return true;
    }
    constexpr void Subtract(const Big& other) {
        int64_t borrow = 0;
        for (int i = 0; i < used; ++i) {
            int64_t t = int64_t{limb[i]} - (i < other.used ? other.limb[i] : 0) - borrow;
            borrow = t < 0;
            limb[i] = static_cast<uint32_t>(t + (borrow << 32));
        }
        while (used > 0 && limb[used - 1] == 0) --used;
    }
};

// The 64 bits of b from bit top down, and the next 64, jammed with the rest.
constexpr U128 TopBits(const Big& b, int top) {
    uint64_t hi = 0, lo = 0;
    for (int i = 0; i < 64; ++i) hi = (hi << 1) | b.Bit(top - i);
    for (int i = 64; i < 128; ++i) lo = (lo << 1) | b.Bit(top - i);
    for (int i = top - 128; i >= 0; --i) {
        if (b.Bit(i)) return {hi, lo | 1};
    }
    return {hi, lo};
}

}  // namespace detail

consteval SoftExtended ParseLiteral(const char* text) {
    const char* c = text;
    if (c[0] == '0' && (c[1] == 'x' || c[1] == 'X')) {
        uint64_t mantissa = 0;
        int digits = 0, power = 0;
        bool point = false;
        for (c += 2; *c != 0 && *c != 'p' && *c != 'P'; ++c) {
            if (*c == '.') {
                point = true;
                continue;
            }
            int d = *c <= '9' ? *c - '0' : (*c | 0x20) - 'a' + 10;
            if (mantissa == 0 && d == 0) {
                if (point) power -= 4;
                continue;
            }
            if (++digits > 16) throw "more than 16 hexadecimal digits";
            mantissa = mantissa * 16 + static_cast<uint64_t>(d);
            if (point) power -= 4;
        }
        if (*c != 0) {
            ++c;
            bool negative = *c == '-';
            if (*c == '-' || *c == '+') ++c;
            int exponent = 0;
            for (; *c != 0; ++c) exponent = exponent * 10 + (*c - '0');
            power += negative ? -exponent : exponent;
        }
        if (mantissa == 0) return SoftExtended{};
        int shift = std::countl_zero(mantissa);
        return SoftExtended::RoundPack(false, BIAS + 63 - shift + power, mantissa << shift, 0);
    }

    detail::Big value;
    int k = 0;
    bool point = false;
    for (; *c != 0 && *c != 'e' && *c != 'E'; ++c) {
        if (*c == '.') {
            point = true;
            continue;
        }
        if (*c < '0' || *c > '9') throw "not a decimal literal";
        value.MultiplyAdd(10, static_cast<uint32_t>(*c - '0'));
        if (point) --k;
    }
    if (*c != 0) {
        ++c;
        bool negative = *c == '-';
        if (*c == '-' || *c == '+') ++c;
        int exponent = 0;
        for (; *c != 0; ++c) exponent = exponent * 10 + (*c - '0');
        k += negative ? -exponent : exponent;
    }
    if (value.used == 0) return SoftExtended{};

    SoftExtended result;
    if (k >= 0) {
        // by 10^9 while it lasts: fewer passes over a long number
        int i = 0;
        for (; i + 9 <= k; i += 9) value.MultiplyAdd(1000000000u, 0);
        for (; i < k; ++i) value.MultiplyAdd(10, 0);
        int top = value.BitLength() - 1;
        detail::U128 bits = detail::TopBits(value, top);
        result = SoftExtended::RoundPack(false, BIAS + top, bits.hi, bits.lo);
    } else {
        // the bit-by-bit division would take too long to compile beyond this
        if (k < -MIN_LITERAL_EXPONENT) throw "decimal exponent below -400: write the value in hexadecimal";
        detail::Big divisor;
        divisor.MultiplyAdd(1, 1);
        for (int i = 0; i < -k; ++i) divisor.MultiplyAdd(10, 0);
        // value x 2^scale / divisor holds 130 bits or more
        int scale = divisor.BitLength() - value.BitLength() + 130;
        if (scale < 0) scale = 0;
        detail::Big quotient, remainder;
        for (int i = value.BitLength() - 1 + scale; i >= 0; --i) {
            remainder.ShiftLeftOne(i >= scale && value.Bit(i - scale));
            bool bit = remainder.AtLeast(divisor);
            if (bit) remainder.Subtract(divisor);
            quotient.ShiftLeftOne(bit);
        }
        int top = quotient.BitLength() - 1;
        detail::U128 bits = detail::TopBits(quotient, top);
        if (remainder.used != 0) bits.lo |= 1;
        result = SoftExtended::RoundPack(false, BIAS + top - scale, bits.hi, bits.lo);
    }
    if ((result.signExponent & MAX_FIELD) == MAX_FIELD) throw "literal overflows the extended range";
    return result;
}

}  // namespace acqdrv::soft

template <>
class std::numeric_limits<acqdrv::soft::SoftExtended> {
    using T = acqdrv::soft::SoftExtended;

public:
    static constexpr bool is_specialized = true;
    static constexpr bool is_signed = true;
    static constexpr bool has_infinity = true;
    static constexpr bool has_quiet_NaN = true;
    static constexpr bool has_signaling_NaN = true;
    static constexpr int digits = 64;
    static constexpr T infinity() { return T::Make(false, acqdrv::soft::MAX_FIELD, acqdrv::soft::INTEGER_BIT); }
    static constexpr T quiet_NaN() {
        return T::Make(false, acqdrv::soft::MAX_FIELD, acqdrv::soft::INTEGER_BIT | acqdrv::soft::QUIET_BIT);
    }
    static constexpr T signaling_NaN() {
        return T::Make(false, acqdrv::soft::MAX_FIELD, acqdrv::soft::INTEGER_BIT | (acqdrv::soft::QUIET_BIT >> 1));
    }
    static constexpr T max() { return T::Make(false, acqdrv::soft::MAX_FIELD - 1, UINT64_MAX); }
    static constexpr T lowest() { return -max(); }
    static constexpr T min() { return T::Make(false, 1, acqdrv::soft::INTEGER_BIT); }
    static constexpr T denorm_min() { return T::Make(false, 0, 1); }
    static constexpr T epsilon() { return T::Make(false, acqdrv::soft::BIAS - 63, acqdrv::soft::INTEGER_BIT); }
};
