// SPDX-License-Identifier: MIT
#include "ucommw32/ucommw32.h"

#include <string>
#include <string_view>

#include "platform/serial.h"
#include "platform/trace.h"

namespace kestrova::ucommw32 {
namespace {

using namespace std::string_view_literals;

constexpr char kCarriageReturn = '\r';
constexpr std::uint32_t kQueueSize = 256;

constexpr ShortText kDefaultPortName("Com1:");
// The definition text ends with a NUL byte that belongs to the setting.
constexpr ShortText kDefaultPortSettings("baud=1200 parity=e data=7 stop=1\0"sv);

// Unit storage.
platform::Handle g_port_handle = platform::kInvalidHandle;
platform::CommState g_comm_state = {};
platform::CommTimeouts g_timeouts = {};
platform::CommStatus g_comm_status = {};
std::uint32_t g_error_word = 0;
ShortText g_received;

// The bytes of a setting up to its first NUL byte, as a zero-terminated text.
std::string UpToFirstNul(const ShortText& text) {
  std::string_view bytes = text.view();
  return std::string(bytes.substr(0, bytes.find('\0')));
}

// Why ReadReply stopped: the reply, and its CR, the time-out or the cap.
void TraceEndOfReply(const ShortText& buffer, const ShortText& reply, std::size_t dropped,
                     bool dropped_carriage_return) {
  std::string quoted = trace::Quoted(reply.view());
  if (!buffer.empty() && buffer.back() == kCarriageReturn) {
    trace::Step("reply", "%s (ended by CR after %u bytes)", quoted.c_str(),
                static_cast<unsigned>(buffer.size()));
  } else if (dropped > 0) {
    trace::Step("reply",
                "%s (ended by the 255-byte cap: %u bytes kept, %u dropped, %s among them; "
                "waited out the time-out of %u ms)",
                quoted.c_str(), static_cast<unsigned>(buffer.size()),
                static_cast<unsigned>(dropped), dropped_carriage_return ? "a CR" : "no CR",
                static_cast<unsigned>(ReplyTimeoutMs));
  } else {
    trace::Step("reply", "%s (ended by the time-out of %u ms: %u bytes and no CR)", quoted.c_str(),
                static_cast<unsigned>(ReplyTimeoutMs), static_cast<unsigned>(buffer.size()));
  }
}

}  // namespace

ShortText PortName = kDefaultPortName;
ShortText PortSettings = kDefaultPortSettings;
std::uint16_t ReplyTimeoutMs = 1000;

void ResetToDefaults() {
  PortName = kDefaultPortName;
  PortSettings = kDefaultPortSettings;
  ReplyTimeoutMs = 1000;
  g_port_handle = platform::kInvalidHandle;
  g_comm_state = {};
  g_timeouts = {};
  g_comm_status = {};
  g_error_word = 0;
  g_received.clear();
}

// No result changes what follows, only the trace tells them: after a failed
// opening the remaining calls fail without effect and the reading ends as a
// time-out.
void OpenPort() {
  std::string name = UpToFirstNul(PortName);
  g_port_handle = platform::OpenCommDevice(name.c_str());
  platform::SetupComm(g_port_handle, kQueueSize, kQueueSize);
  platform::GetCommState(g_port_handle, &g_comm_state);
  std::string definition = UpToFirstNul(PortSettings);
  bool understood = platform::BuildCommState(definition.c_str(), &g_comm_state);
  bool applied = platform::SetCommState(g_port_handle, g_comm_state);
  g_timeouts.read_interval = 0;
  g_timeouts.read_total_multiplier = 0;
  g_timeouts.read_total_constant = ReplyTimeoutMs;
  g_timeouts.write_total_multiplier = 0;
  g_timeouts.write_total_constant = ReplyTimeoutMs;
  bool timeouts_applied = platform::SetCommTimeouts(g_port_handle, g_timeouts);
  if (trace::On()) {
    trace::Step("line", "%s %s, %s", trace::Quoted(definition).c_str(),
                understood ? "understood" : "not understood", applied ? "applied" : "not applied");
    trace::Step("time-outs", "%u ms for reading and writing, %s",
                static_cast<unsigned>(ReplyTimeoutMs),
                timeouts_applied ? "applied" : "not applied");
  }
}

void SendText(const ShortText& text) {
  std::uint32_t written = 0;
  platform::WriteComm(g_port_handle, text.data(), static_cast<std::uint32_t>(text.size()),
                      &written);
  if (trace::On()) {
    trace::Step("sent", "%s (%u of %u bytes written)", trace::Quoted(text.view()).c_str(),
                static_cast<unsigned>(written), static_cast<unsigned>(text.size()));
  }
}

std::uint16_t BytesWaiting() {
  // On failure the status keeps the count of the last successful call.
  platform::ClearCommError(g_port_handle, &g_error_word, &g_comm_status);
  return static_cast<std::uint16_t>(g_comm_status.in_queue & 0xFFFFu);
}

ShortText ReadReply() {
  ShortText buffer;
  std::size_t dropped = 0;
  bool dropped_carriage_return = false;
  const std::uint32_t start = platform::TickCountMs();
  for (;;) {
    const std::uint16_t waiting = BytesWaiting();
    std::uint32_t got = 0;
    if (waiting > 0) {
      char byte = 0;
      platform::ReadComm(g_port_handle, &byte, 1, &got);
      // Beyond 255 bytes every byte is dropped, the CR included.
      if (got == 1) {
        bool kept = buffer.Append(byte);
        if (!kept) {
          ++dropped;
          dropped_carriage_return = dropped_carriage_return || byte == kCarriageReturn;
        }
        if (trace::On()) {
          trace::Step("received", kept ? "%s" : "%s (dropped: 255 bytes are kept)",
                      trace::Quoted(std::string_view(&byte, 1)).c_str());
        }
      }
    }
    if (!buffer.empty() && buffer.back() == kCarriageReturn) break;
    // Unsigned difference: a counter that wraps does not end the wait early.
    std::uint32_t elapsed = platform::TickCountMs() - start;
    if (elapsed > ReplyTimeoutMs) break;
    // Rather than polling in a tight loop, sleep in the operating system until
    // the next byte arrives or just past the deadline, so that the pass after
    // an idle wait is the last one. A read that delivered nothing although
    // bytes were reported (a stale count of a failing port) waits too.
    if (got == 0) platform::WaitForInput(g_port_handle, ReplyTimeoutMs - elapsed + 1);
  }
  g_received = buffer;
  std::string_view bytes = buffer.view();
  std::size_t end = bytes.find(kCarriageReturn);
  ShortText reply = end == std::string_view::npos ? ShortText() : ShortText(bytes.substr(0, end));
  if (trace::On()) TraceEndOfReply(buffer, reply, dropped, dropped_carriage_return);
  return reply;
}

ShortText ReceivedBytes() { return g_received; }

void ClosePort() {
  bool closed = platform::CloseComm(g_port_handle);
  trace::Step("close", "%s", closed ? "done" : "failed");
}

}  // namespace kestrova::ucommw32
