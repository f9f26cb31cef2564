// SPDX-License-Identifier: MIT
// The meter reading: which field of the reply each channel reads, and the
// exchange on the port that every reading makes.

#include "driver/meter_reading.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/unit/fake_serial.h"
#include "ucommw32/ucommw32.h"

namespace kestrova::driver {
namespace {

using namespace std::string_view_literals;

struct FieldCase {
  const char* reply;
  int channel;
  std::optional<double> reading;
};

std::string Describe(const FieldCase& c) {
  return std::string("reply \"") + c.reply + "\" channel " + std::to_string(c.channel);
}

TEST(ReadingFromReply, CutsAndConvertsTheField) {
  const FieldCase cases[] = {
      // pH: two bytes on either side of the first ".", at position 5 or later.
      {"MES +123 07.01", 0, 7.01},
      {"abcd07.01", 0, 7.01},          // bytes 5 to 9 are 07.01
      {"ab12.3 ", 0, 12.3},            // first "." at position 5, field "12.3 "
      {"abc7.01", 0, 7.01},            // first "." at position 5, field "c7.01"
      {"abc.01234", 0, std::nullopt},  // first "." at position 4
      {"no dot here", 0, std::nullopt},
      {"", 0, std::nullopt},
      {"abcd9.5", 0, 9.5},              // the reply ends inside the field
      {"xxxxx1.2.3", 0, std::nullopt},  // a second "."
      {"xxxx1/.23", 0, std::nullopt},   // a "/"
      {"xxxx 5.", 0, 5.0},
      {"xxxx  .5", 0, 0.5},
      {"xxxx-1.23", 0, -1.23},  // a leading minus is the reading's sign
      {"xxxx1-.23", 0, 1.23},   // a minus after a digit is dropped
      // A field without any digit is no reading (dashes of an over-range).
      {"xxxx--.--", 0, std::nullopt},
      {"xxxx  .ab", 0, std::nullopt},
      // Millivolts: bytes 5 to 8.
      {"MES +123 07.01", 1, 123.0},
      {"MES -123 07.01", 1, -123.0},
      {"MES -045", 1, -45.0},
      {"abcd12.5", 1, 12.5},
      {"abcd13.5", 1, 13.5},
      {"abcd7", 1, 7.0},          // fewer than 4 bytes left
      {"abcd", 1, std::nullopt},  // 4 bytes or fewer
      {"abcd    ", 1, std::nullopt},
      {"abcd 1-2", 1, 12.0},
      {"abcd----", 1, std::nullopt},
      {"MES +123 07.01", 2, std::nullopt},
      {"MES +123 07.01", -1, std::nullopt},
  };
  for (const FieldCase& c : cases) {
    std::optional<double> got = ReadingFromReply(c.reply, c.channel);
    ASSERT_EQ(got.has_value(), c.reading.has_value()) << Describe(c);
    if (got) {
      EXPECT_EQ(*got, *c.reading) << Describe(c);
    }
  }
}

TEST(ReadingFromReply, GivesTheNearestDouble) {
  // 7.01 is not exact in binary: the reading must be the double nearest to it.
  EXPECT_EQ(*ReadingFromReply("xxxx07.01", 0), 7.01);
  EXPECT_EQ(*ReadingFromReply("xxxx99.99", 0), 99.99);
  EXPECT_EQ(*ReadingFromReply("xxxx00.07", 0), 0.07);
}

class ExchangeTest : public ::testing::Test {
 protected:
  // A new run: a new script of the port, and the serial unit's state as a run
  // makes it.
  void SetUp() override {
    unit_ = ucommw32::Unit();
    fake_serial::Install(fake_serial::Port());
  }
  // The meter answers the query 3 ms after it went out.
  void MeterAnswers(const std::string& line) { fake_serial::AnswerWith(line); }
  const fake_serial::Port& Port() { return fake_serial::Current(); }

