// SPDX-License-Identifier: MIT
#include "tests/unit/fake_serial.h"

#include <cstring>

#include "platform/serial.h"

namespace kestrova::fake_serial {
namespace {

Port g_port;
constexpr platform::Handle kHandle = 7;

bool Valid(const platform::Port& port) { return port.handle == kHandle && !g_port.opening_fails; }

std::uint32_t Visible() {
  std::uint32_t n = 0;
  for (std::size_t i = g_port.next; i < g_port.arrivals.size(); ++i) {
    // Arrival times are compared as distances from the start, so the script
    // may cross the counter's wrap.
    if (g_port.arrivals[i].at_tick - g_port.start_tick > g_port.now - g_port.start_tick) break;
    ++n;
  }
  return n;
}

}  // namespace

void Install(const Port& port) {
  g_port = port;
  g_port.now = port.start_tick;
}

Port& Current() { return g_port; }

void ArriveAt(std::uint32_t tick, const std::string& bytes) {
  for (char c : bytes) g_port.arrivals.push_back({tick, c});
}

void AnswerWith(const std::string& line) { g_port.answer = line; }

}  // namespace kestrova::fake_serial

namespace kestrova::platform {

using fake_serial::g_port;
using fake_serial::kHandle;
using fake_serial::Valid;

Port OpenCommDevice(const char* device_name, std::uint32_t) {
  g_port.calls.push_back("open");
  g_port.opened_name = device_name;
  Port port;
  port.handle = g_port.opening_fails ? kInvalidHandle : kHandle;
  if (g_port.opening_fails) port.failure = OpenFailure::kUnopenable;
  return port;
}

bool SetupComm(const Port& port, std::uint32_t in_queue, std::uint32_t out_queue) {
  g_port.calls.push_back("setup");
  g_port.in_queue = in_queue;
  g_port.out_queue = out_queue;
  return Valid(port);
}

bool GetCommState(const Port& port, CommState*) {
  g_port.calls.push_back("getstate");
  return Valid(port);
}

bool BuildCommState(const char* definition, CommState*) {
  g_port.calls.push_back("build");
  g_port.definition = definition;
  return true;
}

bool SetCommState(const Port& port, const CommState&) {
  g_port.calls.push_back("setstate");
  return Valid(port);
}

bool SetCommTimeouts(Port& port, const CommTimeouts& t) {
  g_port.calls.push_back("timeouts");
  std::uint32_t values[5] = {t.read_interval, t.read_total_multiplier, t.read_total_constant,
                             t.write_total_multiplier, t.write_total_constant};
  std::memcpy(g_port.timeouts, values, sizeof values);
  return Valid(port);
}

bool WriteComm(const Port& port, const void* bytes, std::uint32_t count, std::uint32_t* written) {
  g_port.calls.push_back("write");
  *written = 0;
  if (!Valid(port)) return false;
  g_port.written.append(static_cast<const char*>(bytes), count);
  *written = count;
  if (!g_port.answer.empty())
    fake_serial::ArriveAt(g_port.now + g_port.answer_delay_ms, g_port.answer);
  return true;
}

bool ReadComm(Port& port, void* bytes, std::uint32_t count, std::uint32_t* read) {
  *read = 0;
  if (!Valid(port)) return false;
  char* out = static_cast<char*>(bytes);
  while (*read < count && fake_serial::Visible() > 0) {
    char c = g_port.arrivals[g_port.next++].byte;
    g_port.read += c;
    out[(*read)++] = c;
  }
  return true;
}

bool ClearCommError(const Port& port, std::uint32_t* errors, CommStatus* status) {
  ++g_port.polls;
  g_port.now += g_port.ms_per_poll;
  if (!Valid(port) || g_port.status_query_fails) return false;
  *errors = 0;
  status->in_queue = fake_serial::Visible();
  return true;
}

bool CloseComm(Port& port) {
  g_port.calls.push_back("close");
  return Valid(port);
}

// Time passes as the real wait would let it: the next poll (which adds
// ms_per_poll) happens when the next byte arrives or when the time-out ends.
void WaitForInput(Port&, std::uint32_t timeout_ms) {
  ++g_port.waits;
  std::uint32_t wake = g_port.now + timeout_ms;
  if (g_port.next < g_port.arrivals.size() && !g_port.opening_fails) {
    std::uint32_t arrival = g_port.arrivals[g_port.next].at_tick;
    if (arrival - g_port.now < timeout_ms) wake = arrival;
  }
  std::uint32_t target = wake - g_port.ms_per_poll;
  if (target - g_port.now < 0x80000000u) g_port.now = target;
}

std::uint32_t TickCountMs() { return g_port.now; }

bool ReadExchange(const Port& port, Exchange* exchange) {
  *exchange = Exchange();
  if (!Valid(port) || !g_port.record_kept) return false;
  *exchange = g_port.record;
  return true;
}

bool WriteExchange(const Port& port, ExchangeState state, std::uint32_t at_ms,
                   std::uint32_t timeout_ms) {
  if (!Valid(port) || !g_port.record_kept) return false;
  g_port.record = {state, at_ms, timeout_ms, 1234};
  g_port.records_written.push_back(g_port.record);
  return true;
}

std::uint32_t QuietGapMs(const Port&) { return g_port.quiet_gap_ms; }

std::uint32_t TrailingBytesMs(const Port&) { return g_port.trailing_bytes_ms; }

}  // namespace kestrova::platform
