// SPDX-License-Identifier: MIT
#include "platform/win32/error_text.h"

#include <cstdio>

namespace kestrova::platform::win32 {

void DescribeError(DWORD error, char (&text)[256]) {
  char message[200] = "";
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           error, 0, message, sizeof message, nullptr);
  while (n > 0 && (message[n - 1] == '\r' || message[n - 1] == '\n' || message[n - 1] == ' ')) {
    message[--n] = '\0';
  }
  std::snprintf(text, sizeof text, "%s (error %lu)", n > 0 ? message : "unknown error",
                static_cast<unsigned long>(error));
}

}  // namespace kestrova::platform::win32
