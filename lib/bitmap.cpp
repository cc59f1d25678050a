// Whole-bitmap operations, aligned regions, bit remapping and the text forms.
#include <veska/bitmap.h>
#include <veska/ctype.h>
#include <veska/errno.h>
#include <veska/sprintf.h>
#if !defined(VESKA_HOST)
#include <mips/uaccess.h>
#endif

namespace {

constexpr unsigned int kChunkBits = 32;
constexpr uintptr_t kPageSize = 4096;

void zero_longs(unsigned long *dst, unsigned int n) {
  for (unsigned int i = 0; i < n; i++) dst[i] = 0;
}

}  // namespace

// Whole words are compared first and k is left at the partial word. That word is read only if
// nbits has a remainder, since otherwise map word k lies past the end. The mask keeps stray bits
// beyond nbits from affecting the answer; the other two-stage loops below follow the same pattern.
bool __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  unsigned int k, lim = nbits / BITS_PER_LONG;
  for (k = 0; k < lim; k++)
    if (a[k] != b[k]) return false;
  if (nbits % BITS_PER_LONG)
    if ((a[k] ^ b[k]) & BITMAP_LAST_WORD_MASK(nbits)) return false;
  return true;
}

// Bits past nbits in the last word are inverted too, so a reader of dst has to mask them, as
// __bitmap_weight does.
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits) {
  for (unsigned int k = 0; k < bitmap_longs(nbits); k++) dst[k] = ~src[k];
}

// Word k of the result takes the high part of source word off + k and the
// low part of word off + k + 1; the last source word is masked to nbits so
// undefined bits beyond the end never move into range. Ascending k reads
// only words at or above k, so dst may be src.
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
                          unsigned int nbits) {
  unsigned int lim = bitmap_longs(nbits);
  unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
  unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);
  unsigned int k;
  for (k = 0; off + k < lim; k++) {
    unsigned long upper = 0, lower;
    // With rem at 0 the word lines up exactly, and the shift by BITS_PER_LONG - rem would be by
    // the full word size, which is undefined.
    if (rem && off + k + 1 < lim) {
      upper = src[off + k + 1];
      if (off + k + 1 == lim - 1) upper &= mask;
      upper <<= BITS_PER_LONG - rem;
    }
    lower = src[off + k];
    if (off + k == lim - 1) lower &= mask;
    lower >>= rem;
    dst[k] = upper | lower;
  }
  // The words vacated at the top are cleared; a shift beyond the whole map skips the first loop
  // and clears everything here.
  for (; k < lim; k++) dst[k] = 0;
}

// The mirror image, from the top word down so that dst may be src.
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
                         unsigned int nbits) {
  unsigned int lim = bitmap_longs(nbits);
  unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
  // Without this return, lim - off would wrap below zero as an unsigned value and the loop would
  // run far outside the map.
  if (off >= lim) {
    zero_longs(dst, lim);
    return;
  }
  for (unsigned int k = lim - off; k-- > 0;) {
    unsigned long upper = src[k] << rem;
    // Both guards matter: rem of 0 would give a full-word shift, and word 0 has no lower neighbour
    // to borrow from. The top word is not masked, so bits pushed past nbits may remain in it.
    unsigned long lower = (rem && k) ? src[k - 1] >> (BITS_PER_LONG - rem) : 0;
    dst[k + off] = upper | lower;
  }
  zero_longs(dst, off);
}

// Returns whether the result has a bit set, gathered in any while dst is written. A partial last
// word is stored masked, so its bits past nbits end up zero.
bool __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  unsigned int k, lim = nbits / BITS_PER_LONG;
  unsigned long any = 0;
  for (k = 0; k < lim; k++) any |= (dst[k] = a[k] & b[k]);
  if (nbits % BITS_PER_LONG) any |= (dst[k] = a[k] & b[k] & BITMAP_LAST_WORD_MASK(nbits));
  return any != 0;
}

bool __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  unsigned int k, lim = nbits / BITS_PER_LONG;
  unsigned long any = 0;
  for (k = 0; k < lim; k++) any |= (dst[k] = a[k] & ~b[k]);
  if (nbits % BITS_PER_LONG) any |= (dst[k] = a[k] & ~b[k] & BITMAP_LAST_WORD_MASK(nbits));
  return any != 0;
}

