// SPDX-License-Identifier: MIT
#ifndef KESTROVA_UCOMMW32_UCOMMW32_H_
#define KESTROVA_UCOMMW32_UCOMMW32_H_

// The serial unit: drives one serial port at a time. It reports no errors and
// raises nothing: a port that cannot be used simply yields an empty reply.
//
// Its state is a value, Unit, that its user makes and hands to every
// operation: the driver program makes one for its run (the dispatcher, from
// the program's port name), a try of the port finder one for its port. No
// state of the unit is kept anywhere else: what the platform keeps for the
// open port lies in the Port that the opening returned (PortHandle).
//
// Calling order, on one Unit: OpenPort, then SendText / ReadReply /
// BytesWaiting in any order and number, then ClosePort; then OpenPort again,
// or nothing more. ReceivedBytes may be asked at any time. One caller at a
// time, no locking. The order is asserted.

#include <cstdint>
#include <string_view>

#include "base/short_text.h"
#include "platform/serial.h"

namespace kestrova::ucommw32 {

// The settings of a Unit as it is made.
constexpr ShortText kDefaultPortName("Com1:");
// The definition text ends with a NUL byte that belongs to the setting (the
// literal's own terminator does not).
constexpr char kDefaultPortSettingsBytes[] = "baud=1200 parity=e data=7 stop=1\0";
constexpr ShortText kDefaultPortSettings(std::string_view(kDefaultPortSettingsBytes,
                                                          sizeof kDefaultPortSettingsBytes - 1));
constexpr std::uint16_t kDefaultReplyTimeoutMs = 1000;

// The unit's state for one run. Its first three fields are the unit's
// settings, under the names its users know them by and with their defaults;
// everything after them is the storage that the operations keep between
// calls (the handle, the line settings and time-outs as last applied, the
// status query's report, what the last reading received and learnt). Both
// live in the one value, so that a run or a try of the port finder owns all
// of its port's state and hands it down whole.
//
// The names: the settings and PortHandle are the unit's design names, which
// its users and its description share, so they keep that spelling. The rest
// of the storage is this program's own, touched by the unit's operations
// only and named by no one outside them, so it is written as the rest of the
// code writes its fields.
struct Unit {
  // Settings: its user may write them between operations. The device name
  // that OpenPort opens; the definition text of the line, up to its first NUL
  // byte; the deadline of ReadReply and the port's time-outs.
  ShortText PortName = kDefaultPortName;
  ShortText PortSettings = kDefaultPortSettings;
  std::uint16_t ReplyTimeoutMs = kDefaultReplyTimeoutMs;

  // Storage: only the unit's operations touch it.
  // The last OpenPort's opening: the platform's handle, kInvalidHandle when
  // the opening failed, and what the platform keeps for the port behind it
  // (its time-outs, why the opening failed, what a wait took early).
  platform::Port PortHandle;
  platform::CommState comm_state = {};
  platform::CommTimeouts timeouts = {};
  // The last status query's report; a failed query leaves the last count.
  platform::CommStatus comm_status = {};
  std::uint32_t error_word = 0;
  ShortText received;  // every byte the last ReadReply kept
  // When the last OpenPort began: the one deadline of the exchange counts
  // from here. And the silence, in ms, that tells an exchange from an earlier
  // one.
  std::uint32_t opened_at = 0;
  std::uint32_t quiet_gap_ms = 0;
  // What the opening learnt of the earlier exchange. The record said that
  // its reply was unfinished and its CR has not come yet: a CR that comes
  // before any printable byte of this run's reply is that reply's end.
  bool earlier_reply_open = false;
  // How long, in ms, the earlier reply took from its query to its CR, when
  // this run saw that CR come; 0 when it did not. A query whose reply would
  // come after this run's deadline is not sent (SendText).
  std::uint32_t earlier_turnaround_ms = 0;
  // The query went out: false when SendText held it back.
  bool query_sent = false;
  // Between OpenPort and ClosePort; the asserts of the calling order read it.
  bool open = false;
};

void OpenPort(Unit& unit);
// Writes every byte of the text, NUL bytes included; but nothing once the
// run's deadline (the opening plus ReplyTimeoutMs) has passed, nor when the
// meter's answer, as long as it took for the earlier exchange, would come
// after it: such a query would leave its reply to the next run.
void SendText(Unit& unit, const ShortText& text);
// The bytes received before the first CR, from the first printable byte on;
// empty when no CR came in time. Bytes that are not printable ASCII (below
// 0x20 or above 0x7E) and come before the first printable one (the LF of an
// earlier line, a NUL, line noise) are not part of it, except a CR, which
// ends the reply, empty; unless the earlier reply was left unfinished
// (Unit::earlier_reply_open): then that CR is that reply's end, dropped too.
ShortText ReadReply(Unit& unit);
// The number of received bytes waiting (low 16 bits).
std::uint16_t BytesWaiting(Unit& unit);
// Every byte that the last ReadReply kept, as they came, its CR included: the
// reply line and what ended it, or what came without a CR; after the bytes
// dropped before the reply's first printable byte, if any. At most 255.
ShortText ReceivedBytes(const Unit& unit);
// Why the last OpenPort failed, and its reason in words in *reason ("" when it
// did not fail); valid until the next OpenPort. May be asked at any time.
platform::OpenFailure OpeningFailure(const Unit& unit, const char** reason);
void ClosePort(Unit& unit);

}  // namespace kestrova::ucommw32

#endif  // KESTROVA_UCOMMW32_UCOMMW32_H_
