// SPDX-License-Identifier: MIT
#ifndef KESTROVA_TESTS_NUMBERS_X87_ORACLE_H_
#define KESTROVA_TESTS_NUMBERS_X87_ORACLE_H_

// A second implementation of the number conversions on this machine's x87
// unit (GCC's long double with its 64-bit significand, the default control
// word: extended precision, rounding to nearest). It follows the same steps as
// the product code and serves as the reference of the differential checks.

#include <cstdint>
#include <string>
#include <string_view>

#include "numbers/ext80.h"

namespace kestrova::x87 {

// False where long double is not the x87 extended format; every check that
// uses the oracle is skipped there.
bool Available();

// The hardware's bits of the extended value nearest 10^j (from strtold).
kestrova::Ext80 NearestPowerOfTen(int j);

struct Digits {
  enum Kind { kNumber, kInfinity, kNaN } kind = kNumber;
  bool negative = false;
  int exponent = 0;
  std::string digits;
};

Digits GenerateDigits(double value);
std::string RealToText(double value, char decimal_mark);

enum class Outcome { kValue, kConvertError, kOverflow };
Outcome TextToReal(std::string_view text, char decimal_mark, double* result);

// One operation on the hardware: the result and the exception flags it raised
// (positioned as Ext80's flags; the denormal-operand flag is left out).
struct Result {
  kestrova::Ext80 value;
  unsigned flags = 0;
};
Result Multiply(const kestrova::Ext80& a, const kestrova::Ext80& b);
Result Divide(const kestrova::Ext80& a, const kestrova::Ext80& b);
Result Add(const kestrova::Ext80& a, const kestrova::Ext80& b);
Result Subtract(const kestrova::Ext80& a, const kestrova::Ext80& b);
Result FromDouble(double d);
// Conversions out of the extended format: the result bits in `bits`.
struct Narrowed {
  std::uint64_t bits = 0;
  unsigned flags = 0;
};
Narrowed ToDouble(const kestrova::Ext80& a);
Narrowed ToFloat(const kestrova::Ext80& a);
Narrowed ToInt64(const kestrova::Ext80& a);

}  // namespace kestrova::x87

#endif  // KESTROVA_TESTS_NUMBERS_X87_ORACLE_H_