void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  for (unsigned int k = 0; k < bitmap_longs(nbits); k++) dst[k] = a[k] | b[k];
}

void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  for (unsigned int k = 0; k < bitmap_longs(nbits); k++) dst[k] = a[k] ^ b[k];
}

// Stops at the first common bit; an empty map gives false.
bool __bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  unsigned int k, lim = nbits / BITS_PER_LONG;
  for (k = 0; k < lim; k++)
    if (a[k] & b[k]) return true;
  if (nbits % BITS_PER_LONG)
    if (a[k] & b[k] & BITMAP_LAST_WORD_MASK(nbits)) return true;
  return false;
}

// A bit in a that is missing from b disproves the subset. An empty a, or nbits of 0, gives true.
bool __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  unsigned int k, lim = nbits / BITS_PER_LONG;
  for (k = 0; k < lim; k++)
    if (a[k] & ~b[k]) return false;
  if (nbits % BITS_PER_LONG)
    if (a[k] & ~b[k] & BITMAP_LAST_WORD_MASK(nbits)) return false;
  return true;
}

// nbits need not be the size of the map: bitmap_set_bit_index passes a position here to count the
// set bits below it.
unsigned int __bitmap_weight(const unsigned long *map, unsigned int nbits) {
  unsigned int k, lim = nbits / BITS_PER_LONG, w = 0;
  for (k = 0; k < lim; k++) w += (unsigned int)hweight_long(map[k]);
  if (nbits % BITS_PER_LONG) w += (unsigned int)hweight_long(map[k] & BITMAP_LAST_WORD_MASK(nbits));
  return w;
}

// Works a word at a time. With 32-bit words, start 30 and len 5 set bits 30 and 31 through the
// first mask, leaving len 3; the last step then sets bits 0 to 2 of the next word.
void bitmap_set(unsigned long *map, unsigned int start, unsigned int len) {
  unsigned long *p = map + BIT_WORD(start);
  const unsigned int size = start + len;
  unsigned int bits_to_set = BITS_PER_LONG - (start % BITS_PER_LONG);
  unsigned long mask = BITMAP_FIRST_WORD_MASK(start);
  while (len >= bits_to_set) {
    *p++ |= mask;
    len -= bits_to_set;
    bits_to_set = BITS_PER_LONG;
    mask = ~0UL;
  }
  // When the run ends on a word boundary len is 0 and p may point past the map, so it must not be
  // touched. If the run lies inside one word, mask still carries the start limit and both ends are
  // trimmed here.
  if (len) *p |= mask & BITMAP_LAST_WORD_MASK(size);
}

void bitmap_clear(unsigned long *map, unsigned int start, unsigned int len) {
  unsigned long *p = map + BIT_WORD(start);
  const unsigned int size = start + len;
  unsigned int bits_to_clear = BITS_PER_LONG - (start % BITS_PER_LONG);
  unsigned long mask = BITMAP_FIRST_WORD_MASK(start);
  while (len >= bits_to_clear) {
    *p++ &= ~mask;
    len -= bits_to_clear;
    bits_to_clear = BITS_PER_LONG;
    mask = ~0UL;
  }
  if (len) *p &= ~(mask & BITMAP_LAST_WORD_MASK(size));
}

// Searches for nr clear bits whose start plus align_offset is a multiple of align_mask + 1, which
// must be a power of two. Failure shows as a result above size, so callers compare rather than
// test for a negative value.
unsigned long bitmap_find_next_zero_area_off(const unsigned long *map, unsigned long size,
                                             unsigned long start, unsigned int nr, unsigned long align_mask,
                                             unsigned long align_offset) {
  for (;;) {
    unsigned long index = find_next_zero_bit(map, size, start);
    // Rounds up in the shifted numbering: index 5 with align_mask 3 and align_offset 1 gives 8 - 1
    // = 7.
    index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
    unsigned long end = index + nr;
    if (end > size) return end;
    unsigned long busy = find_next_bit(map, end, index);
    if (busy >= end) return index;
    // No run containing the busy bit can work, so the search resumes just after it.
    start = busy + 1;
  }
}

