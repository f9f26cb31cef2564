// SPDX-License-Identifier: MIT
#ifndef KESTROVA_TESTS_NUMBERS_SAME_BITS_H_
#define KESTROVA_TESTS_NUMBERS_SAME_BITS_H_

#include "numbers/ext80.h"

namespace kestrova {

// The same encoding: +0 and -0 differ, and NaNs compare by their bits. This is
// how the tests hold a result against the hardware's or a known value.
inline bool SameBits(const Ext80& a, const Ext80& b) {
  return a.sign_exponent() == b.sign_exponent() && a.significand() == b.significand();
}

}  // namespace kestrova

#endif  // KESTROVA_TESTS_NUMBERS_SAME_BITS_H_
