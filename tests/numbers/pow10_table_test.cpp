// SPDX-License-Identifier: MIT
// Recomputes the generated table of extended powers of ten with a small
// big-integer routine of its own, independent of the generator script.

#include "numbers/pow10_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kestrova {
namespace {

// 10^j as little-endian 32-bit limbs.
std::vector<std::uint32_t> PowerOfTen(int j) {
  std::vector<std::uint32_t> limbs{1};
  for (int i = 0; i < j; ++i) {
    std::uint64_t carry = 0;
    for (std::uint32_t& limb : limbs) {
      const std::uint64_t t = std::uint64_t{limb} * 10 + carry;
      limb = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    if (carry != 0) limbs.push_back(static_cast<std::uint32_t>(carry));
  }
  return limbs;
}

bool Bit(const std::vector<std::uint32_t>& limbs, long index) {
  if (index < 0) return false;
  return ((limbs[static_cast<std::size_t>(index / 32)] >> (index % 32)) & 1) != 0;
}

struct Nearest {
  std::uint16_t exponent;
  std::uint64_t significand;
  bool exact;
};

// The 64 leading bits of 10^j rounded to nearest, ties to even.
Nearest NearestExtended(int j) {
  const std::vector<std::uint32_t> limbs = PowerOfTen(j);
  long top = static_cast<long>(limbs.size()) * 32 - 1;
  while (!Bit(limbs, top)) --top;
  std::uint64_t significand = 0;
  for (long i = top; i > top - 64; --i) significand = (significand << 1) | (Bit(limbs, i) ? 1 : 0);
  const bool round = Bit(limbs, top - 64);
  bool sticky = false;
  for (long i = top - 65; i >= 0; --i) sticky = sticky || Bit(limbs, i);
  long exponent = top;
  if (round && (sticky || (significand & 1) != 0)) {
    ++significand;
    if (significand == 0) {
      significand = 0x8000000000000000ull;
      ++exponent;
    }
  }
  return {static_cast<std::uint16_t>(exponent + 16383), significand, !round && !sticky};
}

void ExpectEntry(const Ext80& entry, int j) {
  SCOPED_TRACE(j);
  const Nearest expected = NearestExtended(j);
  EXPECT_EQ(entry.sign_exponent(), expected.exponent);
  EXPECT_EQ(entry.significand(), expected.significand) << std::hex << entry.significand();
  // 10^j = 2^j * 5^j is exact while 5^j fits in 64 bits, i.e. up to j = 27.
  EXPECT_EQ(expected.exact, j <= 27);
}

TEST(Pow10TableTest, SmallPowersAreTheNearestExtendedValues) {
  for (int j = 0; j < 32; ++j) ExpectEntry(kPow10Small[j], j);
}

TEST(Pow10TableTest, MultiplesOf32AreTheNearestExtendedValues) {
  for (int k = 0; k < 16; ++k) ExpectEntry(kPow10Medium[k], 32 * k);
}

TEST(Pow10TableTest, MultiplesOf512AreTheNearestExtendedValues) {
  for (int k = 0; k < 10; ++k) ExpectEntry(kPow10Large[k], 512 * k);
}

TEST(Pow10TableTest, RoundingOfTheBigIntegerRoutine) {
  // 10^28 = 0x204FCE5E3E25026110000000: 94 bits whose dropped 30 bits
  // (0x10000000 after the kept ones) are below half.
  const Nearest p28 = NearestExtended(28);
  EXPECT_EQ(p28.significand, 0x813F3978F8940984ull);
  EXPECT_FALSE(p28.exact);
}

}  // namespace
}  // namespace kestrova