// --- aligned regions -------------------------------------------------------

namespace {

enum class region_op { is_free, allocate, release };

// A region of 2^order bits starting at a multiple of 2^order covers either
// part of one word or whole words, so one mask serves every word it touches.
bool region(unsigned long *map, unsigned int pos, int order, region_op op) {
  unsigned int nbits_reg = 1U << order;
  unsigned int index = pos / BITS_PER_LONG;
  unsigned int offset = pos - index * BITS_PER_LONG;
  unsigned int nlongs_reg = bitmap_longs(nbits_reg);
  unsigned int nbitsinlong = min<unsigned int>(nbits_reg, BITS_PER_LONG);
  // Built in two steps so that a whole-word region does not shift by the
  // word size.
  unsigned long mask = 1UL << (nbitsinlong - 1);
  // For order 3 the mask starts as 128 and becomes 128 + 127 = 255; an offset of 8 then moves it
  // to 0xff00.
  mask += mask - 1;
  mask <<= offset;
  for (unsigned int i = 0; i < nlongs_reg; i++) {
    switch (op) {
      case region_op::is_free:
        if (map[index + i] & mask) return false;
        break;
      case region_op::allocate:
        map[index + i] |= mask;
        break;
      case region_op::release:
        map[index + i] &= ~mask;
        break;
    }
  }
  return true;
}

}  // namespace

// Steps by the region size, so each candidate is aligned as region() requires: order 2 tries 0, 4,
// 8 and so on. The test and the marking are separate passes with no lock here, so the caller must
// keep other writers out.
int bitmap_find_free_region(unsigned long *map, unsigned int nbits, int order) {
  unsigned int end;
  for (unsigned int pos = 0; (end = pos + (1U << order)) <= nbits; pos = end) {
    if (!region(map, pos, order, region_op::is_free)) continue;
    region(map, pos, order, region_op::allocate);
    return (int)pos;
  }
  return -ENOMEM;
}

// The whole region is tested before a bit is set, so -EBUSY leaves the map unchanged.
int bitmap_allocate_region(unsigned long *map, unsigned int pos, int order) {
  if (!region(map, pos, order, region_op::is_free)) return -EBUSY;
  region(map, pos, order, region_op::allocate);
  return 0;
}

void bitmap_release_region(unsigned long *map, unsigned int pos, int order) {
  region(map, pos, order, region_op::release);
}

// --- index and position ------------------------------------------------------

int bitmap_set_bit_index(const unsigned long *map, unsigned int pos, unsigned int nbits) {
  if (pos >= nbits || !test_bit(pos, map)) return -1;
  // The set bits below pos give its index: with bits 1, 2 and 4 set, position 4 has index 2.
  return (int)__bitmap_weight(map, pos);
}

// The inverse of bitmap_set_bit_index, with ord counted from 0. If the map has too few set bits,
// the search runs out and returns nbits.
unsigned int bitmap_nth_set_bit(const unsigned long *map, unsigned int ord, unsigned int nbits) {
  unsigned int pos;
  for (pos = (unsigned int)find_first_bit(map, nbits); pos < nbits && ord;
       pos = (unsigned int)find_next_bit(map, nbits, pos + 1))
    ord--;
  return pos;
}

// A source bit that is the n-th set bit of old moves to the n-th set bit of new_map, wrapping when
// new_map has fewer. With old bits 2, 5, 8 and new bits 10, 20, bit 8 has n = 2, and 2 % 2 = 0
// sends it to 10.
void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
                  const unsigned long *new_map, unsigned int nbits) {
  // dst is cleared before src is read, so an in-place call could not work; it returns with nothing
  // changed.
  if (dst == src) return;
  bitmap_zero(dst, nbits);
  unsigned int w = bitmap_weight(new_map, nbits);
  unsigned long bit;
  for_each_set_bit(bit, src, nbits) {
    int n = bitmap_set_bit_index(old, (unsigned int)bit, nbits);
    // Bits outside old keep their position. The test on w also prevents a modulo by zero when
    // new_map is empty.
    if (n < 0 || w == 0)
      set_bit(bit, dst);
    else
      set_bit(bitmap_nth_set_bit(new_map, (unsigned int)n % w, nbits), dst);
  }
}

