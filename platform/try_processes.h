// SPDX-License-Identifier: MIT
#ifndef KESTROVA_PLATFORM_TRY_PROCESSES_H_
#define KESTROVA_PLATFORM_TRY_PROCESSES_H_

// What the schedule of the port finder's tries (tries.cpp, the same on every
// system) asks of the system: to start a try's process, to end one that
// outlasted its time, to take the end of one that has ended and to wait for
// the next. Each system gives them in its tries file (posix/tries_posix.cpp,
// win32/tries_win32.cpp); nothing above the platform sees them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/tries.h"

namespace kestrova::platform {

class TryProcesses {
 public:
  // A running try's process: its pid, or its process handle.
  using Process = std::intptr_t;

  // What TakeEnded found.
  enum class Taken : std::uint8_t {
    kOne,   // a try has ended: *ended and *status say which, and how
    kNone,  // none of them has ended yet
    kLost,  // the system knows of no try of ours any more: none is left to wait for
  };

  // Holds what the system needs for one RunTries; gives it back when the
  // last try has been waited for.
  virtual ~TryProcesses() = default;

  // How many tries the system can wait for at once.
  virtual std::size_t MostAtOnce() const = 0;

  // Starts the try of slot `index` in a process of its own: false when no
  // process can be made (then *end says why).
  virtual bool Start(std::size_t index, Process* process, TryEnd* end) = 0;

  // Whether Terminate only asks a try to end, so that a try it has not ended
  // kill_after_ms later is ended by Kill; else Terminate ends it outright.
  virtual bool EndsInTwoSteps() const = 0;
  // Ends a try that outlasted its time, or asks it to end.
  virtual void Terminate(Process process) = 0;
  // Ends a try that Terminate asked to end and that has not (EndsInTwoSteps).
  virtual void Kill(Process process) = 0;

  // Takes the end of one try of `running` that has ended, without waiting:
  // which it was, and its status in the system's own words (for EndOf).
  virtual Taken TakeEnded(const std::vector<Process>& running, Process* ended,
                          std::uint64_t* status) = 0;
  // How a try ended, from its status; `terminated` when the schedule
  // ended it for outlasting its time.
  virtual TryEnd EndOf(std::uint64_t status, bool terminated) const = 0;

  // Sleeps until one of `running` may have ended, at most wait_ms; without
  // a bound where wait_ms is kNoBound.
  static constexpr std::uint64_t kNoBound = UINT64_MAX;
  virtual void WaitForAnEnd(const std::vector<Process>& running, std::uint64_t wait_ms) = 0;
};

// The system's processes for the tries of one RunTries, on these slots.
std::unique_ptr<TryProcesses> MakeTryProcesses(void* slots, std::size_t slot_size, TryWork work);

}  // namespace kestrova::platform

#endif  // KESTROVA_PLATFORM_TRY_PROCESSES_H_
