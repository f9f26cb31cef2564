// SPDX-License-Identifier: MIT
// Differential verification of the number code against this machine's x87
// unit, with counts given on the command line:
//   kestrova_verify_numbers [REAL_TO_TEXT [TEXT_TO_REAL [EXTENDED_OPS [SEED]]]]
// Prints, for each check, the values tried, the differences found, the first
// differences and the time taken; exits 1 when any difference was found, and
// 77 (a skip, for CTest) where there is no x87 to check against: a check
// without its oracle has checked nothing, and must not count as passed.

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "tests/numbers/differential.h"
#include "tests/numbers/x87_oracle.h"

namespace {

std::uint64_t Count(int argc, char** argv, int index, std::uint64_t fallback) {
  return argc > index ? std::strtoull(argv[index], nullptr, 10) : fallback;
}

template <typename Check>
bool Run(const char* name, std::uint64_t count, std::uint64_t seed, Check check) {
  const auto start = std::chrono::steady_clock::now();
  const kestrova::differential::Tally tally = check(count, seed);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-18s tried %llu, differences %llu, %.1f s\n", name,
              static_cast<unsigned long long>(tally.tried),
              static_cast<unsigned long long>(tally.differences), seconds);
  for (const std::string& example : tally.examples) std::printf("  %s\n", example.c_str());
  std::fflush(stdout);
  return tally.differences == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!kestrova::x87::Available()) {
    std::printf("skipped: long double is not the x87 extended format here\n");
    return 77;
  }
  const std::uint64_t real_to_text = Count(argc, argv, 1, 10000000);
  const std::uint64_t text_to_real = Count(argc, argv, 2, 1000000);
  const std::uint64_t operations = Count(argc, argv, 3, 1000000);
  const std::uint64_t seed = Count(argc, argv, 4, 20240601);
  bool ok = true;
  ok &= Run("RealToText", real_to_text, seed, kestrova::differential::CheckRealToText);
  ok &= Run("TextToReal", text_to_real, seed + 1, kestrova::differential::CheckTextToReal);
  ok &= Run("Ext80 operations", operations, seed + 2,
            kestrova::differential::CheckExtendedOperations);
  return ok ? 0 : 1;
}
