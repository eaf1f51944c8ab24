// The fields of an extended value as a comparable, printable pair, so that
// tests compare results exactly (zeros by their sign) and show them in hex.
#pragma once

#include <cstdio>
#include <ostream>

#include "link/fpu.h"
#include "link/numtext.h"

namespace acqdrv::testing {

struct Bits {
    uint16_t signExponent;
    uint64_t significand;
    bool operator==(const Bits&) const = default;
};

inline Bits BitsOf(Extended x) {
    fpu::ExtendedBits b = fpu::BitsOf(x);
    return {b.signExponent, b.significand};
}

inline std::ostream& operator<<(std::ostream& out, const Bits& b) {
    char text[32];
    std::snprintf(text, sizeof text, "%04X %016llX", b.signExponent, static_cast<unsigned long long>(b.significand));
    return out << text;
}

}  // namespace acqdrv::testing
