// SPDX-License-Identifier: MIT
#ifndef KESTROVA_PLATFORM_SERIAL_PORTS_H_
#define KESTROVA_PLATFORM_SERIAL_PORTS_H_

// The serial ports of the machine, as the port finder lists, names and tries
// them. One interface, one implementation per platform:
// posix/serial_ports_posix.cpp (the devices under /dev, and who holds them)
// and win32/serial_ports_win32.cpp (the COM ports that the registry lists).

#include <string>
#include <vector>

namespace kestrova::platform {

struct SerialPort {
  std::string device;       // as a table shows it: a path, or "COM4"
  std::string open_name;    // as the serial unit opens it
  std::string stable_name;  // a better name for the advice, or ""
  std::string identity;     // the same for two names of one port
  std::string left_alone;   // why the scan does not try it (a holder), or ""
  unsigned com_number = 0;  // the n of a Windows port COM<n>, or 0
};

// Every serial port of the machine, each once, in the order a table lists
// them. Linux: /dev/ttyS*, ttyUSB* and ttyACM* and the devices of
// /dev/serial/by-id, but for the ttyS* with no UART behind them; those that
// another process holds are left alone. Windows: the COM ports of the
// registry's HARDWARE\DEVICEMAP\SERIALCOMM, or where it lists none every DOS
// device named COM<n>; COM ports by their numbers, then the others by name.
std::vector<SerialPort> MachineSerialPorts();

// The port of a name given on the command line: a device path (a relative
// one made absolute), or a Windows port name ("COM4", "com4:", "\\.\COM12").
// It is tried whoever holds it; *openers says in words who else uses it, where
// the system tells ("" otherwise): on Linux, that it is a console of the
// machine, and which other processes have it open.
SerialPort NamedSerialPort(const std::string& name, std::string* openers);

// Who holds a port that a try found busy, where the system tells, or "".
std::string HolderOf(const SerialPort& port);

}  // namespace kestrova::platform

#endif  // KESTROVA_PLATFORM_SERIAL_PORTS_H_
