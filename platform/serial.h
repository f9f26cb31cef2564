// SPDX-License-Identifier: MIT
#ifndef KESTROVA_PLATFORM_SERIAL_H_
#define KESTROVA_PLATFORM_SERIAL_H_

// The operating-system calls that the serial unit makes, one function per call.
// On Windows they are the communications calls themselves; on POSIX systems a
// stand-in of ours gives each one the behaviour the serial unit relies on.
// Every call reports success as its result; the serial unit ignores them all.
// What the platform keeps for a port between calls lies in the Port that the
// opening returns, which its owner hands to every call on that port; none of
// it at file scope, but what the handler of the ending signals needs to free
// the port (serial_posix.cpp).

#include <cstdint>

// CommState: a port's line settings, in each platform's own typed form;
// PortState: what the platform keeps for an opening of its own.
#if defined(_WIN32)
#include "platform/win32/comm_state.h"
#include "platform/win32/port_state.h"
#else
#include "platform/posix/comm_state.h"
#include "platform/posix/port_state.h"
#endif

namespace kestrova::platform {

// An open device, or kInvalidHandle after a failed opening.
using Handle = std::intptr_t;
constexpr Handle kInvalidHandle = -1;

// Read and write time-outs in milliseconds, in the platform's own sense: a read
// waits at most read_total_constant + read_total_multiplier * bytes, etc.
struct CommTimeouts {
  std::uint32_t read_interval;
  std::uint32_t read_total_multiplier;
  std::uint32_t read_total_constant;
  std::uint32_t write_total_multiplier;
  std::uint32_t write_total_constant;
};

// What a query of the port's error state reports besides the error word.
struct CommStatus {
  std::uint32_t in_queue;  // received bytes waiting to be read
};

// Why an opening failed.
enum class OpenFailure : std::uint8_t {
  kNone,        // it did not fail
  kHeld,        // another program holds the port
  kUnopenable,  // any other reason: no such device, no permission, no port
};

// An opening of a device: its handle, kInvalidHandle when the opening failed,
// and what the platform keeps for it between calls. Made by OpenCommDevice,
// handed to every call on the port, and done with at CloseComm.
struct Port {
  Handle handle = kInvalidHandle;
  // The time-outs as last set (SetCommTimeouts).
  CommTimeouts timeouts = {0, 0, 0, 0, 0};
  // Why the opening failed, and its reason in words ("" when it did not).
  OpenFailure failure = OpenFailure::kNone;
  char failure_reason[256] = "";
  PortState state;
};

// Opens the named device for synchronous reading and writing, unshared. A
// port that another program holds is looked at again until held_wait_ms
// after the call began, and taken as soon as it is free (POSIX: a run ended
// by a signal frees its port within milliseconds, but not at once). Windows
// frees a port the moment its process ends, so there the opening fails at
// once, as the communications call does.
Port OpenCommDevice(const char* device_name, std::uint32_t held_wait_ms);
// Asks for input and output queues of the given sizes.
bool SetupComm(const Port& port, std::uint32_t in_queue, std::uint32_t out_queue);
// Reads the port's current line settings.
bool GetCommState(const Port& port, CommState* state);
// Updates the settings from a definition text such as
// "baud=9600 parity=n data=8 stop=1"; on failure the settings are unchanged.
bool BuildCommState(const char* definition, CommState* state);
// Applies line settings to the port.
bool SetCommState(const Port& port, const CommState& state);
bool SetCommTimeouts(Port& port, const CommTimeouts& timeouts);
bool WriteComm(const Port& port, const void* bytes, std::uint32_t count, std::uint32_t* written);
bool ReadComm(Port& port, void* bytes, std::uint32_t count, std::uint32_t* read);
// Clears the error state and reports it; *status is written only on success.
bool ClearCommError(const Port& port, std::uint32_t* errors, CommStatus* status);
bool CloseComm(Port& port);
// Waits in the operating system until a received byte is waiting, the
// time-out has run out, or the device fails; never longer than the time-out.
void WaitForInput(Port& port, std::uint32_t timeout_ms);
// A millisecond counter that wraps at 2^32, the same for every process of
// the machine, so that one run can tell how long ago another asked.
std::uint32_t TickCountMs();

// The record of the last exchange on a port, kept where the next run that
// opens the port finds it: a run that was ended in the middle of its
// exchange leaves the meter's reply to its query on its way, and only this
// record tells the next run so. On Linux a small file per device in the lock
// directory (/tmp when none can hold it), on Windows one per port name under
// the program data folder (or the temporary folder).
enum class ExchangeState : std::uint8_t {
  kNone,   // no exchange on record
  kAsked,  // a query went out and no whole reply has been read since
  kEnded,  // the reply to the last query was read whole, up to its CR
};
struct Exchange {
  ExchangeState state = ExchangeState::kNone;
  std::uint32_t at_ms = 0;       // TickCountMs() when the query went out or the reply ended
  std::uint32_t timeout_ms = 0;  // the reply time-out of the run that asked
  std::uint32_t pid = 0;         // that run's process
};
// Reads the record of the open port's last exchange into *exchange; false
// when the port is not open or no place can hold a record for it.
bool ReadExchange(const Port& port, Exchange* exchange);
// Records the state of this process's exchange on the open port (the pid is
// the process's own); false when it could not be recorded.
bool WriteExchange(const Port& port, ExchangeState state, std::uint32_t at_ms,
                   std::uint32_t timeout_ms);

// How long the line must stay silent, in milliseconds, before what comes next
// can be told apart from the tail of an earlier exchange; a silence is a wait
// for a byte that timed out (WaitForInput), never the time between two reads,
// which a busy machine stretches. It depends on how
// the device hands on the bytes of a line that runs without a pause: the
// longest gap that such a line can show at the reader must be shorter.
//
// - A UART (a 16550-like chip, ttyS on Linux): a byte at 9600 baud takes
//   1.04 ms. The chip raises its interrupt when its receive FIFO reaches the
//   trigger level (8 bytes by default, 14 at most) or when the line has been
//   idle for 4 byte times, so a steady line arrives in chunks at most
//   (14 + 3) bytes = 17.7 ms apart, plus a little for the kernel to push
//   them on. 20 ms.
// - A USB adapter (ttyUSB, ttyACM): it holds what it received for up to its
//   latency timer (16 ms) and then delivers it in one burst, and the host
//   polls it once a millisecond frame. 25 ms.
// - Anything else (a pseudo-terminal, a device we do not know): the larger of
//   the two, 25 ms.
// - Windows: the time-outs of a wait run on the system's timer, which moves
//   in steps of up to 16 ms, so a wait may end up to one step early; 25 ms
//   plus one step, 40 ms.
//
// A device that cannot be used gets the value of an unknown one.
std::uint32_t QuietGapMs(const Port& port);

// How long after the CR of a reply a byte that the meter sends right after
// it (an LF) can still reach the reader: two byte times at 9600 baud
// (2.1 ms) and what the device holds bytes back. A pseudo-terminal holds
// nothing: 3 ms. A UART raises its interrupt for the last bytes of a line 4
// byte times after them: 7 ms. A USB adapter may send the CR in one burst
// of its latency timer and the LF in the next: 18 ms. Anything else, and
// Windows, which does not tell the devices apart: the quiet gap.
std::uint32_t TrailingBytesMs(const Port& port);

}  // namespace kestrova::platform

#endif  // KESTROVA_PLATFORM_SERIAL_H_
