// SPDX-License-Identifier: MIT
// The text of real results: the known values, digit generation and layout
// separately, both decimal marks, exact bytes.

#include "numbers/real_to_text.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include "numbers/ext80.h"
#include "tests/numbers/host_fpu.h"

namespace kestrova {
namespace {

// Checks the conversion of doubles to text in its two stages and as a whole. GenerateDigits turns
// a value into a sign, a decimal exponent and a digit string; LayoutDecimal turns such a form into
// fixed or scientific text; RealToText gives the final text directly from the value. The rows of
// known values state the result of both the digit stage and the whole conversion, so a failure
// shows which part is wrong. The same rows are run again under an altered host floating-point
// mode, where the text must not change.
struct Known {
  double value;
  // The value is 0.digits * 10^exponent, so 123.4 has exponent 3 and 0.0001 has -3. Zero is
  // written as exponent 0 with no digits.
  int exponent;
  // At most 18 digits, without trailing zeros: 2000 is the digit 2 with exponent 4, and the layout
  // puts the zeros back.
  const char* digits;
  const char* text;  // with '.'
};

// Values whose printed text is known: readings, NoValue, the ends of the range.
const Known kKnown[] = {
    {7.01, 1, "700999999999999979", "7.00999999999999979"},
    {10.04, 2, "100399999999999992", "10.0399999999999992"},
    {123.4, 3, "123400000000000006", "123.400000000000006"},
    {-123.4, 3, "123400000000000006", "-123.400000000000006"},
    {-777.0, 3, "777", "-777"},
    {7.0, 1, "7", "7"},
    {2000.0, 4, "2", "2000"},
    {0.0, 0, "", "0"},
    {-0.0, 0, "", "0"},
    {0.5, 0, "5", "0.5"},
    {0.0001, -3, "100000000000000005", "0.000100000000000000005"},
    {0.00001, -4, "100000000000000008", "1.00000000000000008E-5"},
    {1e17, 18, "1", "100000000000000000"},
    {1e18, 19, "1", "1E18"},
    {1.5e20, 21, "15", "1.5E20"},
    {static_cast<double>(7.01f), 1, "701000022888183594", "7.01000022888183594"},
    {static_cast<double>(-777.0f), 3, "777", "-777"},
    {DBL_MAX, 309, "179769313486231571", "1.79769313486231571E308"},
    {4.9406564584124654e-324, -323, "494065645841246544", "4.94065645841246544E-324"},
    {4.01, 1, "400999999999999979", "4.00999999999999979"},
    {6.86, 1, "686000000000000032", "6.86000000000000032"},
    {9.18, 1, "917999999999999972", "9.17999999999999972"},
};

TEST(RealToTextTest, KnownValues) {
  for (const Known& k : kKnown) {
    SCOPED_TRACE(k.text);
    const DecimalForm form = GenerateDigits(k.value);
    EXPECT_EQ(form.kind, DecimalForm::Kind::kNumber);
    // The comparison is false for -0.0, so negative zero must lose its sign here and print as 0.
    EXPECT_EQ(form.negative, k.value < 0);
    EXPECT_EQ(form.exponent, k.exponent);
    EXPECT_EQ(form.digits, k.digits);
    EXPECT_EQ(RealToText(k.value, '.').str(), k.text);
  }
}

// The minus sign, the E and the digits stay as they are, and whole numbers show no mark at all. No
// grouping is added either: -1234567.125 has a single comma.
TEST(RealToTextTest, DecimalMarkReplacesOnlyThePoint) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {7.01, "7,00999999999999979"},
      {0.00001, "1,00000000000000008E-5"},
      {2000.0, "2000"},
      {-777.0, "-777"},
      {0.5, "0,5"},
      {0.0001, "0,000100000000000000005"},
      {1.5e20, "1,5E20"},
      {1e18, "1E18"},
      {-1234567.125, "-1234567,125"},
  };
  for (const Case& c : cases) EXPECT_EQ(RealToText(c.value, ',').str(), c.text);
}

TEST(RealToTextTest, InfinitiesAndNaNs) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(RealToText(inf, '.').str(), "INF");
  EXPECT_EQ(RealToText(-inf, ',').str(), "-INF");
  EXPECT_EQ(RealToText(nan, '.').str(), "NAN");
  // A NaN's sign is dropped, while an infinity keeps its own. The check on the digit form below
  // shows that the sign is already gone before layout.
  EXPECT_EQ(RealToText(-nan, '.').str(), "NAN");
  EXPECT_EQ(RealToText(std::numeric_limits<double>::signaling_NaN(), '.').str(), "NAN");
  EXPECT_EQ(GenerateDigits(-nan).negative, false);
  EXPECT_EQ(GenerateDigits(-inf).kind, DecimalForm::Kind::kInfinity);
}

