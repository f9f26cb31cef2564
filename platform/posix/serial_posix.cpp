// SPDX-License-Identifier: MIT
// POSIX stand-in for the Windows communications calls: a port name "comN:" is
// mapped to a terminal device, and each call gives the behaviour the serial
// unit relies on from its Windows counterpart.

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/device_path.h"
#include "platform/posix/line_definition.h"
#include "platform/posix/posix_common.h"
#include "platform/posix/serial_devices.h"
#include "platform/posix/uucp_lock.h"
#include "platform/process.h"
#include "platform/serial.h"
#include "trace/trace.h"

namespace kestrova::platform {
namespace {

using posix::MillisecondsLeft;
using posix::MonotonicMs;

int Fd(const Port& port) { return posix::DescriptorOf(port.handle); }

// The line speeds a terminal takes, both ways round.
struct Speed {
  std::uint32_t baud;
  speed_t code;
};
constexpr Speed kSpeeds[] = {{110, B110},     {300, B300},     {600, B600},      {1200, B1200},
                             {2400, B2400},   {4800, B4800},   {9600, B9600},    {19200, B19200},
                             {38400, B38400}, {57600, B57600}, {115200, B115200}};

speed_t SpeedFor(std::uint32_t baud) {
  for (const Speed& s : kSpeeds) {
    if (s.baud == baud) return s.code;
  }
  return B0;
}

std::uint32_t BaudFor(speed_t code) {
  for (const Speed& s : kSpeeds) {
    if (s.code == code) return s.baud;
  }
  return 0;
}

// Waits until fd is ready for `events` or the time-out runs out.
bool WaitReady(int fd, short events, std::uint32_t timeout_ms) {
  std::uint64_t deadline = MonotonicMs() + timeout_ms;
  for (;;) {
    pollfd p = {fd, events, 0};
    int n = poll(&p, 1, MillisecondsLeft(deadline));
    if (n > 0) return (p.revents & events) != 0;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The port the way Windows owns it: unshared, and free again the moment the
// process ends. flock keeps out the programs that lock, exclusive mode
// (TIOCEXCL) those that do not; but exclusive mode belongs to the device, not
// to our descriptor, so it outlives the process while anyone else keeps the
// device open, and only we can take it off again. These two are what the
// handler of the ending signals needs to do so; they change only while those
// signals are blocked.
volatile sig_atomic_t g_owned_fd = -1;          // the port we opened, or -1
volatile sig_atomic_t g_exclusive_is_ours = 0;  // we put it in exclusive mode
// The lock files that tell the terminal programs of the machine that the
// port is ours, the first g_locks_ours of them; plain storage, for the
// handler to remove them. One per name the programs give the port
// (uucp_lock.h).
constexpr int kMostLockFiles = static_cast<int>(posix::kMostLockNames);
volatile sig_atomic_t g_locks_ours = 0;
char g_lock_paths[kMostLockFiles][PATH_MAX] = {};

// The catchable signals whose default action ends the process: those a host
// sends to end a run (a time-out with any signal, Ctrl+C, a closed terminal,
// Ctrl+\, the alarm idiom, a user signal), those of limits and profiling
// timers, and those of a fault of our own (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGTRAP, SIGSYS, SIGABRT). The real-time signals end it too and are added by
// range. SIGKILL and SIGSTOP cannot be caught; SIGPIPE is ignored by the
// program itself (a lost reader is no reason to end), so it stays ignored.
constexpr int kEndingSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGLOST
    SIGLOST,
#endif
};

// Calls f(signo) for every ending signal.
template <typename F>
void ForEachEndingSignal(F f) {
  for (int signo : kEndingSignals) f(signo);
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) f(signo);
}

sigset_t EndingSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  ForEachEndingSignal([&set](int signo) { sigaddset(&set, signo); });
  return set;
}

// Holds the ending signals back for its lifetime, so that the handler finds
// the port either not yet ours or wholly ours, never half made or half freed.
class EndingSignalsHeldBack {
 public:
  EndingSignalsHeldBack() {
    sigset_t set = EndingSignalSet();
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~EndingSignalsHeldBack() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  EndingSignalsHeldBack(const EndingSignalsHeldBack&) = delete;
  EndingSignalsHeldBack& operator=(const EndingSignalsHeldBack&) = delete;

 private:
  sigset_t saved_;
};

// Removes our lock files, if we placed any. The signal handler calls this
// too: unlink is async-signal-safe.
void ReleaseLockFile() {
  for (int i = 0; i < g_locks_ours; ++i) unlink(g_lock_paths[i]);
  g_locks_ours = 0;
}

// Takes exclusive mode off the port if we put it on, closes it, and removes
// our lock file. The signal handler calls this too, so it makes system calls
// only: close, unlink, and ioctl, which POSIX does not list as
// async-signal-safe but which the C library on Linux passes straight to the
// kernel.
bool ReleaseOwnedPort() {
  int fd = g_owned_fd;
  if (fd < 0) {
    ReleaseLockFile();
    return false;
  }
  if (g_exclusive_is_ours) ioctl(fd, TIOCNXCL);
  g_exclusive_is_ours = 0;
  g_owned_fd = -1;
  bool closed = close(fd) == 0;
  ReleaseLockFile();
  return closed;
}

// An ending signal while the port is open: free the port, then end by the same
// signal with its default action, so that the host sees the status it expects.
// Nothing is printed, as a run ended by a signal prints nothing.
void ReleasePortAndEnd(int signo) {
  ReleaseOwnedPort();
  trace::StepFromSignalHandler("ended by signal", signo);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signo, &action, nullptr);
  // The signal is blocked while its handler runs: raised now it waits, and
  // once let through it ends the process.
  raise(signo);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signo);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
}

