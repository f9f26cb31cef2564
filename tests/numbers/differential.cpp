// SPDX-License-Identifier: MIT
#include "tests/numbers/differential.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "numbers/ext80.h"
#include "numbers/failures.h"
#include "numbers/real_to_text.h"
#include "numbers/text_to_real.h"
#include "tests/numbers/same_bits.h"
#include "tests/numbers/x87_oracle.h"

namespace kestrova::differential {

namespace {

// Compares the conversions between reals and text, and the Ext80 arithmetic, with an x87 oracle on
// random inputs. Each check seeds its own Random, so one build repeats the same inputs for the
// same count and seed. The generators favour places where rounding, overflow or parsing changes
// its behaviour, and a Tally gathers the differences as printable text. The flags of Ext80 are
// shared by all its operations, so the arithmetic check clears them before an operation and reads
// them right after it.
constexpr std::size_t kMaxExamples = 20;

class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  std::uint64_t Bits() { return engine_(); }
  // Uniform in [low, high].
  std::int64_t Between(std::int64_t low, std::int64_t high) {
    // The span high - low + 1 must be positive and fit 64 signed bits, so low may not exceed high.
    // Between(-3, 3) has span 7: the remainder 0 to 6 moves down to -3 to 3.
    return low + static_cast<std::int64_t>(engine_() % static_cast<std::uint64_t>(high - low + 1));
  }
  bool Chance(int percent) { return Between(1, 100) <= percent; }
  std::string Digits(int count, bool nonzero_first) {
    std::string s;
    for (int i = 0; i < count; ++i) {
      char c = static_cast<char>('0' + Between(0, 9));
      // Keeps count significant digits in the text, which TextNear needs to place a value by its
      // exponent. A count of 0 gives an empty string.
      if (i == 0 && nonzero_first && c == '0') c = '1';
      s += c;
    }
    return s;
  }

