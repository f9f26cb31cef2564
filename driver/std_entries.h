// SPDX-License-Identifier: MIT
#ifndef KESTROVA_DRIVER_STD_ENTRIES_H_
#define KESTROVA_DRIVER_STD_ENTRIES_H_

// The driver vocabulary a second time, in the platform's standard calling
// convention. The "s" variants after the family letter (stdeas, stdsas,
// stdrsas) carry their value as a single instead of a double.

#include <cstdint>

#include "driver/fixed_answers.h"
#include "ucommw32/ucommw32.h"

#if defined(_WIN32) && defined(__i386__)
#define KESTROVA_STDCALL __attribute__((stdcall))
#else
#define KESTROVA_STDCALL
#endif

namespace kestrova::driver {

// Each std word keeps the signature of its entry point: the channel, and the
// value where it takes one. What each entry pops off the stack on 32-bit
// Windows is part of the programs' binary contract (tests/windows,
// test_binaries.py), so the three that read the meter (stdea, stdead,
// stdeas) cannot take the serial unit's state as a parameter, as ea and ead
// do, nor stdtitre and stddetail the deliverable's texts, as titre and
// detail do. The dispatcher lends both to them for the one call, and they
// hand them on; called without them, they stop at an assert.
class LentToStdEntries {
 public:
  LentToStdEntries(ucommw32::Unit& unit, const DeliverableTexts& texts);
  ~LentToStdEntries();
  LentToStdEntries(const LentToStdEntries&) = delete;
  LentToStdEntries& operator=(const LentToStdEntries&) = delete;
};

std::int32_t KESTROVA_STDCALL stdea(std::int32_t channel);
const char* KESTROVA_STDCALL stdnea(std::int32_t channel);
double KESTROVA_STDCALL stdead(std::int32_t channel);
float KESTROVA_STDCALL stdeas(std::int32_t channel);
const char* KESTROVA_STDCALL stdnead(std::int32_t channel);
std::int32_t KESTROVA_STDCALL stdsa(std::int32_t channel, std::int32_t value);
const char* KESTROVA_STDCALL stdnsa(std::int32_t channel);
std::int32_t KESTROVA_STDCALL stdrsa(std::int32_t channel);
double KESTROVA_STDCALL stdsad(std::int32_t channel, double value);
float KESTROVA_STDCALL stdsas(std::int32_t channel, float value);
const char* KESTROVA_STDCALL stdnsad(std::int32_t channel);
double KESTROVA_STDCALL stdrsad(std::int32_t channel);
float KESTROVA_STDCALL stdrsas(std::int32_t channel);
std::int32_t KESTROVA_STDCALL stdeb(std::int32_t channel);
const char* KESTROVA_STDCALL stdneb(std::int32_t channel);
std::int32_t KESTROVA_STDCALL stdsb(std::int32_t channel, std::int32_t value);
const char* KESTROVA_STDCALL stdnsb(std::int32_t channel);
std::int32_t KESTROVA_STDCALL stdrsb(std::int32_t channel);
const char* KESTROVA_STDCALL stdtitre();
const char* KESTROVA_STDCALL stddetail();

}  // namespace kestrova::driver

#endif  // KESTROVA_DRIVER_STD_ENTRIES_H_
