// SPDX-License-Identifier: MIT
#ifndef KESTROVA_PLATFORM_TRIES_H_
#define KESTROVA_PLATFORM_TRIES_H_

// The port finder's tries, each in a child process of its own. The serial
// unit and the platform below it keep one port per process in plain storage,
// and their signal handling frees that one port; so every try runs exactly the
// code of a driver's reading, and several run at once.
//
// A try reads what to do from its slot and writes what it found back into
// it. The slots lie in storage shared with the children: on POSIX systems a
// forked copy of the finder works on its slot in place; on Windows the finder
// starts itself again, and the child finds its slot through the command line
// (see RunAsTry).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrova::platform {

// How the process of one try ended.
struct TryEnd {
  enum class Kind : std::uint8_t {
    kNotStarted,  // no process could be made; detail says why
    kExited,      // it returned an exit code: code
    kCrashed,     // a fault ended it: code is the signal or the exception code
    kSignalled,   // a signal that is not a fault ended it: code is the signal
    kTimedOut,    // it outlasted its time and the finder ended it
  };
  Kind kind = Kind::kNotStarted;
  std::uint32_t code = 0;
  std::string detail;  // the signal's or the exception's name, or why no process
};

// The work of one try, run in its own process on its slot.
using TryWork = void (*)(void* slot);

// Storage of `size` bytes, zeroed, that child processes made by RunTries
// share with this one; nullptr when there is none (then *why says why).
void* MakeSharedSlots(std::size_t size, std::string* why);
void FreeSharedSlots(void* slots, std::size_t size);

// Runs work on each of `count` slots of slot_size bytes (made by
// MakeSharedSlots), each in a process of its own, at most at_once at a time.
// A try still running allowed_ms after its start is ended: on POSIX systems
// first by SIGTERM, which a try's reading answers by freeing its port, and by
// SIGKILL only if that has not ended it after kill_after_ms more; on Windows by
// TerminateProcess, since the system frees the port of an ended process itself.
std::vector<TryEnd> RunTries(void* slots, std::size_t slot_size, std::size_t count,
                             std::size_t at_once, std::uint64_t allowed_ms,
                             std::uint64_t kill_after_ms, TryWork work);

// In the program's main before anything else: when this process is a try that
// RunTries started (Windows), runs work on its slot and returns true, and the
// program then ends with exit code 0. Otherwise returns false at once.
bool RunAsTry(int argc, char** argv, std::size_t slot_size, TryWork work);

}  // namespace kestrova::platform

#endif  // KESTROVA_PLATFORM_TRIES_H_
