// SPDX-License-Identifier: MIT
#include "ucommw32/ucommw32.h"

#include <cassert>
#include <string>
#include <string_view>

#include "platform/serial.h"
#include "trace/trace.h"

namespace kestrova::ucommw32 {
namespace {

constexpr char kCarriageReturn = '\r';
constexpr std::uint32_t kQueueSize = 256;

// Milliseconds since the opening, as an unsigned difference: a counter that
// wraps does not end a wait early.
std::uint32_t SinceOpening(const Unit& unit) { return platform::TickCountMs() - unit.opened_at; }

// Reads one waiting byte into *byte; false when none was waiting or the read
// delivered nothing.
bool TakeWaitingByte(Unit& unit, char* byte) {
  if (BytesWaiting(unit) == 0) return false;
  std::uint32_t got = 0;
  platform::ReadComm(unit.PortHandle, byte, 1, &got);
  return got == 1;
}

// Takes every byte that is waiting now, without waiting for more; the count.
std::size_t DropWaitingBytes(Unit& unit, bool* carriage_return = nullptr) {
  std::size_t dropped = 0;
  char byte = 0;
  while (TakeWaitingByte(unit, &byte)) {
    ++dropped;
    if (carriage_return != nullptr && byte == kCarriageReturn) *carriage_return = true;
  }
  return dropped;
}

// Waits for the line to fall silent for unit.quiet_gap_ms and drops every byte
// that comes before. A silence is a wait for a byte that ran out with none
// waiting after it: a run held off the processor sees the bytes that came
// meanwhile waiting, so it may take a silence for none, never none for one.
// A line that never falls silent uses up the reply time-out here, and the
// reading then finds no reply: NoValue, never a value. Returns the bytes
// dropped; *quiet tells whether the silence came.
std::size_t WaitForQuietLine(Unit& unit, bool* quiet) {
  std::size_t dropped = 0;
  *quiet = false;
  for (;;) {
    dropped += DropWaitingBytes(unit);
    std::uint32_t elapsed = SinceOpening(unit);
    if (elapsed > unit.ReplyTimeoutMs) break;
    std::uint32_t to_deadline = unit.ReplyTimeoutMs - elapsed + 1;
    if (to_deadline <= unit.quiet_gap_ms) {
      platform::WaitForInput(unit.PortHandle, to_deadline);
      continue;
    }
    platform::WaitForInput(unit.PortHandle, unit.quiet_gap_ms);
    if (BytesWaiting(unit) == 0) {
      *quiet = true;
      break;
    }
  }
  return dropped;
}

// The opening flush empties the queues, but it cannot catch bytes still on
// their way: the reply to a query that an earlier run sent and did not stay
// to read (a host that ends a run on its own time-out and starts the next at
// once). Read as this run's reply, it gives a wrong value, and a meter that
// takes its time before it answers sends all of it after our query. So each
// run records its exchange (platform::WriteExchange): "asked" just before the
// query goes out, "ended" once the reply has come whole. The next run reads
// the record here:
//
// - Nothing left unfinished: the reply of the last exchange was read whole,
//   so nothing of it can still come but what the meter sends right after
//   that CR (an LF): that comes within two byte times and what the device
//   holds it back (platform::TrailingBytesMs, 3 ms on a pseudo-terminal, up
//   to 18 ms for a USB adapter). A run that opens the port sooner after that
//   CR drops what comes until then; any later, and the line is not waited
//   on at all: only what is waiting now is dropped.
// - An exchange that did not end cleanly (a run ended by a signal, a reading
//   that ran out of time): its reply may come until its time-out has passed,
//   counted from its query with the longer of its time-out and ours. Every
//   byte is dropped until that reply's CR has come or that time has passed;
//   then the line must still fall silent for the quiet gap, in case the reply
//   was still arriving. All of it counts against this run's one deadline from
//   the opening: a meter slow to answer may leave no time for our own reply,
//   and the reading ends as NoValue, never as the earlier reply's value.
// - No record can be kept (no place to write one): the line must be silent
//   for the quiet gap before the query, as if every earlier exchange had been
//   left unfinished, with no time to wait for.
//
// What the record cannot see: an exchange of a program that is not ours (a
// terminal program that asked the meter and left), a meter that sends lines
// without being asked, and a meter that starts its reply later than the
// asking run's time-out. A line of theirs that comes after our query is read
// as our reply: the protocol has no way to tell whose a line is. Nor a byte
// after a reply's CR that comes later than TrailingBytesMs (a meter that
// sends its LF late, a machine too loaded to hand it on): it is read at the
// head of the next reply. A reply may begin with any byte, so it cannot be
// dropped there.
void ClearEarlierExchange(Unit& unit) {
  platform::Exchange earlier;
  bool kept = platform::ReadExchange(unit.PortHandle, &earlier);
  if (kept && earlier.state != platform::ExchangeState::kAsked) {
    std::size_t dropped = 0;
    if (earlier.state == platform::ExchangeState::kEnded) {
      std::uint32_t tail_ms = platform::TrailingBytesMs(unit.PortHandle);
      for (;;) {
        dropped += DropWaitingBytes(unit);
        std::uint32_t since = platform::TickCountMs() - earlier.at_ms;
        if (since >= tail_ms || SinceOpening(unit) > unit.ReplyTimeoutMs) break;
        platform::WaitForInput(unit.PortHandle, tail_ms - since);
      }
    }
    dropped += DropWaitingBytes(unit);
    if (trace::On()) {
      trace::Step("earlier exchange", "none left unfinished; %u waiting bytes dropped",
                  static_cast<unsigned>(dropped));
    }
    return;
  }
  std::size_t dropped = 0;
  bool reply_ended = false;
  std::uint32_t ago = 0;
  std::uint32_t patience = 0;
  if (kept) {
    patience = earlier.timeout_ms > unit.ReplyTimeoutMs ? earlier.timeout_ms : unit.ReplyTimeoutMs;
    // A tick ahead of ours (a record from before a restart) wraps to a large
    // value here: that exchange is long over.
    ago = platform::TickCountMs() - earlier.at_ms;
    for (;;) {
      dropped += DropWaitingBytes(unit, &reply_ended);
      if (reply_ended) break;
      std::uint32_t since = platform::TickCountMs() - earlier.at_ms;
      std::uint32_t elapsed = SinceOpening(unit);
      if (since >= patience || elapsed > unit.ReplyTimeoutMs) break;
      std::uint32_t to_deadline = unit.ReplyTimeoutMs - elapsed + 1;
      std::uint32_t to_patience = patience - since;
      platform::WaitForInput(unit.PortHandle,
                             to_patience < to_deadline ? to_patience : to_deadline);
    }
  }
  bool quiet = false;
  std::size_t dropped_later = WaitForQuietLine(unit, &quiet);
  if (!trace::On()) return;
  if (kept) {
    trace::Step("earlier exchange",
                "pid %u asked %u ms before and did not end cleanly: %u bytes dropped until %s",
                static_cast<unsigned>(earlier.pid), static_cast<unsigned>(ago),
                static_cast<unsigned>(dropped),
                reply_ended
                    ? "its reply's CR"
                    : (SinceOpening(unit) > unit.ReplyTimeoutMs ? "our own time-out"
                                                                : "its reply's time had passed"));
  } else {
    trace::Step("earlier exchange", "unknown: no record of this port can be read");
  }
  if (quiet) {
    trace::Step("quiet", "the line was silent for %u ms; %u earlier bytes dropped",
                static_cast<unsigned>(unit.quiet_gap_ms), static_cast<unsigned>(dropped_later));
  } else {
    trace::Step("quiet",
                "the line was never silent for %u ms within the time-out of %u ms; %u "
                "bytes dropped",
                static_cast<unsigned>(unit.quiet_gap_ms),
                static_cast<unsigned>(unit.ReplyTimeoutMs), static_cast<unsigned>(dropped_later));
  }
}

// The bytes of a setting up to its first NUL byte, as a zero-terminated text.
std::string UpToFirstNul(const ShortText& text) {
  std::string_view bytes = text.view();
  return std::string(bytes.substr(0, bytes.find('\0')));
}

// Why ReadReply stopped: the reply, and its CR, the time-out or the cap.
void TraceEndOfReply(const Unit& unit, const ShortText& buffer, const ShortText& reply,
                     std::size_t dropped, bool dropped_carriage_return, std::size_t lines_dropped) {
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
                static_cast<unsigned>(unit.ReplyTimeoutMs));
  } else {
    trace::Step("reply", "%s (ended by the time-out of %u ms: %u bytes and no CR)", quoted.c_str(),
                static_cast<unsigned>(unit.ReplyTimeoutMs), static_cast<unsigned>(buffer.size()));
  }
  if (lines_dropped > 0) {
    trace::Step("reply", "%u line(s) with a gap inside dropped before it",
                static_cast<unsigned>(lines_dropped));
  }
}

}  // namespace

