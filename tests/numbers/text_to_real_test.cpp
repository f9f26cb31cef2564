// SPDX-License-Identifier: MIT
// Argument texts to reals: the accepted forms, the texts that are not
// numbers (with the exact message), the overflows, both decimal marks.

#include "numbers/text_to_real.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "numbers/ext80.h"
#include "numbers/failures.h"
#include "tests/numbers/host_fpu.h"

namespace kestrova {
namespace {

using namespace std::string_literals;

std::uint64_t Bits(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

struct Number {
  std::string text;
  char mark;
  double value;  // compared bit for bit: the sign of zero counts
};

const Number kNumbers[] = {
    {"7.5", '.', 7.5},
    {"7,5", ',', 7.5},
    {"1,000", ',', 1.0},
    {"1.000", '.', 1.0},
    {".", '.', 0.0},
    {",", ',', 0.0},
    {".E5", '.', 0.0},
    {"-.", '.', -0.0},
    {"-0", '.', -0.0},
    {"5.", '.', 5.0},
    {".5", '.', 0.5},
    {"+1", '.', 1.0},
    {" -2.5 ", '.', -2.5},
    {"1 ", '.', 1.0},
    {"   42", '.', 42.0},
    {"1e+5", '.', 1e5},
    {"1E0005", '.', 1e5},
    {"1E", '.', 1.0},
    {"1E+", '.', 1.0},
    {"1e-", '.', 1.0},
    {"1e-0499", '.', 0.0},
    {"1e308", '.', 1e308},
    {"-1e308", '.', -1e308},
    {"1e-400", '.', 0.0},
    {"1e-4999", '.', 0.0},
    {"-1e-4999", '.', -0.0},
    {"1.7976931348623158e308", '.', DBL_MAX},
    {"9223372036854775807", '.', 9223372036854775808.0},
    {"-9223372036854775808", '.', -9223372036854775808.0},
    {"7.01", '.', 7.01},
    {"7,01", ',', 7.01},
    {"10.04", '.', 10.04},
    {"-777", '.', -777.0},
    {"0.0001", '.', 0.0001},
    {"4.9406564584124654e-324", '.', 4.9406564584124654e-324},
    {"2.2250738585072014E-308", '.', 2.2250738585072014e-308},
    {"3e-324", '.', 4.9406564584124654e-324},
    {"2e-324", '.', 0.0},
    {"00000000000000000000000000000000000001.5", '.', 1.5},
    {"123456789012345678901234567890", '.', 1.2345678901234568e29},
    {"0.000000000000000000000000000000000000000000000000000000000000000000000000000001", '.',
     1e-78},
};

TEST(TextToRealTest, Numbers) {
  for (const Number& n : kNumbers) {
    SCOPED_TRACE("'" + n.text + "' mark '" + n.mark + "'");
    EXPECT_EQ(Bits(TextToReal(n.text, n.mark)), Bits(n.value));
  }
}

// Texts that are not numbers: the failure carries the whole text as given.
void ExpectNotANumber(const std::string& text, char mark) {
  SCOPED_TRACE("'" + text + "' mark '" + mark + "'");
  try {
    TextToReal(text, mark);
    ADD_FAILURE() << "converted";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "'" + text + "' n'est pas une valeur en virgule flottante correcte");
    EXPECT_STREQ(e.KindName(), "EConvertError");
  }
}

TEST(TextToRealTest, NotNumbers) {
  const char* const texts[] = {
      "",
      " ",
      "-",
      "+",
      "E5",
      "- 1",
      "--1",
      "+-1",
      "0x10",
      "1 E5",
      "INF",
      "NAN",
      "1e4999",
      "1E5000",
      "1e-5000",
      "-0e-5000",
      "1e5000",
      "1E50000",
      "1\t",
      "\t1",
      "1\n",
      "1.2.3",
      "1e5.",
      "e",
      "1-",
      "1e5 x",
      "1 2",
      "1e+-5",
      "\xA0"
      "1",
  };
  for (const char* t : texts) ExpectNotANumber(t, '.');
  // A NUL byte is a byte like any other.
  ExpectNotANumber("1\0"s, '.');
  // Only the decimal mark of the settings is accepted.
  ExpectNotANumber("7.5", ',');
  ExpectNotANumber("7,5", '.');
  ExpectNotANumber("1,000", '.');
  ExpectNotANumber("1.000", ',');
  // Beyond the extended range: about 1.18973e4932.
  ExpectNotANumber("1.2e4932", '.');
  ExpectNotANumber("-1e4933", '.');
  ExpectNotANumber(std::string(4933, '9'), '.');
}

TEST(TextToRealTest, WholeTextInTheMessage) {
  const std::string long_text = std::string(2000, '7') + "x";
  ExpectNotANumber(long_text, '.');
  ExpectNotANumber("  'quoted' \t ", '.');
}

TEST(TextToRealTest, BeyondTheDoubleRangeOverflows) {
  const char* const texts[] = {"2e308", "1e400", "-1e400", "1.7976931348623159e308", "1.18e4932"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    try {
      TextToReal(t, '.');
      ADD_FAILURE() << "converted";
    } catch (const EOverflow& e) {
      EXPECT_STREQ(e.KindName(), "EOverflow");
      EXPECT_EQ(e.Message(),
                "D\xE9"
                "bordement en virgule flottante");
    }
  }
}

TEST(TextToRealTest, ExponentReadingStopsAt500) {
  // 4999 is read whole and overflows the extended range; in 5000 the digit
  // "0" after 500 is left over.
  ExpectNotANumber("1E4999", '.');
  ExpectNotANumber("1E5000", '.');
  EXPECT_EQ(TextToReal("0E4999", '.'), 0.0);
  EXPECT_THROW(TextToReal("1e500", '.'), EOverflow);
  EXPECT_EQ(TextToReal("1e-499", '.'), 0.0);
  ExpectNotANumber("1e-5001", '.');
  // "1." and 4900 zeros reads M = 10^4900 with 4900 fraction digits; with
  // E-220 the scale is -5120, which makes the value zero outright, while one
  // step less leaves about 1e-219.
  const std::string one = "1." + std::string(4900, '0');
  EXPECT_EQ(Bits(TextToReal(one + "e-220", '.')), Bits(0.0));
  const double tiny = TextToReal(one + "e-219", '.');
  EXPECT_GT(tiny, 0.99e-219);
  EXPECT_LT(tiny, 1.01e-219);
}

TEST(TextToRealTest, EachDigitStepIsRounded) {
  // 2^64 + 1 and 2^64 + 3 are ties in 64 bits; the digit loop rounds them to
  // the even neighbours 2^64 and 2^64 + 4 before they become doubles.
  EXPECT_EQ(TextToReal("18446744073709551617", '.'), 18446744073709551616.0);
  // The double nearest 2^64 + 2049 is 2^64 + 4096, but the extended steps
  // first round 2^64 + 2049 to 2^64 + 2048, a tie that then goes to 2^64.
  EXPECT_EQ(TextToReal("18446744073709553665", '.'), 18446744073709551616.0);
  // 2^1024 - 2^970, written out in full, lies exactly halfway between the
  // largest double and 2^1024; the roundings of the 309 digit steps leave it
  // just below, so it converts to the largest double instead of overflowing.
  const char* const halfway =
      "17976931348623158079372897140530341507993413271003782693617377898044496829276475"
      "09466490179775872070963302864166928879109465555478519404026306574886715058206819"
      "08902000708383676273854845817711531764475730270069855571366959622842914819860834"
      "936475292719074168444365510704342711559699508093042880177904174497792";
  EXPECT_EQ(TextToReal(halfway, '.'), DBL_MAX);
}

TEST(TextToRealTest, FlagsAreClearAfterwards) {
  Ext80::SetFlags(Ext80::kInexact | Ext80::kZeroDivide);
  TextToReal("0.1", '.');
  EXPECT_EQ(Ext80::Flags(), 0u);
  Ext80::SetFlags(Ext80::kInexact);
  EXPECT_THROW(TextToReal("1e4999", '.'), EConvertError);
  EXPECT_EQ(Ext80::Flags(), 0u);
  EXPECT_THROW(TextToReal("1e400", '.'), EOverflow);
  EXPECT_EQ(Ext80::Flags(), 0u);
}

TEST(TextToRealTest, DoesNotDependOnTheHostFloatingPointMode) {
  HostFpuMode odd_mode;
  for (const Number& n : kNumbers) {
    EXPECT_EQ(Bits(TextToReal(n.text, n.mark)), Bits(n.value)) << n.text;
  }
  EXPECT_THROW(TextToReal("2e308", '.'), EOverflow);
}

}  // namespace
}  // namespace kestrova
