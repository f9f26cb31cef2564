// SPDX-License-Identifier: MIT
// Compiled once per deliverable with KESTROVA_PORT_DIGIT set to its port digit.
#include "programs/port_literals.h"

#ifndef KESTROVA_PORT_DIGIT
#error "KESTROVA_PORT_DIGIT must name the deliverable's serial port digit"
#endif

#define KESTROVA_TEXT_OF(x) #x
#define KESTROVA_DIGIT_TEXT(x) KESTROVA_TEXT_OF(x)
#define KESTROVA_DIGIT KESTROVA_DIGIT_TEXT(KESTROVA_PORT_DIGIT)

static_assert(sizeof(KESTROVA_DIGIT) == 2, "the port is named by one digit");

namespace kestrova::programs {

// The port name is the Windows name of the port, "com1:", on every system.
// On Windows it is the device that the serial unit opens, as it is. On Linux
// the platform reads the digit back out of it to find the device
// (platform/posix/device_path.cpp), as the user may map each port to any
// device there.
//
// 0xE9 is "é" and 0xE8 "è" in Windows-1252; the literal is split after each
// escape so that no following letter is read as a hexadecimal digit.
const Deliverable kDeliverable = {
    "com" KESTROVA_DIGIT ":",
    "LPH330T en Com" KESTROVA_DIGIT ":",
    "pilote ex\xE9"
    "cutable pour pHm\xE8"
    "tre Tacussel LPH330T en Com" KESTROVA_DIGIT ":, Halvorine, 26 nov 07",
};

}  // namespace kestrova::programs
