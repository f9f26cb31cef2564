// SPDX-License-Identifier: MIT
#ifndef KESTROVA_NUMBERS_FAILURES_H_
#define KESTROVA_NUMBERS_FAILURES_H_

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace kestrova {

// The failures that can end a run. Nothing in the program catches them except
// the one failure path at the top of main, which prints the failure report and
// exits with code 1. Messages are Windows-1252 bytes, as printed.
class Exception : public std::exception {
 public:
  Exception(std::string message, std::uintptr_t code_address)
      : message_(std::move(message)), code_address_(code_address) {}
  // The kind name printed in the failure report.
  virtual const char* KindName() const { return "Exception"; }
  const std::string& Message() const { return message_; }
  // Address of the code that raised the failure, 0 when unknown.
  std::uintptr_t CodeAddress() const { return code_address_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  std::uintptr_t code_address_;
};

#define KESTROVA_FAILURE_KIND(Name, Base)                   \
  class Name : public Base {                                \
   public:                                                  \
    using Base::Base;                                       \
    const char* KindName() const override { return #Name; } \
  }

KESTROVA_FAILURE_KIND(EConvertError, Exception);
KESTROVA_FAILURE_KIND(EExternal, Exception);
KESTROVA_FAILURE_KIND(EMathError, EExternal);
KESTROVA_FAILURE_KIND(EInvalidOp, EMathError);
KESTROVA_FAILURE_KIND(EOverflow, EMathError);
KESTROVA_FAILURE_KIND(EZeroDivide, EMathError);

#undef KESTROVA_FAILURE_KIND

// Message texts, Windows-1252.
extern const char kInvalidOpMessage[];   // "Opération en virgule flottante incorrecte"
extern const char kOverflowMessage[];    // "Débordement en virgule flottante"
extern const char kZeroDivideMessage[];  // "Division par zéro en virgule flottante"

// Raise a failure; the code position recorded is that of the caller.
[[noreturn]] void RaiseConvertError(std::string_view argument_text);
[[noreturn]] void RaiseInvalidOp();
[[noreturn]] void RaiseOverflow();
[[noreturn]] void RaiseZeroDivide();

}  // namespace kestrova

#endif  // KESTROVA_NUMBERS_FAILURES_H_
