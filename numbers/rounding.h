// SPDX-License-Identifier: MIT
#ifndef KESTROVA_NUMBERS_ROUNDING_H_
#define KESTROVA_NUMBERS_ROUNDING_H_

#include <cstdint>

#include "numbers/ext80.h"

namespace kestrova {

// Rounds to the nearest 64-bit integer, a tie to the even neighbour, in one
// step on the exact value. Raises RaiseInvalidOp() when the result lies outside
// -2^63 .. 2^63-1 (-2^63 itself is allowed), and for an infinity or a NaN.
std::int64_t Round(double x);
std::int64_t RoundExtended(const Ext80& x);

// Narrows to the nearest single, a tie to even. Raises RaiseOverflow() when a
// finite magnitude rounds beyond the largest single (3.4028234663852886e38);
// below the single range the result is a denormal or zero, without failure.
// Infinities and NaNs pass through as they are (as quiet NaNs).
float NarrowToSingle(double x);

}  // namespace kestrova

#endif  // KESTROVA_NUMBERS_ROUNDING_H_