// Fixed notation covers exponents -3 to 18. 1e17 has exponent 18 and is written out, 1e18 has 19
// and becomes 1E18; 0.0001 has -3 and stays fixed, the double just below it has -4 and does not.
// The number after E is one less than the exponent, as one digit stands before the mark.
TEST(RealToTextTest, NotationChangesAtTheEndsOfTheFixedRange) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      // Just below 10^18 rounds to 18 nines: still fixed.
      {999999999999999872.0, "999999999999999872"},
      {1e18, "1E18"},
      {-1e19, "-1E19"},
      {0.001, "0.00100000000000000002"},
      {0.0001, "0.000100000000000000005"},
      {0.00009999999999999999, "9.99999999999999912E-5"},
      {1e-5, "1.00000000000000008E-5"},
      {1e100, "1.00000000000000002E100"},
      {1e-100, "1.00000000000000002E-100"},
      {123456789012345678.0, "123456789012345680"},
      {2.5e-310, "2.50000000000001707E-310"},  // a denormal: fewer significant bits
      {2.2250738585072014e-308, "2.22507385850720138E-308"},
  };
  for (const Case& c : cases) EXPECT_EQ(RealToText(c.value, '.').str(), c.text);
}

// Layout alone, with hand-made forms at its boundaries.
TEST(LayoutDecimalTest, FixedAndScientificForms) {
  struct Case {
    bool negative;
    int exponent;
    const char* digits;
    char mark;
    const char* text;
  };
  // With exponent 5 the digits 123 are padded by two zeros to 12300; with exponent 1 the mark
  // falls after the first digit; with -3 three zeros follow the mark. The '#' rows show that the
  // mark is taken as given and left out when no digits follow it.
  const Case cases[] = {
      {false, 0, "", '.', "0"},
      {false, 0, "5", '.', "0.5"},
      {false, -3, "1", '.', "0.0001"},
      {false, -4, "1", '.', "1E-5"},
      {true, -4, "12", ',', "-1,2E-5"},
      {false, 18, "1", '.', "100000000000000000"},
      {false, 18, "123456789012345678", '.', "123456789012345678"},
      {false, 19, "123456789012345678", '.', "1.23456789012345678E18"},
      {false, 1, "123", '.', "1.23"},
      {false, 3, "123", '.', "123"},
      {true, 5, "123", '.', "-12300"},
      {false, 309, "179769313486231571", '.', "1.79769313486231571E308"},
      {false, -323, "494065645841246544", ',', "4,94065645841246544E-324"},
      {false, 1, "7", '#', "7"},
      {false, 1, "75", '#', "7#5"},
  };
  for (const Case& c : cases) {
    // The kind is not set, so these rows depend on a new form being an ordinary number.
    DecimalForm form;
    form.negative = c.negative;
    form.exponent = c.exponent;
    form.digits = c.digits;
    EXPECT_EQ(LayoutDecimal(form, c.mark).str(), c.text);
  }
}

// The longest form is a sign, 18 digits, the mark and an exponent such as E-308: 1 + 18 + 1 + 5 =
// 25. The longest fixed form, -0.000 and 18 digits, takes 24.
TEST(RealToTextTest, NoTextIsLongerThan25Bytes) {
  const double longest[] = {-4.9406564584124654e-324, -2.2250738585072009e-308,
                            -1.2345678901234567e-100, -DBL_MAX, -0.00012345678901234567};
  for (double v : longest) EXPECT_LE(RealToText(v, '.').size(), 25u) << RealToText(v, '.').str();
  // Shows that the bound is reached, so a buffer of fewer than 25 bytes would be too small.
  EXPECT_EQ(RealToText(-2.2250738585072009e-308, '.').size(), 25u);
}

// Runs once with a flag already set and once with none, so both a lost caller's flag and a leaked
// new one are caught. There is no fixture here, so the test resets the flags itself.
TEST(RealToTextTest, LeavesTheExtendedFlagsAlone) {
  Ext80::SetFlags(Ext80::kOverflow);
  RealToText(7.01, '.');
  EXPECT_EQ(Ext80::Flags(), Ext80::kOverflow);
  Ext80::ClearFlags();
  RealToText(1e-300, '.');
  EXPECT_EQ(Ext80::Flags(), 0u);
}

TEST(RealToTextTest, DoesNotDependOnTheHostFloatingPointMode) {
  // Any step done in host arithmetic would now round upwards and could change the last digits. The
  // destructor restores the mode when the test ends, so later tests are not affected.
  HostFpuMode odd_mode;  // rounding upwards, 53-bit x87 precision
  for (const Known& k : kKnown) EXPECT_EQ(RealToText(k.value, '.').str(), k.text);
}

}  // namespace
}  // namespace kestrova
