// Direct access to the x87 coprocessor (control word, status word, integer
// rounding) and to the bit layout of its 80-bit extended format.
#pragma once

#include <cstdint>
#include <cstring>

#include "link/extended.h"

#if defined(ACQDRV_SOFT_EXTENDED) && ACQDRV_SOFT_EXTENDED
// The software extended type stands in for the coprocessor.
#include "link/fpu_soft.h"
#else

namespace acqdrv::fpu {

// Exception flags of the status word (and, at the same places, the mask bits
// of the control word).
inline constexpr uint16_t INVALID_FLAG = 0x0001;
inline constexpr uint16_t DENORMAL_FLAG = 0x0002;
inline constexpr uint16_t ZERO_DIVIDE_FLAG = 0x0004;
inline constexpr uint16_t OVERFLOW_FLAG = 0x0008;
inline constexpr uint16_t UNDERFLOW_FLAG = 0x0010;
inline constexpr uint16_t PRECISION_FLAG = 0x0020;
inline constexpr uint16_t EXCEPTION_FLAGS = 0x003F;

// The compiler knows nothing of the coprocessor's modes, so every access is a
// volatile asm with a "memory" clobber: none of them is dropped, merged or
// moved past another, and no memory access crosses them.

// Returns the current control word; never waits on pending exceptions.
inline uint16_t ReadControlWord() {
    uint16_t word;
    asm volatile("fnstcw %0" : "=m"(word) : : "memory");
    return word;
}

// Loads word as the control word. Clear the flags first when word unmasks
// exceptions, or a pending one fires here.
inline void WriteControlWord(uint16_t word) {
    asm volatile("fldcw %0" : : "m"(word) : "memory");
}

// Returns the current status word; never waits on pending exceptions.
inline uint16_t ReadStatusWord() {
    uint16_t word;
    asm volatile("fnstsw %0" : "=m"(word) : : "memory");
    return word;
}

// Clears every exception flag; never waits on pending exceptions.
inline void ClearExceptions() { asm volatile("fnclex" : : : "memory"); }

// Makes x appear read and rewritten in memory at this point, so arithmetic
// that produces x cannot sink below the next coprocessor access and
// arithmetic that uses x cannot rise above the previous one.
inline void Pin(long double& x) { asm volatile("" : "+m"(x) : : "memory"); }
inline void Pin(int& x) { asm volatile("" : "+m"(x) : : "memory"); }

// Rounds x to an integer by the rounding mode of the control word (nearest,
// ties to even, unless the caller chose otherwise). Infinities and quiet NaNs
// pass unchanged.
inline long double RoundToInteger(long double x) {
    asm volatile("frndint" : "+t"(x) : : "memory");
    return x;
}

// Precision and rounding fields of the control word.
inline constexpr uint16_t PRECISION_CONTROL_MASK = 0x0300;
inline constexpr uint16_t PRECISION_64_BITS = 0x0300;
inline constexpr uint16_t ROUNDING_CONTROL_MASK = 0x0C00;  // 0 there: to nearest, ties to even

// For its lifetime, runs the coprocessor at 64-bit precision rounding to
// nearest, the mode all of the library's arithmetic is defined in, keeping
// the caller's exception masks; then gives the caller its word back. Hosts
// on Windows run at 53-bit precision, and any host may pick another
// rounding. Writes the control word only when it differs.
class ExtendedArithmeticScope {
public:
    ExtendedArithmeticScope() : callers_(ReadControlWord()) {
        uint16_t word = static_cast<uint16_t>((callers_ & ~(PRECISION_CONTROL_MASK | ROUNDING_CONTROL_MASK)) |
                                              PRECISION_64_BITS);
        changed_ = word != callers_;
        if (changed_) WriteControlWord(word);
    }
    ~ExtendedArithmeticScope() {
        if (changed_) WriteControlWord(callers_);
    }
    ExtendedArithmeticScope(const ExtendedArithmeticScope&) = delete;
    ExtendedArithmeticScope& operator=(const ExtendedArithmeticScope&) = delete;

private:
    uint16_t callers_;
    bool changed_;
};

// Fields of an extended value. The format is little-endian: eight bytes of
// significand (integer bit explicit in bit 63), then sign and exponent.
inline constexpr uint16_t EXPONENT_BIAS = 16383;
inline constexpr uint16_t EXPONENT_MASK = 0x7FFF;
inline constexpr uint16_t SIGN_BIT = 0x8000;
inline constexpr uint64_t INTEGER_BIT = uint64_t{1} << 63;

struct ExtendedBits {
    uint64_t significand;
    uint16_t signExponent;  // sign in bit 15, biased exponent in bits 0-14

    bool negative() const { return (signExponent & SIGN_BIT) != 0; }
    int biasedExponent() const { return signExponent & EXPONENT_MASK; }
};

// Splits x into its fields; no arithmetic, so no flags.
inline ExtendedBits BitsOf(long double x) {
    unsigned char raw[sizeof(long double)];
    std::memcpy(raw, &x, sizeof x);
    ExtendedBits bits{};
    std::memcpy(&bits.significand, raw, 8);
    std::memcpy(&bits.signExponent, raw + 8, 2);
    return bits;
}

// Assembles an extended value from its fields, padding bytes zero.
inline long double FromBits(uint64_t significand, uint16_t signExponent) {
    unsigned char raw[sizeof(long double)] = {};
    std::memcpy(raw, &significand, 8);
    std::memcpy(raw + 8, &signExponent, 2);
    long double x;
    std::memcpy(&x, raw, sizeof x);
    return x;
}

}  // namespace acqdrv::fpu

#endif
