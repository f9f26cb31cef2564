#ifndef KESTROVA_FRONTEND_DISPATCHER_H_
#define KESTROVA_FRONTEND_DISPATCHER_H_

// The program's main routine: one command word and up to two numbers in, at
// most one result line out.

#include <string>
#include <vector>

#include "frontend/short_text.h"

namespace kestrova {

// Run state, written only by the dispatcher.
extern ShortText CommandWord;
extern double ArgValue1;
extern double ArgValue2;
// The user's decimal separator, read once at start-up.
extern char DecimalMark;

// Steps of one run after start-up: stores the port name, takes the command
// word, converts both numbers (failures propagate), then calls and prints the
// operation of the matching row, if any.
void Dispatch(const std::vector<std::string>& arguments, const char* port_name_literal);

// The line printers of the result kinds; each ends the line with CR LF.
void PrintInteger(std::int32_t value);
void PrintText(const char* text);
void PrintReal(double value);
void PrintSingle(float value);

}  // namespace kestrova

#endif  // KESTROVA_FRONTEND_DISPATCHER_H_
