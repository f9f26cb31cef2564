// SPDX-License-Identifier: MIT
#include "frontend/failure_report.h"

#include <cstdio>

namespace kestrova {

std::string FailureReport(const Exception& failure, std::string_view module_name,
                          std::uintptr_t code_offset) {
  // "Exception %s dans le module %s à %p.\n%s%s"
  char position[9];
  std::snprintf(position, sizeof position, "%08X",
                static_cast<unsigned>(code_offset & 0xFFFFFFFFu));
  const std::string& message = failure.Message();
  std::string report;
  report.reserve(96 + module_name.size() + message.size());
  report += "Exception ";
  report += failure.KindName();
  report += " dans le module ";
  report += module_name;
  report += " \xE0 ";
  report += position;
  report += ".\n";
  report += message;
  if (!message.empty() && message.back() != '.') report += '.';
  if (report.size() > 1024) report.resize(1024);
  return report;
}

}  // namespace kestrova
