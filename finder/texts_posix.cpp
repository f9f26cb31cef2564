// SPDX-License-Identifier: MIT
// The port finder's words on Linux: serial devices by their paths, and the
// line of the configuration file that maps COM1 to the one the meter answers
// on.

#include <cassert>
#include <string>
#include <vector>

#include "finder/texts.h"
#include "platform/posix/device_path.h"
#include "trace/trace.h"

namespace kestrova::finder {
namespace {

// Whether the configuration file can hold the path: its reader takes a path
// up to the first blank, and a line break would end the line.
bool FitsConfigFile(const std::string& path) {
  return !path.empty() && path.find_first_of(" \t\n\r") == std::string::npos;
}

}  // namespace

std::string WithLineEnds(const std::string& text) { return text; }

const char kFinderName[] = "kestrova-meter-probe";

// The query (4 bytes) and the meter's reply line ("MES +123 07.01\r", 15
// bytes) on a 9600-baud line, each byte 10 bits with its start, parity and
// stop bits: 19.8 ms. A reading keeps no fixed wait beside them; one that it
// did keep would be added here.
const std::uint16_t kLeastTimeoutMs = 20;

const char kOperandName[] = "DEVICE";
const char kTimeoutDefaultOf[] = "the drivers";

const char kUsageAbout[] =
    "Finds the serial port of the pH/mV meter. Opens each device as the drivers\n"
    "kestrova_lph330t_N open their port (the same line settings, and never a\n"
    "port that another program holds), sends the meter's query and waits for\n"
    "the reply. With no DEVICE it tries every serial device of the machine:\n"
    "/dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM* and the devices of\n"
    "/dev/serial/by-id, but for the ttyS* with no UART behind them. It never\n"
    "opens the machine's consoles, nor a device that another process has open\n"
    "or has locked with a lock file LCK..NAME in /run/lock or /var/lock: these\n"
    "are listed as busy, with who holds them. A DEVICE named is tried as the\n"
    "drivers try it, with a warning when it is a console of the machine or\n"
    "another process has it open.\n"
    "Devices are tried in parallel, 16 at a time.\n"
    "\n"
    "Prints a table of the devices with their status (meter, silent,\n"
    "busy[: HOLDER], unopenable: REASON, or other: REPLY) and the pH and mV\n"
    "read, then the line that maps COM1 to the meter in the configuration file.\n";

std::string Advice(const std::vector<Row>& rows, const std::vector<platform::SerialPort>& ports) {
  assert(rows.size() == ports.size() && "rows[i] is the try of ports[i]");
  const Row* meter = FirstMeter(rows);
  if (meter == nullptr) return "# no meter answered\n";
  const platform::SerialPort& port = ports[static_cast<std::size_t>(meter - rows.data())];
  std::string file = platform::ConfigFilePath();
  for (const std::string& name : {port.stable_name, port.device}) {
    if (FitsConfigFile(name)) return "# the line for " + file + ":\nCOM1 = " + name + "\n";
  }
  return "# " + trace::Quoted(port.device) + " cannot stand in " + file +
         ": a device path there holds no blank or line break.\n"
         "# Name a link to the device whose path has none (ln -s), and give that.\n";
}

}  // namespace kestrova::finder
