// SPDX-License-Identifier: MIT
#ifndef KESTROVA_FINDER_REPORT_H_
#define KESTROVA_FINDER_REPORT_H_

// What the port finder prints: the rows of the ports it tried, as a table or
// as JSON, and the words for a try that found out nothing. The same on every
// platform; only the names of the ports and the advice below the table
// differ.

#include <optional>
#include <string>
#include <vector>

#include "platform/tries.h"

namespace kestrova::finder {

enum class Status { kMeter, kSilent, kBusy, kUnopenable, kOther };

// "meter", "silent", "busy", "unopenable" or "other".
const char* StatusWord(Status status);

struct Row {
  std::string device;  // the path (Linux) or the port name (Windows) tried
  Status status = Status::kSilent;
  std::string reason;  // why unopenable
  std::optional<double> ph, mv;
  std::optional<std::string> reply;  // the bytes received, when any
};

// Why a try that wrote no result found nothing, from how its process ended:
// allowed_ms is how long it was given.
std::string ReasonOfEnd(const platform::TryEnd& end, std::uint64_t allowed_ms);

// The status column: the word, and for unopenable the reason, for other the
// reply C-style.
std::string StatusText(const Row& row);

// The table: a head line, one line per row, a blank line, then `advice` (the
// lines that say what to do with what was found). Device names are shown
// C-style, as the trace shows bytes, when they hold anything but printable
// ASCII other than a blank, a quote or a backslash; so a line of the table
// is always one line.
std::string TableOf(const std::vector<Row>& rows, const std::string& advice);

// A JSON array of objects with the keys device, status, reason, ph, mv, reply.
std::string JsonOf(const std::vector<Row>& rows);

// The device name as the table shows it: as it is, or C-style between quotes.
std::string ShownName(const std::string& device);

// The first row with a meter, or nullptr.
const Row* FirstMeter(const std::vector<Row>& rows);

}  // namespace kestrova::finder

#endif  // KESTROVA_FINDER_REPORT_H_
