#include "frontend/dispatcher.h"

#include <cstdint>
#include <cstring>

#include "driver/fixed_answers.h"
#include "driver/meter_reading.h"
#include "driver/std_entries.h"
#include "frontend/low_word.h"
#include "frontend/output.h"
#include "frontend/real_to_text.h"
#include "frontend/rounding.h"
#include "frontend/text_to_real.h"
#include "ucommw32/ucommw32.h"

namespace kestrova {

ShortText CommandWord;
double ArgValue1 = 11.0;
double ArgValue2 = 22.0;
char DecimalMark = '.';

void PrintInteger(std::int32_t value) {
  // Built from the unsigned magnitude so that -2147483648 prints whole.
  char digits[12];
  char* p = digits + sizeof digits;
  std::uint32_t magnitude = value < 0 ? 0u - static_cast<std::uint32_t>(value)
                                      : static_cast<std::uint32_t>(value);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  WriteOutput(std::string_view(p, static_cast<std::size_t>(digits + sizeof digits - p)));
  WriteLineEnd();
}

void PrintText(const char* text) {
  WriteOutput(std::string_view(text, std::strlen(text)));
  WriteLineEnd();
}

void PrintReal(double value) {
  WriteOutput(RealToText(value, DecimalMark).view());
  WriteLineEnd();
}

void PrintSingle(float value) { PrintReal(static_cast<double>(value)); }

namespace {

// The printer follows from the operation's result type.
void Print(std::int32_t value) { PrintInteger(value); }
void Print(const char* text) { PrintText(text); }
void Print(double value) { PrintReal(value); }
void Print(float value) { PrintSingle(value); }

std::int32_t Channel() { return LowWord(Round(ArgValue1)); }

// Argument forms of the rows. Numbers are rounded only here, and only those
// that the row passes; where a row passes a value, the value is formed first.
template <auto Operation>
void NoArguments() {
  Print(Operation());
}

template <auto Operation>
void ChannelOnly() {
  Print(Operation(Channel()));
}

template <auto Operation>
void ChannelAndInteger() {
  std::int32_t value = LowWord(Round(ArgValue2));
  Print(Operation(Channel(), value));
}

template <auto Operation>
void ChannelAndReal() {
  Print(Operation(Channel(), ArgValue2));
}

template <auto Operation>
void ChannelAndSingle() {
  float value = NarrowToSingle(ArgValue2);
  Print(Operation(Channel(), value));
}

struct CommandRow {
  const char* word;
  void (*run)();
};

using namespace driver;  // NOLINT: the rows name the operations by their words

// Tested in this order; the words are distinct, so at most one row matches.
const CommandRow kCommandTable[] = {
    {"ea", ChannelOnly<ea>},
    {"nea", ChannelOnly<nea>},
    {"ead", ChannelOnly<ead>},
    {"nead", ChannelOnly<nead>},
    {"sa", ChannelAndInteger<sa>},
    {"nsa", ChannelOnly<nsa>},
    {"rsa", ChannelOnly<rsa>},
    {"sad", ChannelAndReal<sad>},
    {"nsad", ChannelOnly<nsad>},
    {"rsad", ChannelOnly<rsad>},
    {"eb", ChannelOnly<eb>},
    {"neb", ChannelOnly<neb>},
    {"sb", ChannelAndInteger<sb>},
    {"nsb", ChannelOnly<nsb>},
    {"rsb", ChannelOnly<rsb>},
    {"titre", NoArguments<titre>},
    {"detail", NoArguments<detail>},
    {"stdea", ChannelOnly<stdea>},
    {"stdnea", ChannelOnly<stdnea>},
    {"stdead", ChannelOnly<stdead>},
    {"stdeas", ChannelOnly<stdeas>},
    {"stdnead", ChannelOnly<stdnead>},
    {"stdsa", ChannelAndInteger<stdsa>},
    {"stdnsa", ChannelOnly<stdnsa>},
    {"stdrsa", ChannelOnly<stdrsa>},
    {"stdsad", ChannelAndReal<stdsad>},
    {"stdsas", ChannelAndSingle<stdsas>},
    {"stdnsad", ChannelOnly<stdnsad>},
    {"stdrsad", ChannelOnly<stdrsad>},
    {"stdrsas", ChannelOnly<stdrsas>},
    {"stdeb", ChannelOnly<stdeb>},
    {"stdneb", ChannelOnly<stdneb>},
    {"stdsb", ChannelAndInteger<stdsb>},
    {"stdnsb", ChannelOnly<stdnsb>},
    {"stdrsb", ChannelOnly<stdrsb>},
    {"stdtitre", NoArguments<stdtitre>},
    {"stddetail", NoArguments<stddetail>},
};

}  // namespace

void Dispatch(const std::vector<std::string>& arguments, const char* port_name_literal) {
  ucommw32::PortName = ShortText(port_name_literal);
  ArgValue1 = 11.0;
  ArgValue2 = 22.0;
  CommandWord = ShortText(arguments.empty() ? std::string_view() : arguments[0]);
  // Both numbers are converted before any row is tested, whatever the word.
  if (arguments.size() >= 2) ArgValue1 = TextToReal(arguments[1], DecimalMark);
  if (arguments.size() >= 3) ArgValue2 = TextToReal(arguments[2], DecimalMark);
  for (const CommandRow& row : kCommandTable) {
    // Same length and same bytes: no trimming, no case folding, no prefixes.
    if (CommandWord.view() == row.word) {
      row.run();
      return;
    }
  }
}

}  // namespace kestrova
