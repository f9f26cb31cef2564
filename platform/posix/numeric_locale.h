// SPDX-License-Identifier: MIT
#ifndef KESTROVA_PLATFORM_POSIX_NUMERIC_LOCALE_H_
#define KESTROVA_PLATFORM_POSIX_NUMERIC_LOCALE_H_

// The decimal point of the environment's numeric locale, found with the least
// work: the C library's own lookup (setlocale, localeconv) maps the whole
// locale archive, reads the alias file and the character set cache, where a
// run needs one string of one locale.

#include <cstddef>

namespace kestrova::platform::posix {

// The name of the numeric locale as the C library selects it: the first of
// LC_ALL, LC_NUMERIC and LANG that is set and not empty, else "C".
const char* NumericLocaleName();

// The system's compiled locale archive.
constexpr const char* kLocaleArchive = "/usr/lib/locale/locale-archive";

// Looks the locale `name` up in the archive at `archive_path` as the C library
// looks it up first (the name with its character set normalised: "UTF-8" ->
// "utf8"), and copies the decimal point of its numeric category, with its
// terminating NUL, into `point`. Answers false when the archive does not hold
// the name or anything in the way is not as the C library would accept it:
// the C library's own lookup must then decide.
bool ArchiveDecimalPoint(const char* archive_path, const char* name, char* point,
                         std::size_t capacity);

// The one byte of a decimal point, or '.' when it is empty or longer.
char OneByteMark(const char* decimal_point);

}  // namespace kestrova::platform::posix

#endif  // KESTROVA_PLATFORM_POSIX_NUMERIC_LOCALE_H_
