// Tests of the number texts: integer and real output, integer and real input,
// rounding to integers, and the coprocessor state the conversions leave.
#include "link/numtext.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "link/fpu.h"
#include "unit/extended_bits.h"

namespace acqdrv {
namespace {

// The conversions write blanks, digits, signs, points and letters, so a byte that still holds this
// value was not touched.
constexpr char MARKER = static_cast<char>(0xAB);
// This equals the default capacity of RealText and is longer than any number text tested here, so
// nothing is cut.
constexpr uint16_t NO_LIMIT = 255;
const Extended NaN = std::numeric_limits<Extended>::quiet_NaN();
const Extended INFINITE = std::numeric_limits<Extended>::infinity();

using testing::Bits;
using testing::BitsOf;

// Runs a conversion into a marked buffer and checks nothing lands past the
// count it reports.
template <std::size_t Capacity>
std::string IntText(int32_t value, int16_t width, uint16_t maxLength) {
    ShortText<Capacity> t;
    std::memset(t.chars, MARKER, Capacity);
    // A deliberately wrong count goes in first, so the conversion has to store its own even when
    // it writes no characters, as with maximum 0.
    t.length = 99;
    IntToText(value, width, maxLength, t.ref());
    for (std::size_t i = t.length; i < Capacity; ++i) EXPECT_EQ(t.chars[i], MARKER) << "written past the count";
    return std::string(t.view());
}

std::string ZeroTerminatedIntText(int32_t value, int16_t width, uint16_t maxLength) {
    // The field needs maxLength characters and one NUL. The other seven bytes are a guard zone
    // that must keep the marker.
    std::vector<char> field(maxLength + 8u, MARKER);
    IntToText(value, width, maxLength, field.data());
    // The search stops at the last byte the conversion may use, so a terminator placed further on
    // counts as a failure.
    const char* end = static_cast<const char*>(std::memchr(field.data(), '\0', maxLength + 1u));
    EXPECT_NE(end, nullptr) << "no terminator within maxLength + 1 bytes";
    if (!end) return {};
    std::size_t length = static_cast<std::size_t>(end - field.data());
    for (std::size_t i = length + 1; i < field.size(); ++i) EXPECT_EQ(field[i], MARKER) << "written past the field";
    return std::string(field.data(), length);
}

// Capacity and maxLength both limit the text. With the default of 255 only maxLength, width and
// value matter; a smaller capacity tests the limit of the destination itself.
template <std::size_t Capacity = 255>
std::string RealText(Extended value, int16_t width, uint16_t maxLength, int16_t decimals = -1) {
    ShortText<Capacity> t;
    std::memset(t.chars, MARKER, Capacity);
    RealToText(value, width, decimals, maxLength, t.ref());
    for (std::size_t i = t.length; i < Capacity; ++i) EXPECT_EQ(t.chars[i], MARKER) << "written past the count";
    return std::string(t.view());
}

// ---------------------------------------------------------------- header

TEST(HeaderExamples, EveryExampleInTheNumberTextCommentsHolds) {
    EXPECT_EQ(IntText<255>(255, 0, 10), "255");
    EXPECT_EQ(IntText<255>(-32768, 0, 10), "-32768");
    EXPECT_EQ(IntText<255>(0, 0, 10), "0");
    EXPECT_EQ(IntText<255>(7, 4, 10), "   7");
    // The full text has eleven characters, so a maximum of 10 drops the final 8. The result looks
    // like a valid but much smaller number.
    EXPECT_EQ(IntText<255>(-2147483647 - 1, 0, 10), "-214748364");
    EXPECT_EQ(ZeroTerminatedIntText(96, 0, 5), "96");

    // Width 23 is made up of the sign position, one digit, the point, fourteen decimals, "E", the
    // exponent sign and four exponent digits.
    EXPECT_EQ(RealText(2.5_ext, 23, NO_LIMIT), " 2.50000000000000E+0000");
    EXPECT_EQ(RealText(-0.0_ext, 23, NO_LIMIT), "-0.00000000000000E+0000");
    EXPECT_EQ(RealText(0.5_ext, 23, NO_LIMIT), " 5.00000000000000E-0001");
    EXPECT_EQ(RealText(9.999999999999998, 23, NO_LIMIT), " 1.00000000000000E+0001");
    // The maximum lowers the width from 23 to 10, which leaves seven blanks before the three
    // letters.
    EXPECT_EQ(RealText(NaN, 23, 10), "       NAN");

    struct IntCase { const char* text; int32_t value; uint16_t errorPos; };
    // The two large values fail at different places. All ten digits of 2147483648 are taken and
    // the range check then reports position 11. For 3000000000 the first nine digits already make
    // 300000000, above 2^28 = 268435456, so the tenth digit is refused at position 10.
    const IntCase intCases[] = {{"7", 7, 0},           {"", 0, 1},           {"12 ", 0, 3},
                                {"$1F", 31, 0},        {"-$10", -16, 0},     {"2147483648", 0, 11},
                                {"3000000000", 0, 10}};
    for (const IntCase& c : intCases) {
        SCOPED_TRACE(c.text);
        IntConversion r = TextToInt(c.text);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.errorPos, c.errorPos);
    }

