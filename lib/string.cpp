// String and memory routines.
//
// The bulk routines move and scan a machine word at a time once an address is
// aligned; the processor traps on unaligned word accesses, so a source that is
// not aligned like the destination is read as aligned words and recombined
// with shifts. The string scanners read whole aligned words that may extend
// past the terminator: an aligned word never crosses a page, so that cannot
// fault, but the host's address sanitizer would call it an overread, hence the
// attribute on those functions.
#include <veska/string.h>
#include <veska/compiler.h>
#include <veska/ctype.h>
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/slab.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define __VESKA_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define __VESKA_ASAN 1
#endif
#if defined(__VESKA_ASAN)
#define __word_at_a_time __attribute__((no_sanitize_address))
#else
#define __word_at_a_time
#endif

namespace {

using word = unsigned long;
typedef word __attribute__((may_alias)) aliased_word;
constexpr size_t WSIZE = sizeof(word);
constexpr word WMASK = WSIZE - 1;
constexpr word ONES = (word)-1 / 0xff;  // 0x0101...01
constexpr word HIGHS = ONES << 7;       // 0x8080...80

inline bool aligned(const void *p) { return ((uintptr_t)p & WMASK) == 0; }
inline word load(const void *p) { return *(const aliased_word *)p; }
// For the scanners' reads that may run past the terminator inside its word.
__word_at_a_time inline word load_string_word(const void *p) { return *(const aliased_word *)p; }
inline void store(void *p, word v) { *(aliased_word *)p = v; }
// k words stored from p on.
template <int k>
__always_inline void store_words(unsigned char *p, word w) {
  for (int i = 0; i < k; i++) store(p + i * WSIZE, w);
}
// Non-zero exactly when some byte of x is zero.
inline word has_zero(word x) { return (x - ONES) & ~x & HIGHS; }

// A word at any address: the compiler turns it into the processor's
// unaligned load pair (lwl/lwr).
struct __attribute__((packed, may_alias)) unaligned_word {
  word v;
};
inline word load_unaligned(const void *p) { return ((const unaligned_word *)p)->v; }
inline void store_unaligned(void *p, word v) { ((unaligned_word *)p)->v = v; }

// Eight words loaded, then stored.
__always_inline void copy8(unsigned char *d, const unsigned char *s) {
  word a = load(s), b = load(s + WSIZE), c = load(s + 2 * WSIZE), e = load(s + 3 * WSIZE);
  word f = load(s + 4 * WSIZE), g = load(s + 5 * WSIZE), h = load(s + 6 * WSIZE), i = load(s + 7 * WSIZE);
  store(d, a);
  store(d + WSIZE, b);
  store(d + 2 * WSIZE, c);
  store(d + 3 * WSIZE, e);
  store(d + 4 * WSIZE, f);
  store(d + 5 * WSIZE, g);
  store(d + 6 * WSIZE, h);
  store(d + 7 * WSIZE, i);
}

__always_inline void copy64(unsigned char *d, const unsigned char *s) {
  for (size_t k = 0; k < 64 * WSIZE; k += 8 * WSIZE) copy8(d + k, s + k);
}

// The whole words of a copy to an aligned destination, the cursors
// advanced past them; fewer than a word is left in n. From an aligned
// source, blocks of eight words, then words.
__always_inline void copy_aligned_words(unsigned char *&d, const unsigned char *&s, size_t &n) {
  for (; n >= 8 * WSIZE; n -= 8 * WSIZE, d += 8 * WSIZE, s += 8 * WSIZE) copy8(d, s);
  for (; n >= WSIZE; n -= WSIZE, d += WSIZE, s += WSIZE) store(d, load(s));
}
// From a source at any alignment, read a word at a time where it lies with
// the processor's unaligned loads: nothing outside the source is touched.
__always_inline void copy_unaligned_words(unsigned char *&d, const unsigned char *&s, size_t &n) {
  for (; n >= 4 * WSIZE; n -= 4 * WSIZE, d += 4 * WSIZE, s += 4 * WSIZE) {
    word a = load_unaligned(s), b = load_unaligned(s + WSIZE), c = load_unaligned(s + 2 * WSIZE),
         e = load_unaligned(s + 3 * WSIZE);
    store(d, a);
    store(d + WSIZE, b);
    store(d + 2 * WSIZE, c);
    store(d + 3 * WSIZE, e);
  }
  for (; n >= WSIZE; n -= WSIZE, d += WSIZE, s += WSIZE) store(d, load_unaligned(s));
}

// Forward copy; also correct for overlapping areas with dst below src, since
// every source byte is read before the destination byte that could cover it
// is written. Areas known apart (`apart`, memcpy's) take their ends as whole
// unaligned words instead of bytes: a copy of 4 to 7 bytes is two words that
// overlap in the middle, a longer one stores its first word unaligned before
// the destination's word boundary and its last word ending at its last byte,
// each over bytes the copy writes anyway, which for an overlapping source
// could already have been overwritten.
template <bool apart = false>
__always_inline void copy_forward(unsigned char *d, const unsigned char *s, size_t n) {
  if (apart && n >= WSIZE) {
    if (n < 2 * WSIZE) {
      word a = load_unaligned(s), b = load_unaligned(s + n - WSIZE);
      store_unaligned(d, a);
      store_unaligned(d + n - WSIZE, b);
      return;
    }
    if (!aligned(d)) {
      size_t k = WSIZE - ((uintptr_t)d & WMASK);
      store_unaligned(d, load_unaligned(s));
      d += k;
      s += k;
      n -= k;
    }
    // The last word (n >= WSIZE here) once the words below are done.
    unsigned char *const dlast = d + n - WSIZE;
    const unsigned char *const slast = s + n - WSIZE;
    if (aligned(s)) copy_aligned_words(d, s, n);
    else copy_unaligned_words(d, s, n);
    if (n) store_unaligned(dlast, load_unaligned(slast));
    return;
  }
  if (n >= 2 * WSIZE) {
    while (!aligned(d)) {
      *d++ = *s++;
      n--;
    }
    if (aligned(s)) {
      // Eight words loaded, then stored, thirty-two times a round, counted
      // by an end pointer; then blocks of sixty-four words, then blocks of
      // eight. Page-sized copies (file reads, page copies) are
      // most of the work: a page is four rounds and nothing after them, and
      // the loop's own steps cost a hundred-and-twenty-eighth of a round.
      // Each block reads its source before it writes, so a destination
      // below the source stays correct.
      unsigned char *end256 = d + (n & ~(256 * WSIZE - 1));
      n &= 256 * WSIZE - 1;
      // The source is reached at its distance from the destination, so
      // one pointer steps through the round.
      const ptrdiff_t gap = s - d;
      for (; d != end256; d += 256 * WSIZE) {
        copy64(d, d + gap);
        copy64(d + 64 * WSIZE, d + gap + 64 * WSIZE);
        copy64(d + 128 * WSIZE, d + gap + 128 * WSIZE);
        copy64(d + 192 * WSIZE, d + gap + 192 * WSIZE);
      }
      if (!n) return;
      for (; n >= 64 * WSIZE; n -= 64 * WSIZE, d += 64 * WSIZE) copy64(d, d + gap);
      s = d + gap;
      copy_aligned_words(d, s, n);
    } else {
      copy_unaligned_words(d, s, n);
    }
  }
  while (n--) *d++ = *s++;
}

void copy_backward(unsigned char *d, const unsigned char *s, size_t n) {
  d += n;
  s += n;
  if (n >= 2 * WSIZE && (((uintptr_t)d ^ (uintptr_t)s) & WMASK) == 0) {
    while (!aligned(d)) {
      *--d = *--s;
      n--;
    }
    for (; n >= WSIZE; n -= WSIZE) {
      d -= WSIZE;
      s -= WSIZE;
      store(d, load(s));
    }
  }
  while (n--) *--d = *--s;
}

// A 256-bit membership set for the span and break functions.
struct byte_set {
  word bits[256 / (8 * WSIZE)] = {};
  explicit byte_set(const char *chars) {
    for (; *chars; chars++) add((unsigned char)*chars);
  }
  void add(unsigned char c) { bits[c / (8 * WSIZE)] |= (word)1 << (c % (8 * WSIZE)); }
  bool has(unsigned char c) const { return bits[c / (8 * WSIZE)] >> (c % (8 * WSIZE)) & 1; }
};

}  // namespace

