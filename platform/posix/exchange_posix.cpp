// SPDX-License-Identifier: MIT
// The record of a port's last exchange (serial.h): one small file per device,
// named by its device numbers, so that every path that leads to the device
// (a link of /dev/serial/by-id, a name of the configuration file) finds the
// same record. It lies in the lock directory, where the terminal programs
// keep their lock files and where every user may write; /tmp when no lock
// directory takes it. It is not a lock: its name does not begin with LCK..,
// and no program but ours reads it.
//
// The record is one line of fixed length, rewritten in place with a single
// write, so that a run ended at any moment leaves the previous line or the
// new one, never a mix: "asked"/"ended", the tick, the time-out, the pid, and
// the change time of the device node. A device node made anew (a pseudo-
// terminal of the same number, an adapter plugged in again) has another
// change time, and the record of its predecessor does not count for it.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/posix_common.h"
#include "platform/posix/uucp_lock.h"
#include "platform/serial.h"

namespace kestrova::platform {
namespace {

constexpr char kAsked[] = "asked";
constexpr char kEnded[] = "ended";

// The device behind an open port: its numbers name the record, its change
// time tells one node of that name from the next.
struct Device {
  unsigned major_number = 0;
  unsigned minor_number = 0;
  long long changed_s = 0;
  long changed_ns = 0;
};

bool DeviceOf(const Port& port, Device* device) {
  struct stat st;
  if (fstat(posix::DescriptorOf(port.handle), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  device->major_number = major(st.st_rdev);
  device->minor_number = minor(st.st_rdev);
  device->changed_s = static_cast<long long>(st.st_ctim.tv_sec);
  device->changed_ns = st.st_ctim.tv_nsec;
  return true;
}

// Where records may lie, the first being where one is made.
std::vector<std::string> RecordPaths(const Device& device) {
  char name[64];
  std::snprintf(name, sizeof name, "kestrova-exchange.%u.%u", device.major_number,
                device.minor_number);
  std::vector<std::string> paths;
  for (const std::string& dir : posix::LockDirectories()) paths.push_back(dir + "/" + name);
  paths.push_back(std::string("/tmp/") + name);
  return paths;
}

// Reads one record; false when there is none of this device node.
bool ReadRecord(const std::string& path, const Device& device, Exchange* exchange) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  char text[128];
  ssize_t n;
  do {
    n = pread(fd, text, sizeof text - 1, 0);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  char state[8];
  unsigned at = 0, timeout = 0, pid = 0;
  long long changed_s = 0;
  long changed_ns = 0;
  if (std::sscanf(text, "%7s %u %u %u %lld.%ld", state, &at, &timeout, &pid, &changed_s,
                  &changed_ns) != 6) {
    return false;
  }
  if (changed_s != device.changed_s || changed_ns != device.changed_ns) return false;
  if (std::strcmp(state, kAsked) == 0) {
    exchange->state = ExchangeState::kAsked;
  } else if (std::strcmp(state, kEnded) == 0) {
    exchange->state = ExchangeState::kEnded;
  } else {
    return false;
  }
  exchange->at_ms = at;
  exchange->timeout_ms = timeout;
  exchange->pid = pid;
  return true;
}

}  // namespace

bool ReadExchange(const Port& port, Exchange* exchange) {
  *exchange = Exchange();
  Device device;
  if (!DeviceOf(port, &device)) return false;
  // Of the records found, the latest counts: one in /tmp is left from a time
  // when the lock directory did not take it.
  std::uint32_t now = TickCountMs();
  bool found = false;
  for (const std::string& path : RecordPaths(device)) {
    Exchange record;
    if (!ReadRecord(path, device, &record)) continue;
    if (!found || now - record.at_ms < now - exchange->at_ms) *exchange = record;
    found = true;
  }
  return true;
}

bool WriteExchange(const Port& port, ExchangeState state, std::uint32_t at_ms,
                   std::uint32_t timeout_ms) {
  Device device;
  if (!DeviceOf(port, &device)) return false;
  char line[128];
  int length =
      std::snprintf(line, sizeof line, "%s %010" PRIu32 " %05" PRIu32 " %010u %020lld.%09ld\n",
                    state == ExchangeState::kAsked ? kAsked : kEnded, at_ms, timeout_ms,
                    static_cast<unsigned>(getpid()), device.changed_s, device.changed_ns);
  for (const std::string& path : RecordPaths(device)) {
    // Never through a link that another user placed in a shared directory.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) continue;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      continue;
    }
    // Every user's runs share the port, so every user may rewrite its record,
    // whatever the umask of the run that made it.
    if (st.st_uid == geteuid() && (st.st_mode & 0777) != 0666) fchmod(fd, 0666);
    ssize_t n;
    do {
      n = pwrite(fd, line, static_cast<std::size_t>(length), 0);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n == length) return true;
  }
  return false;
}

}  // namespace kestrova::platform
