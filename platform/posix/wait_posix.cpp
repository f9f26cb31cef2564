// SPDX-License-Identifier: MIT
// The wait of the reply loop, kept apart so that a benchmark can link the
// program with a polling variant instead.

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "platform/posix/posix_common.h"
#include "platform/serial.h"

namespace kestrova::platform {

using posix::MillisecondsLeft;
using posix::MonotonicMs;

void WaitForInput(Port& port, std::uint32_t timeout_ms) {
  std::uint64_t deadline = MonotonicMs() + timeout_ms;
  int fd = posix::DescriptorOf(port.handle);
  for (;;) {
    int left = MillisecondsLeft(deadline);
    if (left == 0) return;
    pollfd p = {fd, POLLIN, 0};
    // A negative descriptor is ignored by poll, which then just sleeps.
    int n = poll(&p, 1, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A hung-up terminal reports POLLIN too, yet only end of file is left in it.
    if ((p.revents & POLLIN) && !(p.revents & (POLLHUP | POLLERR | POLLNVAL))) return;
    // Hung up or failed: nothing will arrive, so sleep out what is left of
    // the time-out instead of returning at once into another poll.
    left = MillisecondsLeft(deadline);
    timespec rest = {left / 1000, (left % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
    return;
  }
}

}  // namespace kestrova::platform
