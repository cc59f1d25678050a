// Integers, integer lists and sizes in option values.
#include <veska/cmdline.h>
#include <veska/kernel.h>
#include <veska/kstrtox.h>

int get_option(char **str, int *pint) {
  char *cur = *str;
  if (!cur || !*cur) return 0;
  *pint = (int)simple_strtol(cur, str, 0);
  if (cur == *str) return 0;
  if (**str == ',') {
    (*str)++;
    return 2;
  }
  if (**str == '-') return 3;
  return 1;
}

char *get_options(const char *str, int nints, int *ints) {
  char *cur = (char *)str;
  // 64 bits: a range such as "-2147483648-2147483647" spans more than an
  // int can count.
  long long i = 1;
  while (i < nints) {
    int res = get_option(&cur, &ints[i]);
    if (res == 0) break;
    if (res == 3) {
      cur++;  // past the '-'
      const long long lo = ints[i];
      const long long hi = (int)simple_strtol(cur, nullptr, 0);
      if (hi < lo) break;
      // lo .. hi-1 now; hi itself is read by the next pass.
      for (long long k = 0; k < hi - lo && i + k < nints; k++) ints[i + k] = (int)(lo + k);
      i += hi - lo - 1;
    }
    i++;
    if (res == 1) break;
  }
  // A range may run past the array: the count covers only what is there.
  ints[0] = (int)min<long long>(i - 1, nints > 0 ? nints - 1 : 0);
  return cur;
}

unsigned long long memparse(const char *ptr, char **retptr) {
  char *end;
  unsigned long long ret = simple_strtoull(ptr, &end, 0);
  int shift = 0;
  switch (*end) {
    case 'E':
    case 'e':
      shift = 60;
      break;
    case 'P':
    case 'p':
      shift = 50;
      break;
    case 'T':
    case 't':
      shift = 40;
      break;
    case 'G':
    case 'g':
      shift = 30;
      break;
    case 'M':
    case 'm':
      shift = 20;
      break;
    case 'K':
    case 'k':
      shift = 10;
      break;
  }
  if (shift) {
    ret <<= shift;
    end++;
  }
  if (retptr) *retptr = end;
  return ret;
}
