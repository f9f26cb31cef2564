// SPDX-License-Identifier: MIT
// The serial ports of a Linux machine: its serial devices by their paths
// (serial_devices.h).

#include <unistd.h>

#include "platform/posix/serial_devices.h"
#include "platform/serial_ports.h"

namespace kestrova::platform {
namespace {

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// The device a path leads to, or the path itself when it leads nowhere.
std::string Identity(const std::string& path) {
  std::string real = posix::RealPath(path);
  return real.empty() ? path : real;
}

}  // namespace

std::vector<SerialPort> MachineSerialPorts() {
  const posix::SystemView view = posix::SystemViewOfEnvironment();
  std::vector<SerialPort> ports;
  for (const posix::SerialDevice& device : posix::ScannedDevices(view)) {
    ports.push_back({device.path, device.path, device.stable_name, Identity(device.path),
                     posix::BusyReason(view, device.path)});
  }
  return ports;
}

SerialPort NamedSerialPort(const std::string& name, std::string* openers) {
  // A relative name is shown as an absolute path, as the configuration file
  // needs it.
  std::string device = Absolute(name);
  const posix::SystemView view = posix::SystemViewOfEnvironment();
  // A console is said first: the query would go to the kernel's messages or
  // to a login.
  std::string console = posix::IsConsole(view, device) ? "the machine's console" : "";
  std::string others = posix::OpenersText(posix::OpenersOf(view, device));
  *openers = console + (!console.empty() && !others.empty() ? "; " : "") + others;
  return {device, device, "", Identity(device), ""};
}

std::string HolderOf(const SerialPort& port) {
  return posix::BusyReason(posix::SystemViewOfEnvironment(), port.device);
}

}  // namespace kestrova::platform
