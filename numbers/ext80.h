// SPDX-License-Identifier: MIT
#ifndef KESTROVA_NUMBERS_EXT80_H_
#define KESTROVA_NUMBERS_EXT80_H_

#include <cassert>
#include <cstdint>

namespace kestrova {

// An exact software model of the x87 80-bit extended format: a sign, a 15-bit
// biased exponent and a 64-bit significand whose integer bit is explicit.
// Every operation rounds to nearest, ties to even, to 64 significant bits, with
// the format's own exponent range, gradual underflow and overflow to infinity,
// exactly as the x87 unit does under a control word with 64-bit precision,
// rounding to nearest and all exceptions masked. Pure integer arithmetic: the
// results never depend on the host's floating-point unit or its settings.
//
// Encodings (invariants of every value an operation returns):
//   exponent 0,      integer bit 0: zero (significand 0) or a denormal,
//                                   value = significand * 2^(1 - 16383 - 63);
//   exponent 1..7FFE, integer bit 1: a normal number,
//                                   value = significand * 2^(exponent - 16383 - 63);
//   exponent 7FFF, significand 8000000000000000: infinity;
//   exponent 7FFF, any other significand with the integer bit set: a NaN
//                                   (quiet when bit 62 is set).
// Pseudo-denormals, unnormals and pseudo-NaNs are never produced.
//
// Exceptions are recorded as sticky flags, like the x87 status word, with the
// same bit positions; callers read and clear them. One thread owns the flags.
class Ext80 {
 public:
  // Flag bits, positioned as in the x87 status word. The denormal-operand
  // flag is not kept: nothing here masks or reports it.
  static constexpr unsigned kInvalid = 0x01;
  static constexpr unsigned kZeroDivide = 0x04;
  static constexpr unsigned kOverflow = 0x08;
  static constexpr unsigned kUnderflow = 0x10;  // tiny after rounding and inexact
  static constexpr unsigned kInexact = 0x20;
  static constexpr unsigned kAllFlags = kInvalid | kZeroDivide | kOverflow | kUnderflow | kInexact;

  static constexpr std::uint16_t kSignBit = 0x8000;  // of sign_exponent
  static constexpr std::uint16_t kExponentBias = 16383;
  static constexpr std::uint16_t kMaxExponent = 0x7FFF;  // infinities and NaNs
  static constexpr std::uint64_t kIntegerBit = 0x8000000000000000ull;

  constexpr Ext80() : sign_exponent_(0), significand_(0) {}

  // The value with the given raw fields: bit 15 of sign_exponent is the sign,
  // bits 0..14 the biased exponent. Only the encodings listed above are values.
  static constexpr Ext80 FromBits(std::uint16_t sign_exponent, std::uint64_t significand) {
    assert(IsCanonical(sign_exponent, significand));
    return Ext80(sign_exponent, significand);
  }
  // Whether the raw fields are one of the encodings listed above: the integer
  // bit is set exactly when the exponent field is not 0.
  static constexpr bool IsCanonical(std::uint16_t sign_exponent, std::uint64_t significand) {
    const bool integer_bit = (significand & kIntegerBit) != 0;
    return (sign_exponent & kMaxExponent) == 0 ? !integer_bit : integer_bit;
  }

  // Exact widenings. A signalling NaN becomes quiet and raises kInvalid, as a
  // load into the x87 unit does; nothing else raises a flag.
  static Ext80 FromDouble(double value);
  static Ext80 FromInt64(std::int64_t value);
  static Ext80 FromUint64(std::uint64_t value);

  static constexpr Ext80 Infinity(bool negative) {
    return Ext80(static_cast<std::uint16_t>((negative ? kSignBit : 0) | kMaxExponent), kIntegerBit);
  }
  // The NaN that an invalid operation produces ("real indefinite").
  static constexpr Ext80 DefaultNaN() { return Ext80(0xFFFF, 0xC000000000000000ull); }

  std::uint16_t sign_exponent() const { return sign_exponent_; }
  std::uint16_t biased_exponent() const { return sign_exponent_ & kMaxExponent; }
  std::uint64_t significand() const { return significand_; }
  bool sign() const { return (sign_exponent_ & kSignBit) != 0; }

  bool IsZero() const { return biased_exponent() == 0 && significand_ == 0; }
  bool IsDenormal() const { return biased_exponent() == 0 && significand_ != 0; }
  bool IsInfinite() const {
    return biased_exponent() == kMaxExponent && significand_ == kIntegerBit;
  }
  bool IsNaN() const { return biased_exponent() == kMaxExponent && significand_ != kIntegerBit; }
  bool IsFinite() const { return biased_exponent() != kMaxExponent; }
  // Every value an operation returns is one of the encodings listed above.
  constexpr bool IsCanonical() const { return IsCanonical(sign_exponent_, significand_); }

  // For a finite non-zero value: the integer E with 2^E <= |value| < 2^(E+1),
  // denormals included.
  int BinaryExponent() const;

  // One rounding step each, to nearest even, denormal results included; flags
  // as the x87 store instruction raises them (kOverflow with an infinite
  // result, kUnderflow, kInexact, kInvalid for a signalling NaN).
  double ToDouble() const;
  float ToFloat() const;

  // Rounds to the nearest integer, ties to even. A result outside
  // -2^63 .. 2^63-1, an infinity or a NaN raises kInvalid, answers false and
  // stores INT64_MIN (the x87 "integer indefinite"). kInexact when rounded.
  bool ToInt64(std::int64_t* result) const;

  Ext80 Negated() const { return Ext80(sign_exponent_ ^ kSignBit, significand_); }
  Ext80 Abs() const { return Ext80(sign_exponent_ & kMaxExponent, significand_); }

  friend Ext80 operator*(const Ext80& a, const Ext80& b);
  friend Ext80 operator/(const Ext80& a, const Ext80& b);
  friend Ext80 operator+(const Ext80& a, const Ext80& b);
  friend Ext80 operator-(const Ext80& a, const Ext80& b);
  Ext80 operator-() const { return Negated(); }

  // The sticky exception flags.
  static unsigned Flags();
  static void ClearFlags();
  static void SetFlags(unsigned flags);  // replaces them, for save and restore

 private:
  constexpr Ext80(std::uint16_t sign_exponent, std::uint64_t significand)
      : sign_exponent_(sign_exponent), significand_(significand) {}

  std::uint16_t sign_exponent_;
  std::uint64_t significand_;
};

// Gives a computation sticky flags of its own: they are clear when the scope
// begins, and however the scope ends (a raised failure included) the flags are
// then either the caller's again or clear, as the computation's contract says.
class Ext80FlagScope {
 public:
  enum class OnExit { kRestoreCallers, kClear };

  explicit Ext80FlagScope(OnExit on_exit) : on_exit_(on_exit), saved_(Ext80::Flags()) {
    Ext80::ClearFlags();
  }
  ~Ext80FlagScope() { Ext80::SetFlags(on_exit_ == OnExit::kRestoreCallers ? saved_ : 0); }
  Ext80FlagScope(const Ext80FlagScope&) = delete;
  Ext80FlagScope& operator=(const Ext80FlagScope&) = delete;

 private:
  OnExit on_exit_;
  unsigned saved_;
};

}  // namespace kestrova

#endif  // KESTROVA_NUMBERS_EXT80_H_
