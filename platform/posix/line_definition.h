// SPDX-License-Identifier: MIT
#ifndef KESTROVA_PLATFORM_POSIX_LINE_DEFINITION_H_
#define KESTROVA_PLATFORM_POSIX_LINE_DEFINITION_H_

#include <cstdint>

namespace kestrova::platform {

enum class Parity : std::uint8_t { kNone, kOdd, kEven, kMark, kSpace };
enum class StopBits : std::uint8_t { kOne, kOneAndHalf, kTwo };

// The line settings a definition text can set.
struct LineDefinition {
  std::uint32_t baud;
  std::uint8_t data_bits;
  Parity parity;
  StopBits stop_bits;
};

// Reads a definition text of blank-separated keys, as the Windows builder of
// device control blocks reads it: "baud=B parity=n|e|o|m|s data=5..8
// stop=1|1.5|2", keys and letters in any case, any subset in any order.
// Updates *line only when the whole text is valid; false otherwise.
bool ParseLineDefinition(const char* text, LineDefinition* line);

}  // namespace kestrova::platform

#endif  // KESTROVA_PLATFORM_POSIX_LINE_DEFINITION_H_
