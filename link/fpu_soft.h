// The functions of link/fpu.h over the software extended type. Its thread's
// exception flags stand for the status word. It has no control word: it
// always computes as the x87 path makes the coprocessor compute, at 64-bit
// precision rounding to nearest even with every exception masked, so there
// is no caller's mode to save, change or restore.
#pragma once

#include <cfenv>
#include <cstdint>
#include <cstring>

#include "link/soft_extended.h"

namespace acqdrv::fpu {

inline constexpr uint16_t INVALID_FLAG = soft::INVALID_FLAG;
inline constexpr uint16_t DENORMAL_FLAG = 0x0002;
inline constexpr uint16_t ZERO_DIVIDE_FLAG = soft::ZERO_DIVIDE_FLAG;
inline constexpr uint16_t OVERFLOW_FLAG = soft::OVERFLOW_FLAG;
inline constexpr uint16_t UNDERFLOW_FLAG = soft::UNDERFLOW_FLAG;
inline constexpr uint16_t PRECISION_FLAG = 0x0020;
inline constexpr uint16_t EXCEPTION_FLAGS = 0x003F;

// The word that describes how the software type computes: every exception
// masked, 64-bit precision, rounding to nearest even.
inline constexpr uint16_t SOFTWARE_CONTROL_WORD = 0x037F;

// Returns SOFTWARE_CONTROL_WORD, the only mode there is.
inline uint16_t ReadControlWord() { return SOFTWARE_CONTROL_WORD; }

// Changes nothing: the library writes only the word it computes under, and
// gives back the one it read.
inline void WriteControlWord(uint16_t /*word*/) {}

// Returns the calling thread's flags: invalid, zero divide, overflow and
// underflow (precision and denormal are not kept).
inline uint16_t ReadStatusWord() { return soft::Flags(); }

// Clears the calling thread's flags.
inline void ClearExceptions() { soft::ClearFlags(); }

// Ordering against the coprocessor's modes is moot without a coprocessor.
inline void Pin(Extended& /*x*/) {}
inline void Pin(int& /*x*/) {}

// Rounds x to an integer, ties to even; infinities and quiet NaNs pass unchanged.
inline Extended RoundToInteger(Extended x) { return soft::RoundToInteger(x); }

// Holds the caller's floating-point environment while an entry point runs.
// The software type itself has no modes, but the library still converts to
// and from double and float on the hardware: for the scope's lifetime the
// hardware runs its default modes (every exception masked, no flags, round
// to nearest, no flush of denormals to zero), whatever the caller set, and
// Leave() gives the caller its environment back exactly (fesetenv), so no
// flag raised inside survives and none of the caller's is lost.
class BoundaryScope {
public:
    BoundaryScope() {
        fegetenv(&callers_);
        fesetenv(FE_DFL_ENV);
    }
    ~BoundaryScope() {
        if (!left_) Leave();
    }
    BoundaryScope(const BoundaryScope&) = delete;
    BoundaryScope& operator=(const BoundaryScope&) = delete;

    // Gives the caller back its environment. Call once, last.
    void Leave() {
        fesetenv(&callers_);
        left_ = true;
    }

    // The same for an entry point that returns result, already a double.
    double Leave(double result) {
        asm volatile("" : "+m"(result) : : "memory");
        Leave();
        return result;
    }

private:
    std::fenv_t callers_{};
    bool left_ = false;
};

// True when x is a NaN, quiet or signalling, read from its bits: no compare
// runs, so nothing is raised.
inline bool IsNotANumber(double x) {
    constexpr uint64_t MAGNITUDE_BITS = ~(uint64_t{1} << 63);
    constexpr uint64_t INFINITY_BITS = uint64_t{0x7FF} << 52;
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return (bits & MAGNITUDE_BITS) > INFINITY_BITS;
}

inline constexpr uint16_t EXPONENT_BIAS = soft::BIAS;
inline constexpr uint16_t EXPONENT_MASK = soft::MAX_FIELD;
inline constexpr uint16_t SIGN_BIT = soft::SIGN;
inline constexpr uint64_t INTEGER_BIT = soft::INTEGER_BIT;

struct ExtendedBits {
    uint64_t significand;
    uint16_t signExponent;  // sign in bit 15, biased exponent in bits 0-14

    bool negative() const { return (signExponent & SIGN_BIT) != 0; }
    int biasedExponent() const { return signExponent & EXPONENT_MASK; }
};

// Splits x into its fields; no arithmetic, so no flags.
inline ExtendedBits BitsOf(Extended x) { return {x.significand, x.signExponent}; }

// Assembles an extended value from its fields.
inline Extended FromBits(uint64_t significand, uint16_t signExponent) {
    Extended x;
    x.significand = significand;
    x.signExponent = signExponent;
    return x;
}

}  // namespace acqdrv::fpu
