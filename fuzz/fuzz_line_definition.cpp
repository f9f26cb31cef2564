// SPDX-License-Identifier: MIT
// The definition-text reader of the POSIX layer against a model built on a
// different footing (token lists), plus its contract: a text that is not valid
// changes nothing, and a valid one leaves settings that read back the same.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/posix/line_definition.h"

namespace {

using kestrova::fuzz::Escaped;
using kestrova::platform::LineDefinition;
using kestrova::platform::Parity;
using kestrova::platform::StopBits;

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Tokens separated by spaces and tabs; each must be key=value.
bool Model(const std::string& text, LineDefinition* line) {
  LineDefinition result = *line;
  std::vector<std::string> tokens;
  std::string token;
  for (char c : text + ' ') {
    if (c == ' ' || c == '\t') {
      if (!token.empty()) tokens.push_back(token);
      token.clear();
    } else {
      token += c;
    }
  }
  for (const std::string& t : tokens) {
    const std::size_t equals = t.find('=');
    if (equals == std::string::npos) return false;
    const std::string key = Lower(t.substr(0, equals));
    const std::string value = Lower(t.substr(equals + 1));
    // Numbers are decimal, nine digits at most (leading zeros allowed).
    const bool number = AllDigits(value) && value.size() <= 9;
    if (key == "baud") {
      if (!number || std::stoul(value) == 0) return false;
      result.baud = static_cast<std::uint32_t>(std::stoul(value));
    } else if (key == "parity") {
      static const char kLetters[] = "noems";
      static const Parity kParities[] = {Parity::kNone, Parity::kOdd, Parity::kEven, Parity::kMark,
                                         Parity::kSpace};
      const char* at = value.size() == 1 ? std::strchr(kLetters, value[0]) : nullptr;
      if (at == nullptr || *at == '\0') return false;
      result.parity = kParities[at - kLetters];
    } else if (key == "data") {
      if (!number || std::stoul(value) < 5 || std::stoul(value) > 8) return false;
      result.data_bits = static_cast<std::uint8_t>(std::stoul(value));
    } else if (key == "stop") {
      if (value == "1") {
        result.stop_bits = StopBits::kOne;
      } else if (value == "1.5") {
        result.stop_bits = StopBits::kOneAndHalf;
      } else if (value == "2") {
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

bool Same(const LineDefinition& a, const LineDefinition& b) {
  return a.baud == b.baud && a.data_bits == b.data_bits && a.parity == b.parity &&
         a.stop_bits == b.stop_bits;
}

std::string Show(const LineDefinition& line) {
  static const char* const kParity[] = {"n", "o", "e", "m", "s"};
  static const char* const kStop[] = {"1", "1.5", "2"};
  return "baud=" + std::to_string(line.baud) + " parity=" + kParity[static_cast<int>(line.parity)] +
         " data=" + std::to_string(line.data_bits) +
         " stop=" + kStop[static_cast<int>(line.stop_bits)];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader takes a zero-terminated text: an exact-size copy up to the
  // first NUL, so that reading past its end is caught.
  const std::size_t length = strnlen(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<char[]> text(new char[length + 1]);
  std::memcpy(text.get(), data, length);
  text[length] = '\0';
  const std::string shown = Escaped(std::string(text.get(), length));

  const LineDefinition start = {1200, 7, Parity::kEven, StopBits::kOne};
  LineDefinition line = start;
  const bool valid = kestrova::platform::ParseLineDefinition(text.get(), &line);
  LineDefinition expected = start;
  const bool expected_valid = Model(std::string(text.get(), length), &expected);
  FUZZ_CHECK(valid == expected_valid, shown + (valid ? ": accepted" : ": refused"));
  FUZZ_CHECK(Same(line, expected), shown + ": " + Show(line) + ", model " + Show(expected));
  if (!valid) return 0;

  FUZZ_CHECK(line.data_bits >= 5 && line.data_bits <= 8 && line.baud > 0 &&
                 static_cast<int>(line.parity) <= 4 && static_cast<int>(line.stop_bits) <= 2,
             shown + ": " + Show(line));
  // What was read, written out again, reads back the same from other settings.
  const std::string canonical = Show(line);
  LineDefinition again = {110, 5, Parity::kMark, StopBits::kTwo};
  FUZZ_CHECK(
      kestrova::platform::ParseLineDefinition(canonical.c_str(), &again) && Same(again, line),
      shown + ": " + canonical + " reads back as " + Show(again));
  return 0;
}
