// SPDX-License-Identifier: MIT
// Splitting one command-line byte string into words.

#include "frontend/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova {
namespace {

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> words;
  int count = ArgumentCount(line.c_str());
  for (int n = 1; n <= count; ++n) words.push_back(ArgumentText(line.c_str(), n));
  return words;
}

struct SplitCase {
  const char* name;
  std::string line;
  std::vector<std::string> words;
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, GivesTheWords) { EXPECT_EQ(Split(GetParam().line), GetParam().words); }

INSTANTIATE_TEST_SUITE_P(
    Lines, SplitTest,
    ::testing::Values(
        SplitCase{"Plain", "prog.exe ea 0", {"ea", "0"}}, SplitCase{"NoArguments", "prog.exe", {}},
        SplitCase{"TrailingBlanks", "prog.exe   ", {}},
        SplitCase{"BlanksAndControlBytes", "prog.exe\tea \x01\x1f  1\r\n2 ", {"ea", "1", "2"}},
        SplitCase{"QuotedBlank", "p \"1 \" x", {"1 ", "x"}},
        SplitCase{"QuoteInsideAWord", "p a\"b c\"d", {"ab cd"}},
        SplitCase{"UnclosedQuoteRunsToTheEnd", "p ea \"0 1", {"ea", "0 1"}},
        SplitCase{"EmptyPairVanishes", "p ea \"\" 5", {"ea", "5"}},
        SplitCase{"EmptyPairsInFrontOfAWord", "p \"\"\"\"ea", {"ea"}},
        SplitCase{"EmptyPairInsideAWord", "p e\"\"a", {"ea"}},
        SplitCase{"QuoteAtTheVeryEndIsAnEmptyWord", "p ea \"", {"ea"}},
        SplitCase{"BackslashIsOrdinary", "p a\\\"b c\"", {"a\\b c"}},
        SplitCase{"QuotedProgramPathRunsOn", "\"C:\\x y\\p.exe\"ea 0", {"0"}},
        SplitCase{"HighBytesAreWordBytes", "p \xE9t\xE9 \xFF", {"\xE9t\xE9", "\xFF"}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

TEST(SplitLimit, AnUnquotedRunOf5000BytesIsTwoWords) {
  std::string run(5000, 'x');
  std::vector<std::string> words = Split("p " + run + " 7");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], run.substr(0, 4096));
  EXPECT_EQ(words[1], run.substr(4096));
  EXPECT_EQ(words[2], "7");
}

TEST(SplitLimit, AQuotedSectionPastTheLimitIsCutAndEndsTheWord) {
  std::string section(5000, 'q');
  std::vector<std::string> words = Split("p \"" + section + "\" 7");
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0], section.substr(0, 4096));
  EXPECT_EQ(words[1], "7");
}

TEST(ArgumentText, IsEmptyBeyondTheCount) {
  EXPECT_EQ(ArgumentText("p ea", 2), "");
  EXPECT_EQ(ArgumentText("p", 1), "");
}

TEST(CommandLineArguments, ArgvElementsThatAreEmptyVanish) {
  char p[] = "prog", ea[] = "ea", empty[] = "", one[] = "1";
  char* argv[] = {p, ea, empty, one, nullptr};
  EXPECT_EQ(CommandLineArguments(nullptr, 4, argv), (std::vector<std::string>{"ea", "1"}));
}

TEST(CommandLineArguments, AnUnsplitLineGivesAtMostThreeArguments) {
  char* argv[] = {nullptr};
  EXPECT_EQ(CommandLineArguments("p ea 1 2 x y", 0, argv),
            (std::vector<std::string>{"ea", "1", "2"}));
}

}  // namespace
}  // namespace kestrova
