// Real6 conversions: from 32-bit integers and to and from extended reals,
// done on the bit fields so that no rounding mode or flag is involved.
#include "link/real6.h"

#include "link/fpu.h"

namespace acqdrv {

namespace {

// Real6 exponent bias, and its distance to the extended bias.
constexpr int REAL6_BIAS = 129;
constexpr int EXTENDED_TO_REAL6 = fpu::EXPONENT_BIAS - REAL6_BIAS;
constexpr int MAX_REAL6_EXPONENT = 255;
// Fraction bits stored (the leading 1 is implicit), and the extended
// significand bits below the 40 that a Real6 keeps.
constexpr int FRACTION_BITS = 39;
constexpr int DROPPED_BITS = 64 - (FRACTION_BITS + 1);
constexpr uint64_t FRACTION_MASK = (uint64_t{1} << FRACTION_BITS) - 1;
constexpr uint8_t REAL6_SIGN_BIT = 0x80;

Real6 Pack(int exponent, uint64_t fraction, bool negative) {
    Real6 r{};
    r[0] = static_cast<uint8_t>(exponent);
    for (int i = 0; i < 5; ++i) r[1 + i] = static_cast<uint8_t>(fraction >> (8 * i));
    if (negative) r[5] = static_cast<uint8_t>(r[5] | REAL6_SIGN_BIT);
    return r;
}

Real6 Largest(bool negative) { return Pack(MAX_REAL6_EXPONENT, FRACTION_MASK, negative); }

}  // namespace

Real6 IntToReal6(int32_t value) {
    if (value == 0) return Real6{};
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    int top = 31;
    while ((magnitude >> top) == 0) --top;
    uint64_t fraction = (uint64_t{magnitude} << (FRACTION_BITS - top)) & FRACTION_MASK;
    return Pack(REAL6_BIAS + top, fraction, value < 0);
}

Extended Real6ToReal(const Real6& r) {
    if (r[0] == 0) return 0.0_ext;
    uint64_t fraction = 0;
    for (int i = 4; i >= 0; --i) fraction = (fraction << 8) | r[1 + i];
    fraction &= FRACTION_MASK;
    uint64_t significand = fpu::INTEGER_BIT | (fraction << DROPPED_BITS);
    uint16_t signExponent = static_cast<uint16_t>(r[0] + EXTENDED_TO_REAL6);
    if (r[5] & REAL6_SIGN_BIT) signExponent = static_cast<uint16_t>(signExponent | fpu::SIGN_BIT);
    return fpu::FromBits(significand, signExponent);
}

Real6Conversion RealToReal6(Extended value) {
    fpu::ExtendedBits bits = fpu::BitsOf(value);
    bool negative = bits.negative();
    // infinities and NaN have no Real6
    if (bits.biasedExponent() == fpu::EXPONENT_MASK) return {Largest(negative), false};

    // extended denormals have exponent field 0 and lie far below 2^-128
    int exponent = bits.biasedExponent() - EXTENDED_TO_REAL6;
    if (bits.biasedExponent() == 0 || exponent <= 0) return {Real6{}, true};

    uint64_t kept = bits.significand >> DROPPED_BITS;
    // the first dropped bit decides: exactly halfway goes away from zero
    if ((bits.significand >> (DROPPED_BITS - 1)) & 1) {
        ++kept;
        if (kept >> (FRACTION_BITS + 1)) {
            kept >>= 1;
            ++exponent;
        }
    }
    if (exponent > MAX_REAL6_EXPONENT) return {Largest(negative), false};
    return {Pack(exponent, kept & FRACTION_MASK, negative), true};
}

}  // namespace acqdrv
