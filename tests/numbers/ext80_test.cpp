// SPDX-License-Identifier: MIT
// Known values of the software extended type: encodings, rounding to 64 bits
// with ties to even, gradual underflow, overflow and the sticky flags. The
// differential test compares millions more with the x87 unit itself.

#include "numbers/ext80.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "tests/numbers/same_bits.h"

namespace kestrova {
namespace {

// Checks extended arithmetic by exact bit patterns and exact flag sets. The table-driven tests
// build their operands, run one operation or conversion per row, and compare the encoding and the
// flags with expected values. The flags are state shared by the Ext80 operations and they
// accumulate, so a row that checks its own flags clears them first and reads them before anything
// else computes. For a nonzero exponent field e, significand m stands for m * 2^(e - 16383 - 63),
// so kTop, the leading bit alone, makes 1.0 with the field 0x3FFF.
constexpr std::uint64_t kTop = 0x8000000000000000ull;

// Builds operands from their raw encoding, because many cases need values that no double or 64-bit
// integer can hold, such as 1 + 2^-63 or the extended denormals.
Ext80 Bits(std::uint16_t sign_exponent, std::uint64_t significand) {
  return Ext80::FromBits(sign_exponent, significand);
}

// Comparing the two fields instead of the values tells -0 (0x8000, 0) from +0 (0x0000, 0).
void ExpectBits(const Ext80& x, std::uint16_t sign_exponent, std::uint64_t significand) {
  EXPECT_EQ(x.sign_exponent(), sign_exponent) << std::hex << x.sign_exponent();
  EXPECT_EQ(x.significand(), significand) << std::hex << x.significand();
}

// Copies the representation so that results can be compared as integers: with ==, -0.0 would pass
// for 0.0.
std::uint64_t DoubleBits(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

std::uint32_t FloatBits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Flags outlive a test because nothing but an explicit call resets them. Clearing on both sides
// keeps an earlier test's flags out of this one and this one's out of the next.
class Ext80Test : public ::testing::Test {
 protected:
  void SetUp() override { Ext80::ClearFlags(); }
  void TearDown() override { Ext80::ClearFlags(); }
};

struct Widening {
  double value;
  std::uint16_t sign_exponent;
  std::uint64_t significand;
};

// A double has 53 significant bits and the extended format 64, so widening never rounds and
// narrowing back must return the same bits. For -2.5 the field 0xC000 is the sign plus exponent 1,
// and 0xA000000000000000 is 1.25, giving -1.25 * 2.
TEST_F(Ext80Test, WidensDoublesExactly) {
  const Widening cases[] = {
      {1.0, 0x3FFF, kTop},
      {-2.5, 0xC000, 0xA000000000000000ull},
      {0.0, 0x0000, 0},
      {-0.0, 0x8000, 0},
      {DBL_MAX, 0x43FE, 0xFFFFFFFFFFFFF800ull},
      {DBL_MIN, 0x3C01, kTop},
      // Double denormals are normal numbers in the extended format.
      {4.9406564584124654e-324, 0x3BCD, kTop},
      {2.2250738585072009e-308, 0x3C00, 0xFFFFFFFFFFFFF000ull},
      {HUGE_VAL, 0x7FFF, kTop},
      {-HUGE_VAL, 0xFFFF, kTop},
  };
  for (const Widening& c : cases) {
    SCOPED_TRACE(c.value);
    const Ext80 x = Ext80::FromDouble(c.value);
    ExpectBits(x, c.sign_exponent, c.significand);
    EXPECT_TRUE(x.IsCanonical());
    EXPECT_EQ(DoubleBits(x.ToDouble()), DoubleBits(c.value));
  }
  // One check after the loop covers all the rows, since a flag raised by any of them would still
  // be set.
  EXPECT_EQ(Ext80::Flags(), 0u);
  // The field 0x3BCD is 15309, and 15309 - 16383 = -1074: the smallest double denormal gets a
  // leading one bit and a true exponent of its own.
  EXPECT_EQ(Ext80::FromDouble(4.9406564584124654e-324).BinaryExponent(), -1074);
  EXPECT_EQ(Ext80::FromDouble(DBL_MAX).BinaryExponent(), 1023);
}

TEST_F(Ext80Test, WidensIntegersExactly) {
  ExpectBits(Ext80::FromInt64(0), 0x0000, 0);
  ExpectBits(Ext80::FromInt64(-1), 0xBFFF, kTop);
  // 100 = 1.5625 * 2^6: the field is 16383 + 6 = 0x4005, and 0xC8 / 0x80 = 1.5625.
  ExpectBits(Ext80::FromInt64(100), 0x4005, 0xC800000000000000ull);
  // The magnitude 2^63 has no positive int64_t counterpart, so this row catches a conversion that
  // negates in the signed type.
  ExpectBits(Ext80::FromInt64(std::numeric_limits<std::int64_t>::min()), 0xC03E, kTop);
  // 2^63 - 1 is 63 one bits, so normalising shifts it left by one: the last bit becomes 0 and the
  // exponent is 62.
  ExpectBits(Ext80::FromInt64(std::numeric_limits<std::int64_t>::max()), 0x403D,
             0xFFFFFFFFFFFFFFFEull);
  ExpectBits(Ext80::FromUint64(~std::uint64_t{0}), 0x403E, ~std::uint64_t{0});
  EXPECT_EQ(Ext80::Flags(), 0u);
}

TEST_F(Ext80Test, SignallingNaNBecomesQuietAndInvalid) {
  const double signalling = std::numeric_limits<double>::signaling_NaN();
  const Ext80 x = Ext80::FromDouble(signalling);
  EXPECT_TRUE(x.IsNaN());
  // Bit 62, the highest fraction bit, marks a NaN as quiet.
  EXPECT_NE(x.significand() & (std::uint64_t{1} << 62), 0u);
  EXPECT_EQ(Ext80::Flags(), Ext80::kInvalid);
}

// One two-operand case. The flags field is the complete expected set, so an extra flag fails the
// case as surely as a missing one.
struct Binary {
  const char* name;
  Ext80 a, b;
  Ext80 (*op)(const Ext80&, const Ext80&);
  std::uint16_t sign_exponent;
  std::uint64_t significand;
  unsigned flags;
};

// Plain functions with one signature, so that a table row can hold any of the four operations as a
// pointer.
Ext80 Mul(const Ext80& a, const Ext80& b) { return a * b; }
Ext80 Div(const Ext80& a, const Ext80& b) { return a / b; }
Ext80 Add(const Ext80& a, const Ext80& b) { return a + b; }
Ext80 Sub(const Ext80& a, const Ext80& b) { return a - b; }

const Ext80 kOne = Ext80::FromInt64(1);
const Ext80 kTwo = Ext80::FromInt64(2);
const Ext80 kThree = Ext80::FromInt64(3);
const Ext80 kAllOnes = Ext80::FromUint64(~std::uint64_t{0});  // 2^64 - 1
// An exponent field of 0 has the same scale as a field of 1, so this is 2^(1 - 16383 - 63) =
// 2^-16445, the spacing of the whole denormal range.
const Ext80 kSmallestDenormal = Bits(0x0000, 1);
const Ext80 kSmallestNormal = Bits(0x0001, kTop);
const Ext80 kLargest = Bits(0x7FFE, ~std::uint64_t{0});
constexpr unsigned kInexact = Ext80::kInexact;
// These two include the inexact flag, unlike the members Ext80::kUnderflow and Ext80::kOverflow.
// The unqualified and qualified names are therefore not interchangeable in the tables.
constexpr unsigned kUnderflow = Ext80::kUnderflow | Ext80::kInexact;
constexpr unsigned kOverflow = Ext80::kOverflow | Ext80::kInexact;

// The subtractions near 2^64 show why bits below the 64th must take part in rounding. Values just
// under 2^64 are 1 apart, so 2^64 - 0.25 goes up to 2^64 and 2^64 - 0.75 goes down to 2^64 - 1.
TEST_F(Ext80Test, RoundsEachOperationToNearestEven) {
  const Binary cases[] = {
      // 3 * (2^64 - 1) = 2^65 + 2^64 - 3: the two bits dropped are 01, below half.
      {"3*(2^64-1)", kThree, kAllOnes, Mul, 0x4040, 0xBFFFFFFFFFFFFFFFull, kInexact},
      // 2^64 + 1 is a tie: the even neighbour is 2^64.
      {"(2^64-1)+2", kAllOnes, kTwo, Add, 0x403F, kTop, kInexact},
      // 2^64 + 3 is a tie too: the even neighbour is 2^64 + 4.
      {"(2^64-1)+4", kAllOnes, Ext80::FromInt64(4), Add, 0x403F, 0x8000000000000002ull, kInexact},
      {"(2^64-1)+1 exact", kAllOnes, kOne, Add, 0x403F, kTop, 0},
      // 1/3 = 0.0101...: 64 bits 1010...10, then 1 and more: up.
      {"1/3", kOne, kThree, Div, 0x3FFD, 0xAAAAAAAAAAAAAAABull, kInexact},
      // 2/3 = 0.1010...: 64 bits 1010...10, then 1 and more: up.
      {"2/3", kTwo, kThree, Div, 0x3FFE, 0xAAAAAAAAAAAAAAABull, kInexact},
      {"-1/3", kOne.Negated(), kThree, Div, 0xBFFD, 0xAAAAAAAAAAAAAAABull, kInexact},
      // 10^19 * 10^9 = 10^28, whose 94 bits round to the nearest 64.
      {"10^19*10^9", Ext80::FromUint64(10000000000000000000ull), Ext80::FromInt64(1000000000), Mul,
       0x405C, 0x813F3978F8940984ull, kInexact},
      {"1-1", kOne, kOne, Sub, 0x0000, 0, 0},
      {"-1+1", kOne.Negated(), kOne, Add, 0x0000, 0, 0},
      {"-0+-0", Bits(0x8000, 0), Bits(0x8000, 0), Add, 0x8000, 0, 0},
      {"-0+0", Bits(0x8000, 0), Bits(0x0000, 0), Add, 0x0000, 0, 0},
      // 1 - (2^64-1)/2^64: exact after full cancellation.
      {"1-(1-2^-64)", kOne, Bits(0x3FFE, ~std::uint64_t{0}), Sub, 0x3FBF, kTop, 0},
      // 2^64 - 1/4 and 2^64 - 3/4 lie between 2^64 - 1 and 2^64.
      {"2^64-0.25", Ext80::FromUint64(kTop) * kTwo, Bits(0x3FFD, kTop), Sub, 0x403F, kTop,
       kInexact},
      {"2^64-0.75", Ext80::FromUint64(kTop) * kTwo, Bits(0x3FFE, 0xC000000000000000ull), Sub,
       0x403E, ~std::uint64_t{0}, kInexact},
  };
  for (const Binary& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, one inexact row would make the exact rows after it fail.
    Ext80::ClearFlags();
    const Ext80 r = c.op(c.a, c.b);
    ExpectBits(r, c.sign_exponent, c.significand);
    EXPECT_EQ(Ext80::Flags(), c.flags);
    EXPECT_TRUE(r.IsCanonical());
  }
}

// Underflow is expected where a tiny result is also inexact: halving the smallest normal loses no
// bit and raises nothing, while halving the smallest denormal does. A result rounded to zero keeps
// its sign. In the largest denormal plus the smallest, the carry reaches bit 63 and the exponent
// field goes from 0 to 1.
TEST_F(Ext80Test, UnderflowsGraduallyAndOverflowsToInfinity) {
  const Ext80 half = Bits(0x3FFE, kTop);
  const Binary cases[] = {
      // The smallest normal halved is an exact denormal: no underflow flag.
      {"min/2", kSmallestNormal, kTwo, Div, 0x0000, 0x4000000000000000ull, 0},
      {"min*0.5", kSmallestNormal, half, Mul, 0x0000, 0x4000000000000000ull, 0},
      // Half the smallest denormal is a tie between 0 and it: 0.
      {"denormal/2", kSmallestDenormal, kTwo, Div, 0x0000, 0, kUnderflow},
      // 1.5 of the smallest denormal: a tie between 1 and 2 of them, 2 is even.
      {"3 denormals/2", Bits(0x0000, 3), kTwo, Div, 0x0000, 2, kUnderflow},
      {"-denormal*(1/3)", kSmallestDenormal.Negated(), kOne / kThree, Mul, 0x8000, 0, kUnderflow},
      // Denormal sums are exact.
      {"denormal+denormal", kSmallestDenormal, kSmallestDenormal, Add, 0x0000, 2, 0},
      {"largest denormal+smallest", Bits(0x0000, ~kTop), kSmallestDenormal, Add, 0x0001, kTop, 0},
      {"largest*2", kLargest, kTwo, Mul, 0x7FFF, kTop, kOverflow},
      {"-largest-largest", kLargest.Negated(), kLargest, Sub, 0xFFFF, kTop, kOverflow},
      {"largest/0.5", kLargest, half, Div, 0x7FFF, kTop, kOverflow},
      {"largest*1", kLargest, kOne, Mul, 0x7FFE, ~std::uint64_t{0}, 0},
  };
  for (const Binary& c : cases) {
    SCOPED_TRACE(c.name);
    // Building the table already computed 1/3, which left the inexact flag set before the first
    // row.
    Ext80::ClearFlags();
    const Ext80 r = c.op(c.a, c.b);
    ExpectBits(r, c.sign_exponent, c.significand);
    EXPECT_EQ(Ext80::Flags(), c.flags);
  }
}

TEST_F(Ext80Test, SpecialOperands) {
  const Ext80 inf = Ext80::Infinity(false);
  // The checks below rely on a default-constructed value being +0.
  const Ext80 zero;
  Ext80 r = kOne / zero;
  EXPECT_TRUE(r.IsInfinite());
  EXPECT_EQ(Ext80::Flags(), Ext80::kZeroDivide);
  Ext80::ClearFlags();
  r = kOne.Negated() / zero;
  EXPECT_TRUE(r.IsInfinite() && r.sign());
  Ext80::ClearFlags();
  // The four operations all run while the list is built, before the first pass of the loop. The
  // flag check after it therefore sees their union: it proves that no other flag was raised, but
  // not that each one raised kInvalid.
  for (const Ext80& invalid : {zero / zero, inf * zero, inf - inf, inf / inf}) {
    EXPECT_TRUE(SameBits(invalid, Ext80::DefaultNaN()));
  }
  EXPECT_EQ(Ext80::Flags(), Ext80::kInvalid);
  Ext80::ClearFlags();
  // Arithmetic with an infinite operand is exact, so neither the zero quotient nor the infinite
  // sum may count as underflow or overflow.
  EXPECT_TRUE(SameBits(kOne / inf, zero));
  EXPECT_TRUE(SameBits(inf + kLargest, inf));
  EXPECT_EQ(Ext80::Flags(), 0u);
}

// The results are thrown away because the flags are what is tested. The quotient adds inexact, and
// the product adds overflow and inexact.
TEST_F(Ext80Test, FlagsAreStickyUntilCleared) {
  (void)(kOne / kThree);
  (void)(kLargest * kTwo);
  (void)(kOne + kOne);  // exact: adds nothing
  EXPECT_EQ(Ext80::Flags(), Ext80::kInexact | Ext80::kOverflow);
  {
    // The scope starts with no flags. With kRestoreCallers its exit drops the zero-divide raised
    // inside and brings back the two flags set outside.
    Ext80FlagScope scope(Ext80FlagScope::OnExit::kRestoreCallers);
    EXPECT_EQ(Ext80::Flags(), 0u);
    (void)(kOne / Ext80());
    EXPECT_EQ(Ext80::Flags(), Ext80::kZeroDivide);
  }
  EXPECT_EQ(Ext80::Flags(), Ext80::kInexact | Ext80::kOverflow);
  {
    // With kClear, the caller's flags are lost along with those raised inside.
    Ext80FlagScope scope(Ext80FlagScope::OnExit::kClear);
    EXPECT_EQ(Ext80::Flags(), 0u);
    (void)(kOne / kThree);
  }
  EXPECT_EQ(Ext80::Flags(), 0u);
}

TEST_F(Ext80Test, AFlagScopeEndsAsItsContractSaysWhenLeftByAFailure) {
  for (const auto on_exit :
       {Ext80FlagScope::OnExit::kRestoreCallers, Ext80FlagScope::OnExit::kClear}) {
    // The caller's flag is one that the overflowing product does not raise, so a restored set can
    // be told from a leaked or merged one.
    Ext80::SetFlags(Ext80::kUnderflow);
    try {
      Ext80FlagScope scope(on_exit);
      (void)(kLargest * kTwo);
      // Unwinding destroys the scope before the handler is entered, so the check below sees the
      // flags as its destructor left them.
      throw 1;
    } catch (int) {
    }
    EXPECT_EQ(Ext80::Flags(),
              on_exit == Ext80FlagScope::OnExit::kRestoreCallers ? Ext80::kUnderflow : 0u);
  }
  Ext80::ClearFlags();
}

// Serves both narrowing tests: bits holds a double's pattern, or a single's in the low 32 bits.
struct Narrowing {
  const char* name;
  Ext80 value;
  std::uint64_t bits;
  unsigned flags;
};

// A normal double drops the low 11 of the 64 bits, so 0x400 in them is exactly half. In
// 0x8000000000000400 the last kept bit is 0 and the tie goes down; in 0x8000000000000C00 it is 1
// and the tie goes up. Denormal results keep fewer bits, so rounding to 53 bits first and again
// afterwards could give a different answer.
TEST_F(Ext80Test, NarrowsToDoubleInOneRounding) {
  const std::uint64_t kMaxBits = DoubleBits(DBL_MAX);
  const Narrowing cases[] = {
      // 1 + 2^-53: a tie, down to the even 1.0.
      {"1+2^-53", Bits(0x3FFF, 0x8000000000000400ull), DoubleBits(1.0), kInexact},
      // 1 + 3 * 2^-53: a tie, up to the even 1 + 2^-51.
      {"1+3*2^-53", Bits(0x3FFF, 0x8000000000000C00ull), 0x3FF0000000000002ull, kInexact},
      // Just above the tie: up.
      {"1+2^-53+2^-63", Bits(0x3FFF, 0x8000000000000401ull), 0x3FF0000000000001ull, kInexact},
      // The largest double plus just under half an ulp stays finite.
      {"max+", Bits(0x43FE, 0xFFFFFFFFFFFFFBFFull), kMaxBits, kInexact},
      // Half an ulp above the largest double: a tie whose even side is 2^1024.
      {"max+half", Bits(0x43FE, 0xFFFFFFFFFFFFFC00ull), 0x7FF0000000000000ull,
       Ext80::kOverflow | Ext80::kInexact},
      {"2^1024", Bits(0x43FF, kTop), 0x7FF0000000000000ull, Ext80::kOverflow | Ext80::kInexact},
      // 2^-1075, half the smallest denormal: a tie, down to zero.
      {"2^-1075", Bits(0x3BCC, kTop), 0, kUnderflow},
      // 0.75 of the smallest denormal: up to it.
      {"0.75*2^-1074", Bits(0x3BCC, 0xC000000000000000ull), 1, kUnderflow},
      {"2^-1074", Bits(0x3BCD, kTop), 1, 0},
      {"1.5*2^-1074", Bits(0x3BCD, 0xC000000000000000ull), 2, kUnderflow},
      // Just below the smallest normal, rounding up to it: not tiny after
      // rounding, so only inexact.
      {"DBL_MIN-", Bits(0x3C00, 0xFFFFFFFFFFFFFC00ull), 0x0010000000000000ull, kInexact},
      {"-DBL_MIN-", Bits(0xBC00, 0xFFFFFFFFFFFFFC00ull), 0x8010000000000000ull, kInexact},
      {"1e-4000", Bits(0x3000, kTop), 0, kUnderflow},
      {"-0", Bits(0x8000, 0), 0x8000000000000000ull, 0},
  };
  for (const Narrowing& c : cases) {
    SCOPED_TRACE(c.name);
    Ext80::ClearFlags();
    EXPECT_EQ(DoubleBits(c.value.ToDouble()), c.bits);
    EXPECT_EQ(Ext80::Flags(), c.flags);
  }
}

// A normal single drops 40 bits, so half is 0x8000000000. The FLT_MAX+less row catches narrowing
// by way of double: rounding 0xFFFFFF7FFFFFFFFF to 53 bits gives 0xFFFFFF8000000000, a tie that
// would then overflow, while one rounding gives FLT_MAX.
TEST_F(Ext80Test, NarrowsToSingleInOneRounding) {
  const Narrowing cases[] = {
      {"FLT_MAX", Ext80::FromDouble(FLT_MAX), FloatBits(FLT_MAX), 0},
      // FLT_MAX + half an ulp = 2^128 - 2^103: a tie towards 2^128.
      {"FLT_MAX+half", Bits(0x407E, 0xFFFFFF8000000000ull), 0x7F800000u,
       Ext80::kOverflow | kInexact},
      {"FLT_MAX+less", Bits(0x407E, 0xFFFFFF7FFFFFFFFFull), FloatBits(FLT_MAX), kInexact},
      {"2^-150", Bits(0x3F69, kTop), 0, kUnderflow},
      {"2^-149", Bits(0x3F6A, kTop), 1, 0},
      {"-0.75*2^-149", Bits(0xBF69, 0xC000000000000000ull), 0x80000001u, kUnderflow},
      {"7.01", Ext80::FromDouble(7.01), FloatBits(7.01f), kInexact},
  };
  for (const Narrowing& c : cases) {
    SCOPED_TRACE(c.name);
    Ext80::ClearFlags();
    EXPECT_EQ(FloatBits(c.value.ToFloat()), c.bits);
    EXPECT_EQ(Ext80::Flags(), c.flags);
  }
}

// When in_range is false the expected result is INT64_MIN whatever the sign of the value, so the
// number alone cannot show a failure.
struct IntegerRounding {
  const char* name;
  Ext80 value;
  bool in_range;
  std::int64_t result;
};

// The range is judged after rounding, which makes it lopsided: 2^63 - 0.5 rounds to 2^63 and
// fails, but its negative rounds to -2^63 and fits.
TEST_F(Ext80Test, RoundsToInt64WithTiesToEven) {
  const Ext80 half = Bits(0x3FFE, kTop);
  const IntegerRounding cases[] = {
      {"0.5", half, true, 0},
      {"-0.5", half.Negated(), true, 0},
      {"1.5", Ext80::FromDouble(1.5), true, 2},
      {"2.5", Ext80::FromDouble(2.5), true, 2},
      {"-2.5", Ext80::FromDouble(-2.5), true, -2},
      {"0.5+2^-64", Bits(0x3FFE, 0x8000000000000001ull), true, 1},
      {"tiny", kSmallestDenormal, true, 0},
      {"2^63-1", Ext80::FromInt64(INT64_MAX), true, INT64_MAX},
      // 2^63 - 1/2 is a tie whose even neighbour, 2^63, is out of range.
      {"2^63-0.5", Bits(0x403D, ~std::uint64_t{0}), false, INT64_MIN},
      {"-(2^63-0.5)", Bits(0xC03D, ~std::uint64_t{0}), true, INT64_MIN},
      {"-2^63", Bits(0xC03E, kTop), true, INT64_MIN},
      {"2^63", Bits(0x403E, kTop), false, INT64_MIN},
      {"-2^63-1", Bits(0xC03E, 0x8000000000000001ull), false, INT64_MIN},
      {"inf", Ext80::Infinity(false), false, INT64_MIN},
      {"nan", Ext80::DefaultNaN(), false, INT64_MIN},
  };
  for (const IntegerRounding& c : cases) {
    SCOPED_TRACE(c.name);
    Ext80::ClearFlags();
    // A starting value that no row expects, so a call that fails to store its result is noticed.
    std::int64_t result = 12345;
    EXPECT_EQ(c.value.ToInt64(&result), c.in_range);
    EXPECT_EQ(result, c.result);
    // Just the invalid bit is compared; the table makes no claim about inexact for rows such as
    // 0.5.
    EXPECT_EQ((Ext80::Flags() & Ext80::kInvalid) != 0, !c.in_range);
  }
}

TEST_F(Ext80Test, ScalesTenPointZeroFourAsDigitGenerationDoes) {
  // 10.04 * 10^17 = 1003999999999999914.75 after rounding to 64 bits, which
  // rounds to the integer 1003999999999999915.
  const Ext80 s = Ext80::FromDouble(10.04) * Ext80::FromInt64(100000000000000000);
  // Near 10^18 extended values are 1/16 apart, so the .75 is held exactly. The expected value is
  // written as 4015999999999999659 / 4 because that integer fits in 64 bits and dividing by 4
  // changes just the exponent.
  EXPECT_TRUE(SameBits(s, Ext80::FromInt64(4015999999999999659) / Ext80::FromInt64(4)));
  std::int64_t rounded = 0;
  EXPECT_TRUE(s.ToInt64(&rounded));
  EXPECT_EQ(rounded, 1003999999999999915);
}

}  // namespace
}  // namespace kestrova
