// SPDX-License-Identifier: MIT
#ifndef KESTROVA_PLATFORM_POSIX_DEVICE_PATH_H_
#define KESTROVA_PLATFORM_POSIX_DEVICE_PATH_H_

// Which terminal device a Windows port name stands for on a POSIX system.

#include <string>

namespace kestrova::platform {

// N of a port name "comN:" in any case, the colon optional, N from 1 to 255;
// 0 for any other name.
int PortNumberOf(const char* port_name);

// The configuration file of the machine's ports: the file that
// KESTROVA_CONFIG names when it is set and not empty, else
// /etc/kestrova-lph330t.conf.
const char* ConfigFilePath();

// The device chosen for a port name, and where the choice came from.
struct DeviceChoice {
  std::string path;    // the device to open; empty when there is none
  std::string origin;  // where the path came from, or why there is none, in words
  // The fault of the configuration file, as one line "<file>:<line>: <what>";
  // empty when it has none or was not read.
  std::string config_fault;
};

// The device of a port name. A name that begins with "/" is the device's own
// path. For port N ("comN:"): the path in KESTROVA_COMN when it is set and not
// empty; else the one that the configuration file gives COMN; else
// /dev/ttyS<N-1>, as Linux numbers its serial ports. The file is read only
// when the variable does not decide; one that does not exist is no fault, but
// one that cannot be read or that holds a faulty line leaves the port without
// a device. Any other name has none either.
DeviceChoice ChooseDevice(const char* port_name);

}  // namespace kestrova::platform

#endif  // KESTROVA_PLATFORM_POSIX_DEVICE_PATH_H_
