// SPDX-License-Identifier: MIT
// The port finder's tries on Windows: each one the finder's own program,
// started again with the hidden argument kTryArgument, the handle of the
// shared storage (inherited) and the number of its slot. The schedule of the
// tries is tries.cpp's; this gives its calls to the system.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/tries.h"
#include "platform/try_processes.h"
#include "platform/win32/error_text.h"

namespace kestrova::platform {
namespace {

constexpr char kTryArgument[] = "--kestrova-try-slot";
// The exit code of a try that the finder ended.
constexpr UINT kEndedExitCode = 0xE04B0001;

// The storage of this run's slots: one per process.
HANDLE g_mapping = nullptr;

std::string ErrorText(DWORD error) {
  char text[256];
  win32::DescribeError(error, text);
  return text;
}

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

class StartedTries final : public TryProcesses {
 public:
  // A wait takes at most MAXIMUM_WAIT_OBJECTS handles.
  std::size_t MostAtOnce() const override { return MAXIMUM_WAIT_OBJECTS; }

  bool Start(std::size_t index, Process* process, TryEnd* end) override {
    HANDLE started = StartTry(index, end);
    if (started == nullptr) return false;
    *process = reinterpret_cast<Process>(started);
    return true;
  }

  bool EndsInTwoSteps() const override { return false; }

  void Terminate(Process process) override {
    // The system closes the handles of an ended process, the port's among
    // them: nothing of it stays taken.
    TerminateProcess(HandleOf(process), kEndedExitCode);
  }

  void Kill(Process) override {}

  Taken TakeEnded(const std::vector<Process>& running, Process* ended,
                  std::uint64_t* status) override {
    std::vector<HANDLE> handles = HandlesOf(running);
    DWORD got =
        WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, 0);
    if (got >= WAIT_OBJECT_0 + handles.size()) return Taken::kNone;
    HANDLE process = handles[got - WAIT_OBJECT_0];
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    *ended = reinterpret_cast<Process>(process);
    *status = code;
    return Taken::kOne;
  }

  TryEnd EndOf(std::uint64_t status, bool terminated) const override {
    TryEnd end;
    end.code = static_cast<std::uint32_t>(status);
    if (terminated) {
      end.kind = TryEnd::Kind::kTimedOut;
    } else if (end.code >= 0xC0000000u) {
      // A fault ends a process with the exception's code as its exit code.
      end.kind = TryEnd::Kind::kCrashed;
    } else {
      end.kind = TryEnd::Kind::kExited;
    }
    return end;
  }

  void WaitForAnEnd(const std::vector<Process>& running, std::uint64_t wait_ms) override {
    std::vector<HANDLE> handles = HandlesOf(running);
    DWORD got =
        WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                               wait_ms == kNoBound ? INFINITE : static_cast<DWORD>(wait_ms));
    if (got == WAIT_FAILED) Sleep(10);
  }

 private:
  static HANDLE HandleOf(Process process) { return reinterpret_cast<HANDLE>(process); }
  static std::vector<HANDLE> HandlesOf(const std::vector<Process>& running) {
    std::vector<HANDLE> handles;
    handles.reserve(running.size());
    for (Process process : running) handles.push_back(HandleOf(process));
    return handles;
  }
};

bool ParseNumber(const char* text, std::uint64_t* value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  *value = std::strtoull(text, &end, 10);
  return *end == '\0';
}

}  // namespace

std::unique_ptr<TryProcesses> MakeTryProcesses(void*, std::size_t, TryWork) {
  return std::make_unique<StartedTries>();
}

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
