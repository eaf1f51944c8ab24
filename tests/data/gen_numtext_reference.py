#!/usr/bin/env python3
"""Writes the reference tables for the number text tests.

An independent model of RealToText and TextToReal in exact rational
arithmetic (fractions.Fraction): every x87 operation is modelled as the exact
result rounded to the 80-bit extended format (64-bit significand, halfway
cases to even, denormals below 2^-16382, overflow to infinity at 2^16384).
The powers of ten are derived here from Fraction(10) ** p, not taken from
tools/gen_pow10.py or from the C++ sources.

    python3 tests/data/gen_numtext_reference.py   # rewrites the two .txt files

The inputs are drawn from random.Random(SEED); the files are committed and the
tests only read them, so Python is not needed to build or test.
"""

import os
import random
import struct
from fractions import Fraction

SEED = 20240611
HERE = os.path.dirname(os.path.abspath(__file__))

MIN_NORMAL_EXPONENT = -16382  # of 2^b for the smallest normal extended
OVERFLOW_THRESHOLD = Fraction(2) ** 16384
TWO = Fraction(2)


class Infinity:
    """The result of an overflow; absorbs every later operation."""


INF = Infinity()


class Machine:
    """Extended arithmetic with the overflow flag of the coprocessor."""

    def __init__(self):
        self.overflow = False

    def rnd(self, x):
        if x is INF:
            return INF
        assert x >= 0
        if x == 0:
            return x
        b = x.numerator.bit_length() - x.denominator.bit_length()
        while TWO ** b > x:
            b -= 1
        while TWO ** (b + 1) <= x:
            b += 1
        quantum = TWO ** (max(b, MIN_NORMAL_EXPONENT) - 63)
        r = round(x / quantum) * quantum  # Fraction rounds halfway to even
        if r >= OVERFLOW_THRESHOLD:
            self.overflow = True
            return INF
        return r

    def mul(self, x, y):
        if x is INF or y is INF:
            return INF
        return self.rnd(x * y)

    def div(self, x, y):
        if x is INF:
            return INF
        return self.rnd(x / y)

    def add(self, x, y):
        if x is INF:
            return INF
        return self.rnd(x + y)


def nearest_power_of_ten(p):
    return Machine().rnd(Fraction(10) ** p)


BY_BIT = [nearest_power_of_ten(8 * 2 ** i) for i in range(10)]
STEP = BY_BIT[9]


def scale(m, x, k):
    if k > 4096:
        x = m.mul(x, STEP)
        k -= 4096
    elif k < -4096:
        x = m.div(x, STEP)
        k += 4096
    magnitude = abs(k)
    power = Fraction(10 ** (magnitude % 8))
    bits = magnitude // 8
    i = 0
    while bits:
        if bits & 1:
            power = m.mul(power, BY_BIT[i])
        bits >>= 1
        i += 1
    return m.mul(x, power) if k >= 0 else m.div(x, power)


def fields_to_value(sign_exponent, significand):
    field = sign_exponent & 0x7FFF
    if field == 0:
        return Fraction(significand) * TWO ** (MIN_NORMAL_EXPONENT - 63)
    return Fraction(significand) * TWO ** (field - 16383 - 63)


def value_to_fields(negative, x):
    sign = 0x8000 if negative else 0
    if x is INF:
        return sign | 0x7FFF, 1 << 63
    if x == 0:
        return sign, 0
    b = x.numerator.bit_length() - x.denominator.bit_length()
    while TWO ** b > x:
        b -= 1
    while TWO ** (b + 1) <= x:
        b += 1
    if b < MIN_NORMAL_EXPONENT:
        significand = x / TWO ** (MIN_NORMAL_EXPONENT - 63)
        field = 0
    else:
        significand = x / TWO ** (b - 63)
        field = b + 16383
    assert significand.denominator == 1
    return sign | field, int(significand)


