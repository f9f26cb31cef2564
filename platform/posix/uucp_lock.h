// SPDX-License-Identifier: MIT
#ifndef KESTROVA_PLATFORM_POSIX_UUCP_LOCK_H_
#define KESTROVA_PLATFORM_POSIX_UUCP_LOCK_H_

// The lock files by which the terminal programs of Unix (cu, the modem
// dialers, the serial consoles) tell each other that a port is in use: a file
// LCK..<device name> in the lock directory, holding the pid of its owner as
// ten ASCII digits and a newline (or, from older programs, as a binary int).
// A lock whose pid is no longer alive is stale: anyone may remove it.

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestrova::platform::posix {

// The directories where lock files are looked for, the first being where one
// is made: /run/lock and /var/lock, each once when one leads to the other.
// KESTROVA_TEST_LOCK_DIR, when set and not empty, names the only one instead;
// it is meant for tests, which use a directory of their own.
std::vector<std::string> LockDirectories();

// The name of the lock file of a device: LCK.. and the last part of the path
// that the device's path leads to.
std::string LockFileName(const std::string& device_path);

// The pid a lock file holds: > 0; 0 when it holds none that can be read.
// *exists tells whether there is a file of that name at all.
pid_t PidOfLockFile(const std::string& lock_path, bool* exists);

// Whether a process of that pid is alive (ours to signal or not).
bool ProcessIsAlive(pid_t pid);

struct LockHolder {
  std::string lock_path;  // the lock file; empty when there is none that holds
  pid_t pid = 0;          // its owner, 0 when the file does not say
};

// The lock that another process holds on the device, if any. A stale lock
// does not hold; with remove_stale it is removed, as the convention allows. A
// lock of our own pid does not hold either.
LockHolder LockHeldOn(const std::string& device_path, bool remove_stale);

enum class LockTaking {
  kTaken,      // the lock file is ours: *lock_path
  kHeld,       // another live process holds it: *holder
  kNotPlaced,  // no lock directory lets us make one: the port is used unlocked
};

// Takes the device's lock: removes a stale lock, then creates the lock file,
// which fails if another got there first (O_EXCL), and writes our pid into
// it. Between the two another may find it empty: a lock file without a pid
// to read holds, so that it keeps off as it should.
LockTaking TakeLock(const std::string& device_path, std::string* lock_path, LockHolder* holder);

}  // namespace kestrova::platform::posix

#endif  // KESTROVA_PLATFORM_POSIX_UUCP_LOCK_H_
