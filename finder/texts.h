// SPDX-License-Identifier: MIT
#ifndef KESTROVA_BUILDS_PROBE_PORTS_H_
#define KESTROVA_BUILDS_PROBE_PORTS_H_

// What differs in the port finder from one platform to the other: which
// ports a machine has, how a port is named on the command line and opened,
// and the advice below the table. Linux: probe_ports_posix.cpp (device
// paths, the configuration file); Windows: probe_ports_win32.cpp (COM ports,
// the program of each port).

#include <string>
#include <vector>

#include "builds/probe_report.h"

namespace kestrova::probe {

struct Port {
  std::string device;       // as the table shows it: a path, or "COM4"
  std::string open_name;    // as the serial unit opens it
  std::string stable_name;  // a better name for the advice, or ""
  std::string identity;     // the same for two names of one port
  std::string left_alone;   // why the scan does not try it (a holder), or ""
};

// The finder's name in its messages, and its usage text.
extern const char kFinderName[];
extern const char kUsage[];

// Text as the platform ends its lines: LF, or CR LF on Windows.
std::string WithLineEnds(const std::string& text);

// Every serial port of the machine, in the order the table lists them.
std::vector<Port> MachinePorts();

// A port named on the command line. It is tried whoever else has it open: a
// warning on standard error says who does, where that can be known.
Port NamedPort(const std::string& word);

// Who holds a port that a try found busy, where that can be known, or "".
std::string HolderOf(const Port& port);

// The lines below the table: what to do with the first meter found, or that
// none answered.
std::string Advice(const std::vector<Row>& rows, const std::vector<Port>& ports);

}  // namespace kestrova::probe

#endif  // KESTROVA_BUILDS_PROBE_PORTS_H_