def real_to_text(sign_exponent, significand, width):
    s = min(18, max(2, width - 8))
    negative = bool(sign_exponent & 0x8000)
    field = sign_exponent & 0x7FFF
    if field == 0x7FFF:
        if significand & ((1 << 63) - 1):
            t = "NAN"
        else:
            t = "-INF" if negative else "INF"
        return t.rjust(max(width, len(t)))
    digits = ""
    exponent = 0
    if field != 0:
        b = field - 16383
        exponent = (b * 19728) >> 16
        m = Machine()
        y = scale(m, fields_to_value(field, significand), 17 - exponent)
        n = round(y)
        if n >= 10 ** 18:
            n = round(m.div(Fraction(n), Fraction(10)))
            exponent += 1
        assert 0 <= n < 10 ** 18, "the digit string always has 18 places"
        digits = "%018d" % n
    if s < 18:
        if len(digits) > s and digits[s] >= "5":
            head = digits[:s].rstrip("9")
            if head == "":
                digits = "1"
                exponent += 1
            else:
                digits = head[:-1] + chr(ord(head[-1]) + 1)
        else:
            digits = digits[:s]
    digits = digits.ljust(s, "0")
    t = ("-" if negative else " ") + digits[0] + "." + digits[1:s] + "E"
    t += ("+" if exponent >= 0 else "-") + "%04d" % abs(exponent)
    return t.rjust(max(width, len(t)))


def read_signed_integer(text, i):
    """Returns (ok, value, stop index)."""
    length = len(text)
    if i == length:
        return False, 0, i
    negative = False
    if text[i] in "+-":
        negative = text[i] == "-"
        i += 1
        if i == length:
            return False, 0, i
    if text[i] == "$":
        i += 1
        if i == length:
            return False, 0, i
        value = 0
        while i < length and text[i] in "0123456789abcdefABCDEF":
            if value >= 1 << 28:
                return False, 0, i
            value = value * 16 + int(text[i], 16)
            i += 1
        if negative:
            value = -value
        value &= 0xFFFFFFFF
        if value >= 1 << 31:
            value -= 1 << 32
        return True, value, i
    magnitude = 0
    while i < length and text[i].isdigit():
        if magnitude >= 1 << 28:
            return False, 0, i
        magnitude = magnitude * 10 + int(text[i])
        i += 1
    value = -magnitude if negative else magnitude
    if not -2 ** 31 <= value < 2 ** 31:
        return False, 0, i
    return True, value, i


def text_to_real(text):
    """Returns (error position, sign_exponent, significand)."""
    length = len(text)
    i = 0
    while i < length and text[i] == " ":
        i += 1
    if i == length:
        return i + 1, 0, 0
    negative = False
    if text[i] in "+-":
        negative = text[i] == "-"
        i += 1
    after_sign = i
    m = Machine()
    acc = Fraction(0)
    while i < length and text[i].isdigit():
        acc = m.add(m.mul(acc, Fraction(10)), Fraction(int(text[i])))
        i += 1
    k = 0
    if i < length and text[i] == ".":
        i += 1
        while i < length and text[i].isdigit():
            acc = m.add(m.mul(acc, Fraction(10)), Fraction(int(text[i])))
            k -= 1
            i += 1
    if i == after_sign:
        return i + 1, 0, 0
    if i < length and text[i] in "Ee":
        ok, value, stop = read_signed_integer(text, i + 1)
        if not ok or not -4998 <= value <= 4998:
            return stop + 1, 0, 0
        i = stop
        k += value
    acc = scale(m, acc, k)
    if m.overflow or i < length:
        return i + 1, 0, 0
    sign_exponent, significand = value_to_fields(negative, acc)
    return 0, sign_exponent, significand


def double_fields(x):
    bits = struct.unpack("<Q", struct.pack("<d", x))[0]
    negative = bool(bits >> 63)
    return value_to_fields(negative, abs(Fraction(x)))


