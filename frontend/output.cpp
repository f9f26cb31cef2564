// SPDX-License-Identifier: MIT
#include "frontend/output.h"

#include <cassert>
#include <string>

#include "platform/process.h"
#include "trace/trace.h"

namespace kestrova {
namespace {

// One run writes one line or one report: a single buffer is delivered whole
// at exit, in one write where the platform allows it.
std::string& Buffer() {
  static std::string buffer;
  return buffer;
}

}  // namespace

void WriteOutput(std::string_view bytes) { Buffer().append(bytes); }

void WriteLineEnd() { Buffer().append("\r\n", 2); }

void CloseOutput() {
  // Once per run: main closes it, or the failure path in its place.
  [[maybe_unused]] static bool closed = false;
  assert(!closed && "the output is closed once, on the way out");
  closed = true;
  std::string& buffer = Buffer();
  if (trace::On()) trace::Step("printed", "%s", trace::Quoted(buffer).c_str());
  if (!buffer.empty()) platform::WriteStandardOutput(buffer.data(), buffer.size());
  buffer.clear();
}

}  // namespace kestrova
