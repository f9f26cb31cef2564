// SPDX-License-Identifier: MIT
#ifndef KESTROVA_PLATFORM_POSIX_UUCP_LOCK_H_
#define KESTROVA_PLATFORM_POSIX_UUCP_LOCK_H_

// The lock files by which the terminal programs of Unix (cu, minicom, the
// modem dialers, the serial consoles) tell each other that a port is in use:
// a file LCK..<name> in the lock directory, holding the pid of its owner as
// ten ASCII digits and a newline (or, from older programs, as a binary int).
// A lock whose pid is no longer alive is stale: anyone may remove it.
//
// The programs do not agree on the name. The FHS and lockdev take the last
// part of the device's path; cu takes the last part of the path it was given,
// which for a link of /dev/serial/by-id is the link's name; minicom takes the
// path below /dev with every "/" turned into "_" (LCK..pts_7,
// LCK..serial_by-id_usb-...), and the last part of a path outside /dev. So a
// port is looked for, and locked, under each of these names, for the path as
// given and for the device it leads to.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kestrova::platform::posix {

// The directories where lock files are looked for, the first being where one
// is made: /run/lock and /var/lock, each once when one leads to the other.
// KESTROVA_TEST_LOCK_DIR, when set and not empty, names the only one instead;
// it is meant for tests, which use a directory of their own.
std::vector<std::string> LockDirectories();

// The names of the lock files of a device, each once, in this order:
// LCK.. and the last part of the path it leads to (the FHS); of the path as
// given (cu); minicom's name of the path as given; and of the path it leads
// to. Then cu's and minicom's names of each link of /dev/serial/by-id that
// leads to the device, since another program may have been given that link
// where we were given the device, or the other way round
// (KESTROVA_TEST_DEV_DIR, when set and not empty, stands for /dev there; it
// is meant for tests). kMostLockNames at most. A program given some other
// link to the device (one of a udev rule of its own) locks a name that is
// not among these; only exclusive mode keeps it and us apart then.
constexpr std::size_t kMostLockNames = 12;
std::vector<std::string> LockFileNames(const std::string& device_path);

// The pid a lock file holds: > 0; 0 when it holds none that can be read.
// *exists tells whether there is a file of that name at all.
pid_t PidOfLockFile(const std::string& lock_path, bool* exists);

// Whether a process of that pid is alive (ours to signal or not).
bool ProcessIsAlive(pid_t pid);

struct LockHolder {
  std::string lock_path;  // the lock file; empty when there is none that holds
  pid_t pid = 0;          // its owner, 0 when the file does not say
};

// The lock that another process holds on the device under any of its names,
// if any. A stale lock does not hold; with remove_stale it is removed, as the
// convention allows. A lock of our own pid does not hold either.
LockHolder LockHeldOn(const std::string& device_path, bool remove_stale);

enum class LockTaking {
  kTaken,      // the lock files are ours: *lock_paths
  kHeld,       // another live process holds one of them: *holder
  kNotPlaced,  // no lock directory lets us make one: the port is used unlocked
};

// Takes the device's locks, under each of its names: removes a stale lock,
// then creates the lock file, which fails if another got there first
// (O_EXCL), and writes our pid into it, readable by all whatever the umask.
// Between the two another may find it empty: a lock file without a pid to
// read holds, so that it keeps off as it should. When one of the names is
// held, the files already made are removed again and nothing is ours.
LockTaking TakeLocks(const std::string& device_path, std::vector<std::string>* lock_paths,
                     LockHolder* holder);

}  // namespace kestrova::platform::posix

#endif  // KESTROVA_PLATFORM_POSIX_UUCP_LOCK_H_
