// SPDX-License-Identifier: MIT
#ifndef KESTROVA_NUMBERS_DECIMAL_MARK_H_
#define KESTROVA_NUMBERS_DECIMAL_MARK_H_

namespace kestrova {

// The decimal mark as the conversions take it: either the byte itself, or a
// function that supplies it. The conversions call the function only when they
// reach a place where the mark could stand (a byte after the integer digits of
// a text, a fraction in a result), so that a run whose numbers are whole never
// has to look the mark up: "0" converts and -777 prints alike under every mark.
class DecimalMarkSource {
 public:
  constexpr DecimalMarkSource(char mark) : mark_(mark) {}  // NOLINT: a byte is a source
  constexpr explicit DecimalMarkSource(char (*supply)()) : supply_(supply) {}

  char get() const { return supply_ != nullptr ? supply_() : mark_; }

 private:
  char mark_ = '.';
  char (*supply_)() = nullptr;
};

}  // namespace kestrova

#endif  // KESTROVA_NUMBERS_DECIMAL_MARK_H_
