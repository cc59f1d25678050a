// Single-bit operations, bit scans and population counts on words and on
// bitmaps (arrays of unsigned long; bit k is bit k % BITS_PER_LONG of word
// k / BITS_PER_LONG). The image has 32-bit longs, the host build 64-bit
// ones; nothing here assumes either.
#pragma once
#include <veska/kernel.h>

#define BITS_PER_BYTE 8
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)
#define BIT_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))
#define BITS_TO_LONGS(nr) DIV_ROUND_UP(nr, BITS_PER_BYTE * sizeof(long))
#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]

// --- word scans ----------------------------------------------------------
// Lowest set bit of a non-zero word, counting from 0.
static __always_inline unsigned long __ffs(unsigned long word) { return (unsigned long)__builtin_ctzl(word); }
// Highest set bit of a non-zero word, counting from 0.
static __always_inline unsigned long __fls(unsigned long word) {
  return BITS_PER_LONG - 1 - (unsigned long)__builtin_clzl(word);
}
// Lowest clear bit of a word that is not all ones.
static __always_inline unsigned long ffz(unsigned long word) { return __ffs(~word); }
// 1-based positions, 0 when no bit is set.
static __always_inline int ffs(int x) { return x ? __builtin_ctz((unsigned)x) + 1 : 0; }
static __always_inline int fls(unsigned int x) { return x ? 32 - __builtin_clz(x) : 0; }
static __always_inline int fls64(u64 x) {
  u32 high = (u32)(x >> 32);
  return high ? fls(high) + 32 : fls((u32)x);
}
static __always_inline int fls_long(unsigned long x) {
#if __SIZEOF_LONG__ == 4
  return fls((unsigned int)x);
#else
  return fls64(x);
#endif
}

// --- population counts (no compiler helper: the image has none linked) ---
unsigned int __sw_hweight8(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight32(unsigned int w);
unsigned long __sw_hweight64(u64 w);
static inline unsigned int hweight8(unsigned int w) { return __sw_hweight8(w); }
static inline unsigned int hweight16(unsigned int w) { return __sw_hweight16(w); }
static inline unsigned int hweight32(unsigned int w) { return __sw_hweight32(w); }
static inline unsigned long hweight64(u64 w) { return __sw_hweight64(w); }
static inline unsigned long hweight_long(unsigned long w) {
#if __SIZEOF_LONG__ == 4
  return __sw_hweight32((unsigned int)w);
#else
  return __sw_hweight64(w);
#endif
}
// Set bits in a memory area of any alignment.
size_t memweight(const void *area, size_t bytes);

// --- single bits ---------------------------------------------------------
// The plain forms are atomic against interrupts (and any other observer); the
// __ forms are for memory nobody else can touch at the same time.
static inline void set_bit(unsigned long nr, volatile unsigned long *addr) {
  __atomic_fetch_or(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_RELAXED);
}
static inline void clear_bit(unsigned long nr, volatile unsigned long *addr) {
  __atomic_fetch_and(addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_RELAXED);
}
static inline void change_bit(unsigned long nr, volatile unsigned long *addr) {
  __atomic_fetch_xor(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_RELAXED);
}
static inline bool test_and_set_bit(unsigned long nr, volatile unsigned long *addr) {
  return __atomic_fetch_or(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}
static inline bool test_and_clear_bit(unsigned long nr, volatile unsigned long *addr) {
  return __atomic_fetch_and(addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}
static inline bool test_and_change_bit(unsigned long nr, volatile unsigned long *addr) {
  return __atomic_fetch_xor(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}
static inline void __set_bit(unsigned long nr, unsigned long *addr) { addr[BIT_WORD(nr)] |= BIT_MASK(nr); }
static inline void __clear_bit(unsigned long nr, unsigned long *addr) { addr[BIT_WORD(nr)] &= ~BIT_MASK(nr); }
static inline void __change_bit(unsigned long nr, unsigned long *addr) { addr[BIT_WORD(nr)] ^= BIT_MASK(nr); }
static inline bool __test_and_set_bit(unsigned long nr, unsigned long *addr) {
  bool old = addr[BIT_WORD(nr)] & BIT_MASK(nr);
  addr[BIT_WORD(nr)] |= BIT_MASK(nr);
  return old;
}
static inline bool __test_and_clear_bit(unsigned long nr, unsigned long *addr) {
  bool old = addr[BIT_WORD(nr)] & BIT_MASK(nr);
  addr[BIT_WORD(nr)] &= ~BIT_MASK(nr);
  return old;
}
static inline bool test_bit(unsigned long nr, const volatile unsigned long *addr) {
  return (addr[BIT_WORD(nr)] >> (nr % BITS_PER_LONG)) & 1;
}

// --- bitmap search -------------------------------------------------------
// Index of the first set / clear bit at or after offset, or size when there
// is none (offset >= size included).
unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
// Highest set bit below size, or size when none is set.
unsigned long find_last_bit(const unsigned long *addr, unsigned long size);
// The same over little-endian bitmaps (bit k is bit k % 8 of byte k / 8), the
// form of on-disk and on-wire bitmaps; addr must be word aligned.
unsigned long find_next_bit_le(const void *addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit_le(const void *addr, unsigned long size, unsigned long offset);

static inline unsigned long find_first_bit(const unsigned long *addr, unsigned long size) {
  return find_next_bit(addr, size, 0);
}
static inline unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size) {
  return find_next_zero_bit(addr, size, 0);
}

#define for_each_set_bit(bit, addr, size)                      \
  for ((bit) = find_first_bit((addr), (size)); (bit) < (size); \
       (bit) = find_next_bit((addr), (size), (bit) + 1))
#define for_each_clear_bit(bit, addr, size)                         \
  for ((bit) = find_first_zero_bit((addr), (size)); (bit) < (size); \
       (bit) = find_next_zero_bit((addr), (size), (bit) + 1))
