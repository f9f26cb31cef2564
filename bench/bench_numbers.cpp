// SPDX-License-Identifier: MIT
// Speed of the exact number conversions: RealToText and TextToReal on the
// values a run meets (readings, NoValue, arguments) and on harder ones.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "numbers/real_to_text.h"
#include "numbers/text_to_real.h"

namespace {

using kestrova::RealToText;
using kestrova::TextToReal;

// DoNotOptimize makes each result count as used; without it the compiler could drop a conversion
// whose text nobody reads.
void BM_RealToText(benchmark::State& state, double value) {
  for (auto _ : state) benchmark::DoNotOptimize(RealToText(value, '.'));
}
BENCHMARK_CAPTURE(BM_RealToText, reading_7_01, 7.01);
BENCHMARK_CAPTURE(BM_RealToText, novalue_minus_777, -777.0);
BENCHMARK_CAPTURE(BM_RealToText, divide_by_ten_10_04, 10.04);
BENCHMARK_CAPTURE(BM_RealToText, tiny_0_00001, 0.00001);
BENCHMARK_CAPTURE(BM_RealToText, large_1e300, 1e300);
BENCHMARK_CAPTURE(BM_RealToText, denormal_5e_324, 4.9406564584124654e-324);

void BM_RealToTextRandomBits(benchmark::State& state) {
  // The fixed seed gives the same 4096 values on every run, so timings of two builds can be
  // compared.
  std::mt19937_64 random(42);
  std::vector<double> values(4096);
  for (double& v : values) {
    std::uint64_t bits = random();
    // An exponent field of all ones means infinity or NaN. Flipping bit 62, its top bit, turns
    // 0x7FF into 0x3FF: the bits of +infinity become those of 1.0.
    if (((bits >> 52) & 0x7FF) == 0x7FF) bits ^= std::uint64_t{1} << 62;  // keep them finite
    std::memcpy(&v, &bits, sizeof v);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(RealToText(values[i], '.'));
    // The mask wraps the index only while the size is a power of two: 4095 + 1 = 4096, and 4096 &
    // 4095 = 0.
    i = (i + 1) & (values.size() - 1);
  }
}
BENCHMARK(BM_RealToTextRandomBits);

void BM_TextToReal(benchmark::State& state, const char* text) {
  // Built ahead of the loop, so that making the string is not timed.
  const std::string argument = text;
  for (auto _ : state) benchmark::DoNotOptimize(TextToReal(argument, '.'));
}
BENCHMARK_CAPTURE(BM_TextToReal, channel_0, "0");
BENCHMARK_CAPTURE(BM_TextToReal, short_7_01, "7.01");
BENCHMARK_CAPTURE(BM_TextToReal, signed_spaces, " -2.5 ");
BENCHMARK_CAPTURE(BM_TextToReal, largest_double, "1.7976931348623157e308");
BENCHMARK_CAPTURE(BM_TextToReal, digits_40, "1234567890123456789012345678901234567890");
BENCHMARK_CAPTURE(BM_TextToReal, three_stage_scale, "1.5e-4000");
BENCHMARK_CAPTURE(BM_TextToReal, underflow_1e_400, "1e-400");

void BM_TextToRealNotANumber(benchmark::State& state) {
  const std::string argument = "x";
  for (auto _ : state) {
    // The try stands inside the loop so that an exception ends one iteration, not the whole
    // measurement; throw, unwinding and catch are all timed.
    try {
      TextToReal(argument, '.');
    } catch (const std::exception& e) {
      benchmark::DoNotOptimize(e.what());
    }
  }
}
BENCHMARK(BM_TextToRealNotANumber);

}  // namespace
