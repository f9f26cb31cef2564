// SPDX-License-Identifier: MIT
// Test launcher for the Windows programs: starts a program with an exact
// command-line string through CreateProcessA and hands back the bytes the
// program writes on its standard output unchanged, with its exit code. It
// lets the tests hand a program command lines that no shell and no C runtime
// would pass through untouched (tabs, control bytes, odd quotes).
//
// usage: win_launch PROGRAM_HEX COMMAND_LINE_HEX
//   PROGRAM_HEX       the program file to start, as hexadecimal byte pairs
//   COMMAND_LINE_HEX  the command line it receives, as hexadecimal byte pairs
//                     (an empty string or "-" gives an empty command line)
// relays the program's standard output and standard error as they come and
// ends with the program's exit code.
//
// usage: win_launch --batch LIST_HEX
//   LIST_HEX  the file name of a list, as hexadecimal byte pairs; the list has
//             one run a line, "PROGRAM_HEX COMMAND_LINE_HEX" as above
// starts the runs one after the other, each once the one before has ended,
// and writes for each, in the order of the list:
//   "run <index> exit <code> out <count> err <count>\n"
// followed by exactly <count> bytes of its standard output, then exactly
// <count> bytes of its standard error; exit code 0 once every run has been
// reported. Under emulation a process start costs most of a second: a table
// of command lines through one launcher starts each program, but the launcher
// only once, where a launcher per line doubled the starts.
//
// Hexadecimal keeps the strings clear of any quoting on the way in. A failure
// of the launcher itself is reported on standard error with exit code 250.

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kLauncherFailure = 250;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool DecodeHex(const std::string& hex, std::string* bytes) {
  bytes->clear();
  if (hex == "-") return true;
  if (hex.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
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

bool WriteAll(HANDLE out, const std::string& bytes) {
  return WriteAll(out, bytes.data(), static_cast<DWORD>(bytes.size()));
}

// One run: `program` started with `command_line`, its standard output read
// through a pipe of ours, its standard error either `error` or ours.
struct Run {
  bool started = false;
  DWORD exit_code = 0;
  std::string out;
};

// Starts the program, passes what it writes on its standard output to
// `relay` (when given, as it comes) or keeps it in run->out, and waits for
// its end. Returns a launcher failure, or 0.
int Start(const std::string& program, const std::string& command_line, HANDLE error, HANDLE relay,
          Run* run) {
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
  startup.hStdError = error;

  // CreateProcessA may write into the command-line buffer: give it a copy.
  std::string buffer = command_line;
  buffer.push_back('\0');
  PROCESS_INFORMATION child = {};
  if (!CreateProcessA(program.c_str(), &buffer[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &child)) {
    int failure = Fail("CreateProcessA failed");
    CloseHandle(pipe_read);
    CloseHandle(pipe_write);
    return failure;
  }
  run->started = true;
  CloseHandle(child.hThread);
  // Only the child holds the write end now, so the pipe ends when it does.
  CloseHandle(pipe_write);

  char chunk[4096];
  bool relayed = true;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(pipe_read, chunk, sizeof chunk, &got, nullptr) || got == 0) break;
    if (relay != nullptr) {
      if (!WriteAll(relay, chunk, got)) relayed = false;
    } else {
      run->out.append(chunk, got);
    }
  }
  CloseHandle(pipe_read);

  WaitForSingleObject(child.hProcess, INFINITE);
  if (!GetExitCodeProcess(child.hProcess, &run->exit_code)) {
    return Fail("GetExitCodeProcess failed");
  }
  CloseHandle(child.hProcess);
  if (!relayed) return Fail("writing the relayed output failed");
  return 0;
}

int LaunchOne(const char* program_hex, const char* command_line_hex) {
  std::string program;
  std::string command_line;
  if (!DecodeHex(program_hex, &program) || program.empty()) {
    std::fprintf(stderr, "win_launch: bad PROGRAM_HEX\n");
    return kLauncherFailure;
  }
  if (!DecodeHex(command_line_hex, &command_line)) {
    std::fprintf(stderr, "win_launch: bad COMMAND_LINE_HEX\n");
    return kLauncherFailure;
  }
  Run run;
  int failure = Start(program, command_line, GetStdHandle(STD_ERROR_HANDLE),
                      GetStdHandle(STD_OUTPUT_HANDLE), &run);
  if (failure != 0) return failure;
  return static_cast<int>(run.exit_code);
}

bool ReadWholeFile(HANDLE file, std::string* bytes) {
  bytes->clear();
  char chunk[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) return false;
    if (got == 0) return true;
    bytes->append(chunk, got);
  }
}

// The lines of the list, each split at its one blank into its two fields.
bool ReadList(const std::string& path, std::vector<std::pair<std::string, std::string>>* runs) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string text;
  bool read = ReadWholeFile(file, &text);
  CloseHandle(file);
  if (!read) return false;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) return false;  // the last line too ends with its newline
    std::string line = text.substr(begin, end - begin);
    std::size_t blank = line.find(' ');
    if (blank == std::string::npos) return false;
    std::string program;
    std::string command_line;
    if (!DecodeHex(line.substr(0, blank), &program) || program.empty() ||
        !DecodeHex(line.substr(blank + 1), &command_line)) {
      return false;
    }
    runs->emplace_back(program, command_line);
    begin = end + 1;
  }
  return true;
}

int LaunchBatch(const char* list_hex) {
  std::string list;
  std::vector<std::pair<std::string, std::string>> runs;
  if (!DecodeHex(list_hex, &list) || list.empty() || !ReadList(list, &runs)) {
    std::fprintf(stderr, "win_launch: bad or unreadable LIST_HEX\n");
    return kLauncherFailure;
  }
  // Each run's standard error goes to a scratch file of its own, read back
  // once the run has ended: a pipe read after the other one could fill and
  // stall the program, and one shared stream would not tell whose bytes are
  // whose.
  char directory[MAX_PATH];
  char error_path[MAX_PATH];
  if (GetTempPathA(MAX_PATH, directory) == 0) return Fail("GetTempPathA failed");
  if (GetTempFileNameA(directory, "kwl", 0, error_path) == 0) {
    return Fail("GetTempFileNameA failed");
  }
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  int status = 0;
  for (std::size_t i = 0; i < runs.size() && status == 0; ++i) {
    HANDLE error =
        CreateFileA(error_path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (error == INVALID_HANDLE_VALUE) {
      status = Fail("CreateFileA of the scratch file failed");
      break;
    }
    Run run;
    status = Start(runs[i].first, runs[i].second, error, nullptr, &run);
    std::string err;
    if (status == 0 && (SetFilePointer(error, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
                        !ReadWholeFile(error, &err))) {
      status = Fail("reading the scratch file back failed");
    }
    CloseHandle(error);
    if (status != 0) break;
    char head[128];
    std::snprintf(head, sizeof head, "run %u exit %lu out %u err %u\n", static_cast<unsigned>(i),
                  run.exit_code, static_cast<unsigned>(run.out.size()),
                  static_cast<unsigned>(err.size()));
    if (!WriteAll(out, head) || !WriteAll(out, run.out) || !WriteAll(out, err)) {
      status = Fail("writing the report failed");
    }
  }
  DeleteFileA(error_path);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--batch") == 0) return LaunchBatch(argv[2]);
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: win_launch PROGRAM_HEX COMMAND_LINE_HEX\n"
                 "       win_launch --batch LIST_HEX\n");
    return kLauncherFailure;
  }
  return LaunchOne(argv[1], argv[2]);
}
