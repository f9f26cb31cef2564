// The Windows communications calls behind the serial unit's interface, made
// with the arguments the unit relies on.

#include <windows.h>

#include <cstring>

#include "platform/serial.h"

namespace kestrova::platform {
namespace {

static_assert(sizeof(DCB) <= sizeof(CommState::storage), "the control block must fit");

HANDLE Native(Handle port) { return reinterpret_cast<HANDLE>(port); }

DCB* ControlBlock(CommState* state) { return reinterpret_cast<DCB*>(state->storage); }
const DCB* ControlBlock(const CommState& state) {
  return reinterpret_cast<const DCB*>(state.storage);
}

}  // namespace

Handle OpenCommDevice(const char* device_name) {
  HANDLE h = CreateFileA(device_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  return reinterpret_cast<Handle>(h);
}

bool SetupComm(Handle port, std::uint32_t in_queue, std::uint32_t out_queue) {
  return ::SetupComm(Native(port), in_queue, out_queue) != 0;
}

bool GetCommState(Handle port, CommState* state) {
  DCB* dcb = ControlBlock(state);
  dcb->DCBlength = sizeof(DCB);
  return ::GetCommState(Native(port), dcb) != 0;
}

bool BuildCommState(const char* definition, CommState* state) {
  DCB* dcb = ControlBlock(state);
  dcb->DCBlength = sizeof(DCB);
  return ::BuildCommDCBA(definition, dcb) != 0;
}

bool SetCommState(Handle port, const CommState& state) {
  DCB dcb;
  std::memcpy(&dcb, ControlBlock(state), sizeof dcb);
  return ::SetCommState(Native(port), &dcb) != 0;
}

bool SetCommTimeouts(Handle port, const CommTimeouts& timeouts) {
  COMMTIMEOUTS t;
  t.ReadIntervalTimeout = timeouts.read_interval;
  t.ReadTotalTimeoutMultiplier = timeouts.read_total_multiplier;
  t.ReadTotalTimeoutConstant = timeouts.read_total_constant;
  t.WriteTotalTimeoutMultiplier = timeouts.write_total_multiplier;
  t.WriteTotalTimeoutConstant = timeouts.write_total_constant;
  return ::SetCommTimeouts(Native(port), &t) != 0;
}

bool WriteComm(Handle port, const void* bytes, std::uint32_t count, std::uint32_t* written) {
  DWORD n = 0;
  BOOL ok = ::WriteFile(Native(port), bytes, count, &n, nullptr);
  *written = n;
  return ok != 0;
}

bool ReadComm(Handle port, void* bytes, std::uint32_t count, std::uint32_t* read) {
  DWORD n = 0;
  BOOL ok = ::ReadFile(Native(port), bytes, count, &n, nullptr);
  *read = n;
  return ok != 0;
}

bool ClearCommError(Handle port, std::uint32_t* errors, CommStatus* status) {
  DWORD error_word = 0;
  COMSTAT comstat;
  if (!::ClearCommError(Native(port), &error_word, &comstat)) return false;
  *errors = error_word;
  status->flags = 0;
  status->in_queue = comstat.cbInQue;
  status->out_queue = comstat.cbOutQue;
  return true;
}

bool CloseComm(Handle port) { return ::CloseHandle(Native(port)) != 0; }

std::uint32_t TickCountMs() { return ::GetTickCount(); }

}  // namespace kestrova::platform
