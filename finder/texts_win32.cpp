// SPDX-License-Identifier: MIT
// The port finder on Windows: COM ports by their names, and the program that
// reads the port the meter answers on.

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "builds/probe_ports.h"

#ifndef KESTROVA_PROGRAM_DIGITS
#error "KESTROVA_PROGRAM_DIGITS must list the port digits of the programs, e.g. \"1345\""
#endif

namespace kestrova::probe {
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
Port PortOf(const std::string& name) {
  unsigned n = ComNumber(name);
  if (n != 0) {
    std::string device = "COM" + std::to_string(n);
    std::string open = n < 10 ? "com" + std::to_string(n) + ":" : "\\\\.\\" + device;
    return {device, open, "", device, ""};
  }
  if (name.compare(0, 4, "\\\\.\\") == 0) return {name, name, "", Upper(name.substr(4)), ""};
  return {name, "\\\\.\\" + name, "", Upper(name), ""};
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

// The digit of the program that reads the port, or 0 when none does.
unsigned ProgramDigit(const std::string& device) {
  unsigned n = ComNumber(device);
  if (n == 0 || n > 9) return 0;
  return std::string(KESTROVA_PROGRAM_DIGITS).find(static_cast<char>('0' + n)) != std::string::npos
             ? n
             : 0;
}

// "COM1, COM3, COM4 and COM5".
std::string ReadPorts() {
  std::string digits = KESTROVA_PROGRAM_DIGITS;
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0) text += i + 1 == digits.size() ? " and " : ", ";
    text += "COM";
    text += digits[i];
  }
  return text;
}

}  // namespace

std::string WithLineEnds(const std::string& text) {
  // Text for Windows: CR LF, as the programs end their result lines.
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

const char kFinderName[] = "kestrova_meter_probe";

const char kUsage[] =
    "usage: kestrova_meter_probe [--json] [--timeout MS] [PORT...]\n"
    "\n"
    "Finds the COM port of the pH/mV meter. Opens each port as the programs\n"
    "kestrova_lph330t_N.exe open theirs (the same line settings, and never a\n"
    "port that another program holds), sends the meter's query and waits for\n"
    "the reply. With no PORT it tries every COM port of the machine, as the\n"
    "registry lists them (HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM). Ports are\n"
    "tried in parallel, 16 at a time.\n"
    "\n"
    "Prints a table of the ports with their status (meter, silent, busy,\n"
    "unopenable: REASON, or other: REPLY) and the pH and mV read, then the\n"
    "program that reads the meter's port.\n"
    "\n"
    "options:\n"
    "  --json        print a JSON array of objects with the keys device, status,\n"
    "                reason, ph, mv and reply instead\n"
    "  --timeout MS  wait up to MS milliseconds for each reply, 0 to 65535\n"
    "                (default 1000, as the programs)\n"
    "  --help        show this text\n"
    "\n"
    "Exit code: 0 when at least one meter answered, 1 when none did, 2 for a\n"
    "usage error, 3 when the output could not be written.\n";

std::vector<Port> MachinePorts() {
  std::vector<std::string> names = RegistryPorts();
  if (names.empty()) names = DosDevicePorts();
  std::vector<Port> ports;
  for (const std::string& name : names) {
    Port port = PortOf(name);
    bool seen = std::any_of(ports.begin(), ports.end(),
                            [&](const Port& p) { return p.identity == port.identity; });
    if (!seen) ports.push_back(port);
  }
  // COM ports in the order of their numbers, then any others by name.
  std::stable_sort(ports.begin(), ports.end(), [](const Port& a, const Port& b) {
    unsigned na = ComNumber(a.device), nb = ComNumber(b.device);
    if ((na == 0) != (nb == 0)) return na != 0;
    return na != 0 ? na < nb : a.identity < b.identity;
  });
  return ports;
}

Port NamedPort(const std::string& word) {
  std::string name = word;
  // "COM4:" as the programs name their port.
  if (!name.empty() && name.back() == ':' && ComNumber(name.substr(0, name.size() - 1)) != 0) {
    name.pop_back();
  }
  return PortOf(name);
}

// A port that Windows refuses to share says nothing of who holds it.
std::string HolderOf(const Port&) { return ""; }

std::string Advice(const std::vector<Row>& rows, const std::vector<Port>&) {
  const Row* first = FirstMeter(rows);
  if (first == nullptr) return "# no meter answered\n";
  for (const Row& row : rows) {
    if (row.status != Status::kMeter) continue;
    if (unsigned digit = ProgramDigit(row.device)) {
      return "# the program for " + row.device + ":\nkestrova_lph330t_" + std::to_string(digit) +
             ".exe\n";
    }
  }
  return "# the meter answers on " + ShownName(first->device) +
         ", which none of the programs reads:\n# they read " + ReadPorts() +
         ". Give the port one of those numbers (Device Manager,\n"
         "# the port's Properties, Port Settings, Advanced), or plug the meter into one.\n";
}

}  // namespace kestrova::probe
