// SPDX-License-Identifier: MIT
// The Windows communications calls behind the serial unit's interface, made
// with the arguments the unit relies on.

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/posix/line_definition.h"
#include "platform/serial.h"
#include "platform/win32/error_text.h"
#include "trace/trace.h"

namespace kestrova::platform {
namespace {

HANDLE Native(Handle port) { return reinterpret_cast<HANDLE>(port); }

// The time-outs the serial unit set, restored after each wait.
COMMTIMEOUTS g_timeouts = {};

// A byte that a wait has already taken from the port; it counts as waiting
// and is the next byte read. One port is open at a time.
bool g_have_early_byte = false;
char g_early_byte = 0;

// Why the last opening failed, for the trace; plain storage, so that nothing
// is made at start-up.
OpenFailure g_open_failure = OpenFailure::kNone;
char g_open_failure_reason[256] = "";

// The port's name as the record of its exchanges knows it: the letters and
// digits of the opened name, in capitals ("com3:" and "\\.\COM3" are COM3).
char g_record_name[32] = "";

void SetRecordName(const char* device_name) {
  std::size_t length = 0;
  for (const char* p = device_name; *p != '\0' && length + 1 < sizeof g_record_name; ++p) {
    char c = *p;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) g_record_name[length++] = c;
  }
  g_record_name[length] = '\0';
}

// Wine runs our programs beside those of the host system, which open the
// device through the host and know nothing of a Windows sharing mode.
bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Where the records of exchanges may lie, the first being where one is made:
// the program data folder, shared by every user of the machine as the port
// is, then the user's temporary folder. Each ends with a backslash; empty
// when the folder is unknown.
void RecordDirectories(char (*dirs)[MAX_PATH], int* count) {
  *count = 0;
  DWORD n = ::GetEnvironmentVariableA("ProgramData", dirs[0], MAX_PATH - 16);
  if (n > 0 && n < MAX_PATH - 16) {
    std::strcat(dirs[0], "\\Kestrova");
    ::CreateDirectoryA(dirs[0], nullptr);
    std::strcat(dirs[0], "\\");
    ++*count;
  }
  n = ::GetTempPathA(MAX_PATH, dirs[*count]);
  if (n > 0 && n < MAX_PATH) ++*count;
}

bool RecordPath(const char* dir, char* path) {
  if (g_record_name[0] == '\0') return false;
  int n = std::snprintf(path, MAX_PATH, "%skestrova-exchange-%s.txt", dir, g_record_name);
  return n > 0 && n < MAX_PATH;
}

// The paths of the open port's record, in the order of RecordDirectories;
// their count, 0 when no place can hold one.
constexpr int kMostRecordPaths = 2;
int RecordPaths(char (&paths)[kMostRecordPaths][MAX_PATH]) {
  char dirs[kMostRecordPaths][MAX_PATH];
  int dir_count = 0;
  RecordDirectories(dirs, &dir_count);
  int count = 0;
  for (int i = 0; i < dir_count; ++i) {
    if (RecordPath(dirs[i], paths[count])) ++count;
  }
  return count;
}

}  // namespace

Handle OpenCommDevice(const char* device_name, std::uint32_t) {
  if (trace::On()) {
    trace::Step("device", "%s (the program's own port)", trace::Quoted(device_name).c_str());
  }
  SetRecordName(device_name);
  HANDLE h = CreateFileA(device_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    // An unshared port that another program has open answers "access denied".
    g_open_failure = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION
                         ? OpenFailure::kHeld
                         : OpenFailure::kUnopenable;
    win32::DescribeError(error, g_open_failure_reason);
    trace::Step("open", "failed: %s", g_open_failure_reason);
  } else {
    g_open_failure = OpenFailure::kNone;
    g_open_failure_reason[0] = '\0';
    trace::Step("open", "done");
    if (UnderWine()) {
      trace::Step("exclusive",
                  "opened unshared: no other Windows program can open the port until we close "
                  "it; programs of the host system still can (wine)");
    } else {
      trace::Step("exclusive",
                  "opened unshared: no other program can open the port until we close it");
    }
  }
  return reinterpret_cast<Handle>(h);
}

OpenFailure LastOpenFailure(const char** reason) {
  *reason = g_open_failure_reason;
  return g_open_failure;
}

