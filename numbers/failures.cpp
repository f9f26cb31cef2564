// SPDX-License-Identifier: MIT
#include "numbers/failures.h"

namespace kestrova {

// The escape \xE9 ends by itself here, since the "r" after it is no hex digit.
const char kInvalidOpMessage[] = "Op\xE9ration en virgule flottante incorrecte";
// Split after \xE9 because a hex escape takes in every hex digit that follows, and the "b" of
// "bordement" is one.
const char kOverflowMessage[] =
    "D\xE9"
    "bordement en virgule flottante";
const char kZeroDivideMessage[] = "Division par z\xE9ro en virgule flottante";

namespace {

// Only converts: the builtin must run in the Raise function itself, as level 0 here would give an
// address inside that function.
std::uintptr_t CallerAddress(void* return_address) {
  return reinterpret_cast<std::uintptr_t>(return_address);
}

}  // namespace

// noinline so that the return address is the raising code, not a caller of it.
__attribute__((noinline)) void RaiseConvertError(std::string_view argument_text) {
  std::string message;
  // The quote and the fixed tail add 53 bytes, so the appends fit without reallocating.
  message.reserve(argument_text.size() + 60);
  message += '\'';
  message += argument_text;
  message += "' n'est pas une valeur en virgule flottante correcte";
  throw EConvertError(std::move(message), CallerAddress(__builtin_return_address(0)));
}

__attribute__((noinline)) void RaiseInvalidOp() {
  throw EInvalidOp(kInvalidOpMessage, CallerAddress(__builtin_return_address(0)));
}

__attribute__((noinline)) void RaiseOverflow() {
  throw EOverflow(kOverflowMessage, CallerAddress(__builtin_return_address(0)));
}

__attribute__((noinline)) void RaiseZeroDivide() {
  // The exception's std::string holds its own copy of the text.
  throw EZeroDivide(kZeroDivideMessage, CallerAddress(__builtin_return_address(0)));
}

}  // namespace kestrova