// Applies the mapping of bitmap_remap to one position. A negative oldbit becomes a huge unsigned
// value, fails the range test and is returned unchanged.
int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_map, int nbits) {
  int n = bitmap_set_bit_index(old, (unsigned int)oldbit, (unsigned int)nbits);
  unsigned int w = bitmap_weight(new_map, (unsigned int)nbits);
  if (n < 0 || w == 0) return oldbit;
  return (int)bitmap_nth_set_bit(new_map, (unsigned int)n % w, (unsigned int)nbits);
}

// Bit m of orig lands on the m-th set bit of relmap: orig bits 0 and 2 through relmap bits 30, 31,
// 40 give 30 and 40. Bits of orig with no matching relmap bit are dropped.
void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap,
                 unsigned int nbits) {
  if (dst == orig) return;
  bitmap_zero(dst, nbits);
  unsigned int m = 0;
  unsigned long n;
  for_each_set_bit(n, relmap, nbits) {
    if (test_bit(m, orig)) set_bit(n, dst);
    m++;
  }
}

// Bits that share a remainder merge, so with sz 10 both 3 and 23 set bit 3. sz must not be zero.
void bitmap_fold(unsigned long *dst, const unsigned long *orig, unsigned int sz, unsigned int nbits) {
  if (dst == orig) return;
  bitmap_zero(dst, nbits);
  unsigned long bit;
  for_each_set_bit(bit, orig, nbits) set_bit(bit % sz, dst);
}

// 32-bit groups are taken from the words whatever their size, so the bytes
// written are the same on every machine.
void bitmap_copy_le(void *dst, const unsigned long *src, unsigned int nbits) {
  unsigned char *out = (unsigned char *)dst;
  for (unsigned int i = 0; i < nbits / 32; i++) {
    unsigned int first = i * 32;
    u32 v = (u32)(src[first / BITS_PER_LONG] >> (first % BITS_PER_LONG));
    out[4 * i] = (unsigned char)v;
    out[4 * i + 1] = (unsigned char)(v >> 8);
    out[4 * i + 2] = (unsigned char)(v >> 16);
    out[4 * i + 3] = (unsigned char)(v >> 24);
  }
}

// --- text ---------------------------------------------------------------------

namespace {

int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Setting 0x20 folds upper case to lower. Callers must have checked isxdigit, as other
  // characters give meaningless values.
  c |= 0x20;
  return c - 'a' + 10;
}

unsigned int bits_to_hold(u32 value) { return (unsigned int)fls(value); }

// The next character of a kernel or user text; false when a user byte
// cannot be read (host builds have no user memory).
bool next_char(const char *&buf, int is_user, int *c) {
  if (is_user) {
#if defined(VESKA_HOST)
    return false;
#else
    u32 v;
    if (__get_user_u8(v, (u32)(uintptr_t)buf)) return false;
    buf++;
    *c = (int)v;
    return true;
#endif
  }
  *c = (unsigned char)*buf++;
  return true;
}

// Parses decimal entries such as "0-2,7", which sets bits 0, 1, 2 and 7. Each outer pass handles
// one entry, a being its first bit and b its last. After an error the map keeps the entries
// already set.
int parselist_core(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp, int nmaskbits) {
  bitmap_zero(maskp, (unsigned int)nmaskbits);
  int c = 0, old_c;
  do {
    unsigned int a = 0, b = 0, digits = 0;
    bool expect_digit = true, in_range = false, too_big = false;
    while (buflen) {
      old_c = c;
      if (!next_char(buf, is_user, &c)) return -EFAULT;
      buflen--;
      if (isspace(c)) continue;
      // Blanks around an entry are accepted, but one after a digit may be followed only by a comma
      // or the end, so "1 2" is rejected instead of being read as 12.
      if (digits && c && c != ',' && isspace(old_c)) return -EINVAL;
      if (c == '\0' || c == ',') break;
      if (c == '-') {
        if (expect_digit || in_range) return -EINVAL;
        b = 0;
        in_range = true;
        expect_digit = true;
        continue;
      }
      if (!isdigit(c)) return -EINVAL;
      // A number too large for the counter names a bit far beyond any map.
      if (b > (UINT_MAX - 9) / 10) too_big = true;
      b = b * 10 + (unsigned int)(c - '0');
      if (!in_range) a = b;
      expect_digit = false;
      digits++;
    }
    // In a do-while, continue goes to the condition, so empty entries are skipped and blank text
    // yields an empty map.
    if (!digits) continue;
    // expect_digit is still set after a dangling dash as in "4-"; a > b catches a reversed range
    // such as "5-3".
    if (expect_digit || a > b) return -EINVAL;
    if (too_big || b >= (unsigned int)nmaskbits) return -ERANGE;
    for (; a <= b; a++) set_bit(a, maskp);
  } while (buflen && c == ',');
  return 0;
}

}  // namespace

