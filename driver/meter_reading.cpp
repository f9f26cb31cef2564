// SPDX-License-Identifier: MIT
#include "driver/meter_reading.h"

#include <cassert>
#include <string>
#include <string_view>

#include "base/short_text.h"
#include "driver/no_value.h"
#include "numbers/ext80.h"
#include "numbers/low_word.h"
#include "numbers/rounding.h"
#include "ucommw32/ucommw32.h"

namespace kestrova::driver {
namespace {

using namespace std::string_view_literals;

// 9600 baud, no parity, 8 data bits, 1 stop bit; the final blank and the NUL
// byte belong to the text.
constexpr ShortText kMeterLineSettings("baud=9600 parity=n data=8 stop=1 \0"sv);
constexpr ShortText kQuery("?RD\r"sv);

constexpr std::int32_t kPhChannel = 0;
constexpr std::int32_t kMillivoltChannel = 1;

// Bytes 46..57: ".", "/" and the digits; everything else is dropped.
bool IsKept(char c) { return c >= '.' && c <= '9'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The most bytes a field holds, and so the most digits that the conversion
// sees: every bound below follows from it.
constexpr std::size_t kFieldBytes = 5;

// The part of the reply that holds the channel's value (at most kFieldBytes).
std::string_view FieldOf(std::string_view reply, std::int32_t channel) {
  if (channel == kPhChannel) {
    // Two bytes on either side of the first "."; it must have at least four
    // bytes before it.
    std::size_t dot = reply.find('.');
    if (dot == std::string_view::npos || dot < 4) return {};
    return reply.substr(dot - 2, kFieldBytes);
  }
  if (channel == kMillivoltChannel) {
    if (reply.size() < 5) return {};
    return reply.substr(4, 4);
  }
  return {};
}

// A "-" before the field's first digit and before its "." is the sign of a
// negative reading (an alkaline sample gives a negative potential).
bool IsNegative(std::string_view field) {
  for (char c : field) {
    if (c == '-') return true;
    if (IsDigit(c) || c == '.') return false;
  }
  return false;
}

// Converts the filtered text: digits with at most one ".", no "/", and at
// least one digit (a field of dashes is no reading, not zero).
std::optional<double> ConvertFiltered(std::string_view filtered) {
  // At most 5 digits: the mantissa stays below 10^5 (no overflow, and exact as
  // a double) and the fraction digits index the table of powers below.
  assert(filtered.size() <= kFieldBytes);
  std::uint32_t mantissa = 0;
  int fraction_digits = 0;
  int digits = 0;
  bool seen_point = false;
  for (char c : filtered) {
    if (c == '/') return std::nullopt;
    if (c == '.') {
      if (seen_point) return std::nullopt;
      seen_point = true;
      continue;
    }
    mantissa = mantissa * 10 + static_cast<std::uint32_t>(c - '0');
    ++digits;
    if (seen_point) ++fraction_digits;
  }
  if (digits == 0) return std::nullopt;
  // Both operands are exact doubles (at most 5 digits), so one IEEE division
  // gives the double nearest to the decimal number.
  static const double kPowersOfTen[] = {1.0, 10.0, 100.0, 1000.0, 10000.0, 100000.0};
  static_assert(sizeof kPowersOfTen / sizeof kPowersOfTen[0] == kFieldBytes + 1);
  return static_cast<double>(mantissa) / kPowersOfTen[fraction_digits];
}

}  // namespace

std::optional<double> ReadingFromReply(std::string_view reply, std::int32_t channel) {
  std::string_view field = FieldOf(reply, channel);
  std::string filtered;
  for (char c : field) {
    if (IsKept(c)) filtered += c;
  }
  std::optional<double> value = ConvertFiltered(filtered);
  if (value && IsNegative(field)) *value = -*value;
  return value;
}

ShortText ExchangeWithMeter(ucommw32::Unit& unit, bool send_query) {
  unit.PortSettings = kMeterLineSettings;
  ucommw32::OpenPort(unit);
  if (send_query) ucommw32::SendText(unit, kQuery);
  ShortText reply = ucommw32::ReadReply(unit);
  ucommw32::ClosePort(unit);
  return reply;
}

double ead(ucommw32::Unit& unit, std::int32_t channel) {
  // Other channels send nothing but still wait for a line of the meter's own.
  ShortText reply = ExchangeWithMeter(unit, channel == kPhChannel || channel == kMillivoltChannel);
  if (channel < kPhChannel || channel > kMillivoltChannel) return kNoValueReal;
  return ReadingFromReply(reply.view(), channel).value_or(kNoValueReal);
}

std::int32_t ea(ucommw32::Unit& unit, std::int32_t channel) {
  if (channel != kPhChannel && channel != kMillivoltChannel) return kNoValue;
  double reading = ead(unit, channel);
  std::int64_t rounded;
  if (channel == kPhChannel) {
    // The product is formed in extended precision, as the floating-point mode
    // of the program computes it.
    rounded = RoundExtended(Ext80::FromDouble(reading) * Ext80::FromInt64(100));
  } else {
    rounded = Round(reading);
  }
  return LowWord(rounded);
}

}  // namespace kestrova::driver
