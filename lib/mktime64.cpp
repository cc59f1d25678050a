// Seconds since 1970-01-01 00:00:00 UTC from a Gregorian date and time.
#include <veska/mktime64.h>

u64 mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour, unsigned int min,
             unsigned int sec) {
  // March is month 1, so the leap day ends a year.
  if (0 >= (int)(mon -= 2)) {
    mon += 12;
    year -= 1;
  }
  u64 days = (u64)(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) + (u64)year * 365 - 719499;
  return ((days * 24 + hour) * 60 + min) * 60 + sec;
}
