// SPDX-License-Identifier: MIT
#ifndef KESTROVA_BUILDS_PORT_LITERALS_H_
#define KESTROVA_BUILDS_PORT_LITERALS_H_

#include "frontend/dispatcher.h"

namespace kestrova::builds {

// The literals of this program, formed from its port digit when it is built.
extern const Deliverable kDeliverable;

}  // namespace kestrova::builds

#endif  // KESTROVA_BUILDS_PORT_LITERALS_H_
