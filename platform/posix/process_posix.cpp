// SPDX-License-Identifier: MIT
#include <locale.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/posix_common.h"
#include "platform/process.h"
#include "platform/write_all.h"

// Start of the program image, placed by the linker.
extern "C" char __executable_start;

namespace kestrova::platform {

void PrepareProcess() {
  // A reader that went away must not end the run: the line is simply lost.
  signal(SIGPIPE, SIG_IGN);
}

const char* RawCommandLine() { return nullptr; }

char UserDecimalMark() {
  // The numeric category as the environment selects it (LC_ALL, LC_NUMERIC,
  // LANG), then its decimal point. setlocale rather than newlocale: the static
  // C library answers the latter with the "C" separator. The process goes back
  // to "C" afterwards.
  if (setlocale(LC_NUMERIC, "") == nullptr) return '.';
  const char* point = localeconv()->decimal_point;
  char mark = point != nullptr && point[0] != '\0' && point[1] == '\0' ? point[0] : '.';
  setlocale(LC_NUMERIC, "C");
  return mark;
}

void WriteStandardOutput(const char* bytes, std::size_t count) {
  posix::WriteAll(STDOUT_FILENO, bytes, count);
}

const char* WriteAllToStandardOutput(const char* bytes, std::size_t count) {
  switch (posix::WriteAll(STDOUT_FILENO, bytes, count)) {
    case WriteEnd::kAll: return nullptr;
    case WriteEnd::kFailed: return std::strerror(errno);
    case WriteEnd::kNothingWritten: return "nothing was written";
  }
  return nullptr;
}

const char* ProgramFileName() {
  static char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

void OfferFailureToDebugger(std::uintptr_t) {}

std::uintptr_t CodeOffset(std::uintptr_t code_address) {
  std::uintptr_t base = reinterpret_cast<std::uintptr_t>(&__executable_start);
  return code_address >= base ? code_address - base : 0;
}

}  // namespace kestrova::platform
