// SPDX-License-Identifier: MIT
// The port finder's tries on Windows: each one the finder's own program,
// started again with the hidden argument kTryArgument, the handle of the
// shared storage (inherited) and the number of its slot.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/tries.h"
#include "platform/win32/error_text.h"

namespace kestrova::platform {
namespace {

constexpr char kTryArgument[] = "--kestrova-try-slot";
// The exit code of a try that the finder ended.
constexpr UINT kEndedExitCode = 0xE04B0001;

// The storage of this run's slots: one per process.
HANDLE g_mapping = nullptr;

struct Running {
  std::size_t index;
  HANDLE process;
  std::uint64_t started_ms;
  bool terminated;
};

std::string ErrorText(DWORD error) {
  char text[256];
  win32::DescribeError(error, text);
  return text;
}

std::uint64_t NowMs() { return GetTickCount64(); }

// The try of one slot in a process of its own, or nullptr (then *end says why).
HANDLE StartTry(std::size_t index, TryEnd* end) {
  char path[MAX_PATH + 1];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    end->detail = "the program's own file is not known";
    return nullptr;
  }
  path[n] = '\0';
  char command_line[MAX_PATH + 128];
  std::snprintf(command_line, sizeof command_line, "\"%s\" %s %llu %llu", path, kTryArgument,
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(g_mapping)),
                static_cast<unsigned long long>(index));
  // The try needs no input and prints nothing: it inherits standard error
  // alone of the finder's standard handles, and the storage's handle.
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = nullptr;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child = {};
  if (!CreateProcessA(path, command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &child)) {
    end->detail = ErrorText(GetLastError());
    return nullptr;
  }
  CloseHandle(child.hThread);
  return child.hProcess;
}

TryEnd EndOf(HANDLE process, bool terminated) {
  TryEnd end;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  end.code = code;
  if (terminated) {
    end.kind = TryEnd::Kind::kTimedOut;
  } else if (code >= 0xC0000000u) {
    // A fault ends a process with the exception's code as its exit code.
    end.kind = TryEnd::Kind::kCrashed;
  } else {
    end.kind = TryEnd::Kind::kExited;
  }
  return end;
}

bool ParseNumber(const char* text, std::uint64_t* value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  *value = std::strtoull(text, &end, 10);
  return *end == '\0';
}

}  // namespace

void* MakeSharedSlots(std::size_t size, std::string* why) {
  // Inheritable, so that each try reaches it by the same handle.
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  std::uint64_t bytes = size == 0 ? 1 : size;
  g_mapping =
      CreateFileMappingA(INVALID_HANDLE_VALUE, &inheritable, PAGE_READWRITE,
                         static_cast<DWORD>(bytes >> 32), static_cast<DWORD>(bytes), nullptr);
  if (g_mapping == nullptr) {
    *why = ErrorText(GetLastError());
    return nullptr;
  }
  void* view = MapViewOfFile(g_mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (view == nullptr) {
    *why = ErrorText(GetLastError());
    CloseHandle(g_mapping);
    g_mapping = nullptr;
  }
  return view;
}

void FreeSharedSlots(void* slots, std::size_t) {
  UnmapViewOfFile(slots);
  CloseHandle(g_mapping);
  g_mapping = nullptr;
}

std::vector<TryEnd> RunTries(void*, std::size_t, std::size_t count, std::size_t at_once,
                             std::uint64_t allowed_ms, std::uint64_t, TryWork) {
  std::vector<TryEnd> ends(count);
  // A wait takes at most MAXIMUM_WAIT_OBJECTS handles.
  if (at_once > MAXIMUM_WAIT_OBJECTS) at_once = MAXIMUM_WAIT_OBJECTS;
  std::vector<Running> running;
  std::size_t next = 0;
  for (;;) {
    while (running.size() < at_once && next < count) {
      HANDLE process = StartTry(next, &ends[next]);
      if (process != nullptr) running.push_back({next, process, NowMs(), false});
      ++next;
    }
    if (running.empty()) break;
    // Sleep until a try ends or the first one to outlast its time runs out.
    std::uint64_t now = NowMs();
    std::uint64_t wake = UINT64_MAX;
    for (Running& r : running) {
      if (r.terminated) continue;
      std::uint64_t deadline = r.started_ms + allowed_ms;
      if (now >= deadline) {
        // The system closes the handles of an ended process, the port's
        // among them: nothing of it stays taken.
        TerminateProcess(r.process, kEndedExitCode);
        r.terminated = true;
        continue;
      }
      if (deadline < wake) wake = deadline;
    }
    std::vector<HANDLE> handles;
    for (const Running& r : running) handles.push_back(r.process);
    DWORD wait_ms = wake == UINT64_MAX ? INFINITE : static_cast<DWORD>(wake > now ? wake - now : 0);
    DWORD got =
        WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, wait_ms);
    if (got < WAIT_OBJECT_0 + handles.size()) {
      Running& r = running[got - WAIT_OBJECT_0];
      ends[r.index] = EndOf(r.process, r.terminated);
      CloseHandle(r.process);
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(got - WAIT_OBJECT_0));
    } else if (got == WAIT_FAILED) {
      Sleep(10);
    }
  }
  return ends;
}

bool RunAsTry(int argc, char** argv, std::size_t slot_size, TryWork work) {
  if (argc != 4 || std::strcmp(argv[1], kTryArgument) != 0) return false;
  std::uint64_t handle = 0;
  std::uint64_t index = 0;
  if (!ParseNumber(argv[2], &handle) || !ParseNumber(argv[3], &index)) ExitProcess(2);
  HANDLE mapping = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle));
  char* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (view == nullptr) ExitProcess(2);
  work(view + index * slot_size);
  UnmapViewOfFile(view);
  return true;
}

}  // namespace kestrova::platform
