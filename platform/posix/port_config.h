// SPDX-License-Identifier: MIT
#ifndef KESTROVA_PLATFORM_POSIX_PORT_CONFIG_H_
#define KESTROVA_PLATFORM_POSIX_PORT_CONFIG_H_

// The configuration file that maps the COM ports of the whole machine to
// devices, for the programs that no environment reaches (a host application
// started from a desktop menu):
//
//   # the meter, on its USB adapter
//   COM1 = /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0
//
// One line "COM<n> = <device path>" per port, n from 1 to 255 ("com" in any
// case), blanks around "=" allowed; blank lines and lines that start with "#"
// are ignored. The device path is absolute and holds no blank. Lines end with
// LF or CR LF. Any other line, and a second line for one port, is a fault of
// the whole file: a driver never guesses which device was meant. The fault
// names what an editor may have left: a UTF-8 byte-order mark at the start, a
// NUL byte, a CR that ends a line alone, a form feed outside a comment.

#include <string>
#include <string_view>

namespace kestrova::platform {

// What a configuration text says of one port.
struct PortConfigLookup {
  enum class Outcome { kNoEntry, kFound, kFault };
  Outcome outcome = Outcome::kNoEntry;
  std::string device;  // kFound: the device path
  int line = 0;        // kFound: the line of the entry; kFault: the faulty line
  std::string fault;   // kFault: what is wrong with that line
};

// Looks port `port_number` up in the text of a configuration file; the first
// faulty line of the text, wherever it is, makes the answer a fault.
PortConfigLookup LookUpPort(std::string_view text, int port_number);

}  // namespace kestrova::platform

#endif  // KESTROVA_PLATFORM_POSIX_PORT_CONFIG_H_
