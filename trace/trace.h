// SPDX-License-Identifier: MIT
#ifndef KESTROVA_TRACE_TRACE_H_
#define KESTROVA_TRACE_TRACE_H_

// The trace of a run, for whoever has to find out why a reading failed. When
// the environment variable KESTROVA_TRACE names a file, each step of the run
// appends one line to it:
//
//   <program>[<process id>] <ms since the start> <step>: <details>
//
// Bytes are shown C-style between double quotes ("?RD\r", "\xb0"). Several
// runs may append to one file; each line is one write, and the process id
// tells the runs apart. A file that cannot be opened or written is ignored:
// the trace never changes what a run prints, nor its exit code.
//
// Without the variable the trace costs its one look-up at Begin and nothing
// else: no allocation, no file, no clock. Callers that must compute the
// details of a step (escape bytes, look up an error text) ask On() first.
//
// Every floor traces its own steps, the operating-system layer included,
// which is why this sits on the bottom floor.

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::trace {

namespace internal {
// Read by the signal handlers too (StepFromSignalHandler): of an object that a
// handler reads, only a volatile sig_atomic_t is read whole and as last
// written, whatever the compiler kept in registers.
extern volatile std::sig_atomic_t g_on;
}  // namespace internal

// Whether this run is traced.
inline bool On() { return internal::g_on != 0; }

// Looks KESTROVA_TRACE up and, when it names a file that can be opened for
// appending (and that is not the one standard output goes to), starts the
// clock of the trace. The first thing a program does.
void Begin();

// The step "start": the wall-clock time, the program's file and the argument
// words the run works with.
void Start(const std::vector<std::string>& words);

// One step, its details formatted as by printf; an empty format gives a line
// with the step alone.
void Step(const char* step, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The step "exit" with the exit code, which it returns; the last line.
int Exit(int code);

// A step written from a signal handler, where nothing may allocate or lock:
// the step and the number, e.g. ("signal", 15).
void StepFromSignalHandler(const char* step, int number);

// The bytes between double quotes, escaped C-style: \\ \" \r \n \t, and \xNN
// (always two hex digits) for every other byte outside " " to "~".
std::string Quoted(std::string_view bytes);

// The same as a JSON string of one character per byte (U+0000 to U+00FF):
// \u00NN in place of \xNN.
std::string QuotedForJson(std::string_view bytes);

}  // namespace kestrova::trace

#endif  // KESTROVA_TRACE_TRACE_H_
