// SPDX-License-Identifier: MIT
#ifndef KESTROVA_TESTS_UNIT_FAKE_SERIAL_H_
#define KESTROVA_TESTS_UNIT_FAKE_SERIAL_H_

// A scripted serial port behind the platform's communications calls, for the
// serial unit's and the meter reading's unit tests. Time is simulated: the tick
// counter advances by `ms_per_poll` on every query of the waiting bytes, and a
// byte becomes readable once the counter reaches its arrival time.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/serial.h"

namespace kestrova::fake_serial {

struct Arrival {
  std::uint32_t at_tick;
  char byte;
};

struct Port {
  // Script.
  bool opening_fails = false;
  std::uint32_t start_tick = 0;
  std::uint32_t ms_per_poll = 1;
  std::vector<Arrival> arrivals;
  // A query of the waiting bytes that fails keeps the previous count.
  bool status_query_fails = false;
  // The silence that the serial unit waits for before its query.
  std::uint32_t quiet_gap_ms = 25;
  // How long after a reply's CR a byte that follows it may still come.
  std::uint32_t trailing_bytes_ms = 3;
  // What the meter sends `answer_delay_ms` after each write (none when empty).
  std::string answer;
  std::uint32_t answer_delay_ms = 3;
  // The record of the port's last exchange; with record_kept false no place
  // holds one, as when no directory takes it.
  bool record_kept = false;
  platform::Exchange record;

  // Record.
  std::vector<std::string> calls;  // names of the platform calls, in order
  std::string opened_name;
  std::string definition;
  std::uint32_t in_queue = 0, out_queue = 0;
  std::uint32_t timeouts[5] = {};
  std::string written;
  std::string read;  // bytes the unit took
  std::uint32_t now = 0;
  std::size_t next = 0;  // first arrival not yet read
  int polls = 0;
  int waits = 0;
  std::vector<platform::Exchange> records_written;
};

// Starts a new script; the clock is set to port.start_tick.
void Install(const Port& port);
Port& Current();

// Bytes arriving back to back at `tick`.
void ArriveAt(std::uint32_t tick, const std::string& bytes);
// The meter answers every write with `line`, 3 ms later.
void AnswerWith(const std::string& line);

}  // namespace kestrova::fake_serial

#endif  // KESTROVA_TESTS_UNIT_FAKE_SERIAL_H_
