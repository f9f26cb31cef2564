// SPDX-License-Identifier: MIT
#include "platform/posix/serial_devices.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <tuple>

#include "platform/posix/uucp_lock.h"

namespace kestrova::platform::posix {
namespace {

// The names of serial devices, in the order they are tried: the ports on the
// board, then USB adapters, then USB modems and the like.
constexpr const char* kKinds[] = {"ttyS", "ttyUSB", "ttyACM"};

struct Found {
  int kind;
  unsigned long number;
  std::string name;
};

// The names in a directory, sorted; none when it cannot be read.
std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* entry = readdir(d)) {
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The kind of a device name and its number, or false for another name.
bool KindOf(const std::string& name, int* kind, unsigned long* number) {
  for (int k = 0; k < static_cast<int>(std::size(kKinds)); ++k) {
    std::size_t length = std::strlen(kKinds[k]);
    if (name.compare(0, length, kKinds[k]) != 0 || name.size() == length ||
        name.size() > length + 6) {
      continue;
    }
    if (name.find_first_not_of("0123456789", length) != std::string::npos) continue;
    *kind = k;
    *number = std::stoul(name.substr(length));
    return true;
  }
  return false;
}

}  // namespace

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

std::vector<SerialDevice> SerialDevices(const std::string& dev_dir) {
  std::vector<Found> found;
  for (const std::string& name : NamesIn(dev_dir)) {
    Found f;
    if (KindOf(name, &f.kind, &f.number)) {
      f.name = name;
      found.push_back(f);
    }
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.kind, a.number, a.name) < std::tie(b.kind, b.number, b.name);
  });
  std::vector<SerialDevice> devices;
  std::vector<std::string> real_paths;  // of each device, to find the same one again
  for (const Found& f : found) {
    std::string path = dev_dir + "/" + f.name;
    std::string real = RealPath(path);
    if (real.empty()) real = path;
    if (std::find(real_paths.begin(), real_paths.end(), real) != real_paths.end()) continue;
    devices.push_back({path, ""});
    real_paths.push_back(real);
  }
  const std::string by_id = dev_dir + "/serial/by-id";
  for (const std::string& name : NamesIn(by_id)) {
    std::string link = by_id + "/" + name;
    std::string real = RealPath(link);
    if (real.empty()) continue;  // it leads nowhere
    auto same = std::find(real_paths.begin(), real_paths.end(), real);
    if (same == real_paths.end()) {
      devices.push_back({real, link});
      real_paths.push_back(real);
    } else {
      SerialDevice& device = devices[static_cast<std::size_t>(same - real_paths.begin())];
      if (device.stable_name.empty()) device.stable_name = link;
    }
  }
  return devices;
}

}  // namespace kestrova::platform::posix

