// SPDX-License-Identifier: MIT
// The reader of the decimal point in a compiled locale archive: against
// archives that the C library's own localedef writes, and against the C
// library's answer for the system's archive.

#include "platform/posix/numeric_locale.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace kestrova::platform::posix {
namespace {

// The decimal point that the reader finds, or "(not found)".
std::string Lookup(const std::string& archive, const char* name) {
  char point[16];
  return ArchiveDecimalPoint(archive.c_str(), name, point, sizeof point) ? std::string(point)
                                                                         : "(not found)";
}

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// A scratch archive holding two locales of our own, French in everything but
// the decimal point: a two-byte one (the Arabic decimal separator, U+066B) and
// a one-byte ";".
class ScratchArchiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access("/usr/share/i18n/locales/fr_FR", R_OK) != 0 ||
        !Shell("command -v localedef >/dev/null")) {
      return;
    }
    char pattern[] = "/tmp/kestrova-archive-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    root_ = pattern;
    if (!Shell("mkdir -p " + root_ + "/usr/lib/locale")) return;
    const char* categories[] = {"LC_CTYPE",     "LC_COLLATE",     "LC_TIME",          "LC_MONETARY",
                                "LC_MESSAGES",  "LC_PAPER",       "LC_NAME",          "LC_ADDRESS",
                                "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"};
    const std::pair<const char*, const char*> locales[] = {{"xx_TB.UTF-8", "<U066B>"},
                                                           {"xx_SC.UTF-8", "<U003B>"}};
    for (const auto& [name, point] : locales) {
      const std::string source = root_ + "/" + name + ".def";
      std::ofstream def(source);
      for (const char* category : categories) {
        def << category << "\ncopy \"fr_FR\"\nEND " << category << "\n";
      }
      def << "LC_NUMERIC\ndecimal_point \"" << point
          << "\"\nthousands_sep \"\"\ngrouping -1\nEND LC_NUMERIC\n";
      def.close();
      if (!Shell("localedef -c --prefix=" + root_ + " -i " + source + " -f UTF-8 " + name +
                 " >/dev/null 2>&1")) {
        return;
      }
    }
    archive_ = root_ + "/usr/lib/locale/locale-archive";
  }

  static void TearDownTestSuite() {
    if (!root_.empty()) Shell("rm -rf " + root_);
  }

  void SetUp() override {
    if (archive_.empty()) GTEST_SKIP() << "no localedef or no fr_FR locale source";
  }

  static std::string root_;
  static std::string archive_;
};

std::string ScratchArchiveTest::root_;
std::string ScratchArchiveTest::archive_;

TEST_F(ScratchArchiveTest, FindsTheDecimalPointUnderTheNamesTheLibraryFilesItAs) {
  const std::pair<const char*, const char*> cases[] = {{"xx_TB.UTF-8", "\xD9\xAB"},
                                                       {"xx_TB.utf8", "\xD9\xAB"},
                                                       {"xx_TB.Utf-8", "\xD9\xAB"},
                                                       {"xx_SC.UTF-8", ";"},
                                                       {"xx_SC.UTF8", ";"},
                                                       {"xx_SC.utf-8", ";"},
                                                       {"xx_SC", "(not found)"},
                                                       {"xx_SC.UTF-16", "(not found)"},
                                                       {"xx_SC.UTF-8@euro", "(not found)"},
                                                       {"xx_YY.UTF-8", "(not found)"},
                                                       {"", "(not found)"},
                                                       {"C", "(not found)"}};
  for (const auto& [name, point] : cases) {
    EXPECT_EQ(Lookup(archive_, name), point) << name;
  }
  EXPECT_EQ(OneByteMark(Lookup(archive_, "xx_TB.UTF-8").c_str()), '.');
  EXPECT_EQ(OneByteMark(Lookup(archive_, "xx_SC.UTF-8").c_str()), ';');
}

