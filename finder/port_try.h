// SPDX-License-Identifier: MIT
#ifndef KESTROVA_FINDER_PORT_TRY_H_
#define KESTROVA_FINDER_PORT_TRY_H_

// The try of one port: a driver's reading on it, run in a process of its own
// (platform/tries.h). The try makes its own serial unit state (ucommw32::Unit)
// on its port, but the platform below the unit keeps one port per process in
// plain storage (the port's time-outs, why the last opening failed), and its
// signal handling frees that one port; so every try runs exactly the code of
// a driver's reading, in a process of its own, and several run at once.

#include <cstdint>

#include "base/short_text.h"
#include "finder/report.h"
#include "platform/serial.h"
#include "platform/serial_ports.h"
#include "platform/tries.h"

namespace kestrova::finder {

// One try: what to open and how long to wait, written by the finder; what it
// found out, written by the try's process. Plain bytes, since on Windows the
// try is another program that finds its slot in shared storage.
struct TrySlot {
  // in
  char open_name[ShortText::kCapacity + 1];
  std::uint16_t open_name_size;
  std::uint16_t timeout_ms;
  // out
  bool done;
  platform::OpenFailure failure;
  char reason[256];
  std::uint16_t received_size;
  char received[ShortText::kCapacity];
  std::uint16_t reply_size;
  char reply[ShortText::kCapacity];
};

// Fills a zeroed slot for the try of `port`, or, where the port needs no try
// (one that the scan leaves alone, a name too long for the serial unit),
// with what is known of it already.
void PrepareTry(TrySlot* slot, const platform::SerialPort& port, std::uint16_t timeout_ms);

// A driver's reading on the slot's port, in this process: the work of a try
// (platform::TryWork).
void Try(void* slot);

// The row of a try, from its slot and how its process ended (allowed_ms is
// how long it was given). The device and a holder are for the caller to add.
Row RowOf(const TrySlot& slot, const platform::TryEnd& end, std::uint64_t allowed_ms);

}  // namespace kestrova::finder

#endif  // KESTROVA_FINDER_PORT_TRY_H_
