// SPDX-License-Identifier: MIT
#ifndef KESTROVA_NUMBERS_TEXT_TO_REAL_H_
#define KESTROVA_NUMBERS_TEXT_TO_REAL_H_

#include <string_view>

#include "numbers/decimal_mark.h"

namespace kestrova {

// Converts an argument text to a real: optional spaces (0x20 only), an
// optional sign, digits with at most one decimal_mark, an optional exponent
// ("E" or "e", optional sign, digits; reading stops once it reaches 500),
// optional spaces, nothing else. The value is accumulated and scaled in the
// extended format, each step rounded to nearest even, then rounded once to a
// double. The decimal mark is asked for only when a byte follows the integer
// digits.
//
// Fails through RaiseConvertError(text) when the text is not a number or the
// extended format overflows, and through RaiseOverflow() when the value rounds
// beyond the largest double. Uses no floating-point hardware; the extended
// flags are clear when it returns or fails.
double TextToReal(std::string_view text, const DecimalMarkSource& decimal_mark);

}  // namespace kestrova

#endif  // KESTROVA_NUMBERS_TEXT_TO_REAL_H_