  ucommw32::Unit unit_;
};

TEST_F(ExchangeTest, ReadsThePhOnTheUnitsPort) {
  MeterAnswers("MES -045 07.01\r\n");
  unit_.PortName = ShortText("com4:");
  EXPECT_EQ(ead(unit_, 0), 7.01);
  EXPECT_EQ(Port().opened_name, "com4:");
  EXPECT_EQ(Port().written, "?RD\r");
  EXPECT_EQ(Port().definition, "baud=9600 parity=n data=8 stop=1 ");
  EXPECT_EQ(unit_.PortSettings.view(), "baud=9600 parity=n data=8 stop=1 \0"sv);
  EXPECT_EQ(Port().calls.back(), "close");
}

struct ScaledCase {
  std::string line;
  int channel;
  std::int32_t expected;
};

TEST_F(ExchangeTest, EaScalesAndRounds) {
  const ScaledCase cases[] = {
      {"xxxx07.01\r", 0, 701},    {"xxxx04.01\r", 0, 401},  {"xxxx10.04\r", 0, 1004},
      {"xxxx00.29\r", 0, 29},     {"xxxx-1.23\r", 0, -123}, {"abcd-123\r", 1, -123},
      {"abcd12.5\r", 1, 12},      {"abcd13.5\r", 1, 14},    {"abcd0999\r", 1, 999},
      {"xxxx--.--\r", 0, -77700}, {"\r", 0, -77700},        {"abc\r", 1, -777},
  };
  for (const ScaledCase& c : cases) {
    SetUp();
    MeterAnswers(c.line);
    EXPECT_EQ(ea(unit_, c.channel), c.expected) << c.line;
  }
}

TEST_F(ExchangeTest, EveryPhValueWithTwoDecimalsScalesExactly) {
  // The product with 100 is formed in extended precision; it must land on the
  // written digits for every field the meter can send.
  for (int hundredths = 0; hundredths <= 9999; ++hundredths) {
    char line[32];  // room for any int, as the compiler cannot see the range
    std::snprintf(line, sizeof line, "xxxx%02d.%02d\r", hundredths / 100, hundredths % 100);
    SetUp();
    MeterAnswers(line);
    ASSERT_EQ(ea(unit_, 0), hundredths) << line;
  }
}

TEST_F(ExchangeTest, OtherChannelsOfEaDoNotTouchThePort) {
  MeterAnswers("xxxx07.01\r");
  EXPECT_EQ(ea(unit_, 2), -777);
  EXPECT_EQ(ea(unit_, -1), -777);
  EXPECT_EQ(ea(unit_, 11), -777);
  EXPECT_TRUE(Port().calls.empty());
}

TEST_F(ExchangeTest, OtherChannelsOfEadSendNothingButWaitForALine) {
  unit_.PortSettings = ShortText("leftover");
  EXPECT_EQ(ead(unit_, 2), -777.0);
  EXPECT_EQ(Port().written, "");
  EXPECT_EQ(Port().calls.front(), "open");
  EXPECT_EQ(Port().calls.back(), "close");
  EXPECT_GT(Port().now, 1000u);  // the whole reply time-out
  EXPECT_EQ(unit_.PortSettings.size(), 34u);

  SetUp();
  fake_serial::ArriveAt(100, "xxxx07.01\r");  // a line of the meter's own still ends the wait
  EXPECT_EQ(ead(unit_, -1), -777.0);
  EXPECT_LT(Port().now, 1000u);
}

TEST_F(ExchangeTest, ASilentMeterGivesNoValueAfterTheTimeOut) {
  EXPECT_EQ(ead(unit_, 0), -777.0);
  EXPECT_GT(Port().now, 1000u);
  SetUp();
  EXPECT_EQ(ea(unit_, 0), -77700);
  SetUp();
  EXPECT_EQ(ea(unit_, 1), -777);
}

TEST_F(ExchangeTest, APortThatCannotBeOpenedGivesNoValue) {
  fake_serial::Port port;
  port.opening_fails = true;
  fake_serial::Install(port);
  MeterAnswers("xxxx07.01\r");
  EXPECT_EQ(ea(unit_, 0), -77700);
}

// The rest of a reply that an earlier run asked for, still on its way when
// this run opens the port, and the meter's answer to this run's query after
// it: the reading is this run's value or NoValue, never one cut from the tail.
TEST_F(ExchangeTest, TheTailOfAnEarlierReplyIsNeverTheReading) {
  struct TailCase {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::string>> tail;  // tick, bytes
    std::int32_t ph;
    std::int32_t mv;
  };
  // The tail of "MES -123 07.01\r" (at 1 ms a byte, in bursts 16 ms apart,
  // at 120 ms a byte); this run's meter shows 04.00 and +045. The line is
  // one queue: the answer comes after the tail, and the slow tail's line is
  // dropped for its gaps before the answer is read.
  const TailCase cases[] = {
      {"a steady tail is waited out", {{1, "07.01\r"}}, 400, 45},
      {"a steady tail in bursts", {{1, "3 0"}, {17, "7.0"}, {33, "1\r"}}, 400, 45},
      {"a slow tail",
       {{0, "3"},
        {120, " "},
        {240, "0"},
        {360, "7"},
        {480, "."},
        {600, "0"},
        {720, "1"},
        {840, "\r"}},
       400,
       45},
  };
  for (const TailCase& c : cases) {
    for (int channel : {0, 1}) {
      SetUp();
      for (const auto& [tick, bytes] : c.tail) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          fake_serial::ArriveAt(tick + static_cast<std::uint32_t>(i), bytes.substr(i, 1));
        }
      }
      MeterAnswers("MES +045 04.00\r");
      EXPECT_EQ(ea(unit_, channel), channel == 0 ? c.ph : c.mv)
          << c.name << ", channel " << channel;
    }
  }
}

TEST_F(ExchangeTest, ALineThatNeverFallsQuietGivesNoValueAfterTheTimeOut) {
  for (int channel : {0, 1}) {
    SetUp();
    // "xxxx07.01\r" over and over, a byte every 10 ms, past the time-out.
    const std::string line = "xxxx07.01\r";
    for (std::uint32_t tick = 0; tick < 1200; tick += 10) {
      fake_serial::ArriveAt(tick, line.substr(tick / 10 % line.size(), 1));
    }
    EXPECT_EQ(ea(unit_, channel), channel == 0 ? -77700 : -777);
    EXPECT_GT(Port().now, 1000u);
    EXPECT_LT(Port().now, 1100u);
  }
}

}  // namespace
}  // namespace kestrova::driver
