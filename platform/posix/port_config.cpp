// SPDX-License-Identifier: MIT
#include "platform/posix/port_config.h"

#include <vector>

namespace kestrova::platform {
namespace {

constexpr int kHighestPort = 255;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// One entry "COM<n> = <path>", or the fault of the line.
struct Entry {
  int port = 0;
  std::string_view device;
  const char* fault = nullptr;
};

Entry ReadEntry(std::string_view line) {
  constexpr const char* kExpected = "expected \"COM<n> = <device path>\"";
  Entry entry;
  if (line.size() < 3 || (line[0] | 0x20) != 'c' || (line[1] | 0x20) != 'o' ||
      (line[2] | 0x20) != 'm') {
    entry.fault = kExpected;
    return entry;
  }
  std::size_t at = 3;
  std::size_t digits_start = at;
  long number = 0;
  while (at < line.size() && IsDigit(line[at])) {
    if (number <= kHighestPort) number = number * 10 + (line[at] - '0');
    ++at;
  }
  if (at == digits_start) {
    entry.fault = kExpected;
    return entry;
  }
  if (line[digits_start] == '0' || number > kHighestPort) {
    entry.fault = "a port number is one of 1 to 255, written without leading zeros";
    return entry;
  }
  while (at < line.size() && IsBlank(line[at])) ++at;
  if (at == line.size() || line[at] != '=') {
    entry.fault = kExpected;
    return entry;
  }
  std::string_view device = Trimmed(line.substr(at + 1));
  if (device.empty()) {
    entry.fault = "no device path after \"=\"";
    return entry;
  }
  for (char c : device) {
    if (IsBlank(c) || c == '\0') {
      entry.fault = "a device path holds no blank (a comment has a line of its own)";
      return entry;
    }
  }
  if (device.front() != '/') {
    entry.fault = "the device path is not absolute (it must begin with \"/\")";
    return entry;
  }
  entry.port = static_cast<int>(number);
  entry.device = device;
  return entry;
}

// Bytes that no line of the file's form holds, but that an editor or a
// program may leave in it: named as such, since the line would otherwise be
// refused as if its words were wrong, or, for a form feed glued to a path,
// taken with the form feed as part of the device. Checked on every line, a
// comment included, for the NUL and the carriage return: a file with either
// is not a text of lines as the drivers read it, and a comment of such a file
// may hide the entries after it. A form feed is harmless in a comment.
const char* ForeignBytes(std::string_view line, int number, bool comment) {
  if (number == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") {
    return "the file begins with a UTF-8 byte-order mark (save it without one)";
  }
  if (line.find('\0') != std::string_view::npos) {
    return "a NUL byte: the file is not plain text (saved as UTF-16?)";
  }
  if (line.find('\r') != std::string_view::npos) {
    return "a carriage return (CR) alone ends a line: lines end with LF or CR LF";
  }
  if (!comment && line.find('\f') != std::string_view::npos) {
    return "a form feed (page break), which only a comment line may hold";
  }
  return nullptr;
}

}  // namespace

PortConfigLookup LookUpPort(std::string_view text, int port_number) {
  PortConfigLookup result;
  // The line of each port's entry so far, to find a second one.
  std::vector<int> line_of_port(kHighestPort + 1, 0);
  int number = 0;
  while (!text.empty() || number == 0) {
    ++number;
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // A file written on Windows ends its lines with CR LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trimmed(line);
    const bool comment = !line.empty() && line.front() == '#';
    if (const char* foreign = ForeignBytes(line, number, comment)) {
      result.outcome = PortConfigLookup::Outcome::kFault;
      result.fault = foreign;
      result.line = number;
      result.device.clear();
      return result;
    }
    if (line.empty() || comment) continue;
    Entry entry = ReadEntry(line);
    if (entry.fault == nullptr && line_of_port[entry.port] != 0) {
      result.fault = "COM" + std::to_string(entry.port) +
                     " is given a second time (first on line " +
                     std::to_string(line_of_port[entry.port]) + ")";
    } else if (entry.fault != nullptr) {
      result.fault = entry.fault;
    }
    if (!result.fault.empty()) {
      result.outcome = PortConfigLookup::Outcome::kFault;
      result.line = number;
      result.device.clear();
      return result;
    }
    line_of_port[entry.port] = number;
    if (entry.port == port_number) {
      result.outcome = PortConfigLookup::Outcome::kFound;
      result.device = std::string(entry.device);
      result.line = number;
    }
  }
  return result;
}

}  // namespace kestrova::platform
