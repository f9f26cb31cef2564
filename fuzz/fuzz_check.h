// SPDX-License-Identifier: MIT
#ifndef KESTROVA_FUZZ_FUZZ_CHECK_H_
#define KESTROVA_FUZZ_FUZZ_CHECK_H_

// What a fuzz target does when a property fails: print what differed and
// abort, which libFuzzer records as a crash together with the input.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kestrova::fuzz {

// Bytes as a C-escaped literal, so that a report shows control bytes.
inline std::string Escaped(std::string_view bytes) {
  std::string out = "\"";
  for (char c : bytes) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b == '"' || b == '\\') {
      out += '\\';
      out += c;
    } else if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  return out + "\"";
}

[[noreturn]] inline void Fail(const char* file, int line, const char* condition,
                              const std::string& detail) {
  std::fprintf(stderr, "\n%s:%d: property failed: %s\n%s\n", file, line, condition, detail.c_str());
  std::abort();
}

}  // namespace kestrova::fuzz

#define FUZZ_CHECK(condition, detail)                                                   \
  do {                                                                                  \
    if (!(condition)) ::kestrova::fuzz::Fail(__FILE__, __LINE__, #condition, (detail)); \
  } while (0)

#endif  // KESTROVA_FUZZ_FUZZ_CHECK_H_