// No result changes what follows, only the trace tells them: after a failed
// opening the remaining calls fail without effect and the reading ends as a
// time-out.
void OpenPort(Unit& unit) {
  assert(!unit.open && "OpenPort on a port that is open: ClosePort first");
  unit.open = true;
  unit.opened_at = platform::TickCountMs();
  std::string name = UpToFirstNul(unit.PortName);
  unit.PortHandle = platform::OpenCommDevice(name.c_str(), unit.ReplyTimeoutMs);
  platform::SetupComm(unit.PortHandle, kQueueSize, kQueueSize);
  platform::GetCommState(unit.PortHandle, &unit.comm_state);
  std::string definition = UpToFirstNul(unit.PortSettings);
  bool understood = platform::BuildCommState(definition.c_str(), &unit.comm_state);
  bool applied = platform::SetCommState(unit.PortHandle, unit.comm_state);
  unit.timeouts.read_interval = 0;
  unit.timeouts.read_total_multiplier = 0;
  unit.timeouts.read_total_constant = unit.ReplyTimeoutMs;
  unit.timeouts.write_total_multiplier = 0;
  unit.timeouts.write_total_constant = unit.ReplyTimeoutMs;
  bool timeouts_applied = platform::SetCommTimeouts(unit.PortHandle, unit.timeouts);
  if (trace::On()) {
    trace::Step("line", "%s %s, %s", trace::Quoted(definition).c_str(),
                understood ? "understood" : "not understood", applied ? "applied" : "not applied");
    trace::Step("time-outs", "%u ms for reading and writing, %s",
                static_cast<unsigned>(unit.ReplyTimeoutMs),
                timeouts_applied ? "applied" : "not applied");
  }
  unit.quiet_gap_ms = platform::QuietGapMs(unit.PortHandle);
  ClearEarlierExchange(unit);
}

