// SPDX-License-Identifier: MIT
#ifndef KESTROVA_DRIVER_NO_VALUE_H_
#define KESTROVA_DRIVER_NO_VALUE_H_

#include <cstdint>

namespace kestrova::driver {

// The answer of an operation whose value is not available or whose reading failed.
constexpr std::int32_t kNoValue = -777;
constexpr double kNoValueReal = -777.0;

}  // namespace kestrova::driver

#endif  // KESTROVA_DRIVER_NO_VALUE_H_
