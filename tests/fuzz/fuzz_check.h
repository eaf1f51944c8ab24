// Shared by the fuzz targets: an invariant check that stops the run with the
// broken invariant named, so that libFuzzer (or the seed runner) keeps the
// input that broke it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/extended.h"

namespace acqdrv::fuzz {

// Length-prefixed texts hold at most 255 characters: longer inputs are cut.
inline constexpr std::size_t MAX_INPUT_TEXT = 255;

inline void Require(bool ok, const char* invariant) {
    if (ok) return;
    std::fprintf(stderr, "invariant broken: %s\n", invariant);
    std::abort();
}

#if __LDBL_MANT_DIG__ == 64
// The library's value as the x86 host's long double, the same 80 bits, so
// that checks can use the C library's functions on it.
inline long double HostValue(acqdrv::Extended x) {
    long double v = 0;
    std::memcpy(&v, &x, 10);
    return v;
}
#endif

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

}  // namespace acqdrv::fuzz
