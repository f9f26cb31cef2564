#ifndef KESTROVA_PLATFORM_POSIX_DEVICE_PATH_H_
#define KESTROVA_PLATFORM_POSIX_DEVICE_PATH_H_

// Which terminal device a Windows port name stands for on a POSIX system.

#include <string>

namespace kestrova::platform {

// N of a port name "comN:" in any case, the colon optional, N from 1 to 255;
// 0 for any other name.
int PortNumberOf(const char* port_name);

// The device of port N: the path in the environment variable KESTROVA_COMN
// when it is set and not empty, else /dev/ttyS<N-1>, as Linux numbers its
// serial ports. Empty for a name that is no port name.
std::string DevicePathFor(const char* port_name);

}  // namespace kestrova::platform

#endif  // KESTROVA_PLATFORM_POSIX_DEVICE_PATH_H_
