// SPDX-License-Identifier: MIT
// The reader of the configuration file of the machine's ports: which device a
// text gives a port, and which line of it is at fault.

#include "platform/posix/port_config.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrova::platform {
namespace {

using Outcome = PortConfigLookup::Outcome;

constexpr const char* kExpected = "expected \"COM<n> = <device path>\"";
constexpr const char* kPortRange =
    "a port number is one of 1 to 255, written without leading zeros";
constexpr const char* kBlank = "a device path holds no blank (a comment has a line of its own)";
constexpr const char* kByteOrderMark =
    "the file begins with a UTF-8 byte-order mark (save it without one)";
constexpr const char* kNul = "a NUL byte: the file is not plain text (saved as UTF-16?)";
constexpr const char* kCrAlone =
    "a carriage return (CR) alone ends a line: lines end with LF or CR LF";
constexpr const char* kFormFeed = "a form feed (page break), which only a comment line may hold";

struct LookupCase {
  std::string text;
  int port;
  Outcome outcome;
  std::string device;  // kFound
  int line;            // kFound: the entry's line; kFault: the faulty line
  std::string fault;   // kFault
};

class PortConfigTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(PortConfigTest, LooksThePortUp) {
  const LookupCase& c = GetParam();
  PortConfigLookup lookup = LookUpPort(c.text, c.port);
  EXPECT_EQ(lookup.outcome, c.outcome);
  EXPECT_EQ(lookup.device, c.device);
  EXPECT_EQ(lookup.line, c.line);
  EXPECT_EQ(lookup.fault, c.fault);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PortConfigTest,
    ::testing::Values(
        // Entries, and where they are.
        LookupCase{"COM1 = /dev/ttyUSB0\n", 1, Outcome::kFound, "/dev/ttyUSB0", 1, ""},
        LookupCase{"COM1=/dev/ttyUSB0", 1, Outcome::kFound, "/dev/ttyUSB0", 1, ""},
        LookupCase{" \tcom3\t=  /dev/ttyS1 \t\n", 3, Outcome::kFound, "/dev/ttyS1", 1, ""},
        LookupCase{"# ports\n\n   \nCom255 = /dev/x\nCOM1 = /dev/y\n", 1, Outcome::kFound, "/dev/y",
                   5, ""},
        LookupCase{"COM1 = /dev/a\r\nCOM4 = /dev/b\r\n", 4, Outcome::kFound, "/dev/b", 2, ""},
        LookupCase{"  # COM1 = /dev/commented\nCOM1 = /dev/real", 1, Outcome::kFound, "/dev/real",
                   2, ""},
        LookupCase{"COM1 = /dev/x=y#z", 1, Outcome::kFound, "/dev/x=y#z", 1, ""},
        // A last line ended by CR alone, and a form feed in a comment.
        LookupCase{"COM1 = /dev/a\r", 1, Outcome::kFound, "/dev/a", 1, ""},
        LookupCase{"# page one\f\nCOM1 = /dev/a", 1, Outcome::kFound, "/dev/a", 2, ""},
        // No entry for the port: no fault.
        LookupCase{"", 1, Outcome::kNoEntry, "", 0, ""},
        LookupCase{"\n\n# nothing\n", 1, Outcome::kNoEntry, "", 0, ""},
        LookupCase{"COM3 = /dev/ttyS2\nCOM11 = /dev/ttyS10\n", 1, Outcome::kNoEntry, "", 0, ""},
        // Faults, on whichever line they are, the port's own or another's.
        LookupCase{"COM1 /dev/ttyUSB0", 1, Outcome::kFault, "", 1, kExpected},
        LookupCase{"COM1 = /dev/a\nPORT3 = /dev/b\n", 1, Outcome::kFault, "", 2, kExpected},
        LookupCase{"COMX = /dev/a", 1, Outcome::kFault, "", 1, kExpected},
        LookupCase{"COM = /dev/a", 1, Outcome::kFault, "", 1, kExpected},
        LookupCase{"CO", 1, Outcome::kFault, "", 1, kExpected},
        LookupCase{"COM1 : /dev/a", 1, Outcome::kFault, "", 1, kExpected},
        // Bytes that the file's form has no place for, named as such.
        LookupCase{"\xEF\xBB\xBF"
                   "COM1 = /dev/a",
                   1, Outcome::kFault, "", 1, kByteOrderMark},
        LookupCase{"\xEF\xBB\xBF# ports\nCOM1 = /dev/a\n", 1, Outcome::kFault, "", 1,
                   kByteOrderMark},
        LookupCase{"\xEF\xBB\xBF\r\nCOM1 = /dev/a\r\n", 1, Outcome::kFault, "", 1, kByteOrderMark},
        LookupCase{std::string("COM1 = /dev/a\0b", 15), 1, Outcome::kFault, "", 1, kNul},
        LookupCase{std::string("COM1 = /dev/a\n\0\0\0\0", 18), 1, Outcome::kFault, "", 2, kNul},
        LookupCase{std::string("C\0O\0M\0"
                               "1\0 \0=\0 \0/\0a\0\n\0",
                               20),
                   1, Outcome::kFault, "", 1, kNul},
        LookupCase{std::string("# ports\0\nCOM1 = /dev/a\n", 23), 1, Outcome::kFault, "", 1, kNul},
        LookupCase{"COM1 = /dev/a\rCOM3 = /dev/b\r", 1, Outcome::kFault, "", 1, kCrAlone},
        LookupCase{"# ports\rCOM1 = /dev/a\r", 1, Outcome::kFault, "", 1, kCrAlone},
        LookupCase{"COM1 = /dev/a\r\r\n", 1, Outcome::kFault, "", 1, kCrAlone},
        LookupCase{"COM1 = /dev/a\f", 1, Outcome::kFault, "", 1, kFormFeed},
        LookupCase{"COM1 = /dev/a\n\f", 1, Outcome::kFault, "", 2, kFormFeed},
        LookupCase{"COM1 = /dev/a\n\f\n", 1, Outcome::kFault, "", 2, kFormFeed},
        LookupCase{"COM1 = /dev/a\n\f# page two\n", 1, Outcome::kFault, "", 2, kFormFeed},
        LookupCase{"COM0 = /dev/a", 1, Outcome::kFault, "", 1, kPortRange},
        LookupCase{"COM01 = /dev/a", 1, Outcome::kFault, "", 1, kPortRange},
        LookupCase{"COM256 = /dev/a", 1, Outcome::kFault, "", 1, kPortRange},
        LookupCase{"COM99999999999999999999 = /dev/a", 1, Outcome::kFault, "", 1, kPortRange},
        LookupCase{"COM1 =", 1, Outcome::kFault, "", 1, "no device path after \"=\""},
        LookupCase{"COM1 = \t ", 1, Outcome::kFault, "", 1, "no device path after \"=\""},
        LookupCase{"COM1 = /dev/ttyUSB0  # the meter", 1, Outcome::kFault, "", 1, kBlank},
        LookupCase{"COM1 = /dev/my port", 1, Outcome::kFault, "", 1, kBlank},
        LookupCase{"COM1 = dev/ttyUSB0", 1, Outcome::kFault, "", 1,
                   "the device path is not absolute (it must begin with \"/\")"},
        LookupCase{"COM1 = ~/meter", 1, Outcome::kFault, "", 1,
                   "the device path is not absolute (it must begin with \"/\")"},
        LookupCase{"COM2 = /dev/a\n# again\nCOM2 = /dev/b\n", 1, Outcome::kFault, "", 3,
                   "COM2 is given a second time (first on line 1)"},
        LookupCase{"COM1 = /dev/a\ncom1 = /dev/a\n", 1, Outcome::kFault, "", 2,
                   "COM1 is given a second time (first on line 1)"}));

}  // namespace
}  // namespace kestrova::platform
