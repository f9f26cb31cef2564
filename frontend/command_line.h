// SPDX-License-Identifier: MIT
#ifndef KESTROVA_FRONTEND_COMMAND_LINE_H_
#define KESTROVA_FRONTEND_COMMAND_LINE_H_

// Splitting of one command-line byte string into words. Word 0 is the program
// as written at the head of the line and is never used; argument n is word n.
//
// Rules: blanks are the bytes 0x01..0x20; a pair of double quotes in front of
// a word vanishes; a double quote opens a section that runs, blanks included,
// to the next double quote or the end of the line; nothing escapes a quote; a
// word holds at most kMaxWordBytes bytes, and an unquoted run continues as the
// next word after that many bytes. Only the end of the line gives an empty word.

#include <cstddef>
#include <string>
#include <vector>

namespace kestrova {

constexpr std::size_t kMaxWordBytes = 4096;

// Takes one word from *cursor and leaves *cursor just after it.
std::string TakeWord(const char** cursor);

// The number of words after word 0, up to the first empty one.
int ArgumentCount(const char* command_line);

// Word n (n >= 1), or the empty text when the line has fewer words.
std::string ArgumentText(const char* command_line, int n);

// The arguments as the dispatcher takes them: from the unsplit command line
// where the platform hands one over, else from argv, where an empty element
// vanishes as an empty pair of quotes does.
std::vector<std::string> CommandLineArguments(const char* command_line, int argc, char** argv);

}  // namespace kestrova

#endif  // KESTROVA_FRONTEND_COMMAND_LINE_H_
