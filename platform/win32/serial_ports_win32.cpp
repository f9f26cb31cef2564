// SPDX-License-Identifier: MIT
// The serial ports of a Windows machine: COM ports by their names, as the
// registry lists them.

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/serial_ports.h"

namespace kestrova::platform {
namespace {

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The number of a name "COM<n>" (n from 1 to 255, no leading zero), or 0.
unsigned ComNumber(const std::string& name) {
  std::string upper = Upper(name);
  if (upper.size() < 4 || upper.size() > 6 || upper.compare(0, 3, "COM") != 0) return 0;
  std::string digits = upper.substr(3);
  if (digits[0] == '0' || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  unsigned n = static_cast<unsigned>(std::stoul(digits));
  return n <= 255 ? n : 0;
}

// A port by its name: COM1 to COM9 opened as the programs open theirs
// ("com4:"); from COM10 up, and any other name, only the device namespace
// (\\.\COM12) finds them.
SerialPort PortOf(const std::string& name) {
  unsigned n = ComNumber(name);
  if (n != 0) {
    std::string device = "COM" + std::to_string(n);
    std::string open = n < 10 ? "com" + std::to_string(n) + ":" : "\\\\.\\" + device;
    return {device, open, "", device, "", n};
  }
  if (name.compare(0, 4, "\\\\.\\") == 0) return {name, name, "", Upper(name.substr(4)), "", 0};
  return {name, "\\\\.\\" + name, "", Upper(name), "", 0};
}

// The names of the values of HARDWARE\DEVICEMAP\SERIALCOMM are the drivers'
// devices; their data are the port names.
std::vector<std::string> RegistryPorts() {
  std::vector<std::string> names;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return names;
  }
  for (DWORD i = 0;; ++i) {
    char value_name[256];
    DWORD value_name_size = sizeof value_name;
    BYTE data[256];
    DWORD data_size = sizeof data - 1;
    DWORD type = 0;
    LONG result =
        RegEnumValueA(key, i, value_name, &value_name_size, nullptr, &type, data, &data_size);
    if (result == ERROR_NO_MORE_ITEMS) break;
    if (result != ERROR_SUCCESS || type != REG_SZ) continue;
    data[data_size] = 0;
    std::string name(reinterpret_cast<const char*>(data));
    while (!name.empty() && name.back() == '\0') name.pop_back();
    if (!name.empty()) names.push_back(name);
  }
  RegCloseKey(key);
  return names;
}

// Every device name the system knows that is a COM port.
std::vector<std::string> DosDevicePorts() {
  std::vector<std::string> names;
  std::vector<char> buffer(65536);
  for (;;) {
    DWORD n = QueryDosDeviceA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n != 0) {
      for (const char* p = buffer.data(); *p != '\0'; p += std::strlen(p) + 1) {
        if (ComNumber(p) != 0) names.push_back(p);
      }
      return names;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() > (1u << 24)) return names;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::vector<SerialPort> MachineSerialPorts() {
  std::vector<std::string> names = RegistryPorts();
  if (names.empty()) names = DosDevicePorts();
  std::vector<SerialPort> ports;
  for (const std::string& name : names) {
    SerialPort port = PortOf(name);
    bool seen = std::any_of(ports.begin(), ports.end(),
                            [&](const SerialPort& p) { return p.identity == port.identity; });
    if (!seen) ports.push_back(port);
  }
  // COM ports in the order of their numbers, then any others by name.
  std::stable_sort(ports.begin(), ports.end(), [](const SerialPort& a, const SerialPort& b) {
    unsigned na = a.com_number, nb = b.com_number;
    if ((na == 0) != (nb == 0)) return na != 0;
    return na != 0 ? na < nb : a.identity < b.identity;
  });
  return ports;
}

SerialPort NamedSerialPort(const std::string& name, std::string* openers) {
  // Windows does not say who else has a port open.
  openers->clear();
  std::string port = name;
  // "COM4:" as the programs name their port.
  if (!port.empty() && port.back() == ':' && ComNumber(port.substr(0, port.size() - 1)) != 0) {
    port.pop_back();
  }
  return PortOf(port);
}

// A port that Windows refuses to share says nothing of who holds it.
std::string HolderOf(const SerialPort&) { return ""; }

}  // namespace kestrova::platform
