// Real6: the library's 6-byte real for times of day and reply values.
// Byte 0: exponent biased by 129 (0 = zero); bytes 1-4: fraction bits 0-31,
// least significant first; byte 5: fraction bits 32-38 and the sign in bit 7.
// 40 significant bits; magnitudes 2^-128 to (2 - 2^-39) x 2^126.
#pragma once

#include <array>
#include <cstdint>

#include "link/numtext.h"

namespace acqdrv {

using Real6 = std::array<uint8_t, 6>;

// Exact for every 32-bit integer.
//   IntToReal6(-771) -> 8A 00 00 00 C0 C0
//   IntToReal6(0)    -> 00 00 00 00 00 00
Real6 IntToReal6(int32_t value);

// Exact widening; an exponent byte of 0 gives +0.0 whatever the other bytes.
Extended Real6ToReal(const Real6& r);

struct Real6Conversion {
    Real6 value;
    bool inRange;  // false for magnitudes >= (2 - 2^-40) x 2^126, infinities and NaN
};

// Rounds to 40 significant bits, halfway cases away from zero, on the bits
// alone (no coprocessor mode or flag is involved). Magnitudes below 2^-128
// (and both zeros) give six zero bytes. Out of range, value is the largest
// Real6 of the same sign and inRange is false.
//   RealToReal6(-771.0)   -> 8A 00 00 00 C0 C0
//   RealToReal6(2^-128)   -> 01 00 00 00 00 00
//   RealToReal6(1.0e-39)  -> 00 00 00 00 00 00
//   RealToReal6(0.1)      -> 7D CD CC CC CC 4C
//   RealToReal6(1.8e38)   -> FF FF FF FF FF 7F, out of range
Real6Conversion RealToReal6(Extended value);

}  // namespace acqdrv
