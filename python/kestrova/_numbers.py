# SPDX-License-Identifier: MIT
"""The numbers that cross the driver's command line, both ways.

Going in, a number is text that the program reads with its own arithmetic:
the digits are gathered in the 64-bit significand of the x87 extended format,
scaled by powers of ten in that format, and only then rounded to a double.
Two roundings in a row are not always the correctly rounded value of the
text, so the shortest text of a float (its ``repr``), which Python reads back
exactly, can reach the program as the neighbouring double. The program's
reading is replayed here, in exact integer arithmetic, to pick a text that
reaches it unchanged: the ``repr`` when it does, as it does for nearly every
value, else a longer one.

Coming out, results are whole numbers or reals whose decimal mark is the
program's; no thousands separator is ever written.
"""

from __future__ import annotations

import math
import re
from typing import Dict, Optional, Tuple, Union

Number = Union[int, float, str]

# An extended value m * 2**e with m a non-negative integer below 2**64 (or
# equal to it after a rounding up), e any integer.
_Extended = Tuple[int, int]

_SIGNIFICAND_BITS = 64


def _round_integer(n: int, e: int) -> _Extended:
    """n * 2**e (n >= 0) rounded to 64 significant bits, to nearest, a tie to
    the even significand."""
    extra = n.bit_length() - _SIGNIFICAND_BITS
    if extra <= 0:
        return n, e
    m = n >> extra
    rest = n & ((1 << extra) - 1)
    half = 1 << (extra - 1)
    if rest > half or (rest == half and m & 1):
        m += 1
    return m, e + extra


def _round_ratio(num: int, den: int, e: int) -> _Extended:
    """(num / den) * 2**e (num, den > 0) rounded to 64 significant bits, to
    nearest, a tie to the even significand."""
    # k such that 2**k <= num / den < 2**(k + 1).
    k = num.bit_length() - den.bit_length()
    if (num << max(-k, 0)) < (den << max(k, 0)):
        k -= 1
    shift = _SIGNIFICAND_BITS - 1 - k
    if shift >= 0:
        num <<= shift
    else:
        den <<= -shift
    m, rest = divmod(num, den)
    if 2 * rest > den or (2 * rest == den and m & 1):
        m += 1
    return m, e - shift


def _multiply(a: _Extended, b: _Extended) -> _Extended:
    return _round_integer(a[0] * b[0], a[1] + b[1])


def _divide(a: _Extended, b: _Extended) -> _Extended:
    if a[0] == 0:
        return a
    return _round_ratio(a[0], b[0], a[1] - b[1])


_powers: Dict[int, _Extended] = {}


def _power_of_ten(j: int) -> _Extended:
    """The extended value nearest to 10**j (exact up to 10**27)."""
    p = _powers.get(j)
    if p is None:
        p = _powers[j] = _round_integer(10 ** j, 0)
    return p


_PLAIN_NUMBER = re.compile(r"([+-]?)(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d+))?\Z")


def program_extended(text: str) -> Tuple[bool, int, int]:
    """The extended value that the program makes of `text`, a number as
    this module writes them ("." for the decimal mark, an optional
    exponent), before its last rounding: (negative, m, e) for m * 2**e."""
    m = _PLAIN_NUMBER.match(text)
    if m is None or not (m.group(2) or m.group(3) is not None):
        raise ValueError("not a number of the form written here: %r" % text)
    sign, whole, fraction, exponent = m.group(1), m.group(2), m.group(3) or "", m.group(4)
    value: _Extended = (0, 0)
    for digit in whole + fraction:
        # Each digit: times ten, then plus the digit, each step rounded.
        times_ten = _round_integer(value[0] * 10, value[1])
        value = _round_integer((times_ten[0] << times_ten[1]) + int(digit), 0)
    n = (int(exponent) if exponent else 0) - len(fraction)
    if n and value[0]:
        step = _multiply if n > 0 else _divide
        size = abs(n)
        if n <= -5120:
            value = (0, 0)
        else:
            value = step(value, _power_of_ten(size % 32))
            if (size // 32) % 16:
                value = step(value, _power_of_ten(32 * ((size // 32) % 16)))
            if size // 512:
                value = step(value, _power_of_ten(512 * (size // 512)))
    return sign == "-", value[0], value[1]


def program_reading(text: str) -> Optional[float]:
    """The double that the program makes of `text` (as program_extended
    takes it), or None when the program would refuse it as too large."""
    negative, significand, e = program_extended(text)
    try:
        # Both conversions round correctly, to nearest, a tie to even: the
        # program's last rounding, from extended to double.
        result = float(significand << e) if e >= 0 else significand / (1 << -e)
    except OverflowError:
        return None
    if math.isinf(result):
        return None
    return -result if negative else result


def float_text(x: float) -> str:
    """A text of `x`, with "." for the decimal mark, that the program reads
    as exactly `x`: its repr when that reaches the program unchanged, else
    the shortest of 17, 18 or 19 significant digits that does."""
    if not math.isfinite(x):
        raise ValueError("the driver takes finite numbers only, not %r" % x)
    candidates = [repr(x)] + ["%.*g" % (digits, x) for digits in (17, 18, 19)]
    for text in candidates:
        reading = program_reading(text)
        # Equal and of the same sign: 0.0 and -0.0 are both kept as given.
        if reading == x and math.copysign(1.0, reading) == math.copysign(1.0, x):
            return text
    raise ValueError("no text found that the driver reads as exactly %r" % x)


def argument_text(number: Number, mark: str) -> str:
    """The command-line text of a number for a program whose decimal mark
    is `mark`. An int is written whole (the program reads up to 19 digits
    exactly); a float so that it arrives unchanged; a str is passed as it
    is, for a host that wants to send its own text."""
    if isinstance(number, str):
        return number
    if isinstance(number, bool):
        raise TypeError("a number was expected, not a bool: %r" % number)
    if isinstance(number, int):
        if abs(number) < 1 << 64:
            return str(number)
        number = float(number)
    elif not isinstance(number, float):
        try:
            number = float(number)
        except (TypeError, ValueError):
            raise TypeError("a number was expected, not %r" % (number,)) from None
    return float_text(number).replace(".", mark)


_INTEGER_RESULT = re.compile(r"-?[0-9]+\Z")
# The decimal mark is "." or ",", whichever the program uses: a result holds
# one at most, and never a thousands separator, so either reads unambiguously.
_REAL_RESULT = re.compile(r"-?[0-9]+(?:[.,][0-9]+)?(?:E-?[0-9]+)?\Z|-?INF\Z|NAN\Z")


def parse_integer(line: str) -> Optional[int]:
    """The value of an integer result line, or None if it is not one."""
    return int(line) if _INTEGER_RESULT.match(line) else None


def parse_real(line: str) -> Optional[float]:
    """The value of a real result line, or None if it is not one. The
    program writes up to 18 significant digits, enough for the double that
    it holds to be read back exactly."""
    if not _REAL_RESULT.match(line):
        return None
    return float(line.replace(",", "."))
