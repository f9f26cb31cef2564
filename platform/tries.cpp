// SPDX-License-Identifier: MIT
// The schedule of the port finder's tries, the same on every system: at most
// at_once running, each ended when it outlasts its time. What differs, how a
// process is started, ended and waited for, the system gives
// (try_processes.h).

#include "platform/tries.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/try_processes.h"

namespace kestrova::platform {
namespace {

struct Running {
  std::size_t index;
  TryProcesses::Process process;
  std::uint64_t started_ms;
  bool terminated;  // Terminate was called at its deadline
  bool killed;      // Kill was called after that
};

std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::vector<TryProcesses::Process> ProcessesOf(const std::vector<Running>& running) {
  std::vector<TryProcesses::Process> processes;
  processes.reserve(running.size());
  for (const Running& r : running) processes.push_back(r.process);
  return processes;
}

}  // namespace

std::vector<TryEnd> RunTries(void* slots, std::size_t slot_size, std::size_t count,
                             std::size_t at_once, std::uint64_t allowed_ms,
                             std::uint64_t kill_after_ms, TryWork work) {
  std::vector<TryEnd> ends(count);
  std::unique_ptr<TryProcesses> system = MakeTryProcesses(slots, slot_size, work);
  if (at_once > system->MostAtOnce()) at_once = system->MostAtOnce();
  const bool two_steps = system->EndsInTwoSteps();
  std::vector<Running> running;
  std::size_t next = 0;
  for (;;) {
    while (running.size() < at_once && next < count) {
      TryProcesses::Process process = 0;
      if (system->Start(next, &process, &ends[next])) {
        running.push_back({next, process, NowMs(), false, false});
      }
      ++next;
    }
    if (running.empty()) break;
    // The ends that are in, before any deadline is judged: a try that ended
    // just as its time ran out ended by itself.
    TryProcesses::Taken taken;
    TryProcesses::Process ended = 0;
    std::uint64_t status = 0;
    while ((taken = system->TakeEnded(ProcessesOf(running), &ended, &status)) ==
           TryProcesses::Taken::kOne) {
      for (std::size_t i = 0; i < running.size(); ++i) {
        if (running[i].process == ended) {
          ends[running[i].index] = system->EndOf(status, running[i].terminated);
          running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
    }
    if (taken == TryProcesses::Taken::kLost) running.clear();
    if (running.size() < at_once && next < count) continue;
    if (running.empty()) continue;
    // Sleep until a try ends or the first one to outlast its time runs out.
    std::uint64_t now = NowMs();
    std::uint64_t wake = UINT64_MAX;
    for (Running& r : running) {
      if (r.killed || (r.terminated && !two_steps)) continue;
      std::uint64_t deadline = r.started_ms + allowed_ms + (r.terminated ? kill_after_ms : 0);
      if (now >= deadline) {
        if (!r.terminated) {
          system->Terminate(r.process);
          r.terminated = true;
          if (!two_steps) continue;
          deadline = r.started_ms + allowed_ms + kill_after_ms;
        } else {
          system->Kill(r.process);
          r.killed = true;
          continue;
        }
      }
      if (deadline < wake) wake = deadline;
    }
    std::uint64_t wait_ms = TryProcesses::kNoBound;
    if (wake != UINT64_MAX) wait_ms = wake > now ? wake - now : 0;
    system->WaitForAnEnd(ProcessesOf(running), wait_ms);
  }
  return ends;
}

}  // namespace kestrova::platform
