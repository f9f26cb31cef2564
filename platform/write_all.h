// SPDX-License-Identifier: MIT
#ifndef KESTROVA_PLATFORM_WRITE_ALL_H_
#define KESTROVA_PLATFORM_WRITE_ALL_H_

// The loop that writes bytes until every one is out, for every system. A
// system's write call may take fewer bytes than it is given (a pipe that is
// nearly full, a console, a signal that comes between); only that call
// differs between the systems, and each passes its own.

#include <cstddef>
#include <cstdint>

namespace kestrova::platform {

// How a WriteAllBytes ended.
enum class WriteEnd : std::uint8_t {
  kAll,             // every byte was written
  kFailed,          // a write call failed; the system keeps why (errno, GetLastError)
  kNothingWritten,  // a write call took none of the bytes, which no further call would change
};

// Writes `count` bytes by calls of write_some(bytes, count), which writes the
// first of them and returns how many (a std::ptrdiff_t): 0 when it wrote none,
// less than 0 when it failed. Calls nothing else, so where write_some makes
// only system calls a signal handler may call this too.
template <typename WriteSome>
WriteEnd WriteAllBytes(const char* bytes, std::size_t count, WriteSome write_some) {
  while (count > 0) {
    const std::ptrdiff_t n = write_some(bytes, count);
    if (n < 0) return WriteEnd::kFailed;
    if (n == 0) return WriteEnd::kNothingWritten;
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  return WriteEnd::kAll;
}

}  // namespace kestrova::platform

#endif  // KESTROVA_PLATFORM_WRITE_ALL_H_
