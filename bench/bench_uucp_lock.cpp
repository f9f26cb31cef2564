// SPDX-License-Identifier: MIT
// What the lock file of the terminal programs costs an opening of the port:
// the look for a lock of another, alone (where no lock directory lets us
// place ours), and the look, the placing and the removal of our own, as an
// opening and a closing do them. In the machine's own lock directory, where
// the drivers place theirs, and in one on the disk of /tmp.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/posix/uucp_lock.h"

namespace {

using kestrova::platform::posix::LockHeldOn;
using kestrova::platform::posix::LockHolder;
using kestrova::platform::posix::LockTaking;
using kestrova::platform::posix::TakeLocks;

// A pseudo-terminal of this run alone, for which no lock exists: a device
// whose path is resolved as a port's is. It has two lock names, as a port
// named by a link of /dev/serial/by-id has three: LCK..<n> and LCK..pts_<n>.
class Device {
 public:
  Device() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
      const char* name = ptsname(master_);
      if (name != nullptr) path_ = name;
    }
  }
  ~Device() {
    if (master_ >= 0) close(master_);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  const std::string& path() const { return path_; }

 private:
  int master_;
  std::string path_ = "/nonexistent/kestrova-bench";
};

// KESTROVA_TEST_LOCK_DIR for the benchmark's lifetime: a directory on the
// disk of /tmp, or unset for the machine's own.
class LockDirectory {
 public:
  explicit LockDirectory(bool on_disk) {
    if (!on_disk) {
      unsetenv("KESTROVA_TEST_LOCK_DIR");
      return;
    }
    char pattern[] = "/tmp/kestrova-bench-lock-XXXXXX";
    if (mkdtemp(pattern) != nullptr) dir_ = pattern;
    setenv("KESTROVA_TEST_LOCK_DIR", dir_.c_str(), 1);
  }
  ~LockDirectory() {
    unsetenv("KESTROVA_TEST_LOCK_DIR");
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  LockDirectory(const LockDirectory&) = delete;
  LockDirectory& operator=(const LockDirectory&) = delete;

 private:
  std::string dir_;
};

void LookForLock(benchmark::State& state) {
  LockDirectory directory(state.range(0) != 0);
  Device device;
  for (auto _ : state) benchmark::DoNotOptimize(LockHeldOn(device.path(), true));
}

void TakeAndRemoveLock(benchmark::State& state) {
  LockDirectory directory(state.range(0) != 0);
  Device device;
  std::vector<std::string> lock_paths;
  LockHolder holder;
  for (auto _ : state) {
    if (TakeLocks(device.path(), &lock_paths, &holder) != LockTaking::kTaken) {
      state.SkipWithError("no lock directory lets us place a lock file");
      break;
    }
    for (const std::string& path : lock_paths) unlink(path.c_str());
  }
  state.counters["lock_files"] = static_cast<double>(lock_paths.size());
}

// The scale: one system call that does nothing, on this machine and now.
// Placing and removing the lock takes about a dozen (the device's path
// resolved, the directories looked at, the file written, linked, removed).
void SystemCall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(getppid());
}

BENCHMARK(SystemCall)->Unit(benchmark::kMicrosecond);
// 0: the machine's lock directory (/run/lock); 1: one in /tmp.
BENCHMARK(LookForLock)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(TakeAndRemoveLock)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