// Installed at the first opening, for the rest of the run. A signal that the
// host has set to be ignored (nohup, a background job of a shell) stays
// ignored: it does not end the run, so there is nothing to release. The
// handler runs on a stack of its own, so that a fault of an overflowing stack
// frees the port too.
void CatchEndingSignals() {
  static bool caught = false;
  if (caught) return;
  caught = true;
  alignas(16) static char handler_stack[64 * 1024];
  stack_t stack;
  std::memset(&stack, 0, sizeof stack);
  stack.ss_sp = handler_stack;
  stack.ss_size = sizeof handler_stack;
  sigaltstack(&stack, nullptr);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = ReleasePortAndEnd;
  action.sa_flags = SA_ONSTACK;
  // One ending signal at a time: a second one must not free the port twice.
  action.sa_mask = EndingSignalSet();
  ForEachEndingSignal([&action](int signo) {
    struct sigaction before;
    if (sigaction(signo, nullptr, &before) != 0) return;
    if (!(before.sa_flags & SA_SIGINFO) && before.sa_handler == SIG_IGN) return;
    sigaction(signo, &action, nullptr);
  });
}

// A failed opening, its reason kept for the port finder and traced.
void FailOpening(Port* port, OpenFailure failure, const char* reason) {
  port->handle = kInvalidHandle;
  port->failure = failure;
  std::snprintf(port->failure_reason, sizeof port->failure_reason, "%s", reason);
  trace::Step("open", "failed: %s", reason);
}

// Why an opened device is not ours to use, or nullptr when it is: it must be a
// terminal that no other program holds. Another program may have put it in
// exclusive mode (which keeps out everyone but the privileged, so a
// privileged run must look for itself), or it may hold a lock on it. Takes
// the lock when it is free, and sets exclusive mode.
const char* WhyNotOurs(int fd, OpenFailure* failure) {
  *failure = OpenFailure::kUnopenable;
  if (!isatty(fd)) return "not a terminal device";
  int exclusive = 0;
  if (ioctl(fd, TIOCGEXCL, &exclusive) != 0) return "its exclusive mode cannot be read";
  if (exclusive != 0) {
    *failure = OpenFailure::kHeld;
    return "held by another program (exclusive mode)";
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return "it cannot be locked";
    *failure = OpenFailure::kHeld;
    return "held by another program (lock)";
  }
  if (ioctl(fd, TIOCEXCL) != 0) return "exclusive mode cannot be set";
  return nullptr;
}

// A fault of the configuration file goes to standard error too, once per run
// (one opening per run), since it needs the user's hand.
void ReportConfigFault(const std::string& fault) {
  std::string line = std::string(ProgramFileName()) + ": " + fault + "\n";
  posix::WriteAll(STDERR_FILENO, line.data(), line.size());
}

