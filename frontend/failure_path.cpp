// SPDX-License-Identifier: MIT
#include "frontend/failure_path.h"

#include "frontend/failure_report.h"
#include "frontend/output.h"
#include "platform/process.h"

namespace kestrova {

int EndWithFailure(const Exception& failure) {
  platform::OfferFailureToDebugger(failure.CodeAddress());
  std::uintptr_t offset = platform::CodeOffset(failure.CodeAddress());
  WriteOutput(FailureReport(failure, platform::ProgramFileName(), offset));
  WriteLineEnd();
  CloseOutput();
  return 1;
}

}  // namespace kestrova
