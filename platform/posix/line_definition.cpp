// SPDX-License-Identifier: MIT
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

// The words a setting takes, and what each one sets.
template <typename Setting>
struct Word {
  const char* text;
  Setting setting;
};

constexpr Word<Parity> kParityWords[] = {{"n", Parity::kNone},
                                         {"o", Parity::kOdd},
                                         {"e", Parity::kEven},
                                         {"m", Parity::kMark},
                                         {"s", Parity::kSpace}};
constexpr Word<StopBits> kStopWords[] = {
    {"1", StopBits::kOne}, {"1.5", StopBits::kOneAndHalf}, {"2", StopBits::kTwo}};

// The setting of the word filling [begin, end), in any case; false for none.
template <typename Setting, std::size_t N>
bool LookUp(const Word<Setting> (&words)[N], const char* begin, const char* end, Setting* setting) {
  for (const Word<Setting>& word : words) {
    if (EqualsIgnoringCase(begin, end, word.text)) {
      *setting = word.setting;
      return true;
    }
  }
  return false;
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
    bool valid;
    if (EqualsIgnoringCase(key, key_end, "baud")) {
      valid = ParseNumber(value, value_end, &number) && number != 0;
      if (valid) result.baud = number;
    } else if (EqualsIgnoringCase(key, key_end, "parity")) {
      valid = LookUp(kParityWords, value, value_end, &result.parity);
    } else if (EqualsIgnoringCase(key, key_end, "data")) {
      valid = ParseNumber(value, value_end, &number) && number >= 5 && number <= 8;
      if (valid) result.data_bits = static_cast<std::uint8_t>(number);
    } else if (EqualsIgnoringCase(key, key_end, "stop")) {
      valid = LookUp(kStopWords, value, value_end, &result.stop_bits);
    } else {
      valid = false;  // an unknown key
    }
    if (!valid) return false;
  }
  *line = result;
  return true;
}

}  // namespace kestrova::platform