// The command name of a process, as /proc tells it, or "".
std::string CommandOf(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/comm";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char name[64];
  ssize_t n = read(fd, name, sizeof name);
  close(fd);
  if (n <= 0) return "";
  std::string text(name, static_cast<std::size_t>(n));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// One try at making the port ours: its lock files, then the device. On
// success the port is ours (g_owned_fd, g_locks_ours); else *failure and
// *reason say why, and nothing is left placed. The lock files placed are
// traced when `traced`.
// Whether a live holder of any lock file has the device open: a terminal
// program given another name of the port (a link of its own) locks that name,
// which is not among ours, and keeps the device open. Found by the device's
// numbers in its open files, so the name does not matter. The holders whose
// open files are not ours to read (another user's, to a run that is not
// privileged) are traced once, as not checked.
bool HeldThroughAnotherName(dev_t device, bool traced, std::string* reason) {
  posix::LockHolders holders =
      posix::OpenersAmongLockHolders(posix::SystemViewOfEnvironment(), device);
  if (!holders.holding.empty()) {
    const posix::LockHolderProcess& h = holders.holding.front();
    *reason = "held by another program (pid " + std::to_string(h.process.pid) +
              (h.process.name.empty() ? "" : " (" + h.process.name + ")") +
              " has the device open, its lock file " + h.lock_path + ")";
    return true;
  }
  if (traced && trace::On()) {
    for (const posix::LockHolderProcess& h : holders.unchecked) {
      trace::Step("lock file",
                  "%s of pid %ld%s: not checked, %s; if it has this device open under another "
                  "name, it is not seen",
                  trace::Quoted(h.lock_path).c_str(), h.process.pid,
                  h.process.name.empty() ? "" : (" (" + h.process.name + ")").c_str(),
                  h.unchecked_why);
    }
  }
  return false;
}

Handle TryToOpen(const std::string& path, bool is_device, dev_t device, bool traced,
                 bool look_first, bool* terminal, OpenFailure* failure, std::string* reason,
                 bool* touched) {
  EndingSignalsHeldBack held_back;
  *touched = false;
  // While the run waits for a held port, each look first only reads: a lock
  // file held under one of the port's names, or a holder of one under
  // another. Nothing of ours is placed or opened then, so the look leaves no
  // trace in the lock directory or on the device for the wait's watch
  // (ReleaseWatch) to take for the holder's release.
  if (look_first && is_device) {
    posix::LockHolder holder = posix::LockHeldOn(path, false);
    if (!holder.lock_path.empty()) {
      std::string command = CommandOf(holder.pid);
      *failure = OpenFailure::kHeld;
      *reason = "held by another program (lock file " + holder.lock_path + " of pid " +
                std::to_string(holder.pid) + (command.empty() ? "" : " (" + command + ")") + ")";
      return kInvalidHandle;
    }
    if (*terminal && HeldThroughAnotherName(device, false, reason)) {
      *failure = OpenFailure::kHeld;
      return kInvalidHandle;
    }
  }
  *touched = true;
  // The lock files come first, as the terminal programs take them: a port
  // that one of them has is not even opened, since opening a serial port may
  // already raise its modem lines. Where no lock directory lets us place
  // ours, the port is used unlocked, as those programs do too.
  // Only a device is locked: a path that leads to none fails at its opening.
  std::vector<std::string> lock_paths;
  posix::LockHolder holder;
  switch (is_device ? posix::TakeLocks(path, &lock_paths, &holder)
                    : posix::LockTaking::kNotPlaced) {
    case posix::LockTaking::kHeld: {
      std::string command = CommandOf(holder.pid);
      *failure = OpenFailure::kHeld;
      *reason = "held by another program (lock file " + holder.lock_path + " of pid " +
                std::to_string(holder.pid) + (command.empty() ? "" : " (" + command + ")") + ")";
      return kInvalidHandle;
    }
    case posix::LockTaking::kTaken:
      for (const std::string& lock_path : lock_paths) {
        if (g_locks_ours < kMostLockFiles) {
          std::snprintf(g_lock_paths[g_locks_ours], PATH_MAX, "%s", lock_path.c_str());
          g_locks_ours = g_locks_ours + 1;
        }
        if (traced && trace::On()) trace::Step("lock file", "%s", trace::Quoted(lock_path).c_str());
      }
      break;
    case posix::LockTaking::kNotPlaced:
      if (is_device && traced)
        trace::Step("lock file", "none: no lock directory lets us place one");
      break;
  }
  // Non-blocking so that missing modem lines cannot hold the opening; the
  // time-outs are applied by the calls that read and write.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    ReleaseLockFile();
    // A terminal in exclusive mode turns away all but the privileged.
    *failure = error == EBUSY ? OpenFailure::kHeld : OpenFailure::kUnopenable;
    *reason = error == EBUSY ? "held by another program (exclusive mode)" : std::strerror(error);
    return kInvalidHandle;
  }
  // A port that another program holds is not ours to take, not even for a
  // privileged run: we close our descriptor before anything touches the
  // line, its queues or its exclusive mode, and the opening fails as on
  // Windows.
  if (const char* why = WhyNotOurs(fd, failure)) {
    close(fd);
    ReleaseLockFile();
    *reason = why;
    return kInvalidHandle;
  }
  // Only a terminal is looked for among the holders' open files: every
  // process has /dev/null open.
  *terminal = true;
  if (is_device && HeldThroughAnotherName(device, traced, reason)) {
    ioctl(fd, TIOCNXCL);
    close(fd);
    ReleaseLockFile();
    *failure = OpenFailure::kHeld;
    return kInvalidHandle;
  }
  g_owned_fd = fd;
  g_exclusive_is_ours = 1;
  return fd;
}

