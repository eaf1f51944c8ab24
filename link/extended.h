// The library's extended real, `Extended`: the x87 80-bit format. On x86 it
// is the hardware's long double; elsewhere, or with ACQDRV_SOFT_EXTENDED on
// x86, the software type that gives the same results bit for bit. Extended
// constants are written with the _ext suffix (0.1_ext), which reads them
// into the format exactly as the x87 compiler reads 0.1L.
#pragma once

#if defined(ACQDRV_SOFT_EXTENDED) && ACQDRV_SOFT_EXTENDED
#include "link/soft_extended.h"

// 1 where Extended is the coprocessor's own type, with its control word.
#define ACQDRV_X87_EXTENDED 0

namespace acqdrv {

using Extended = soft::SoftExtended;

consteval Extended operator""_ext(const char* literal) { return soft::ParseLiteral(literal); }

}  // namespace acqdrv

#elif defined(__i386__) || defined(__x86_64__)

#define ACQDRV_X87_EXTENDED 1

namespace acqdrv {

static_assert(sizeof(long double) >= 10 && __LDBL_MANT_DIG__ == 64,
              "extended reals must be the x87 80-bit format");

using Extended = long double;

constexpr Extended operator""_ext(long double literal) { return literal; }
constexpr Extended operator""_ext(unsigned long long literal) { return static_cast<Extended>(literal); }

}  // namespace acqdrv

#else
#error "no x87 here: build with ACQDRV_SOFT_EXTENDED=1 and link/soft_extended.cpp"
#endif
