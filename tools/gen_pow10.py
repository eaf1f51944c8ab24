#!/usr/bin/env python3
"""Prints the extended-precision powers of ten used when scaling by 10^k.

For each p in 8, 16, 32, ..., 4096 the exact integer 10^p is rounded to the
nearest 80-bit extended value (64-bit significand with explicit integer bit,
halfway cases to the even significand) using Python's exact big integers.
The output lines are pasted into link/numtext.cpp; the build never runs this.

    python3 tools/gen_pow10.py
"""

EXTENDED_BIAS = 16383
SIGNIFICAND_BITS = 64


def nearest_extended(n):
    """Returns (significand, biased exponent) of the extended value nearest n > 0."""
    shift = n.bit_length() - SIGNIFICAND_BITS
    if shift <= 0:
        return n << -shift, EXTENDED_BIAS + SIGNIFICAND_BITS - 1 + shift
    kept = n >> shift
    dropped = n - (kept << shift)
    half = 1 << (shift - 1)
    if dropped > half or (dropped == half and kept & 1):
        kept += 1
        if kept == 1 << SIGNIFICAND_BITS:
            kept >>= 1
            shift += 1
    return kept, EXTENDED_BIAS + SIGNIFICAND_BITS - 1 + shift


def main():
    p = 8
    while p <= 4096:
        significand, biased = nearest_extended(10 ** p)
        binary_exponent = biased - EXTENDED_BIAS - (SIGNIFICAND_BITS - 1)
        if binary_exponent >= 0:
            is_exact = significand << binary_exponent == 10 ** p
        else:
            is_exact = significand == 10 ** p << -binary_exponent
        exact = "exact" if is_exact else "rounded"
        print(f"    0x{significand:016X}p{binary_exponent:+d}L,  "
              f"// 10^{p}: exponent 0x{biased:04X}, {exact}")
        p *= 2


if __name__ == "__main__":
    main()
