// SPDX-License-Identifier: MIT
// How the trace shows bytes.

#include "trace/trace.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrova {
namespace {

TEST(TraceTest, QuotesBytesCStyle) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"MES +123 07.01", R"("MES +123 07.01")"},
      {"?RD\r", R"("?RD\r")"},
      {"\r\n\t", R"("\r\n\t")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\0"s, R"("\x00")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"\x80\xb0\xe9\xff", R"("\x80\xb0\xe9\xff")"},
      // two hex digits always, so a following letter stays a letter
      {"\x0a"
       "a\x0b"
       "b",
       R"("\na\x0bb")"},
      {" ~", R"(" ~")"},
  };
  for (const auto& [bytes, quoted] : cases) EXPECT_EQ(trace::Quoted(bytes), quoted) << quoted;
}

TEST(TraceTest, QuotesBytesForJsonOneCharacterEach) {
  EXPECT_EQ(trace::QuotedForJson("MES +123 07.01\r"), R"("MES +123 07.01\r")");
  EXPECT_EQ(trace::QuotedForJson("a\"b\\c\n\t"), R"("a\"b\\c\n\t")");
  EXPECT_EQ(trace::QuotedForJson(std::string("\0\x06\x7f\xb0\xff", 5)),
            R"("\u0000\u0006\u007f\u00b0\u00ff")");
}

}  // namespace
}  // namespace kestrova
