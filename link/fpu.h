// Direct access to the x87 coprocessor (control word, status word, integer
// rounding) and to the SSE unit's MXCSR, the arithmetic modes an entry point
// runs under, and the bit layout of the 80-bit extended format.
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

// The SSE unit's control and status register, where x86-64 does its double
// arithmetic: exception flags in bits 0-5, their masks in bits 7-12 (the
// denormal ones at bits 1 and 8), rounding in 13-14, denormals-are-zero in
// bit 6 and flush-to-zero in bit 15. Present only where the compiler may use
// SSE; a 32-bit build without it leaves the register alone.
#if defined(__SSE__)
inline constexpr bool HAS_SSE = true;
#else
inline constexpr bool HAS_SSE = false;
#endif

// Returns MXCSR; neither reading nor loading it ever raises an exception.
inline uint32_t ReadMxcsr() {
    uint32_t value = 0;
#if defined(__SSE__)
    asm volatile("stmxcsr %0" : "=m"(value) : : "memory");
#endif
    return value;
}

// Loads value into MXCSR. Flags set in it do not fire: the SSE unit has no
// pending exceptions.
inline void WriteMxcsr([[maybe_unused]] uint32_t value) {
#if defined(__SSE__)
    asm volatile("ldmxcsr %0" : : "m"(value) : "memory");
#endif
}

// The library's own modes. Coprocessor: every exception masked, 64-bit
// precision, rounding to nearest with ties to even. SSE: every exception
// masked, rounding to nearest, denormals kept as they are.
inline constexpr uint16_t LIBRARY_CONTROL_WORD = 0x037F;
inline constexpr uint32_t LIBRARY_MXCSR = 0x1F80;

// Bits of the status word that a call hands back as the caller left them:
// the exception flags, stack fault, error summary and busy. The stack top
// and the condition codes are the call's own.
inline constexpr uint16_t CALLERS_STATUS_BITS = 0x80FF;

// Holds the caller's arithmetic modes while an entry point runs its own.
//
// A host calls in with whatever modes it keeps: 53-bit precision on
// Windows, invalid, zero-divide and overflow unmasked in Borland-style hosts
// (0x1332), any exception unmasked (feenableexcept) or any rounding
// elsewhere. The library's arithmetic is defined at 64-bit precision with
// ties to even, and raises invalid, denormal, precision and other flags on
// its way (a time-out value scaled to volts is inexact; a signalling NaN
// argument is invalid once loaded). So for its lifetime the scope runs the
// library's own modes with nothing unmasked, and Leave() gives the caller
// back its control word, its MXCSR and its exception flags exactly as they
// were: no flag raised inside survives to fire at the caller's next
// instruction, and no flag of the caller's is lost.
//
// The compiler knows nothing of these modes, so the way out is written for
// it: a real result is rounded to double in memory and taken into the
// register it is returned in before the caller's modes come back, and that
// register goes through the restoring instruction, so no load, store or
// conversion of it can be scheduled after it.
class BoundaryScope {
public:
    // Only non-waiting instructions run before the flags are cleared, so an
    // exception the caller left pending cannot fire inside the library.
    BoundaryScope() {
        asm volatile(
            "fnstcw %0\n\t"
            "fnstsw %1\n\t"
            "fnclex\n\t"
            "fldcw %2"
            : "=m"(callersControl_), "=m"(callersStatus_)
            : "m"(LIBRARY_CONTROL_WORD)
            : "memory");
        if constexpr (HAS_SSE) {
            callersMxcsr_ = ReadMxcsr();
            WriteMxcsr(LIBRARY_MXCSR);
        }
    }
    ~BoundaryScope() {
        if (!left_) Restore(nullptr);
    }
    BoundaryScope(const BoundaryScope&) = delete;
    BoundaryScope& operator=(const BoundaryScope&) = delete;

    // Gives the caller back its modes and flags. Call once, last.
    void Leave() { Restore(nullptr); }

