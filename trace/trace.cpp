// SPDX-License-Identifier: MIT
#include "trace/trace.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "trace/trace_sink.h"

namespace kestrova::trace {

namespace internal {
volatile std::sig_atomic_t g_on = 0;
}  // namespace internal

namespace {

// Where the times of the lines count from: the moment Begin found the file.
std::uint64_t g_start_us = 0;
// The program's file name without its directory, at the head of every line.
char g_program[256] = "";

const char* BaseName(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

// "<program>[<pid>] <ms>.<thousandths> "
std::string LineHead() {
  std::uint64_t us = sink::MonotonicMicroseconds() - g_start_us;
  char head[sizeof g_program + 64];
  std::snprintf(head, sizeof head, "%s[%lu] %lu.%03u ", g_program, sink::ProcessId(),
                static_cast<unsigned long>(us / 1000), static_cast<unsigned>(us % 1000));
  return head;
}

void AppendFormatted(std::string* line, const char* format, va_list args) {
  char buffer[1024];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof buffer) {
    line->append(buffer, static_cast<std::size_t>(n));
    return;
  }
  std::size_t at = line->size();
  line->resize(at + static_cast<std::size_t>(n) + 1);
  std::vsnprintf(&(*line)[at], static_cast<std::size_t>(n) + 1, format, args);
  line->resize(at + static_cast<std::size_t>(n));
}

// Appends the decimal digits of value to text at *at, within size.
void PutNumber(char* text, std::size_t size, std::size_t* at, std::uint64_t value,
               int min_digits = 1) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 || n < min_digits);
  while (n > 0 && *at < size) text[(*at)++] = digits[--n];
}

void PutText(char* text, std::size_t size, std::size_t* at, const char* piece) {
  while (*piece != '\0' && *at < size) text[(*at)++] = *piece++;
}

// The bytes between double quotes, each byte outside " " to "~" escaped:
// by its letter where it has one, else as `hex_prefix` and two hex digits.
std::string QuotedWith(std::string_view bytes, const char* hex_prefix) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : bytes) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= ' ' && c <= '~') {
          out += c;
        } else {
          unsigned char byte = static_cast<unsigned char>(c);
          out += hex_prefix;
          out += kHex[byte >> 4];
          out += kHex[byte & 15];
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

void Begin() {
  if (On() || !sink::Open()) return;
  g_start_us = sink::MonotonicMicroseconds();
  std::snprintf(g_program, sizeof g_program, "%s", BaseName(sink::ProgramPath()));
  internal::g_on = 1;
}

void Start(const std::vector<std::string>& words) {
  if (!On()) return;
  char when[25];
  sink::WallClockUtc(when);
  std::string details = when;
  details += ' ';
  details += Quoted(sink::ProgramPath());
  for (const std::string& word : words) {
    details += ' ';
    details += Quoted(word);
  }
  Step("start", "%s", details.c_str());
}

void Step(const char* step, const char* format, ...) {
  if (!On()) return;
  std::string line = LineHead();
  line += step;
  if (format[0] != '\0') {
    line += ": ";
    va_list args;
    va_start(args, format);
    AppendFormatted(&line, format, args);
    va_end(args);
  }
  line += '\n';
  sink::Append(line.data(), line.size());
}

int Exit(int code) {
  if (!On()) return code;
  Step("exit", "%d", code);
  internal::g_on = 0;
  sink::Close();
  return code;
}

void StepFromSignalHandler(const char* step, int number) {
  if (!On()) return;
  // By hand, into the stack: the formatting functions of the C library may
  // allocate or lock, and the signal may have come in the middle of them.
  char line[sizeof g_program + 128];
  const std::size_t size = sizeof line - 1;
  std::size_t at = 0;
  std::uint64_t us = sink::MonotonicMicroseconds() - g_start_us;
  PutText(line, size, &at, g_program);
  PutText(line, size, &at, "[");
  PutNumber(line, size, &at, sink::ProcessId());
  PutText(line, size, &at, "] ");
  PutNumber(line, size, &at, us / 1000);
  PutText(line, size, &at, ".");
  PutNumber(line, size, &at, us % 1000, 3);
  PutText(line, size, &at, " ");
  PutText(line, size, &at, step);
  PutText(line, size, &at, ": ");
  if (number < 0) PutText(line, size, &at, "-");
  PutNumber(
      line, size, &at,
      number < 0 ? 0u - static_cast<std::uint64_t>(number) : static_cast<std::uint64_t>(number));
  line[at++] = '\n';
  sink::Append(line, at);
}

std::string Quoted(std::string_view bytes) { return QuotedWith(bytes, "\\x"); }

std::string QuotedForJson(std::string_view bytes) { return QuotedWith(bytes, "\\u00"); }

}  // namespace kestrova::trace
