// SPDX-License-Identifier: MIT
#include "driver/fixed_answers.h"

#include "driver/no_value.h"

namespace kestrova::driver {
namespace {

const char kEmpty[] = "";

const char* ChannelName(std::int32_t channel, const char* first, const char* second) {
  if (channel == 0) return first;
  if (channel == 1) return second;
  return kEmpty;
}

}  // namespace

const char* nea(std::int32_t channel) { return ChannelName(channel, "pH*100", "mV"); }
const char* nead(std::int32_t channel) { return ChannelName(channel, "pH", "mV"); }

// The instrument has no outputs and no "b" channels: the rest answer NoValue.
std::int32_t sa(std::int32_t, std::int32_t) { return kNoValue; }
const char* nsa(std::int32_t) { return kEmpty; }
std::int32_t rsa(std::int32_t) { return kNoValue; }
double sad(std::int32_t, double) { return kNoValueReal; }
const char* nsad(std::int32_t) { return kEmpty; }
double rsad(std::int32_t) { return kNoValueReal; }
std::int32_t eb(std::int32_t) { return kNoValue; }
const char* neb(std::int32_t) { return kEmpty; }
std::int32_t sb(std::int32_t, std::int32_t) { return kNoValue; }
const char* nsb(std::int32_t) { return kEmpty; }
std::int32_t rsb(std::int32_t) { return kNoValue; }

const char* titre(const DeliverableTexts& texts) { return texts.title; }
const char* detail(const DeliverableTexts& texts) { return texts.description; }

}  // namespace kestrova::driver