    struct RealCase { const char* text; Extended value; uint16_t errorPos; };
    const RealCase realCases[] = {{" 1.5", 1.5_ext, 0},  {"1.5 ", 0, 4},   {".", 0, 0},
                                  {"1E", 0, 3},       {"1e3", 1000, 0}, {"1E5000", 0, 7},
                                  {"1E4990", 0, 7},   {"1E-4990", 0, 0}, {"1/2", 0, 2}};
    for (const RealCase& c : realCases) {
        SCOPED_TRACE(c.text);
        RealConversion r = TextToReal(c.text);
        // Bits are compared because == would accept -0.0 for 0.0.
        EXPECT_EQ(BitsOf(r.value), BitsOf(c.value));
        EXPECT_EQ(r.errorPos, c.errorPos);
    }

    EXPECT_EQ(RoundHalfEven(76.5_ext), 76);
    EXPECT_EQ(RoundHalfEven(127.5_ext), 128);
    EXPECT_EQ(RoundHalfEven(-2.5_ext), -2);
    EXPECT_EQ(RoundHalfEven(-0.5_ext), 0);
}

// ---------------------------------------------------------------- IntToText

TEST(IntToText, PlacesTheDecimalTextByWidthAndMaximum) {
    struct Row { int32_t value; int16_t width; uint16_t maxLength; const char* expected; const char* why; };
    // The width is first lowered to the maximum, then the text is padded to it, then cut to the
    // maximum. For 7 with width 20 and maximum 10 that gives nine blanks and the digit. For
    // -123456 with width 8 and maximum 3 the width becomes 3, no padding is needed, and "-12"
    // remains.
    const Row rows[] = {
        {255, 0, 10, "255", "plain positive, no plus sign"},
        {-32768, 0, 10, "-32768", "negative gets a minus"},
        {0, 0, 10, "0", "zero is one digit"},
        {7, 4, 10, "   7", "width pads with leading blanks"},
        {-7, 4, 10, "  -7", "the sign counts in the width"},
        {12345, 3, 10, "12345", "a narrow width never cuts"},
        {123, -5, 10, "123", "a negative width acts as none"},
        {2147483647, 0, 10, "2147483647", "largest value fills ten exactly"},
        {-2147483647 - 1, 0, 10, "-214748364", "magnitude of the smallest taken unsigned, then cut to 10"},
        {-2147483647 - 1, 0, 11, "-2147483648", "the smallest whole when there is room"},
        {7, 20, 10, "         7", "a width above the maximum is lowered to it"},
        {42, 5, 3, " 42", "the lowered width still pads"},
        {123456, 0, 3, "123", "a longer text keeps its first characters"},
        {-123456, 8, 3, "-12", "cutting applies after padding is ruled out"},
        {5, 0, 0, "", "maximum 0 writes nothing"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(IntText<255>(row.value, row.width, row.maxLength), row.expected);
    }
}

TEST(IntToText, TheDestinationCapacityLimitsLikeTheMaximum) {
    // The smaller of capacity and maximum applies, here 4 and not 10. On the next line it also
    // lowers the width from 9 to 4, which gives three blanks and the 7.
    EXPECT_EQ(IntText<4>(123456, 0, 10), "1234");
    EXPECT_EQ(IntText<4>(7, 9, 10), "   7");
}

TEST(IntToText, ZeroTerminatedFieldGetsTheTextAndOneNul) {
    struct Row { int32_t value; int16_t width; uint16_t maxLength; const char* expected; const char* why; };
    // maxLength does not include the terminator, so the caller must own maxLength + 1 bytes. With
    // a maximum of 5, 123456 fills bytes 0 to 4 and the NUL goes in byte 5; with 0, a single byte
    // is written.
    const Row rows[] = {
        {96, 0, 5, "96", "the baud field of the port settings"},
        {7, 3, 5, "  7", "padded within the field"},
        {-1, 9, 5, "   -1", "width lowered to the field size"},
        {123456, 0, 5, "12345", "cut to the field, NUL in the last byte"},
        {0, 0, 0, "", "an empty field holds only the NUL"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(ZeroTerminatedIntText(row.value, row.width, row.maxLength), row.expected);
    }
}

// ---------------------------------------------------------------- RealToText

TEST(RealToText, WidthTwentyThreeGivesFifteenDigitsAndTenCharactersKeepTheHead) {
    struct Row { Extended value; const char* text; const char* first10; const char* why; };
    // The number is rounded to fifteen digits first and the finished text is then cut, never
    // rounded again. So 2/3 ends in 7 at full length while its first ten characters end in 6. The
    // cut also removes the exponent, so 5.0 and 0.5 have the same ten-character head.
    const Row rows[] = {
        {2.5, " 2.50000000000000E+0000", " 2.5000000", "exact value"},
        {0.0, " 0.00000000000000E+0000", " 0.0000000", "zero has no digits and exponent 0"},
        {5.0, " 5.00000000000000E+0000", " 5.0000000", "shares its head with 0.5"},
        {0.5, " 5.00000000000000E-0001", " 5.0000000", "negative exponent"},
        {4.99, " 4.99000000000000E+0000", " 4.9900000", "inexact double rounds back"},
        {1.0 / 3.0, " 3.33333333333333E-0001", " 3.3333333", "rounding down at digit 16"},
        {2.0 / 3.0, " 6.66666666666667E-0001", " 6.6666666", "rounding up at digit 16"},
        {-1.5, "-1.50000000000000E+0000", "-1.5000000", "minus in the sign position"},
        {-0.0, "-0.00000000000000E+0000", "-0.0000000", "negative zero keeps its sign"},
        {9.999999999999998, " 1.00000000000000E+0001", " 1.0000000", "carry into a new leading digit"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(RealText(row.value, 23, NO_LIMIT), row.text);
        EXPECT_EQ(RealText(row.value, 23, 10), row.first10);
    }
}

TEST(RealToText, EdgeCasesOfDigitsRoundingAndPlacing) {
    struct Row { Extended value; int16_t width; uint16_t maxLength; const char* expected; const char* why; };
    // The width sets the number of digits: width less 8, but at least 2 and at most 18. Width 23
    // gives 15, width 12 gives 4, and width 30 gives 18 with blanks in front. The first dropped
    // digit alone decides the rounding, and a 5 goes up: 1999.5 at width 12 keeps 1.999, drops a
    // 5, and the carry runs through the 9s to 2.000. Most values are double literals, so the
    // stored digits count: 1.95 is held slightly low and gives 1.9.
    const Row rows[] = {
        {1.000000000000005, 23, NO_LIMIT, " 1.00000000000001E+0000", "digit 16 is 5: rounds up"},
        {1.0000000000000049, 23, NO_LIMIT, " 1.00000000000000E+0000", "digit 16 is 4: cut"},
        {NaN, 23, 10, "       NAN", "NaN placed like any text"},
        {NaN, 0, NO_LIMIT, "NAN", "NaN alone"},
        {-NaN, 0, NO_LIMIT, "NAN", "a NaN shows no sign"},
        {INFINITE, 6, NO_LIMIT, "   INF", "infinity"},
        {-INFINITE, 0, NO_LIMIT, "-INF", "negative infinity"},
        {9.999999999999998, 26, NO_LIMIT, " 9.99999999999999822E+0000", "18 digits: no decimal rounding"},
        {2.5, 30, NO_LIMIT, "     2.50000000000000000E+0000", "digits stop at 18, width pads"},
        {2.5, 10, NO_LIMIT, " 2.5E+0000", "width 10: two digits"},
        {2.5, 0, NO_LIMIT, " 2.5E+0000", "below 10: still two digits"},
        {1.25, 10, NO_LIMIT, " 1.3E+0000", "a 5 rounds up, not to even"},
        {1.95, 10, NO_LIMIT, " 1.9E+0000", "the digits of the double decide: 1.9499..."},
        {0.996, 10, NO_LIMIT, " 1.0E+0000", "all kept digits 9: \"1\" and the exponent rises"},
        {1999.5, 12, NO_LIMIT, " 2.000E+0003", "dropped 9s come back as zeros"},
        {1234.5, 12, NO_LIMIT, " 1.235E+0003", "carry stops at the first digit below 9"},
        {0x1p-681, 23, NO_LIMIT, " 0.99671949510976E-0205", "exponent estimate one too high: leading zero"},
        {1e18_ext, 23, NO_LIMIT, " 1.00000000000000E+0018", "19 digits reduced to 18"},
        {1e-300, 23, NO_LIMIT, " 1.00000000000000E-0300", "three-digit negative exponent"},
        {fpu::FromBits(UINT64_MAX, 0x7FFE), 23, NO_LIMIT, " 1.18973149535723E+4932", "largest extended"},
        {fpu::FromBits(fpu::INTEGER_BIT, 0x0001), 23, NO_LIMIT, " 3.36210314311209E-4932", "smallest normal"},
        {fpu::FromBits(1, 0x0000), 23, NO_LIMIT, " 0.00000000000000E+0000", "a denormal prints as zero"},
        {fpu::FromBits(1, 0x8000), 23, NO_LIMIT, "-0.00000000000000E+0000", "a negative denormal keeps the sign"},
        {0.5, 23, 0, "", "maximum 0 writes nothing"},
        {2.5, 23, 12, " 2.500000000", "the exponent is the first to go"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(RealText(row.value, row.width, row.maxLength), row.expected);
    }
}

TEST(RealToText, EveryDecimalsValueGivesTheScientificForm) {
    // The decimals argument does not change the text: -15 and 2 give the same result as the
    // default of -1 used in the other tests.
    EXPECT_EQ(RealText(2.5_ext, 23, NO_LIMIT, -15), " 2.50000000000000E+0000");
    EXPECT_EQ(RealText(2.5_ext, 23, NO_LIMIT, 2), " 2.50000000000000E+0000");
}

TEST(RealToText, TheDestinationCapacityLimitsLikeTheMaximum) {
    // Without a limit from maxLength, the ten-character destination still cuts the text and the
    // exponent is lost.
    EXPECT_EQ(RealText<10>(0.5_ext, 23, NO_LIMIT), " 5.0000000");
}

// ---------------------------------------------------------------- TextToInt

TEST(TextToInt, ValuesAndErrorPositions) {
    struct Row { const char* text; int32_t value; uint16_t errorPos; const char* why; };
    // Error positions count from 1 and include blanks, the sign and "$"; 0 means success, and a
    // failure gives the value 0. A digit is accepted only while the magnitude so far is below
    // 2^28. The first nine digits of 2684354559 make 268435455, so the tenth is taken and the
    // range check fails at 11; with 2684354560 they make 2^28 exactly and the tenth is refused. In
    // hexadecimal the same limit leaves room for eight significant digits.
    const Row rows[] = {
        {"7", 7, 0, "one digit"},
        {"", 0, 1, "empty: stops at L + 1"},
        {" ", 0, 2, "only blanks: stops at L + 1"},
        {"A", 0, 1, "no digits, then a character that remains"},
        {"+", 0, 2, "a sign with nothing after it"},
        {" 12", 12, 0, "leading blanks skipped"},
        {"12 ", 0, 3, "a trailing blank fails at its position"},
        {"$1F", 31, 0, "hexadecimal"},
        {"$1f", 31, 0, "hexadecimal in lower case"},
        {"-$10", -16, 0, "a sign negates the hexadecimal value"},
        {"$", 0, 2, "\"$\" alone"},
        {"-$8000", -32768, 0, "negated 16-bit pattern"},
        {"$FFFFFFFF", -1, 0, "the 32 bits are the value"},
        {"-$80000000", -2147483647 - 1, 0, "negating the smallest wraps to itself"},
        {"$FFFFFFF0", -16, 0, "eight digits: the last one fits"},
        {"$100000000", 0, 10, "a ninth digit after 2^28 fails at that digit"},
        {"$G", 0, 2, "\"$\" without digits, then a stray character"},
        {"$1 ", 0, 3, "trailing blank after hexadecimal"},
        {"2147483648", 0, 11, "one above the largest: fails after the digits"},
        {"2147483647", 2147483647, 0, "largest"},
        {"-2147483648", -2147483647 - 1, 0, "smallest"},
        {"-2147483649", 0, 12, "one below the smallest"},
        {"3000000000", 0, 10, "magnitude 2^28 or more before a digit"},
        {"268435456", 268435456, 0, "2^28 itself is reached by nine digits"},
        {"2684354560", 0, 10, "no digit after the magnitude reached 2^28"},
        {"2684354559", 0, 11, "digit taken below 2^28, result too large"},
        {"-0", 0, 0, "negative zero is zero"},
        {"+-1", 0, 2, "a second sign is not a digit"},
        {"0x10", 0, 2, "no C prefix"},
        {"\t1", 0, 1, "only character 32 is a blank"},
        {"  -7", -7, 0, "blanks then a sign"},
        {"- 7", 0, 2, "no blank after the sign"},
        {"00000000000000000012", 12, 0, "leading zeros keep the magnitude small"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        IntConversion r = TextToInt(row.text);
        EXPECT_EQ(r.value, row.value) << row.text;
        EXPECT_EQ(r.errorPos, row.errorPos) << row.text;
    }
}

TEST(TextToInt, OnlyADigitAloneConverts) {
    // The counter is an int because an 8-bit one would wrap before reaching 256 and the loop would
    // not end.
    for (int c = 0; c < 256; ++c) {
        char one = static_cast<char>(c);
        // The length is passed explicitly, so that character 0 is tested as a real character and
        // not taken for the end of an empty text.
        IntConversion r = TextToInt(std::string_view(&one, 1));
        SCOPED_TRACE(c);
        if (c >= '0' && c <= '9') {
            EXPECT_EQ(r.value, c - '0');
            EXPECT_EQ(r.errorPos, 0);
        } else {
            EXPECT_EQ(r.value, 0);
            // The position is left open because it differs: a lone blank, sign or "$" is consumed
            // and fails at 2, while a letter fails at 1.
            EXPECT_NE(r.errorPos, 0);
        }
    }
}

// ---------------------------------------------------------------- TextToReal

TEST(TextToReal, ValuesAndErrorPositions) {
    struct Row { const char* text; Extended value; uint16_t errorPos; const char* why; };
    // A failed conversion gives positive zero, even for "-" or "--1". The exponent is limited to
    // 4998 either way, and one outside that range is reported after its digits: "1E5000" has six
    // characters and fails at 7. A result too large for the type fails in the same way, but one
    // too small quietly becomes zero. A lone point counts as a number, which is why ".E3" converts
    // and "E3" does not.
    const Row rows[] = {
        {"123", 123, 0, "digits"},
        {"-12.5", -12.5_ext, 0, "sign, point, fraction"},
        {"+.5", 0.5_ext, 0, "no integer digits"},
        {"7.", 7, 0, "no fraction digits"},
        {".", 0, 0, "a lone point is zero"},
        {"", 0, 1, "empty"},
        {"-", 0, 2, "a lone sign"},
        {"--1", 0, 2, "nothing taken after the sign"},
        {"1/2", 0, 2, "the slash stays"},
        {"12-3", 0, 3, "a sign inside"},
        {"1.2.3", 0, 4, "a second point"},
        {" 1.5", 1.5_ext, 0, "leading blank"},
        {"   ", 0, 4, "blanks only"},
        {"1.5 ", 0, 4, "trailing blank"},
        {"1E", 0, 3, "nothing after E"},
        {"1e3", 1000, 0, "lower-case e"},
        {"1.5e+2", 150, 0, "signed exponent"},
        {"25E-1", 2.5_ext, 0, "negative exponent"},
        {"1E+", 0, 4, "exponent sign with nothing after it"},
        {"1E$", 0, 4, "exponent \"$\" with nothing after it"},
        {"1E$A", 1e10_ext, 0, "hexadecimal exponent"},
        {"1E-$A", 1e-10_ext, 0, "negative hexadecimal exponent"},
        {"1Ex", 0, 3, "no exponent digits, a character remains"},
        {"1E 3", 0, 3, "no blank inside the exponent"},
        {"1E3 ", 0, 4, "trailing blank after the exponent"},
        {"E3", 0, 1, "an exponent needs a number before it"},
        {".E3", 0, 0, "a lone point is a number"},
        {"1E5000", 0, 7, "exponent beyond 4998"},
        {"1E-4999", 0, 8, "exponent below -4998"},
        {"1E99999", 0, 8, "a long exponent fails after its digits"},
        {"1E2147483648", 0, 13, "exponent beyond 32 bits"},
        {"1E4990", 0, 7, "overflow"},
        {"1E4998", 0, 7, "overflow at the largest exponent"},
        {"1.2E4932", 0, 9, "overflow just past the extended range"},
        {"1E-4990", 0, 0, "underflow to zero is silent"},
        {"1E-4998", 0, 0, "smallest exponent"},
        {"0E4998", 0, 0, "zero scaled by anything"},
        {"-0", -0.0_ext, 0, "a minus on zero gives negative zero"},
        {"1E4990x", 0, 7, "overflow and a remaining character stop at the same place"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        RealConversion r = TextToReal(row.text);
        // Comparing bits separates -0.0 from 0.0 and shows an error in the last place, which a
        // printed value could hide.
        EXPECT_EQ(BitsOf(r.value), BitsOf(row.value)) << row.text;
        EXPECT_EQ(r.errorPos, row.errorPos) << row.text;
    }
}

TEST(TextToReal, UnderflowLeavesADenormal) {
    // This value is below the smallest normal number, about 3.36E-4932, yet large enough for a
    // denormal. It must not be flushed to zero as 1E-4990 is.
    RealConversion r = TextToReal("1E-4940");
    EXPECT_EQ(r.errorPos, 0);
    fpu::ExtendedBits bits = fpu::BitsOf(r.value);
    // A biased exponent of 0 with a nonzero significand is what defines a denormal; a zero would
    // pass the first check but not the second.
    EXPECT_EQ(bits.biasedExponent(), 0);
    EXPECT_NE(bits.significand, 0u);
}

// ---------------------------------------------------------------- RoundHalfEven

TEST(RoundHalfEven, NearestWithHalvesToEven) {
    struct Row { Extended value; int32_t expected; const char* why; };
    // On the 0-5 V output 1.5 V is 1.5 * 255 / 5 = 76.5 steps, which goes to the even 76, while
    // 2.5 V is 127.5 and goes to 128. Values that do not fit, NaN and the infinities give the
    // smallest integer. -2147483648.5 correctly rounds to that same number, so a caller cannot
    // tell an error from the result alone.
    const Row rows[] = {
        {76.5_ext, 76, "1.5 V on the analog output: half to even, down"},
        {127.5_ext, 128, "2.5 V on the analog output: half to even, up"},
        {25.5_ext, 26, "half up to even"},
        {77.5_ext, 78, "half up to even"},
        {2.5_ext, 2, "half down to even"},
        {-2.5_ext, -2, "negative half to even"},
        {0.5_ext, 0, "half to zero"},
        {-0.5_ext, 0, "negative half to zero"},
        {76.5000001_ext, 77, "just above half"},
        {-771.0_ext, -771, "the not-numeric reply value"},
        {2147483647.4_ext, 2147483647, "largest result"},
        {-2147483648.5_ext, -2147483647 - 1, "half to the even smallest result"},
        {2147483647.5_ext, -2147483647 - 1, "rounds above the range: integer indefinite"},
        {-2147483649.0_ext, -2147483647 - 1, "below the range"},
        {1e30_ext, -2147483647 - 1, "far above the range"},
        {NaN, -2147483647 - 1, "NaN"},
        {INFINITE, -2147483647 - 1, "infinity"},
        {-INFINITE, -2147483647 - 1, "negative infinity"},
        {fpu::FromBits(1, 0x8000), 0, "a negative denormal"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(RoundHalfEven(row.value), row.expected);
    }
}

// ---------------------------------------------------------------- control word

#if ACQDRV_X87_EXTENDED

// Runs each test under a caller's control word unlike the conversions' own,
// and gives the test process its own word back afterwards.
class CallersControlWord : public ::testing::TestWithParam<uint16_t> {
protected:
    void SetUp() override {
        // The word is saved before anything else changes it, since TearDown restores from this
        // copy. The flags are cleared so that those seen later come from the test.
        saved_ = fpu::ReadControlWord();
        fpu::ClearExceptions();
        fpu::WriteControlWord(GetParam());
    }
    void TearDown() override {
        fpu::ClearExceptions();
        fpu::WriteControlWord(saved_);
    }
    // Raises the precision flag the way a caller's arithmetic would.
    static void RaiseAFlag() {
        // volatile keeps the compiler from working out the quotient in advance. The division has
        // to run on the coprocessor, where the inexact 1/3 sets the precision flag.
        volatile Extended x = 1.0_ext;
        x = x / 3.0_ext;
    }
    // The two halves of the state are treated differently: the control word must come back exactly
    // as the caller had it, while the exception flags must be clear even if the caller had raised
    // them.
    void ExpectCallersStateBack() {
        EXPECT_EQ(fpu::ReadControlWord(), GetParam());
        EXPECT_EQ(fpu::ReadStatusWord() & fpu::EXCEPTION_FLAGS, 0);
    }

private:
    uint16_t saved_ = 0;
};

TEST_P(CallersControlWord, TextToRealRestoresTheWordAndClearsTheFlags) {
    // The texts reach different ways out of the conversion: success, overflow, silent underflow, a
    // stray character, empty input and a lone sign. Each of them has to restore the word.
    for (const char* text : {"0.1", "1E4990", "1E-4990", "1.2.3", "", "-"}) {
        SCOPED_TRACE(text);
        // Without a flag raised beforehand, a conversion that never clears the flags could pass.
        RaiseAFlag();
        (void)TextToReal(text);
        ExpectCallersStateBack();
    }
}

TEST_P(CallersControlWord, RealToTextRestoresTheWordAndClearsTheFlags) {
    // A rounded fraction, zero, NaN and a value that needs heavy scaling take different routes
    // through the conversion.
    for (Extended value : {1.0_ext / 3.0_ext, 0.0_ext, NaN, 1e4000_ext}) {
        RaiseAFlag();
        (void)RealText(value, 23, NO_LIMIT);
        ExpectCallersStateBack();
    }
}

TEST_P(CallersControlWord, RoundHalfEvenNeverChangesTheWord) {
    (void)RoundHalfEven(2.5_ext);
    (void)RoundHalfEven(1e30_ext);
    // Only the word is checked here, after one ordinary value and one beyond the integer range.
    EXPECT_EQ(fpu::ReadControlWord(), GetParam());
}

// All exceptions masked; 64-bit precision rounding up; 53-bit precision
// rounding toward zero; 24-bit precision rounding down.
INSTANTIATE_TEST_SUITE_P(Words, CallersControlWord, ::testing::Values(0x0B7F, 0x0E7F, 0x047F),
                         [](const ::testing::TestParamInfo<uint16_t>& word) {
                             char name[16];
                             // Test names may contain only letters, digits and underscores and
                             // must differ, so the word is printed as four hex digits, for example
                             // "cw0B7F".
                             std::snprintf(name, sizeof name, "cw%04X", word.param);
                             return std::string(name);
                         });

TEST(RoundHalfEvenRounding, FollowsTheCallersRoundingMode) {
    uint16_t saved = fpu::ReadControlWord();
    fpu::WriteControlWord(0x0F7F);  // round toward zero
    // The result is stored first and checked after the word is restored. Rounding to nearest would
    // give 78, so 77 shows that the half-to-even rule holds only while the caller's word selects
    // rounding to nearest.
    int32_t chopped = RoundHalfEven(77.9_ext);
    fpu::WriteControlWord(saved);
    EXPECT_EQ(chopped, 77);
}

#else

// The software type has no control word: the conversions leave the calling
// thread's flags cleared, as the x87 path leaves the status word, and
// RoundHalfEven always rounds to nearest even.
TEST(SoftwareFlags, ConversionsClearTheCallersFlags) {
    for (const char* text : {"0.1", "1E4990", "1E-4990", "1.2.3", "", "-"}) {
        SCOPED_TRACE(text);
        // A flag is set on purpose in each round, since a conversion that left the flags alone
        // would otherwise go unnoticed.
        soft::RaiseFlags(soft::ZERO_DIVIDE_FLAG);
        (void)TextToReal(text);
        EXPECT_EQ(fpu::ReadStatusWord() & fpu::EXCEPTION_FLAGS, 0);
    }
    for (Extended value : {1.0_ext / 3.0_ext, 0.0_ext, NaN, 1e4000_ext}) {
        soft::RaiseFlags(soft::OVERFLOW_FLAG);
        (void)RealText(value, 23, NO_LIMIT);
        EXPECT_EQ(fpu::ReadStatusWord() & fpu::EXCEPTION_FLAGS, 0);
    }
    // Here 77.9 gives 78, where the x87 path under a word that rounds toward zero gives 77.
    EXPECT_EQ(RoundHalfEven(77.9_ext), 78);
}

#endif

// ---------------------------------------------------------------- reference tables

std::string DataPath(const char* name) { return std::string(ACQDRV_NUMBER_DATA_DIR) + "/" + name; }

// One line of the table: the raw parts of an 80-bit number, with the sign in the top bit of
// signExponent, then the width and the exact text expected.
struct RealToTextReference {
    uint16_t signExponent;
    uint64_t significand;
    int16_t width;
    std::string text;
};

std::vector<RealToTextReference> LoadRealToTextReference() {
    std::vector<RealToTextReference> rows;
    // A file that cannot be opened raises no error here. The loop reads nothing and the empty
    // result is caught by the row count check in ExpectRealToTextReference.
    std::ifstream in(DataPath("realtotext_reference.txt"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // sscanf needs variables of exactly the types its format names, so the fields are read
        // into these and narrowed when the row is stored.
        unsigned signExponent = 0;
        unsigned long long significand = 0;
        int width = 0;
        // The text is cut out between the first and the last quote because it may start with
        // blanks, which sscanf would skip. A line with a single quote gives close equal to open
        // and is rejected.
        std::size_t open = line.find('"');
        std::size_t close = line.rfind('"');
        if (std::sscanf(line.c_str(), "%x %llx %d", &signExponent, &significand, &width) != 3 ||
            open == std::string::npos || close <= open) {
            // This marks the test as failed but lets the loop go on, so one run reports every
            // malformed line.
            ADD_FAILURE() << "bad reference line: " << line;
            continue;
        }
        rows.push_back({static_cast<uint16_t>(signExponent), significand, static_cast<int16_t>(width),
                        line.substr(open + 1, close - open - 1)});
    }
    return rows;
}

// Here the text is the input. The expected number is kept as raw bits, so no conversion of its own
// can blur the comparison.
struct TextToRealReference {
    std::string text;
    uint16_t errorPos;
    Bits value;
};

std::vector<TextToRealReference> LoadTextToRealReference() {
    std::vector<TextToRealReference> rows;
    std::ifstream in(DataPath("texttoreal_reference.txt"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::size_t close = line.rfind('"');
        unsigned errorPos = 0, signExponent = 0;
        unsigned long long significand = 0;
        // The order of the tests matters. A line without quotes makes close npos, and the first
        // test rejects it before sscanf uses that offset. A close of 0 means the opening quote is
        // the only one.
        if (line[0] != '"' || close == 0 ||
            std::sscanf(line.c_str() + close + 1, "%u %x %llx", &errorPos, &signExponent, &significand) != 3) {
            ADD_FAILURE() << "bad reference line: " << line;
            continue;
        }
        // The text starts after the opening quote and has close - 1 characters. An empty text,
        // with close at 1, is therefore a valid row.
        rows.push_back({line.substr(1, close - 1), static_cast<uint16_t>(errorPos),
                        Bits{static_cast<uint16_t>(signExponent), significand}});
    }
    return rows;
}

void ExpectRealToTextReference() {
    std::vector<RealToTextReference> rows = LoadRealToTextReference();
    // The check keeps a missing or shortened file from passing as a success with nothing compared.
    // ASSERT leaves only this function, which has to return void for it to compile.
    ASSERT_GT(rows.size(), 300u);
    for (const RealToTextReference& row : rows) {
        // FromBits takes the significand first, the reverse of the order in the file.
        Extended value = fpu::FromBits(row.significand, row.signExponent);
        EXPECT_EQ(RealText(value, row.width, NO_LIMIT), row.text) << BitsOf(value) << " width " << row.width;
    }
}

void ExpectTextToRealReference() {
    std::vector<TextToRealReference> rows = LoadTextToRealReference();
    ASSERT_GT(rows.size(), 300u);
    for (const TextToRealReference& row : rows) {
        RealConversion r = TextToReal(row.text);
        EXPECT_EQ(r.errorPos, row.errorPos) << '"' << row.text << '"';
        // The value is compared on failing rows too, so what a failed conversion returns is also
        // fixed by the table.
        EXPECT_EQ(BitsOf(r.value), row.value) << '"' << row.text << '"';
    }
}

TEST(Reference, RealToTextMatchesTheExactModel) { ExpectRealToTextReference(); }

TEST(Reference, TextToRealMatchesTheExactModel) { ExpectTextToRealReference(); }

#if ACQDRV_X87_EXTENDED
// Both tables run again under each of the three caller's words. A step computed with the caller's
// precision or rounding, and not with the conversion's own, would show as a different digit or
// bit.
TEST_P(CallersControlWord, TheCallersWordChangesNoResult) {
    ExpectRealToTextReference();
    ExpectTextToRealReference();
    ExpectCallersStateBack();
}
#endif

}  // namespace
}  // namespace acqdrv
