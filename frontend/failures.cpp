#include "frontend/failures.h"

#include <cstdio>

namespace kestrova {

const char kInvalidOpMessage[] = "Op\xE9ration en virgule flottante incorrecte";
const char kOverflowMessage[] = "D\xE9" "bordement en virgule flottante";
const char kZeroDivideMessage[] = "Division par z\xE9ro en virgule flottante";

namespace {

std::uintptr_t CallerAddress(void* return_address) {
  return reinterpret_cast<std::uintptr_t>(return_address);
}

}  // namespace

// noinline so that the return address is the raising code, not a caller of it.
__attribute__((noinline)) void RaiseConvertError(std::string_view argument_text) {
  std::string message;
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
  throw EZeroDivide(kZeroDivideMessage, CallerAddress(__builtin_return_address(0)));
}

std::string FailureReport(const Exception& failure, std::string_view module_name,
                          std::uintptr_t code_offset) {
  // "Exception %s dans le module %s à %p.\n%s%s"
  char position[9];
  std::snprintf(position, sizeof position, "%08X",
                static_cast<unsigned>(code_offset & 0xFFFFFFFFu));
  const std::string& message = failure.Message();
  std::string report;
  report.reserve(96 + module_name.size() + message.size());
  report += "Exception ";
  report += failure.KindName();
  report += " dans le module ";
  report += module_name;
  report += " \xE0 ";
  report += position;
  report += ".\n";
  report += message;
  if (!message.empty() && message.back() != '.') report += '.';
  if (report.size() > 1024) report.resize(1024);
  return report;
}

}  // namespace kestrova
