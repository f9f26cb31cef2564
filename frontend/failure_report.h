// SPDX-License-Identifier: MIT
#ifndef KESTROVA_FRONTEND_FAILURE_REPORT_H_
#define KESTROVA_FRONTEND_FAILURE_REPORT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "numbers/failures.h"

namespace kestrova {

// The text written for a failure, from one French template with five fields,
// "Exception %s dans le module %s \xE0 %p.\n%s%s": kind name, module name,
// code position in eight upper-case hexadecimal digits, message, and a closing
// period unless the message is empty or ends with one. Cut to 1024 bytes;
// without the line end.
std::string FailureReport(const Exception& failure, std::string_view module_name,
                          std::uintptr_t code_offset);

}  // namespace kestrova

#endif  // KESTROVA_FRONTEND_FAILURE_REPORT_H_
