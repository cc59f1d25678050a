// Byte-at-a-time memory and string routines: the compiler calls memcpy,
// memmove and memset on its own, so these are what every program links.
#include <vu/string.h>

extern "C" {

// Plain loops with no alignment or length requirements. The ascending copy order matters, because
// memmove relies on it when the destination overlaps the source from below.
void *memcpy(void *dst, const void *src, size_t n) {
  unsigned char *d = (unsigned char *)dst;
  const unsigned char *s = (const unsigned char *)src;
  while (n--) *d++ = *s++;
  return dst;
}

void *memmove(void *dst, const void *src, size_t n) {
  unsigned char *d = (unsigned char *)dst;
  const unsigned char *s = (const unsigned char *)src;
  // Ascending order is right unless dst starts inside the source. Moving 4 bytes up by one must go
  // from the end, or the first byte would be copied over all the others.
  if (d <= s || d >= s + n) return memcpy(dst, src, n);
  while (n--) d[n] = s[n];
  return dst;
}

void *memset(void *dst, int c, size_t n) {
  unsigned char *d = (unsigned char *)dst;
  while (n--) *d++ = (unsigned char)c;
  return dst;
}

// Compares as unsigned, so 0x80 sorts above 0x7f.
int memcmp(const void *a, const void *b, size_t n) {
  const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
  for (; n; n--, x++, y++)
    if (*x != *y) return *x - *y;
  return 0;
}

void *memchr(const void *s, int c, size_t n) {
  for (const unsigned char *p = (const unsigned char *)s; n; n--, p++)
    if (*p == (unsigned char)c) return (void *)p;
  return nullptr;
}

size_t strlen(const char *s) {
  const char *p = s;
  while (*p) p++;
  return (size_t)(p - s);
}

size_t strnlen(const char *s, size_t max) {
  // The bound is tested before the byte is read, so s needs no terminator within max.
  size_t n = 0;
  while (n < max && s[n]) n++;
  return n;
}

int strcmp(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return (unsigned char)*a - (unsigned char)*b;
}

int strncmp(const char *a, const char *b, size_t n) {
  for (; n; n--, a++, b++) {
    if (*a != *b) return (unsigned char)*a - (unsigned char)*b;
    if (!*a) return 0;
  }
  return 0;
}

char *strcpy(char *dst, const char *src) {
  char *d = dst;
  while ((*d++ = *src++)) {
  }
  return dst;
}

char *strcat(char *dst, const char *src) {
  strcpy(dst + strlen(dst), src);
  return dst;
}

char *strchr(const char *s, int c) {
  for (;; s++) {
    // Testing for a match before the end lets a search for 0 return the terminator itself.
    if (*s == (char)c) return (char *)s;
    if (!*s) return nullptr;
  }
}

char *strrchr(const char *s, int c) {
  const char *last = nullptr;
  for (;; s++) {
    if (*s == (char)c) last = s;
    if (!*s) return (char *)last;
  }
}

char *strstr(const char *hay, const char *needle) {
  size_t n = strlen(needle);
  for (; *hay; hay++)
    if (strncmp(hay, needle, n) == 0) return (char *)hay;
  // An empty needle matches at once in a non-empty hay; only an empty hay gets here with n 0.
  return n ? nullptr : (char *)hay;
}
}

// The '=' test keeps "PATH" from matching "PATHS=x". The result points into the environment
// string, not to a copy.
const char *env_value(char **envp, const char *name) {
  size_t n = strlen(name);
  for (; *envp; envp++)
    if (!strncmp(*envp, name, n) && (*envp)[n] == '=') return *envp + n + 1;
  return nullptr;
}