// While the run waits for a held port, it sleeps until something that a
// holder's release touches changes: the lock files that could name the
// device or that named its holder (one removed) and the device node (its
// holder closing it, which also lets go of its flock), as inotify tells; so
// that it takes the port within a millisecond or so of its release. The lock
// directories are shared by every program on the host, so the removal of
// any other lock file is read and let pass without a look. A release that
// the watch cannot see (exclusive mode taken off by a program that keeps the
// device open, a lock file's owner dying without removing it) or that came
// while the run looked is found by the next look, which comes after a pause
// that grows from 2 ms to 6 ms while the port stays held. Most looks are
// cheap (the known holder still alive and still named by its lock file, or
// the device's own lock and exclusive mode tried): the full look, which reads
// the lock directories and the holders' open files in /proc, is made only
// when the cheap one or the watch says the holder may be gone.
constexpr std::uint32_t kFirstHeldPortPauseMs = 2;
constexpr std::uint32_t kLongestHeldPortPauseMs = 6;
// Without inotify the pause is the only wait.
constexpr std::uint32_t kLongestUnwatchedPauseMs = 8;

class ReleaseWatch {
 public:
  ReleaseWatch(const std::string& device_path, int* spent_fd) : spent_fd_(spent_fd) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    AddWatch(device_path, IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_ATTRIB);
    device_watch_ = watches_ > 0 ? watch_[0] : -1;
    for (const std::string& dir : posix::LockDirectories())
      AddWatch(dir, IN_DELETE | IN_MOVED_FROM);
    if (watches_ == 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  // The watch is over once the opening is done: its watches are removed,
  // and its descriptor goes to the port, which closes it with itself
  // (PortState::spent_watch_fd).
  ~ReleaseWatch() {
    if (fd_ < 0) return;
    for (int i = 0; i < watches_; ++i) inotify_rm_watch(fd_, watch_[i]);
    if (*spent_fd_ >= 0) close(*spent_fd_);
    *spent_fd_ = fd_;
  }
  ReleaseWatch(const ReleaseWatch&) = delete;
  ReleaseWatch& operator=(const ReleaseWatch&) = delete;

  bool watching() const { return fd_ >= 0; }
  // Forgets the changes so far.
  void Drain() {
    if (fd_ < 0) return;
    alignas(inotify_event) char events[4096];
    while (read(fd_, events, sizeof events) > 0) {
    }
  }
  // The names of lock files whose removal may be the holder's release.
  void WatchNames(std::vector<std::string> names) { names_ = std::move(names); }
  // Sleeps until a change that may be the release, or for timeout_ms; true
  // for such a change. The ending signals come through.
  bool Wait(std::uint32_t timeout_ms) {
    if (fd_ < 0) {
      timespec nap = {static_cast<time_t>(timeout_ms / 1000),
                      static_cast<long>(timeout_ms % 1000) * 1000000L};
      nanosleep(&nap, nullptr);
      return false;
    }
    const std::uint64_t until = MonotonicMs() + timeout_ms;
    for (;;) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, MillisecondsLeft(until)) <= 0) return false;
      if (Matters()) return true;
      if (MonotonicMs() >= until) return false;
    }
  }

 private:
  // Reads the events so far: whether one is the device's, a removal of a
  // watched name, or a lost event (the queue overflowed).
  bool Matters() {
    alignas(inotify_event) char events[4096];
    bool matters = false;
    ssize_t n;
    while ((n = read(fd_, events, sizeof events)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->wd < 0 || e->wd == device_watch_ || (e->mask & IN_Q_OVERFLOW)) {
          matters = true;
        } else if (e->len > 0) {
          for (const std::string& name : names_)
            if (name == e->name) matters = true;
        }
      }
    }
    return matters;
  }
  void AddWatch(const std::string& path, std::uint32_t events) {
    if (watches_ == kMostWatches) return;
    int wd = inotify_add_watch(fd_, path.c_str(), events);
    if (wd >= 0) watch_[watches_++] = wd;
  }

  static constexpr int kMostWatches = 4;
  int* spent_fd_;
  int fd_ = -1;
  int watch_[kMostWatches] = {};
  int watches_ = 0;
  int device_watch_ = -1;
  std::vector<std::string> names_;
};

