// Number texts exchanged with the device and the host: integers and reals to
// text, texts to integers and reals, and rounding of reals to integers.
// All arithmetic is in the x87 extended format (link/extended.h).
// The decimal point is always "."; no locale is consulted.
#pragma once

#include <cstdint>
#include <string_view>

#include "link/extended.h"
#include "link/text.h"

namespace acqdrv {

// Control word under which TextToReal and RealToText run: all exceptions
// masked, 64-bit precision, round to nearest even.
inline constexpr uint16_t CONVERSION_CONTROL_WORD = 0x133F;

// Writes value in decimal, "-" for negatives and no "+", right-aligned in
// width blanks, into dest (at most dest.capacity and maxLength characters).
// A width above the maximum is lowered to it; a longer text keeps its first
// characters.
//   IntToText(255, 0, 10)          -> "255"
//   IntToText(-32768, 0, 10)       -> "-32768"
//   IntToText(0, 0, 10)            -> "0"
//   IntToText(7, 4, 10)            -> "   7"
//   IntToText(-2147483648, 0, 10)  -> "-214748364"
void IntToText(int32_t value, int16_t width, uint16_t maxLength, TextRef dest);

// Zero-terminated form: dest receives at most maxLength characters and a NUL
// (maxLength + 1 bytes in all).
//   IntToText(96, 0, 5) -> "96" NUL
void IntToText(int32_t value, int16_t width, uint16_t maxLength, char* dest);

// Writes value in scientific form with max(2, min(18, width - 8)) significant
// digits, placed like IntToText. Only the scientific form exists: decimals is
// taken for the callers' sake and every value of it gives this form. Runs
// under CONVERSION_CONTROL_WORD and restores the caller's word with flags
// cleared; cannot fail.
//   RealToText(2.5, 23, -1)                 -> " 2.50000000000000E+0000"
//   RealToText(-0.0, 23, -1)                -> "-0.00000000000000E+0000"
//   RealToText(0.5, 23, -1)                 -> " 5.00000000000000E-0001"
//   RealToText(9.999999999999998, 23, -1)   -> " 1.00000000000000E+0001"
//   RealToText(NaN, 23, -1) into 10 chars   -> "       NAN"
void RealToText(Extended value, int16_t width, int16_t decimals, uint16_t maxLength, TextRef dest);

struct IntConversion {
    int32_t value;       // 0 on failure
    uint16_t errorPos;   // 0 on success, else 1-based position where it stopped
};

// Reads an optionally signed decimal or "$"-hexadecimal integer after leading
// blanks; nothing may follow it.
//   TextToInt("7")            -> 7, 0
//   TextToInt("")             -> 0, 1
//   TextToInt("12 ")          -> 0, 3
//   TextToInt("$1F")          -> 31, 0
//   TextToInt("-$10")         -> -16, 0
//   TextToInt("2147483648")   -> 0, 11
//   TextToInt("3000000000")   -> 0, 10
IntConversion TextToInt(std::string_view text);

struct RealConversion {
    Extended value;      // 0.0 on failure
    uint16_t errorPos;   // 0 on success, else 1-based position where it stopped
};

// Reads an optionally signed decimal real with optional point and exponent
// after leading blanks; nothing may follow it. Runs under
// CONVERSION_CONTROL_WORD and restores the caller's word with flags cleared.
//   TextToReal(" 1.5")     -> 1.5, 0
//   TextToReal("1.5 ")     -> 0, 4
//   TextToReal(".")        -> 0, 0
//   TextToReal("1E")       -> 0, 3
//   TextToReal("1e3")      -> 1000, 0
//   TextToReal("1E5000")   -> 0, 7   (exponent beyond 4998)
//   TextToReal("1E4990")   -> 0, 7   (overflow)
//   TextToReal("1E-4990")  -> 0, 0   (underflow is silent)
//   TextToReal("1/2")      -> 0, 2
RealConversion TextToReal(std::string_view text);

// Nearest integer, halfway cases to the even one, by the rounding mode of the
// caller's control word (which it never changes; the software type has only
// this mode). Outside the 32-bit range (and for NaN and infinities) the result
// is -2147483648, as an x87 store gives, but without raising the
// invalid-operation flag for it.
//   RoundHalfEven(76.5) -> 76     RoundHalfEven(127.5) -> 128
//   RoundHalfEven(-2.5) -> -2     RoundHalfEven(-0.5)  -> 0
int32_t RoundHalfEven(Extended value);

}  // namespace acqdrv