    // The same for an entry point that returns result: it leaves here as an
    // exact double in the result register (ST(0) on 32-bit x86, XMM0 on
    // x86-64), so that the caller's modes never see it loaded or rounded.
    double Leave(double result) {
        // rounded to double here, under the library's modes
        asm volatile("" : "+m"(result) : : "memory");
        Restore(&result);
        return result;
    }

private:
    // The coprocessor environment as FNSTENV stores it in 32-bit protected
    // mode, and in the same layout in 64-bit mode: 28 bytes.
    struct Environment {
        uint16_t control, reserved0;
        uint16_t status, reserved1;
        uint16_t tags, reserved2;
        uint32_t instruction;
        uint16_t codeSelector, opcode;
        uint32_t operand;
        uint16_t operandSelector, reserved3;
    };
    static_assert(sizeof(Environment) == 28);

    // One asm: the environment is stored, given the caller's control word
    // and status bits, and loaded back. Loading clears every flag the
    // library raised; a pending exception the caller brought in is pending
    // again, as it was. A result goes through the asm in its register, so
    // that the compiler keeps it there and runs no instruction on it after.
    void Restore(double* result) {
        Environment env;
        uint16_t callersBits = static_cast<uint16_t>(callersStatus_ & CALLERS_STATUS_BITS);
        uint16_t scratch;
// the same instructions and operands for both forms
#define ACQDRV_RESTORE_ENVIRONMENT           \
    "fnstenv %[env]\n\t"                     \
    "movw %[control], %[scratch]\n\t"        \
    "movw %[scratch], %[envControl]\n\t"     \
    "movw %[envStatus], %[scratch]\n\t"      \
    "andw %[keep], %[scratch]\n\t"           \
    "orw %[bits], %[scratch]\n\t"            \
    "movw %[scratch], %[envStatus]\n\t"      \
    "fldenv %[env]"
#define ACQDRV_RESTORE_OUTPUTS                                                  \
    [env] "+m"(env), [envControl] "+m"(env.control), [envStatus] "+m"(env.status), \
        [scratch] "=&r"(scratch)
#define ACQDRV_RESTORE_INPUTS                                 \
    [control] "m"(callersControl_), [bits] "rm"(callersBits), \
        [keep] "i"(static_cast<uint16_t>(~CALLERS_STATUS_BITS))
// the register a double is returned in
#if defined(__x86_64__)
#define ACQDRV_RESULT_REGISTER "+x"
#else
#define ACQDRV_RESULT_REGISTER "+t"
#endif
        if (result != nullptr) {
            asm volatile(ACQDRV_RESTORE_ENVIRONMENT
                         : ACQDRV_RESTORE_OUTPUTS, [result] ACQDRV_RESULT_REGISTER(*result)
                         : ACQDRV_RESTORE_INPUTS
                         : "memory");
        } else {
            asm volatile(ACQDRV_RESTORE_ENVIRONMENT : ACQDRV_RESTORE_OUTPUTS : ACQDRV_RESTORE_INPUTS : "memory");
        }
#undef ACQDRV_RESULT_REGISTER
#undef ACQDRV_RESTORE_INPUTS
#undef ACQDRV_RESTORE_OUTPUTS
#undef ACQDRV_RESTORE_ENVIRONMENT
        if constexpr (HAS_SSE) WriteMxcsr(callersMxcsr_);
        left_ = true;
    }

    uint16_t callersControl_ = 0;
    uint16_t callersStatus_ = 0;
    uint32_t callersMxcsr_ = 0;
    bool left_ = false;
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

// True when x is a NaN, quiet or signalling, read from its bits: no compare
// runs, so nothing is raised, and a signalling NaN is never loaded.
inline bool IsNotANumber(double x) {
    constexpr uint64_t MAGNITUDE_BITS = ~(uint64_t{1} << 63);
    constexpr uint64_t INFINITY_BITS = uint64_t{0x7FF} << 52;
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return (bits & MAGNITUDE_BITS) > INFINITY_BITS;
}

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
