// SPDX-License-Identifier: MIT
#ifndef KESTROVA_DRIVER_FIXED_ANSWERS_H_
#define KESTROVA_DRIVER_FIXED_ANSWERS_H_

// The operations of the driver vocabulary that this instrument answers from
// constants. Words beginning with "n" name a channel of the operation named by
// the rest of the word; "s" words would set a value, "r" words read one back,
// "e" words read an input. Only ea and ead (meter_reading.h) reach the meter.

#include <cstdint>

namespace kestrova::driver {

// The two texts of the deliverable, answered by titre and detail. The
// dispatcher makes them from the deliverable's literals and hands them to the
// two operations, as it hands the serial unit's state to the readings; they
// live for the whole run.
struct DeliverableTexts {
  const char* title = "";
  const char* description = "";
};

const char* nea(std::int32_t channel);   // "pH*100", "mV" or ""
const char* nead(std::int32_t channel);  // "pH", "mV" or ""
std::int32_t sa(std::int32_t channel, std::int32_t value);
const char* nsa(std::int32_t channel);
std::int32_t rsa(std::int32_t channel);
double sad(std::int32_t channel, double value);
const char* nsad(std::int32_t channel);
double rsad(std::int32_t channel);
std::int32_t eb(std::int32_t channel);
const char* neb(std::int32_t channel);
std::int32_t sb(std::int32_t channel, std::int32_t value);
const char* nsb(std::int32_t channel);
std::int32_t rsb(std::int32_t channel);
const char* titre(const DeliverableTexts& texts);
const char* detail(const DeliverableTexts& texts);

}  // namespace kestrova::driver

#endif  // KESTROVA_DRIVER_FIXED_ANSWERS_H_
