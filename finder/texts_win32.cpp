// SPDX-License-Identifier: MIT
// The port finder's words on Windows: COM ports by their names, and the
// program that reads the port the meter answers on.

#include <cassert>
#include <string>
#include <vector>

#include "finder/texts.h"

#ifndef KESTROVA_PROGRAM_DIGITS
#error "KESTROVA_PROGRAM_DIGITS must list the port digits of the programs, e.g. \"1345\""
#endif

namespace kestrova::finder {
namespace {

// The digit of the program that reads the port COM<n>, or 0 when none does.
unsigned ProgramDigit(unsigned n) {
  if (n == 0 || n > 9) return 0;
  return std::string(KESTROVA_PROGRAM_DIGITS).find(static_cast<char>('0' + n)) != std::string::npos
             ? n
             : 0;
}

// "COM1, COM3, COM4 and COM5".
std::string ReadPorts() {
  std::string digits = KESTROVA_PROGRAM_DIGITS;
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0) text += i + 1 == digits.size() ? " and " : ", ";
    text += "COM";
    text += digits[i];
  }
  return text;
}

}  // namespace

std::string WithLineEnds(const std::string& text) {
  // Text for Windows: CR LF, as the programs end their result lines.
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Windows keeps the range it always had.
const std::uint16_t kLeastTimeoutMs = 0;

const char kFinderName[] = "kestrova_meter_probe";

const char kOperandName[] = "PORT";
const char kTimeoutDefaultOf[] = "the programs";

const char kUsageAbout[] =
    "Finds the COM port of the pH/mV meter. Opens each port as the programs\n"
    "kestrova_lph330t_N.exe open theirs (the same line settings, and never a\n"
    "port that another program holds), sends the meter's query and waits for\n"
    "the reply. With no PORT it tries every COM port of the machine, as the\n"
    "registry lists them (HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM). Ports are\n"
    "tried in parallel, 16 at a time.\n"
    "\n"
    "Prints a table of the ports with their status (meter, silent, busy,\n"
    "unopenable: REASON, or other: REPLY) and the pH and mV read, then the\n"
    "program that reads the meter's port.\n";

std::string Advice(const std::vector<Row>& rows, const std::vector<platform::SerialPort>& ports) {
  assert(rows.size() == ports.size() && "rows[i] is the try of ports[i]");
  const Row* first = FirstMeter(rows);
  if (first == nullptr) return "# no meter answered\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].status != Status::kMeter) continue;
    if (unsigned digit = ProgramDigit(ports[i].com_number)) {
      return "# the program for " + rows[i].device + ":\nkestrova_lph330t_" +
             std::to_string(digit) + ".exe\n";
    }
  }
  return "# the meter answers on " + ShownName(first->device) +
         ", which none of the programs reads:\n# they read " + ReadPorts() +
         ". Give the port one of those numbers (Device Manager,\n"
         "# the port's Properties, Port Settings, Advanced), or plug the meter into one.\n";
}

}  // namespace kestrova::finder
