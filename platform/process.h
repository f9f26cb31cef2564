// SPDX-License-Identifier: MIT
#ifndef KESTROVA_PLATFORM_PROCESS_H_
#define KESTROVA_PLATFORM_PROCESS_H_

// What the front end needs of the process around it: start-up, the command
// line, the user's decimal separator, standard output and the program's name.

#include <cstddef>
#include <cstdint>

namespace kestrova::platform {

// Prepares the process before anything else runs: a console program whose
// standard output takes bytes unchanged, and whose writes never raise signals.
void PrepareProcess();

// The whole command line as one byte string, for platforms that hand it over
// unsplit; nullptr where the arguments arrive already split (argv).
const char* RawCommandLine();

// The one-byte decimal separator of the user's regional settings, or '.'
// when the settings give none or one of more than one byte.
char UserDecimalMark();

// Writes bytes to standard output, unbuffered; trouble is ignored.
void WriteStandardOutput(const char* bytes, std::size_t count);

// Writes bytes to standard output, unbuffered: nullptr when every byte was
// written, else why not, in words (valid until the next call).
const char* WriteAllToStandardOutput(const char* bytes, std::size_t count);

// The running program's file name, without its directory.
const char* ProgramFileName();

// Offers a failure to the platform's last-chance handling where a debugger is
// attached; when the platform keeps the failure this does not return. Without
// a debugger the program reports the failure itself.
void OfferFailureToDebugger(std::uintptr_t code_address);

// Offset of a code address from the start of the program image, or 0.
std::uintptr_t CodeOffset(std::uintptr_t code_address);

}  // namespace kestrova::platform

#endif  // KESTROVA_PLATFORM_PROCESS_H_
