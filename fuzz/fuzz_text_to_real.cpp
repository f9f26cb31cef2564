// SPDX-License-Identifier: MIT
// The argument conversion under both decimal marks, against the same steps
// computed on this machine's x87 unit: the same outcome, the same bits, the
// conversion error quoting the whole text, and no extended flag left behind.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "numbers/ext80.h"
#include "numbers/failures.h"
#include "numbers/text_to_real.h"
#include "tests/numbers/x87_oracle.h"

namespace {

using kestrova::fuzz::Escaped;
using Outcome = kestrova::x87::Outcome;

const char* Name(Outcome outcome) {
  switch (outcome) {
    case Outcome::kValue: return "a value";
    case Outcome::kConvertError: return "EConvertError";
    case Outcome::kOverflow: return "EOverflow";
  }
  return "?";
}

std::string Bits(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  char text[40];
  std::snprintf(text, sizeof text, "%.17g (0x%016llx)", value,
                static_cast<unsigned long long>(bits));
  return text;
}

void CheckOne(std::string_view text, char mark) {
  const std::string context = Escaped(text) + " with mark '" + mark + "': ";
  Outcome got = Outcome::kValue;
  double value = 0;
  kestrova::Ext80::SetFlags(kestrova::Ext80::kAllFlags);
  try {
    value = kestrova::TextToReal(text, mark);
  } catch (const kestrova::EConvertError& failure) {
    got = Outcome::kConvertError;
    const std::string message =
        "'" + std::string(text) + "' n'est pas une valeur en virgule flottante correcte";
    FUZZ_CHECK(failure.Message() == message, context + "message " + Escaped(failure.Message()));
  } catch (const kestrova::EOverflow& failure) {
    got = Outcome::kOverflow;
    FUZZ_CHECK(failure.Message() == kestrova::kOverflowMessage,
               context + "message " + Escaped(failure.Message()));
  }
  FUZZ_CHECK(kestrova::Ext80::Flags() == 0,
             context + "flags left " + std::to_string(kestrova::Ext80::Flags()));

  double reference = 0;
  const Outcome want = kestrova::x87::TextToReal(text, mark, &reference);
  FUZZ_CHECK(got == want, context + Name(got) + ", x87 " + Name(want));
  if (got == Outcome::kValue) {
    FUZZ_CHECK(std::memcmp(&value, &reference, sizeof value) == 0,
               context + Bits(value) + ", x87 " + Bits(reference));
  }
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
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckOne(text, '.');
  CheckOne(text, ',');
  return 0;
}