 private:
  std::mt19937_64 engine_;
};

double FromBits(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

std::uint64_t BitsOf(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

// Moves d by `steps` units in the last place (within the finite doubles).
double Ulps(double d, int steps) {
  // At most one of the two loops runs. A step up from DBL_MAX would give infinity, so callers must
  // step inwards from there.
  for (; steps > 0; --steps) d = std::nextafter(d, HUGE_VAL);
  for (; steps < 0; ++steps) d = std::nextafter(d, -HUGE_VAL);
  return d;
}

std::string Hex(std::uint64_t bits) {
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return text;
}

std::string Printable(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    // The loop variable is unsigned, so bytes from 128 up compare as large values and print as two
    // hexadecimal digits: 0xE9 becomes \xE9.
    if (c < 32 || c >= 127 || c == '"') {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  // The 200 characters include the opening quote. The cut may fall inside an escape.
  if (out.size() > 200) out = out.substr(0, 200) + "...";
  return out + "\"";
}

// Picks one of ten classes of double by an even draw. The result may be infinite or NaN, so a
// caller that needs a finite value must test for it.
double RandomReal(Random& r) {
  switch (r.Between(0, 9)) {
    case 0:  // any bit pattern: NaNs, infinities and denormals included
      return FromBits(r.Bits());
    case 1: {  // short decimals such as 12.34 or 0.0001
      char text[48];
      // The exponent carries the decimal point: 1234 with scale 2 is written 1234e-2, which is
      // 12.34. A zero with the minus sign gives negative zero.
      std::snprintf(text, sizeof text, "%s%llde-%d", r.Chance(50) ? "-" : "",
                    static_cast<long long>(r.Between(0, 99999)), static_cast<int>(r.Between(0, 8)));
      return std::strtod(text, nullptr);
    }
    case 2: {  // powers of ten and their neighbours
      char text[16];
      std::snprintf(text, sizeof text, "1e%d", static_cast<int>(r.Between(-323, 308)));
      return Ulps(std::strtod(text, nullptr), static_cast<int>(r.Between(-3, 3)));
    }
    case 3: {  // around the ends of the fixed notation and of 18 digits
      static const double kAnchors[] = {1e-4,
                                        1e-5,
                                        1e-3,
                                        1e16,
                                        1e17,
                                        1e18,
                                        1e19,
                                        1.0,
                                        10.0,
                                        9.223372036854775808e18,
                                        1.8446744073709551616e19,
                                        999999999999999999.0,
                                        99999999999999999.0,
                                        0.5};
      const double anchor = kAnchors[r.Between(0, sizeof kAnchors / sizeof kAnchors[0] - 1)];
      // Doubles near 1e18 are 128 apart, so 1000 steps reach 128000 to either side of that anchor.
      return Ulps(anchor, static_cast<int>(r.Between(-1000, 1000)));
    }
    case 4: {  // denormals of every size
      // Unshifted, the 52 random bits would nearly always be a large denormal. The random shift
      // spreads their length; a shift of 51 leaves 0 or 1, so a zero can come out too.
      const std::uint64_t mantissa =
          (r.Bits() & ((std::uint64_t{1} << 52) - 1)) >> r.Between(0, 51);
      return FromBits((r.Bits() & (std::uint64_t{1} << 63)) | mantissa);
    }
    case 5: {  // the largest and smallest reals and their neighbours
      static const double kEnds[] = {DBL_MAX, DBL_MIN, 4.9406564584124654e-324, -DBL_MAX};
      const double end = kEnds[r.Between(0, 3)];
      const int steps = static_cast<int>(r.Between(0, 50));
      // The largest magnitudes step towards zero, as one step outwards would be infinite. The two
      // small ends step up, through denormals or normals next to them.
      return end == DBL_MAX    ? Ulps(end, -steps)
             : end == -DBL_MAX ? Ulps(end, steps)
                               : Ulps(end, steps);
    }
    case 6: {  // any finite exponent, any significand
      // Fields 0 and 2047 are left out, since they mean zero or denormal, and infinity or NaN. The
      // mask keeps the sign and the 52 fraction bits and clears the field for the new exponent.
      const std::uint64_t field = static_cast<std::uint64_t>(r.Between(1, 2046));
      return FromBits((r.Bits() & 0x800FFFFFFFFFFFFFull) | (field << 52));
    }
    case 7:  // whole numbers
      // The shift varies the magnitude and keeps the sign: 63 leaves 0 or -1. Values of more than
      // 53 bits are rounded by the conversion.
      return static_cast<double>(static_cast<std::int64_t>(r.Bits()) >> r.Between(0, 63));
    case 8: {  // singles, widened
      std::uint32_t bits = static_cast<std::uint32_t>(r.Bits());
      // An exponent field of 255 would be infinity or NaN. Clearing its top bit makes it 127, so
      // the single is finite, with a magnitude from 1 to below 2.
      if (((bits >> 23) & 0xFF) == 0xFF) bits &= ~(1u << 30);
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return static_cast<double>(f);
    }
    default: {  // decimals of 1 to 17 digits anywhere in the range
      const std::string text = r.Digits(static_cast<int>(r.Between(1, 17)), true) + "e" +
                               std::to_string(r.Between(-340, 300));
      // Not every text stays in range: 17 digits with exponent 300 come to about 1e316, which
      // strtod returns as infinity, while 1e-340 rounds to zero.
      return std::strtod(text.c_str(), nullptr);
    }
  }
}

// Writes a number text: [spaces][sign]integer[mark fraction][E[sign]exponent][spaces].
std::string NumberText(Random& r, const std::string& digits, std::size_t point, char mark,
                       bool with_exponent, long exponent) {
  std::string text;
  if (r.Chance(5)) text.append(static_cast<std::size_t>(r.Between(1, 3)), ' ');
  if (r.Chance(30)) text += r.Chance(50) ? '-' : '+';
  text += digits.substr(0, point);
  // The point may be 0 to digits.size(); beyond that substr throws. With digits 1234 and a comma,
  // point 2 gives 12,34 and point 0 gives ,1234. Point 4 gives 1234, or now and then 1234, with
  // the mark last.
  if (point < digits.size() || r.Chance(10)) {
    text += mark;
    text += digits.substr(point);
  }
  if (with_exponent) {
    text += r.Chance(50) ? 'e' : 'E';
    if (exponent < 0) {
      text += '-';
    } else if (r.Chance(30)) {
      text += '+';
    }
    // Leading zeros do not change the exponent, but the parser must pass over them: 12 may be
    // written 00012. The sign is already out, hence the labs below.
    if (r.Chance(10)) text.append(static_cast<std::size_t>(r.Between(1, 3)), '0');
    text += std::to_string(std::labs(exponent));
  }
  if (r.Chance(5)) text.append(static_cast<std::size_t>(r.Between(1, 3)), ' ');
  return text;
}

// A text whose value lies near 10^target, with `count` digits.
std::string TextNear(Random& r, int count, long target, char mark) {
  const std::string digits = r.Digits(count, true);
  const std::size_t point = static_cast<std::size_t>(r.Between(0, count));
  // value = 0.digits * 10^(point + exponent) ~ 10^target
  const long exponent = target - static_cast<long>(point) + r.Between(-2, 2);
  // With target 308 and point 5 the exponent is 301 to 305. The first digit is not zero, so the
  // value lies between 1e305 and 1e310, on both sides of the largest double, about 1.8e308.
  return NumberText(r, digits, point, mark, true, exponent);
}

std::string RandomText(Random& r, char mark) {
  switch (r.Between(0, 9)) {
    case 0:  // long mantissas near the double range ends
      return TextNear(r, static_cast<int>(r.Between(20, 40)), r.Chance(50) ? 308 : -308, mark);
    case 1: {  // many fraction digits
      std::string digits(static_cast<std::size_t>(r.Between(0, 350)), '0');
      digits += r.Digits(static_cast<int>(r.Between(1, 60)), false);
      const bool exponent = r.Chance(30);
      // Point 1 sets the mark after the leading 0. With 350 zeros the value is below 1e-350 before
      // any exponent, under the smallest denormal double, about 4.9e-324.
      return NumberText(r, "0" + digits, 1, mark, exponent, exponent ? r.Between(-20, 20) : 0);
    }
    case 2: {  // near the extended range ends
      // The largest extended value is about 1.2e4932, the smallest normal one about 3.4e-4932 and
      // the smallest denormal about 3.6e-4951; -4940 lies among the denormals.
      const long ends[] = {4932, -4932, -4951, -4940};
      return TextNear(r, static_cast<int>(r.Between(1, 30)), ends[r.Between(0, 3)], mark);
    }
    case 3: {  // exponents near 5000 and scales near -5120
      if (r.Chance(50)) {
        return NumberText(r, r.Digits(static_cast<int>(r.Between(1, 3)), false), 1, mark, true,
                          (r.Chance(50) ? 1 : -1) * r.Between(4990, 5010));
      }
      const int count = static_cast<int>(r.Between(80, 160));
      // The fraction digits add to the scale: 122 digits have 121 after the mark, and with
      // exponent -4999 the last digit stands at 10^-5120.
      return NumberText(r, r.Digits(count, true), 1, mark, true, -r.Between(4950, 4999));
    }
    case 4: {  // near the midpoint of two doubles, normal or denormal
      double d = std::fabs(RandomReal(r));
      if (!std::isfinite(d)) d = 1.0;
      if (r.Chance(20)) d = FromBits(r.Bits() & 0x000FFFFFFFFFFFFFull);
      const long double mid = (static_cast<long double>(d) + std::nextafter(d, HUGE_VAL)) / 2;
      char text[900];
      // Where long double is wider than double, mid is the exact midpoint. With 780 digits it is
      // written in full and is a true tie; 16 to 40 digits often round it to just beside the tie.
      // The buffer leaves room for the sign, mark and exponent.
      const int precision = r.Chance(20) ? 780 : static_cast<int>(r.Between(16, 40));
      std::snprintf(text, sizeof text, "%.*Le", precision, mid);
      std::string s = text;
      if (mark != '.') {
        const std::size_t dot = s.find('.');
        // The upper neighbour of DBL_MAX is infinite, and then the text is a word without a dot.
        if (dot != std::string::npos) s[dot] = mark;
      }
      return s;
    }
    case 5: {  // assorted bytes
      static const char kAlphabet[] = "0123456789.,eE+- \tx";
      std::string s;
      const int length = static_cast<int>(r.Between(0, 10));
      // sizeof counts the terminating zero, so the last usable index is sizeof - 2. A length of 0
      // gives the empty text.
      for (int i = 0; i < length; ++i) s += kAlphabet[r.Between(0, sizeof kAlphabet - 2)];
      return s;
    }
    case 6: {  // whole numbers around 2^63 and 2^64
      static const char* kAnchors[] = {"9223372036854775", "1844674407370955", "4503599627370496",
                                       "9007199254740992"};
      std::string s = kAnchors[r.Between(0, 3)];
      // The first two anchors are cut to 16 digits, so three more digits reach the size of 2^63
      // and four more that of 2^64. The other two are 2^52 and 2^53 in full.
      s += r.Digits(static_cast<int>(r.Between(0, 6)), false);
      return NumberText(r, s, s.size(), mark, false, 0);
    }
    case 7: {  // short everyday values
      const std::string digits = r.Digits(static_cast<int>(r.Between(1, 6)), false);
      return NumberText(r, digits, static_cast<std::size_t>(r.Between(0, digits.size())), mark,
                        r.Chance(20), r.Between(-10, 10));
    }
    case 8: {  // around the largest double and the largest extended value
      static const char* kPrefixes[] = {"17976931348623157", "17976931348623158",
                                        "17976931348623159", "118973149535723176"};
      const int which = static_cast<int>(r.Between(0, 3));
      const std::string digits =
          std::string(kPrefixes[which]) + r.Digits(static_cast<int>(r.Between(0, 20)), false);
      // 1.7976931348623158 and its random digits fall on both sides of about
      // 1.79769313486231580793e308, where rounding to double begins to overflow. The last prefix
      // does the same for the largest extended value.
      return NumberText(r, digits, 1, mark, true, which == 3 ? 4932 : 308);
    }
    default: {  // a double written back with 17 digits
      double d = RandomReal(r);
      if (!std::isfinite(d)) d = 0.25;
      char text[64];
      // Seventeen significant digits are enough to give back the same double. Whole numbers may
      // come out without a dot, which the search below allows for.
      std::snprintf(text, sizeof text, "%.17g", d);
      std::string s = text;
      const std::size_t dot = s.find('.');
      if (dot != std::string::npos) s[dot] = mark;
      return s;
    }
  }
}

std::string OutcomeText(x87::Outcome outcome, double value) {
  switch (outcome) {
    case x87::Outcome::kConvertError: return "EConvertError";
    case x87::Outcome::kOverflow: return "EOverflow";
    // Bits tell apart what a comparison of doubles would not: 0.0 and -0.0 are equal, but print as
    // 0000000000000000 and 8000000000000000.
    default: return Hex(BitsOf(value));
  }
}

// A random extended value, from the class that `kind` picks.
Ext80 RandomExtended(Random& r, int kind) {
  const std::uint16_t sign = r.Chance(50) ? 0x8000 : 0;
  std::uint64_t significand = r.Bits() | Ext80::kIntegerBit;
  switch (r.Between(0, 5)) {  // shapes of significand that make ties and carries
    // A shift of 3 leaves 61 ones and three zeros, so a rounding carry can run through the whole
    // significand into the exponent. The next shape is a power of two with a few low bits, and the
    // third clears up to 63 low bits. The integer bit stays set in all of them.
    case 0: significand = ~std::uint64_t{0} << r.Between(0, 10); break;
    case 1: significand = Ext80::kIntegerBit | (r.Bits() & 0xFF); break;
    case 2: significand &= ~std::uint64_t{0} << r.Between(0, 63); break;
    default: break;
  }
  int exponent;
  switch (kind) {
    case 0: return Ext80::FromBits(sign, 0);
    case 1: return Ext80::FromBits(static_cast<std::uint16_t>(sign | 0x7FFF), Ext80::kIntegerBit);
    case 2: {  // NaN, quiet or signalling
      // Bit 62 is the quiet bit: cleared, the NaN is signalling. A payload of the integer bit
      // alone would encode infinity, so the lowest bit is then set.
      std::uint64_t payload = significand & ~(std::uint64_t{1} << 62);
      if (r.Chance(50)) payload |= std::uint64_t{1} << 62;
      if (payload == Ext80::kIntegerBit) payload |= 1;
      return Ext80::FromBits(static_cast<std::uint16_t>(sign | 0x7FFF), payload);
    }
    case 3: {  // denormal
      // A denormal has exponent field 0 and a clear integer bit. The shift varies its length; if
      // nothing is left, 1 is used, because 0 would be a zero.
      const std::uint64_t d = (significand & ~Ext80::kIntegerBit) >> r.Between(0, 62);
      return Ext80::FromBits(sign, d == 0 ? 1 : d);
    }
    case 4: exponent = static_cast<int>(r.Between(1, 0x7FFE)); break;
    case 5: exponent = static_cast<int>(r.Between(1, 80)); break;
    case 6: exponent = static_cast<int>(r.Between(0x7FFE - 80, 0x7FFE)); break;
    // 16383 is the exponent field of 1.0. Two operands drawn from this band often lie less than 64
    // bits apart, so that both count in a sum.
    default: exponent = static_cast<int>(r.Between(16383 - 80, 16383 + 80)); break;
  }
  return Ext80::FromBits(static_cast<std::uint16_t>(sign | exponent), significand);
}

// Draws the kind for RandomExtended by cumulative limits, so the tests must stay in rising order.
// Kind 3 takes the rolls 8 to 19, which is 12 percent; kinds 4 and 7 take 30 percent each.
int RandomKind(Random& r) {
  const int roll = static_cast<int>(r.Between(0, 99));
  if (roll < 3) return 0;
  if (roll < 5) return 1;
  if (roll < 8) return 2;
  if (roll < 20) return 3;
  if (roll < 50) return 4;
  if (roll < 60) return 5;
  if (roll < 70) return 6;
  return 7;
}

// An extended value with a chosen unbiased exponent and a random significand.
Ext80 WithExponent(Random& r, int unbiased) {
  const int biased = unbiased + 16383;
  std::uint64_t significand = r.Bits() | Ext80::kIntegerBit;
  if (r.Chance(30)) significand &= ~std::uint64_t{0} << r.Between(0, 63);
  if (r.Chance(10)) significand |= ~std::uint64_t{0} >> r.Between(0, 20);
  const std::uint16_t sign = r.Chance(50) ? 0x8000 : 0;
  if (biased >= 1) return Ext80::FromBits(static_cast<std::uint16_t>(sign | biased), significand);
  // Below exponent -16382 the value must be denormal, with field 0 and the significand shifted
  // down. For -16390 biased is -7 and the shift 8. It is held to 63, since a shift by 64 or more
  // is undefined.
  return Ext80::FromBits(sign, significand >> (1 - biased > 63 ? 63 : 1 - biased));
}

// Prints the sign and exponent as four digits, the last of the sixteen that Hex gives, then the
// significand: 1.0 is 3fff:8000000000000000.
std::string Describe(const Ext80& x) {
  return Hex(x.sign_exponent()).substr(12) + ":" + Hex(x.significand());
}

}  // namespace

// Counts all differences but keeps the text of just the first kMaxExamples, so a broad failure
// does not fill memory or the report.
void Tally::Record(const std::string& what) {
  ++differences;
  if (examples.size() < kMaxExamples) examples.push_back(what);
}

Tally CheckRealToText(std::uint64_t count, std::uint64_t seed) {
  Tally tally;
  Random r(seed);
  for (std::uint64_t i = 0; i < count; ++i) {
    const double value = RandomReal(r);
    const char mark = r.Chance(50) ? '.' : ',';
    const std::string expected = x87::RealToText(value, mark);
    const std::string actual = RealToText(value, mark).str();
    ++tally.tried;
    if (actual != expected) {
      tally.Record("RealToText(" + Hex(BitsOf(value)) + ", '" + mark + "'): " + actual +
                   " x87: " + expected);
    }
  }
  return tally;
}

Tally CheckTextToReal(std::uint64_t count, std::uint64_t seed) {
  Tally tally;
  Random r(seed);
  for (std::uint64_t i = 0; i < count; ++i) {
    const char written = r.Chance(50) ? '.' : ',';
    const std::string text = RandomText(r, written);
    // One time in ten the parser is told the other mark, so that a text such as 12,5 is read with
    // a dot as its mark.
    const char mark = r.Chance(90) ? written : (written == '.' ? ',' : '.');
    double expected_value = 0;
    const x87::Outcome expected = x87::TextToReal(text, mark, &expected_value);
    x87::Outcome actual = x87::Outcome::kValue;
    double actual_value = 0;
    try {
      actual_value = TextToReal(text, mark);
    } catch (const EConvertError& e) {
      actual = x87::Outcome::kConvertError;
      const std::string message =
          "'" + text + "' n'est pas une valeur en virgule flottante correcte";
      // The wording is checked here by itself, even when the oracle also refuses the text. One
      // text can record up to three differences, for its message, its flags and its outcome, so
      // differences may exceed tried.
      if (e.Message() != message)
        tally.Record("message of " + Printable(text) + ": " + e.Message());
    } catch (const EOverflow&) {
      actual = x87::Outcome::kOverflow;
    }
    ++tally.tried;
    if (Ext80::Flags() != 0) tally.Record("flags left set after " + Printable(text));
    const std::string a = OutcomeText(actual, actual_value);
    const std::string e = OutcomeText(expected, expected_value);
    if (a != e) {
      tally.Record("TextToReal(" + Printable(text) + ", '" + mark + "'): " + a + " x87: " + e);
    }
  }
  return tally;
}

Tally CheckExtendedOperations(std::uint64_t count, std::uint64_t seed) {
  Tally tally;
  Random r(seed);
  auto compare = [&](const char* op, const Ext80& a, const Ext80& b, const Ext80& value,
                     unsigned flags, const x87::Result& expected) {
    // One pass of the loop makes eight comparisons: four of arithmetic, three of narrowing and one
    // of widening. So tried ends at eight times count.
    ++tally.tried;
    if (!SameBits(value, expected.value) || flags != expected.flags) {
      char line[200];
      std::snprintf(line, sizeof line, "%s %s %s: %s flags %02x, x87: %s flags %02x",
                    Describe(a).c_str(), op, Describe(b).c_str(), Describe(value).c_str(), flags,
                    Describe(expected.value).c_str(), expected.flags);
      tally.Record(line);
    }
  };
  // The bits come as 64 unsigned bits, so that one comparison serves double, single and int64
  // results alike.
  auto compare_narrow = [&](const char* op, const Ext80& a, std::uint64_t bits, unsigned flags,
                            const x87::Narrowed& expected) {
    ++tally.tried;
    if (bits != expected.bits || flags != expected.flags) {
      char line[200];
      std::snprintf(line, sizeof line, "%s %s: %s flags %02x, x87: %s flags %02x", op,
                    Describe(a).c_str(), Hex(bits).c_str(), flags, Hex(expected.bits).c_str(),
                    expected.flags);
      tally.Record(line);
    }
  };
  for (std::uint64_t i = 0; i < count; ++i) {
    Ext80 a = RandomExtended(r, RandomKind(r));
    Ext80 b = RandomExtended(r, RandomKind(r));
    switch (r.Between(0, 4)) {  // operands whose results land near the range ends
      case 0: {
        const int ea = static_cast<int>(r.Between(-16445, 16383));
        a = WithExponent(r, ea);
        // The exponents asked for add up to -16400 to -16300, around the smallest normal at
        // -16382, or to 32700 more, 16300 to 16400, around the largest at 16383.
        b = WithExponent(
            r, static_cast<int>(r.Between(-16400, -16300)) - ea + (r.Chance(50) ? 0 : 32700));
        break;
      }
      case 2: {  // a product just below the smallest normal, which may round up to it
        // (2^64 - 2^k)(2^63 + 2^(k-1)) = 2^127 - 2^(2k-1): 64 one bits and then
        // more, below, at or above one half.
        const int ea = static_cast<int>(r.Between(-16000, -100));  // b's exponent is -16383 - ea
        // With k = 32 the product has 64 one bits, of which a denormal result keeps 63: the last
        // is exactly one half, a tie. A smaller k lies above the half, and 33 is exact.
        const int k = static_cast<int>(r.Between(1, 33));
        a = Ext80::FromBits(static_cast<std::uint16_t>(16383 + ea), ~std::uint64_t{0} << k);
        b = Ext80::FromBits(static_cast<std::uint16_t>(-ea + r.Between(-1, 1)),
                            Ext80::kIntegerBit | (std::uint64_t{1} << (k - 1)));
        break;
      }
      case 1:  // nearly equal magnitudes, for cancellation
        if (a.IsFinite() && !a.IsZero()) {
          const std::uint16_t sign_exponent = a.sign_exponent() ^ (r.Chance(50) ? 0x8000 : 0);
          // The shift of at least 1 leaves the integer bit alone, and 63 changes at most the
          // lowest bit. The less is changed, the more leading bits cancel when the two are
          // subtracted.
          const std::uint64_t significand = a.significand() ^ (r.Bits() >> r.Between(1, 63));
          b = Ext80::IsCanonical(sign_exponent, significand)
                  ? Ext80::FromBits(sign_exponent, significand)
                  : a;
        }
        break;
      default: break;
    }
    // Without this, flags raised by earlier work could be counted against the product. The same
    // holds for the clears before the operations below.
    Ext80::ClearFlags();
    Ext80 v = a * b;
    compare("*", a, b, v, Ext80::Flags(), x87::Multiply(a, b));
    Ext80::ClearFlags();
    v = a / b;
    compare("/", a, b, v, Ext80::Flags(), x87::Divide(a, b));
    Ext80::ClearFlags();
    v = a + b;
    compare("+", a, b, v, Ext80::Flags(), x87::Add(a, b));
    Ext80::ClearFlags();
    v = a - b;
    compare("-", a, b, v, Ext80::Flags(), x87::Subtract(a, b));

    // Narrowing and rounding: values near the double, single and int64 edges.
    const int edges[] = {
        static_cast<int>(r.Between(-1080, -1018)), static_cast<int>(r.Between(1018, 1026)),
        static_cast<int>(r.Between(-155, -122)), static_cast<int>(r.Between(122, 130)),
        static_cast<int>(r.Between(-3, 66))};
    // Doubles are normal from exponent -1022 to 1023 and denormal down to -1074; singles from -126
    // to 127 and down to -149. The last range runs from fractions past the int64 limit at 2^63.
    // Keeping a one time in five brings in zeros, infinities and NaNs.
    Ext80 c = r.Chance(20) ? a : WithExponent(r, edges[r.Between(0, 4)]);
    if (r.Chance(10)) {  // just below the smallest normal double or single
      const bool single = r.Chance(50);
      // At exponent -127 a single keeps 23 bits: shift 41 leaves 23 ones and is exact, 40 leaves
      // 24, a tie that rounds up to 2^-126, and less lies above the half. A double keeps 52 bits
      // at -1023, so 12 is exact and 11 the tie.
      c = Ext80::FromBits(static_cast<std::uint16_t>(16383 + (single ? -127 : -1023)),
                          ~std::uint64_t{0} << r.Between(single ? 37 : 8, single ? 41 : 12));
    }
    Ext80::ClearFlags();
    const double d = c.ToDouble();
    compare_narrow("double", c, BitsOf(d), Ext80::Flags(), x87::ToDouble(c));
    Ext80::ClearFlags();
    const float f = c.ToFloat();
    std::uint32_t fbits;
    std::memcpy(&fbits, &f, 4);
    compare_narrow("single", c, fbits, Ext80::Flags(), x87::ToFloat(c));
    Ext80::ClearFlags();
    std::int64_t n = 0;
    c.ToInt64(&n);
    compare_narrow("int64", c, static_cast<std::uint64_t>(n), Ext80::Flags(), x87::ToInt64(c));
    const double any = FromBits(r.Bits());
    Ext80::ClearFlags();
    v = Ext80::FromDouble(any);
    // The source is a double, not an Ext80, so v also fills the places of both operands in the
    // printed line.
    compare("from double", v, v, v, Ext80::Flags(), x87::FromDouble(any));
  }
  // Leaves no flags behind for CheckTextToReal, which reports any that it finds set and does not
  // clear them itself.
  Ext80::ClearFlags();
  return tally;
}

}  // namespace kestrova::differential
