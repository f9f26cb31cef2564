// SPDX-License-Identifier: MIT
#include "platform/posix/numeric_locale.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace kestrova::platform::posix {
namespace {

// The layout of the archive and of a category's data, as the C library writes
// and reads them (all fields in the machine's byte order).
constexpr int kCategoryCount = 13;  // LC_CTYPE .. LC_IDENTIFICATION
constexpr int kAllSlot = 6;         // LC_ALL: no data of its own
constexpr int kNumericSlot = 1;     // LC_NUMERIC
constexpr std::uint32_t kNumericMagic = 0x20031115u ^ kNumericSlot;
// decimal_point, thousands_sep, grouping, the two wide characters (words),
// codeset: exactly these, or the C library rejects the data.
constexpr std::uint32_t kNumericItems = 6;

struct ArchiveHead {
  std::uint32_t magic, serial;
  std::uint32_t namehash_offset, namehash_used, namehash_size;
  std::uint32_t string_offset, string_used, string_size;
  std::uint32_t locrectab_offset, locrectab_used, locrectab_size;
  std::uint32_t sumhash_offset, sumhash_used, sumhash_size;
};
struct NameHashEntry {
  std::uint32_t hashval, name_offset, locrec_offset;
};
struct LocaleRecord {
  std::uint32_t refs;
  struct {
    std::uint32_t offset, len;
  } record[kCategoryCount];
};
constexpr std::uint64_t kSumHashEntrySize = 16 + 4;  // an MD5 sum and an offset

// The longest locale name the C library accepts, and room for the decimal
// point's category data (a few dozen bytes in every locale).
constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxNumericData = 4096;
// The longest name the archive is searched for. Normalising a name only drops
// bytes from its character set (punctuation) or lowers their case, except for
// the "iso" put in front of a set made of digits: at most 3 bytes more than
// the name the environment gives. Every buffer that holds a normalised name,
// or a stored name read back to be compared with one, has room for this many
// bytes and the NUL.
constexpr std::size_t kMaxArchiveName = kMaxName + 3;

bool ReadAt(int fd, void* to, std::size_t count, std::uint64_t offset) {
  char* p = static_cast<char*>(to);
  while (count > 0) {
    ssize_t n = pread(fd, p, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The name under which the archive files a locale: its character set (between
// the first '.' and an '@') in lower case without punctuation, "iso" in front
// of one made of digits only ("fr_FR.UTF-8" -> "fr_FR.utf8"). `out` has room
// for kMaxArchiveName bytes and the NUL.
bool ArchiveName(const char* name, char* out) {
  const std::size_t length = std::strlen(name);
  if (length > kMaxName) return false;
  const char* dot = std::strchr(name, '.');
  if (dot == nullptr || dot[1] == '@' || dot[1] == '\0') {
    std::memcpy(out, name, length + 1);
    return true;
  }
  const char* codeset = dot + 1;
  const char* rest = std::strchr(codeset, '@');
  if (rest == nullptr) rest = name + length;
  bool only_digits = true;
  for (const char* p = codeset; p != rest; ++p) {
    if (IsAsciiAlpha(*p)) only_digits = false;
  }
  char* w = out;
  std::memcpy(w, name, static_cast<std::size_t>(codeset - name));
  w += codeset - name;
  if (only_digits) {
    std::memcpy(w, "iso", 3);
    w += 3;
  }
  for (const char* p = codeset; p != rest; ++p) {
    if (IsAsciiAlpha(*p)) {
      *w++ = static_cast<char>(*p | 0x20);
    } else if (IsAsciiDigit(*p)) {
      *w++ = *p;
    }
  }
  std::strcpy(w, rest);
  assert(std::strlen(out) <= kMaxArchiveName);
  return true;
}

// The archive's hash of a name.
std::uint32_t NameHash(const char* name, std::size_t length) {
  std::uint32_t h = static_cast<std::uint32_t>(length);
  for (std::size_t i = 0; i < length; ++i) {
    h = (h << 9) | (h >> 23);
    h += static_cast<unsigned char>(name[i]);
  }
  return h != 0 ? h : ~std::uint32_t{0};
}

bool LookUp(int fd, std::uint64_t file_size, const char* name, char* point, std::size_t capacity) {
  ArchiveHead head;
  if (!ReadAt(fd, &head, sizeof head, 0)) return false;
  // The whole header must lie in the file, or the C library gives up.
  const std::uint64_t head_end[] = {
      head.namehash_offset + std::uint64_t{head.namehash_size} * sizeof(NameHashEntry),
      head.string_offset + std::uint64_t{head.string_size},
      head.locrectab_offset + std::uint64_t{head.locrectab_size} * sizeof(LocaleRecord),
      head.sumhash_offset + std::uint64_t{head.sumhash_size} * kSumHashEntrySize};
  for (std::uint64_t end : head_end) {
    if (end > file_size) return false;
  }
  if (head.namehash_size <= 2) return false;

  // Open addressing with double hashing, as the archive is written.
  const std::size_t length = std::strlen(name);
  // The stored name is read back into `stored` below, NUL included.
  assert(length <= kMaxArchiveName);
  const std::uint32_t hash = NameHash(name, length);
  std::uint32_t index = hash % head.namehash_size;
  const std::uint32_t step = 1 + hash % (head.namehash_size - 2);
  NameHashEntry entry;
  for (std::uint32_t probes = 0;; ++probes) {
    if (probes == head.namehash_size) return false;
    if (!ReadAt(fd, &entry, sizeof entry,
                head.namehash_offset + std::uint64_t{index} * sizeof entry)) {
      return false;
    }
    if (entry.name_offset == 0) return false;
    if (entry.hashval == hash) {
      char stored[kMaxArchiveName + 1];
      if (entry.name_offset + std::uint64_t{length} + 1 > file_size) return false;
      if (!ReadAt(fd, stored, length + 1, entry.name_offset)) return false;
      if (std::memcmp(stored, name, length + 1) == 0) break;
    }
    index += step;
    if (index >= head.namehash_size) index -= head.namehash_size;
  }
  if (entry.locrec_offset == 0) return false;

  LocaleRecord record;
  if (entry.locrec_offset + std::uint64_t{sizeof record} > file_size) return false;
  if (!ReadAt(fd, &record, sizeof record, entry.locrec_offset)) return false;
  // Every category's data must lie in the file, or the C library drops the
  // locale as a whole.
  for (int category = 0; category < kCategoryCount; ++category) {
    if (category == kAllSlot) continue;
    if (std::uint64_t{record.record[category].offset} + record.record[category].len > file_size) {
      return false;
    }
  }

  // The numeric data: a magic number, the count of items, their offsets.
  const std::uint32_t size = record.record[kNumericSlot].len;
  if (size > kMaxNumericData) return false;
  alignas(std::uint32_t) char data[kMaxNumericData];
  if (!ReadAt(fd, data, size, record.record[kNumericSlot].offset)) return false;
  std::uint32_t words[2 + kNumericItems];
  if (size < sizeof words) return false;
  std::memcpy(words, data, sizeof words);
  if (words[0] != kNumericMagic || words[1] != kNumericItems) return false;
  if (sizeof(std::uint32_t) * (2 + std::uint64_t{words[1]}) >= size) return false;
  for (std::uint32_t item = 0; item < kNumericItems; ++item) {
    const std::uint32_t at = words[2 + item];
    if (at > size) return false;
    // The wide-character items are words, which must be aligned.
    if ((item == 3 || item == 4) && at % 4 != 0) return false;
  }
  const std::uint32_t at = words[2];
  const void* end = std::memchr(data + at, '\0', size - at);
  if (end == nullptr) return false;
  const std::size_t point_size =
      static_cast<std::size_t>(static_cast<const char*>(end) - (data + at)) + 1;
  if (point_size > capacity) return false;
  std::memcpy(point, data + at, point_size);
  return true;
}

}  // namespace

const char* NumericLocaleName() {
  for (const char* variable : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return "C";
}

bool ArchiveDecimalPoint(const char* archive_path, const char* name, char* point,
                         std::size_t capacity) {
  char filed_as[kMaxArchiveName + 1];
  if (!ArchiveName(name, filed_as)) return false;
  int fd = open(archive_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat about;
  bool found = fstat(fd, &about) == 0 &&
               LookUp(fd, static_cast<std::uint64_t>(about.st_size), filed_as, point, capacity);
  close(fd);
  return found;
}

char OneByteMark(const char* decimal_point) {
  return decimal_point != nullptr && decimal_point[0] != '\0' && decimal_point[1] == '\0'
             ? decimal_point[0]
             : '.';
}

}  // namespace kestrova::platform::posix
