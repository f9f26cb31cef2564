// SPDX-License-Identifier: MIT
#ifndef KESTROVA_FINDER_TEXTS_H_
#define KESTROVA_FINDER_TEXTS_H_

// What the port finder says that differs from one platform to the other: its
// name, the parts of its usage text that differ (meter_probe.cpp puts them
// into the one usage text), how its lines end and the advice below the table.
// Linux: texts_posix.cpp (device paths, the configuration file); Windows:
// texts_win32.cpp (COM ports, the program of each port). The ports
// themselves come from the platform (platform/serial_ports.h).

#include <cstdint>
#include <string>
#include <vector>

#include "finder/report.h"
#include "platform/serial_ports.h"

namespace kestrova::finder {

// The finder's name in its messages and usage.
extern const char kFinderName[];
// The usage's name for what the finder is given to try: DEVICE or PORT.
extern const char kOperandName[];
// The paragraphs of the usage between its first line and its options: what
// the finder tries and what it prints, in the system's own terms.
extern const char kUsageAbout[];
// Whose reply time-out the finder's default is, in the usage's words.
extern const char kTimeoutDefaultOf[];

// The least --timeout, in ms: a shorter one would find a working meter
// silent. 0 where the finder takes any.
extern const std::uint16_t kLeastTimeoutMs;

// Text as the platform ends its lines: LF, or CR LF on Windows.
std::string WithLineEnds(const std::string& text);

// The lines below the table: what to do with the first meter found, or that
// none answered. rows[i] is the try of ports[i].
std::string Advice(const std::vector<Row>& rows, const std::vector<platform::SerialPort>& ports);

}  // namespace kestrova::finder

#endif  // KESTROVA_FINDER_TEXTS_H_
