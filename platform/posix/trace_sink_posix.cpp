// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/posix_common.h"
#include "trace/trace_sink.h"

namespace kestrova::trace::sink {
namespace {

int g_fd = -1;

}  // namespace

bool Open() {
  const char* path = std::getenv("KESTROVA_TRACE");
  if (path == nullptr || path[0] == '\0') return false;
  // Non-blocking, so that neither a FIFO without a reader nor a full one can
  // hold the run: what cannot be written at once is lost.
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) return false;
  // A run started with a standard descriptor closed would get it for the
  // trace, and would later write its result line into the trace.
  if (fd <= STDERR_FILENO) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    if (moved < 0) return false;
    fd = moved;
  }
  struct stat trace_file, standard_output;
  if (fstat(STDOUT_FILENO, &standard_output) == 0 && fstat(fd, &trace_file) == 0 &&
      trace_file.st_dev == standard_output.st_dev && trace_file.st_ino == standard_output.st_ino) {
    close(fd);
    return false;
  }
  g_fd = fd;
  return true;
}

void Append(const char* bytes, std::size_t count) {
  if (g_fd >= 0) platform::posix::WriteAll(g_fd, bytes, count);
}

void Close() {
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
}

std::uint64_t MonotonicMicroseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

void WallClockUtc(char (&text)[25]) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc;
  gmtime_r(&now.tv_sec, &utc);
  // Formatted wide enough for any field value, then cut to the 24 bytes that
  // real dates take.
  char wide[80];
  std::snprintf(wide, sizeof wide, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(now.tv_nsec / 1000000));
  std::memcpy(text, wide, sizeof text - 1);
  text[sizeof text - 1] = '\0';
}

unsigned long ProcessId() { return static_cast<unsigned long>(getpid()); }

const char* ProgramPath() {
  static char path[4096];
  if (path[0] == '\0') {
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
  }
  return path;
}

}  // namespace kestrova::trace::sink
