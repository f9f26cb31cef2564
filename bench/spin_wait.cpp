// SPDX-License-Identifier: MIT
// Reference variant for the benchmark: the reply loop polls the port in a
// tight loop, without sleeping between polls.

#include "platform/serial.h"

namespace kestrova::platform {

void WaitForInput(Port&, std::uint32_t) {}

}  // namespace kestrova::platform