extern "C" {

void *memcpy(void *dst, const void *src, size_t n) {
  // Copies of up to a few hundred bytes (headers, addresses, records) take
  // the word path with unaligned ends; longer ones the rounds below.
  if (n < 64 * WSIZE) copy_forward<true>((unsigned char *)dst, (const unsigned char *)src, n);
  else copy_forward((unsigned char *)dst, (const unsigned char *)src, n);
  return dst;
}

void *memmove(void *dst, const void *src, size_t n) {
  unsigned char *d = (unsigned char *)dst;
  const unsigned char *s = (const unsigned char *)src;
  if (d == s || n == 0) return dst;
  // Areas apart copy as memcpy does.
  if (n < 64 * WSIZE && ((uintptr_t)d + n <= (uintptr_t)s || (uintptr_t)s + n <= (uintptr_t)d))
    copy_forward<true>(d, s, n);
  else if ((uintptr_t)d < (uintptr_t)s || (uintptr_t)d >= (uintptr_t)s + n)
    copy_forward(d, s, n);
  else
    copy_backward(d, s, n);
  return dst;
}

void *memset(void *s, int c, size_t n) {
  unsigned char *p = (unsigned char *)s;
  unsigned char b = (unsigned char)c;
  if (n >= 2 * WSIZE) {
    // The byte in every byte of the word by doubling: two shifts and two
    // ors for a 32-bit word, where the multiplication's expansion took three
    // of each.
    word w = b;
    for (unsigned shift = 8; shift < 8 * WSIZE; shift *= 2) w |= w << shift;
    while (!aligned(p)) {
      *p++ = b;
      n--;
    }
    // At least one whole word is left.
    unsigned char *const wend = p + (n & ~WMASK);
    const size_t wn = n & ~WMASK;
    n &= WMASK;
    if (wn >= 32 * WSIZE) {
      // Thirty-two words a round up to the last whole round, then the last
      // sixteen or thirty-two words of the span, which may overlap the
      // round before. Clearing slab objects, page-sized buffers and the
      // page-record array is most of what this does.
      unsigned char *const end32 = p + (wn & ~(32 * WSIZE - 1));
      do {
        p += 32 * WSIZE;
        // The step comes first, so the round's last store can fill the
        // branch's delay slot.
        __asm__("" : "+r"(p));
        store_words<32>(p - 32 * WSIZE, w);
      } while (p != end32);
      const size_t rest = (size_t)(wend - p);
      if (rest > 16 * WSIZE) store_words<32>(wend - 32 * WSIZE, w);
      else if (rest) store_words<16>(wend - 16 * WSIZE, w);
    } else {
      // Fewer than 32 words, most zeroed objects: one jump into the list
      // of stores back from the span's end, a store a word, where a loop
      // cost four instructions a word.
      switch ((wn / WSIZE) & 31) {
      case 31: store(wend - 31 * WSIZE, w); [[fallthrough]];
      case 30: store(wend - 30 * WSIZE, w); [[fallthrough]];
      case 29: store(wend - 29 * WSIZE, w); [[fallthrough]];
      case 28: store(wend - 28 * WSIZE, w); [[fallthrough]];
      case 27: store(wend - 27 * WSIZE, w); [[fallthrough]];
      case 26: store(wend - 26 * WSIZE, w); [[fallthrough]];
      case 25: store(wend - 25 * WSIZE, w); [[fallthrough]];
      case 24: store(wend - 24 * WSIZE, w); [[fallthrough]];
      case 23: store(wend - 23 * WSIZE, w); [[fallthrough]];
      case 22: store(wend - 22 * WSIZE, w); [[fallthrough]];
      case 21: store(wend - 21 * WSIZE, w); [[fallthrough]];
      case 20: store(wend - 20 * WSIZE, w); [[fallthrough]];
      case 19: store(wend - 19 * WSIZE, w); [[fallthrough]];
      case 18: store(wend - 18 * WSIZE, w); [[fallthrough]];
      case 17: store(wend - 17 * WSIZE, w); [[fallthrough]];
      case 16: store(wend - 16 * WSIZE, w); [[fallthrough]];
      case 15: store(wend - 15 * WSIZE, w); [[fallthrough]];
      case 14: store(wend - 14 * WSIZE, w); [[fallthrough]];
      case 13: store(wend - 13 * WSIZE, w); [[fallthrough]];
      case 12: store(wend - 12 * WSIZE, w); [[fallthrough]];
      case 11: store(wend - 11 * WSIZE, w); [[fallthrough]];
      case 10: store(wend - 10 * WSIZE, w); [[fallthrough]];
      case 9: store(wend - 9 * WSIZE, w); [[fallthrough]];
      case 8: store(wend - 8 * WSIZE, w); [[fallthrough]];
      case 7: store(wend - 7 * WSIZE, w); [[fallthrough]];
      case 6: store(wend - 6 * WSIZE, w); [[fallthrough]];
      case 5: store(wend - 5 * WSIZE, w); [[fallthrough]];
      case 4: store(wend - 4 * WSIZE, w); [[fallthrough]];
      case 3: store(wend - 3 * WSIZE, w); [[fallthrough]];
      case 2: store(wend - 2 * WSIZE, w); [[fallthrough]];
      case 1: store(wend - WSIZE, w); break;
      case 0: __builtin_unreachable();  // at least one word, above
      }
    }
    p = wend;
  }
  while (n--) *p++ = b;
  return s;
}

void memzero_explicit(void *s, size_t n) {
  memset(s, 0, n);
  // The area counts as read by unknown code, so the stores stay.
  __asm__ __volatile__("" : : "r"(s) : "memory");
}

int memcmp(const void *a, const void *b, size_t n) {
  const unsigned char *p = (const unsigned char *)a, *q = (const unsigned char *)b;
  if (n >= 2 * WSIZE && (((uintptr_t)p ^ (uintptr_t)q) & WMASK) == 0) {
    for (; !aligned(p); p++, q++, n--)
      if (*p != *q) return *p < *q ? -1 : 1;
    // Skip equal words; the byte loop below finds the difference in order.
    for (; n >= WSIZE && load(p) == load(q); p += WSIZE, q += WSIZE, n -= WSIZE) {
    }
  }
  for (; n; p++, q++, n--)
    if (*p != *q) return *p < *q ? -1 : 1;
  return 0;
}

void *memchr(const void *s, int c, size_t n) {
  const unsigned char *p = (const unsigned char *)s;
  unsigned char b = (unsigned char)c;
  if (n >= 2 * WSIZE) {
    for (; !aligned(p); p++, n--)
      if (*p == b) return (void *)p;
    word pattern = ONES * b;
    for (; n >= WSIZE && !has_zero(load(p) ^ pattern); p += WSIZE, n -= WSIZE) {
    }
  }
  for (; n; p++, n--)
    if (*p == b) return (void *)p;
  return nullptr;
}

void *memchr_inv(const void *start, int c, size_t n) {
  const unsigned char *p = (const unsigned char *)start;
  unsigned char b = (unsigned char)c;
  if (n >= 2 * WSIZE) {
    for (; !aligned(p); p++, n--)
      if (*p != b) return (void *)p;
    word pattern = ONES * b;
    for (; n >= WSIZE && load(p) == pattern; p += WSIZE, n -= WSIZE) {
    }
  }
  for (; n; p++, n--)
    if (*p != b) return (void *)p;
  return nullptr;
}

void *memscan(void *addr, int c, size_t size) {
  void *p = memchr(addr, c, size);
  return p ? p : (unsigned char *)addr + size;
}

__word_at_a_time size_t strlen(const char *s) {
  const char *p = s;
  for (; !aligned(p); p++)
    if (!*p) return (size_t)(p - s);
  while (!has_zero(load_string_word(p))) p += WSIZE;
  while (*p) p++;
  return (size_t)(p - s);
}

__word_at_a_time size_t strnlen(const char *s, size_t count) {
  const char *p = s;
  for (; count && !aligned(p); p++, count--)
    if (!*p) return (size_t)(p - s);
  for (; count >= WSIZE && !has_zero(load_string_word(p)); p += WSIZE, count -= WSIZE) {
  }
  for (; count && *p; p++, count--) {
  }
  return (size_t)(p - s);
}

char *strcpy(char *dst, const char *src) {
  memcpy(dst, src, strlen(src) + 1);
  return dst;
}

char *strncpy(char *dst, const char *src, size_t count) {
  size_t len = strnlen(src, count);
  memcpy(dst, src, len);
  memset(dst + len, 0, count - len);
  return dst;
}

size_t strlcpy(char *dst, const char *src, size_t size) {
  size_t ret = strlen(src);
  if (size) {
    size_t len = ret >= size ? size - 1 : ret;
    memcpy(dst, src, len);
    dst[len] = '\0';
  }
  return ret;
}

__word_at_a_time ssize_t strscpy(char *dst, const char *src, size_t count) {
  // A count too large for the result type is a caller's bug, not room.
  if (count == 0 || count > (SIZE_MAX_K >> 1)) return -E2BIG;
  size_t res = 0;
  if ((((uintptr_t)dst ^ (uintptr_t)src) & WMASK) == 0) {
    for (; count && !aligned(src + res); res++, count--) {
      dst[res] = src[res];
      if (!dst[res]) return (ssize_t)res;
    }
    for (; count > WSIZE; res += WSIZE, count -= WSIZE) {
      word w = load_string_word(src + res);
      if (has_zero(w)) break;
      store(dst + res, w);
    }
  }
  for (; count; res++, count--) {
    dst[res] = src[res];
    if (!dst[res]) return (ssize_t)res;
  }
  // Out of room: terminate what was copied.
  if (res) dst[res - 1] = '\0';
  return -E2BIG;
}

char *strcat(char *dst, const char *src) {
  strcpy(dst + strlen(dst), src);
  return dst;
}

char *strncat(char *dst, const char *src, size_t count) {
  char *end = dst + strlen(dst);
  size_t len = strnlen(src, count);
  memcpy(end, src, len);
  end[len] = '\0';
  return dst;
}

size_t strlcat(char *dst, const char *src, size_t count) {
  // A destination with no terminator inside count cannot take anything; it
  // is left as it is rather than read or written beyond count.
  size_t dlen = strnlen(dst, count);
  size_t slen = strlen(src);
  if (dlen == count) return count + slen;
  size_t room = count - dlen - 1;
  size_t len = slen > room ? room : slen;
  memcpy(dst + dlen, src, len);
  dst[dlen + len] = '\0';
  return dlen + slen;
}

int strcmp(const char *a, const char *b) {
  // Both pointers step in the branches' delay slots: a round is the two
  // loads and the two tests.
  const unsigned char *p = (const unsigned char *)a, *q = (const unsigned char *)b;
  unsigned c1, c2;
  do {
    c1 = *p++;
    c2 = *q++;
    if (c1 != c2) return c1 < c2 ? -1 : 1;
  } while (c1);
  return 0;
}

int strncmp(const char *a, const char *b, size_t count) {
  if (!count) return 0;
  const unsigned char *p = (const unsigned char *)a, *q = (const unsigned char *)b;
  unsigned c1, c2;
  do {
    c1 = *p++;
    c2 = *q++;
    if (c1 != c2) return c1 < c2 ? -1 : 1;
  } while (c1 && --count);
  return 0;
}

int strcasecmp(const char *a, const char *b) {
  int c1, c2;
  do {
    c1 = tolower(*a++);
    c2 = tolower(*b++);
  } while (c1 == c2 && c1 != 0);
  return c1 - c2;
}

int strncasecmp(const char *a, const char *b, size_t count) {
  int c1 = 0, c2 = 0;
  for (; count; count--) {
    c1 = (unsigned char)*a++;
    c2 = (unsigned char)*b++;
    if (!c1 || !c2) break;
    if (c1 == c2) continue;
    c1 = tolower(c1);
    c2 = tolower(c2);
    if (c1 != c2) break;
  }
  return count ? c1 - c2 : 0;
}

char *strchr(const char *s, int c) {
  for (; *s != (char)c; s++)
    if (!*s) return nullptr;
  return (char *)s;
}

char *strnchr(const char *s, size_t count, int c) {
  for (; count-- && *s; s++)
    if (*s == (char)c) return (char *)s;
  return nullptr;
}

char *strrchr(const char *s, int c) {
  const char *last = nullptr;
  do {
    if (*s == (char)c) last = s;
  } while (*s++);
  return (char *)last;
}

char *strstr(const char *haystack, const char *needle) {
  size_t l2 = strlen(needle);
  if (!l2) return (char *)haystack;
  size_t l1 = strlen(haystack);
  for (; l1 >= l2; l1--, haystack++)
    if (*haystack == *needle && !memcmp(haystack, needle, l2)) return (char *)haystack;
  return nullptr;
}

char *strnstr(const char *haystack, const char *needle, size_t len) {
  size_t l2 = strlen(needle);
  if (!l2) return (char *)haystack;
  // Never look past the haystack's terminator: a match cannot contain it.
  size_t l1 = strnlen(haystack, len);
  for (; l1 >= l2; l1--, haystack++)
    if (*haystack == *needle && !memcmp(haystack, needle, l2)) return (char *)haystack;
  return nullptr;
}

size_t strspn(const char *s, const char *accept) {
  byte_set set(accept);
  const char *p = s;
  while (*p && set.has((unsigned char)*p)) p++;
  return (size_t)(p - s);
}

size_t strcspn(const char *s, const char *reject) {
  byte_set set(reject);
  const char *p = s;
  while (*p && !set.has((unsigned char)*p)) p++;
  return (size_t)(p - s);
}

char *strpbrk(const char *s, const char *accept) {
  byte_set set(accept);
  for (; *s; s++)
    if (set.has((unsigned char)*s)) return (char *)s;
  return nullptr;
}

char *strsep(char **stringp, const char *delim) {
  char *start = *stringp;
  if (!start) return nullptr;
  char *end = start + strcspn(start, delim);
  if (*end) {
    *end = '\0';
    *stringp = end + 1;
  } else {
    *stringp = nullptr;
  }
  return start;
}

char *skip_spaces(const char *s) {
  while (isspace(*s)) s++;
  return (char *)s;
}

char *strim(char *s) {
  size_t size = strlen(s);
  while (size && isspace(s[size - 1])) size--;
  s[size] = '\0';
  return skip_spaces(s);
}

bool sysfs_streq(const char *a, const char *b) {
  while (*a && *a == *b) {
    a++;
    b++;
  }
  if (*a == *b) return true;
  if (!*a && *b == '\n' && !b[1]) return true;
  if (*a == '\n' && !a[1] && !*b) return true;
  return false;
}

// Out of line, so that kstrdup_const's answer for a name in the image's
// read-only data is a leaf with no frame.
noinline char *kstrdup(const char *s, gfp_t gfp) {
  if (!s) return nullptr;
  size_t len = strlen(s) + 1;
  char *p = (char *)kmalloc(len, gfp);
  if (p) memcpy_short(p, s, len);
  return p;
}

char *kstrndup(const char *s, size_t max, gfp_t gfp) {
  if (!s) return nullptr;
  size_t len = strnlen(s, max);
  char *p = (char *)kmalloc(len + 1, gfp);
  if (p) {
    memcpy(p, s, len);
    p[len] = '\0';
  }
  return p;
}

void *kmemdup(const void *src, size_t len, gfp_t gfp) {
  void *p = kmalloc(len, gfp);
  if (p) memcpy(p, src, len);
  return p;
}

}  // extern "C"

extern "C" {

const char *kstrdup_const(const char *s, gfp_t gfp) {
  if (is_kernel_rodata(s)) return s;
  return kstrdup(s, gfp);
}

void kfree_const(const void *p) {
  if (!is_kernel_rodata(p)) kfree(p);
}

unsigned int full_name_hash(const void *name, unsigned int len) {
  const unsigned char *p = (const unsigned char *)name;
  unsigned long hash = init_name_hash();
  while (len--) hash = partial_name_hash(*p++, hash);
  return end_name_hash(hash);
}

}  // extern "C"
