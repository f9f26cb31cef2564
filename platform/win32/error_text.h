// SPDX-License-Identifier: MIT
#ifndef KESTROVA_PLATFORM_WIN32_ERROR_TEXT_H_
#define KESTROVA_PLATFORM_WIN32_ERROR_TEXT_H_

// The words of a Windows error, as the platform gives them wherever a call
// fails: the opening of a port, a write to standard output, a try's process.

#include <windows.h>

namespace kestrova::platform::win32 {

// The system's text of an error, without its line end, and its number:
// "Access is denied. (error 5)", or "unknown error (error 5)" where the
// system has no text for it.
void DescribeError(DWORD error, char (&text)[256]);

}  // namespace kestrova::platform::win32

#endif  // KESTROVA_PLATFORM_WIN32_ERROR_TEXT_H_
