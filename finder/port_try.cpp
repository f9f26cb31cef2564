// SPDX-License-Identifier: MIT
#include "finder/port_try.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "driver/meter_reading.h"
#include "ucommw32/ucommw32.h"

namespace kestrova::finder {
namespace {

void CopyInto(char* to, std::size_t capacity, std::string_view from, std::uint16_t* size) {
  std::size_t n = from.size() < capacity ? from.size() : capacity;
  std::memcpy(to, from.data(), n);
  *size = static_cast<std::uint16_t>(n);
}

}  // namespace

void PrepareTry(TrySlot* slot, const platform::SerialPort& port, std::uint16_t timeout_ms) {
  assert(!slot->done && slot->open_name_size == 0 && "PrepareTry fills a zeroed slot");
  const std::string& name = port.open_name;
  if (!port.left_alone.empty()) {
    // The scan leaves a port that another program holds alone: no try.
    slot->done = true;
    slot->failure = platform::OpenFailure::kHeld;
    return;
  }
  if (name.size() > ShortText::kCapacity) {
    // Too long for the serial unit: no try.
    slot->done = true;
    slot->failure = platform::OpenFailure::kUnopenable;
    std::snprintf(slot->reason, sizeof slot->reason, "a path longer than %u bytes",
                  static_cast<unsigned>(ShortText::kCapacity));
    return;
  }
  std::memcpy(slot->open_name, name.data(), name.size());
  slot->open_name_size = static_cast<std::uint16_t>(name.size());
  slot->timeout_ms = timeout_ms;
}

// A driver's reading on the slot's port, in this process.
void Try(void* storage) {
  TrySlot* slot = static_cast<TrySlot*>(storage);
  if (slot->done) return;  // found out without a try
  // PrepareTry left no name that the serial unit cannot hold.
  assert(slot->open_name_size <= ShortText::kCapacity);
  ucommw32::Unit unit;
  unit.PortName = ShortText(std::string_view(slot->open_name, slot->open_name_size));
  unit.ReplyTimeoutMs = slot->timeout_ms;
  ShortText reply = driver::ExchangeWithMeter(unit, true);
  const char* reason = "";
  slot->failure = ucommw32::OpeningFailure(unit, &reason);
  std::snprintf(slot->reason, sizeof slot->reason, "%s", reason);
  CopyInto(slot->received, sizeof slot->received, ucommw32::ReceivedBytes(unit).view(),
           &slot->received_size);
  CopyInto(slot->reply, sizeof slot->reply, reply.view(), &slot->reply_size);
  slot->done = true;
}

Row RowOf(const TrySlot& slot, const platform::TryEnd& end, std::uint64_t allowed_ms) {
  Row row;
  if (!slot.done) {
    row.status = Status::kUnopenable;
    row.reason = ReasonOfEnd(end, allowed_ms);
    return row;
  }
  switch (slot.failure) {
    case platform::OpenFailure::kHeld: row.status = Status::kBusy; return row;
    case platform::OpenFailure::kUnopenable:
      row.status = Status::kUnopenable;
      row.reason = slot.reason;
      return row;
    case platform::OpenFailure::kNone: break;
  }
  std::string_view received(slot.received, slot.received_size);
  if (received.empty()) {
    row.status = Status::kSilent;
    return row;
  }
  row.reply = std::string(received);
  // A meter: a reply line from which a reading takes both the pH and the mV.
  if (received.back() == '\r') {
    std::string_view line(slot.reply, slot.reply_size);
    row.ph = driver::ReadingFromReply(line, 0);
    row.mv = driver::ReadingFromReply(line, 1);
  }
  if (row.ph && row.mv) {
    row.status = Status::kMeter;
  } else {
    row.status = Status::kOther;
    row.ph.reset();
    row.mv.reset();
  }
  return row;
}

}  // namespace kestrova::finder
