// SPDX-License-Identifier: MIT
#ifndef KESTROVA_TRACE_TRACE_SINK_H_
#define KESTROVA_TRACE_TRACE_SINK_H_

// What the trace needs of the operating system. Only the trace calls these;
// the operating-system layer writes them, one implementation per platform
// (platform/posix/trace_sink_posix.cpp, platform/win32/trace_sink_win32.cpp).
// The trace declares them here rather than the platform because the
// platform's own serial code traces its steps: the trace has to sit below
// it, and the sinks reach down to this header like any other code.

#include <cstddef>
#include <cstdint>

namespace kestrova::trace::sink {

// Opens the file that KESTROVA_TRACE names for appending: the one look-up of
// the environment. False when the variable is unset or empty, when the file
// cannot be opened for writing, or when it is the file that standard output
// goes to (a trace must not change a byte of what the run prints).
bool Open();

// Appends the bytes in one write; trouble is ignored. Safe in a signal handler.
void Append(const char* bytes, std::size_t count);

void Close();

// A monotonic clock in microseconds. Safe in a signal handler.
std::uint64_t MonotonicMicroseconds();

// The wall-clock time in UTC as "YYYY-MM-DDTHH:MM:SS.mmmZ" (24 bytes and a NUL).
void WallClockUtc(char (&text)[25]);

// The id of the running process. Safe in a signal handler.
unsigned long ProcessId();

// The full path of the running program's file, or "" when unknown.
const char* ProgramPath();

}  // namespace kestrova::trace::sink

#endif  // KESTROVA_TRACE_TRACE_SINK_H_
