// Tests of the 6-byte real: bit layout, exact conversions, rounding to 40
// bits with halfway cases away from zero, and the range limits.
#include "link/real6.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include "link/fpu.h"
#include "unit/extended_bits.h"

namespace acqdrv {
namespace {

// Six pairs of digits, five spaces and the terminator make exactly 18 characters. Each call may
// write 4, and its terminator is overwritten by the next pair, so only the last one remains.
std::string Hex(const Real6& r) {
    char text[3 * 6];
    for (int i = 0; i < 6; ++i) std::snprintf(text + 3 * i, 4, i < 5 ? "%02X " : "%02X", r[i]);
    return text;
}

// Takes the sign and exponent first, the way the tables below write a value; FromBits wants the
// significand first.
Extended Ext(uint16_t signExponent, uint64_t significand) { return fpu::FromBits(significand, signExponent); }

using testing::Bits;
using testing::BitsOf;

TEST(HeaderExamples, EveryExampleInTheReal6CommentsHolds) {
    EXPECT_EQ(Hex(IntToReal6(-771)), "8A 00 00 00 C0 C0");
    EXPECT_EQ(Hex(IntToReal6(0)), "00 00 00 00 00 00");
    EXPECT_EQ(Hex(RealToReal6(-771.0_ext).value), "8A 00 00 00 C0 C0");
    EXPECT_EQ(Hex(RealToReal6(std::ldexp(1.0, -128)).value), "01 00 00 00 00 00");
    EXPECT_EQ(Hex(RealToReal6(1.0e-39_ext).value), "00 00 00 00 00 00");
    EXPECT_EQ(Hex(RealToReal6(0.1).value), "7D CD CC CC CC 4C");
    Real6Conversion big = RealToReal6(1.8e38_ext);
    EXPECT_EQ(Hex(big.value), "FF FF FF FF FF 7F");
    EXPECT_FALSE(big.inRange);
}

TEST(IntToReal6, BytesInHex) {
    struct Row { int32_t value; const char* bytes; const char* why; };
    // The first row by hand: the top bit of 0x12345678 is bit 28, so the exponent byte is 129 + 28
    // = 0x9D. Shifted up to 32 bits the value is 0x91A2B3C0, and without its leading 1 it is
    // 0x11A2B3C0, stored lowest byte first after a zero byte. The smallest integer has its own row
    // because its magnitude, 2^31, does not fit in an int32_t.
    const Row rows[] = {
        {0x12345678, "9D 00 C0 B3 A2 11", "byte order: exponent, then fraction from its lowest byte up"},
        {0, "00 00 00 00 00 00", "zero is six zero bytes"},
        {1, "81 00 00 00 00 00", "1 has exponent 129 and no fraction"},
        {-1, "81 00 00 00 00 80", "the sign is bit 7 of the last byte"},
        {3, "82 00 00 00 00 40", "the leading 1 is implicit"},
        {-771, "8A 00 00 00 C0 C0", "the not-numeric reply value"},
        {2147483647, "9F 00 FE FF FF 7F", "largest: 31 bits, all exact"},
        {-2147483647 - 1, "A0 00 00 00 00 80", "smallest: magnitude 2^31"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(Hex(IntToReal6(row.value)), row.bytes);
    }
}

TEST(Real6ToReal, WidensExactly) {
    struct Row { Real6 r; Bits expected; const char* why; };
    // Widening adds 0x3F7E to the exponent byte, so 0x81 becomes 0x3FFF and 0xFF becomes 0x407D.
    // The 39 fraction bits move up by 24, and the implicit leading 1 is written out as bit 63.
    const Row rows[] = {
        {{0x81, 0, 0, 0, 0, 0}, {0x3FFF, 0x8000000000000000}, "one"},
        {{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0x0000, 0}, "exponent byte 0 is +0 whatever follows"},
        {{0x8A, 0, 0, 0, 0xC0, 0xC0}, {0xC008, 0xC0C0000000000000}, "-771: sign copied"},
        {{0x01, 0, 0, 0, 0, 0}, {0x3F7F, 0x8000000000000000}, "smallest: 2^-128"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, {0x407D, 0xFFFFFFFFFF000000}, "largest: (2 - 2^-39) x 2^126"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0xC07D, 0xFFFFFFFFFF000000}, "most negative"},
        {{0x81, 0x01, 0, 0, 0, 0}, {0x3FFF, 0x8000000001000000}, "lowest fraction bit lands at bit 24"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // Bits are compared rather than values, because -0 equals +0 as a value and a wrong sign
        // on zero would go unnoticed.
        EXPECT_EQ(BitsOf(Real6ToReal(row.r)), row.expected);
    }
}

TEST(RealToReal6, RoundsAndLimits) {
    const Extended nan = std::numeric_limits<Extended>::quiet_NaN();
    const Extended inf = std::numeric_limits<Extended>::infinity();
    struct Row { Extended value; const char* bytes; bool inRange; const char* why; };
    // A 64-bit significand loses its low 24 bits, so 0x800000 is exactly half a unit. The two
    // limits work differently: too small is judged before rounding, gives zero and still counts as
    // in range; too large is judged after rounding as well, gives the largest magnitude and clears
    // inRange.
    const Row rows[] = {
        {-771.0_ext, "8A 00 00 00 C0 C0", true, "the not-numeric reply value"},
        {0.0_ext, "00 00 00 00 00 00", true, "zero"},
        {-0.0_ext, "00 00 00 00 00 00", true, "negative zero loses its sign"},
        {Ext(0x3F7F, 0x8000000000000000), "01 00 00 00 00 00", true, "2^-128: exponent byte 1"},
        {Ext(0x3F7E, 0xFFFFFFFFFFFFFFFF), "00 00 00 00 00 00", true, "just below 2^-128, though it would round up to it"},
        {Ext(0xBF7E, 0xFFFFFFFFFFFFFFFF), "00 00 00 00 00 00", true, "likewise negative"},
        {1.0e-39_ext, "00 00 00 00 00 00", true, "below the range"},
        {Ext(0x0000, 0x0000000000000001), "00 00 00 00 00 00", true, "an extended denormal"},
        {Ext(0x3FFF, 0x8000000000800000), "81 01 00 00 00 00", true, "exactly halfway goes away from zero"},
        {Ext(0xBFFF, 0x8000000000800000), "81 01 00 00 00 80", true, "and away from zero when negative"},
        {Ext(0x3FFF, 0x80000000007FFFFF), "81 00 00 00 00 00", true, "below halfway is cut"},
        {Ext(0x3FFF, 0x8000000001800000), "81 02 00 00 00 00", true, "halfway above an odd last bit"},
        {Ext(0x3FFF, 0xFFFFFFFFFF800000), "82 00 00 00 00 00", true, "carry out of the significand raises e"},
        {0.1, "7D CD CC CC CC 4C", true, "0.1 rounds up"},
        {1.234, "81 A2 45 B6 F3 1D", true, "1.234"},
        {1.7014118346e38_ext, "FF FD FF FF FF 7F", true, "1.7014118346e38 still converts"},
        {Ext(0x407D, 0xFFFFFFFFFF7FFFFF), "FF FF FF FF FF 7F", true, "largest in range, rounded down"},
        {Ext(0x407D, 0xFFFFFFFFFF800000), "FF FF FF FF FF 7F", false, "(2 - 2^-40) x 2^126 carries past e = 255"},
        {Ext(0x407E, 0x8000000000000000), "FF FF FF FF FF 7F", false, "2^127: e = 256 before rounding"},
        {1.8e38_ext, "FF FF FF FF FF 7F", false, "1.8e38 is out of range"},
        {-1.8e38_ext, "FF FF FF FF FF FF", false, "out of range keeps the sign"},
        {inf, "FF FF FF FF FF 7F", false, "infinity"},
        {-inf, "FF FF FF FF FF FF", false, "negative infinity"},
        {nan, "FF FF FF FF FF 7F", false, "NaN"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // The conversion always returns a usable value, so both the bytes and the flag are
        // checked, for infinities and NaN too.
        Real6Conversion r = RealToReal6(row.value);
        EXPECT_EQ(Hex(r.value), row.bytes);
        EXPECT_EQ(r.inRange, row.inRange);
    }
}

TEST(RealToReal6, DecimalExamplesAsDoubles) {
    // A value of 40 significant bits fits a double's 53, so the cast adds no rounding of its own
    // and exact comparison is right. The digits past the twelfth decimal are the error of the
    // 40-bit rounding.
    EXPECT_EQ(static_cast<double>(Real6ToReal(RealToReal6(0.1).value)), 0.10000000000002274);
    EXPECT_EQ(static_cast<double>(Real6ToReal(RealToReal6(1.234).value)), 1.2340000000003783);
    EXPECT_EQ(Real6ToReal(RealToReal6(123.0_ext).value), 123.0_ext);
}

// The 40-bit value nearest a significand, in the same units: the multiples of
// 2^24 on either side, chosen by distance, a tie going to the larger. carry
// reports the upper neighbour 2^64, which needs the next exponent.
struct Nearest40 {
    uint64_t significand;
    bool carry;
};

// Works by distance instead of adding half and cutting, so it does not repeat the usual rounding
// trick it is meant to check. For 0x8000000000800000 both distances are 0x800000, and the tie goes
// up to 0x8000000001000000.
Nearest40 NearestBy40Bits(uint64_t significand) {
    constexpr uint64_t unit = uint64_t{1} << 24;
    uint64_t below = significand / unit * unit;
    uint64_t toBelow = significand - below;
    uint64_t toAbove = unit - toBelow;
    if (toBelow < toAbove) return {below, false};
    // From the highest multiple, 0xFFFFFFFFFF000000, one more unit would wrap to 0. The result is
    // then 2^63 with carry set, which is the same value under the next exponent.
    bool carry = below == UINT64_MAX / unit * unit;
    return {carry ? fpu::INTEGER_BIT : below + unit, carry};
}

TEST(RealToReal6, RandomValuesRoundToTheNearest40BitValueHalfwayAway) {
    // The fixed seed makes each run draw the same values, so a failure can be repeated.
    std::mt19937_64 random(0x5EED6);
    // exponent fields around both ends of the Real6 range and inside it
    std::uniform_int_distribution<int> exponentField(0x3F7F - 2, 0x407D + 2);
    for (int i = 0; i < 20000; ++i) {
        // The extended format stores its leading 1 explicitly, and a normal number must have it
        // set.
        uint64_t significand = random() | fpu::INTEGER_BIT;
        // make halfway and carry cases common
        if (i % 4 == 0) significand &= ~uint64_t{0x7FFFFF};
        // Setting the top 41 bits puts the value at or above halfway from the highest multiple, so
        // every one of these rounds up with a carry. The clearing step for the other quarter
        // leaves a tail of either nothing or exactly half.
        if (i % 4 == 1) significand |= uint64_t{0xFFFFFFFFFF800000};
        bool negative = (random() & 1) != 0;
        int field = exponentField(random);
        Extended x = Ext(static_cast<uint16_t>(field | (negative ? 0x8000 : 0)), significand);
        int b = field - fpu::EXPONENT_BIAS;
        Real6Conversion r = RealToReal6(x);
        SCOPED_TRACE(::testing::Message() << BitsOf(x));

        // This has to come before rounding: a value just under 2^-128 becomes zero even where a
        // carry would have lifted it into range.
        if (b < -128) {
            EXPECT_EQ(Hex(r.value), "00 00 00 00 00 00");
            EXPECT_TRUE(r.inRange);
            continue;
        }
        Nearest40 expected = NearestBy40Bits(significand);
        int expectedExponent = b + (expected.carry ? 1 : 0);
        // The exponent byte is the true exponent plus 129, so 126 gives 255, the most a byte can
        // hold. The carry is counted first, which is how a value starting at 126 can still fall
        // out of range.
        bool fits = expectedExponent <= 126;
        EXPECT_EQ(r.inRange, fits);
        if (fits) {
            uint16_t sign = negative ? fpu::SIGN_BIT : 0;
            Bits want{static_cast<uint16_t>(sign | (expectedExponent + fpu::EXPONENT_BIAS)), expected.significand};
            EXPECT_EQ(BitsOf(Real6ToReal(r.value)), want);
        } else {
            EXPECT_EQ(Hex(r.value), negative ? "FF FF FF FF FF FF" : "FF FF FF FF FF 7F");
        }
    }
}

TEST(Real6RoundTrip, IntegersOfUpTo40BitsAreExact) {
    std::mt19937_64 random(40);
    for (int i = 0; i < 20000; ++i) {
        // With 1 to 40 bits the shift below is between 24 and 63. A bit count of 0 would shift by
        // 64, which is undefined for a 64-bit value.
        int bits = 1 + static_cast<int>(random() % 40);
        int64_t magnitude = static_cast<int64_t>(random() >> (64 - bits));
        int64_t n = (random() & 1) ? -magnitude : magnitude;
        Extended x = static_cast<Extended>(n);
        Real6Conversion r = RealToReal6(x);
        ASSERT_TRUE(r.inRange) << n;
        // The 39 stored fraction bits and the implicit 1 hold any 40-bit integer, so equality is
        // exact and no tolerance is needed. ASSERT stops at the first mismatch instead of
        // reporting thousands.
        ASSERT_EQ(Real6ToReal(r.value), x) << n;
    }
}

// The two conversions must give the same bytes, not just equal values, since a 32-bit integer
// never needs rounding in 40 bits.
TEST(Real6RoundTrip, IntToReal6AgreesWithRealToReal6) {
    std::mt19937 random(32);
    for (int i = 0; i < 20000; ++i) {
        int32_t n = static_cast<int32_t>(random());
        // Full-range draws are nearly all large. Shifting every second one by 0 to 30 places,
        // always less than the type's width, brings in short values, and negative ones stay
        // negative.
        if (i % 2) n >>= random() % 31;  // small magnitudes too
        Real6 fromInt = IntToReal6(n);
        ASSERT_EQ(Hex(fromInt), Hex(RealToReal6(static_cast<Extended>(n)).value)) << n;
        ASSERT_EQ(Real6ToReal(fromInt), static_cast<Extended>(n)) << n;
    }
}

}  // namespace
}  // namespace acqdrv
