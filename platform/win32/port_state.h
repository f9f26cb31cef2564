// SPDX-License-Identifier: MIT
#ifndef KESTROVA_PLATFORM_WIN32_PORT_STATE_H_
#define KESTROVA_PLATFORM_WIN32_PORT_STATE_H_

namespace kestrova::platform {

// What the Windows calls keep for one opening besides what every platform
// keeps (serial.h, Port).
struct PortState {
  // A byte that a wait has already taken from the port (WaitForInput); it
  // counts as waiting and is the next byte read.
  bool have_early_byte = false;
  char early_byte = 0;
  // The port's name as the record of its exchanges knows it: the letters and
  // digits of the opened name, in capitals ("com3:" and "\\.\COM3" are COM3).
  char record_name[32] = "";
};

}  // namespace kestrova::platform

#endif  // KESTROVA_PLATFORM_WIN32_PORT_STATE_H_
