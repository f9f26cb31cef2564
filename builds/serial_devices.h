// SPDX-License-Identifier: MIT
#ifndef KESTROVA_BUILDS_SERIAL_DEVICES_H_
#define KESTROVA_BUILDS_SERIAL_DEVICES_H_

// The serial devices of a Linux machine, as the port finder tries them.

#include <string>
#include <vector>

namespace kestrova {

struct SerialDevice {
  std::string path;         // the device
  std::string stable_name;  // a link of serial/by-id that leads to it, or ""
};

// The serial devices under dev_dir (/dev on a running system): ttyS<n>,
// ttyUSB<n> and ttyACM<n>, each kind in the order of its numbers, then the
// devices that a link of dev_dir/serial/by-id leads to and that are not
// among them yet. Each device comes once, however many names lead to it; a
// link of serial/by-id that leads to a device gives it its stable name.
std::vector<SerialDevice> SerialDevices(const std::string& dev_dir);

}  // namespace kestrova

#endif  // KESTROVA_BUILDS_SERIAL_DEVICES_H_
