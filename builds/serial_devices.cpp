// SPDX-License-Identifier: MIT
#include "builds/serial_devices.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <tuple>

namespace kestrova {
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

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

}  // namespace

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

}  // namespace kestrova
