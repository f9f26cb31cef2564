// SPDX-License-Identifier: MIT
#ifndef KESTROVA_FRONTEND_DISPATCHER_H_
#define KESTROVA_FRONTEND_DISPATCHER_H_

// The program's main routine: one command word and up to two numbers in, at
// most one result line out.

#include <string>
#include <vector>

namespace kestrova {

// The three literals that tell the four deliverables apart, all formed from
// the port digit. Windows-1252 bytes, alive for the whole run.
struct Deliverable {
  const char* port_name;    // "comN:", the port name the serial unit opens
  const char* title;        // answered by titre
  const char* description;  // answered by detail
};

// One run after start-up: makes the serial unit's state on the deliverable's
// port and hands the other literals to the operations that answer them,
// takes the command word, converts both numbers (a failure propagates before
// any row is tested), then calls and prints the operation of the matching
// row, if any: the readings make their exchange on that state.
void Dispatch(const std::vector<std::string>& arguments, const Deliverable& deliverable);

}  // namespace kestrova

#endif  // KESTROVA_FRONTEND_DISPATCHER_H_
