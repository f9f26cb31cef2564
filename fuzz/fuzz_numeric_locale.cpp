// SPDX-License-Identifier: MIT
// The reader of the decimal point in a compiled locale archive, with both of
// its inputs from the fuzzer: the locale name (the bytes before the first NUL,
// as the environment can give up to any length) and the archive (the bytes
// after it). Whatever the two hold, the reader stays inside its buffers and
// the file, and a point it answers is a text of the archive that fits the
// caller's buffer.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/posix/numeric_locale.h"

namespace {

using kestrova::fuzz::Escaped;

// One file in memory for every run, rewritten with each archive.
int ArchiveFile() {
  static const int fd = memfd_create("kestrova-fuzz-archive", MFD_CLOEXEC);
  if (fd < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const std::size_t name_length = strnlen(bytes, size);
  // An exact-size copy of the name, so that reading past its end is caught.
  std::unique_ptr<char[]> name(new char[name_length + 1]);
  std::memcpy(name.get(), bytes, name_length);
  name[name_length] = '\0';
  const std::string archive = name_length < size
                                  ? std::string(bytes + name_length + 1, size - name_length - 1)
                                  : std::string();

  const int fd = ArchiveFile();
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, archive.data(), archive.size(), 0) != static_cast<ssize_t>(archive.size())) {
    std::perror("archive");
    std::abort();
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  // A buffer of the exact capacity given, so that a copy past it is caught.
  constexpr std::size_t kCapacity = 8;
  std::unique_ptr<char[]> point(new char[kCapacity]);
  const bool found = kestrova::platform::posix::ArchiveDecimalPoint(path.c_str(), name.get(),
                                                                    point.get(), kCapacity);
  const std::string shown = Escaped(std::string(name.get(), name_length));
  if (!found) return 0;
  const std::size_t point_length = strnlen(point.get(), kCapacity);
  FUZZ_CHECK(point_length < kCapacity, shown + ": the point has no NUL within the buffer");
  const std::string text(point.get(), point_length + 1);
  FUZZ_CHECK(archive.find(text) != std::string::npos,
             shown + ": the point " + Escaped(text) + " is not in the archive");
  FUZZ_CHECK(name_length <= 255, shown + ": a name longer than the C library takes was found");
  return 0;
}
