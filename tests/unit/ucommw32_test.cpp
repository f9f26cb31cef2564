// SPDX-License-Identifier: MIT
// The serial unit against a scripted port: what OpenPort configures, and how
// ReadReply collects a line against its deadline.

#include "ucommw32/ucommw32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/std_entries.h"
#include "tests/unit/fake_serial.h"

namespace kestrova {
namespace {

using namespace std::string_view_literals;

using fake_serial::ArriveAt;
using fake_serial::Current;

class SerialUnitTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_serial::Install(fake_serial::Port()); }
  // A new run: a new script of the port, and the unit's state as a run makes it.
  void Script(std::uint32_t start_tick, std::uint32_t ms_per_poll = 1) {
    fake_serial::Port port;
    port.start_tick = start_tick;
    port.ms_per_poll = ms_per_poll;
    fake_serial::Install(port);
    unit_ = ucommw32::Unit();
  }
  std::uint32_t Elapsed() const { return Current().now - Current().start_tick; }

  ucommw32::Unit unit_;
};

TEST_F(SerialUnitTest, OpenPortAppliesTheDefaults) {
  ucommw32::OpenPort(unit_);
  const fake_serial::Port& port = Current();
  EXPECT_EQ(port.opened_name, "Com1:");
  EXPECT_EQ(port.definition, "baud=1200 parity=e data=7 stop=1");
  EXPECT_EQ(port.in_queue, 256u);
  EXPECT_EQ(port.out_queue, 256u);
  const std::uint32_t expected[5] = {0, 0, 1000, 0, 1000};
  EXPECT_TRUE(std::equal(expected, expected + 5, port.timeouts));
  EXPECT_EQ(port.calls, (std::vector<std::string>{"open", "setup", "getstate", "build", "setstate",
                                                  "timeouts"}));
}

TEST_F(SerialUnitTest, DefinitionTextStopsAtTheFirstNulByte) {
  unit_.PortSettings = ShortText("baud=9600 parity=n data=8 stop=1 \0"sv);
  unit_.PortName = ShortText("com3:");
  ucommw32::OpenPort(unit_);
  EXPECT_EQ(Current().definition, "baud=9600 parity=n data=8 stop=1 ");
  EXPECT_EQ(Current().opened_name, "com3:");
}

TEST_F(SerialUnitTest, AFailedOpeningStillRunsEveryStepAndReadsNothing) {
  fake_serial::Port port;
  port.opening_fails = true;
  fake_serial::Install(port);
  ArriveAt(0, "12.34\r");
  ucommw32::OpenPort(unit_);
  ucommw32::SendText(unit_, ShortText("?RD\r"));
  EXPECT_EQ(ucommw32::BytesWaiting(unit_), 0);
  EXPECT_EQ(ucommw32::ReadReply(unit_).str(), "");
  ucommw32::ClosePort(unit_);
  EXPECT_EQ(Current().calls, (std::vector<std::string>{"open", "setup", "getstate", "build",
                                                       "setstate", "timeouts", "write", "close"}));
  EXPECT_EQ(Current().written, "");
  EXPECT_GT(Elapsed(), 1000u);
}

TEST_F(SerialUnitTest, SendTextWritesNulBytesToo) {
  ucommw32::OpenPort(unit_);
  ucommw32::SendText(unit_, ShortText("a\0b"sv));
  EXPECT_EQ(Current().written, std::string("a\0b", 3));
}