bool SetupComm(Handle port, std::uint32_t in_queue, std::uint32_t out_queue) {
  return ::SetupComm(Native(port), in_queue, out_queue) != 0;
}

bool GetCommState(Handle port, CommState* state) {
  state->dcb.DCBlength = sizeof(DCB);
  return ::GetCommState(Native(port), &state->dcb) != 0;
}

// Windows takes the meter's definition with its trailing blank; wine
// refuses it ("Invalid device control string"), and the line would keep
// whatever speed and framing it had before, so that a real port left at
// another speed could not read the meter. Where the system refuses a
// definition that our own reader of definitions takes, the same fields are
// set directly: the speed, the data bits, the parity and the stop bits. A
// definition that the system takes is left to it alone.
bool BuildCommState(const char* definition, CommState* state) {
  state->dcb.DCBlength = sizeof(DCB);
  if (::BuildCommDCBA(definition, &state->dcb) != 0) return true;
  DWORD refusal = GetLastError();
  LineDefinition line = {state->dcb.BaudRate, state->dcb.ByteSize, Parity::kNone, StopBits::kOne};
  if (!ParseLineDefinition(definition, &line)) return false;
  DCB& dcb = state->dcb;
  dcb.BaudRate = line.baud;
  dcb.ByteSize = line.data_bits;
  static const BYTE kParities[] = {NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY};
  static const char* const kParityWords[] = {"no", "odd", "even", "mark", "space"};
  dcb.Parity = kParities[static_cast<int>(line.parity)];
  dcb.fParity = line.parity != Parity::kNone;
  static const BYTE kStops[] = {ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS};
  static const char* const kStopWords[] = {"1", "1.5", "2"};
  dcb.StopBits = kStops[static_cast<int>(line.stop_bits)];
  dcb.fBinary = TRUE;
  if (trace::On()) {
    char refusal_text[256];
    win32::DescribeError(refusal, refusal_text);
    trace::Step("line",
                "the system refused %s (%s); set directly: %lu baud, %s parity, %u data bits, "
                "%s stop bit(s)",
                trace::Quoted(definition).c_str(), refusal_text,
                static_cast<unsigned long>(dcb.BaudRate),
                kParityWords[static_cast<int>(line.parity)], static_cast<unsigned>(dcb.ByteSize),
                kStopWords[static_cast<int>(line.stop_bits)]);
  }
  return true;
}

bool SetCommState(Handle port, const CommState& state) {
  // The call takes the block by a pointer to a modifiable one, and changes nothing.
  DCB dcb = state.dcb;
  return ::SetCommState(Native(port), &dcb) != 0;
}

bool SetCommTimeouts(Handle port, const CommTimeouts& timeouts) {
  COMMTIMEOUTS t;
  t.ReadIntervalTimeout = timeouts.read_interval;
  t.ReadTotalTimeoutMultiplier = timeouts.read_total_multiplier;
  t.ReadTotalTimeoutConstant = timeouts.read_total_constant;
  t.WriteTotalTimeoutMultiplier = timeouts.write_total_multiplier;
  t.WriteTotalTimeoutConstant = timeouts.write_total_constant;
  g_timeouts = t;
  return ::SetCommTimeouts(Native(port), &t) != 0;
}

bool WriteComm(Handle port, const void* bytes, std::uint32_t count, std::uint32_t* written) {
  DWORD n = 0;
  BOOL ok = ::WriteFile(Native(port), bytes, count, &n, nullptr);
  *written = n;
  return ok != 0;
}

bool ReadComm(Handle port, void* bytes, std::uint32_t count, std::uint32_t* read) {
  *read = 0;
  char* out = static_cast<char*>(bytes);
  if (count > 0 && g_have_early_byte) {
    *out++ = g_early_byte;
    g_have_early_byte = false;
    *read = 1;
    if (--count == 0) return true;
  }
  DWORD n = 0;
  BOOL ok = ::ReadFile(Native(port), out, count, &n, nullptr);
  *read += n;
  return ok != 0;
}

bool ClearCommError(Handle port, std::uint32_t* errors, CommStatus* status) {
  DWORD error_word = 0;
  COMSTAT comstat;
  if (!::ClearCommError(Native(port), &error_word, &comstat)) return false;
  *errors = error_word;
  status->in_queue = comstat.cbInQue + (g_have_early_byte ? 1 : 0);
  return true;
}

