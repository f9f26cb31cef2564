// SPDX-License-Identifier: MIT
#include "numbers/ext80.h"

#include <cassert>
#include <cstring>

namespace kestrova {

namespace {

unsigned g_flags = 0;  // the sticky flags; the program runs on one thread

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
constexpr std::uint64_t kQuietBit = std::uint64_t{1} << 62;

int CountLeadingZeros(std::uint64_t x) { return x == 0 ? 64 : __builtin_clzll(x); }

// A 128-bit unsigned value as two 64-bit halves; no compiler-specific wide
// integers, so that 32-bit targets build the same code.
struct U128 {
  std::uint64_t hi;
  std::uint64_t lo;
};

U128 Multiply64(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t a_lo = a & 0xFFFFFFFFu, a_hi = a >> 32;
  const std::uint64_t b_lo = b & 0xFFFFFFFFu, b_hi = b >> 32;
  const std::uint64_t ll = a_lo * b_lo;
  const std::uint64_t lh = a_lo * b_hi;
  const std::uint64_t hl = a_hi * b_lo;
  const std::uint64_t hh = a_hi * b_hi;
  // Three terms below 2^32 each: the middle sum cannot overflow.
  const std::uint64_t middle = (ll >> 32) + (lh & 0xFFFFFFFFu) + (hl & 0xFFFFFFFFu);
  U128 r;
  r.lo = (middle << 32) | (ll & 0xFFFFFFFFu);
  r.hi = hh + (lh >> 32) + (hl >> 32) + (middle >> 32);
  return r;
}

// Divides u1:u0 by v, where v has its top bit set and u1 < v, so that the
// quotient fits in 64 bits. Schoolbook division in 32-bit digits with the
// usual correction of each estimated digit (at most two steps per digit).
std::uint64_t Divide128By64(std::uint64_t u1, std::uint64_t u0, std::uint64_t v,
                            std::uint64_t* remainder) {
  assert((v & kHalf) != 0 && u1 < v);
  const std::uint64_t b = std::uint64_t{1} << 32;
  const std::uint64_t vn1 = v >> 32, vn0 = v & 0xFFFFFFFFu;
  const std::uint64_t un1 = u0 >> 32, un0 = u0 & 0xFFFFFFFFu;

  std::uint64_t q1 = u1 / vn1;
  std::uint64_t rhat = u1 - q1 * vn1;
  while (q1 >= b || q1 * vn0 > ((rhat << 32) | un1)) {
    --q1;
    rhat += vn1;
    if (rhat >= b) break;
  }
  const std::uint64_t un21 = (u1 << 32) + un1 - q1 * v;  // modulo 2^64; fits

  std::uint64_t q0 = un21 / vn1;
  rhat = un21 - q0 * vn1;
  while (q0 >= b || q0 * vn0 > ((rhat << 32) | un0)) {
    --q0;
    rhat += vn1;
    if (rhat >= b) break;
  }
  *remainder = (un21 << 32) + un0 - q0 * v;
  return (q1 << 32) | q0;
}

// Shifts hi:lo right by count bits; bits shifted out are OR-ed into bit 0
// ("jamming"), which keeps the rounding decision exact as long as the bits
// below the rounding position are at least two.
void ShiftRightJam(std::uint64_t* hi, std::uint64_t* lo, int count) {
  assert(count >= 0);
  if (count <= 0) return;
  std::uint64_t h = *hi, l = *lo;
  if (count < 64) {
    const bool lost = (l << (64 - count)) != 0;
    l = (h << (64 - count)) | (l >> count) | (lost ? 1 : 0);
    h >>= count;
  } else if (count == 64) {
    l = h | (l != 0 ? 1 : 0);
    h = 0;
  } else if (count < 128) {
    const bool lost = (h << (128 - count)) != 0 || l != 0;
    l = (h >> (count - 64)) | (lost ? 1 : 0);
    h = 0;
  } else {
    l = (h | l) != 0 ? 1 : 0;
    h = 0;
  }
  *hi = h;
  *lo = l;
}

bool RoundsUp(std::uint64_t kept, std::uint64_t rest) {
  return rest > kHalf || (rest == kHalf && (kept & 1) != 0);
}

// A finite non-zero value with its significand normalized (top bit set) and
// its biased exponent extended below 1 for denormals:
// value = significand * 2^(exponent - 16383 - 63).
struct Unpacked {
  bool sign;
  int exponent;
  std::uint64_t significand;
};

Unpacked Unpack(const Ext80& x) {
  Unpacked u;
  u.sign = x.sign();
  u.exponent = x.biased_exponent();
  u.significand = x.significand();
  if (u.exponent == 0) {  // denormal: the exponent field 0 counts as 1
    const int shift = CountLeadingZeros(u.significand);
    u.significand <<= shift;
    u.exponent = 1 - shift;
  }
  return u;
}

std::uint16_t SignBit(bool negative) { return negative ? Ext80::kSignBit : 0; }

// Rounds the value (hi + lo / 2^64) * 2^(exponent - 16383 - 63), hi having its
// top bit set and lo holding any lost bits jammed into bit 0, to the extended
// format. Raises overflow, underflow and inexact as the x87 unit does with
// those exceptions masked: tininess is judged after rounding to 64 bits with
// an unbounded exponent, and underflow is reported only with a loss of
// accuracy.
Ext80 RoundAndPack(bool negative, int exponent, std::uint64_t hi, std::uint64_t lo) {
  assert((hi & kHalf) != 0);
  if (exponent >= 1) {
    if (lo != 0) g_flags |= Ext80::kInexact;
    if (RoundsUp(hi, lo)) {
      ++hi;
      if (hi == 0) {
        hi = kHalf;
        ++exponent;
      }
    }
    if (exponent >= Ext80::kMaxExponent) {
      g_flags |= Ext80::kOverflow | Ext80::kInexact;
      return Ext80::Infinity(negative);
    }
    return Ext80::FromBits(static_cast<std::uint16_t>(SignBit(negative) | exponent), hi);
  }
  // Below the normal range: the result is denormalized before rounding.
  const bool tiny = exponent < 0 || !(hi == kAllOnes && RoundsUp(hi, lo));
  ShiftRightJam(&hi, &lo, 1 - exponent);
  const bool inexact = lo != 0;
  if (RoundsUp(hi, lo)) ++hi;  // may carry into the integer bit: smallest normal
  if (inexact) {
    g_flags |= Ext80::kInexact;
    if (tiny) g_flags |= Ext80::kUnderflow;
  }
  const std::uint16_t field = (hi & kHalf) != 0 ? 1 : 0;
  return Ext80::FromBits(static_cast<std::uint16_t>(SignBit(negative) | field), hi);
}

bool IsSignalling(const Ext80& x) { return x.IsNaN() && (x.significand() & kQuietBit) == 0; }

Ext80 Quieted(const Ext80& x) {
  return Ext80::FromBits(x.sign_exponent(), x.significand() | kQuietBit);
}

// The x87 answer when an operand is a NaN: a signalling NaN raises invalid;
// of two NaNs the one with the larger significand wins (the quiet one when only
// one is quiet), and the answer is always quiet.
Ext80 PropagateNaN(const Ext80& a, const Ext80& b) {
  const bool sa = IsSignalling(a), sb = IsSignalling(b);
  if (sa || sb) g_flags |= Ext80::kInvalid;
  if (!a.IsNaN()) return Quieted(b);
  if (!b.IsNaN()) return Quieted(a);
  if (sa != sb) return sa ? b : a;
  if (a.significand() != b.significand()) return Quieted(a.significand() > b.significand() ? a : b);
  // Equal significands: the positive one.
  return Quieted(a.sign() ? b : a);
}

Ext80 Invalid() {
  g_flags |= Ext80::kInvalid;
  return Ext80::DefaultNaN();
}

Ext80 Zero(bool negative) { return Ext80::FromBits(SignBit(negative), 0); }

// Adds |b| to |a| (subtracts it when `subtract` is set) and gives the result
// a's sign; |a| >= |b|, both finite and non-zero.
Ext80 AddMagnitudes(const Unpacked& a, const Unpacked& b, bool subtract) {
  assert(a.exponent > b.exponent || (a.exponent == b.exponent && a.significand >= b.significand));
  std::uint64_t a_hi = a.significand, a_lo = 0;
  std::uint64_t b_hi = b.significand, b_lo = 0;
  int exponent = a.exponent;
  // b's lost bits are jammed; a's low half is zero, so a difference with a
  // jammed subtrahend stays odd and never looks exact.
  ShiftRightJam(&b_hi, &b_lo, a.exponent - b.exponent);
  if (!subtract) {
    std::uint64_t lo = a_lo + b_lo;
    std::uint64_t hi = a_hi + b_hi + (lo < a_lo ? 1 : 0);
    if (hi < a_hi) {  // carry out of 128 bits: one more binary digit
      const bool lost = (lo & 1) != 0;
      lo = (hi << 63) | (lo >> 1) | (lost ? 1 : 0);
      hi = (hi >> 1) | kHalf;
      ++exponent;
    }
    return RoundAndPack(a.sign, exponent, hi, lo);
  }
  std::uint64_t lo = a_lo - b_lo;
  std::uint64_t hi = a_hi - b_hi - (a_lo < b_lo ? 1 : 0);
  if (hi == 0 && lo == 0) return Zero(false);  // x - x is +0 when rounding to nearest
  const int shift = hi != 0 ? CountLeadingZeros(hi) : 64 + CountLeadingZeros(lo);
  if (shift >= 64) {
    hi = lo << (shift - 64);
    lo = 0;
  } else if (shift > 0) {
    hi = (hi << shift) | (lo >> (64 - shift));
    lo <<= shift;
  }
  return RoundAndPack(a.sign, exponent - shift, hi, lo);
}

// An IEEE binary interchange format (double or single), for the widening and
// narrowing conversions. Its bit pattern, held in the low bits of a 64-bit
// word: the sign, then the biased exponent field, then precision - 1 fraction
// bits.
struct BinaryFormat {
  int precision;      // significant bits, hidden bit included
  int exponent_bits;  // width of the biased exponent field

