// SPDX-License-Identifier: MIT
// The driver program: one request per run, at most one result line, exit
// code 0; a failure prints its report instead and exits with code 1.

#include "frontend/command_line.h"
#include "frontend/dispatcher.h"
#include "frontend/failure_path.h"
#include "frontend/output.h"
#include "platform/process.h"
#include "programs/port_literals.h"
#include "trace/trace.h"

int main(int argc, char** argv) {
  using namespace kestrova;
  trace::Begin();
  platform::PrepareProcess();
  try {
    Dispatch(CommandLineArguments(platform::RawCommandLine(), argc, argv), programs::kDeliverable);
  } catch (const Exception& failure) {
    return trace::Exit(EndWithFailure(failure));
  }
  CloseOutput();
  return trace::Exit(0);
}