// One script per row: what arrives, and what ReadReply answers.
struct ReplyCase {
  const char* name;
  std::vector<std::pair<std::uint32_t, std::string>> arrivals;  // tick offset, bytes
  std::string reply;
  std::string left_unread;
  bool runs_to_deadline;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReadReplyTest : public SerialUnitTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReadReplyTest, CollectsOneLine) {
  const ReplyCase& c = GetParam();
  const std::uint32_t start = 5000;
  Script(start);
  for (const auto& [offset, bytes] : c.arrivals) ArriveAt(start + offset, bytes);
  ucommw32::OpenPort(unit_);
  EXPECT_EQ(ucommw32::ReadReply(unit_).str(), c.reply);
  const fake_serial::Port& port = Current();
  std::string all;
  for (const auto& a : port.arrivals) all += a.byte;
  EXPECT_EQ(all.substr(port.read.size()), c.left_unread);
  if (c.runs_to_deadline) {
    EXPECT_GT(Elapsed(), 1000u);
  } else {
    EXPECT_LT(Elapsed(), 1000u);
  }
}

// Ticks count from the opening. The line must first be silent for the quiet
// gap (25 ms here) before the query could go out, so this run's reply starts
// at 40; what comes earlier is the tail of another exchange.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReadReplyTest,
    ::testing::Values(
        ReplyCase{"FourBytesThenCrLf", {{40, "7.01\r\n"}}, "7.01", "\n", false},
        ReplyCase{"CrFirst", {{40, "\r12.34\r"}}, "", "12.34\r", false},
        ReplyCase{"NoCr", {{40, "12.34"}}, "", "", true},
        ReplyCase{
            "ByteByByteWithinTheQuietGap", {{40, "a"}, {65, "b"}, {90, "\r"}}, "ab", "", false},
        ReplyCase{"AGapDropsTheLine", {{40, "a"}, {300, "b"}, {999, "\r"}}, "", "", true},
        ReplyCase{"ALineDroppedForItsGapThenAWholeLine",
                  {{40, "01"}, {100, ".00\r"}, {120, "MES +123 07.01\r"}},
                  "MES +123 07.01",
                  "",
                  false},
        ReplyCase{
            "ATailBeforeTheQueryIsDropped", {{0, "3 07.01\r"}, {40, "7.02\r"}}, "7.02", "", false},
        ReplyCase{"CrJustAfterTheLastPass", {{990, "ab"}, {1002, "\r"}}, "", "\r", true},
        // Inside the reply a byte that is not printable is noise: the
        // reply is damaged and none is given (its CR still ends it); before
        // its first printable byte, those that are not printable are not
        // part of it.
        ReplyCase{"NulAndHighBytes", {{40, std::string("x\0\xFF\x01y\r", 6)}}, "", "", false},
        ReplyCase{"DelInsideIsDamaged", {{40, "MES -123 07.01\x7F\r"}}, "", "", false},
        ReplyCase{"PrintableUpToTheCrIsKept",
                  {{40, "MES -123 ~07.01\r\n"}},
                  "MES -123 ~07.01",
                  "\n",
                  false},
        ReplyCase{"NotPrintableBeforeTheReplyIsDropped",
                  {{40, std::string("\n\0\xFF\x7F\x1B", 5)}, {50, "MES -123 07.01\r"}},
                  "MES -123 07.01",
                  "",
                  false},
        // A CR first still ends the reply, empty, with no record of an
        // unfinished exchange.
        ReplyCase{"NotPrintableThenCarriageReturnIsEmpty",
                  {{40, std::string("\n\r", 2)}, {50, "MES -123 07.01\r"}},
                  "",
                  "MES -123 07.01\r",
                  false},
        ReplyCase{"Overlong", {{40, std::string(300, 'x') + "\r"}}, "", "", true}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// The record of the port's last exchange, as the opening finds it. Ticks
// count from the opening at 10000; each row: the record (none kept, or its
// state and when it was written), what arrives, what the reading answers, and
// when the query went out (ms after the opening).
struct EarlierExchangeCase {
  const char* name;
  bool kept;
  platform::ExchangeState state;
  std::int32_t recorded_at;  // ms from the opening (negative: before it)
  std::vector<std::pair<std::uint32_t, std::string>> arrivals;
  std::string reply;
  std::uint32_t query_from, query_to;  // the query went out within [from, to]
};

void PrintTo(const EarlierExchangeCase& c, std::ostream* os) { *os << c.name; }

class EarlierExchangeTest : public SerialUnitTest,
                            public ::testing::WithParamInterface<EarlierExchangeCase> {};

TEST_P(EarlierExchangeTest, TheQueryWaitsOnlyForAnUnfinishedExchange) {
  const EarlierExchangeCase& c = GetParam();
  const std::uint32_t start = 10000;
  Script(start);
  Current().record_kept = c.kept;
  Current().record = {c.state, start + static_cast<std::uint32_t>(c.recorded_at), 1000, 99};
  for (const auto& [offset, bytes] : c.arrivals) ArriveAt(start + offset, bytes);
  ucommw32::OpenPort(unit_);
  std::uint32_t query_at = Elapsed();
  ucommw32::SendText(unit_, ShortText("?RD\r"));
  EXPECT_EQ(ucommw32::ReadReply(unit_).str(), c.reply);
  EXPECT_GE(query_at, c.query_from);
  EXPECT_LE(query_at, c.query_to);
}

INSTANTIATE_TEST_SUITE_P(
    Records, EarlierExchangeTest,
    ::testing::Values(
        // The last reply came whole: no wait, only what waits is dropped.
        EarlierExchangeCase{"EndedCleanlyNoWait",
                            true,
                            platform::ExchangeState::kEnded,
                            -5,
                            {{0, "\n"}, {8, "MES +001 07.01\r"}},
                            "MES +001 07.01",
                            0,
                            3},
        // Its CR came just now: what follows it (an LF) is dropped until
        // the 3 ms that such bytes may take have passed.
        EarlierExchangeCase{"EndedJustNowWaitsForItsTrailingBytes",
                            true,
                            platform::ExchangeState::kEnded,
                            0,
                            {{2, "\n"}, {8, "MES +001 07.01\r"}},
                            "MES +001 07.01",
                            3,
                            4},
        EarlierExchangeCase{"NoneOnRecordNoWait",
                            true,
                            platform::ExchangeState::kNone,
                            0,
                            {{8, "MES +001 07.01\r"}},
                            "MES +001 07.01",
                            0,
                            3},
        // Asked 20 ms before the opening, its reply starts late, at 300: all
        // of it is dropped, up to its CR (read by 315, a look at the port
        // costing 1 ms here), then 25 ms of silence.
        EarlierExchangeCase{"ALateReplyOfAnEndedRunIsDropped",
                            true,
                            platform::ExchangeState::kAsked,
                            -20,
                            {{300, "MES +001 07.01\r"}, {400, "MES +002 07.01\r"}},
                            "MES +002 07.01",
                            340,
                            345},
        // Its reply never comes: dropped until its time-out has passed
        // (1000 ms from its query, 980 from the opening), then no time is
        // left for ours.
        EarlierExchangeCase{"NoReplyWaitsOutItsTimeOut",
                            true,
                            platform::ExchangeState::kAsked,
                            -20,
                            {{990, "MES +002 07.01\r"}},
                            "",
                            1000,
                            1010},
        // Asked long ago: only the silence is waited for.
        EarlierExchangeCase{"AskedLongAgoWaitsForSilenceOnly",
                            true,
                            platform::ExchangeState::kAsked,
                            -5000,
                            {{40, "MES +002 07.01\r"}},
                            "MES +002 07.01",
                            25,
                            30},
        // Asked long ago, its reply not ended: a CR that comes first is that
        // reply's end, not ours.
        EarlierExchangeCase{"ACarriageReturnFirstEndsTheEarlierReply",
                            true,
                            platform::ExchangeState::kAsked,
                            -5000,
                            {{40, "\n\r"}, {60, "MES +002 07.01\r"}},
                            "MES +002 07.01",
                            25,
                            30},
        // No record can be kept: the line must be silent before the query.
        EarlierExchangeCase{"NoRecordWaitsForSilence",
                            false,
                            platform::ExchangeState::kNone,
                            0,
                            {{0, "07.01\r"}, {40, "MES +002 07.01\r"}},
                            "MES +002 07.01",
                            30,
                            35}),
    [](const ::testing::TestParamInfo<EarlierExchangeCase>& info) { return info.param.name; });

TEST_F(SerialUnitTest, TheExchangeIsRecordedAskedThenEndedOnlyWhenTheReplyCameWhole) {
  Script(0);
  Current().record_kept = true;
  Current().record = {platform::ExchangeState::kEnded, 0, 1000, 99};
  ArriveAt(10, "MES +001 07.01\r");
  ucommw32::OpenPort(unit_);
  ucommw32::SendText(unit_, ShortText("?RD\r"));
  EXPECT_EQ(ucommw32::ReadReply(unit_).str(), "MES +001 07.01");
  const auto& written = Current().records_written;
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].state, platform::ExchangeState::kAsked);
  EXPECT_EQ(written[0].timeout_ms, 1000u);
  EXPECT_EQ(written[1].state, platform::ExchangeState::kEnded);
  // A reading that runs out of time leaves its exchange unfinished.
  Script(0);
  Current().record_kept = true;
  ArriveAt(10, "MES +001 07");
  ucommw32::OpenPort(unit_);
  ucommw32::SendText(unit_, ShortText("?RD\r"));
  EXPECT_EQ(ucommw32::ReadReply(unit_).str(), "");
  ASSERT_EQ(Current().records_written.size(), 1u);
  EXPECT_EQ(Current().record.state, platform::ExchangeState::kAsked);
}

