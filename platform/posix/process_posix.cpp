// SPDX-License-Identifier: MIT
#include <locale.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/numeric_locale.h"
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

namespace {

// The C library's own answer: the numeric category as the environment selects
// it, then its decimal point. setlocale rather than newlocale: the static C
// library answers the latter with the "C" separator. The process goes back to
// "C" afterwards.
char LibraryDecimalMark() {
  if (setlocale(LC_NUMERIC, "") == nullptr) return '.';
  char mark = posix::OneByteMark(localeconv()->decimal_point);
  setlocale(LC_NUMERIC, "C");
  return mark;
}

}  // namespace

char UserDecimalMark() {
  const char* name = posix::NumericLocaleName();
  // Built into the C library: nothing to read.
  if (std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0) return '.';
  // The C library looks in its archive first, unless LOCPATH names directories
  // of locales instead; a name with a '/' is a path. Where the archive holds
  // the name, a few reads of it give the same answer as the whole lookup.
  const char* locpath = std::getenv("LOCPATH");
  if ((locpath == nullptr || locpath[0] == '\0') && std::strchr(name, '/') == nullptr &&
      std::strcmp(name, "..") != 0) {
    char point[16];
    if (posix::ArchiveDecimalPoint(posix::kLocaleArchive, name, point, sizeof point)) {
      return posix::OneByteMark(point);
    }
  }
  // Anything else (aliases, locale directories, character set checks) the C
  // library decides itself.
  return LibraryDecimalMark();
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
