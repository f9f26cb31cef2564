#include "numbers/text_to_real.h"

#include <cstddef>
#include <cstdint>

#include "numbers/ext80.h"
#include "numbers/failures.h"
#include "numbers/pow10_table.h"

namespace kestrova {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The conversion starts and ends with clear flags, on every way out.
class ClearFlagsAround {
 public:
  ClearFlagsAround() { Ext80::ClearFlags(); }
  ~ClearFlagsAround() { Ext80::ClearFlags(); }
  ClearFlagsAround(const ClearFlagsAround&) = delete;
  ClearFlagsAround& operator=(const ClearFlagsAround&) = delete;
};

// A decimal scale n = X - F at or below this makes the value zero. X never
// exceeds 4999, so counting fraction digits beyond kMaxFractionCount changes
// nothing and keeps n small.
constexpr std::int64_t kZeroScale = -5120;
constexpr std::int64_t kMaxFractionCount = 4999 - kZeroScale + 1;

Ext80 Scale(Ext80 m, std::int64_t n) {
  if (n == 0) return m;
  if (n <= kZeroScale)
    return Ext80::FromBits(static_cast<std::uint16_t>(m.sign_exponent() & 0x8000), 0);
  const bool divide = n < 0;
  const int p = static_cast<int>(divide ? -n : n);  // below 5120
  const Ext80& small = kPow10Small[p % 32];
  const int medium = (p / 32) % 16;
  const int large = p / 512;
  m = divide ? m / small : m * small;
  if (medium != 0) m = divide ? m / kPow10Medium[medium] : m * kPow10Medium[medium];
  if (large != 0) m = divide ? m / kPow10Large[large] : m * kPow10Large[large];
  return m;
}

}  // namespace

double TextToReal(std::string_view text, char decimal_mark) {
  ClearFlagsAround clear_flags;
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size && text[i] == ' ') ++i;

  bool negative = false;
  if (i < size && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }

  // M accumulates the digits; each product and each sum is rounded.
  const Ext80 ten = kPow10Small[1];
  Ext80 m;
  bool consumed = false;
  std::int64_t fraction_digits = 0;
  while (i < size && IsDigit(text[i])) {
    m = m * ten + Ext80::FromInt64(text[i] - '0');
    consumed = true;
    ++i;
  }
  if (i < size && text[i] == decimal_mark) {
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
