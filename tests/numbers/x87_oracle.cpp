// SPDX-License-Identifier: MIT
#include "tests/numbers/x87_oracle.h"

#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestrova::x87 {

namespace {

using LongDouble = long double;

constexpr int kHardwareFlags = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INEXACT;

// The x87 status bits and FE_* share positions on x86; translated anyway.
unsigned ToExt80Flags(int fe) {
  unsigned flags = 0;
  if (fe & FE_INVALID) flags |= Ext80::kInvalid;
  if (fe & FE_DIVBYZERO) flags |= Ext80::kZeroDivide;
  if (fe & FE_OVERFLOW) flags |= Ext80::kOverflow;
  if (fe & FE_UNDERFLOW) flags |= Ext80::kUnderflow;
  if (fe & FE_INEXACT) flags |= Ext80::kInexact;
  return flags;
}

LongDouble ToLong(const Ext80& x) {
  unsigned char bytes[sizeof(LongDouble)] = {};
  const std::uint64_t significand = x.significand();
  const std::uint16_t sign_exponent = x.sign_exponent();
  std::memcpy(bytes, &significand, 8);
  std::memcpy(bytes + 8, &sign_exponent, 2);
  LongDouble result;
  std::memcpy(&result, bytes, sizeof result);
  return result;
}

Ext80 FromLong(LongDouble x) {
  unsigned char bytes[sizeof(LongDouble)];
  std::memcpy(bytes, &x, sizeof bytes);
  std::uint64_t significand;
  std::uint16_t sign_exponent;
  std::memcpy(&significand, bytes, 8);
  std::memcpy(&sign_exponent, bytes + 8, 2);
  return Ext80::FromBits(sign_exponent, significand);
}

LongDouble Power(int j) {
  static LongDouble table[5120];
  static bool filled[5120];
  if (!filled[j]) {
    char text[16];
    std::snprintf(text, sizeof text, "1e%d", j);
    table[j] = std::strtold(text, nullptr);
    filled[j] = true;
  }
  return table[j];
}

int FloorDivide(int a, int b) { return static_cast<int>(std::floor(static_cast<double>(a) / b)); }

bool Digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool Available() { return LDBL_MANT_DIG == 64; }

Ext80 NearestPowerOfTen(int j) { return FromLong(Power(j)); }

Digits GenerateDigits(double value) {
  Digits d;
  if (std::isnan(value)) {
    d.kind = Digits::kNaN;
    return d;
  }
  d.negative = std::signbit(value);
  if (std::isinf(value)) {
    d.kind = Digits::kInfinity;
    return d;
  }
  if (value == 0) {
    d.negative = false;
    return d;
  }
  volatile LongDouble v = std::fabs(static_cast<LongDouble>(value));
  const int e = std::ilogbl(v);
  int n = FloorDivide(e * 19728, 65536) + 1;
  const int k = 18 - n;
  const int m = std::abs(k);
  volatile LongDouble s = v;
  if (k > 0) {
    s = s * Power(m % 32);
    if (m >= 32) s = s * Power(32 * (m / 32));
  } else if (k < 0) {
    s = s / Power(m % 32);
    if (m >= 32) s = s / Power(32 * (m / 32));
  }
  volatile LongDouble s1 = std::rintl(s);
  if (s1 >= 1e18L) {
    s1 = std::rintl(s1 / 10.0L);
    ++n;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%018llu", static_cast<unsigned long long>(s1));
  std::string digits = text;
  if (digits[0] == '0') {
    digits.erase(0, 1);
    --n;
  }
  digits.erase(digits.find_last_not_of('0') + 1);
  d.exponent = n;
  d.digits = digits;
  return d;
}

std::string RealToText(double value, char decimal_mark) {
  const Digits d = GenerateDigits(value);
  if (d.kind == Digits::kNaN) return "NAN";
  std::string text = d.negative ? "-" : "";
  if (d.kind == Digits::kInfinity) return text + "INF";
  const int n = static_cast<int>(d.digits.size());
  const int x = d.exponent;
  if (n == 0) return text + "0";
  if (x > 18 || x < -3) {
    text += d.digits.substr(0, 1);
    if (n > 1) text += decimal_mark + d.digits.substr(1);
    return text + "E" + std::to_string(x - 1);
  }
  if (x <= 0) return text + "0" + decimal_mark + std::string(-x, '0') + d.digits;
  if (n <= x) return text + d.digits + std::string(x - n, '0');
  return text + d.digits.substr(0, x) + decimal_mark + d.digits.substr(x);
}

Outcome TextToReal(std::string_view text, char decimal_mark, double* result) {
  std::size_t i = 0;
  const std::size_t end = text.size();
  auto at = [&](std::size_t j) { return j < end ? text[j] : '\0'; };
  while (at(i) == ' ' && i < end) ++i;
  const bool negative = i < end && text[i] == '-';
  if (i < end && (text[i] == '-' || text[i] == '+')) ++i;
  std::feclearexcept(FE_ALL_EXCEPT);
  volatile LongDouble m = 0;
  const std::size_t start = i;
  long fraction = 0;
  while (i < end && Digit(text[i])) m = m * 10.0L, m = m + (text[i++] - '0');
  if (i < end && text[i] == decimal_mark) {
    ++i;
    while (i < end && Digit(text[i])) m = m * 10.0L, m = m + (text[i++] - '0'), ++fraction;
  }
  if (i == start) return Outcome::kConvertError;
  long x = 0;
  if (i < end && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool minus = i < end && text[i] == '-';
    if (i < end && (text[i] == '-' || text[i] == '+')) ++i;
    while (i < end && Digit(text[i]) && x < 500) x = x * 10 + (text[i++] - '0');
    if (minus) x = -x;
  }
  while (i < end && text[i] == ' ') ++i;
  if (i != end) return Outcome::kConvertError;
  const long n = x - fraction;
  volatile LongDouble v = m;
  if (n <= -5120) {
    v = 0;
  } else if (n != 0) {
    const long a = std::labs(n);
    const int steps[3] = {static_cast<int>(a % 32), static_cast<int>(32 * ((a / 32) % 16)),
                          static_cast<int>(512 * (a / 512))};
    for (int s = 0; s < 3; ++s) {
      if (s > 0 && steps[s] == 0) continue;
      v = n > 0 ? v * Power(steps[s]) : v / Power(steps[s]);
    }
  }
  if (negative) v = -v;
  if (std::fetestexcept(FE_OVERFLOW)) return Outcome::kConvertError;
  std::feclearexcept(FE_ALL_EXCEPT);
  volatile double d = static_cast<double>(v);
  const bool overflow = std::fetestexcept(FE_OVERFLOW) != 0;
  std::feclearexcept(FE_ALL_EXCEPT);
  if (overflow) return Outcome::kOverflow;
  *result = d;
  return Outcome::kValue;
}

#define KESTROVA_X87_BINARY(Name, op)                          \
  Result Name(const Ext80& a, const Ext80& b) {                \
    volatile LongDouble x = ToLong(a), y = ToLong(b);          \
    std::feclearexcept(FE_ALL_EXCEPT);                         \
    volatile LongDouble z = x op y;                            \
    Result r;                                                  \
    r.flags = ToExt80Flags(std::fetestexcept(kHardwareFlags)); \
    r.value = FromLong(z);                                     \
    return r;                                                  \
  }
KESTROVA_X87_BINARY(Multiply, *)
KESTROVA_X87_BINARY(Divide, /)
KESTROVA_X87_BINARY(Add, +)
KESTROVA_X87_BINARY(Subtract, -)
#undef KESTROVA_X87_BINARY

Result FromDouble(double d) {
  volatile double x = d;
  std::feclearexcept(FE_ALL_EXCEPT);
  volatile LongDouble z = x;
  Result r;
  r.flags = ToExt80Flags(std::fetestexcept(kHardwareFlags));
  r.value = FromLong(z);
  return r;
}

Narrowed ToDouble(const Ext80& a) {
  volatile LongDouble x = ToLong(a);
  std::feclearexcept(FE_ALL_EXCEPT);
  volatile double z = static_cast<double>(x);
  Narrowed r;
  r.flags = ToExt80Flags(std::fetestexcept(kHardwareFlags));
  const double copy = z;
  std::memcpy(&r.bits, &copy, 8);
  return r;
}

Narrowed ToFloat(const Ext80& a) {
  volatile LongDouble x = ToLong(a);
  std::feclearexcept(FE_ALL_EXCEPT);
  volatile float z = static_cast<float>(x);
  Narrowed r;
  r.flags = ToExt80Flags(std::fetestexcept(kHardwareFlags));
  const float copy = z;
  std::uint32_t bits;
  std::memcpy(&bits, &copy, 4);
  r.bits = bits;
  return r;
}

Narrowed ToInt64(const Ext80& a) {
  volatile LongDouble x = ToLong(a);
  std::feclearexcept(FE_ALL_EXCEPT);
  volatile long long z = std::llrintl(x);
  Narrowed r;
  r.flags = ToExt80Flags(std::fetestexcept(kHardwareFlags));
  r.bits = static_cast<std::uint64_t>(z);
  return r;
}

}  // namespace kestrova::x87