bool CloseComm(Handle port) {
  g_have_early_byte = false;
  return ::CloseHandle(Native(port)) != 0;
}

void WaitForInput(Handle port, std::uint32_t timeout_ms) {
  if (g_have_early_byte) return;
  // A blocking one-byte read whose time-out is the time left: the system
  // wakes us when the byte arrives, and the byte is kept for the next read.
  COMMTIMEOUTS wait = g_timeouts;
  wait.ReadIntervalTimeout = 0;
  wait.ReadTotalTimeoutMultiplier = 0;
  wait.ReadTotalTimeoutConstant = timeout_ms;
  HANDLE h = Native(port);
  if (!::SetCommTimeouts(h, &wait)) {
    // No usable port: nothing can arrive, so sleep rather than spin.
    ::Sleep(timeout_ms);
    return;
  }
  DWORD n = 0;
  char byte = 0;
  BOOL ok = ::ReadFile(h, &byte, 1, &n, nullptr);
  ::SetCommTimeouts(h, &g_timeouts);
  if (ok && n == 1) {
    g_early_byte = byte;
    g_have_early_byte = true;
  } else if (!ok) {
    // A failing port answers at once; sleeping keeps the reply loop from spinning.
    ::Sleep(timeout_ms);
  }
}

std::uint32_t TickCountMs() { return ::GetTickCount(); }

// The record is one line of fixed length, rewritten in place by a single
// write, as on Linux: "asked"/"ended", the tick, the time-out and the pid.
bool ReadExchange(Handle port, Exchange* exchange) {
  *exchange = Exchange();
  if (Native(port) == INVALID_HANDLE_VALUE || g_record_name[0] == '\0') return false;
  char paths[kMostRecordPaths][MAX_PATH];
  int count = RecordPaths(paths);
  if (count == 0) return false;
  std::uint32_t now = ::GetTickCount();
  bool found = false;
  for (int i = 0; i < count; ++i) {
    HANDLE f = ::CreateFileA(paths[i], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) continue;
    char text[96] = "";
    DWORD n = 0;
    BOOL ok = ::ReadFile(f, text, sizeof text - 1, &n, nullptr);
    ::CloseHandle(f);
    if (!ok) continue;
    text[n] = '\0';
    char state[8];
    unsigned at = 0, timeout = 0, pid = 0;
    if (std::sscanf(text, "%7s %u %u %u", state, &at, &timeout, &pid) != 4) continue;
    Exchange record;
    if (std::strcmp(state, "asked") == 0) {
      record.state = ExchangeState::kAsked;
    } else if (std::strcmp(state, "ended") == 0) {
      record.state = ExchangeState::kEnded;
    } else {
      continue;
    }
    record.at_ms = at;
    record.timeout_ms = timeout;
    record.pid = pid;
    if (!found || now - record.at_ms < now - exchange->at_ms) *exchange = record;
    found = true;
  }
  return true;
}

bool WriteExchange(Handle port, ExchangeState state, std::uint32_t at_ms,
                   std::uint32_t timeout_ms) {
  if (Native(port) == INVALID_HANDLE_VALUE || g_record_name[0] == '\0') return false;
  char line[64];
  int length = std::snprintf(
      line, sizeof line, "%s %010lu %05lu %010lu\r\n",
      state == ExchangeState::kAsked ? "asked" : "ended", static_cast<unsigned long>(at_ms),
      static_cast<unsigned long>(timeout_ms), static_cast<unsigned long>(::GetCurrentProcessId()));
  char paths[kMostRecordPaths][MAX_PATH];
  int count = RecordPaths(paths);
  for (int i = 0; i < count; ++i) {
    HANDLE f = ::CreateFileA(paths[i], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) continue;
    DWORD n = 0;
    BOOL ok = ::WriteFile(f, line, static_cast<DWORD>(length), &n, nullptr);
    ::CloseHandle(f);
    if (ok && n == static_cast<DWORD>(length)) return true;
  }
  return false;
}

// One value for every device: Windows does not tell a UART from a USB adapter
// behind a COM name, and the tick counter is coarse (see serial.h).
std::uint32_t QuietGapMs(Handle) { return 40; }

std::uint32_t TrailingBytesMs(Handle port) { return QuietGapMs(port); }

}  // namespace kestrova::platform
