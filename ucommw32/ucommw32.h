// SPDX-License-Identifier: MIT
#ifndef KESTROVA_UCOMMW32_UCOMMW32_H_
#define KESTROVA_UCOMMW32_UCOMMW32_H_

// The serial unit: drives one serial port at a time. It reports no errors and
// raises nothing: a port that cannot be used simply yields an empty reply.
// Calling order: OpenPort, then SendText / ReadReply / BytesWaiting in any
// order and number, then ClosePort. One caller at a time, no locking.

#include <cstdint>

#include "base/short_text.h"

namespace kestrova::ucommw32 {

// Settings, process-wide; users may write them between operations.
extern ShortText PortName;            // the device name OpenPort opens; "Com1:" at start
extern ShortText PortSettings;        // the definition text, up to its first NUL byte
extern std::uint16_t ReplyTimeoutMs;  // deadline of ReadReply and the port time-outs

// Puts the settings and unit storage back to their start values.
void ResetToDefaults();

void OpenPort();
// Writes every byte of the text, NUL bytes included.
void SendText(const ShortText& text);
// The bytes received before the first CR; empty when no CR came in time.
ShortText ReadReply();
// The number of received bytes waiting (low 16 bits).
std::uint16_t BytesWaiting();
// Every byte that the last ReadReply kept, as they came, its CR included: the
// reply line and what ended it, or what came without a CR. At most 255.
ShortText ReceivedBytes();
void ClosePort();

}  // namespace kestrova::ucommw32

#endif  // KESTROVA_UCOMMW32_UCOMMW32_H_
