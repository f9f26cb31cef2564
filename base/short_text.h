// SPDX-License-Identifier: MIT
#ifndef KESTROVA_BASE_SHORT_TEXT_H_
#define KESTROVA_BASE_SHORT_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova {

// A length-prefixed byte text of at most 255 bytes. Appending beyond 255 bytes
// drops the excess. A NUL byte is an ordinary byte of the text. A text made of
// a literal is a constant: the program's fixed texts are laid out by the
// compiler, not copied into place by code that runs at start-up.
class ShortText {
 public:
  static constexpr std::size_t kCapacity = 255;

  constexpr ShortText() = default;
  constexpr ShortText(std::string_view bytes) { Append(bytes); }  // NOLINT: texts are values

  constexpr std::size_t size() const { return length_; }
  constexpr bool empty() const { return length_ == 0; }
  constexpr const char* data() const { return bytes_; }
  constexpr char operator[](std::size_t i) const { return bytes_[i]; }
  constexpr char back() const { return bytes_[length_ - 1]; }
  constexpr std::string_view view() const { return std::string_view(bytes_, length_); }
  std::string str() const { return std::string(bytes_, length_); }

  constexpr void clear() { length_ = 0; }

  // Returns false when the byte was dropped because the text is full.
  constexpr bool Append(char c) {
    if (length_ == kCapacity) return false;
    bytes_[length_++] = c;
    return true;
  }
  constexpr void Append(std::string_view bytes) {
    for (char c : bytes) {
      if (!Append(c)) break;
    }
  }

  friend bool operator==(const ShortText& a, const ShortText& b) { return a.view() == b.view(); }
  friend bool operator!=(const ShortText& a, const ShortText& b) { return !(a == b); }

 private:
  std::uint8_t length_ = 0;
  char bytes_[kCapacity] = {};
};

}  // namespace kestrova

#endif  // KESTROVA_BASE_SHORT_TEXT_H_