TEST_F(ScratchArchiveTest, LeavesADamagedArchiveToTheLibrary) {
  std::ifstream in(archive_, std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(whole.size(), 4096u);
  const std::string damaged = root_ + "/damaged";
  auto write = [&](const std::string& bytes) {
    std::ofstream out(damaged, std::ios::binary | std::ios::trunc);
    out << bytes;
  };
  // Cut short: the header's tables run past the end of the file.
  write(whole.substr(0, 4096));
  EXPECT_EQ(Lookup(damaged, "xx_SC.UTF-8"), "(not found)");
  // The numeric data's magic number of every locale spoiled.
  std::string spoiled = whole;
  const std::string magic("\x14\x11\x03\x20\x06\x00\x00\x00", 8);
  std::size_t spoilt = 0;
  for (std::size_t at = spoiled.find(magic); at != std::string::npos;
       at = spoiled.find(magic, at + 1)) {
    spoiled[at] = '\x15';
    ++spoilt;
  }
  ASSERT_GT(spoilt, 0u);
  write(spoiled);
  EXPECT_EQ(Lookup(damaged, "xx_SC.UTF-8"), "(not found)");
  EXPECT_EQ(Lookup(root_ + "/no-such-archive", "xx_SC.UTF-8"), "(not found)");
}

// An archive of one locale written byte by byte, as the C library lays it
// out: the header, a name table of three slots, the name, one locale record
// and the numeric data with `point` as its decimal point.
std::string OneLocaleArchive(const std::string& filed_as, const std::string& point) {
  std::string bytes;
  auto word = [&bytes](std::uint32_t w) { bytes.append(reinterpret_cast<const char*>(&w), 4); };
  auto hash = [](const std::string& name) {
    std::uint32_t h = static_cast<std::uint32_t>(name.size());
    for (unsigned char c : name) h = ((h << 9) | (h >> 23)) + c;
    return h != 0 ? h : ~std::uint32_t{0};
  };
  constexpr std::uint32_t kHead = 14 * 4, kSlots = 3, kSlot = 12, kRecord = 4 + 13 * 8;
  const std::uint32_t name_at = kHead + kSlots * kSlot;
  const std::uint32_t name_size = static_cast<std::uint32_t>(filed_as.size() + 1);
  const std::uint32_t record_at = (name_at + name_size + 3) / 4 * 4;
  const std::uint32_t data_at = record_at + kRecord;
  // The numeric data: magic, item count, six item offsets, then the items.
  std::string data;
  const std::uint32_t items_at = 8 * 4;
  const std::string point_item = point + '\0';
  const std::uint32_t wide_at =
      (items_at + static_cast<std::uint32_t>(point_item.size()) + 2 + 3) / 4 * 4;
  for (std::uint32_t w :
       {0x20031115u ^ 1u, 6u, items_at, items_at + static_cast<std::uint32_t>(point_item.size()),
        items_at + static_cast<std::uint32_t>(point_item.size()) + 1, wide_at, wide_at + 4,
        wide_at + 8}) {
    data.append(reinterpret_cast<const char*>(&w), 4);
  }
  data += point_item + '\0' + '\0';
  data.resize(wide_at + 8, '\0');
  data += "UTF-8";
  data += '\0';

  for (std::uint32_t w : {0x20051014u, 0u, kHead, 1u, kSlots, name_at, name_size, name_size,
                          record_at, 1u, 1u, 0u, 0u, 0u}) {
    word(w);
  }
  const std::uint32_t h = hash(filed_as);
  for (std::uint32_t slot = 0; slot < kSlots; ++slot) {
    const bool used = slot == h % kSlots;
    word(used ? h : 0);
    word(used ? name_at : 0);
    word(used ? record_at : 0);
  }
  bytes += filed_as + '\0';
  bytes.resize(record_at, '\0');
  word(1);
  for (int category = 0; category < 13; ++category) {
    word(category == 1 ? data_at : 0);
    word(category == 1 ? static_cast<std::uint32_t>(data.size()) : 0);
  }
  return bytes + data;
}

// The reader takes names up to the C library's limit of 255 bytes; a codeset
// of digits gains "iso" in the name it looks up, which must still fit where
// the stored name is read back for comparison.
TEST(HandWrittenArchiveTest, NamesUpToTheLongestThatTheLibraryAccepts) {
  char path[] = "/tmp/kestrova-archive-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  struct Case {
    std::string name, filed_as, expected;
  };
  const std::string longest_language(255 - 10, 'x');  // 255 with ".885915@eu"
  const Case cases[] = {
      {"xx_SC.UTF-8", "xx_SC.utf8", ";"},
      {longest_language + ".885915@eu", longest_language + ".iso885915@eu", ";"},
      {longest_language + ".UTF-8@eur", longest_language + ".utf8@eur", ";"},
      {std::string(255, 'y'), std::string(255, 'y'), ";"},
      // One byte more than the library takes is no name at all.
      {"x" + longest_language + ".885915@eu", "x" + longest_language + ".iso885915@eu",
       "(not found)"},
  };
  for (const Case& c : cases) {
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << OneLocaleArchive(c.filed_as, ";");
    }
    EXPECT_EQ(Lookup(path, c.name.c_str()), c.expected) << c.name.size() << " bytes: " << c.name;
    EXPECT_EQ(Lookup(path, "xx_YY.UTF-8"), "(not found)");
  }
  unlink(path);
}

