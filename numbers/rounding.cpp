// SPDX-License-Identifier: MIT
#include "numbers/rounding.h"

#include "numbers/failures.h"

namespace kestrova {

std::int64_t RoundExtended(const Ext80& x) {
  Ext80FlagScope own_flags(Ext80FlagScope::OnExit::kRestoreCallers);
  std::int64_t result = 0;
  if (!x.ToInt64(&result)) RaiseInvalidOp();
  return result;
}

// A double widens exactly, so rounding the extended value is rounding the
// double itself in one step.
std::int64_t Round(double x) { return RoundExtended(Ext80::FromDouble(x)); }

float NarrowToSingle(double x) {
  Ext80FlagScope own_flags(Ext80FlagScope::OnExit::kRestoreCallers);
  const float result = Ext80::FromDouble(x).ToFloat();
  if ((Ext80::Flags() & Ext80::kOverflow) != 0) RaiseOverflow();
  return result;
}

}  // namespace kestrova
