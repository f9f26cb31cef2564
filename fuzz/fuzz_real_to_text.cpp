// SPDX-License-Identifier: MIT
// The text of real results against the same digit generation computed on this
// machine's x87 unit (long double with its 64-bit significand), for any 64-bit
// pattern and both decimal marks. The text must also read back, through the
// argument conversion, as the value printed: its 18 digits lie far closer to
// the value than half a unit in the last place of a double.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "numbers/ext80.h"
#include "numbers/failures.h"
#include "numbers/real_to_text.h"
#include "numbers/text_to_real.h"
#include "tests/numbers/x87_oracle.h"

namespace {

std::string Describe(double value, char mark) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  char text[64];
  std::snprintf(text, sizeof text, "%.17g (0x%016llx) with mark '%c': ", value,
                static_cast<unsigned long long>(bits), mark);
  return text;
}

}  // namespace

// Without the x87 there is nothing to check against: the run ends at once as
// a skip (77, which CTest counts so), not as a pass that checked nothing.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!kestrova::x87::Available()) {
    std::fputs("skipped: long double is not the x87 extended format here\n", stderr);
    std::exit(77);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kestrova::x87::Available()) return -1;
  // Eight bytes of the value (missing ones are zero), then the mark.
  unsigned char bytes[8] = {};
  std::memcpy(bytes, data, size < 8 ? size : 8);
  double value;
  std::memcpy(&value, bytes, sizeof value);
  const char mark = (size > 8 && (data[8] & 1)) ? ',' : '.';
  const std::string context = Describe(value, mark);

  const unsigned flags_before = kestrova::Ext80::Flags();
  const kestrova::ShortText text = kestrova::RealToText(value, mark);
  FUZZ_CHECK(kestrova::Ext80::Flags() == flags_before, context + "extended flags changed");
  FUZZ_CHECK(text.size() >= 1 && text.size() <= 25, context + text.str());

  const std::string want = kestrova::x87::RealToText(value, mark);
  FUZZ_CHECK(text.str() == want, context + text.str() + ", x87 " + want);

  const kestrova::DecimalForm form = kestrova::GenerateDigits(value);
  const kestrova::x87::Digits reference = kestrova::x87::GenerateDigits(value);
  FUZZ_CHECK(static_cast<int>(form.kind) == static_cast<int>(reference.kind) &&
                 form.negative == reference.negative && form.exponent == reference.exponent &&
                 form.digits == reference.digits,
             context + "digits " + form.digits + " E" + std::to_string(form.exponent) + ", x87 " +
                 reference.digits + " E" + std::to_string(reference.exponent));
  FUZZ_CHECK(form.digits.size() <= kestrova::DecimalForm::kMaxDigits &&
                 (form.digits.empty() || (form.digits.front() != '0' && form.digits.back() != '0')),
             context + form.digits);

  if (std::isfinite(value)) {
    double back = 0;
    try {
      back = kestrova::TextToReal(text.view(), mark);
    } catch (const kestrova::Exception& failure) {
      FUZZ_CHECK(false, context + text.str() + " does not read back: " + failure.Message());
    }
    // Zero prints without its sign.
    const double expected = value == 0 ? 0.0 : value;
    FUZZ_CHECK(std::memcmp(&back, &expected, sizeof back) == 0,
               context + text.str() + " reads back as " + Describe(back, mark));
  }
  return 0;
}
