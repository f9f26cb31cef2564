// SPDX-License-Identifier: MIT
#ifndef KESTROVA_PLATFORM_SERIAL_H_
#define KESTROVA_PLATFORM_SERIAL_H_

// The operating-system calls that the serial unit makes, one function per call.
// On Windows they are the communications calls themselves; on POSIX systems a
// stand-in of ours gives each one the behaviour the serial unit relies on.
// Every call reports success as its result; the serial unit ignores them all.

#include <cstdint>

// CommState: a port's line settings, in each platform's own typed form.
#if defined(_WIN32)
#include "platform/win32/comm_state.h"
#else
#include "platform/posix/comm_state.h"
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

// Opens the named device for synchronous reading and writing, unshared. A
// port that another program holds is looked at again until held_wait_ms
// after the call began, and taken as soon as it is free (POSIX: a run ended
// by a signal frees its port within milliseconds, but not at once). Windows
// frees a port the moment its process ends, so there the opening fails at
// once, as the communications call does.
Handle OpenCommDevice(const char* device_name, std::uint32_t held_wait_ms);

// Why the last OpenCommDevice failed.
enum class OpenFailure : std::uint8_t {
  kNone,        // it did not fail
  kHeld,        // another program holds the port
  kUnopenable,  // any other reason: no such device, no permission, no port
};
// The failure of the last opening, and its reason in words in *reason ("" when
// it did not fail); valid until the next opening.
OpenFailure LastOpenFailure(const char** reason);
// Asks for input and output queues of the given sizes.
bool SetupComm(Handle port, std::uint32_t in_queue, std::uint32_t out_queue);
// Reads the port's current line settings.
bool GetCommState(Handle port, CommState* state);
// Updates the settings from a definition text such as
// "baud=9600 parity=n data=8 stop=1"; on failure the settings are unchanged.
bool BuildCommState(const char* definition, CommState* state);
// Applies line settings to the port.
bool SetCommState(Handle port, const CommState& state);
bool SetCommTimeouts(Handle port, const CommTimeouts& timeouts);
bool WriteComm(Handle port, const void* bytes, std::uint32_t count, std::uint32_t* written);
bool ReadComm(Handle port, void* bytes, std::uint32_t count, std::uint32_t* read);
// Clears the error state and reports it; *status is written only on success.
bool ClearCommError(Handle port, std::uint32_t* errors, CommStatus* status);
bool CloseComm(Handle port);
// Waits in the operating system until a received byte is waiting, the
// time-out has run out, or the device fails; never longer than the time-out.
void WaitForInput(Handle port, std::uint32_t timeout_ms);
// A millisecond counter that wraps at 2^32.
std::uint32_t TickCountMs();

// How long the line must stay silent, in milliseconds, before what comes next
// can be told apart from the tail of an earlier exchange. It depends on how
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
// - Windows: the counter of GetTickCount moves in steps of up to 16 ms, so a
//   measured gap may be that much off either way; 25 ms plus one step, 40 ms.
//
// A device that cannot be used gets the value of an unknown one.
std::uint32_t QuietGapMs(Handle port);

}  // namespace kestrova::platform

#endif  // KESTROVA_PLATFORM_SERIAL_H_
