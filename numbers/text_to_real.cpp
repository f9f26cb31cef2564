// SPDX-License-Identifier: MIT
#include "numbers/text_to_real.h"

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "numbers/ext80.h"
#include "numbers/failures.h"
#include "numbers/pow10_table.h"

namespace kestrova {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal scale of a number is its written exponent minus the count of
// its fraction digits; at or below kZeroScale the value is zero. The written
// exponent never exceeds 4999 (reading it stops at 500 or more), so counting
// fraction digits beyond kMaxFractionCount changes nothing and keeps the
// scale small.
constexpr std::int64_t kMaxWrittenExponent = 4999;
constexpr std::int64_t kZeroScale = -5120;
constexpr std::int64_t kMaxFractionCount = kMaxWrittenExponent - kZeroScale + 1;

// The working value times ten to the power `scale`: at most three products
// (or quotients), each rounded, by P(scale mod 32), P(32 * ((scale div 32) mod
// 16)) and P(512 * (scale div 512)).
Ext80 Scale(Ext80 value, std::int64_t scale) {
  if (scale == 0) return value;
  if (scale <= kZeroScale) {
    return Ext80::FromBits(static_cast<std::uint16_t>(value.sign_exponent() & Ext80::kSignBit), 0);
  }
  assert(scale <= kMaxWrittenExponent);
  const bool divide = scale < 0;
  const int p = static_cast<int>(divide ? -scale : scale);  // below 5120
  const Ext80& small = kPow10Small[p % 32];
  const int medium = (p / 32) % 16;
  const int large = p / 512;
  assert(large < 10);  // the last entry of kPow10Large is P(4608)
  Ext80 m = value;
  m = divide ? m / small : m * small;
  if (medium != 0) m = divide ? m / kPow10Medium[medium] : m * kPow10Medium[medium];
  if (large != 0) m = divide ? m / kPow10Large[large] : m * kPow10Large[large];
  return m;
}

}  // namespace

double TextToReal(std::string_view text, const DecimalMarkSource& decimal_mark) {
  // The conversion starts and ends with clear flags, on every way out.
  Ext80FlagScope own_flags(Ext80FlagScope::OnExit::kClear);
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size && text[i] == ' ') ++i;

  bool negative = false;
  if (i < size && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }

  // The working value accumulates the digits; each product and each sum is
  // rounded to the extended format.
  const Ext80 ten = kPow10Small[1];
  Ext80 m;
  bool consumed = false;
  std::int64_t fraction_digits = 0;
  while (i < size && IsDigit(text[i])) {
    m = m * ten + Ext80::FromInt64(text[i] - '0');
    consumed = true;
    ++i;
  }
  if (i < size && text[i] == decimal_mark.get()) {
    ++i;
    consumed = true;  // a mark alone reads as zero
    while (i < size && IsDigit(text[i])) {
      m = m * ten + Ext80::FromInt64(text[i] - '0');
      if (fraction_digits < kMaxFractionCount) ++fraction_digits;
      ++i;
    }
  }
  if (!consumed) RaiseConvertError(text);

  std::int64_t exponent = 0;
  if (i < size && (text[i] == 'E' || text[i] == 'e')) {
    ++i;
    bool exponent_negative = false;
    if (i < size && (text[i] == '+' || text[i] == '-')) {
      exponent_negative = text[i] == '-';
      ++i;
    }
    // The digit that brings the exponent to 500 or more is the last one read:
    // a digit after it is left over and the text is not a number.
    while (i < size && IsDigit(text[i])) {
      exponent = exponent * 10 + (text[i] - '0');
      ++i;
      if (exponent >= 500) break;
    }
    if (exponent_negative) exponent = -exponent;
  }
  while (i < size && text[i] == ' ') ++i;
  if (i != size) RaiseConvertError(text);

  Ext80 v = Scale(m, exponent - fraction_digits);
  if (negative) v = v.Negated();
  // The extended range overflowed somewhere in the digits or the scaling.
  if ((Ext80::Flags() & Ext80::kOverflow) != 0) RaiseConvertError(text);

  Ext80::ClearFlags();
  const double result = v.ToDouble();
  if ((Ext80::Flags() & Ext80::kOverflow) != 0) RaiseOverflow();
  return result;
}

}  // namespace kestrova
