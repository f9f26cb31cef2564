// SPDX-License-Identifier: MIT
#ifndef KESTROVA_PROGRAMS_PORT_LITERALS_H_
#define KESTROVA_PROGRAMS_PORT_LITERALS_H_

#include "frontend/dispatcher.h"

namespace kestrova::programs {

// The literals of this program, formed from its port digit when it is built.
extern const Deliverable kDeliverable;

}  // namespace kestrova::programs

#endif  // KESTROVA_PROGRAMS_PORT_LITERALS_H_