// Where the system's archive holds a locale, the reader answers what the C
// library answers; elsewhere it must not answer at all.
TEST(SystemArchiveTest, AgreesWithTheLibrary) {
  const char* names[] = {"fr_FR.UTF-8", "fr_FR.utf8",  "fr_FR.UTF8",      "fr_FR",
                         "C.UTF-8",     "xx_YY.UTF-8", "fr_FR.ISO-8859-1"};
  std::string saved_locpath = getenv("LOCPATH") != nullptr ? getenv("LOCPATH") : "";
  unsetenv("LOCPATH");
  int found = 0;
  for (const char* name : names) {
    setenv("LC_ALL", name, 1);
    const char* selected = setlocale(LC_NUMERIC, "");
    const std::string library = selected != nullptr ? localeconv()->decimal_point : "(none)";
    setlocale(LC_NUMERIC, "C");
    const std::string ours = Lookup(kLocaleArchive, name);
    if (ours != "(not found)") {
      EXPECT_EQ(ours, library) << name;
      ++found;
    }
  }
  unsetenv("LC_ALL");
  if (!saved_locpath.empty()) setenv("LOCPATH", saved_locpath.c_str(), 1);
  // fr_FR.UTF-8 is generated into the archive by scripts/install-deps.sh.
  struct stat about;
  if (stat(kLocaleArchive, &about) == 0 && Lookup(kLocaleArchive, "fr_FR.UTF-8") == "(not found)") {
    GTEST_SKIP() << "the system archive holds no fr_FR.UTF-8";
  }
  EXPECT_GE(found, 3);
}

TEST(NumericLocaleNameTest, TakesTheFirstSetOfLcAllLcNumericLang) {
  struct Case {
    const char *lc_all, *lc_numeric, *lang, *expected;
  };
  const Case cases[] = {{nullptr, nullptr, nullptr, "C"},
                        {"", "", "", "C"},
                        {"a", "b", "c", "a"},
                        {"", "b", "c", "b"},
                        {nullptr, "", "c", "c"},
                        {"a", nullptr, nullptr, "a"}};
  for (const Case& c : cases) {
    const std::pair<const char*, const char*> settings[] = {
        {"LC_ALL", c.lc_all}, {"LC_NUMERIC", c.lc_numeric}, {"LANG", c.lang}};
    for (const auto& [variable, value] : settings) {
      if (value == nullptr) {
        unsetenv(variable);
      } else {
        setenv(variable, value, 1);
      }
    }
    EXPECT_STREQ(NumericLocaleName(), c.expected);
  }
  unsetenv("LC_ALL");
  unsetenv("LC_NUMERIC");
  unsetenv("LANG");
}

}  // namespace
}  // namespace kestrova::platform::posix
