// SPDX-License-Identifier: MIT
// The reading cut out of a reply line, for both channels and any other, against
// a model written from the field rules: the pH field is the five bytes around
// the first "." when at least four bytes precede it, the millivolt field bytes
// 5 to 8; only "." "/" and digits are kept; a kept text converts when it has a
// digit, no "/" and at most one "."; a "-" before the field's first digit and
// its "." makes the reading negative. The value is the double nearest to the
// decimal text (the C library's correctly rounded strtod).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "driver/meter_reading.h"
#include "fuzz/fuzz_check.h"

namespace {

using kestrova::fuzz::Escaped;

std::optional<double> Model(std::string_view reply, std::int32_t channel) {
  std::string_view field;
  if (channel == 0) {
    const std::size_t point = reply.find('.');
    if (point != std::string_view::npos && point + 1 > 4) field = reply.substr(point - 2, 5);
  } else if (channel == 1) {
    if (reply.size() >= 5) field = reply.substr(4, 4);
  } else {
    return std::nullopt;
  }
  std::string kept;
  for (unsigned char c : field) {
    if (c >= 46 && c <= 57) kept += static_cast<char>(c);
  }
  std::size_t points = 0, digits = 0;
  for (char c : kept) {
    if (c == '/') return std::nullopt;
    if (c == '.') ++points;
    if (c >= '0' && c <= '9') ++digits;
  }
  if (points > 1 || digits == 0) return std::nullopt;
  double value = std::strtod(kept.c_str(), nullptr);
  const std::size_t minus = field.find('-');
  const std::size_t first = field.find_first_of("0123456789.");
  if (minus != std::string_view::npos && minus < first) value = -value;
  return value;
}

std::string Show(const std::optional<double>& value) {
  if (!value) return "no reading";
  std::uint64_t bits;
  std::memcpy(&bits, &*value, sizeof bits);
  char text[48];
  std::snprintf(text, sizeof text, "%.17g (0x%016llx)", *value,
                static_cast<unsigned long long>(bits));
  return text;
}

bool Same(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::memcmp(&*a, &*b, sizeof(double)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reply as the serial unit returns it holds at most 255 bytes; longer
  // texts are read the same way and are tried too.
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  // The channel numbers a command line can reach, besides 0 and 1.
  static const std::int32_t kChannels[] = {0, 1, 2, -1, INT32_MIN, INT32_MAX};
  for (std::int32_t channel : kChannels) {
    const std::optional<double> got = kestrova::driver::ReadingFromReply(reply, channel);
    const std::optional<double> want = Model(reply, channel);
    FUZZ_CHECK(Same(got, want), Escaped(reply) + " channel " + std::to_string(channel) + ": " +
                                    Show(got) + ", model " + Show(want));
  }
  return 0;
}
