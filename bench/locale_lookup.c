/* The C library's own way to the decimal separator: the numeric category of
   the environment's locale, then its decimal point. Compared against the
   empty program, it shows what that lookup alone costs a run. */
#include <locale.h>

int main(void) {
  setlocale(LC_NUMERIC, "");
  return localeconv()->decimal_point[0] == '.' ? 0 : 1;
}
