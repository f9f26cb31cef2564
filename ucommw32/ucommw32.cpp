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

// Printable ASCII, the bytes a reply of the meter begins with.
bool IsPrintable(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 0x20 && u <= 0x7E;
}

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
// dropped; *quiet tells whether the silence came, *carriage_return (when
// given) whether a CR was among the bytes dropped.
std::size_t WaitForQuietLine(Unit& unit, bool* quiet, bool* carriage_return = nullptr) {
  std::size_t dropped = 0;
  *quiet = false;
  for (;;) {
    dropped += DropWaitingBytes(unit, carriage_return);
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

// The queues are not emptied at the opening: what is waiting there is read
// and dropped here, so that a CR among it, the end of an earlier reply, is
// seen. The bytes still on their way are another matter: the reply to a
// query that an earlier run sent and did not stay to read (a host that ends
// a run on its own time-out and starts the next at once). Read as this run's
// reply, it gives a wrong value, and a meter that takes its time before it
// answers sends all of it after our query. So each run records its exchange
// (platform::WriteExchange): "asked" just before the query goes out, "ended"
// once the reply has come whole. The next run reads the record here, and
// clears the line as its state says, in one of three ways below.
//
// What the record cannot see: an exchange of a program that is not ours (a
// terminal program that asked the meter and left), a meter that sends lines
// without being asked, and a meter that starts its reply later than the
// asking run's time-out. A line of theirs that comes after our query is read
// as our reply: the protocol has no way to tell whose a line is. A byte after
// a reply's CR that comes later than TrailingBytesMs (a meter that sends its
// LF late, a machine too loaded to hand it on) is no longer a fault: a reply
// does not begin with a byte that is not printable (ReadReply).

void TraceQuiet(const Unit& unit, bool quiet, std::size_t dropped) {
  if (!trace::On()) return;
  if (quiet) {
    trace::Step("quiet", "the line was silent for %u ms; %u earlier bytes dropped",
                static_cast<unsigned>(unit.quiet_gap_ms), static_cast<unsigned>(dropped));
  } else {
    trace::Step("quiet",
                "the line was never silent for %u ms within the time-out of %u ms; %u "
                "bytes dropped",
                static_cast<unsigned>(unit.quiet_gap_ms),
                static_cast<unsigned>(unit.ReplyTimeoutMs), static_cast<unsigned>(dropped));
  }
}

// The reply of the last exchange was read whole, so nothing of it can still
// come but what the meter sends right after that CR (an LF): that comes
// within two byte times and what the device holds it back
// (platform::TrailingBytesMs, 3 ms on a pseudo-terminal, up to 18 ms for a
// USB adapter). A run that opens the port sooner after that CR drops what
// comes until then; any later, and the line is not waited on at all: only
// what is waiting now is dropped.
void ClearAfterEndedExchange(Unit& unit, const platform::Exchange& earlier) {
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
}

// An exchange that did not end cleanly (a run ended by a signal, a reading
// that ran out of time): its reply may come until its time-out has passed,
// counted from its query with the longer of its time-out and ours. Every
// byte is dropped until that reply's CR has come or that time has passed;
// then the line must still fall silent for the quiet gap, in case the reply
// was still arriving. All of it counts against this run's one deadline from
// the opening.
//
// That CR, and the silence after it, end the earlier exchange: it is
// recorded as ended, so that a run after this one need not wait for it
// again, whether or not this run goes on to ask. When it came while we waited, the time from the
// earlier query to it is how long the meter takes to answer; a query that would be answered only
// after our deadline is then not sent (SendText), which would leave its reply to the next run, and
// that one's to the one after it, for ever with a meter slow to answer. A CR already waiting at the
// opening tells only that the reply came before it: no such bound is drawn from it. When the CR did
// not come, the earlier reply is still open: a CR at the head of our reply
// is its end (ReadReply).
void ClearAfterUnfinishedExchange(Unit& unit, const platform::Exchange& earlier) {
  std::size_t dropped = 0;
  bool reply_ended = false;
  std::uint32_t patience =
      earlier.timeout_ms > unit.ReplyTimeoutMs ? earlier.timeout_ms : unit.ReplyTimeoutMs;
  // A tick ahead of ours (a record from before a restart) wraps to a large
  // value here: that exchange is long over.
  std::uint32_t ago = platform::TickCountMs() - earlier.at_ms;
  bool waited = false;
  for (;;) {
    dropped += DropWaitingBytes(unit, &reply_ended);
    if (reply_ended) break;
    std::uint32_t since = platform::TickCountMs() - earlier.at_ms;
    std::uint32_t elapsed = SinceOpening(unit);
    if (since >= patience || elapsed > unit.ReplyTimeoutMs) break;
    std::uint32_t to_deadline = unit.ReplyTimeoutMs - elapsed + 1;
    std::uint32_t to_patience = patience - since;
    platform::WaitForInput(unit.PortHandle, to_patience < to_deadline ? to_patience : to_deadline);
    waited = true;
  }
  std::uint32_t ended_at = platform::TickCountMs();
  if (reply_ended) {
    if (waited) unit.earlier_turnaround_ms = ended_at - earlier.at_ms;
  } else {
    // Its time is over, yet a meter slower than it may still send the rest.
    unit.earlier_reply_open = true;
  }
  bool quiet = false;
  bool late_carriage_return = false;
  std::size_t dropped_later = WaitForQuietLine(unit, &quiet, &late_carriage_return);
  if (late_carriage_return) unit.earlier_reply_open = false;
  // Ended, once the line fell silent after its CR; a line that never did
  // still brings something that the next run must wait out too.
  if (reply_ended && quiet) {
    platform::WriteExchange(unit.PortHandle, platform::ExchangeState::kEnded, ended_at,
                            earlier.timeout_ms);
  }
  if (trace::On()) {
    trace::Step("earlier exchange",
                "pid %u asked %u ms before and did not end cleanly: %u bytes dropped until %s",
                static_cast<unsigned>(earlier.pid), static_cast<unsigned>(ago),
                static_cast<unsigned>(dropped),
                reply_ended
                    ? "its reply's CR"
                    : (SinceOpening(unit) > unit.ReplyTimeoutMs ? "our own time-out"
                                                                : "its reply's time had passed"));
    if (unit.earlier_turnaround_ms != 0) {
      trace::Step("earlier reply", "its CR came %u ms after its query",
                  static_cast<unsigned>(unit.earlier_turnaround_ms));
    }
  }
  TraceQuiet(unit, quiet, dropped_later);
}

// No record can be kept (no place to write one): the line must be silent
// for the quiet gap before the query, as if every earlier exchange had been
// left unfinished, with no time to wait for.
void ClearWithoutRecord(Unit& unit) {
  bool quiet = false;
  std::size_t dropped = WaitForQuietLine(unit, &quiet);
  trace::Step("earlier exchange", "unknown: no record of this port can be read");
  TraceQuiet(unit, quiet, dropped);
}

void ClearEarlierExchange(Unit& unit) {
  unit.earlier_reply_open = false;
  unit.earlier_turnaround_ms = 0;
  platform::Exchange earlier;
  if (!platform::ReadExchange(unit.PortHandle, &earlier)) {
    ClearWithoutRecord(unit);
  } else if (earlier.state == platform::ExchangeState::kAsked) {
    ClearAfterUnfinishedExchange(unit, earlier);
  } else {
    ClearAfterEndedExchange(unit, earlier);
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

// A query sent after the run's deadline, or so late that the meter, as long
// as it took to answer the earlier query, answers after it, cannot give this
// run its value; its reply would only come while the next run has the port,
// which must then wait it out in turn and may run late itself. So it is not
// sent: the reading ends as NoValue, and the line is left clean.
void SendText(Unit& unit, const ShortText& text) {
  assert(unit.open && "SendText before OpenPort or after ClosePort");
  unit.query_sent = false;
  std::uint32_t elapsed = SinceOpening(unit);
  // A port that did not open has nothing to leave: its write fails as ever.
  if ((unit.PortHandle.handle != platform::kInvalidHandle && elapsed >= unit.ReplyTimeoutMs) ||
      (unit.earlier_turnaround_ms != 0 &&
       elapsed + unit.earlier_turnaround_ms > unit.ReplyTimeoutMs)) {
    if (trace::On()) {
      if (elapsed >= unit.ReplyTimeoutMs) {
        trace::Step("sent", "nothing: %u ms after the opening, the time-out of %u ms is over",
                    static_cast<unsigned>(elapsed), static_cast<unsigned>(unit.ReplyTimeoutMs));
      } else {
        trace::Step("sent",
                    "nothing: %u ms after the opening, a reply %u ms after the query, as the "
                    "earlier one came, would come after the time-out of %u ms",
                    static_cast<unsigned>(elapsed),
                    static_cast<unsigned>(unit.earlier_turnaround_ms),
                    static_cast<unsigned>(unit.ReplyTimeoutMs));
      }
    }
    return;
  }
  unit.query_sent = true;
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
    if (!recorded && unit.PortHandle.handle != platform::kInvalidHandle) {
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
//
// The reply begins with its first printable byte. The meter's own reply
// does, and every field is cut from it by its position (bytes 5 to 8 for
// the millivolts), so a byte ahead of it would shift the field by one and
// give a wrong value: -123 read as -12. Such bytes come from elsewhere: the
// LF that a meter sends after the CR of its last line and that the line or
// a busy machine delivers late, a NUL or a byte above 0x7E of noise on the
// line. So a byte that is not printable (below 0x20 or above 0x7E) and not
// a CR is dropped while no printable byte has come. A CR first ends the
// reply, empty, as ever: except while the earlier reply is still open
// (ClearEarlierExchange saw its query and not its CR), when that CR is the
// earlier reply's end, and is dropped too.
//
// Inside the reply, the meter sends printable bytes only, up to its CR. A
// byte that is not printable there (a NUL, a byte above 0x7E) is line noise
// in the middle of the reply, and the bytes around it may be missing or
// extra ones too: its fields would be cut one byte off, or from a wrong
// byte. Such a reply is damaged, and the reading is NoValue, as for no reply
// (its CR still ends the exchange).
ShortText ReadReply(Unit& unit) {
  assert(unit.open && "ReadReply before OpenPort or after ClosePort");
  ShortText buffer;
  std::size_t dropped = 0;
  bool dropped_carriage_return = false;
  bool gap_in_line = false;  // the line being read has a gap: it will be dropped
  std::size_t lines_dropped = 0;
  std::size_t dropped_before = 0;  // bytes before the reply's first printable one
  ShortText before;                // the first 255 of them, for ReceivedBytes
  for (;;) {
    const std::uint16_t waiting = BytesWaiting(unit);
    std::uint32_t got = 0;
    if (waiting > 0) {
      char byte = 0;
      platform::ReadComm(unit.PortHandle, &byte, 1, &got);
      if (got == 1 && buffer.empty() && byte != kCarriageReturn && !IsPrintable(byte)) {
        ++dropped_before;
        before.Append(byte);
        if (trace::On()) {
          trace::Step("received", "%s (dropped: not printable, before the reply)",
                      trace::Quoted(std::string_view(&byte, 1)).c_str());
        }
      } else if (got == 1 && buffer.empty() && byte == kCarriageReturn && unit.earlier_reply_open) {
        // A CR first, while the earlier reply is open: that reply's end.
        unit.earlier_reply_open = false;
        ++dropped_before;
        before.Append(byte);
        if (trace::On()) {
          trace::Step("received", "%s (dropped: the end of the earlier reply, left unfinished)",
                      trace::Quoted(std::string_view(&byte, 1)).c_str());
        }
      } else if (got == 1) {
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
          before.clear();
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
  unit.received = before;
  for (char c : buffer.view()) unit.received.Append(c);
  std::string_view bytes = buffer.view();
  std::size_t end = bytes.find(kCarriageReturn);
  bool whole = end != std::string_view::npos;
  if (whole) {
    platform::WriteExchange(unit.PortHandle, platform::ExchangeState::kEnded,
                            platform::TickCountMs(), unit.ReplyTimeoutMs);
  }
  ShortText reply = whole ? ShortText(bytes.substr(0, end)) : ShortText();
  std::size_t damaged_at = 0;  // 1-based place of the first byte not printable, or 0
  for (std::size_t i = 0; i < reply.view().size() && damaged_at == 0; ++i) {
    if (!IsPrintable(reply.view()[i])) damaged_at = i + 1;
  }
  if (trace::On()) {
    TraceEndOfReply(unit, buffer, reply, dropped, dropped_carriage_return, lines_dropped);
    if (dropped_before > 0) {
      trace::Step("reply", "%u byte(s) dropped before its first printable byte",
                  static_cast<unsigned>(dropped_before));
    }
    if (damaged_at > 0) {
      trace::Step("reply", "%s damaged: byte %u (0x%02X) is not printable; no value",
                  trace::Quoted(reply.view()).c_str(), static_cast<unsigned>(damaged_at),
                  static_cast<unsigned>(static_cast<unsigned char>(reply.view()[damaged_at - 1])));
    }
  }
  if (damaged_at > 0) reply = ShortText();
  return reply;
}

ShortText ReceivedBytes(const Unit& unit) { return unit.received; }

platform::OpenFailure OpeningFailure(const Unit& unit, const char** reason) {
  *reason = unit.PortHandle.failure_reason;
  return unit.PortHandle.failure;
}

void ClosePort(Unit& unit) {
  assert(unit.open && "ClosePort on a port that is not open");
  unit.open = false;
  bool closed = platform::CloseComm(unit.PortHandle);
  trace::Step("close", "%s", closed ? "done" : "failed");
}

}  // namespace kestrova::ucommw32
