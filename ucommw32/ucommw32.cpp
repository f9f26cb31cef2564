#include "ucommw32/ucommw32.h"

#include <string>
#include <string_view>

#include "platform/serial.h"

namespace kestrova::ucommw32 {
namespace {

using namespace std::string_view_literals;

constexpr char kCarriageReturn = '\r';
constexpr std::uint32_t kQueueSize = 256;

constexpr ShortText kDefaultPortName("Com1:");
// The definition text ends with a NUL byte that belongs to the setting.
constexpr ShortText kDefaultPortSettings("baud=1200 parity=e data=7 stop=1\0"sv);

// Unit storage.
platform::Handle g_port_handle = platform::kInvalidHandle;
platform::CommState g_comm_state = {};
platform::CommTimeouts g_timeouts = {};
platform::CommStatus g_comm_status = {};
std::uint32_t g_error_word = 0;

// The bytes of a setting up to its first NUL byte, as a zero-terminated text.
std::string UpToFirstNul(const ShortText& text) {
  std::string_view bytes = text.view();
  return std::string(bytes.substr(0, bytes.find('\0')));
}

}  // namespace

ShortText PortName = kDefaultPortName;
ShortText PortSettings = kDefaultPortSettings;
std::uint16_t ReplyTimeoutMs = 1000;

void ResetToDefaults() {
  PortName = kDefaultPortName;
  PortSettings = kDefaultPortSettings;
  ReplyTimeoutMs = 1000;
  g_port_handle = platform::kInvalidHandle;
  g_comm_state = {};
  g_timeouts = {};
  g_comm_status = {};
  g_error_word = 0;
}

// No result is examined: after a failed opening the remaining calls fail
// without effect and the reading ends as a time-out.
void OpenPort() {
  std::string name = UpToFirstNul(PortName);
  g_port_handle = platform::OpenCommDevice(name.c_str());
  platform::SetupComm(g_port_handle, kQueueSize, kQueueSize);
  platform::GetCommState(g_port_handle, &g_comm_state);
  std::string definition = UpToFirstNul(PortSettings);
  platform::BuildCommState(definition.c_str(), &g_comm_state);
  platform::SetCommState(g_port_handle, g_comm_state);
  g_timeouts.read_interval = 0;
  g_timeouts.read_total_multiplier = 0;
  g_timeouts.read_total_constant = ReplyTimeoutMs;
  g_timeouts.write_total_multiplier = 0;
  g_timeouts.write_total_constant = ReplyTimeoutMs;
  platform::SetCommTimeouts(g_port_handle, g_timeouts);
}

void SendText(const ShortText& text) {
  std::uint32_t written = 0;
  platform::WriteComm(g_port_handle, text.data(), static_cast<std::uint32_t>(text.size()),
                      &written);
}

std::uint16_t BytesWaiting() {
  // On failure the status keeps the count of the last successful call.
  platform::ClearCommError(g_port_handle, &g_error_word, &g_comm_status);
  return static_cast<std::uint16_t>(g_comm_status.in_queue & 0xFFFFu);
}

ShortText ReadReply() {
  ShortText buffer;
  const std::uint32_t start = platform::TickCountMs();
  for (;;) {
    const std::uint16_t waiting = BytesWaiting();
    std::uint32_t got = 0;
    if (waiting > 0) {
      char byte = 0;
      platform::ReadComm(g_port_handle, &byte, 1, &got);
      // Beyond 255 bytes every byte is dropped, the CR included.
      if (got == 1) buffer.Append(byte);
    }
    if (!buffer.empty() && buffer.back() == kCarriageReturn) break;
    // Unsigned difference: a counter that wraps does not end the wait early.
    std::uint32_t elapsed = platform::TickCountMs() - start;
    if (elapsed > ReplyTimeoutMs) break;
    // Rather than polling in a tight loop, sleep in the operating system until
    // the next byte arrives or just past the deadline, so that the pass after
    // an idle wait is the last one. A read that delivered nothing although
    // bytes were reported (a stale count of a failing port) waits too.
    if (got == 0) platform::WaitForInput(g_port_handle, ReplyTimeoutMs - elapsed + 1);
  }
  std::string_view bytes = buffer.view();
  std::size_t end = bytes.find(kCarriageReturn);
  if (end == std::string_view::npos) return ShortText();
  return ShortText(bytes.substr(0, end));
}

void ClosePort() { platform::CloseComm(g_port_handle); }

}  // namespace kestrova::ucommw32