namespace kestrova::platform::posix {
namespace {

// The whole content of a small file, or "" when it cannot be read.
std::string FileText(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < 4096) text.append(buffer, n);
  close(fd);
  return text;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

bool IsNumber(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// The index of a pseudo-terminal's slave side (its N in /dev/pts/N), or -1
// for a device of another kind. Linux numbers them on majors 136 to 143.
long PtyIndexOf(dev_t device) {
  unsigned int major_number = major(device);
  if (major_number < 136 || major_number > 143) return -1;
  return static_cast<long>((major_number - 136) * 256 + minor(device));
}

// The slave index that the master side open as descriptor `fd` of `pid`
// drives, or -1 when the descriptor is none.
long MasterIndexOf(const std::string& pid_dir, const std::string& fd, const std::string& target) {
  if (target.size() < 5 || target.compare(target.size() - 5, 5, "/ptmx") != 0) return -1;
  std::string info = FileText(pid_dir + "/fdinfo/" + fd);
  std::size_t at = info.find("tty-index:");
  if (at == std::string::npos) return -1;
  return std::strtol(info.c_str() + at + 10, nullptr, 10);
}

std::string CommandName(const SystemView& view, long pid) {
  return Trimmed(FileText(view.proc + "/" + std::to_string(pid) + "/comm"));
}

}  // namespace

SystemView SystemViewOfEnvironment() {
  SystemView view;
  auto take = [](const char* variable, std::string* root) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') *root = value;
  };
  take("KESTROVA_TEST_DEV_DIR", &view.dev);
  take("KESTROVA_TEST_SYSFS_ROOT", &view.sys);
  take("KESTROVA_TEST_PROC_ROOT", &view.proc);
  return view;
}

std::vector<std::string> Consoles(const SystemView& view) {
  std::vector<std::string> names;
  std::string active = FileText(view.sys + "/class/tty/console/active");
  std::size_t at = 0;
  while (at < active.size()) {
    std::size_t end = active.find_first_of(" \n", at);
    if (end == std::string::npos) end = active.size();
    if (end > at) names.push_back(active.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

bool HasHardware(const SystemView& view, const std::string& name) {
  if (name.compare(0, 4, "ttyS") != 0) return true;
  const std::string classes = view.sys + "/class/tty";
  struct stat st;
  if (stat(classes.c_str(), &st) != 0) return true;  // no kernel view to go by
  const std::string dir = classes + "/" + name;
  if (stat(dir.c_str(), &st) != 0) return false;  // a node the kernel has no tty for
  std::string type = Trimmed(FileText(dir + "/type"));
  if (type == "0") return false;  // PORT_UNKNOWN: no UART answered at this slot
  return lstat((dir + "/device").c_str(), &st) == 0;
}

namespace {

// How a process stands to a device, as its open files in /proc show.
enum class Use { kNone, kOpens, kFarEnd, kUnreadable };

// Whether the process of pid_dir has the device `device` open (by its
// device numbers, whatever name it opened it by), or holds the master side
// of that pseudo-terminal (pty_index >= 0), which makes it the line's far
// end; kUnreadable when its open files are not ours to see.
Use UseOf(const std::string& pid_dir, dev_t device, long pty_index) {
  const std::string fd_dir = pid_dir + "/fd";
  DIR* d = opendir(fd_dir.c_str());
  if (d == nullptr) return errno == ENOENT ? Use::kNone : Use::kUnreadable;
  bool opens = false, far_end = false;
  while (dirent* entry = readdir(d)) {
    if (entry->d_name[0] == '.') continue;
    const std::string fd = entry->d_name;
    std::string link = fd_dir + "/" + fd;
    struct stat st;
    if (stat(link.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device) {
      opens = true;
    } else if (pty_index >= 0) {
      char target[PATH_MAX];
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n > 0 && MasterIndexOf(pid_dir, fd, std::string(target, n)) == pty_index) {
        far_end = true;
      }
    }
  }
  closedir(d);
  if (far_end) return Use::kFarEnd;
  return opens ? Use::kOpens : Use::kNone;
}

}  // namespace

std::vector<Opener> OpenersOf(const SystemView& view, const std::string& device_path) {
  std::vector<Opener> openers;
  struct stat device;
  if (stat(device_path.c_str(), &device) != 0 || !S_ISCHR(device.st_mode)) return openers;
  const long pty_index = PtyIndexOf(device.st_rdev);
  const std::string self = std::to_string(getpid());
  DIR* processes = opendir(view.proc.c_str());
  if (processes == nullptr) return openers;
  while (dirent* process = readdir(processes)) {
    if (!IsNumber(process->d_name) || self == process->d_name) continue;
    const std::string pid_dir = view.proc + "/" + process->d_name;
    if (UseOf(pid_dir, device.st_rdev, pty_index) == Use::kOpens) {
      long pid = std::strtol(process->d_name, nullptr, 10);
      openers.push_back({pid, CommandName(view, pid)});
    }
  }
  closedir(processes);
  std::sort(openers.begin(), openers.end(),
            [](const Opener& a, const Opener& b) { return a.pid < b.pid; });
  return openers;
}

LockHolders OpenersAmongLockHolders(const SystemView& view, dev_t device) {
  LockHolders holders;
  const long pty_index = PtyIndexOf(device);
  const pid_t self = getpid();
  // Each process is looked at once, however many lock files it holds, and
  // at most kMostHolders of them: the lock directory is open to every user,
  // and a look at a process with many open files costs a few milliseconds.
  constexpr std::size_t kMostHolders = 32;
  std::vector<pid_t> seen;
  for (const std::string& dir : LockDirectories()) {
    for (const std::string& name : NamesIn(dir)) {
      if (name.compare(0, 5, "LCK..") != 0) continue;
      const std::string lock_path = dir + "/" + name;
      bool exists = false;
      pid_t pid = PidOfLockFile(lock_path, &exists);
      if (pid <= 0 || pid == self) continue;
      if (std::find(seen.begin(), seen.end(), pid) != seen.end()) continue;
      if (!ProcessIsAlive(pid)) continue;
      if (seen.size() == kMostHolders) {
        holders.unchecked.push_back({{pid, CommandName(view, pid)},
                                     lock_path,
                                     "more owners of lock files than the 32 looked at"});
        continue;
      }
      seen.push_back(pid);
      const std::string pid_dir = view.proc + "/" + std::to_string(pid);
      Use use = UseOf(pid_dir, device, pty_index);
      if (use == Use::kOpens) {
        holders.holding.push_back({{pid, CommandName(view, pid)}, lock_path});
      } else if (use == Use::kUnreadable) {
        holders.unchecked.push_back(
            {{pid, CommandName(view, pid)}, lock_path, "its open files are not ours to read"});
      }
    }
  }
  return holders;
}

std::string OpenersText(const std::vector<Opener>& openers) {
  std::string text;
  for (const Opener& o : openers) {
    text += text.empty() ? "open in pid " : ", pid ";
    text += std::to_string(o.pid);
    if (!o.name.empty()) text += " (" + o.name + ")";
  }
  return text;
}

bool IsConsole(const SystemView& view, const std::string& device_path) {
  std::string real = RealPath(device_path);
  std::string listed_name = device_path.substr(device_path.rfind('/') + 1);
  std::string real_name = real.substr(real.rfind('/') + 1);
  for (const std::string& console : Consoles(view)) {
    if (console == listed_name || console == real_name) return true;
  }
  // By its numbers, whatever its name: 5,1 is /dev/console; major 4 holds
  // the virtual consoles below minor 64 and the UARTs from it.
  constexpr unsigned kTtyMajor = 4, kVirtualConsoles = 64;
  constexpr unsigned kConsoleMajor = 5, kConsoleMinor = 1;
  struct stat st;
  if (stat(device_path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  return (major(st.st_rdev) == kConsoleMajor && minor(st.st_rdev) == kConsoleMinor) ||
         (major(st.st_rdev) == kTtyMajor && minor(st.st_rdev) < kVirtualConsoles);
}

std::string BusyReason(const SystemView& view, const std::string& device_path) {
  if (IsConsole(view, device_path)) return "the machine's console";
  LockHolder lock = LockHeldOn(device_path, false);
  if (!lock.lock_path.empty()) {
    if (lock.pid == 0) return "locked (" + lock.lock_path + ")";
    std::string command = CommandName(view, lock.pid);
    return "locked by pid " + std::to_string(lock.pid) +
           (command.empty() ? "" : " (" + command + ")");
  }
  return OpenersText(OpenersOf(view, device_path));
}

std::vector<SerialDevice> ScannedDevices(const SystemView& view) {
  std::vector<SerialDevice> devices;
  for (SerialDevice& device : SerialDevices(view.dev)) {
    std::string name = device.path.substr(device.path.rfind('/') + 1);
    if (HasHardware(view, name)) devices.push_back(std::move(device));
  }
  return devices;
}

}  // namespace kestrova::platform::posix
