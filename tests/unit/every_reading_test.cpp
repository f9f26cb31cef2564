// SPDX-License-Identifier: MIT
// Every value that a reading can give, through the whole chain that a reply
// takes: the reply line on the port, the field cut out and converted, `ead`,
// `ea` and `stdeas`, and the printed text of the two reals, each held against
// this machine's x87 unit. The meter shows a pH field of five bytes (two
// digits, ".", two digits; "-" in place of the first digit below zero) and a
// millivolt field of a sign and three digits: each field it can show is tried.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/meter_reading.h"
#include "driver/std_entries.h"
#include "numbers/real_to_text.h"
#include "tests/numbers/x87_oracle.h"
#include "tests/unit/fake_serial.h"
#include "ucommw32/ucommw32.h"

namespace kestrova::driver {
namespace {

std::uint64_t BitsOf(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

std::uint32_t BitsOf(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// What the hardware gives for a reading: the real of the field's text (the
// digits and "." only, the sign applied after), the integer of `ea` (the
// reading, times 100 on channel 0, in the extended format, rounded to an
// integer, its low 32 bits), the single of `stdeas`, and the printed texts.
struct Expected {
  double reading;
  std::int32_t integer;
  std::uint32_t single_bits;
  std::string reading_text, single_text;
};

Expected FromHardware(const std::string& field, bool scaled) {
  std::string filtered;
  bool negative = false;
  for (char c : field) {
    if (c == '-') negative = true;
    if (c == '.' || (c >= '0' && c <= '9')) filtered += c;
  }
  Expected e;
  EXPECT_EQ(x87::TextToReal(filtered, '.', &e.reading), x87::Outcome::kValue) << field;
  if (negative) e.reading = -e.reading;
  Ext80 value = x87::FromDouble(e.reading).value;
  if (scaled) value = x87::Multiply(value, x87::FromDouble(100.0).value).value;
  e.integer = static_cast<std::int32_t>(static_cast<std::uint32_t>(x87::ToInt64(value).bits));
  e.single_bits = static_cast<std::uint32_t>(x87::ToFloat(x87::FromDouble(e.reading).value).bits);
  float single;
  std::memcpy(&single, &e.single_bits, sizeof single);
  e.reading_text = x87::RealToText(e.reading, '.');
  e.single_text = x87::RealToText(static_cast<double>(single), '.');
  return e;
}

class EveryReadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x87::Available()) GTEST_SKIP() << "long double is not the x87 extended format here";
  }

  // One exchange with a meter that answers the query with `reply`, 3 ms
  // after it (bytes there before the query would be an earlier exchange's).
  static void MeterAnswers(const std::string& reply) {
    fake_serial::Install(fake_serial::Port());
    fake_serial::AnswerWith(reply + "\r");
  }

  // The reply through each of the three readings, each its own exchange, and
  // the reply parsing alone; the failures name the reply, and stop the loop
  // after a few.
  static void Check(const std::string& reply, std::int32_t channel, const std::string& field,
                    const Expected& e, int* failures) {
    const std::uint64_t parsed = BitsOf(ReadingFromReply(reply, channel).value_or(-777.0));
    // Each reading in a run of its own, with the serial unit's state of a run.
    MeterAnswers(reply);
    ucommw32::Unit for_ead;
    const double real = ead(for_ead, channel);
    MeterAnswers(reply);
    ucommw32::Unit for_ea;
    const std::int32_t integer = ea(for_ea, channel);
    MeterAnswers(reply);
    ucommw32::Unit for_stdeas;
    float single;
    {
      const DeliverableTexts texts;
      const LentToStdEntries lent(for_stdeas, texts);  // as the dispatcher lends it
      single = stdeas(channel);
    }
    const std::string real_text = RealToText(real, '.').str();
    const std::string single_text = RealToText(static_cast<double>(single), '.').str();
    const bool same = parsed == BitsOf(e.reading) && BitsOf(real) == BitsOf(e.reading) &&
                      integer == e.integer && BitsOf(single) == e.single_bits &&
                      real_text == e.reading_text && single_text == e.single_text;
    if (!same && ++*failures <= 10) {
      ADD_FAILURE() << "reply \"" << reply << "\" channel " << channel << " (field \"" << field
                    << "\"): parsed " << std::hexfloat
                    << ReadingFromReply(reply, channel).value_or(-777.0) << ", ead " << real
                    << " \"" << real_text << "\", ea " << std::dec << integer << ", stdeas "
                    << std::hexfloat << single << " \"" << single_text << "\"; x87: " << e.reading
                    << " \"" << e.reading_text << "\", " << std::dec << e.integer
                    << ", single bits " << std::hex << e.single_bits << " \"" << e.single_text
                    << "\"";
    }
  }
};

TEST_F(EveryReadingTest, EveryPhFieldThroughEveryReading) {
  int failures = 0;
  // -9.99 to 99.99 in hundredths: "-9.99" .. "-0.01", "00.00" .. "99.99".
  for (int hundredths = -999; hundredths <= 9999; ++hundredths) {
    char field[16];
    if (hundredths < 0) {
      std::snprintf(field, sizeof field, "-%d.%02d", -hundredths / 100, -hundredths % 100);
    } else {
      std::snprintf(field, sizeof field, "%02d.%02d", hundredths / 100, hundredths % 100);
    }
    const Expected e = FromHardware(field, true);
    // The digits written are the integer of `ea`, and the hardware agrees.
    ASSERT_EQ(e.integer, hundredths) << field;
    Check(std::string("MES +123 ") + field, 0, field, e, &failures);
  }
  EXPECT_EQ(failures, 0);
}

TEST_F(EveryReadingTest, EveryMillivoltFieldThroughEveryReading) {
  int failures = 0;
  for (int millivolts = -999; millivolts <= 999; ++millivolts) {
    char field[16];
    std::snprintf(field, sizeof field, "%+04d", millivolts);
    const Expected e = FromHardware(field, false);
    ASSERT_EQ(e.integer, millivolts) << field;
    Check(std::string("MES ") + field + " 07.01", 1, field, e, &failures);
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace kestrova::driver
