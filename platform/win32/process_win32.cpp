// SPDX-License-Identifier: MIT
#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/process.h"
#include "platform/win32/error_text.h"
#include "platform/write_all.h"

namespace kestrova::platform {

void PrepareProcess() {
  // Faults are reported by the program itself, never in a system dialog that
  // would hold the host application waiting.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

const char* RawCommandLine() { return GetCommandLineA(); }

char UserDecimalMark() {
  // A two-byte buffer: a separator of more than one byte makes the call fail.
  char buffer[2] = {0, 0};
  if (GetLocaleInfoA(GetThreadLocale(), LOCALE_SDECIMAL, buffer, sizeof buffer) == 0) return '.';
  return buffer[0] != '\0' ? buffer[0] : '.';
}

const char* WriteAllToStandardOutput(const char* bytes, std::size_t count) {
  static char why[256];
  // WriteFile on the handle itself: bytes pass unchanged, CR LF is never doubled.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return "there is no standard output";
  auto write_some = [out](const char* part, std::size_t size) -> std::ptrdiff_t {
    DWORD written = 0;
    DWORD chunk = size > 0x10000 ? 0x10000 : static_cast<DWORD>(size);
    if (!WriteFile(out, part, chunk, &written, nullptr)) return -1;
    return static_cast<std::ptrdiff_t>(written);
  };
  switch (WriteAllBytes(bytes, count, write_some)) {
    case WriteEnd::kAll: return nullptr;
    case WriteEnd::kFailed: win32::DescribeError(GetLastError(), why); return why;
    case WriteEnd::kNothingWritten: return "nothing was written";
  }
  return nullptr;
}

void WriteStandardOutput(const char* bytes, std::size_t count) {
  WriteAllToStandardOutput(bytes, count);
}

const char* ProgramFileName() {
  static char path[MAX_PATH + 1];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  path[n <= MAX_PATH ? n : MAX_PATH] = '\0';
  const char* slash = std::strrchr(path, '\\');
  return slash != nullptr ? slash + 1 : path;
}

void OfferFailureToDebugger(std::uintptr_t code_address) {
  // Asked without a debugger, the filter starts the system debugger or a crash
  // dialog and the report is lost; so only an attached debugger is asked.
  if (!IsDebuggerPresent()) return;
  constexpr DWORD kFailureCode = 0xE04B5354;  // an application-defined exception code
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = kFailureCode;
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = reinterpret_cast<void*>(code_address);
  CONTEXT context = {};
  RtlCaptureContext(&context);
  EXCEPTION_POINTERS pointers = {&record, &context};
  if (UnhandledExceptionFilter(&pointers) == EXCEPTION_CONTINUE_SEARCH) {
    RaiseException(kFailureCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  }
}

std::uintptr_t CodeOffset(std::uintptr_t code_address) {
  std::uintptr_t base = reinterpret_cast<std::uintptr_t>(GetModuleHandleA(nullptr));
  return code_address >= base ? code_address - base : 0;
}

}  // namespace kestrova::platform