// What held the port at the last full look, for the cheap looks after it.
struct KnownHolder {
  enum class By { kUnknown, kLockFile, kDevice } by = By::kUnknown;
  std::string lock_path;  // kLockFile: the lock file that names its owner,
  pid_t pid = 0;          // who has the port (under this name or another)
};

std::string LastPartOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// From the reason of a full look that found the port held: its holder,
// where it can be looked at again cheaply.
KnownHolder HolderFrom(const std::string& device_path, const std::string& reason) {
  KnownHolder known;
  if (reason == "held by another program (exclusive mode)" ||
      reason == "held by another program (lock)") {
    known.by = KnownHolder::By::kDevice;
    return known;
  }
  posix::LockHolder lock = posix::LockHeldOn(device_path, false);
  if (!lock.lock_path.empty() && lock.pid > 0) {
    known.by = KnownHolder::By::kLockFile;
    known.lock_path = lock.lock_path;
    known.pid = lock.pid;
    return known;
  }
  // A holder under another name (HeldThroughAnotherName): "... (pid N ...
  // has the device open, its lock file L)".
  const std::string pid_mark = "held by another program (pid ";
  const std::string lock_mark = ", its lock file ";
  std::size_t lock_at = reason.rfind(lock_mark);
  if (reason.compare(0, pid_mark.size(), pid_mark) == 0 && lock_at != std::string::npos &&
      reason.back() == ')') {
    known.pid = static_cast<pid_t>(std::strtol(reason.c_str() + pid_mark.size(), nullptr, 10));
    known.lock_path =
        reason.substr(lock_at + lock_mark.size(), reason.size() - 1 - (lock_at + lock_mark.size()));
    if (known.pid > 0 && !known.lock_path.empty()) known.by = KnownHolder::By::kLockFile;
  }
  return known;
}

