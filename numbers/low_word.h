// SPDX-License-Identifier: MIT
#ifndef KESTROVA_NUMBERS_LOW_WORD_H_
#define KESTROVA_NUMBERS_LOW_WORD_H_

#include <cstdint>

namespace kestrova {

// The low 32 bits of a rounded number, read as a signed value: how a channel
// or an integer argument is formed (4294967297 is channel 1).
inline std::int32_t LowWord(std::int64_t value) {
  std::uint32_t low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(value));
  return low <= 0x7FFFFFFFu ? static_cast<std::int32_t>(low)
                            : static_cast<std::int32_t>(low - 0x80000000u) - 0x7FFFFFFF - 1;
}

}  // namespace kestrova

#endif  // KESTROVA_NUMBERS_LOW_WORD_H_
