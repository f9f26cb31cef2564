// SPDX-License-Identifier: MIT
// The port finder: tries serial ports as the drivers open them, and tells
// which one answers as the meter. Its command line, here; the ports of the
// machine from the platform (platform/serial_ports.h); each port tried in a
// process of its own (port_try.h); the table or JSON of what was found
// (report.h); and what it says that differs between Linux and Windows, the
// parts of its usage and the advice below the table (texts.h).

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "finder/port_try.h"
#include "finder/report.h"
#include "finder/texts.h"
#include "platform/process.h"
#include "platform/serial_ports.h"
#include "platform/tries.h"
#include "trace/trace.h"
#include "ucommw32/ucommw32.h"

namespace kestrova::finder {
namespace {

constexpr std::size_t kTriesAtOnce = 16;
// How long a try may outlast its reply time-out before it is ended: the
// opening and closing of a port take milliseconds, but a device may hold a
// close while it drains.
constexpr std::uint64_t kGraceMs = 5000;
// How long a try that was asked to end may take to free its port before it is
// killed.
constexpr std::uint64_t kKillAfterMs = 1000;

// --- Command line ---------------------------------------------------------------

// The usage text, one for both systems: texts.h gives what differs.
std::string Usage() {
  std::string text = std::string("usage: ") + kFinderName + " [--json] [--timeout MS] [" +
                     kOperandName + "...]\n\n";
  text += kUsageAbout;
  text +=
      "\n"
      "options:\n"
      "  --json        print a JSON array of objects with the keys device, status,\n"
      "                reason, ph, mv and reply instead\n";
  text += "  --timeout MS  wait up to MS milliseconds for each reply, " +
          std::to_string(kLeastTimeoutMs) + " to 65535\n";
  text += "                (default " + std::to_string(ucommw32::kDefaultReplyTimeoutMs) + ", as " +
          kTimeoutDefaultOf + ")\n";
  text +=
      "  --help        show this text\n"
      "\n"
      "Exit code: 0 when at least one meter answered, 1 when none did, 2 for a\n"
      "usage error, 3 when the output could not be written.\n";
  return text;
}

// Standard error goes through the C library, which ends its lines as the
// platform does.
[[noreturn]] void UsageError(const std::string& message) {
  std::string text = std::string(kFinderName) + ": " + message + "\n" + Usage();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::exit(trace::Exit(2));
}

std::uint16_t TimeoutOf(const std::string& text) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos || std::stoul(text) > 65535) {
    UsageError("--timeout takes a number of milliseconds from 0 to 65535, not \"" + text + "\"");
  }
  return static_cast<std::uint16_t>(std::stoul(text));
}

// Writes the output; a failed write is told on standard error, with exit code 3.
int Print(const std::string& text, int code) {
  std::string out = WithLineEnds(text);
  if (trace::On()) trace::Step("printed", "%s", trace::Quoted(out).c_str());
  if (const char* why = platform::WriteAllToStandardOutput(out.data(), out.size())) {
    std::string message =
        std::string(kFinderName) + ": the output could not be written: " + why + "\n";
    std::fwrite(message.data(), 1, message.size(), stderr);
    return 3;
  }
  return code;
}

int Probe(int argc, char** argv) {
  bool json = false;
  std::uint16_t timeout_ms = ucommw32::kDefaultReplyTimeoutMs;  // as the drivers
  std::vector<std::string> named;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (options_end || word.empty() || word[0] != '-' || word == "-") {
      named.push_back(word);
    } else if (word == "--") {
      options_end = true;
    } else if (word == "--json") {
      json = true;
    } else if (word == "--help") {
      return Print(Usage(), 0);
    } else if (word == "--timeout") {
      if (++i == argc) UsageError("--timeout needs a number of milliseconds");
      timeout_ms = TimeoutOf(argv[i]);
    } else if (word.compare(0, 10, "--timeout=") == 0) {
      timeout_ms = TimeoutOf(word.substr(10));
    } else {
      UsageError("unknown option " + word);
    }
  }
  if (timeout_ms < kLeastTimeoutMs) {
    std::fprintf(stderr,
                 "%s: --timeout %u is too short: the query and the meter's reply take %u ms on "
                 "a 9600-baud line\n",
                 kFinderName, static_cast<unsigned>(timeout_ms),
                 static_cast<unsigned>(kLeastTimeoutMs));
    return 2;
  }
  std::vector<platform::SerialPort> ports;
  if (named.empty()) {
    ports = platform::MachineSerialPorts();
  } else {
    // Twice the same port, by one name or two, would find it held by its
    // own other try: each port is tried once, under the first name given.
    for (const std::string& word : named) {
      std::string openers;
      platform::SerialPort port = platform::NamedSerialPort(word, &openers);
      // The user's choice: tried all the same, as the drivers would.
      if (!openers.empty()) {
        std::string warning = std::string(kFinderName) +
                              ": warning: " + trace::Quoted(port.device) + " is " + openers + "\n";
        std::fwrite(warning.data(), 1, warning.size(), stderr);
      }
      bool seen = std::any_of(ports.begin(), ports.end(), [&](const platform::SerialPort& p) {
        return p.identity == port.identity;
      });
      if (!seen) ports.push_back(port);
    }
  }
  // Storage that the tries, each in a process of its own, write into.
  std::size_t bytes = sizeof(TrySlot) * ports.size();
  std::string why;
  void* shared = platform::MakeSharedSlots(bytes, &why);
  if (shared == nullptr) {
    std::fprintf(stderr, "%s: no memory for the tries: %s\n", kFinderName, why.c_str());
    return 1;
  }
  TrySlot* slots = static_cast<TrySlot*>(shared);
  std::vector<Row> rows(ports.size());
  for (std::size_t i = 0; i < ports.size(); ++i) PrepareTry(&slots[i], ports[i], timeout_ms);
  const std::uint64_t allowed_ms = timeout_ms + kGraceMs;
  std::vector<platform::TryEnd> ends = platform::RunTries(
      shared, sizeof(TrySlot), ports.size(), kTriesAtOnce, allowed_ms, kKillAfterMs, Try);
  assert(ends.size() == ports.size() && "one end per try");
  bool found = false;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    rows[i] = RowOf(slots[i], ends[i], allowed_ms);
    rows[i].device = ports[i].device;
    if (rows[i].status == Status::kBusy) {
      rows[i].reason =
          ports[i].left_alone.empty() ? platform::HolderOf(ports[i]) : ports[i].left_alone;
    }
    found = found || rows[i].status == Status::kMeter;
    if (trace::On()) {
      trace::Step("found", "%s %s", trace::Quoted(rows[i].device).c_str(),
                  StatusText(rows[i]).c_str());
    }
  }
  platform::FreeSharedSlots(shared, bytes);
  return Print(json ? JsonOf(rows) : TableOf(rows, Advice(rows, ports)), found ? 0 : 1);
}

}  // namespace
}  // namespace kestrova::finder

int main(int argc, char** argv) {
  using namespace kestrova;
  trace::Begin();
  platform::PrepareProcess();
  if (platform::RunAsTry(argc, argv, sizeof(finder::TrySlot), finder::Try)) return 0;
  trace::Start(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  return trace::Exit(finder::Probe(argc, argv));
}