// The cheap look: true while the holder of the last full look is known to
// hold the port still; false when it may have let go (a full look then). A
// device held by its own lock or exclusive mode is looked at through one
// descriptor kept open across the looks (*probe_fd): opening and closing it
// at each look would wake every other run that waits for the same port, and
// their looks would wake this one in turn.
bool StillHeld(const KnownHolder& known, const std::string& device_path, int* probe_fd) {
  switch (known.by) {
    case KnownHolder::By::kLockFile: {
      bool exists = false;
      return posix::PidOfLockFile(known.lock_path, &exists) == known.pid &&
             posix::ProcessIsAlive(known.pid);
    }
    case KnownHolder::By::kDevice: {
      if (*probe_fd < 0) {
        *probe_fd = open(device_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (*probe_fd < 0) return errno == EBUSY;
      }
      int exclusive = 0;
      if (ioctl(*probe_fd, TIOCGEXCL, &exclusive) != 0) return false;
      if (exclusive != 0) return true;
      if (flock(*probe_fd, LOCK_EX | LOCK_NB) == 0) {
        flock(*probe_fd, LOCK_UN);
        return false;
      }
      return errno == EWOULDBLOCK;
    }
    case KnownHolder::By::kUnknown: break;
  }
  return false;
}

// The opening into *opened, whose fields it sets. The watch of a wait for
// the port, if any, ends before it returns, and hands its descriptor to the
// port.
void OpenInto(Port* opened, const char* device_name, std::uint32_t held_wait_ms) {
  const std::uint64_t began = MonotonicMs();
  DeviceChoice device = ChooseDevice(device_name);
  if (trace::On()) {
    trace::Step("device", "%s (%s)", trace::Quoted(device.path).c_str(), device.origin.c_str());
  }
  if (!device.config_fault.empty()) ReportConfigFault(device.config_fault);
  if (device.path.empty()) {
    FailOpening(opened, OpenFailure::kUnopenable,
                device.config_fault.empty() ? "no device for this port name"
                                            : "the configuration file has a fault");
    return;
  }
  CatchEndingSignals();
  struct stat node;
  bool is_device = stat(device.path.c_str(), &node) == 0 && S_ISCHR(node.st_mode);
  // A port that another program holds may be let go within the wait: the
  // run before this one, ended by a signal, is still on its way out. So it
  // is looked at again until the wait is over, and taken as soon as it is
  // free. The ending signals are let through between the looks.
  const std::uint64_t deadline = began + held_wait_ms;
  std::uint64_t held_since = 0;
  std::unique_ptr<ReleaseWatch> watch;
  std::uint32_t pause_ms = kFirstHeldPortPauseMs;
  bool terminal = false;    // an earlier look found the device to be a terminal
  KnownHolder known;        // the holder that the last full look found
  struct ProbeDescriptor {  // the cheap look's descriptor on the device
    int fd = -1;
    void Close() {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    ~ProbeDescriptor() { Close(); }
  } probe;
  std::string held_reason;
  bool full_look = true;
  for (int attempt = 0;; ++attempt) {
    // Between full looks, the holder that the last one found is looked at
    // cheaply; a full look only once it may be gone.
    if (!full_look && !StillHeld(known, device.path, &probe.fd)) full_look = true;
    if (!full_look) {
      // The device's own opening in the cheap look woke the watch.
      if (watch && known.by == KnownHolder::By::kDevice) watch->Drain();
      std::uint64_t now = MonotonicMs();
      if (now >= deadline) {
        FailOpening(opened, OpenFailure::kHeld, held_reason.c_str());
        return;
      }
      std::uint64_t left = deadline - now;
      // A device that its holder locks or keeps exclusive is looked at
      // cheaply after any change: one of its events may be another waiting
      // run's opening.
      full_look = watch->Wait(left < pause_ms ? static_cast<std::uint32_t>(left) : pause_ms) &&
                  known.by != KnownHolder::By::kDevice;
      std::uint32_t longest =
          watch->watching() ? kLongestHeldPortPauseMs : kLongestUnwatchedPauseMs;
      pause_ms = pause_ms * 2 > longest ? longest : pause_ms * 2;
      continue;
    }
    OpenFailure failure = OpenFailure::kNone;
    std::string reason;
    probe.Close();
    // What changes from here on wakes the wait after this look.
    if (watch) watch->Drain();
    bool touched = false;
    Handle port = TryToOpen(device.path, is_device, node.st_rdev, attempt == 0, attempt > 0,
                            &terminal, &failure, &reason, &touched);
    // A look that placed lock files or opened the device woke the watch
    // itself.
    if (watch && touched) watch->Drain();
    if (port != kInvalidHandle) {
      if (attempt == 0) {
        trace::Step("open", "done");
      } else if (trace::On()) {
        for (int i = 0; i < g_locks_ours; ++i) {
          trace::Step("lock file", "%s", trace::Quoted(g_lock_paths[i]).c_str());
        }
        trace::Step("open", "done, %u ms after the port was found held",
                    static_cast<unsigned>(MonotonicMs() - held_since));
      }
      if (trace::On()) {
        // Lock holders whose open files we may not read (traced above as not
        // checked) may have the device open under another name: the line
        // says what was looked at.
        bool all_checked = !is_device || posix::OpenersAmongLockHolders(
                                             posix::SystemViewOfEnvironment(), node.st_rdev)
                                             .unchecked.empty();
        trace::Step("exclusive", all_checked
                                     ? "no other program holds the port; locked, and in "
                                       "exclusive mode"
                                     : "no other program that we could check holds the port; "
                                       "locked, and in exclusive mode");
      }
      // A fresh opening sends nothing left from before. What has been
      // received is left in the queue: the serial unit reads and drops it
      // before it asks, and a CR among it, the end of a reply that an ended
      // run did not stay to read, tells it that reply is over.
      tcflush(static_cast<int>(port), TCOFLUSH);
      opened->handle = port;
      return;
    }
    std::uint64_t now = MonotonicMs();
    if (failure != OpenFailure::kHeld || now >= deadline) {
      FailOpening(opened, failure, reason.c_str());
      return;
    }
    if (attempt == 0) {
      held_since = now;
      if (trace::On()) {
        trace::Step("open", "%s; looked at again until %u ms after the opening", reason.c_str(),
                    static_cast<unsigned>(held_wait_ms));
      }
      watch = std::make_unique<ReleaseWatch>(device.path, &opened->state.spent_watch_fd);
      if (!watch->watching())
        trace::Step("open", "no watch on the port's release: looked at again every few ms");
    }
    known = HolderFrom(device.path, reason);
    held_reason = reason;
    std::vector<std::string> names;
    for (const std::string& name : posix::LockFileNames(device.path))
      names.push_back(LastPartOf(name));
    if (!known.lock_path.empty()) names.push_back(LastPartOf(known.lock_path));
    watch->WatchNames(std::move(names));
    std::uint64_t left = deadline - now;
    full_look = watch->Wait(left < pause_ms ? static_cast<std::uint32_t>(left) : pause_ms) &&
                known.by != KnownHolder::By::kDevice;
    std::uint32_t longest = watch->watching() ? kLongestHeldPortPauseMs : kLongestUnwatchedPauseMs;
    pause_ms = pause_ms * 2 > longest ? longest : pause_ms * 2;
  }
}

}  // namespace

Port OpenCommDevice(const char* device_name, std::uint32_t held_wait_ms) {
  Port port;
  OpenInto(&port, device_name, held_wait_ms);
  return port;
}

bool SetupComm(const Port& port, std::uint32_t, std::uint32_t) {
  // The terminal driver's queues are fixed; only the handle can be checked.
  return fcntl(Fd(port), F_GETFD) != -1;
}

bool GetCommState(const Port& port, CommState* state) {
  termios tio;
  if (tcgetattr(Fd(port), &tio) != 0) return false;
  LineDefinition& line = state->line;
  line.baud = BaudFor(cfgetospeed(&tio));
  switch (tio.c_cflag & CSIZE) {
    case CS5: line.data_bits = 5; break;
    case CS6: line.data_bits = 6; break;
    case CS7: line.data_bits = 7; break;
    default: line.data_bits = 8; break;
  }
  if (!(tio.c_cflag & PARENB)) {
    line.parity = Parity::kNone;
  } else if (tio.c_cflag & CMSPAR) {
    line.parity = (tio.c_cflag & PARODD) ? Parity::kMark : Parity::kSpace;
  } else {
    line.parity = (tio.c_cflag & PARODD) ? Parity::kOdd : Parity::kEven;
  }
  line.stop_bits = (tio.c_cflag & CSTOPB) ? StopBits::kTwo : StopBits::kOne;
  return true;
}

bool BuildCommState(const char* definition, CommState* state) {
  return ParseLineDefinition(definition, &state->line);
}

bool SetCommState(const Port& port, const CommState& state) {
  int fd = Fd(port);
  const LineDefinition& line = state.line;
  termios tio;
  if (tcgetattr(fd, &tio) != 0) return false;
  // Raw bytes both ways: no echo, no line editing, no CR/LF translation, no
  // flow control.
  cfmakeraw(&tio);
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  tio.c_cflag |= CLOCAL | CREAD;
  switch (line.data_bits) {
    case 5: tio.c_cflag |= CS5; break;
    case 6: tio.c_cflag |= CS6; break;
    case 7: tio.c_cflag |= CS7; break;
    default: tio.c_cflag |= CS8; break;
  }
  switch (line.parity) {
    case Parity::kNone: break;
    case Parity::kEven: tio.c_cflag |= PARENB; break;
    case Parity::kOdd: tio.c_cflag |= PARENB | PARODD; break;
    case Parity::kMark: tio.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case Parity::kSpace: tio.c_cflag |= PARENB | CMSPAR; break;
  }
  // POSIX has no 1.5 stop bits; like most drivers, two are used instead.
  if (line.stop_bits != StopBits::kOne) tio.c_cflag |= CSTOPB;
  speed_t speed = SpeedFor(line.baud);
  if (speed != B0) {
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
  }
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &tio) == 0 && speed != B0;
}

