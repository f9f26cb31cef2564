// SPDX-License-Identifier: MIT
#include "finder/report.h"

#include <algorithm>
#include <cassert>
#include <cstdio>

#include "trace/trace.h"

namespace kestrova::finder {
namespace {

// A number as the meter's fields hold them: at most 5 digits, so "%.15g"
// gives the shortest decimal form (7.01, -123, 12.5).
std::string NumberText(double value) {
  assert(value > -100000.0 && value < 100000.0 && "a field of at most 5 digits");
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

std::string Padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// "signal 11 (Segmentation fault)", or "signal 11" without a name.
std::string SignalText(const platform::TryEnd& end) {
  std::string number = "signal " + std::to_string(end.code);
  return end.detail.empty() ? number : number + " (" + end.detail + ")";
}

}  // namespace

const char* StatusWord(Status status) {
  switch (status) {
    case Status::kMeter: return "meter";
    case Status::kSilent: return "silent";
    case Status::kBusy: return "busy";
    case Status::kUnopenable: return "unopenable";
    case Status::kOther: return "other";
  }
  return "";
}

std::string ReasonOfEnd(const platform::TryEnd& end, std::uint64_t allowed_ms) {
  using Kind = platform::TryEnd::Kind;
  switch (end.kind) {
    case Kind::kNotStarted: return "no process for the try: " + end.detail;
    case Kind::kExited:
      return "the try ended with exit code " + std::to_string(end.code) + " and no result";
    case Kind::kCrashed:
      if (end.code >= 0xC0000000u) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(end.code));
        return std::string("the try crashed: exception ") + code;
      }
      return "the try crashed: " + SignalText(end);
    case Kind::kSignalled: return "the try was ended by " + SignalText(end);
    case Kind::kTimedOut: return "the try did not end within " + std::to_string(allowed_ms) + " ms";
  }
  return "";
}

std::string ShownName(const std::string& device) {
  for (char c : device) {
    if (c <= ' ' || c > '~' || c == '"' || c == '\\') return trace::Quoted(device);
  }
  return device;
}

std::string StatusText(const Row& row) {
  std::string text = StatusWord(row.status);
  if (row.status == Status::kUnopenable) text += ": " + row.reason;
  if (row.status == Status::kBusy && !row.reason.empty()) text += ": " + row.reason;
  if (row.status == Status::kOther && row.reply) text += ": " + trace::Quoted(*row.reply);
  return text;
}

const Row* FirstMeter(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    if (row.status == Status::kMeter) return &row;
  }
  return nullptr;
}

std::string TableOf(const std::vector<Row>& rows, const std::string& advice) {
  std::vector<std::vector<std::string>> cells = {{"DEVICE", "STATUS", "PH", "MV"}};
  for (const Row& row : rows) {
    cells.push_back({ShownName(row.device), StatusText(row), row.ph ? NumberText(*row.ph) : "-",
                     row.mv ? NumberText(*row.mv) : "-"});
  }
  std::size_t widths[3] = {0, 0, 0};
  for (const auto& line : cells) {
    for (std::size_t c = 0; c < 3; ++c) widths[c] = std::max(widths[c], line[c].size());
  }
  std::string out;
  for (const auto& line : cells) {
    for (std::size_t c = 0; c < 3; ++c) out += Padded(line[c], widths[c]) + "  ";
    out += line[3] + "\n";
  }
  out += "\n";
  out += advice;
  return out;
}

std::string JsonOf(const std::vector<Row>& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    out += i == 0 ? "\n  " : ",\n  ";
    out += "{\"device\": " + trace::QuotedForJson(row.device);
    out += ", \"status\": \"" + std::string(StatusWord(row.status)) + "\"";
    bool has_reason =
        row.status == Status::kUnopenable || (row.status == Status::kBusy && !row.reason.empty());
    out += ", \"reason\": " + (has_reason ? trace::QuotedForJson(row.reason) : std::string("null"));
    out += ", \"ph\": " + (row.ph ? NumberText(*row.ph) : std::string("null"));
    out += ", \"mv\": " + (row.mv ? NumberText(*row.mv) : std::string("null"));
    out += ", \"reply\": " + (row.reply ? trace::QuotedForJson(*row.reply) : std::string("null")) +
           "}";
  }
  out += rows.empty() ? "]\n" : "\n]\n";
  return out;
}

}  // namespace kestrova::finder
