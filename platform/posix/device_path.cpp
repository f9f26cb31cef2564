#include "platform/posix/device_path.h"

#include <cstdlib>
#include <cstring>

namespace kestrova::platform {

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

std::string DevicePathFor(const char* port_name) {
  const int number = PortNumberOf(port_name);
  if (number == 0) return std::string();
  const std::string variable = "KESTROVA_COM" + std::to_string(number);
  const char* mapped = std::getenv(variable.c_str());
  if (mapped != nullptr && mapped[0] != '\0') return mapped;
  return "/dev/ttyS" + std::to_string(number - 1);
}

}  // namespace kestrova::platform
