// String and memory routines. They have C linkage: the compiler itself emits
// calls to memcpy, memmove and memset for structure copies and clears.
#pragma once
#include <veska/types.h>

extern "C" {

void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
// First byte of [start, start + n) that differs from c, or NULL.
void *memchr_inv(const void *start, int c, size_t n);
// First byte equal to c, or addr + size when there is none.
void *memscan(void *addr, int c, size_t size);
// memset to 0 that the compiler may not drop, for wiping secrets.
void memzero_explicit(void *s, size_t n);

size_t strlen(const char *s);
size_t strnlen(const char *s, size_t count);
char *strcpy(char *dst, const char *src);
char *strncpy(char *dst, const char *src, size_t count);
// Copies at most size - 1 bytes, terminates when size > 0; returns strlen(src).
size_t strlcpy(char *dst, const char *src, size_t size);
// Copies and terminates; returns the length copied, or -E2BIG when src did
// not fit (count 0 included), the destination then holding the truncated copy.
ssize_t strscpy(char *dst, const char *src, size_t count);
char *strcat(char *dst, const char *src);
char *strncat(char *dst, const char *src, size_t count);
// Appends so the result fits in count bytes with its terminator; returns the
// length it tried to create (strnlen(dst, count) + strlen(src)).
size_t strlcat(char *dst, const char *src, size_t count);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t count);
int strcasecmp(const char *a, const char *b);
int strncasecmp(const char *a, const char *b, size_t count);
char *strchr(const char *s, int c);
char *strnchr(const char *s, size_t count, int c);
char *strrchr(const char *s, int c);
char *strstr(const char *haystack, const char *needle);
char *strnstr(const char *haystack, const char *needle, size_t len);
size_t strspn(const char *s, const char *accept);
size_t strcspn(const char *s, const char *reject);
char *strpbrk(const char *s, const char *accept);
char *strsep(char **stringp, const char *delim);
// Strips trailing white space in place and returns the first non-blank.
char *strim(char *s);
char *skip_spaces(const char *s);
// Equal texts, a single trailing newline on either side ignored.
bool sysfs_streq(const char *a, const char *b);

char *kstrdup(const char *s, gfp_t gfp);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
void *kmemdup(const void *src, size_t len, gfp_t gfp);
// The text itself when it lies in the image's read-only data, else a copy;
// release with kfree_const, which frees only copies.
const char *kstrdup_const(const char *s, gfp_t gfp);
void kfree_const(const void *p);

unsigned int full_name_hash(const void *name, unsigned int len);

}  // extern "C"

static inline char *strstrip(char *s) { return strim(s); }

// The image's own read-only data: text there never changes or goes away
// while the image runs (kstrdup_const borrows it instead of copying). A
// host program has no such section.
#if defined(VESKA_HOST)
static inline bool is_kernel_rodata(const void *) { return false; }
#else
extern "C" const char __start_rodata[], __end_rodata[];
static __attribute__((always_inline)) inline bool is_kernel_rodata(const void *p) {
  return (uintptr_t)p - (uintptr_t)__start_rodata < (uintptr_t)__end_rodata - (uintptr_t)__start_rodata;
}
#endif

// Copies n bytes of a short name in place: for names of a few bytes a call
// of memcpy costs more than the copy. Four bytes a step (either side may be
// unaligned), the last step the last four bytes, overlapping the one
// before; under four bytes, byte by byte.
static __attribute__((always_inline)) inline void copy_short_bytes(void *to, const void *from, size_t n) {
  unsigned char *dst = static_cast<unsigned char *>(to);
  const unsigned char *src = static_cast<const unsigned char *>(from);
  if (n < 4) {
    for (size_t i = 0; i < n; i++) dst[i] = src[i];
    return;
  }
  u32 w;
  for (size_t i = 0; i + 4 < n; i += 4) {
    __builtin_memcpy(&w, src + i, 4);
    __builtin_memcpy(dst + i, &w, 4);
  }
  __builtin_memcpy(&w, src + n - 4, 4);
  __builtin_memcpy(dst + n - 4, &w, 4);
}

// The name hash, one byte at a time, for walkers that hash while they scan.
static inline unsigned long init_name_hash() { return 0; }
static inline unsigned long partial_name_hash(unsigned long c, unsigned long prevhash) {
  return (u32)((prevhash + (c << 4) + (c >> 4)) * 11);
}
static inline unsigned int end_name_hash(unsigned long hash) { return (unsigned int)hash; }

// Copies a few bytes of known count inline: for names of a few bytes a call
// of memcpy costs more than the copy; more than 32 bytes go to memcpy.
inline __attribute__((always_inline)) void memcpy_short(char *dst, const char *src, size_t n) {
  if (n > 32) {
    memcpy(dst, src, n);
    return;
  }
  copy_short_bytes(dst, src, n);
}
