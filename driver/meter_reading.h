// SPDX-License-Identifier: MIT
#ifndef KESTROVA_DRIVER_METER_READING_H_
#define KESTROVA_DRIVER_METER_READING_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/short_text.h"
#include "ucommw32/ucommw32.h"

namespace kestrova::driver {

// One exchange with the meter on the port that unit.PortName names, as every
// reading makes it: the meter's line settings into unit.PortSettings (where
// they stay), open, the query when send_query, the reply line, close. Returns
// the reply line (without its CR); ucommw32::ReceivedBytes(unit) tells what
// came.
ShortText ExchangeWithMeter(ucommw32::Unit& unit, bool send_query);

// The reading of a channel (0: pH, 1: millivolts) as a real, or -777.0. One
// complete exchange with the meter on every call, on the unit's port: set the
// line, open, query (channels 0 and 1 only), collect the reply, close. Other
// channels send nothing but wait for a line of the meter's own, up to the
// reply time-out.
double ead(ucommw32::Unit& unit, std::int32_t channel);

// The same reading as an integer: pH x 100 on channel 0, millivolts on channel
// 1; -777 for other channels without touching the port, -77700 for a failed
// pH reading.
std::int32_t ea(ucommw32::Unit& unit, std::int32_t channel);

// The value that the field of `channel` in a reply line holds, or nothing
// when the field holds no reading.
std::optional<double> ReadingFromReply(std::string_view reply, std::int32_t channel);

}  // namespace kestrova::driver

#endif  // KESTROVA_DRIVER_METER_READING_H_
