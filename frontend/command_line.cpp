// SPDX-License-Identifier: MIT
#include "frontend/command_line.h"

#include <cassert>

namespace kestrova {
namespace {

constexpr char kQuote = '"';

bool IsBlank(char c) {
  unsigned char b = static_cast<unsigned char>(c);
  return b >= 0x01 && b <= 0x20;
}

}  // namespace

std::string TakeWord(const char** cursor) {
  const char* p = *cursor;
  for (;;) {
    while (IsBlank(*p)) ++p;
    if (p[0] == kQuote && p[1] == kQuote) {
      p += 2;
      continue;
    }
    break;
  }
  std::string word;
  while (*p != '\0' && !IsBlank(*p) && word.size() < kMaxWordBytes) {
    if (*p == kQuote) {
      ++p;
      // The part of a quoted section beyond the word limit is dropped with the
      // section, so it cannot turn into words of its own.
      while (*p != '\0' && *p != kQuote) {
        if (word.size() < kMaxWordBytes) word += *p;
        ++p;
      }
      if (*p == kQuote) ++p;
    } else {
      word += *p++;
    }
  }
  assert(word.size() <= kMaxWordBytes);
  *cursor = p;
  return word;
}

int ArgumentCount(const char* command_line) {
  const char* p = command_line;
  TakeWord(&p);
  int count = 0;
  while (!TakeWord(&p).empty()) ++count;
  return count;
}

std::string ArgumentText(const char* command_line, int n) {
  const char* p = command_line;
  TakeWord(&p);
  std::string word;
  for (int i = 1; i <= n; ++i) {
    word = TakeWord(&p);
    if (word.empty()) break;
  }
  return word;
}

std::vector<std::string> CommandLineArguments(const char* command_line, int argc, char** argv) {
  std::vector<std::string> arguments;
  if (command_line != nullptr) {
    int count = ArgumentCount(command_line);
    // Only the first three arguments are ever used; later ones are not split out.
    for (int n = 1; n <= count && n <= 3; ++n) {
      arguments.push_back(ArgumentText(command_line, n));
    }
    return arguments;
  }
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '\0') arguments.emplace_back(argv[i]);
  }
  return arguments;
}

}  // namespace kestrova