TEST_F(SerialUnitTest, AQueryThatCouldNotBeAnsweredInTimeIsNotSent) {
  struct Case {
    const char* name;
    std::uint32_t earlier_cr_at;  // ms after the opening; 0: none comes
    bool sent;
    platform::ExchangeState left;  // the record after the run
  };
  // The earlier query went out 20 ms before the opening.
  const Case cases[] = {
      // Its reply ended 950 ms after it (930 after the opening): the meter
      // would answer ours after our deadline. Not sent; that exchange is
      // recorded as ended, for the next run.
      {"SlowMeter", 930, false, platform::ExchangeState::kEnded},
      // It ended 200 ms after it: ours can come in time.
      {"QuickEnough", 180, true, platform::ExchangeState::kAsked},
      // No reply: the wait runs to our deadline, after which nothing goes
      // out, and that exchange is still open.
      {"NoReply", 0, false, platform::ExchangeState::kAsked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(10000);
    Current().record_kept = true;
    Current().record = {platform::ExchangeState::kAsked, 10000 - 20, 1000, 99};
    if (c.earlier_cr_at != 0) ArriveAt(10000 + c.earlier_cr_at, "MES +001 07.01\r");
    ucommw32::OpenPort(unit_);
    ucommw32::SendText(unit_, ShortText("?RD\r"));
    EXPECT_EQ(Current().written, c.sent ? "?RD\r" : "");
    EXPECT_EQ(ucommw32::ReadReply(unit_).str(), "");
    EXPECT_EQ(Current().record.state, c.left);
    ucommw32::ClosePort(unit_);
  }
}

TEST_F(SerialUnitTest, ARunHeldOffTheProcessorKeepsALineThatCameWhole) {
  // Every look at the port costs 30 ms (a busy machine), more than the quiet
  // gap, but the bytes came 1 ms apart: no wait ran out with none waiting,
  // so the line is no line with a gap.
  Script(5000, 30);
  Current().record_kept = true;
  Current().record = {platform::ExchangeState::kEnded, 0, 1000, 99};
  ucommw32::OpenPort(unit_);
  const std::string line = "MES +123 07.01\r";
  const std::uint32_t first = Current().now + 10;
  for (std::size_t i = 0; i < line.size(); ++i) {
    ArriveAt(first + static_cast<std::uint32_t>(i), line.substr(i, 1));
  }
  EXPECT_EQ(ucommw32::ReadReply(unit_).str(), "MES +123 07.01");
}

TEST_F(SerialUnitTest, APassMayBeginWhenTheElapsedTimeEqualsTheDeadline) {
  // The pass that starts at elapsed 1000 polls once more (the counter then
  // reads 1001); the pass after it would be too late. The deadline counts
  // from the opening, the quiet wait included.
  Script(0);
  ArriveAt(990, "ab");
  ArriveAt(1001, "\r");
  ucommw32::OpenPort(unit_);
  EXPECT_EQ(ucommw32::ReadReply(unit_).str(), "ab");
}

TEST_F(SerialUnitTest, TheQuietWaitDropsWhatComesUntilTheLineIsSilent) {
  Script(0);
  ArriveAt(0, "MES ");
  ArriveAt(20, "-123 ");
  ArriveAt(40, "07.01\r");
  ucommw32::OpenPort(unit_);
  // Silent from 40 on: the quiet wait ends 25 ms later, having read it all.
  EXPECT_EQ(Current().read, "MES -123 07.01\r");
  EXPECT_GE(Elapsed(), 65u);
  EXPECT_LT(Elapsed(), 80u);
}

TEST_F(SerialUnitTest, ALineThatNeverFallsSilentLeavesNoTimeForAReply) {
  Script(0);
  for (std::uint32_t tick = 0; tick < 1500; tick += 20) ArriveAt(tick, "7");
  ArriveAt(1500, "\r");
  ucommw32::OpenPort(unit_);
  EXPECT_GT(Elapsed(), 1000u);
  EXPECT_EQ(ucommw32::ReadReply(unit_).str(), "");
  EXPECT_LT(Elapsed(), 1030u);
}

TEST_F(SerialUnitTest, ADeviceWithAShorterQuietGapWaitsLess) {
  fake_serial::Port port;
  port.quiet_gap_ms = 10;
  fake_serial::Install(port);
  ArriveAt(0, "x");
  ArriveAt(15, "7.01\r");
  ArriveAt(30, "a");
  ArriveAt(50, "b\r");  // 20 ms > 10 ms: a gap
  ucommw32::OpenPort(unit_);
  EXPECT_EQ(Current().read, "x");
  EXPECT_EQ(ucommw32::ReadReply(unit_).str(), "7.01");
}

TEST_F(SerialUnitTest, ACounterThatWrapsDoesNotEndTheWaitEarly) {
  const std::uint32_t start = 0xFFFFFFF0u;  // wraps 16 ms into the quiet wait
  Script(start);
  ArriveAt(start + 700, "07.01\r");
  ucommw32::OpenPort(unit_);
  EXPECT_EQ(ucommw32::ReadReply(unit_).str(), "07.01");
  EXPECT_LT(Current().now, start);  // the counter did wrap
}

TEST_F(SerialUnitTest, ATimeOutOfZeroStillPollsOnce) {
  Script(0, 5);
  unit_.ReplyTimeoutMs = 0;
  ucommw32::OpenPort(unit_);
  ArriveAt(Current().now, "\r");
  int polls_before = Current().polls;
  EXPECT_EQ(ucommw32::ReadReply(unit_).str(), "");
  EXPECT_EQ(Current().polls - polls_before, 1);
  EXPECT_EQ(Current().read, "\r");
}

TEST_F(SerialUnitTest, TheTwoHundredFiftyFifthByteIsKeptTheNextOnesDropped) {
  Script(0);
  ArriveAt(40, std::string(254, 'y') + "\r");
  ucommw32::OpenPort(unit_);
  EXPECT_EQ(ucommw32::ReadReply(unit_).str(), std::string(254, 'y'));
  Script(0);
  ArriveAt(40, std::string(255, 'y') + "\r");
  ucommw32::OpenPort(unit_);
  EXPECT_EQ(ucommw32::ReadReply(unit_).str(), "");
}

TEST_F(SerialUnitTest, AFailedStatusQueryReportsTheLastCount) {
  Script(0);
  ucommw32::OpenPort(unit_);
  ArriveAt(Current().now, "abc");
  EXPECT_EQ(ucommw32::BytesWaiting(unit_), 3);
  Current().status_query_fails = true;
  ArriveAt(0, "d");
  EXPECT_EQ(ucommw32::BytesWaiting(unit_), 3);
}

// The calling order (ucommw32.h), and the unit that the std readings are
// lent (driver/std_entries.h), are asserted: a call out of order stops the
// program where the build keeps its asserts (the sanitizer preset), and is
// not looked at where it leaves them out (the Release presets).
TEST(CallOrderDeathTest, ACallOutOfOrderStopsTheProgram) {
#ifdef NDEBUG
  GTEST_SKIP() << "this build type leaves the asserts out";
#else
  struct OrderCase {
    const char* calls;
    void (*run)(ucommw32::Unit&);
    const char* assert_text;
  };
  const OrderCase cases[] = {
      {"SendText first", [](ucommw32::Unit& u) { ucommw32::SendText(u, ShortText("?RD\r")); },
       "SendText before OpenPort"},
      {"ReadReply first", [](ucommw32::Unit& u) { ucommw32::ReadReply(u); },
       "ReadReply before OpenPort"},
      {"BytesWaiting first", [](ucommw32::Unit& u) { ucommw32::BytesWaiting(u); },
       "BytesWaiting before OpenPort"},
      {"ClosePort first", [](ucommw32::Unit& u) { ucommw32::ClosePort(u); },
       "ClosePort on a port that is not open"},
      {"OpenPort twice",
       [](ucommw32::Unit& u) {
         ucommw32::OpenPort(u);
         ucommw32::OpenPort(u);
       },
       "OpenPort on a port that is open"},
      {"ReadReply after ClosePort",
       [](ucommw32::Unit& u) {
         ucommw32::OpenPort(u);
         ucommw32::ClosePort(u);
         ucommw32::ReadReply(u);
       },
       "ReadReply before OpenPort or after ClosePort"},
      {"ClosePort twice",
       [](ucommw32::Unit& u) {
         ucommw32::OpenPort(u);
         ucommw32::ClosePort(u);
         ucommw32::ClosePort(u);
       },
       "ClosePort on a port that is not open"},
      {"a std reading, no unit lent", [](ucommw32::Unit&) { driver::stdead(0); },
       "a std reading without the unit lent"},
      {"a std text, no texts lent", [](ucommw32::Unit&) { driver::stdtitre(); },
       "a std text without the texts lent"},
      {"lent twice",
       [](ucommw32::Unit& u) {
         const driver::DeliverableTexts texts;
         const driver::LentToStdEntries first(u, texts);
         const driver::LentToStdEntries second(u, texts);
       },
       "lent once at a time"},
  };
  for (const OrderCase& c : cases) {
    fake_serial::Install(fake_serial::Port());
    ucommw32::Unit unit;
    EXPECT_DEATH(c.run(unit), c.assert_text) << c.calls;
  }
  // The same calls in their order run through.
  fake_serial::Install(fake_serial::Port());
  ucommw32::Unit unit;
  for (int run = 0; run < 2; ++run) {
    ucommw32::OpenPort(unit);
    ucommw32::SendText(unit, ShortText("?RD\r"));
    ucommw32::BytesWaiting(unit);
    ucommw32::ReadReply(unit);
    ucommw32::ClosePort(unit);
  }
  EXPECT_EQ(Current().calls.back(), "close");
#endif
}

}  // namespace
}  // namespace kestrova