  int FractionBits() const { return precision - 1; }
  std::uint64_t FractionMask() const { return (std::uint64_t{1} << FractionBits()) - 1; }
  // The exponent field of infinities and NaNs: all ones.
  int MaxField() const { return (1 << exponent_bits) - 1; }
  int max_exponent() const { return MaxField() / 2; }      // unbiased, of the largest finite
  int min_exponent() const { return 1 - max_exponent(); }  // of the smallest normal
  std::uint64_t SignMask() const { return std::uint64_t{1} << (FractionBits() + exponent_bits); }
  std::uint64_t Infinity() const {
    return static_cast<std::uint64_t>(MaxField()) << FractionBits();
  }
};

constexpr BinaryFormat kDoubleFormat = {53, 11};
constexpr BinaryFormat kFloatFormat = {24, 8};

// Narrows a finite non-zero extended value to an IEEE format in one rounding
// step; answers the format's bit pattern without its sign.
std::uint64_t NarrowBits(const Ext80& x, const BinaryFormat& format) {
  const Unpacked u = Unpack(x);
  const int exponent = u.exponent - Ext80::kExponentBias;  // unbiased
  if (exponent > format.max_exponent()) {
    g_flags |= Ext80::kOverflow | Ext80::kInexact;
    return format.Infinity();
  }
  // Bits of the significand that survive: fewer for a denormal result.
  int kept_bits = format.precision;
  if (exponent < format.min_exponent()) kept_bits -= format.min_exponent() - exponent;
  const int dropped = 64 - kept_bits;  // at least 11
  std::uint64_t kept, rest;            // rest: the dropped bits, aligned to the top
  if (dropped < 64) {
    kept = u.significand >> dropped;
    rest = u.significand << (64 - dropped);
  } else if (dropped == 64) {
    kept = 0;
    rest = u.significand;
  } else {
    kept = 0;
    rest = 1;  // far below half of the smallest denormal
  }
  const bool inexact = rest != 0;
  bool tiny = false;
  if (exponent < format.min_exponent()) {
    // Tininess after rounding with an unbounded exponent: only a value just
    // below the smallest normal can round up to it.
    const int normal_dropped = 64 - format.precision;
    const std::uint64_t normal_kept = u.significand >> normal_dropped;
    const std::uint64_t normal_rest = u.significand << (64 - normal_dropped);
    const std::uint64_t all_ones = (std::uint64_t{1} << format.precision) - 1;
    tiny = exponent < format.min_exponent() - 1 ||
           !(normal_kept == all_ones && RoundsUp(normal_kept, normal_rest));
  }
  if (RoundsUp(kept, rest)) ++kept;
  std::uint64_t bits;
  if (exponent < format.min_exponent()) {
    bits = kept;  // a carry into the hidden bit makes the smallest normal
  } else {
    // The hidden bit adds one to the exponent field, and a rounding carry
    // moves on into it, up to the infinity pattern.
    bits =
        (static_cast<std::uint64_t>(exponent - format.min_exponent()) << (format.precision - 1)) +
        kept;
  }
  if (bits >= format.Infinity()) {
    g_flags |= Ext80::kOverflow | Ext80::kInexact;
    return format.Infinity();
  }
  if (inexact) {
    g_flags |= Ext80::kInexact;
    if (tiny) g_flags |= Ext80::kUnderflow;
  }
  return bits;
}

// The quiet NaN pattern of an IEEE format carrying the extended NaN's payload
// (the top fraction bits).
std::uint64_t NarrowNaNBits(const Ext80& x, const BinaryFormat& format) {
  if (IsSignalling(x)) g_flags |= Ext80::kInvalid;
  const int mantissa_bits = format.precision - 1;
  const std::uint64_t payload = (x.significand() << 1) >> (64 - mantissa_bits);
  return format.Infinity() | payload | (std::uint64_t{1} << (mantissa_bits - 1));
}

// Widens an IEEE bit pattern exactly; a signalling NaN becomes quiet and
// raises invalid, as a load into the x87 unit does.
Ext80 Widen(std::uint64_t bits, const BinaryFormat& format) {
  const bool negative = (bits & format.SignMask()) != 0;
  const int field = static_cast<int>((bits >> format.FractionBits()) & format.MaxField());
  const std::uint64_t fraction = bits & format.FractionMask();
  // The fraction's top bit lands just below the extended integer bit.
  const int align = 64 - format.precision;
  if (field == format.MaxField()) {
    if (fraction == 0) return Ext80::Infinity(negative);
    const Ext80 nan =
        Ext80::FromBits(static_cast<std::uint16_t>(SignBit(negative) | Ext80::kMaxExponent),
                        Ext80::kIntegerBit | (fraction << align));
    if (IsSignalling(nan)) g_flags |= Ext80::kInvalid;
    return Quieted(nan);
  }
  if (field == 0) {
    if (fraction == 0) return Zero(negative);
    // A denormal of the narrow format is a normal extended number.
    const int shift = CountLeadingZeros(fraction);
    const int exponent = format.min_exponent() - (shift - align);
    return Ext80::FromBits(
        static_cast<std::uint16_t>(SignBit(negative) | (exponent + Ext80::kExponentBias)),
        fraction << shift);
  }
  const int exponent = field + format.min_exponent() - 1;
  return Ext80::FromBits(
      static_cast<std::uint16_t>(SignBit(negative) | (exponent + Ext80::kExponentBias)),
      Ext80::kIntegerBit | (fraction << align));
}

// Narrows in one rounding step to the IEEE bit pattern, sign included.
std::uint64_t Narrow(const Ext80& x, const BinaryFormat& format) {
  std::uint64_t bits;
  if (x.IsNaN()) {
    bits = NarrowNaNBits(x, format);
  } else if (x.IsInfinite()) {
    bits = format.Infinity();
  } else if (x.IsZero()) {
    bits = 0;
  } else {
    bits = NarrowBits(x, format);
  }
  return x.sign() ? bits | format.SignMask() : bits;
}

}  // namespace

unsigned Ext80::Flags() { return g_flags; }
void Ext80::ClearFlags() { g_flags = 0; }
void Ext80::SetFlags(unsigned flags) { g_flags = flags & kAllFlags; }

int Ext80::BinaryExponent() const {
  const Unpacked u = Unpack(*this);
  return u.exponent - kExponentBias;
}

Ext80 Ext80::FromUint64(std::uint64_t value) {
  if (value == 0) return Ext80();
  const int shift = CountLeadingZeros(value);
  return Ext80(static_cast<std::uint16_t>(kExponentBias + 63 - shift), value << shift);
}

Ext80 Ext80::FromInt64(std::int64_t value) {
  const bool negative = value < 0;
  // Two's complement magnitude; INT64_MIN maps to 2^63.
  const std::uint64_t magnitude = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                                           : static_cast<std::uint64_t>(value);
  const Ext80 m = FromUint64(magnitude);
  return negative ? m.Negated() : m;
}

Ext80 Ext80::FromDouble(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return Widen(bits, kDoubleFormat);
}

double Ext80::ToDouble() const {
  const std::uint64_t bits = Narrow(*this, kDoubleFormat);
  double result;
  std::memcpy(&result, &bits, sizeof result);
  return result;
}

float Ext80::ToFloat() const {
  const std::uint32_t bits = static_cast<std::uint32_t>(Narrow(*this, kFloatFormat));
  float result;
  std::memcpy(&result, &bits, sizeof result);
  return result;
}

bool Ext80::ToInt64(std::int64_t* result) const {
  constexpr std::int64_t kIndefinite = static_cast<std::int64_t>(kIntegerBit);
  if (!IsFinite()) {
    g_flags |= kInvalid;
    *result = kIndefinite;
    return false;
  }
  if (IsZero()) {
    *result = 0;
    return true;
  }
  const Unpacked u = Unpack(*this);
  const int exponent = u.exponent - kExponentBias;  // 2^exponent <= |x| < 2^(exponent+1)
  std::uint64_t magnitude;
  if (exponent >= 63) {
    if (exponent > 63 || u.significand != kIntegerBit || !u.sign) {
      g_flags |= kInvalid;
      *result = kIndefinite;
      return false;
    }
    magnitude = kIntegerBit;  // exactly -2^63
  } else {
    // Integer part and the fraction bits aligned to the top of `rest`.
    std::uint64_t rest;
    if (exponent >= 0) {
      magnitude = u.significand >> (63 - exponent);
      rest = u.significand << (exponent + 1);
    } else {
      magnitude = 0;
      rest = exponent == -1 ? u.significand : 1;  // below one half: only "not zero" counts
    }
    if (RoundsUp(magnitude, rest)) ++magnitude;
    if (magnitude > kIntegerBit || (magnitude == kIntegerBit && !u.sign)) {
      g_flags |= kInvalid;  // and not inexact: nothing was stored
      *result = kIndefinite;
      return false;
    }
    if (rest != 0) g_flags |= kInexact;
  }
  *result = u.sign ? static_cast<std::int64_t>(std::uint64_t{0} - magnitude)
                   : static_cast<std::int64_t>(magnitude);
  return true;
}

Ext80 operator*(const Ext80& a, const Ext80& b) {
  if (a.IsNaN() || b.IsNaN()) return PropagateNaN(a, b);
  const bool negative = a.sign() != b.sign();
  if (a.IsInfinite() || b.IsInfinite()) {
    if (a.IsZero() || b.IsZero()) return Invalid();
    return Ext80::Infinity(negative);
  }
  if (a.IsZero() || b.IsZero()) return Zero(negative);
  const Unpacked ua = Unpack(a), ub = Unpack(b);
  // Both significands lie in [2^63, 2^64), so the product lies in
  // [2^126, 2^128): normalizing needs at most one shift.
  U128 p = Multiply64(ua.significand, ub.significand);
  int exponent = ua.exponent + ub.exponent - Ext80::kExponentBias + 1;
  if ((p.hi & kHalf) == 0) {
    p.hi = (p.hi << 1) | (p.lo >> 63);
    p.lo <<= 1;
    --exponent;
  }
  return RoundAndPack(negative, exponent, p.hi, p.lo);
}

Ext80 operator/(const Ext80& a, const Ext80& b) {
  if (a.IsNaN() || b.IsNaN()) return PropagateNaN(a, b);
  const bool negative = a.sign() != b.sign();
  if (a.IsInfinite()) {
    if (b.IsInfinite()) return Invalid();
    return Ext80::Infinity(negative);
  }
  if (b.IsInfinite()) return Zero(negative);
  if (b.IsZero()) {
    if (a.IsZero()) return Invalid();
    g_flags |= Ext80::kZeroDivide;
    return Ext80::Infinity(negative);
  }
  if (a.IsZero()) return Zero(negative);
  const Unpacked ua = Unpack(a), ub = Unpack(b);
  int exponent = ua.exponent - ub.exponent + Ext80::kExponentBias;
  // The quotient of the significands lies in (1/2, 2). Dividing a * 2^64 (or
  // a * 2^63 when a >= b) by b gives a 64-bit quotient with its top bit set.
  std::uint64_t remainder;
  std::uint64_t q;
  if (ua.significand < ub.significand) {
    q = Divide128By64(ua.significand, 0, ub.significand, &remainder);
    --exponent;
  } else {
    q = Divide128By64(ua.significand >> 1, ua.significand << 63, ub.significand, &remainder);
  }
  // The next quotient bit and whether anything follows it.
  std::uint64_t lo = 0;
  if (remainder != 0) {
    const std::uint64_t complement = ub.significand - remainder;  // 2r >= b <=> r >= b - r
    if (remainder >= complement) {
      lo = kHalf | (remainder != complement ? 1 : 0);
    } else {
      lo = 1;
    }
  }
  return RoundAndPack(negative, exponent, q, lo);
}

Ext80 operator+(const Ext80& a, const Ext80& b) {
  if (a.IsNaN() || b.IsNaN()) return PropagateNaN(a, b);
  if (a.IsInfinite() || b.IsInfinite()) {
    if (a.IsInfinite() && b.IsInfinite() && a.sign() != b.sign()) return Invalid();
    return a.IsInfinite() ? a : b;
  }
  if (a.IsZero() && b.IsZero()) return Zero(a.sign() && b.sign());
  if (a.IsZero()) return b;
  if (b.IsZero()) return a;
  const Unpacked ua = Unpack(a), ub = Unpack(b);
  const bool a_larger =
      ua.exponent > ub.exponent || (ua.exponent == ub.exponent && ua.significand >= ub.significand);
  const bool subtract = ua.sign != ub.sign;
  return a_larger ? AddMagnitudes(ua, ub, subtract) : AddMagnitudes(ub, ua, subtract);
}

Ext80 operator-(const Ext80& a, const Ext80& b) {
  // A NaN keeps its own sign in the x87 unit, so only flip the sign of a
  // number.
  return a + (b.IsNaN() ? b : b.Negated());
}

}  // namespace kestrova
