// SPDX-License-Identifier: MIT
#include "platform/posix/device_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/port_config.h"

namespace kestrova::platform {
namespace {

// More than any list of ports needs: a larger file is not a configuration.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

// The text of the configuration file, or why it has none.
struct ConfigText {
  enum class Outcome { kMissing, kRead, kUnreadable };
  Outcome outcome = Outcome::kMissing;
  std::string text;
  int line = 0;        // kUnreadable: the line at which reading stopped
  std::string reason;  // kUnreadable
};

ConfigText ReadConfig(const char* path) {
  ConfigText config;
  // Non-blocking, so that a FIFO cannot hold the opening of the port.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return config;
    config.outcome = ConfigText::Outcome::kUnreadable;
    config.line = 1;
    config.reason = std::string("cannot be read: ") + std::strerror(errno);
    return config;
  }
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || config.text.size() + static_cast<std::size_t>(n) > kMaxConfigBytes) {
      config.outcome = ConfigText::Outcome::kUnreadable;
      config.line = 1;
      for (char c : config.text) config.line += c == '\n';
      config.reason = n < 0 ? std::string("cannot be read: ") + std::strerror(errno)
                            : "longer than " + std::to_string(kMaxConfigBytes) + " bytes";
      config.text.clear();
      break;
    }
    if (n == 0) {
      config.outcome = ConfigText::Outcome::kRead;
      break;
    }
    config.text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return config;
}

std::string FaultLine(const char* file, int line, const std::string& what) {
  return std::string(file) + ":" + std::to_string(line) + ": " + what;
}

}  // namespace

int PortNumberOf(const char* port_name) {
  const char* p = port_name;
  if (std::strlen(p) < 4) return 0;
  if ((p[0] | 0x20) != 'c' || (p[1] | 0x20) != 'o' || (p[2] | 0x20) != 'm') return 0;
  p += 3;
  if (*p < '1' || *p > '9') return 0;
  int number = 0;
  while (*p >= '0' && *p <= '9') {
    number = number * 10 + (*p - '0');
    if (number > 255) return 0;
    ++p;
  }
  if (*p == ':') ++p;
  return *p == '\0' ? number : 0;
}

const char* ConfigFilePath() {
  const char* named = std::getenv("KESTROVA_CONFIG");
  return named != nullptr && named[0] != '\0' ? named : "/etc/kestrova-lph330t.conf";
}

DeviceChoice ChooseDevice(const char* port_name) {
  DeviceChoice choice;
  if (port_name[0] == '/') {
    choice.path = port_name;
    choice.origin = "named as a path";
    return choice;
  }
  // The programs name their port as Windows does, "com1:" (programs/), and
  // the serial unit hands that text on unchanged: it is written once against
  // the Windows communications calls, where the text is the device and
  // nothing parses it. Here, standing in for those calls, the number is read
  // back out of it, because on Linux the number does not name a device by
  // itself: KESTROVA_COMN, the configuration file's line for COMN or
  // /dev/ttyS<N-1> do, in that order.
  const int number = PortNumberOf(port_name);
  if (number == 0) {
    choice.origin = "none: not a port name";
    return choice;
  }
  const std::string port = "COM" + std::to_string(number);
  const std::string variable = "KESTROVA_" + port;
  const char* mapped = std::getenv(variable.c_str());
  if (mapped != nullptr && mapped[0] != '\0') {
    choice.path = mapped;
    choice.origin = variable;
    return choice;
  }
  const char* file = ConfigFilePath();
  ConfigText config = ReadConfig(file);
  if (config.outcome == ConfigText::Outcome::kUnreadable) {
    choice.config_fault = FaultLine(file, config.line, config.reason);
  } else if (config.outcome == ConfigText::Outcome::kRead) {
    PortConfigLookup lookup = LookUpPort(config.text, number);
    switch (lookup.outcome) {
      case PortConfigLookup::Outcome::kFound:
        choice.path = lookup.device;
        choice.origin = std::string(file) + " line " + std::to_string(lookup.line);
        return choice;
      case PortConfigLookup::Outcome::kFault:
        choice.config_fault = FaultLine(file, lookup.line, lookup.fault);
        break;
      case PortConfigLookup::Outcome::kNoEntry: break;
    }
  }
  if (!choice.config_fault.empty()) {
    choice.origin = "none: " + choice.config_fault;
    return choice;
  }
  choice.path = "/dev/ttyS" + std::to_string(number - 1);
  choice.origin =
      "the default of " + port + "; " +
      (config.outcome == ConfigText::Outcome::kMissing ? std::string("no file ") + file
                                                       : "no line for " + port + " in " + file);
  return choice;
}

}  // namespace kestrova::platform
