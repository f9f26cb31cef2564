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

HANDLE Native(const Port& port) { return reinterpret_cast<HANDLE>(port.handle); }

COMMTIMEOUTS Native(const CommTimeouts& timeouts) {
  COMMTIMEOUTS t;
  t.ReadIntervalTimeout = timeouts.read_interval;
  t.ReadTotalTimeoutMultiplier = timeouts.read_total_multiplier;
  t.ReadTotalTimeoutConstant = timeouts.read_total_constant;
  t.WriteTotalTimeoutMultiplier = timeouts.write_total_multiplier;
  t.WriteTotalTimeoutConstant = timeouts.write_total_constant;
  return t;
}

// PortState::record_name of the device name.
void SetRecordName(const char* device_name, PortState* state) {
  char* name = state->record_name;
  std::size_t length = 0;
  for (const char* p = device_name; *p != '\0' && length + 1 < sizeof(PortState::record_name);
       ++p) {
    char c = *p;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) name[length++] = c;
  }
  name[length] = '\0';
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

bool RecordPath(const char* dir, const char* record_name, char* path) {
  if (record_name[0] == '\0') return false;
  int n = std::snprintf(path, MAX_PATH, "%skestrova-exchange-%s.txt", dir, record_name);
  return n > 0 && n < MAX_PATH;
}

// The paths of the open port's record, in the order of RecordDirectories;
// their count, 0 when no place can hold one.
constexpr int kMostRecordPaths = 2;
int RecordPaths(const char* record_name, char (&paths)[kMostRecordPaths][MAX_PATH]) {
  char dirs[kMostRecordPaths][MAX_PATH];
  int dir_count = 0;
  RecordDirectories(dirs, &dir_count);
  int count = 0;
  for (int i = 0; i < dir_count; ++i) {
    if (RecordPath(dirs[i], record_name, paths[count])) ++count;
  }
  return count;
}

// Opens the open port's record in each of its places in turn, in the order
// of RecordDirectories, with the given access and disposition, and hands
// each file that opens to use(file), until use returns true; each file is
// closed after its use. False when the port is not open or no place can hold
// a record for it.
template <typename Use>
bool ForEachRecordFile(const Port& port, DWORD access, DWORD disposition, Use use) {
  if (Native(port) == INVALID_HANDLE_VALUE || port.state.record_name[0] == '\0') return false;
  char paths[kMostRecordPaths][MAX_PATH];
  int count = RecordPaths(port.state.record_name, paths);
  if (count == 0) return false;
  for (int i = 0; i < count; ++i) {
    HANDLE f = ::CreateFileA(paths[i], access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) continue;
    bool done = use(f);
    ::CloseHandle(f);
    if (done) break;
  }
  return true;
}

}  // namespace

