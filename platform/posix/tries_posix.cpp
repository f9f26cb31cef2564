// SPDX-License-Identifier: MIT
// The port finder's tries on POSIX systems: each a forked copy of the finder,
// working on its slot in storage that both share. The schedule of the tries
// is tries.cpp's; this gives its calls to the system.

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
#include <memory>
#include <string>
#include <vector>

#include "platform/tries.h"
#include "platform/try_processes.h"

namespace kestrova::platform {
namespace {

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

class ForkedTries final : public TryProcesses {
 public:
  // SIGCHLD is held back while the tries run, so that sigtimedwait takes it,
  // and an end that comes before the wait is not lost.
  ForkedTries(void* slots, std::size_t slot_size, TryWork work)
      : slots_(static_cast<char*>(slots)), slot_size_(slot_size), work_(work), finder_(getpid()) {
    sigemptyset(&child_ended_);
    sigaddset(&child_ended_, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child_ended_, &mask_of_try_);
  }
  ~ForkedTries() override { sigprocmask(SIG_SETMASK, &mask_of_try_, nullptr); }

  std::size_t MostAtOnce() const override { return SIZE_MAX; }

  bool Start(std::size_t index, Process* process, TryEnd* end) override {
    pid_t pid = fork();
    if (pid < 0) {
      end->kind = TryEnd::Kind::kNotStarted;
      end->detail = std::strerror(errno);
      return false;
    }
    if (pid > 0) {
      *process = pid;
      return true;
    }
    sigprocmask(SIG_SETMASK, &mask_of_try_, nullptr);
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
    if (getppid() != finder_) _exit(1);
    work_(slots_ + index * slot_size_);
    _exit(0);
  }

  bool EndsInTwoSteps() const override { return true; }

  void Terminate(Process process) override {
    // As a host ends a driver: the try's reading frees its port and ends. A
    // try that was stopped gets on again to do so.
    kill(static_cast<pid_t>(process), SIGTERM);
    kill(static_cast<pid_t>(process), SIGCONT);
  }

  void Kill(Process process) override {
    // Only for a try that SIGTERM did not end: what it holds is freed by the
    // system, all but the exclusive mode of a terminal that another program
    // keeps open.
    kill(static_cast<pid_t>(process), SIGKILL);
  }

  Taken TakeEnded(const std::vector<Process>&, Process* ended, std::uint64_t* status) override {
    int how = 0;
    pid_t pid = waitpid(-1, &how, WNOHANG);
    if (pid > 0) {
      *ended = pid;
      *status = static_cast<unsigned>(how);
      return Taken::kOne;
    }
    return pid < 0 && errno == ECHILD ? Taken::kLost : Taken::kNone;
  }

  TryEnd EndOf(std::uint64_t status, bool timed_out) const override {
    const int how = static_cast<int>(status);
    TryEnd end;
    if (timed_out) {
      end.kind = TryEnd::Kind::kTimedOut;
      if (WIFSIGNALED(how)) end.code = static_cast<std::uint32_t>(WTERMSIG(how));
      return end;
    }
    if (WIFEXITED(how)) {
      end.kind = TryEnd::Kind::kExited;
      end.code = static_cast<std::uint32_t>(WEXITSTATUS(how));
      return end;
    }
    int signo = WTERMSIG(how);
    end.kind = IsFault(signo) ? TryEnd::Kind::kCrashed : TryEnd::Kind::kSignalled;
    end.code = static_cast<std::uint32_t>(signo);
    const char* name = strsignal(signo);
    end.detail = name != nullptr ? name : "";
    return end;
  }

  void WaitForAnEnd(const std::vector<Process>&, std::uint64_t wait_ms) override {
    // Without a deadline (every try left has been killed), the ends are
    // looked for again each second all the same.
    if (wait_ms == kNoBound) wait_ms = 1000;
    timespec wait = {static_cast<time_t>(wait_ms / 1000),
                     static_cast<long>(wait_ms % 1000) * 1000000L};
    sigtimedwait(&child_ended_, nullptr, &wait);
  }

 private:
  char* slots_;
  std::size_t slot_size_;
  TryWork work_;
  pid_t finder_;
  sigset_t child_ended_;
  sigset_t mask_of_try_;  // the finder's own, which its tries run with
};

}  // namespace

std::unique_ptr<TryProcesses> MakeTryProcesses(void* slots, std::size_t slot_size, TryWork work) {
  return std::make_unique<ForkedTries>(slots, slot_size, work);
}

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

bool RunAsTry(int, char**, std::size_t, TryWork) { return false; }

}  // namespace kestrova::platform
