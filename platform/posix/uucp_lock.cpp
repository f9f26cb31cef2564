// SPDX-License-Identifier: MIT
#include "platform/posix/uucp_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kestrova::platform::posix {

std::vector<std::string> LockDirectories() {
  const char* chosen = std::getenv("KESTROVA_TEST_LOCK_DIR");
  if (chosen != nullptr && chosen[0] != '\0') return {chosen};
  std::vector<std::string> dirs;
  struct stat first;
  bool have_first = false;
  for (const char* dir : {"/run/lock", "/var/lock"}) {
    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (have_first && st.st_dev == first.st_dev && st.st_ino == first.st_ino) continue;
    if (!have_first) first = st;
    have_first = true;
    dirs.push_back(dir);
  }
  return dirs;
}

namespace {

std::string LastPart(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// minicom's name of a device: the path below /dev, each "/" turned into "_";
// the last part of a path outside /dev.
std::string MinicomName(const std::string& path) {
  if (path.compare(0, 5, "/dev/") != 0) return LastPart(path);
  std::string name = path.substr(5);
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

std::string Resolved(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? resolved : "";
}

// The links of serial/by-id that lead to the device `real`, in the order of
// their names: the stable names of USB adapters, by which a user names a
// port.
std::vector<std::string> StableLinksTo(const std::string& real) {
  const char* chosen = std::getenv("KESTROVA_TEST_DEV_DIR");
  const std::string dir =
      std::string(chosen != nullptr && chosen[0] != '\0' ? chosen : "/dev") + "/serial/by-id";
  std::vector<std::string> links;
  DIR* entries = opendir(dir.c_str());
  if (entries == nullptr) return links;
  while (dirent* entry = readdir(entries)) {
    if (entry->d_name[0] == '.') continue;
    std::string link = dir + "/" + entry->d_name;
    if (Resolved(link) == real) links.push_back(link);
  }
  closedir(entries);
  std::sort(links.begin(), links.end());
  return links;
}

}  // namespace

std::vector<std::string> LockFileNames(const std::string& device_path) {
  std::string real = Resolved(device_path);
  if (real.empty()) real = device_path;
  std::vector<std::string> parts = {LastPart(real), LastPart(device_path), MinicomName(device_path),
                                    MinicomName(real)};
  // Another program may have been given a link where we were given the
  // device, or the other way round: the stable links of the device are what
  // a user names a port by.
  for (const std::string& link : StableLinksTo(real)) {
    parts.push_back(LastPart(link));
    parts.push_back(MinicomName(link));
  }
  std::vector<std::string> names;
  for (const std::string& part : parts) {
    // A path that ends in "/" names no file: nothing to lock by its last part.
    if (part.empty()) continue;
    std::string name = "LCK.." + part;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    if (names.size() == kMostLockNames) break;
  }
  return names;
}

pid_t PidOfLockFile(const std::string& lock_path, bool* exists) {
  int fd = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // One that cannot be read (not ours to read, a link) is there all the same.
  *exists = fd >= 0 || errno != ENOENT;
  if (fd < 0) return 0;
  char text[16];
  ssize_t n;
  do {
    n = read(fd, text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return 0;
  // Older programs write the pid as the bytes of an int.
  if (n == static_cast<ssize_t>(sizeof(int))) {
    int binary;
    std::memcpy(&binary, text, sizeof binary);
    bool ascii = true;
    for (ssize_t i = 0; i < n; ++i) {
      if (text[i] != ' ' && text[i] != '\n' && (text[i] < '0' || text[i] > '9')) ascii = false;
    }
    if (!ascii) return binary > 0 ? static_cast<pid_t>(binary) : 0;
  }
  text[n] = '\0';
  char* at = text;
  while (*at == ' ') ++at;
  char* end = nullptr;
  long pid = std::strtol(at, &end, 10);
  if (end == at || (*end != '\0' && *end != '\n') || pid <= 0 || pid > INT_MAX) return 0;
  return static_cast<pid_t>(pid);
}

bool ProcessIsAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

namespace {

// A lock file that holds: its pid is alive and not ours, or cannot be read
// (then it is left alone, as a lock that its owner may still be writing).
bool Holds(pid_t pid) { return pid == 0 || (pid != getpid() && ProcessIsAlive(pid)); }

// A lock file that we can read but that names no pid is one whose owner is
// writing it, which takes it a moment, or one whose owner was killed between
// making it and writing it (a terminal program ended by SIGKILL), which
// would hold the port for ever. Older than this, it is the latter.
constexpr time_t kUnwrittenLockSeconds = 5;

bool LongUnwritten(const std::string& lock_path) {
  struct stat st;
  if (stat(lock_path.c_str(), &st) != 0 || access(lock_path.c_str(), R_OK) != 0) return false;
  return time(nullptr) - st.st_mtime > kUnwrittenLockSeconds;
}

LockHolder HolderIn(const std::string& lock_path, bool remove_stale) {
  bool exists = false;
  pid_t pid = PidOfLockFile(lock_path, &exists);
  if (!exists) return {};
  if (Holds(pid) && !(pid == 0 && LongUnwritten(lock_path))) return {lock_path, pid};
  if (remove_stale) unlink(lock_path.c_str());
  return {};
}

}  // namespace

namespace {

LockHolder HolderAmong(const std::vector<std::string>& dirs, const std::string& name,
                       bool remove_stale) {
  for (const std::string& dir : dirs) {
    LockHolder holder = HolderIn(dir + "/" + name, remove_stale);
    if (!holder.lock_path.empty()) return holder;
  }
  return {};
}

}  // namespace

LockHolder LockHeldOn(const std::string& device_path, bool remove_stale) {
  const std::vector<std::string> dirs = LockDirectories();
  for (const std::string& name : LockFileNames(device_path)) {
    LockHolder holder = HolderAmong(dirs, name, remove_stale);
    if (!holder.lock_path.empty()) return holder;
  }
  return {};
}

namespace {

enum class Placing { kPlaced, kHeld, kNotPlaced };

// Writes our pid into a new file at `path`, made there by this call alone
// (O_EXCL); false, with errno, where it cannot (EEXIST: it is there already).
bool CreateWithPid(const std::string& path, const char* content, int size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  // The umask may have taken bits off; the others must be able to read
  // whose lock it is.
  bool written =
      fchmod(fd, 0644) == 0 && write(fd, content, static_cast<std::size_t>(size)) == size;
  if (close(fd) == 0 && written) return true;
  int error = errno;
  unlink(path.c_str());  // a lock without our pid would hold for nobody
  errno = error == EEXIST ? EIO : error;
  return false;
}

// Places the lock file at `path`, whole: written under a scratch name of
// ours first, then linked to the lock's name, which link() makes at once or
// finds there (EEXIST). So no program ever reads a lock of ours that has no
// pid in it yet (an empty lock is one whose owner may still be writing it,
// and holds), and a run killed on the way (SIGKILL, which no handler sees)
// leaves no empty lock behind to hold the port for ever, only its scratch
// file, which names no port. Where the file system makes no links, the lock
// is made in place, as before. EEXIST when the name is taken.
bool PlaceWhole(const std::string& dir, const std::string& path, const char* content, int size) {
  std::string scratch = dir + "/LTMP." + std::to_string(static_cast<long>(getpid()));
  unlink(scratch.c_str());  // of an earlier process of our pid
  if (!CreateWithPid(scratch, content, size)) return CreateWithPid(path, content, size);
  int linked = link(scratch.c_str(), path.c_str());
  int error = errno;
  unlink(scratch.c_str());
  if (linked == 0) return true;
  if (error == EEXIST) {
    errno = EEXIST;
    return false;
  }
  return CreateWithPid(path, content, size);
}

// Places one lock file of ours, named `name`, in the first directory that
// lets us, unless another holds it there.
Placing PlaceLock(const std::vector<std::string>& dirs, const std::string& name,
                  std::string* lock_path, LockHolder* holder) {
  *holder = HolderAmong(dirs, name, true);
  if (!holder->lock_path.empty()) return Placing::kHeld;
  char content[16];
  int size = std::snprintf(content, sizeof content, "%10ld\n", static_cast<long>(getpid()));
  for (const std::string& dir : dirs) {
    std::string path = dir + "/" + name;
    // Once more if a stale lock was in the way: its owner ended since we looked.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (PlaceWhole(dir, path, content, size)) {
        *lock_path = path;
        return Placing::kPlaced;
      }
      if (errno != EEXIST) break;  // not ours to write in
      *holder = HolderIn(path, true);
      if (!holder->lock_path.empty()) return Placing::kHeld;
    }
  }
  return Placing::kNotPlaced;
}

}  // namespace

LockTaking TakeLocks(const std::string& device_path, std::vector<std::string>* lock_paths,
                     LockHolder* holder) {
  const std::vector<std::string> dirs = LockDirectories();
  lock_paths->clear();
  for (const std::string& name : LockFileNames(device_path)) {
    std::string path;
    switch (PlaceLock(dirs, name, &path, holder)) {
      case Placing::kPlaced: lock_paths->push_back(path); break;
      case Placing::kHeld:
        for (const std::string& placed : *lock_paths) unlink(placed.c_str());
        lock_paths->clear();
        return LockTaking::kHeld;
      // The directories that do not let us place one name do not let us
      // place any: the port is used with the locks we could place.
      case Placing::kNotPlaced: break;
    }
  }
  return lock_paths->empty() ? LockTaking::kNotPlaced : LockTaking::kTaken;
}

}  // namespace kestrova::platform::posix
