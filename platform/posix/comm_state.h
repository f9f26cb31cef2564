// SPDX-License-Identifier: MIT
#ifndef KESTROVA_PLATFORM_POSIX_COMM_STATE_H_
#define KESTROVA_PLATFORM_POSIX_COMM_STATE_H_

#include "platform/posix/line_definition.h"

namespace kestrova::platform {

// A port's line settings as the POSIX stand-in keeps them between reading,
// updating and applying: what a line definition can name. Everything else of
// the terminal (raw bytes, no flow control) is fixed when they are applied.
struct CommState {
  LineDefinition line;
};

}  // namespace kestrova::platform

#endif  // KESTROVA_PLATFORM_POSIX_COMM_STATE_H_
