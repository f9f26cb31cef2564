// SPDX-License-Identifier: MIT
#include "ucommw32/ucommw32.h"

#include <string>
#include <string_view>

#include "platform/serial.h"
#include "trace/trace.h"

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
// When the last OpenPort began: the one deadline of the exchange counts from
// here. And the silence, in ms, that tells an exchange from an earlier one.
std::uint32_t g_opened_at = 0;
std::uint32_t g_quiet_gap_ms = 0;

// Milliseconds since the opening, as an unsigned difference: a counter that
// wraps does not end a wait early.
std::uint32_t SinceOpening() { return platform::TickCountMs() - g_opened_at; }

// Reads one waiting byte into *byte; false when none was waiting or the read
// delivered nothing.
bool TakeWaitingByte(char* byte) {
  if (BytesWaiting() == 0) return false;
  std::uint32_t got = 0;
  platform::ReadComm(g_port_handle, byte, 1, &got);
  return got == 1;
}

// The opening flush empties the queues, but it cannot catch bytes still on
// their way: the rest of a reply that an earlier run asked for and did not
// stay to read (a host that kills a run on its own time-out, then starts the
// next at once). Read as this run's reply, that tail gives a plainly wrong
// value. So before the query goes out, the line must have been silent for
// g_quiet_gap_ms, and every byte that comes before is dropped. A line that
// never falls silent uses up the reply time-out here, and the reading then
// finds no reply: NoValue, never a value.
void WaitForQuietLine() {
  std::size_t discarded = 0;
  std::uint32_t silent_since = SinceOpening();
  bool quiet = false;
  for (;;) {
    char byte = 0;
    bool took = TakeWaitingByte(&byte);
    if (took) {
      ++discarded;
      silent_since = SinceOpening();
    }
    std::uint32_t elapsed = SinceOpening();
    // A byte that came while the time was being read breaks the silence.
    if (elapsed - silent_since >= g_quiet_gap_ms && BytesWaiting() == 0) {
      quiet = true;
      break;
    }
    if (elapsed > ReplyTimeoutMs) break;
    std::uint32_t to_quiet = g_quiet_gap_ms - (elapsed - silent_since);
    std::uint32_t to_deadline = ReplyTimeoutMs - elapsed + 1;
    if (!took) {
      platform::WaitForInput(g_port_handle, to_quiet < to_deadline ? to_quiet : to_deadline);
    }
  }
  if (trace::On()) {
    if (quiet) {
      trace::Step("quiet", "the line was silent for %u ms; %u earlier bytes dropped",
                  static_cast<unsigned>(g_quiet_gap_ms), static_cast<unsigned>(discarded));
    } else {
      trace::Step("quiet",
                  "the line was never silent for %u ms within the time-out of %u ms; %u "
                  "bytes dropped",
                  static_cast<unsigned>(g_quiet_gap_ms), static_cast<unsigned>(ReplyTimeoutMs),
                  static_cast<unsigned>(discarded));
    }
  }
}

// The bytes of a setting up to its first NUL byte, as a zero-terminated text.
std::string UpToFirstNul(const ShortText& text) {
  std::string_view bytes = text.view();
  return std::string(bytes.substr(0, bytes.find('\0')));
}

// Why ReadReply stopped: the reply, and its CR, the time-out or the cap.
void TraceEndOfReply(const ShortText& buffer, const ShortText& reply, std::size_t dropped,
                     bool dropped_carriage_return, std::size_t lines_dropped) {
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
  if (lines_dropped > 0) {
    trace::Step("reply", "%u line(s) with a gap inside dropped before it",
                static_cast<unsigned>(lines_dropped));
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
  g_opened_at = 0;
  g_quiet_gap_ms = 0;
}

// No result changes what follows, only the trace tells them: after a failed
// opening the remaining calls fail without effect and the reading ends as a
// time-out.
void OpenPort() {
  g_opened_at = platform::TickCountMs();
  std::string name = UpToFirstNul(PortName);
  g_port_handle = platform::OpenCommDevice(name.c_str(), ReplyTimeoutMs);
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
  g_quiet_gap_ms = platform::QuietGapMs(g_port_handle);
  WaitForQuietLine();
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

// A reply is the line that follows this run's query. The line was silent
// before the query went out (WaitForQuietLine), yet a slow line can still
// bring the tail of an earlier reply after it: bytes that trickle in with
// gaps the meter's own reply never has. A line with a gap longer than the
// quiet gap between two of its bytes may thus hold bytes of an earlier
// exchange; it is dropped whole, up to and including its CR, and the loop
// waits for another line within the same deadline. A line that sends one
// byte every few tens of milliseconds, slower than the quiet gap, has every
// line dropped; one that sends faster never falls silent before the query.
// Either way the reading ends without a reply, as NoValue, never as a value.
// The deadline is counted from the opening, so the silent wait and the reply
// together stay within the reply time-out.
ShortText ReadReply() {
  ShortText buffer;
  std::size_t dropped = 0;
  bool dropped_carriage_return = false;
  bool gap_in_line = false;  // the line being read has a gap: it will be dropped
  std::uint32_t last_byte_at = 0;
  std::size_t lines_dropped = 0;
  for (;;) {
    const std::uint16_t waiting = BytesWaiting();
    std::uint32_t got = 0;
    if (waiting > 0) {
      char byte = 0;
      platform::ReadComm(g_port_handle, &byte, 1, &got);
      if (got == 1) {
        std::uint32_t now = SinceOpening();
        if (!buffer.empty() && now - last_byte_at > g_quiet_gap_ms) {
          if (!gap_in_line && trace::On()) {
            trace::Step("gap", "%u ms of silence inside the line: it will be dropped",
                        static_cast<unsigned>(now - last_byte_at));
          }
          gap_in_line = true;
        }
        last_byte_at = now;
        // Beyond 255 bytes every byte is dropped, the CR included.
        bool kept = buffer.Append(byte);
        if (!kept) {
          ++dropped;
          dropped_carriage_return = dropped_carriage_return || byte == kCarriageReturn;
        }
        if (trace::On()) {
          trace::Step("received", kept ? "%s" : "%s (dropped: 255 bytes are kept)",
                      trace::Quoted(std::string_view(&byte, 1)).c_str());
        }
        if (kept && byte == kCarriageReturn && gap_in_line) {
          ++lines_dropped;
          if (trace::On()) {
            trace::Step("dropped", "%s (a gap inside it: it may hold an earlier reply)",
                        trace::Quoted(buffer.view()).c_str());
          }
          buffer.clear();
          gap_in_line = false;
        }
      }
    }
    if (!buffer.empty() && buffer.back() == kCarriageReturn) break;
    std::uint32_t elapsed = SinceOpening();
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
  if (trace::On()) TraceEndOfReply(buffer, reply, dropped, dropped_carriage_return, lines_dropped);
  return reply;
}

ShortText ReceivedBytes() { return g_received; }

void ClosePort() {
  bool closed = platform::CloseComm(g_port_handle);
  trace::Step("close", "%s", closed ? "done" : "failed");
}

}  // namespace kestrova::ucommw32
