// SPDX-License-Identifier: MIT
#ifndef KESTROVA_NUMBERS_REAL_TO_TEXT_H_
#define KESTROVA_NUMBERS_REAL_TO_TEXT_H_

#include <string>

#include "base/short_text.h"
#include "numbers/decimal_mark.h"

namespace kestrova {

// The decimal form of a real: 0.d1d2...dn * 10^exponent, with at most 18
// digits, d1 never '0' and no trailing '0'; no digits for zero. Infinity and
// NaN are markers instead of digits (a NaN is never negative).
struct DecimalForm {
  enum class Kind { kNumber, kInfinity, kNaN };
  static constexpr int kMaxDigits = 18;

  Kind kind = Kind::kNumber;
  bool negative = false;
  int exponent = 0;    // the decimal exponent
  std::string digits;  // ASCII digits, empty for zero

  friend bool operator==(const DecimalForm& a, const DecimalForm& b) {
    return a.kind == b.kind && a.negative == b.negative && a.exponent == b.exponent &&
           a.digits == b.digits;
  }
  friend bool operator!=(const DecimalForm& a, const DecimalForm& b) { return !(a == b); }
};

// Digit generation: scales the value, widened to the extended format, by
// extended powers of ten so that 18 digits stand before the point, and rounds
// to an integer; every step rounds to 64 significant bits, to nearest even. The
// digits are therefore those of the exact value rounded to 18 digits for
// nearly every value, but it is these roundings that decide.
DecimalForm GenerateDigits(double value);

// Layout: fixed notation for -3 <= exponent <= 18, scientific otherwise ("1.5E20",
// "1E-5": no '+', no leading zeros in the exponent); "INF", "-INF", "NAN". The
// decimal mark is asked for only when the text has a fraction.
ShortText LayoutDecimal(const DecimalForm& form, const DecimalMarkSource& decimal_mark);

// The printed text of a real result: at most 25 bytes. Reads no state, has no
// effect (the extended flags are left as they were).
ShortText RealToText(double value, const DecimalMarkSource& decimal_mark);

}  // namespace kestrova

#endif  // KESTROVA_NUMBERS_REAL_TO_TEXT_H_
