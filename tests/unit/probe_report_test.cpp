// SPDX-License-Identifier: MIT
// The port finder's words for a try that found out nothing, from how its
// process ended, on either platform; and the device names as the table shows
// them.

#include <gtest/gtest.h>

#include <string>

#include "finder/report.h"

namespace kestrova::finder {
namespace {

using Kind = platform::TryEnd::Kind;

TEST(ProbeReportTest, ReasonOfEachEnd) {
  struct Case {
    platform::TryEnd end;
    const char* reason;
  };
  const Case cases[] = {
      {{Kind::kNotStarted, 0, "Resource temporarily unavailable"},
       "no process for the try: Resource temporarily unavailable"},
      {{Kind::kExited, 1, ""}, "the try ended with exit code 1 and no result"},
      {{Kind::kExited, 0, ""}, "the try ended with exit code 0 and no result"},
      {{Kind::kCrashed, 11, "Segmentation fault"},
       "the try crashed: signal 11 (Segmentation fault)"},
      {{Kind::kCrashed, 7, ""}, "the try crashed: signal 7"},
      // Windows: the exception code is the exit code of a process that a fault ended.
      {{Kind::kCrashed, 0xC0000005u, ""}, "the try crashed: exception 0xc0000005"},
      {{Kind::kSignalled, 14, "Alarm clock"}, "the try was ended by signal 14 (Alarm clock)"},
      {{Kind::kTimedOut, 15, ""}, "the try did not end within 6000 ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReasonOfEnd(c.end, 6000), c.reason) << c.reason;
}

TEST(ProbeReportTest, DeviceNamesShownWhole) {
  const char* const cases[][2] = {
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"COM4", "COM4"},
      {"/tmp/a b", "\"/tmp/a b\""},
      {"/tmp/a\nb", "\"/tmp/a\\nb\""},
      {"/tmp/\x1b[2J", "\"/tmp/\\x1b[2J\""},
      {"/tmp/\"", "\"/tmp/\\\"\""},
      {"\\\\.\\COM12", "\"\\\\\\\\.\\\\COM12\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ShownName(c[0]), c[1]) << c[0];
}

}  // namespace
}  // namespace kestrova::finder
