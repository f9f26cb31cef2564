# SPDX-License-Identifier: MIT
"""The texts of the numbers passed to the programs, and the replay of the
programs' reading of them, checked against this machine's x87 unit."""

import ctypes
import ctypes.util
import math
import platform
import random
import struct
from fractions import Fraction

import pytest

from kestrova import _numbers


# number, decimal mark, text
TEXTS = [
    (0.5, ".", "0.5"),
    (0.5, ",", "0,5"),
    (7.01, ",", "7,01"),
    (1e-05, ".", "1e-05"),
    (1.5e20, ",", "1,5e+20"),
    (-0.0, ",", "-0,0"),
    (5e-324, ".", "5e-324"),
    (1.7976931348623157e308, ".", "1.7976931348623157e+308"),
    (7, ",", "7"),
    (-2 ** 63, ".", "-9223372036854775808"),
    (2 ** 64 - 1, ".", "18446744073709551615"),
    # Beyond 64 bits the program would round the digits as it reads them:
    # the int goes as the float nearest to it.
    (2 ** 64 + 1, ".", "1.8446744073709552e+19"),
    ("1e400", ",", "1e400"),
    # The shortest text reaches the program one step too high; 17 digits do not.
    (9.1618976718531, ".", "9.1618976718530991"),
    (13.52007127772674, ",", "13,520071277726741"),
]


@pytest.mark.parametrize("number, mark, text", TEXTS)
def test_argument_texts(number, mark, text):
    assert _numbers.argument_text(number, mark) == text


def test_floats_reach_the_program_unchanged():
    generator = random.Random(20261215)
    changed = 0
    for i in range(20000):
        if i % 2:
            x = struct.unpack("<d", struct.pack("<Q", generator.getrandbits(64)))[0]
            if not math.isfinite(x):
                continue
        else:
            x = generator.uniform(-14, 14)
        text = _numbers.float_text(x)
        assert float(text) == x
        assert _numbers.program_reading(text) == x, (x, text)
        changed += text != repr(x)
    # The shortest text does not always do, and the others are the exception.
    assert 0 < changed < 20


# --- The replay against the x87 unit ----------------------------------------------------

class _Extended(ctypes.c_longdouble):
    """An 80-bit value that ctypes keeps as it is (a c_longdouble result
    would be rounded to a float at once); .value rounds it to a double on
    the x87 unit, to nearest, a tie to even, as the program's last step."""

    def exact(self):
        """(negative, significand, exponent) of the value, from its bytes."""
        raw = bytes(self)[:10]
        significand = int.from_bytes(raw[:8], "little")
        top = int.from_bytes(raw[8:], "little")
        return bool(top >> 15), significand, (top & 0x7FFF) - 16383 - 63


def _same(ours, x87):
    """Whether (negative, m, e) of the replay is the x87 value."""
    negative, m, e = ours
    if m == 0:
        return x87[1] == 0
    shift = (m.bit_length() - 64)
    m, e = (m >> shift, e + shift) if shift >= 0 else (m << -shift, e + shift)
    return (negative, m, e) == x87


def _x87():
    if platform.machine() not in ("x86_64", "i386", "i686") or ctypes.sizeof(_Extended) < 10:
        pytest.skip("no x87 extended format on this machine")
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    libc.strtold.restype = _Extended
    libc.strtold.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
    libm.fmal.restype = _Extended
    libm.fmal.argtypes = [_Extended] * 3

    def extended(text):
        # glibc's strtold rounds correctly, to nearest, a tie to even.
        return libc.strtold(text.encode(), None)

    return extended, libm.fmal


def _digits(generator, count):
    return str(generator.randrange(1, 10)) + "".join(
        str(generator.randrange(10)) for _ in range(count - 1))


def _decimal(value, digits):
    """`value` (a Fraction, > 0) rounded to `digits` significant digits, as
    the text of an integer and an exponent."""
    exponent = 0
    while value * Fraction(10) ** -exponent >= 10 ** digits:
        exponent += 1
    while value * Fraction(10) ** -exponent < 10 ** (digits - 1):
        exponent -= 1
    return "%de%d" % (round(value * Fraction(10) ** -exponent), exponent)


def test_replay_of_one_scaling_step():
    """Up to 19 digits and exponents of up to 27 the program makes one
    rounding to 64 bits (its digits and the power of ten are exact), as
    strtold does, then one to 53 bits."""
    extended, _ = _x87()
    generator = random.Random(7)
    cases = []
    for _ in range(3000):
        digits = _digits(generator, generator.randrange(1, 20))
        cut = generator.randrange(len(digits) + 1)
        # The written exponent less the fraction digits, the scale, is at most 27.
        scale = generator.randrange(-27, 28)
        cases.append("%s.%se%d" % (digits[:cut], digits[cut:], scale + len(digits) - cut))
    # Right at the middle between two doubles and one step of the last digit
    # to either side: where two roundings are not the one to the nearest.
    for _ in range(3000):
        x = generator.uniform(1, 2) * 2.0 ** generator.randrange(-20, 20)
        m, e = math.frexp(x)
        middle = Fraction(2 * int(m * 2 ** 53) + 1) * Fraction(2) ** (e - 54)
        digits, exponent = _decimal(middle, 19).split("e")
        step = generator.choice((-1, 0, 1))
        cases.append("%de%s" % (int(digits) + step, exponent))
    # Exact ties at 64 bits: M * 10**n = (M * 5**n) * 2**n, with M * 5**n odd
    # and of 65 bits, lies halfway between two extended values.
    for _ in range(1000):
        n = generator.randrange(1, 9)
        low, high = -(-2 ** 64 // 5 ** n), 2 ** 65 // 5 ** n
        cases.append("%de%d" % (generator.randrange(low, high) | 1, n))
    differ = 0
    for text in cases:
        value = extended(text)
        assert _same(_numbers.program_extended(text), value.exact()), text
        assert _numbers.program_reading(text) == value.value, text
        differ += value.value != float(text)
    # The middles do lead the program away from the nearest double.
    assert differ > 100


def test_replay_of_chained_products():
    """Beyond 10**27 the powers of ten are rounded and the products chained;
    each product is one rounding, as fmal(a, b, 0) makes it."""
    extended, fmal = _x87()
    zero = _Extended(0)
    generator = random.Random(11)
    for _ in range(3000):
        digits = _digits(generator, generator.randrange(1, 20))
        n = generator.randrange(28, 309 - len(digits))
        value = extended(digits)
        for j in [n % 32] + [j for j in (32 * ((n // 32) % 16), 512 * (n // 512)) if j]:
            value = fmal(value, extended("1e%d" % j), zero)
        text = digits + "e%d" % n
        assert _same(_numbers.program_extended(text), value.exact()), text
        assert _numbers.program_reading(text) == value.value, text