void SendText(Unit& unit, const ShortText& text) {
  assert(unit.open && "SendText before OpenPort or after ClosePort");
  // Recorded before the query can go out: a run ended at any moment after it
  // leaves the record of an exchange whose reply may still come.
  bool recorded = platform::WriteExchange(unit.PortHandle, platform::ExchangeState::kAsked,
                                          platform::TickCountMs(), unit.ReplyTimeoutMs);
  std::uint32_t written = 0;
  platform::WriteComm(unit.PortHandle, text.data(), static_cast<std::uint32_t>(text.size()),
                      &written);
  if (trace::On()) {
    trace::Step("sent", "%s (%u of %u bytes written)", trace::Quoted(text.view()).c_str(),
                static_cast<unsigned>(written), static_cast<unsigned>(text.size()));
    if (!recorded && unit.PortHandle != platform::kInvalidHandle) {
      trace::Step("record", "the exchange could not be recorded for the next run");
    }
  }
}

std::uint16_t BytesWaiting(Unit& unit) {
  assert(unit.open && "BytesWaiting before OpenPort or after ClosePort");
  // On failure the status keeps the count of the last successful call.
  platform::ClearCommError(unit.PortHandle, &unit.error_word, &unit.comm_status);
  return static_cast<std::uint16_t>(unit.comm_status.in_queue & 0xFFFFu);
}

