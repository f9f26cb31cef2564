// SPDX-License-Identifier: MIT
#include "numbers/real_to_text.h"

#include <cassert>
#include <cstdint>
#include <cstring>

#include "numbers/ext80.h"
#include "numbers/pow10_table.h"

namespace kestrova {

namespace {

constexpr std::uint64_t kTenTo18 = 1000000000000000000ull;

// floor(a / b) for b > 0, rounding toward minus infinity for negative a.
int FloorDiv(int a, int b) {
  const int q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

// Rounds a non-negative extended value below 2^63 to the nearest integer,
// ties to even.
std::uint64_t RoundToUint(const Ext80& x) {
  std::int64_t n = 0;
  const bool in_range = x.ToInt64(&n);
  assert(in_range && n >= 0);
  (void)in_range;
  return static_cast<std::uint64_t>(n);
}

}  // namespace

DecimalForm GenerateDigits(double value) {
  DecimalForm form;
  const Ext80 x = Ext80::FromDouble(value);
  if (x.IsNaN()) {
    form.kind = DecimalForm::Kind::kNaN;
    return form;
  }
  form.negative = x.sign();
  if (x.IsInfinite()) {
    form.kind = DecimalForm::Kind::kInfinity;
    return form;
  }
  if (x.IsZero()) {
    form.negative = false;  // minus zero prints as zero
    return form;
  }

  const Ext80 magnitude = x.Abs();
  // 2^binary_exponent <= magnitude < 2^(binary_exponent + 1); a double
  // denormal counts with its own exponent, being a normal extended number.
  const int binary_exponent = magnitude.BinaryExponent();
  // 19728 / 65536 lies just below log10(2), so this estimates the decimal
  // exponent and is at most one too low (for large values) or too high (for
  // tiny ones); the two corrections below settle it.
  int decimal_exponent = FloorDiv(binary_exponent * 19728, 65536) + 1;

  // Scale so that 18 digits stand before the point: by 10^scale, in at most
  // two rounded steps, P(|scale| mod 32) and then P(32 * (|scale| div 32)).
  const int scale = 18 - decimal_exponent;
  const int steps = scale < 0 ? -scale : scale;
  assert(steps / 32 < 16);  // doubles need at most P(320)
  Ext80 scaled = magnitude;
  if (scale > 0) {
    scaled = scaled * kPow10Small[steps % 32];
    if (steps >= 32) scaled = scaled * kPow10Medium[steps / 32];
  } else if (scale < 0) {
    scaled = scaled / kPow10Small[steps % 32];
    if (steps >= 32) scaled = scaled / kPow10Medium[steps / 32];
  }
  std::uint64_t digits = RoundToUint(scaled);
  if (digits >= kTenTo18) {
    // The estimate was one too low: one digit too many. Dividing in extended
    // precision and rounding to an integer gives the same as this: the
    // quotient (below 2^58) keeps six fraction bits, which never turn a
    // tenth into a half.
    std::uint64_t q = digits / 10;
    const std::uint64_t r = digits % 10;
    if (r > 5 || (r == 5 && (q & 1) != 0)) ++q;
    digits = q;
    ++decimal_exponent;
  }

  // Exactly 18 digits, the first one possibly '0' (the estimate was one too
  // high).
  char buffer[DecimalForm::kMaxDigits];
  for (int i = DecimalForm::kMaxDigits - 1; i >= 0; --i) {
    buffer[i] = static_cast<char>('0' + digits % 10);
    digits /= 10;
  }
  int first = 0;
  if (buffer[0] == '0') {
    first = 1;
    --decimal_exponent;
  }
  assert(buffer[first] != '0');
  int end = DecimalForm::kMaxDigits;
  while (end > first && buffer[end - 1] == '0') --end;
  form.digits.assign(buffer + first, buffer + end);
  form.exponent = decimal_exponent;
  return form;
}

ShortText LayoutDecimal(const DecimalForm& form, const DecimalMarkSource& decimal_mark) {
  ShortText text;
  if (form.kind == DecimalForm::Kind::kNaN) {
    text.Append("NAN");
    return text;
  }
  if (form.negative) text.Append('-');
  if (form.kind == DecimalForm::Kind::kInfinity) {
    text.Append("INF");
    return text;
  }
  const std::string& d = form.digits;
  const int count = static_cast<int>(d.size());
  const int x = form.exponent;
  if (x >= -3 && x <= 18) {
    if (x <= 0) {
      text.Append('0');
      if (count == 0) return text;
      text.Append(decimal_mark.get());
      for (int i = 0; i < -x; ++i) text.Append('0');
      text.Append(d);
    } else {
      text.Append(std::string_view(d).substr(0, static_cast<std::size_t>(x < count ? x : count)));
      for (int i = count; i < x; ++i) text.Append('0');
      if (count > x) {
        text.Append(decimal_mark.get());
        text.Append(std::string_view(d).substr(static_cast<std::size_t>(x)));
      }
    }
    return text;
  }
  text.Append(d[0]);
  if (count > 1) {
    text.Append(decimal_mark.get());
    text.Append(std::string_view(d).substr(1));
  }
  text.Append('E');
  int power = x - 1;
  if (power < 0) {
    text.Append('-');
    power = -power;
  }
  char exponent_digits[8];
  int length = 0;
  do {
    exponent_digits[length++] = static_cast<char>('0' + power % 10);
    power /= 10;
  } while (power != 0);
  while (length > 0) text.Append(exponent_digits[--length]);
  return text;
}

ShortText RealToText(double value, const DecimalMarkSource& decimal_mark) {
  Ext80FlagScope own_flags(Ext80FlagScope::OnExit::kRestoreCallers);
  const ShortText laid_out = LayoutDecimal(GenerateDigits(value), decimal_mark);
  // Finishing: bytes 0..32 at either end go. A laid-out number never has one
  // there (the decimal mark always stands between digits); kept as a guard.
  std::string_view t = laid_out.view();
  while (!t.empty() && static_cast<unsigned char>(t.front()) <= 32) t.remove_prefix(1);
  while (!t.empty() && static_cast<unsigned char>(t.back()) <= 32) t.remove_suffix(1);
  return ShortText(t);
}

}  // namespace kestrova
