// SPDX-License-Identifier: MIT
// Rounding to 64-bit integers and narrowing to singles, with their failures.

#include "numbers/rounding.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "numbers/ext80.h"
#include "numbers/failures.h"

namespace kestrova {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(RoundTest, NearestWithTiesToEven) {
  struct Case {
    double value;
    std::int64_t result;
  };
  const Case cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {0.5, 0},
      {-0.5, 0},
      {1.5, 2},
      {2.5, 2},
      {-2.5, -2},
      {3.5, 4},
      {0.49999999999999994, 0},
      {0.5000000000000001, 1},
      {701.0, 701},
      {-77700.0, -77700},
      {4503599627370495.5, 4503599627370496},  // 2^52 - 1/2: a tie, up to the even 2^52
      {4503599627370494.5, 4503599627370494},
      {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
      {-9223372036854775808.0, kMin},
      {4.9406564584124654e-324, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Round(c.value), c.result) << c.value;
}

TEST(RoundTest, OutsideTheInt64RangeIsAnInvalidOperation) {
  const double cases[] = {9223372036854775808.0,
                          1e19,
                          -1e19,
                          -9223372036854777856.0,
                          DBL_MAX,
                          std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN()};
  for (double v : cases) {
    SCOPED_TRACE(v);
    try {
      Round(v);
      ADD_FAILURE() << "rounded";
    } catch (const EInvalidOp& e) {
      EXPECT_EQ(e.Message(), "Op\xE9ration en virgule flottante incorrecte");
    }
  }
}

TEST(RoundTest, ExtendedValuesRoundInOneStep) {
  // 7.01 * 100 in extended precision is just below 701, and rounds to it.
  EXPECT_EQ(RoundExtended(Ext80::FromDouble(7.01) * Ext80::FromInt64(100)), 701);
  EXPECT_EQ(RoundExtended(Ext80::FromDouble(-777.0) * Ext80::FromInt64(100)), -77700);
  // 2^63 - 1/2 is a tie whose even neighbour 2^63 does not fit; its negative
  // rounds to -2^63, which does.
  const Ext80 below = Ext80::FromBits(0x403D, ~std::uint64_t{0});
  EXPECT_THROW(RoundExtended(below), EInvalidOp);
  EXPECT_EQ(RoundExtended(below.Negated()), kMin);
  EXPECT_EQ(RoundExtended(Ext80::FromBits(0x403D, 0xFFFFFFFFFFFFFFFDull)), 9223372036854775806);
  EXPECT_THROW(RoundExtended(Ext80::FromInt64(kMin).Negated()), EInvalidOp);
}

TEST(RoundTest, LeavesTheExtendedFlagsAlone) {
  Ext80::ClearFlags();
  Round(2.5);
  EXPECT_THROW(Round(1e19), EInvalidOp);
  EXPECT_EQ(Ext80::Flags(), 0u);
}

std::uint32_t SingleBits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

TEST(NarrowToSingleTest, NearestEvenWithDenormalsAndZeros) {
  struct Case {
    double value;
    float result;
  };
  const Case cases[] = {
      {3.4028234663852886e38, FLT_MAX},
      {-3.4028234663852886e38, -FLT_MAX},
      // Just under half an ulp above the largest single still rounds to it.
      {3.4028235677973362e38, FLT_MAX},
      {7.01, 7.01f},
      {-777.0, -777.0f},
      {1e-50, 0.0f},
      {-1e-50, -0.0f},
      {1.401298464324817e-45, 1.40129846e-45f},
      {1e-45, 1.40129846e-45f},                   // above half the smallest denormal
      {7.006492321624085e-46, 0.0f},              // exactly half of it: a tie, to zero
      {2.1019476964872256e-45, 2.80259693e-45f},  // 1.5 of it: a tie, to 2
      {1.1754942807573643e-38, FLT_MIN},          // just below the smallest normal
      {0.1, 0.1f},
      {16777217.0, 16777216.0f},  // 2^24 + 1: a tie, to the even 2^24
      {16777219.0, 16777220.0f},  // 2^24 + 3: a tie, to the even 2^24 + 4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(SingleBits(NarrowToSingle(c.value)), SingleBits(c.result));
  }
}

TEST(NarrowToSingleTest, BeyondTheLargestSingleOverflows) {
  // 2^128 - 2^103, exactly half an ulp above the largest single: the tie goes
  // to the even 2^128, beyond the range.
  const double cases[] = {3.4028235677973366e38, 3.5e38, -3.5e38, 1e300, DBL_MAX};
  for (double v : cases) {
    SCOPED_TRACE(v);
    try {
      NarrowToSingle(v);
      ADD_FAILURE() << "narrowed";
    } catch (const EOverflow& e) {
      EXPECT_EQ(e.Message(),
                "D\xE9"
                "bordement en virgule flottante");
    }
  }
}

TEST(NarrowToSingleTest, InfinitiesAndNaNsPassThrough) {
  EXPECT_EQ(NarrowToSingle(std::numeric_limits<double>::infinity()),
            std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(NarrowToSingle(std::numeric_limits<double>::quiet_NaN())));
}

}  // namespace
}  // namespace kestrova
