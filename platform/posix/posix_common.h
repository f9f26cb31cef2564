// SPDX-License-Identifier: MIT
#ifndef KESTROVA_PLATFORM_POSIX_POSIX_COMMON_H_
#define KESTROVA_PLATFORM_POSIX_POSIX_COMMON_H_

// Pieces shared by the POSIX stand-ins: the descriptor behind a handle, the
// monotonic millisecond clock that deadlines are measured on, and a write
// that goes on until every byte is out.

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "platform/serial.h"
#include "platform/write_all.h"

namespace kestrova::platform::posix {

// The descriptor of a handle; -1 (which poll ignores) for an invalid one.
inline int DescriptorOf(Handle port) {
  return port < 0 || port > 0x7FFFFFFF ? -1 : static_cast<int>(port);
}

inline std::uint64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

// Writes the bytes to a descriptor, as many calls as it takes; a call that a
// signal broke off is made again. Makes system calls only, so a signal
// handler may call it too.
inline WriteEnd WriteAll(int fd, const char* bytes, std::size_t count) {
  return WriteAllBytes(bytes, count, [fd](const char* part, std::size_t size) -> std::ptrdiff_t {
    for (;;) {
      ssize_t n = write(fd, part, size);
      if (n >= 0 || errno != EINTR) return n;
    }
  });
}

// Milliseconds left until deadline_ms, never negative.
inline int MillisecondsLeft(std::uint64_t deadline_ms) {
  std::uint64_t now = MonotonicMs();
  return now >= deadline_ms ? 0 : static_cast<int>(deadline_ms - now);
}

}  // namespace kestrova::platform::posix

#endif  // KESTROVA_PLATFORM_POSIX_POSIX_COMMON_H_
