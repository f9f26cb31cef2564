// SPDX-License-Identifier: MIT
// Differential checks against this machine's x87 unit, at a count that suits
// every test run; kestrova_verify_numbers runs the same checks at any count.

#include "tests/numbers/differential.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "numbers/pow10_table.h"
#include "numbers/real_to_text.h"
#include "tests/numbers/same_bits.h"
#include "tests/numbers/x87_oracle.h"

namespace kestrova {
namespace {

constexpr std::uint64_t kCount = 100000;

class DifferentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x87::Available()) GTEST_SKIP() << "long double is not the x87 extended format here";
  }
  static void Expect(const differential::Tally& tally, std::uint64_t at_least) {
    EXPECT_GE(tally.tried, at_least);
    EXPECT_EQ(tally.differences, 0u);
    for (const std::string& example : tally.examples) ADD_FAILURE() << example;
  }
};

TEST_F(DifferentialTest, RealToText) { Expect(differential::CheckRealToText(kCount, 1), kCount); }

TEST_F(DifferentialTest, TextToReal) { Expect(differential::CheckTextToReal(kCount, 2), kCount); }

TEST_F(DifferentialTest, ExtendedOperations) {
  Expect(differential::CheckExtendedOperations(kCount, 3), kCount);
}

TEST_F(DifferentialTest, PowersOfTenMatchTheHardwaresNearestValues) {
  auto expect = [](const Ext80& entry, int j) {
    const Ext80 hardware = x87::NearestPowerOfTen(j);
    EXPECT_TRUE(SameBits(entry, hardware)) << "10^" << j;
  };
  for (int j = 0; j < 32; ++j) expect(kPow10Small[j], j);
  for (int k = 0; k < 16; ++k) expect(kPow10Medium[k], 32 * k);
  for (int k = 0; k < 10; ++k) expect(kPow10Large[k], 512 * k);
}

// Every power of ten in the double range, and its neighbours.
TEST_F(DifferentialTest, AllPowersOfTen) {
  for (int j = -323; j <= 308; ++j) {
    char text[16];
    std::snprintf(text, sizeof text, "1e%d", j);
    double d = std::strtod(text, nullptr);
    for (int step = 0; step < 3; ++step, d = std::nextafter(d, 0.0)) {
      EXPECT_EQ(RealToText(d, '.').str(), x87::RealToText(d, '.')) << text;
    }
  }
}

}  // namespace
}  // namespace kestrova
