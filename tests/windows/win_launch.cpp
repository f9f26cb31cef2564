// SPDX-License-Identifier: MIT
// Test launcher for the Windows programs: starts one program with an exact
// command-line string through CreateProcessA, relays the bytes the program
// writes on its standard output unchanged, and ends with the program's exit
// code. It lets the tests hand a program command lines that no shell and no
// C runtime would pass through untouched (tabs, control bytes, odd quotes).
//
// usage: win_launch PROGRAM_HEX COMMAND_LINE_HEX
//   PROGRAM_HEX       the program file to start, as hexadecimal byte pairs
//   COMMAND_LINE_HEX  the command line it receives, as hexadecimal byte pairs
//                     (an empty string or "-" gives an empty command line)
// Hexadecimal keeps both strings clear of any quoting on the way in.
// A failure of the launcher itself is reported on standard error with exit
// code 250.

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kLauncherFailure = 250;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool DecodeHex(const char* hex, std::string* bytes) {
  bytes->clear();
  if (std::strcmp(hex, "-") == 0) return true;
  std::size_t length = std::strlen(hex);
  if (length % 2 != 0) return false;
  for (std::size_t i = 0; i < length; i += 2) {
    int high = HexDigit(hex[i]);
    int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    char byte = static_cast<char>(high * 16 + low);
    // A zero byte would end the command line early without anyone noticing.
    if (byte == '\0') return false;
    bytes->push_back(byte);
  }
  return true;
}

int Fail(const char* what) {
  std::fprintf(stderr, "win_launch: %s (error %lu)\n", what, GetLastError());
  return kLauncherFailure;
}

bool WriteAll(HANDLE out, const char* bytes, DWORD count) {
  while (count > 0) {
    DWORD written = 0;
    if (!WriteFile(out, bytes, count, &written, nullptr) || written == 0) return false;
    bytes += written;
    count -= written;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: win_launch PROGRAM_HEX COMMAND_LINE_HEX\n");
    return kLauncherFailure;
  }
  std::string program;
  std::string command_line;
  if (!DecodeHex(argv[1], &program) || program.empty()) {
    std::fprintf(stderr, "win_launch: bad PROGRAM_HEX\n");
    return kLauncherFailure;
  }
  if (!DecodeHex(argv[2], &command_line)) {
    std::fprintf(stderr, "win_launch: bad COMMAND_LINE_HEX\n");
    return kLauncherFailure;
  }

  // The program writes into a pipe of ours; its read end stays with us only.
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  HANDLE pipe_read = nullptr;
  HANDLE pipe_write = nullptr;
  if (!CreatePipe(&pipe_read, &pipe_write, &inheritable, 0)) return Fail("CreatePipe failed");
  if (!SetHandleInformation(pipe_read, HANDLE_FLAG_INHERIT, 0)) {
    return Fail("SetHandleInformation failed");
  }

  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = pipe_write;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);

  // CreateProcessA may write into the command-line buffer: give it a copy.
  std::string buffer = command_line;
  buffer.push_back('\0');
  PROCESS_INFORMATION child = {};
  if (!CreateProcessA(program.c_str(), &buffer[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &child)) {
    return Fail("CreateProcessA failed");
  }
  CloseHandle(child.hThread);
  // Only the child holds the write end now, so the pipe ends when it does.
  CloseHandle(pipe_write);

  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  char chunk[4096];
  bool relayed = true;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(pipe_read, chunk, sizeof chunk, &got, nullptr) || got == 0) break;
    if (!WriteAll(out, chunk, got)) relayed = false;
  }
  CloseHandle(pipe_read);

  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(child.hProcess, &exit_code)) return Fail("GetExitCodeProcess failed");
  CloseHandle(child.hProcess);
  if (!relayed) return Fail("writing the relayed output failed");
  return static_cast<int>(exit_code);
}
