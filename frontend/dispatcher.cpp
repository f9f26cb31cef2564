// SPDX-License-Identifier: MIT
#include "frontend/dispatcher.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/short_text.h"
#include "driver/fixed_answers.h"
#include "driver/meter_reading.h"
#include "driver/std_entries.h"
#include "frontend/output.h"
#include "numbers/low_word.h"
#include "numbers/real_to_text.h"
#include "numbers/rounding.h"
#include "numbers/text_to_real.h"
#include "platform/process.h"
#include "trace/trace.h"
#include "ucommw32/ucommw32.h"

namespace kestrova {

namespace {

// The user's decimal separator, the mark of real results and of numeric
// arguments: looked up in the user's settings the first time a conversion
// needs it, and the same for the rest of the run.
char DecimalMark() {
  // One thread: a plain flag is enough to ask the settings once.
  static bool known = false;
  static char mark = '.';
  if (!known) {
    mark = platform::UserDecimalMark();
    known = true;
  }
  return mark;
}

// The numbers a run works with when the command line gives fewer. Channel 11
// exists on no instrument: without a number, ea and stdea answer NoValue at
// once, without touching the port, but ead, stdead and stdeas open the port,
// send nothing and wait for a line of the meter's own until the reply
// time-out has passed, as they do for every channel but 0 and 1.
constexpr double kDefaultArgValue1 = 11.0;
constexpr double kDefaultArgValue2 = 22.0;

// What the command line gave: the command word and the two numbers.
struct Request {
  ShortText command_word;
  double arg_value1 = kDefaultArgValue1;
  double arg_value2 = kDefaultArgValue2;
};

// The line printers of the result kinds; each ends the line with CR LF.
void PrintInteger(std::int32_t value) {
  // Built from the unsigned magnitude so that -2147483648 prints whole.
  char digits[12];
  char* p = digits + sizeof digits;
  std::uint32_t magnitude =
      value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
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
  WriteOutput(RealToText(value, DecimalMarkSource(DecimalMark)).view());
  WriteLineEnd();
}

void PrintSingle(float value) { PrintReal(static_cast<double>(value)); }

// The printer follows from the operation's result type.
void Print(std::int32_t value) { PrintInteger(value); }
void Print(const char* text) { PrintText(text); }
void Print(double value) { PrintReal(value); }
void Print(float value) { PrintSingle(value); }

std::int32_t Channel(const Request& request) { return LowWord(Round(request.arg_value1)); }

// What a run's operations may need besides the command line: the serial
// unit's state, on the program's own port, and the deliverable's texts.
struct Run {
  ucommw32::Unit unit;
  driver::DeliverableTexts texts;
};

// Argument forms of the rows. Numbers are rounded only here, and only those
// that the row passes; where a row passes a value, the value is formed first.
// Every form takes the run; only the readings pass its unit on, and titre and
// detail its texts.
template <auto Operation>
void NoArguments(const Request&, Run&) {
  Print(Operation());
}

template <auto Operation>
void DeliverableText(const Request&, Run& run) {
  Print(Operation(run.texts));
}

template <auto Operation>
void ChannelOnly(const Request& request, Run&) {
  Print(Operation(Channel(request)));
}

// A reading of the meter: the operation makes its exchange on the unit.
template <auto Operation>
void ReadingOfChannel(const Request& request, Run& run) {
  Print(Operation(run.unit, Channel(request)));
}

template <auto Operation>
void ChannelAndInteger(const Request& request, Run&) {
  std::int32_t value = LowWord(Round(request.arg_value2));
  Print(Operation(Channel(request), value));
}

template <auto Operation>
void ChannelAndReal(const Request& request, Run&) {
  Print(Operation(Channel(request), request.arg_value2));
}

template <auto Operation>
void ChannelAndSingle(const Request& request, Run&) {
  float value = NarrowToSingle(request.arg_value2);
  Print(Operation(Channel(request), value));
}

// A std entry that reads the meter or answers a text: its entry point has no
// room for the unit or the texts (std_entries.h), which are lent to it for
// the call.
template <void (*Form)(const Request&, Run&)>
void LentToStdEntry(const Request& request, Run& run) {
  const driver::LentToStdEntries lent(run.unit, run.texts);
  Form(request, run);
}

struct CommandRow {
  const char* word;
  void (*run)(const Request&, Run&);
};

using namespace driver;  // NOLINT: the rows name the operations by their words

// Tested in this order; the words are distinct, so at most one row matches.
constexpr CommandRow kCommandTable[] = {
    {"ea", ReadingOfChannel<ea>},
    {"nea", ChannelOnly<nea>},
    {"ead", ReadingOfChannel<ead>},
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
    {"titre", DeliverableText<titre>},
    {"detail", DeliverableText<detail>},
    {"stdea", LentToStdEntry<ChannelOnly<stdea>>},
    {"stdnea", ChannelOnly<stdnea>},
    {"stdead", LentToStdEntry<ChannelOnly<stdead>>},
    {"stdeas", LentToStdEntry<ChannelOnly<stdeas>>},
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
    {"stdtitre", LentToStdEntry<NoArguments<stdtitre>>},
    {"stddetail", LentToStdEntry<NoArguments<stddetail>>},
};

constexpr bool WordsAreDistinct() {
  for (const CommandRow& a : kCommandTable) {
    int same = 0;
    for (const CommandRow& b : kCommandTable) same += std::string_view(a.word) == b.word ? 1 : 0;
    if (same != 1) return false;
  }
  return true;
}
static_assert(WordsAreDistinct(), "two rows of the command table have the same word");

}  // namespace

void Dispatch(const std::vector<std::string>& arguments, const Deliverable& deliverable) {
  trace::Start(arguments);
  // The serial unit's state for this run, on the program's own port, and
  // the deliverable's texts.
  Run run;
  run.unit.PortName = ShortText(deliverable.port_name);
  run.texts.title = deliverable.title;
  run.texts.description = deliverable.description;
  Request request;
  // Cut to the first 255 bytes, so a longer word matches no row.
  if (!arguments.empty()) request.command_word = ShortText(arguments[0]);
  // Both numbers are converted before any row is tested, whatever the word.
  const DecimalMarkSource mark(DecimalMark);
  if (arguments.size() >= 2) request.arg_value1 = TextToReal(arguments[1], mark);
  if (arguments.size() >= 3) request.arg_value2 = TextToReal(arguments[2], mark);
  for (const CommandRow& row : kCommandTable) {
    // Same length and same bytes: no trimming, no case folding, no prefixes.
    if (request.command_word.view() == row.word) {
      row.run(request, run);
      return;
    }
  }
}

}  // namespace kestrova
