// SPDX-License-Identifier: MIT
#ifndef KESTROVA_TESTS_NUMBERS_DIFFERENTIAL_H_
#define KESTROVA_TESTS_NUMBERS_DIFFERENTIAL_H_

// Differential checks of the number code against the x87 oracle: input
// generators aimed at the places where the algorithms can go wrong, and loops
// that compare the product's answers with the hardware's.

#include <cstdint>
#include <string>
#include <vector>

namespace kestrova::differential {

struct Tally {
  std::uint64_t tried = 0;
  std::uint64_t differences = 0;
  std::vector<std::string> examples;  // the first few differences, readable

  void Record(const std::string& what);
};

// Each uses its own pseudo-random sequence from `seed`.
Tally CheckRealToText(std::uint64_t count, std::uint64_t seed);
Tally CheckTextToReal(std::uint64_t count, std::uint64_t seed);
// Products, quotients, sums, differences, roundings and narrowings of random
// extended values (denormals, huge, tiny and special values included),
// compared bit for bit together with the exception flags.
Tally CheckExtendedOperations(std::uint64_t count, std::uint64_t seed);

}  // namespace kestrova::differential

#endif  // KESTROVA_TESTS_NUMBERS_DIFFERENTIAL_H_
