// SPDX-License-Identifier: MIT
// The port finder's tries on POSIX systems: each a forked copy of the finder,
// working on its slot in storage that both share.

#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/posix_common.h"
#include "platform/tries.h"

namespace kestrova::platform {
namespace {

using posix::MonotonicMs;

struct Running {
  std::size_t index;
  pid_t pid;
  std::uint64_t started_ms;
  bool terminated;  // sent SIGTERM at its deadline
  bool killed;      // sent SIGKILL after that
};

// The signals whose default action is to stop the process with a fault (a
// core dump): those end a try that crashed.
bool IsFault(int signo) {
  switch (signo) {
    case SIGSEGV:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
    case SIGABRT:
    case SIGTRAP:
    case SIGSYS: return true;
    default: return false;
  }
}

TryEnd EndOf(int status, bool timed_out) {
  TryEnd end;
  if (timed_out) {
    end.kind = TryEnd::Kind::kTimedOut;
    if (WIFSIGNALED(status)) end.code = static_cast<std::uint32_t>(WTERMSIG(status));
    return end;
  }
  if (WIFEXITED(status)) {
    end.kind = TryEnd::Kind::kExited;
    end.code = static_cast<std::uint32_t>(WEXITSTATUS(status));
    return end;
  }
  int signo = WTERMSIG(status);
  end.kind = IsFault(signo) ? TryEnd::Kind::kCrashed : TryEnd::Kind::kSignalled;
  end.code = static_cast<std::uint32_t>(signo);
  const char* name = strsignal(signo);
  end.detail = name != nullptr ? name : "";
  return end;
}

// Starts the try of a slot in a process of its own: its pid, or -1 when no
// process can be made (then *end says why).
pid_t StartTry(void* slot, TryWork work, const sigset_t& mask_of_try, pid_t finder, TryEnd* end) {
  pid_t pid = fork();
  if (pid < 0) {
    end->kind = TryEnd::Kind::kNotStarted;
    end->detail = std::strerror(errno);
    return -1;
  }
  if (pid > 0) return pid;
  sigprocmask(SIG_SETMASK, &mask_of_try, nullptr);
  // A signal that a host or a terminal sends to the finder's process group
  // (Ctrl+C, `timeout`) goes to the finder alone: should it end, by whatever
  // signal, its tries get SIGTERM, which a reading answers by freeing its
  // port, whichever signals the reading itself knows to answer so.
  setpgid(0, 0);
  // Out of the terminal's foreground group, the try would be stopped where
  // it sets the line of the finder's own terminal or writes to it; it does
  // what a driver run in the foreground does instead.
  signal(SIGTTOU, SIG_IGN);
  signal(SIGTTIN, SIG_IGN);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != finder) _exit(1);
  work(slot);
  _exit(0);
}

}  // namespace

void* MakeSharedSlots(std::size_t size, std::string* why) {
  void* shared = mmap(nullptr, size == 0 ? 1 : size, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    *why = std::strerror(errno);
    return nullptr;
  }
  return shared;
}

void FreeSharedSlots(void* slots, std::size_t size) { munmap(slots, size == 0 ? 1 : size); }

std::vector<TryEnd> RunTries(void* slots, std::size_t slot_size, std::size_t count,
                             std::size_t at_once, std::uint64_t allowed_ms,
                             std::uint64_t kill_after_ms, TryWork work) {
  std::vector<TryEnd> ends(count);
  sigset_t child_ended, mask_of_try;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child_ended, &mask_of_try);
  const pid_t finder = getpid();
  std::vector<Running> running;
  std::size_t next = 0;
  for (;;) {
    while (running.size() < at_once && next < count) {
      void* slot = static_cast<char*>(slots) + next * slot_size;
      pid_t pid = StartTry(slot, work, mask_of_try, finder, &ends[next]);
      if (pid > 0) running.push_back({next, pid, MonotonicMs(), false, false});
      ++next;
    }
    if (running.empty()) break;
    int status = 0;
    pid_t ended;
    while ((ended = waitpid(-1, &status, WNOHANG)) > 0) {
      for (std::size_t i = 0; i < running.size(); ++i) {
        if (running[i].pid == ended) {
          ends[running[i].index] = EndOf(status, running[i].terminated);
          running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
    }
    if (ended < 0 && errno == ECHILD) running.clear();
    if (running.size() < at_once && next < count) continue;
    if (running.empty()) continue;
    // Sleep until a try ends or the first one to outlast its time runs out.
    std::uint64_t now = MonotonicMs();
    std::uint64_t wake = UINT64_MAX;
    for (Running& r : running) {
      if (r.killed) continue;
      std::uint64_t deadline = r.started_ms + allowed_ms + (r.terminated ? kill_after_ms : 0);
      if (now >= deadline) {
        if (!r.terminated) {
          // As a host ends a driver: the try's reading frees its port and
          // ends. A try that was stopped gets on again to do so.
          kill(r.pid, SIGTERM);
          kill(r.pid, SIGCONT);
          r.terminated = true;
          deadline = r.started_ms + allowed_ms + kill_after_ms;
        } else {
          // Only for a try that the signal did not end: what it holds is
          // freed by the system, all but the exclusive mode of a terminal
          // that another program keeps open.
          kill(r.pid, SIGKILL);
          r.killed = true;
          continue;
        }
      }
      if (deadline < wake) wake = deadline;
    }
    std::uint64_t wait_ms = wake == UINT64_MAX ? 1000 : (wake > now ? wake - now : 0);
    timespec wait = {static_cast<time_t>(wait_ms / 1000),
                     static_cast<long>(wait_ms % 1000) * 1000000L};
    sigtimedwait(&child_ended, nullptr, &wait);
  }
  sigprocmask(SIG_SETMASK, &mask_of_try, nullptr);
  return ends;
}

bool RunAsTry(int, char**, std::size_t, TryWork) { return false; }

}  // namespace kestrova::platform