def real_inputs(rng):
    inputs = []
    # doubles from random bit patterns cover every double exponent
    while len(inputs) < 150:
        x = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        if x != x or x in (float("inf"), float("-inf")):
            continue
        inputs.append(double_fields(x))
    # doubles of everyday size, where the digit rounding is easiest to check
    for _ in range(60):
        x = rng.uniform(-1000, 1000) * 10.0 ** rng.randint(-12, 12)
        inputs.append(double_fields(x))
    # extended values over the whole normal range, both signs
    for _ in range(120):
        sign = 0x8000 if rng.random() < 0.5 else 0
        field = rng.randint(1, 0x7FFE)
        inputs.append((sign | field, (1 << 63) | rng.getrandbits(63)))
    # the ends of the range and integers near powers of ten
    for field in (1, 2, 0x7FFD, 0x7FFE):
        inputs.append((field, (1 << 63) | rng.getrandbits(63)))
        inputs.append((field, (1 << 64) - 1))
        inputs.append((field, 1 << 63))
    for p in range(0, 25):
        for delta in (-1, 0, 1):
            n = 10 ** p + delta
            if n > 0:
                inputs.append(value_to_fields(False, Machine().rnd(Fraction(n))))
    return inputs


def digits(rng, count):
    return "".join(rng.choice("0123456789") for _ in range(count))


def random_real_text(rng):
    text = " " * rng.choice([0, 0, 0, 1, 3])
    text += rng.choice(["", "", "+", "-"])
    whole = digits(rng, rng.choice([0, 1, 1, 2, 3, 5, 8, 12, 19, 20, 25, 40]))
    text += whole
    if rng.random() < 0.6 or not whole:
        text += "." + digits(rng, rng.choice([0, 1, 2, 5, 10, 17, 20, 30]))
    if rng.random() < 0.5:
        text += rng.choice("Ee")
        text += rng.choice(["", "+", "-"])
        if rng.random() < 0.1:
            text += "$" + "%X" % rng.randint(0, 0x1380)
        else:
            exponent = rng.choice([rng.randint(0, 40), rng.randint(0, 400),
                                   rng.randint(4000, 4998), rng.randint(4900, 5100)])
            text += str(exponent)
    if rng.random() < 0.05:
        text += rng.choice([" ", "x", ".", "-", "/"])
    return text


def text_inputs(rng):
    texts = [random_real_text(rng) for _ in range(300)]
    texts += [
        "0.1", "0.2", "0.3", "1.234", "3.14159265358979323846264338327950288",
        "123456789012345678901234567890", "18446744073709551615",
        "18446744073709551616", "18446744073709551617", "9007199254740993",
        "1.18973149535723176502E4932", "1.18973149535723176503E4932",
        "1.2E4932", "3.3621031431120935063E-4932", "3.6E-4951", "1E-4950",
        "1.8E-4951", "1E-4940", "2.2250738585072014E-308", "4.9406564584124654E-324",
        "1.7976931348623157E308", "1.7014118346046923E38", "86399.99", "-0",
        "-0.0E5", "0E4998", "1E-4998", "5E-4951", "1E$10", "1E-$10",
    ]
    return texts


def main():
    rng = random.Random(SEED)
    header = (
        "# Produced by tests/data/gen_numtext_reference.py (seed {seed}): an exact\n"
        "# rational model of the x87 steps, independent of the C++ sources.\n"
    ).format(seed=SEED)

    with open(os.path.join(HERE, "realtotext_reference.txt"), "w") as out:
        out.write(header)
        out.write("# sign+exponent significand width \"text placed with no length limit\"\n")
        for sign_exponent, significand in real_inputs(rng):
            width = rng.choice([23, 23, 23, 26, rng.randint(-2, 30)])
            text = real_to_text(sign_exponent, significand, width)
            out.write('%04X %016X %d "%s"\n' % (sign_exponent, significand, width, text))

    with open(os.path.join(HERE, "texttoreal_reference.txt"), "w") as out:
        out.write(header)
        out.write("# \"text\" error-position sign+exponent significand\n")
        for text in text_inputs(rng):
            position, sign_exponent, significand = text_to_real(text)
            out.write('"%s" %d %04X %016X\n' % (text, position, sign_exponent, significand))


if __name__ == "__main__":
    main()
