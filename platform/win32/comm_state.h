// SPDX-License-Identifier: MIT
#ifndef KESTROVA_PLATFORM_WIN32_COMM_STATE_H_
#define KESTROVA_PLATFORM_WIN32_COMM_STATE_H_

#include <windows.h>

namespace kestrova::platform {

// A port's line settings as Windows keeps them: the device control block.
struct CommState {
  DCB dcb;
};

}  // namespace kestrova::platform

#endif  // KESTROVA_PLATFORM_WIN32_COMM_STATE_H_