// Parses comma-separated hex chunks, most significant first: "1,0" sets bit 32. Each new chunk
// moves the earlier ones up by 32 bits before it is merged into the lowest word.
int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp, int nmaskbits) {
  bitmap_zero(maskp, (unsigned int)nmaskbits);
  int c = 0, old_c;
  unsigned int totaldigits = 0, nchunks = 0, nbits = 0;
  do {
    u32 chunk = 0;
    unsigned int ndigits = totaldigits;
    while (buflen) {
      old_c = c;
      if (!next_char(buf, is_user, &c)) return -EFAULT;
      buflen--;
      if (isspace(c)) continue;
      // Blanks may only pad the text: after a digit, one followed by more
      // text is an error.
      if (totaldigits && c && isspace(old_c)) return -EINVAL;
      if (c == '\0' || c == ',') break;
      if (!isxdigit(c)) return -EINVAL;
      // If the top four bits of the chunk are in use, another digit would push them out. Leading
      // zeros do not count towards this limit.
      if (chunk & ~((1UL << (kChunkBits - 4)) - 1)) return -EOVERFLOW;
      chunk = (chunk << 4) | (u32)hex_digit(c);
      totaldigits++;
    }
    // Unlike the list form, a chunk without digits is an error, and so is empty text.
    if (ndigits == totaldigits) return -EINVAL;
    // Leading zero chunks add no bits.
    if (nchunks == 0 && chunk == 0) continue;
    __bitmap_shift_left(maskp, maskp, kChunkBits, (unsigned int)nmaskbits);
    *maskp |= chunk;
    nchunks++;
    // The first nonzero chunk counts only up to its highest set bit, so "ff" fits an 8-bit map
    // while "1ff" needs 9 and overflows.
    nbits += (nchunks == 1) ? bits_to_hold(chunk) : kChunkBits;
    if (nbits > (unsigned int)nmaskbits) return -EOVERFLOW;
  } while (buflen && c == ',');
  return 0;
}

// The length stops before a newline or terminator, so parselist_core sees neither.
int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits) {
  unsigned int buflen = 0;
  while (buf[buflen] && buf[buflen] != '\n') buflen++;
  return parselist_core(buf, buflen, 0, maskp, nmaskbits);
}

#if !defined(VESKA_HOST)
// The range is checked once here; the individual bytes can still fault and yield -EFAULT from
// next_char.
int bitmap_parse_user(u32 ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits) {
  if (!access_ok(ubuf, ulen)) return -EFAULT;
  return __bitmap_parse((const char *)(uintptr_t)ubuf, ulen, 1, maskp, nmaskbits);
}

int bitmap_parselist_user(u32 ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits) {
  if (!access_ok(ubuf, ulen)) return -EFAULT;
  return parselist_core((const char *)(uintptr_t)ubuf, ulen, 1, maskp, nmaskbits);
}
#endif

int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits) {
  // Output may run only to the end of the page holding buf: an offset of 4090 leaves 6 bytes,
  // terminator included. Longer text is cut short, and scnprintf returns the count really stored.
  size_t room = kPageSize - ((uintptr_t)buf & (kPageSize - 1));
  if (room < 2) return 0;
  return list ? scnprintf(buf, room, "%*pbl\n", nmaskbits, maskp)
              : scnprintf(buf, room, "%*pb\n", nmaskbits, maskp);
}