bool SetCommTimeouts(Port& port, const CommTimeouts& timeouts) {
  if (fcntl(Fd(port), F_GETFD) == -1) return false;
  port.timeouts = timeouts;
  return true;
}

bool WriteComm(const Port& port, const void* bytes, std::uint32_t count, std::uint32_t* written) {
  int fd = Fd(port);
  *written = 0;
  if (fd < 0) return false;
  std::uint64_t budget = std::uint64_t{port.timeouts.write_total_multiplier} * count +
                         port.timeouts.write_total_constant;
  std::uint64_t deadline = MonotonicMs() + budget;
  const char* p = static_cast<const char*>(bytes);
  while (*written < count) {
    ssize_t n = write(fd, p + *written, count - *written);
    if (n > 0) {
      *written += static_cast<std::uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    // A zero budget means no time-out, as on Windows.
    std::uint32_t wait = budget == 0 ? 0xFFFFFFFFu : MillisecondsLeft(deadline);
    if (budget != 0 && wait == 0) return false;
    if (!WaitReady(fd, POLLOUT, wait)) return false;
  }
  return true;
}

bool ReadComm(Port& port, void* bytes, std::uint32_t count, std::uint32_t* read_count) {
  int fd = Fd(port);
  *read_count = 0;
  if (fd < 0) return false;
  std::uint64_t budget = std::uint64_t{port.timeouts.read_total_multiplier} * count +
                         port.timeouts.read_total_constant;
  std::uint64_t deadline = MonotonicMs() + budget;
  char* p = static_cast<char*>(bytes);
  while (*read_count < count) {
    ssize_t n = read(fd, p + *read_count, count - *read_count);
    if (n > 0) {
      *read_count += static_cast<std::uint32_t>(n);
      continue;
    }
    if (n == 0) return true;  // the device hung up: what came so far
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    int left = MillisecondsLeft(deadline);
    if (left == 0 || !WaitReady(fd, POLLIN, left)) return true;  // time-out is no error
  }
  return true;
}

bool ClearCommError(const Port& port, std::uint32_t* errors, CommStatus* status) {
  int fd = Fd(port);
  int waiting = 0;
  if (fd < 0) return false;
  if (ioctl(fd, FIONREAD, &waiting) != 0) {
    // A hung-up terminal fails every request with EIO, yet it is still open and
    // simply holds nothing: say so, or the caller keeps an earlier, stale count.
    if (errno != EIO) return false;
    waiting = 0;
  }
  *errors = 0;
  status->in_queue = static_cast<std::uint32_t>(waiting);
  return true;
}

bool CloseComm(Port& port) {
  // The watch of a wait that ended without the port is done with too.
  if (port.state.spent_watch_fd >= 0) {
    close(port.state.spent_watch_fd);
    port.state.spent_watch_fd = -1;
  }
  int fd = Fd(port);
  if (fd < 0) return false;
  EndingSignalsHeldBack held_back;
  // Exclusive mode outlives the descriptor while others hold the device open,
  // so we take off the one we put on, and only that one.
  return fd == g_owned_fd ? ReleaseOwnedPort() : close(fd) == 0;
}

std::uint32_t TickCountMs() { return static_cast<std::uint32_t>(MonotonicMs()); }

// The kind of device is told by the major number of the character device that
// the descriptor is open on, which a symbolic link (/dev/serial/by-id/...) or
// a name of the configuration file cannot hide. The reasoning behind each
// value is in serial.h.
std::uint32_t QuietGapMs(const Port& port) {
  constexpr unsigned kUartMajor = 4;         // ttyS
  constexpr unsigned kUsbSerialMajor = 188;  // ttyUSB
  constexpr unsigned kUsbModemMajor = 166;   // ttyACM
  constexpr std::uint32_t kUartGapMs = 20;
  constexpr std::uint32_t kUsbGapMs = 25;
  constexpr std::uint32_t kOtherGapMs = 25;
  struct stat st;
  if (fstat(Fd(port), &st) != 0 || !S_ISCHR(st.st_mode)) return kOtherGapMs;
  switch (major(st.st_rdev)) {
    case kUartMajor: return kUartGapMs;
    case kUsbSerialMajor:
    case kUsbModemMajor: return kUsbGapMs;
    default: return kOtherGapMs;
  }
}

std::uint32_t TrailingBytesMs(const Port& port) {
  constexpr unsigned kUartMajor = 4;         // ttyS
  constexpr unsigned kUsbSerialMajor = 188;  // ttyUSB
  constexpr unsigned kUsbModemMajor = 166;   // ttyACM
  constexpr unsigned kFirstPtyMajor = 136;   // the slave sides of pseudo-terminals
  constexpr unsigned kLastPtyMajor = 143;
  struct stat st;
  if (fstat(Fd(port), &st) != 0 || !S_ISCHR(st.st_mode)) return QuietGapMs(port);
  unsigned kind = major(st.st_rdev);
  if (kind == kUartMajor) return 7;
  if (kind == kUsbSerialMajor || kind == kUsbModemMajor) return 18;
  if (kind >= kFirstPtyMajor && kind <= kLastPtyMajor) return 3;
  return QuietGapMs(port);
}

}  // namespace kestrova::platform
