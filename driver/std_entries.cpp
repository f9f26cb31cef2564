// SPDX-License-Identifier: MIT
#include "driver/std_entries.h"

#include <cassert>

#include "driver/fixed_answers.h"
#include "driver/meter_reading.h"
#include "numbers/rounding.h"

namespace kestrova::driver {
namespace {

// What the dispatcher lends for the one call, else nothing: the run's serial
// unit state and the deliverable's texts.
ucommw32::Unit* g_lent_unit = nullptr;
const DeliverableTexts* g_lent_texts = nullptr;

ucommw32::Unit& LentUnit() {
  assert(g_lent_unit != nullptr && "a std reading without the unit lent");
  return *g_lent_unit;
}

const DeliverableTexts& LentTexts() {
  assert(g_lent_texts != nullptr && "a std text without the texts lent");
  return *g_lent_texts;
}

}  // namespace

LentToStdEntries::LentToStdEntries(ucommw32::Unit& unit, const DeliverableTexts& texts) {
  assert(g_lent_unit == nullptr && g_lent_texts == nullptr && "lent once at a time");
  g_lent_unit = &unit;
  g_lent_texts = &texts;
}

LentToStdEntries::~LentToStdEntries() {
  g_lent_unit = nullptr;
  g_lent_texts = nullptr;
}

std::int32_t KESTROVA_STDCALL stdea(std::int32_t channel) { return ea(LentUnit(), channel); }
const char* KESTROVA_STDCALL stdnea(std::int32_t channel) { return nea(channel); }
double KESTROVA_STDCALL stdead(std::int32_t channel) { return ead(LentUnit(), channel); }
// Readings (at most five digits) and -777.0 lie far inside the single range:
// narrowing only rounds.
float KESTROVA_STDCALL stdeas(std::int32_t channel) {
  const double reading = ead(LentUnit(), channel);
  assert(reading >= -99999.0 && reading <= 99999.0);
  return NarrowToSingle(reading);
}
const char* KESTROVA_STDCALL stdnead(std::int32_t channel) { return nead(channel); }
std::int32_t KESTROVA_STDCALL stdsa(std::int32_t channel, std::int32_t value) {
  return sa(channel, value);
}
const char* KESTROVA_STDCALL stdnsa(std::int32_t channel) { return nsa(channel); }
std::int32_t KESTROVA_STDCALL stdrsa(std::int32_t channel) { return rsa(channel); }
double KESTROVA_STDCALL stdsad(std::int32_t channel, double value) { return sad(channel, value); }
float KESTROVA_STDCALL stdsas(std::int32_t channel, float value) {
  return NarrowToSingle(sad(channel, static_cast<double>(value)));
}
const char* KESTROVA_STDCALL stdnsad(std::int32_t channel) { return nsad(channel); }
double KESTROVA_STDCALL stdrsad(std::int32_t channel) { return rsad(channel); }
float KESTROVA_STDCALL stdrsas(std::int32_t channel) { return NarrowToSingle(rsad(channel)); }
std::int32_t KESTROVA_STDCALL stdeb(std::int32_t channel) { return eb(channel); }
const char* KESTROVA_STDCALL stdneb(std::int32_t channel) { return neb(channel); }
std::int32_t KESTROVA_STDCALL stdsb(std::int32_t channel, std::int32_t value) {
  return sb(channel, value);
}
const char* KESTROVA_STDCALL stdnsb(std::int32_t channel) { return nsb(channel); }
std::int32_t KESTROVA_STDCALL stdrsb(std::int32_t channel) { return rsb(channel); }
const char* KESTROVA_STDCALL stdtitre() { return titre(LentTexts()); }
const char* KESTROVA_STDCALL stddetail() { return detail(LentTexts()); }

}  // namespace kestrova::driver
