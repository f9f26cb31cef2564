// SPDX-License-Identifier: MIT
#ifndef KESTROVA_FRONTEND_OUTPUT_H_
#define KESTROVA_FRONTEND_OUTPUT_H_

// Standard output as a buffered byte stream: bytes pass unchanged and are
// delivered when the stream is closed at the end of the run. Trouble in
// writing is never reported and never changes the exit code.

#include <string_view>

namespace kestrova {

void WriteOutput(std::string_view bytes);
// Writes the line end, CR LF.
void WriteLineEnd();
// Delivers what the buffer holds; called once on the way out of the process.
void CloseOutput();

}  // namespace kestrova

#endif  // KESTROVA_FRONTEND_OUTPUT_H_
