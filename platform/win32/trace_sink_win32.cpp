// SPDX-License-Identifier: MIT
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "trace/trace_sink.h"

namespace kestrova::trace::sink {
namespace {

// Appends trace bytes to the file that an environment variable names, and supplies the clocks,
// process id and program path. Open sets the shared g_file once the file is accepted, Append
// writes to it and Close resets it. While it is invalid Append and Close do nothing, so both may
// follow a failed Open.
HANDLE g_file = INVALID_HANDLE_VALUE;

bool SameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION first, second;
  if (a == nullptr || a == INVALID_HANDLE_VALUE || b == nullptr || b == INVALID_HANDLE_VALUE) {
    return false;
  }
  if (!GetFileInformationByHandle(a, &first) || !GetFileInformationByHandle(b, &second)) {
    return false;
  }
  return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

}  // namespace

bool Open() {
  char path[1024];
  DWORD n = GetEnvironmentVariableA("KESTROVA_TRACE", path, sizeof path);
  // Zero covers an unset or empty variable; sizeof path or more means that the value did not fit.
  if (n == 0 || n >= sizeof path) return false;
  // Appending only: each write lands at the end, whoever else appends. The
  // handle is not inherited.
  HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // File identity is compared, not spelling, so trace bytes do not mix with output redirected to
  // the same file.
  if (SameFile(file, GetStdHandle(STD_OUTPUT_HANDLE))) {
    CloseHandle(file);
    return false;
  }
  g_file = file;
  return true;
}

void Append(const char* bytes, std::size_t count) {
  if (g_file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(g_file, bytes, static_cast<DWORD>(count), &written, nullptr);
}

void Close() {
  if (g_file != INVALID_HANDLE_VALUE) CloseHandle(g_file);
  g_file = INVALID_HANDLE_VALUE;
}

std::uint64_t MonotonicMicroseconds() {
  LARGE_INTEGER count, frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  std::uint64_t ticks = static_cast<std::uint64_t>(count.QuadPart);
  std::uint64_t per_second = static_cast<std::uint64_t>(frequency.QuadPart);
  // Multiplying all the ticks first would overflow 64 bits after about 21 days at 10 MHz. Split,
  // 25000000 ticks give 2 * 1000000 + 500000 = 2500000.
  return ticks / per_second * 1000000u + ticks % per_second * 1000000u / per_second;
}

void WallClockUtc(char (&text)[25]) {
  SYSTEMTIME utc;
  GetSystemTime(&utc);
  // Formatted wide enough for any field value, then cut to the 24 bytes that
  // real dates take.
  char wide[80];
  std::snprintf(wide, sizeof wide, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", utc.wYear, utc.wMonth,
                utc.wDay, utc.wHour, utc.wMinute, utc.wSecond, utc.wMilliseconds);
  std::memcpy(text, wide, sizeof text - 1);
  text[sizeof text - 1] = '\0';
}

unsigned long ProcessId() { return GetCurrentProcessId(); }

const char* ProgramPath() {
  static char path[MAX_PATH + 1];
  if (path[0] == '\0') {
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A path cut short returns MAX_PATH, which the spare byte allows for; a failure returns 0, and
    // the next call tries again.
    path[n <= MAX_PATH ? n : MAX_PATH] = '\0';
  }
  return path;
}

}  // namespace kestrova::trace::sink
