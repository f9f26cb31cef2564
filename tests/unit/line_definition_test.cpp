// SPDX-License-Identifier: MIT
// The definition-text reader behind the POSIX stand-in of the line settings.

#include "platform/posix/line_definition.h"

#include <gtest/gtest.h>

namespace kestrova::platform {
namespace {

const LineDefinition kStart = {1200, 7, Parity::kEven, StopBits::kOne};

struct DefinitionCase {
  const char* text;
  bool valid;
  LineDefinition expected;  // what the settings hold afterwards
};

class DefinitionTest : public ::testing::TestWithParam<DefinitionCase> {};

TEST_P(DefinitionTest, ReadsTheText) {
  const DefinitionCase& c = GetParam();
  LineDefinition line = kStart;
  EXPECT_EQ(ParseLineDefinition(c.text, &line), c.valid) << c.text;
  EXPECT_EQ(line.baud, c.expected.baud) << c.text;
  EXPECT_EQ(line.data_bits, c.expected.data_bits) << c.text;
  EXPECT_EQ(line.parity, c.expected.parity) << c.text;
  EXPECT_EQ(line.stop_bits, c.expected.stop_bits) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DefinitionTest,
    ::testing::Values(
        DefinitionCase{
            "baud=9600 parity=n data=8 stop=1 ", true, {9600, 8, Parity::kNone, StopBits::kOne}},
        DefinitionCase{
            "baud=1200 parity=e data=7 stop=1", true, {1200, 7, Parity::kEven, StopBits::kOne}},
        DefinitionCase{"BAUD=19200 Parity=O DATA=5 stop=1.5",
                       true,
                       {19200, 5, Parity::kOdd, StopBits::kOneAndHalf}},
        DefinitionCase{"parity=m stop=2", true, {1200, 7, Parity::kMark, StopBits::kTwo}},
        DefinitionCase{"  parity=s\tdata=6  ", true, {1200, 6, Parity::kSpace, StopBits::kOne}},
        DefinitionCase{"", true, kStart},
        // A faulty text leaves every setting as it was, also the valid keys before it.
        DefinitionCase{"baud=9600 parity=x", false, kStart},
        DefinitionCase{"baud=9600 data=9", false, kStart}, DefinitionCase{"data=4", false, kStart},
        DefinitionCase{"stop=3", false, kStart}, DefinitionCase{"baud=", false, kStart},
        DefinitionCase{"baud=0", false, kStart}, DefinitionCase{"baud=96x0", false, kStart},
        DefinitionCase{"baud=12345678901", false, kStart},
        DefinitionCase{"speed=9600", false, kStart}, DefinitionCase{"baud 9600", false, kStart},
        DefinitionCase{"parity=ne", false, kStart}));

}  // namespace
}  // namespace kestrova::platform
