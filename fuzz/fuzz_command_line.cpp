// SPDX-License-Identifier: MIT
// The command-line splitting against a second, plainly written model of the
// splitting rules, plus the invariants every word must keep. The input up to
// its first NUL is the command line; split at every NUL it is also an argv.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frontend/command_line.h"
#include "fuzz/fuzz_check.h"

namespace {

using kestrova::fuzz::Escaped;

bool Blank(unsigned char c) { return c >= 0x01 && c <= 0x20; }

// The splitting rules as a small state machine over indices. The part of a
// quoted section that would carry a word past the limit is dropped, which is
// the choice the program makes where the rules leave it open.
class Model {
 public:
  explicit Model(const char* line) : s_(reinterpret_cast<const unsigned char*>(line)) {}

  std::string Next() {
    for (;;) {
      while (Blank(s_[i_])) ++i_;
      if (s_[i_] == '"' && s_[i_ + 1] == '"') {
        i_ += 2;
        continue;
      }
      break;
    }
    std::string word;
    bool quoted = false;
    for (;;) {
      unsigned char c = s_[i_];
      if (c == 0) break;
      if (quoted) {
        if (c == '"') {
          quoted = false;
        } else if (word.size() < kestrova::kMaxWordBytes) {
          word += static_cast<char>(c);
        }
        ++i_;
        continue;
      }
      if (Blank(c) || word.size() == kestrova::kMaxWordBytes) break;
      if (c == '"') {
        quoted = true;
      } else {
        word += static_cast<char>(c);
      }
      ++i_;
    }
    return word;
  }

  std::size_t position() const { return i_; }

 private:
  const unsigned char* s_;
  std::size_t i_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so that reading past the terminator is caught.
  std::unique_ptr<char[]> buffer(new char[size + 1]);
  std::memcpy(buffer.get(), data, size);
  buffer[size] = '\0';
  const char* line = buffer.get();
  const std::size_t length = std::strlen(line);
  const std::string shown = Escaped(std::string_view(line, length));

  // The model's arguments: the words after word 0 up to the first empty one.
  Model model(line);
  model.Next();
  std::vector<std::string> expected;
  for (std::string word = model.Next(); !word.empty(); word = model.Next()) {
    expected.push_back(word);
  }

  const int count = kestrova::ArgumentCount(line);
  FUZZ_CHECK(
      count == static_cast<int>(expected.size()),
      shown + ": count " + std::to_string(count) + ", model " + std::to_string(expected.size()));

  for (const std::string& word : expected) {
    FUZZ_CHECK(!word.empty() && word.size() <= kestrova::kMaxWordBytes, shown);
    FUZZ_CHECK(word.find('"') == std::string::npos, shown + ": a quote inside " + Escaped(word));
  }

  // ArgumentText splits afresh on every call: a handful of positions keeps the
  // cost linear in the input.
  std::vector<int> probes = {1, 2, 3, 4, count - 1, count, count + 1, count + 2, count / 2};
  for (int n : probes) {
    if (n < 1) continue;
    const std::string text = kestrova::ArgumentText(line, n);
    const std::string want = n <= count ? expected[n - 1] : std::string();
    FUZZ_CHECK(text == want, shown + ": argument " + std::to_string(n) + " is " + Escaped(text) +
                                 ", model " + Escaped(want));
  }

  // TakeWord: stays inside the line, moves on with every non-empty word, and
  // gives an empty word only at the end of the line.
  const char* cursor = line;
  Model again(line);
  for (;;) {
    const char* before = cursor;
    const std::string word = kestrova::TakeWord(&cursor);
    const std::string want = again.Next();
    FUZZ_CHECK(word == want, shown + ": word " + Escaped(word) + ", model " + Escaped(want));
    FUZZ_CHECK(cursor >= before && cursor <= line + length, shown + ": cursor out of the line");
    FUZZ_CHECK(static_cast<std::size_t>(cursor - line) == again.position(),
               shown + ": cursor at " + std::to_string(cursor - line) + ", model at " +
                   std::to_string(again.position()));
    if (word.empty()) {
      FUZZ_CHECK(*cursor == '\0', shown + ": an empty word before the end of the line");
      break;
    }
  }

  // The dispatcher's view of an unsplit line: the first three arguments.
  const std::vector<std::string> arguments = kestrova::CommandLineArguments(line, 0, nullptr);
  const std::size_t used = expected.size() < 3 ? expected.size() : 3;
  FUZZ_CHECK(arguments.size() == used,
             shown + ": " + std::to_string(arguments.size()) + " arguments taken");
  for (std::size_t i = 0; i < used; ++i) FUZZ_CHECK(arguments[i] == expected[i], shown);

  // The same bytes as an argv, split at every NUL: elements pass unchanged
  // and in order, except that an empty element vanishes.
  std::vector<std::string> elements(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      elements.emplace_back();
    } else {
      elements.back() += static_cast<char>(data[i]);
    }
  }
  std::vector<char*> argv;
  for (std::string& element : elements) argv.push_back(element.data());
  argv.push_back(nullptr);
  const std::vector<std::string> from_argv =
      kestrova::CommandLineArguments(nullptr, static_cast<int>(elements.size()), argv.data());
  std::vector<std::string> want_argv;
  for (std::size_t i = 1; i < elements.size(); ++i) {
    if (!elements[i].empty()) want_argv.push_back(elements[i]);
  }
  FUZZ_CHECK(
      from_argv == want_argv,
      "argv form of " + Escaped(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
