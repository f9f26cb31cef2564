// The wait of the reply loop, kept apart so that a benchmark can link the
// program with a polling variant instead.

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "platform/serial.h"

namespace kestrova::platform {
namespace {

std::uint64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace

void WaitForInput(Handle port, std::uint32_t timeout_ms) {
  std::uint64_t deadline = MonotonicMs() + timeout_ms;
  int fd = port < 0 || port > 0x7FFFFFFF ? -1 : static_cast<int>(port);
  for (;;) {
    std::uint64_t now = MonotonicMs();
    int left = now >= deadline ? 0 : static_cast<int>(deadline - now);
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
    now = MonotonicMs();
    left = now >= deadline ? 0 : static_cast<int>(deadline - now);
    timespec rest = {left / 1000, (left % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
    return;
  }
}

}  // namespace kestrova::platform
