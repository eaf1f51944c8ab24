// The software extended real's arithmetic, comparisons, integer rounding
// and the calling thread's exception flags.
#include "link/soft_extended.h"

namespace acqdrv::soft {

namespace {

using detail::Kind;
using detail::U128;
using detail::Unpacked;

// One word per thread, as each thread has its own coprocessor state.
thread_local uint16_t ThreadFlags = 0;

SoftExtended Zero(bool negative) { return SoftExtended::Make(negative, 0, 0); }
SoftExtended Infinity(bool negative) { return SoftExtended::Make(negative, MAX_FIELD, INTEGER_BIT); }

bool IsNaNOrUnsupported(const Unpacked& u) { return u.kind == Kind::NOT_A_NUMBER || u.kind == Kind::UNSUPPORTED; }

// The result of an operation with a NaN or an unsupported encoding among its
// operands, as the x87 gives it: an unsupported encoding or a signalling NaN
// raises invalid; of two NaNs a quiet one wins over a signalling one, then
// the larger significand, then the positive one; the NaN comes out quiet.
SoftExtended NaNResult(SoftExtended a, const Unpacked& ua, SoftExtended b, const Unpacked& ub) {
    if (ua.kind == Kind::UNSUPPORTED || ub.kind == Kind::UNSUPPORTED) {
        RaiseFlags(INVALID_FLAG);
        return DEFAULT_NAN;
    }
    bool aNaN = ua.kind == Kind::NOT_A_NUMBER, bNaN = ub.kind == Kind::NOT_A_NUMBER;
    bool aSignalling = aNaN && !(a.significand & QUIET_BIT);
    bool bSignalling = bNaN && !(b.significand & QUIET_BIT);
    if (aSignalling || bSignalling) RaiseFlags(INVALID_FLAG);
    SoftExtended winner = a;
    if (!aNaN) {
        winner = b;
    } else if (bNaN) {
        if (aSignalling != bSignalling) {
            winner = aSignalling ? b : a;
        } else if (b.significand > a.significand || (b.significand == a.significand && !(b.signExponent & SIGN))) {
            winner = b;
        }
    }
    winner.significand |= QUIET_BIT;
    return winner;
}

SoftExtended Invalid() {
    RaiseFlags(INVALID_FLAG);
    return DEFAULT_NAN;
}

// A finite unpacked value packed again (denormals go back to field 0).
SoftExtended Repack(bool negative, const Unpacked& u) { return SoftExtended::RoundPack(negative, u.e, u.sig, 0); }

SoftExtended AddSigned(SoftExtended a, SoftExtended b, bool subtract) {
    Unpacked ua = a.Unpack(), ub = b.Unpack();
    if (IsNaNOrUnsupported(ua) || IsNaNOrUnsupported(ub)) return NaNResult(a, ua, b, ub);
    bool bNegative = ub.negative != subtract;
    if (ua.kind == Kind::INFINITE) {
        if (ub.kind == Kind::INFINITE && ua.negative != bNegative) return Invalid();
        return Infinity(ua.negative);
    }
    if (ub.kind == Kind::INFINITE) return Infinity(bNegative);
    if (ua.kind == Kind::ZERO) {
        // opposite zeros give +0 when rounding to nearest
        if (ub.kind == Kind::ZERO) return Zero(ua.negative && bNegative);
        return Repack(bNegative, ub);
    }
    if (ub.kind == Kind::ZERO) return Repack(ua.negative, ua);

    // the larger magnitude first
    Unpacked big = ua, small = ub;
    big.negative = ua.negative;
    small.negative = bNegative;
    if (ua.e < ub.e || (ua.e == ub.e && ua.sig < ub.sig)) {
        big = ub;
        big.negative = bNegative;
        small = ua;
        small.negative = ua.negative;
    }
    U128 aligned = detail::ShiftRightJam({small.sig, 0}, big.e - small.e);
    int e = big.e;
    if (big.negative == small.negative) {
        uint64_t hi = big.sig + aligned.hi;
        uint64_t lo = aligned.lo;
        if (hi < big.sig) {
            // carry into a new binade
            lo = (lo >> 1) | (hi << 63) | (lo & 1);
            hi = (hi >> 1) | INTEGER_BIT;
            ++e;
        }
        return SoftExtended::RoundPack(big.negative, e, hi, lo);
    }
    uint64_t lo = 0 - aligned.lo;
    uint64_t hi = big.sig - aligned.hi - (aligned.lo != 0);
    // exact cancellation gives +0 when rounding to nearest
    if (hi == 0 && lo == 0) return Zero(false);
    if (hi == 0) {
        hi = lo;
        lo = 0;
        e -= 64;
    }
    int shift = std::countl_zero(hi);
    if (shift != 0) {
        hi = (hi << shift) | (lo >> (64 - shift));
        lo <<= shift;
        e -= shift;
    }
    return SoftExtended::RoundPack(big.negative, e, hi, lo);
}

// sa / sb for significands with their top bits set: the quotient's 64 bits
// (top bit set), whether it took the one-bit-longer form, and a rest word
// that says where the remainder lies against one half.
struct Quotient {
    uint64_t sig;
    uint64_t rest;
    bool wide;  // sa >= sb: the quotient lies in [1, 2)
};

Quotient DivideSignificands(uint64_t sa, uint64_t sb) {
    bool wide = sa >= sb;
    uint64_t q, r;
#if defined(__SIZEOF_INT128__) && !defined(ACQDRV_SOFT_PORTABLE)
    detail::NativeU128 n = static_cast<detail::NativeU128>(sa) << (wide ? 63 : 64);
    q = static_cast<uint64_t>(n / sb);
    r = static_cast<uint64_t>(n % sb);
#else
    // restoring division, one quotient bit a step
    q = 0;
    r = sa;
    int steps = 64;
    if (wide) {
        q = 1;
        r = sa - sb;
        steps = 63;
    }
    for (int i = 0; i < steps; ++i) {
        bool carry = (r >> 63) != 0;
        r <<= 1;
        q <<= 1;
        if (carry || r >= sb) {
            r -= sb;
            q |= 1;
        }
    }
#endif
    // 2r against sb, written so that 2r cannot overflow
    uint64_t rest = 0;
    if (r != 0) {
        uint64_t other = sb - r;
        rest = r > other ? HALF | 1 : (r == other ? HALF : 1);
    }
    return {q, rest, wide};
}

// The rounded integer magnitude of a finite value, ties to even; false when
// it needs more than 64 bits.
bool RoundedMagnitude(const Unpacked& u, uint64_t* magnitude) {
    if (u.e > BIAS + 63) return false;
    if (u.e < BIAS - 1) {
        *magnitude = 0;
    } else if (u.e == BIAS - 1) {
        // [0.5, 1): exactly one half goes to even zero
        *magnitude = u.sig > HALF ? 1 : 0;
    } else if (u.e == BIAS + 63) {
        *magnitude = u.sig;
    } else {
        int fractionBits = BIAS + 63 - u.e;
        uint64_t integer = u.sig >> fractionBits;
        if (detail::RoundsUp(integer, u.sig << (64 - fractionBits))) ++integer;
        *magnitude = integer;
    }
    return true;
}

template <typename Int>
Int ToInteger(SoftExtended x) {
    constexpr Int INDEFINITE = std::numeric_limits<Int>::min();
    Unpacked u = x.Unpack();
    if (u.kind == Kind::ZERO) return 0;
    if (u.kind != Kind::FINITE) {
        RaiseFlags(INVALID_FLAG);
        return INDEFINITE;
    }
    uint64_t magnitude = 0;
    constexpr uint64_t LIMIT = uint64_t{1} << (std::numeric_limits<Int>::digits);
    if (!RoundedMagnitude(u, &magnitude) || magnitude > LIMIT || (magnitude == LIMIT && !u.negative)) {
        RaiseFlags(INVALID_FLAG);
        return INDEFINITE;
    }
    return static_cast<Int>(u.negative ? 0 - magnitude : magnitude);
}

// -1, 0 or 1 as a is below, equal to or above b; 2 when unordered.
int Compare(SoftExtended a, SoftExtended b) {
    Unpacked ua = a.Unpack(), ub = b.Unpack();
    if (IsNaNOrUnsupported(ua) || IsNaNOrUnsupported(ub)) return 2;
    bool aZero = ua.kind == Kind::ZERO, bZero = ub.kind == Kind::ZERO;
    if (aZero && bZero) return 0;
    if (aZero) return ub.negative ? 1 : -1;
    if (bZero) return ua.negative ? -1 : 1;
    if (ua.negative != ub.negative) return ua.negative ? -1 : 1;
    // infinities above every finite exponent
    int ea = ua.kind == Kind::INFINITE ? MAX_FIELD + 1 : ua.e;
    int eb = ub.kind == Kind::INFINITE ? MAX_FIELD + 1 : ub.e;
    int magnitude = 0;
    if (ea != eb) {
        magnitude = ea < eb ? -1 : 1;
    } else if (ua.kind == Kind::FINITE && ua.sig != ub.sig) {
        magnitude = ua.sig < ub.sig ? -1 : 1;
    }
    return ua.negative ? -magnitude : magnitude;
}

}  // namespace

uint16_t Flags() { return ThreadFlags; }
void ClearFlags() { ThreadFlags = 0; }
void RaiseFlags(uint16_t flags) { ThreadFlags = static_cast<uint16_t>(ThreadFlags | flags); }

SoftExtended operator+(SoftExtended a, SoftExtended b) { return AddSigned(a, b, false); }
SoftExtended operator-(SoftExtended a, SoftExtended b) { return AddSigned(a, b, true); }

SoftExtended operator*(SoftExtended a, SoftExtended b) {
    Unpacked ua = a.Unpack(), ub = b.Unpack();
    if (IsNaNOrUnsupported(ua) || IsNaNOrUnsupported(ub)) return NaNResult(a, ua, b, ub);
    bool negative = ua.negative != ub.negative;
    if (ua.kind == Kind::INFINITE || ub.kind == Kind::INFINITE) {
        if (ua.kind == Kind::ZERO || ub.kind == Kind::ZERO) return Invalid();
        return Infinity(negative);
    }
    if (ua.kind == Kind::ZERO || ub.kind == Kind::ZERO) return Zero(negative);
    U128 p = detail::Multiply(ua.sig, ub.sig);
    int e = ua.e + ub.e - BIAS + 1;
    if (!(p.hi & INTEGER_BIT)) {
        p.hi = (p.hi << 1) | (p.lo >> 63);
        p.lo <<= 1;
        --e;
    }
    return SoftExtended::RoundPack(negative, e, p.hi, p.lo);
}

SoftExtended operator/(SoftExtended a, SoftExtended b) {
    Unpacked ua = a.Unpack(), ub = b.Unpack();
    if (IsNaNOrUnsupported(ua) || IsNaNOrUnsupported(ub)) return NaNResult(a, ua, b, ub);
    bool negative = ua.negative != ub.negative;
    if (ua.kind == Kind::INFINITE) {
        if (ub.kind == Kind::INFINITE) return Invalid();
        return Infinity(negative);
    }
    if (ub.kind == Kind::INFINITE) return Zero(negative);
    if (ub.kind == Kind::ZERO) {
        if (ua.kind == Kind::ZERO) return Invalid();
        RaiseFlags(ZERO_DIVIDE_FLAG);
        return Infinity(negative);
    }
    if (ua.kind == Kind::ZERO) return Zero(negative);
    Quotient q = DivideSignificands(ua.sig, ub.sig);
    return SoftExtended::RoundPack(negative, ua.e - ub.e + BIAS - (q.wide ? 0 : 1), q.sig, q.rest);
}

bool operator==(SoftExtended a, SoftExtended b) { return Compare(a, b) == 0; }
bool operator<(SoftExtended a, SoftExtended b) { return Compare(a, b) == -1; }
bool operator<=(SoftExtended a, SoftExtended b) {
    int c = Compare(a, b);
    return c == -1 || c == 0;
}

SoftExtended RoundToInteger(SoftExtended x) {
    Unpacked u = x.Unpack();
    switch (u.kind) {
    case Kind::ZERO:
    case Kind::INFINITE:
        return x;
    case Kind::UNSUPPORTED:
        return Invalid();
    case Kind::NOT_A_NUMBER:
        if (!(x.significand & QUIET_BIT)) RaiseFlags(INVALID_FLAG);
        x.significand |= QUIET_BIT;
        return x;
    case Kind::FINITE:
        break;
    }
    uint64_t magnitude = 0;
    // 2^63 and up hold no fraction
    if (!RoundedMagnitude(u, &magnitude) || u.e >= BIAS + 63) return Repack(u.negative, u);
    if (magnitude == 0) return Zero(u.negative);
    int shift = std::countl_zero(magnitude);
    return SoftExtended::Make(u.negative, BIAS + 63 - shift, magnitude << shift);
}

int16_t ToInt16(SoftExtended x) { return ToInteger<int16_t>(x); }
int32_t ToInt32(SoftExtended x) { return ToInteger<int32_t>(x); }
int64_t ToInt64(SoftExtended x) { return ToInteger<int64_t>(x); }

}  // namespace acqdrv::soft
