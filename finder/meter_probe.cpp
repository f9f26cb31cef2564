// SPDX-License-Identifier: MIT
// The port finder: tries serial ports as the drivers open them, and tells
// which one answers as the meter.
//
// Each port is tried in a process of its own (platform/tries.h): the serial
// unit and the platform below it keep one port per process in plain storage,
// and their signal handling frees that one port. So every try runs exactly the
// code of a driver's reading, and several run at once. What differs between
// Linux and Windows (the ports, their names, the advice) is in probe_ports_*.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/short_text.h"
#include "builds/probe_ports.h"
#include "builds/probe_report.h"
#include "driver/meter_reading.h"
#include "platform/process.h"
#include "platform/serial.h"
#include "platform/tries.h"
#include "trace/trace.h"
#include "ucommw32/ucommw32.h"

namespace kestrova::probe {
namespace {

constexpr std::size_t kTriesAtOnce = 16;
// How long a try may outlast its reply time-out before it is ended: the
// opening and closing of a port take milliseconds, but a device may hold a
// close while it drains.
constexpr std::uint64_t kGraceMs = 5000;
// How long a try that was asked to end may take to free its port before it is
// killed.
constexpr std::uint64_t kKillAfterMs = 1000;

// One try: what to open and how long to wait, written by the finder; what it
// found out, written by the try's process. Plain bytes, since on Windows the
// try is another program that finds its slot in shared storage.
struct TrySlot {
  // in
  char open_name[ShortText::kCapacity + 1];
  std::uint16_t open_name_size;
  std::uint16_t timeout_ms;
  // out
  bool done;
  platform::OpenFailure failure;
  char reason[256];
  std::uint16_t received_size;
  char received[ShortText::kCapacity];
  std::uint16_t reply_size;
  char reply[ShortText::kCapacity];
};

void CopyInto(char* to, std::size_t capacity, std::string_view from, std::uint16_t* size) {
  std::size_t n = from.size() < capacity ? from.size() : capacity;
  std::memcpy(to, from.data(), n);
  *size = static_cast<std::uint16_t>(n);
}

// A driver's reading on the slot's port, in this process.
void Try(void* storage) {
  TrySlot* slot = static_cast<TrySlot*>(storage);
  if (slot->done) return;  // found out without a try
  ucommw32::PortName = ShortText(std::string_view(slot->open_name, slot->open_name_size));
  ucommw32::ReplyTimeoutMs = slot->timeout_ms;
  ShortText reply = driver::ExchangeWithMeter(true);
  const char* reason = "";
  slot->failure = platform::LastOpenFailure(&reason);
  std::snprintf(slot->reason, sizeof slot->reason, "%s", reason);
  CopyInto(slot->received, sizeof slot->received, ucommw32::ReceivedBytes().view(),
           &slot->received_size);
  CopyInto(slot->reply, sizeof slot->reply, reply.view(), &slot->reply_size);
  slot->done = true;
}

Row RowOf(const TrySlot& slot, const platform::TryEnd& end, std::uint64_t allowed_ms) {
  Row row;
  if (!slot.done) {
    row.status = Status::kUnopenable;
    row.reason = ReasonOfEnd(end, allowed_ms);
    return row;
  }
  switch (slot.failure) {
    case platform::OpenFailure::kHeld: row.status = Status::kBusy; return row;
    case platform::OpenFailure::kUnopenable:
      row.status = Status::kUnopenable;
      row.reason = slot.reason;
      return row;
    case platform::OpenFailure::kNone: break;
  }
  std::string_view received(slot.received, slot.received_size);
  if (received.empty()) {
    row.status = Status::kSilent;
    return row;
  }
  row.reply = std::string(received);
  // A meter: a reply line from which a reading takes both the pH and the mV.
  if (received.back() == '\r') {
    std::string_view line(slot.reply, slot.reply_size);
    row.ph = driver::ReadingFromReply(line, 0);
    row.mv = driver::ReadingFromReply(line, 1);
  }
  if (row.ph && row.mv) {
    row.status = Status::kMeter;
  } else {
    row.status = Status::kOther;
    row.ph.reset();
    row.mv.reset();
  }
  return row;
}

// --- Command line ---------------------------------------------------------------

// Standard error goes through the C library, which ends its lines as the
// platform does.
[[noreturn]] void UsageError(const std::string& message) {
  std::string text = std::string(kFinderName) + ": " + message + "\n" + kUsage;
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
  std::uint16_t timeout_ms = 1000;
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
      return Print(kUsage, 0);
    } else if (word == "--timeout") {
      if (++i == argc) UsageError("--timeout needs a number of milliseconds");
      timeout_ms = TimeoutOf(argv[i]);
    } else if (word.compare(0, 10, "--timeout=") == 0) {
      timeout_ms = TimeoutOf(word.substr(10));
    } else {
      UsageError("unknown option " + word);
    }
  }
  std::vector<Port> ports;
  if (named.empty()) {
    ports = MachinePorts();
  } else {
    // Twice the same port, by one name or two, would find it held by its
    // own other try: each port is tried once, under the first name given.
    for (const std::string& word : named) {
      Port port = NamedPort(word);
      bool seen = std::any_of(ports.begin(), ports.end(),
                              [&](const Port& p) { return p.identity == port.identity; });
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
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const std::string& name = ports[i].open_name;
    if (!ports[i].left_alone.empty()) {
      // The scan leaves a port that another program holds alone: no try.
      slots[i].done = true;
      slots[i].failure = platform::OpenFailure::kHeld;
      continue;
    }
    if (name.size() > ShortText::kCapacity) {
      // Too long for the serial unit: no try.
      slots[i].done = true;
      slots[i].failure = platform::OpenFailure::kUnopenable;
      std::snprintf(slots[i].reason, sizeof slots[i].reason, "a path longer than %u bytes",
                    static_cast<unsigned>(ShortText::kCapacity));
      continue;
    }
    std::memcpy(slots[i].open_name, name.data(), name.size());
    slots[i].open_name_size = static_cast<std::uint16_t>(name.size());
    slots[i].timeout_ms = timeout_ms;
  }
  const std::uint64_t allowed_ms = timeout_ms + kGraceMs;
  std::vector<platform::TryEnd> ends = platform::RunTries(
      shared, sizeof(TrySlot), ports.size(), kTriesAtOnce, allowed_ms, kKillAfterMs, Try);
  bool found = false;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    rows[i] = RowOf(slots[i], ends[i], allowed_ms);
    rows[i].device = ports[i].device;
    if (rows[i].status == Status::kBusy) {
      rows[i].reason = ports[i].left_alone.empty() ? HolderOf(ports[i]) : ports[i].left_alone;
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
}  // namespace kestrova::probe

int main(int argc, char** argv) {
  using namespace kestrova;
  trace::Begin();
  platform::PrepareProcess();
  if (platform::RunAsTry(argc, argv, sizeof(probe::TrySlot), probe::Try)) return 0;
  trace::Start(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  return trace::Exit(probe::Probe(argc, argv));
}