Port OpenCommDevice(const char* device_name, std::uint32_t) {
  if (trace::On()) {
    trace::Step("device", "%s (the program's own port)", trace::Quoted(device_name).c_str());
  }
  Port port;
  SetRecordName(device_name, &port.state);
  HANDLE h = CreateFileA(device_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    // An unshared port that another program has open answers "access denied".
    port.failure = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION
                       ? OpenFailure::kHeld
                       : OpenFailure::kUnopenable;
    win32::DescribeError(error, port.failure_reason);
    trace::Step("open", "failed: %s", port.failure_reason);
  } else {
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
  port.handle = reinterpret_cast<Handle>(h);
  return port;
}

bool SetupComm(const Port& port, std::uint32_t in_queue, std::uint32_t out_queue) {
  return ::SetupComm(Native(port), in_queue, out_queue) != 0;
}

bool GetCommState(const Port& port, CommState* state) {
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

bool SetCommState(const Port& port, const CommState& state) {
  // The call takes the block by a pointer to a modifiable one, and changes nothing.
  DCB dcb = state.dcb;
  return ::SetCommState(Native(port), &dcb) != 0;
}

bool SetCommTimeouts(Port& port, const CommTimeouts& timeouts) {
  // Kept to be restored after each wait (WaitForInput).
  port.timeouts = timeouts;
  COMMTIMEOUTS t = Native(timeouts);
  return ::SetCommTimeouts(Native(port), &t) != 0;
}

bool WriteComm(const Port& port, const void* bytes, std::uint32_t count, std::uint32_t* written) {
  DWORD n = 0;
  BOOL ok = ::WriteFile(Native(port), bytes, count, &n, nullptr);
  *written = n;
  return ok != 0;
}

bool ReadComm(Port& port, void* bytes, std::uint32_t count, std::uint32_t* read) {
  *read = 0;
  char* out = static_cast<char*>(bytes);
  if (count > 0 && port.state.have_early_byte) {
    *out++ = port.state.early_byte;
    port.state.have_early_byte = false;
    *read = 1;
    if (--count == 0) return true;
  }
  DWORD n = 0;
  BOOL ok = ::ReadFile(Native(port), out, count, &n, nullptr);
  *read += n;
  return ok != 0;
}

bool ClearCommError(const Port& port, std::uint32_t* errors, CommStatus* status) {
  DWORD error_word = 0;
  COMSTAT comstat;
  if (!::ClearCommError(Native(port), &error_word, &comstat)) return false;
  *errors = error_word;
  status->in_queue = comstat.cbInQue + (port.state.have_early_byte ? 1 : 0);
  return true;
}

bool CloseComm(Port& port) {
  port.state.have_early_byte = false;
  return ::CloseHandle(Native(port)) != 0;
}

void WaitForInput(Port& port, std::uint32_t timeout_ms) {
  if (port.state.have_early_byte) return;
  // A blocking one-byte read whose time-out is the time left: the system
  // wakes us when the byte arrives, and the byte is kept for the next read.
  const COMMTIMEOUTS applied = Native(port.timeouts);
  COMMTIMEOUTS wait = applied;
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
  // The call takes the record by a pointer to a modifiable one, and changes nothing.
  COMMTIMEOUTS restored = applied;
  ::SetCommTimeouts(h, &restored);
  if (ok && n == 1) {
    port.state.early_byte = byte;
    port.state.have_early_byte = true;
  } else if (!ok) {
    // A failing port answers at once; sleeping keeps the reply loop from spinning.
    ::Sleep(timeout_ms);
  }
}

std::uint32_t TickCountMs() { return ::GetTickCount(); }

// The record is one line of fixed length, rewritten in place by a single
// write, as on Linux: "asked"/"ended", the tick, the time-out and the pid.
bool ReadExchange(const Port& port, Exchange* exchange) {
  *exchange = Exchange();
  std::uint32_t now = ::GetTickCount();
  bool found = false;
  return ForEachRecordFile(port, GENERIC_READ, OPEN_EXISTING, [&](HANDLE f) {
    char text[96] = "";
    DWORD n = 0;
    if (!::ReadFile(f, text, sizeof text - 1, &n, nullptr)) return false;
    text[n] = '\0';
    char state[8];
    unsigned at = 0, timeout = 0, pid = 0;
    if (std::sscanf(text, "%7s %u %u %u", state, &at, &timeout, &pid) != 4) return false;
    Exchange record;
    if (std::strcmp(state, "asked") == 0) {
      record.state = ExchangeState::kAsked;
    } else if (std::strcmp(state, "ended") == 0) {
      record.state = ExchangeState::kEnded;
    } else {
      return false;
    }
    record.at_ms = at;
    record.timeout_ms = timeout;
    record.pid = pid;
    if (!found || now - record.at_ms < now - exchange->at_ms) *exchange = record;
    found = true;
    // Every place is read: the latest record counts.
    return false;
  });
}

bool WriteExchange(const Port& port, ExchangeState state, std::uint32_t at_ms,
                   std::uint32_t timeout_ms) {
  char line[64];
  int length = std::snprintf(
      line, sizeof line, "%s %010lu %05lu %010lu\r\n",
      state == ExchangeState::kAsked ? "asked" : "ended", static_cast<unsigned long>(at_ms),
      static_cast<unsigned long>(timeout_ms), static_cast<unsigned long>(::GetCurrentProcessId()));
  bool written = false;
  ForEachRecordFile(port, GENERIC_WRITE, OPEN_ALWAYS, [&](HANDLE f) {
    DWORD n = 0;
    BOOL ok = ::WriteFile(f, line, static_cast<DWORD>(length), &n, nullptr);
    // The first place that takes the record is enough.
    written = ok && n == static_cast<DWORD>(length);
    return written;
  });
  return written;
}

// One value for every device: Windows does not tell a UART from a USB adapter
// behind a COM name, and the tick counter is coarse (see serial.h).
std::uint32_t QuietGapMs(const Port&) { return 40; }

std::uint32_t TrailingBytesMs(const Port& port) { return QuietGapMs(port); }

}  // namespace kestrova::platform