// A reply is the line that follows this run's query. Before the query went
// out the line was cleared of any earlier exchange (ClearEarlierExchange),
// yet a line can still bring bytes that are not this run's reply: the tail
// of an exchange that the record does not know. Such bytes come with gaps
// that the meter's own reply never has. A line inside which the line fell
// silent for the quiet gap may thus hold bytes of another exchange; it is
// dropped whole, up to and including its CR, and the loop waits for another
// line within the same deadline. The silence is a wait for the next byte
// that ran out with nothing waiting, not the time between two reads: a run
// held off the processor finds the bytes that came meanwhile waiting, and
// keeps a line that came whole. A line that sends one byte every few tens of
// milliseconds, slower than the quiet gap, has every line dropped. Either
// way the reading ends without a reply, as NoValue, never as a value. The
// deadline is counted from the opening, so the clearing and the reply
// together stay within the reply time-out. A reply that came whole is
// recorded as the end of this exchange, so that the next run need not wait.
ShortText ReadReply(Unit& unit) {
  assert(unit.open && "ReadReply before OpenPort or after ClosePort");
  ShortText buffer;
  std::size_t dropped = 0;
  bool dropped_carriage_return = false;
  bool gap_in_line = false;  // the line being read has a gap: it will be dropped
  std::size_t lines_dropped = 0;
  for (;;) {
    const std::uint16_t waiting = BytesWaiting(unit);
    std::uint32_t got = 0;
    if (waiting > 0) {
      char byte = 0;
      platform::ReadComm(unit.PortHandle, &byte, 1, &got);
      if (got == 1) {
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
    std::uint32_t elapsed = SinceOpening(unit);
    if (elapsed > unit.ReplyTimeoutMs) break;
    // Rather than polling in a tight loop, sleep in the operating system until
    // the next byte arrives or just past the deadline, so that the pass after
    // an idle wait is the last one. Inside a line the first wait is one of the
    // quiet gap, which tells a gap. A read that delivered nothing although
    // bytes were reported (a stale count of a failing port) waits too.
    if (got == 0) {
      std::uint32_t to_deadline = unit.ReplyTimeoutMs - elapsed + 1;
      if (!buffer.empty() && !gap_in_line && to_deadline > unit.quiet_gap_ms) {
        platform::WaitForInput(unit.PortHandle, unit.quiet_gap_ms);
        if (BytesWaiting(unit) == 0) {
          gap_in_line = true;
          if (trace::On()) {
            trace::Step("gap", "the line fell silent for %u ms inside the line: it will be dropped",
                        static_cast<unsigned>(unit.quiet_gap_ms));
          }
        }
      } else {
        platform::WaitForInput(unit.PortHandle, to_deadline);
      }
    }
  }
  unit.received = buffer;
  std::string_view bytes = buffer.view();
  std::size_t end = bytes.find(kCarriageReturn);
  bool whole = end != std::string_view::npos;
  if (whole) {
    platform::WriteExchange(unit.PortHandle, platform::ExchangeState::kEnded,
                            platform::TickCountMs(), unit.ReplyTimeoutMs);
  }
  ShortText reply = whole ? ShortText(bytes.substr(0, end)) : ShortText();
  if (trace::On())
    TraceEndOfReply(unit, buffer, reply, dropped, dropped_carriage_return, lines_dropped);
  return reply;
}

ShortText ReceivedBytes(const Unit& unit) { return unit.received; }

void ClosePort(Unit& unit) {
  assert(unit.open && "ClosePort on a port that is not open");
  unit.open = false;
  bool closed = platform::CloseComm(unit.PortHandle);
  trace::Step("close", "%s", closed ? "done" : "failed");
}

}  // namespace kestrova::ucommw32
