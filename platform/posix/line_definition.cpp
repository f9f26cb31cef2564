#include "platform/posix/line_definition.h"

#include <cstring>

namespace kestrova::platform {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool EqualsIgnoringCase(const char* begin, const char* end, const char* word) {
  std::size_t n = std::strlen(word);
  if (static_cast<std::size_t>(end - begin) != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (Lower(begin[i]) != word[i]) return false;
  }
  return true;
}

// A decimal number of 1 to 9 digits filling [begin, end).
bool ParseNumber(const char* begin, const char* end, std::uint32_t* value) {
  if (begin == end || end - begin > 9) return false;
  std::uint32_t v = 0;
  for (const char* p = begin; p != end; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(*p - '0');
  }
  *value = v;
  return true;
}

}  // namespace

bool ParseLineDefinition(const char* text, LineDefinition* line) {
  LineDefinition result = *line;
  const char* p = text;
  for (;;) {
    while (IsBlank(*p)) ++p;
    if (*p == '\0') break;
    const char* key = p;
    while (*p != '\0' && *p != '=' && !IsBlank(*p)) ++p;
    const char* key_end = p;
    if (*p != '=') return false;
    const char* value = ++p;
    while (*p != '\0' && !IsBlank(*p)) ++p;
    const char* value_end = p;
    std::uint32_t number = 0;
    if (EqualsIgnoringCase(key, key_end, "baud")) {
      if (!ParseNumber(value, value_end, &number) || number == 0) return false;
      result.baud = number;
    } else if (EqualsIgnoringCase(key, key_end, "parity")) {
      if (value_end - value != 1) return false;
      switch (Lower(*value)) {
        case 'n': result.parity = Parity::kNone; break;
        case 'o': result.parity = Parity::kOdd; break;
        case 'e': result.parity = Parity::kEven; break;
        case 'm': result.parity = Parity::kMark; break;
        case 's': result.parity = Parity::kSpace; break;
        default: return false;
      }
    } else if (EqualsIgnoringCase(key, key_end, "data")) {
      if (!ParseNumber(value, value_end, &number) || number < 5 || number > 8) return false;
      result.data_bits = static_cast<std::uint8_t>(number);
    } else if (EqualsIgnoringCase(key, key_end, "stop")) {
      if (EqualsIgnoringCase(value, value_end, "1")) {
        result.stop_bits = StopBits::kOne;
      } else if (EqualsIgnoringCase(value, value_end, "1.5")) {
        result.stop_bits = StopBits::kOneAndHalf;
      } else if (EqualsIgnoringCase(value, value_end, "2")) {
        result.stop_bits = StopBits::kTwo;
      } else {
        return false;
      }
    } else {
      return false;
    }
  }
  *line = result;
  return true;
}

}  // namespace kestrova::platform
