// The fix-up tails of the block routines (memcpy.S), the user-string
// routines and the Internet checksum. A fault the page-fault handler cannot
// resolve leaves the faulting address in the task's last-bad-user-address
// field before it resumes at a fix-up; the tails read it there.
#include <veska/errno.h>
#include <veska/sched.h>
#include <veska/string.h>
#include <mips/uaccess.h>

namespace {

u32 last_bad_uaddr() { return current->thread.cp0_baduaddr; }

u32 clamp(u32 v, u32 lo, u32 hi) { return v < lo ? lo : v > hi ? hi : v; }

inline u32 csum_add(u32 sum, u32 v) {
  sum += v;
  return sum + (sum < v);
}

inline u32 load_be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

}  // namespace

// A load faulted: `src` is the first source byte of the group that was not
// stored yet and `dst` its destination. The bytes before the faulting
// address are copied one at a time (a second fault ends that early); what
// is left is cleared unless the caller may not sleep.
extern "C" u32 __copy_user_load_fixup(u8 *dst, u32 src, u32 src_end, u32 inatomic) {
  u32 bad = clamp(last_bad_uaddr(), src, src_end);
  u32 p = src;
  for (; p < bad; p++) {
    u32 c;
    if (__get_user_u8(c, p)) break;
    *dst++ = (u8)c;
  }
  u32 left = src_end - p;
  if (!inatomic) memset(dst, 0, left);
  return left;
}

// A store faulted: everything from the faulting byte to the end is not
// done; `dst` is where the unfinished group began.
extern "C" u32 __copy_user_store_fixup(u32 dst, u32 dst_end) {
  return dst_end - clamp(last_bad_uaddr(), dst, dst_end);
}

extern "C" u32 __bzero_fixup(u32 dst, u32 dst_end) { return dst_end - clamp(last_bad_uaddr(), dst, dst_end); }

// ---------------------------------------------------------------------------
// Strings: words where they can be read as the bytes would be, bytes
// elsewhere.

namespace {

// Where the NUL is in a word read from a string: the word holds one
// exactly when this is not zero (the top bit of each zero byte, first byte
// highest on this big-endian processor, once the lowest zero is found).
inline u32 word_has_zero(u32 w) { return (w - 0x01010101u) & ~(w | 0x7f7f7f7fu); }
inline u32 word_zero_index(u32 w) {
  u32 z = ~(((w & 0x7f7f7f7fu) + 0x7f7f7f7fu) | w | 0x7f7f7f7fu);
  return (u32)__builtin_clz(z) >> 3;
}

// The bytes of w up to its first zero byte k, with the NUL itself.
__always_inline void store_to_nul(char *d, u32 w, u32 k) {
  d[0] = (char)(w >> 24);
  if (!k) return;
  d[1] = (char)(w >> 16);
  if (k == 1) return;
  d[2] = (char)(w >> 8);
  if (k == 3) d[3] = (char)w;
}

// A word of a string at s + off that may fault: aligned, or an unaligned
// pair of loads; false after a fault.
template <bool aligned, int off>
__always_inline bool str_load(u32 &w, u32 s) {
  if (aligned)
    __asm__ goto("1: lw %0, %2(%1)\n\t" EX_TABLE(1b, %l[fault]) : "=r"(w) : "r"(s), "i"(off) : "memory" : fault);
  else
    __asm__ goto("1: lwl %0, %2(%1)\n\t2: lwr %0, %3(%1)\n\t" EX_TABLE(1b, %l[fault]) EX_TABLE(2b, %l[fault])
                 : "=&r"(w) : "r"(s), "i"(off), "i"(off + 3) : "memory" : fault);
  return true;
fault:
  return false;
}

// Copies run words from s to d, two a round, each read only after the one
// before held no NUL. 0: all copied; 1: the NUL's word is w, with s and d
// at it; -1: a load faulted.
template <bool aligned>
__always_inline int str_copy_words(u32 *&d, u32 &s, u32 run, u32 &w) {
  for (; run >= 2; run -= 2) {
    u32 w1;
    if (!str_load<aligned, 0>(w, s)) return -1;
    if (word_has_zero(w)) return 1;
    d[0] = w;
    if (!str_load<aligned, 4>(w1, s)) return -1;
    if (word_has_zero(w1)) {
      w = w1;
      d++;
      s += 4;
      return 1;
    }
    d[1] = w1;
    d += 2;
    s += 8;
  }
  if (run) {
    if (!str_load<aligned, 0>(w, s)) return -1;
    if (word_has_zero(w)) return 1;
    *d++ = w;
    s += 4;
  }
  return 0;
}

}  // namespace

extern "C" {

long __strncpy_from_user_nocheck_asm(char *dst, u32 src, long n) {
  long i = 0;
  if (!((uintptr_t)dst & 3) && n >= 4) {
    // An aligned destination takes the string four bytes a step at any
    // source alignment: an aligned word, or an unaligned one (lwl and lwr)
    // that stays within its page. Either faults exactly when its first
    // byte would, so a fault is the byte loop's -EFAULT; a group that would
    // run into the next page goes byte by byte. Bytes read behind the NUL
    // lie in the same page and are never stored.
    u32 *d = (u32 *)dst;
    u32 s = src;
    u32 groups = (u32)n >> 2;
    u32 w;
    while (groups) {
      u32 run = groups;
      if (s & 3) {
        u32 off = s & 0xfff;
        u32 fit = off <= 0xffc ? ((0xffc - off) >> 2) + 1 : 0;
        if (fit < run) run = fit;
      }
      groups -= run;
      int r = (s & 3) ? str_copy_words<false>(d, s, run, w) : str_copy_words<true>(d, s, run, w);
      if (r < 0) return -EFAULT;
      if (r > 0) goto found;
      if (groups) {
        // An unaligned run stopped at the group that crosses into the next
        // page: that group a byte at a time.
        char *b = (char *)d;
        for (u32 j = 0; j < 4; j++) {
          u32 c;
          if (__get_user_u8(c, s + j)) return -EFAULT;
          b[j] = (char)c;
          if (!c) {
            i = (long)(s - src) + (long)j;
            goto done;
          }
        }
        d++;
        s += 4;
        groups--;
      }
    }
    i = (long)(s - src);
    for (; i < n; i++) {
      u32 c;
      if (__get_user_u8(c, src + (u32)i)) return -EFAULT;
      dst[i] = (char)c;
      if (!c) break;
    }
    goto done;
  found:
    store_to_nul((char *)d, w, word_zero_index(w));
    i = (long)(s - src) + (long)word_zero_index(w);
    goto done;
  }
  // Bytes up to the first aligned word, then whole words while none of
  // their bytes is zero, then bytes again. An aligned word never crosses a
  // page, so it faults exactly when its first byte would, and the byte loop
  // then reports the fault where it is.
  for (; i < n; i++) {
    if (!((src + (u32)i) & 3)) {
      // The word loop steps two cursors up to the last whole word that
      // fits within n.
      u32 s = src + (u32)i;
      char *d = dst + i;
      const u32 s_end = s + ((u32)(n - i) & ~3u);
      while (s != s_end) {
        u32 w;
        if (__get_user_u32(w, s)) break;
        if (word_has_zero(w)) {
          // The word holds the NUL: the bytes up to it and the NUL itself.
          u32 k = word_zero_index(w);
          store_to_nul(d, w, k);
          i = (long)(s - src) + (long)k;
          goto done;
        }
        __builtin_memcpy(d, &w, 4);
        s += 4;
        d += 4;
      }
      i = (long)(s - src);
      break;
    }
    u32 c;
    if (__get_user_u8(c, src + (u32)i)) return -EFAULT;
    dst[i] = (char)c;
    if (!c) goto done;
  }
  for (; i < n; i++) {
    u32 c;
    if (__get_user_u8(c, src + (u32)i)) return -EFAULT;
    dst[i] = (char)c;
    if (!c) break;
  }
done:
  // A copy that ran across the 2 GiB boundary read kernel memory.
  if ((src ^ (src + (u32)i)) & 0x80000000u) return -EFAULT;
  return i;
}

long __strncpy_from_user_asm(char *dst, u32 src, long n) {
  if (src & get_addr_limit()) return -EFAULT;
  return __strncpy_from_user_nocheck_asm(dst, src, n);
}

long __strnlen_user_nocheck_asm(u32 s, long n) {
  for (long i = 0; i < n; i++) {
    u32 c;
    if (__get_user_u8(c, s + (u32)i)) return 0;
    if (!c) return i + 1;
  }
  return n + 1;
}

long __strnlen_user_asm(u32 s, long n) {
  if (s & get_addr_limit()) return 0;
  return __strnlen_user_nocheck_asm(s, n);
}

long __strlen_user_nocheck_asm(u32 s) {
  for (u32 i = 0;; i++) {
    u32 c;
    if (__get_user_u8(c, s + i)) return 0;
    if (!c) return (long)i + 1;
  }
}

long __strlen_user_asm(u32 s) {
  if (s & get_addr_limit()) return 0;
  return __strlen_user_nocheck_asm(s);
}

// The kernel forms are the same entry points: the address limit decides.
long __strncpy_from_kernel_asm(char *dst, u32 src, long n) __attribute__((alias("__strncpy_from_user_asm")));
long __strncpy_from_kernel_nocheck_asm(char *dst, u32 src, long n)
    __attribute__((alias("__strncpy_from_user_nocheck_asm")));
long __strnlen_kernel_asm(u32 s, long n) __attribute__((alias("__strnlen_user_asm")));
long __strnlen_kernel_nocheck_asm(u32 s, long n) __attribute__((alias("__strnlen_user_nocheck_asm")));
long __strlen_kernel_asm(u32 s) __attribute__((alias("__strlen_user_asm")));
long __strlen_kernel_nocheck_asm(u32 s) __attribute__((alias("__strlen_user_nocheck_asm")));

// ---------------------------------------------------------------------------
// Checksums: 32-bit ones'-complement partial sums, folded by the callers.

u32 csum_partial(const void *buf, u32 n, u32 sum) {
  const u8 *p = (const u8 *)buf;
  u32 s = 0;
  bool odd = false;
  if (n >= 8) {
    if ((uintptr_t)p & 1) {
      // The first byte is the low byte of its unit; every later unit is
      // then off by one byte, which the swap at the end undoes.
      odd = true;
      s = *p++;
      n--;
    }
    if ((uintptr_t)p & 2) {
      s = csum_add(s, (u32)p[0] << 8 | p[1]);
      p += 2;
      n -= 2;
    }
    // The words go into the 64-bit multiply-accumulate (word times one):
    // each costs its load and one instruction, and the carries gather in
    // HI. 2^32 is 1 in ones'-complement arithmetic, so adding HI to LO
    // with end-around carry folds them.
    const u32 *w = (const u32 *)p;
    u32 lo, hi, t0, t1, t2;
    asm(".set push\n\t.set noreorder\n\t"
        "mtlo %[lo]\n\t"
        "mthi $zero\n\t"
        "sltiu %[t0], %[n], 32\n\t"
        "bnez %[t0], 2f\n\t"
        "sltiu %[t0], %[n], 64\n\t"
        "bnez %[t0], 6f\n\t"
        "li %[t2], -64\n\t"
        // Sixteen words a round up to the end of the 64-byte blocks in t2,
        // the last accumulate in the branch's delay slot.
        "and %[t2], %[n], %[t2]\n\t"
        "addu %[t2], %[t2], %[w]\n"
        "1:\n\t"
        "lw %[t0], 0(%[w])\n\t"
        "lw %[t1], 4(%[w])\n\t"
        "maddu %[t0], %[one]\n\t"
        "lw %[t0], 8(%[w])\n\t"
        "maddu %[t1], %[one]\n\t"
        "lw %[t1], 12(%[w])\n\t"
        "maddu %[t0], %[one]\n\t"
        "lw %[t0], 16(%[w])\n\t"
        "maddu %[t1], %[one]\n\t"
        "lw %[t1], 20(%[w])\n\t"
        "maddu %[t0], %[one]\n\t"
        "lw %[t0], 24(%[w])\n\t"
        "maddu %[t1], %[one]\n\t"
        "lw %[t1], 28(%[w])\n\t"
        "maddu %[t0], %[one]\n\t"
        "lw %[t0], 32(%[w])\n\t"
        "maddu %[t1], %[one]\n\t"
        "lw %[t1], 36(%[w])\n\t"
        "maddu %[t0], %[one]\n\t"
        "lw %[t0], 40(%[w])\n\t"
        "maddu %[t1], %[one]\n\t"
        "lw %[t1], 44(%[w])\n\t"
        "maddu %[t0], %[one]\n\t"
        "lw %[t0], 48(%[w])\n\t"
        "maddu %[t1], %[one]\n\t"
        "lw %[t1], 52(%[w])\n\t"
        "maddu %[t0], %[one]\n\t"
        "lw %[t0], 56(%[w])\n\t"
        "maddu %[t1], %[one]\n\t"
        "lw %[t1], 60(%[w])\n\t"
        "maddu %[t0], %[one]\n\t"
        "addiu %[w], %[w], 64\n\t"
        "bne %[w], %[t2], 1b\n\t"
        "maddu %[t1], %[one]\n\t"
        "andi %[n], %[n], 63\n"
        // Then eight words once when that many are left.
        "sltiu %[t0], %[n], 32\n\t"
        "bnez %[t0], 2f\n\t"
        "nop\n"
        "6:\n\t"
        "lw %[t0], 0(%[w])\n\t"
        "lw %[t1], 4(%[w])\n\t"
        "maddu %[t0], %[one]\n\t"
        "lw %[t0], 8(%[w])\n\t"
        "maddu %[t1], %[one]\n\t"
        "lw %[t1], 12(%[w])\n\t"
        "maddu %[t0], %[one]\n\t"
        "lw %[t0], 16(%[w])\n\t"
        "maddu %[t1], %[one]\n\t"
        "lw %[t1], 20(%[w])\n\t"
        "maddu %[t0], %[one]\n\t"
        "lw %[t0], 24(%[w])\n\t"
        "maddu %[t1], %[one]\n\t"
        "lw %[t1], 28(%[w])\n\t"
        "maddu %[t0], %[one]\n\t"
        "addiu %[n], %[n], -32\n\t"
        "maddu %[t1], %[one]\n\t"
        "addiu %[w], %[w], 32\n"
        // Fewer than eight words left: one a round up to their end, the
        // accumulate in the branch's delay slot.
        "2:\n\t"
        "andi %[t1], %[n], 0x1c\n\t"
        "beqz %[t1], 3f\n\t"
        "addu %[t1], %[t1], %[w]\n"
        "4:\n\t"
        "lw %[t0], 0(%[w])\n\t"
        "addiu %[w], %[w], 4\n\t"
        "bne %[w], %[t1], 4b\n\t"
        "maddu %[t0], %[one]\n"
        "3:\n\t"
        "mflo %[lo]\n\t"
        "mfhi %[hi]\n\t"
        ".set pop"
        : [lo] "=&r"(lo), [hi] "=&r"(hi), [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [w] "+r"(w), [n] "+r"(n)
        : "[lo]"(s), [one] "r"(1u)
        : "hi", "lo", "memory");
    s = csum_add(lo, hi);
    n &= 3;
    p = (const u8 *)w;
  } else if (n >= 4) {
    s = csum_add(s, load_be32(p));
    p += 4;
    n -= 4;
  }
  if (n & 2) {
    s = csum_add(s, ((u32)p[0] << 8 | p[1]) << 16);
    p += 2;
  }
  if (n & 1) s = csum_add(s, (u32)p[0] << 8);
  if (odd) s = (s & 0x00ff00ffu) << 8 | (s >> 8 & 0x00ff00ffu);
  return csum_add(s, sum);
}

u32 csum_partial_copy_nocheck(const void *src, void *dst, u32 n, u32 sum) {
  memcpy(dst, src, n);
  return csum_partial(dst, n, sum);
}

// One entry for all three directions. A fault while reading leaves the
// sum of what was copied and a cleared rest; a fault while writing leaves
// nothing usable.
u32 __csum_partial_copy_kernel(u32 src, u32 dst, u32 n, u32 sum, int *err) {
  u32 left = __copy_user((void *)(uintptr_t)dst, (const void *)(uintptr_t)src, n,
                         (const void *)(uintptr_t)(src + n));
  if (!left) return csum_partial((const void *)(uintptr_t)dst, n, sum);
  *err = -EFAULT;
  u32 bad = last_bad_uaddr();
  if (bad >= dst && bad - dst < n) return 0xffffffffu;
  return csum_partial((const void *)(uintptr_t)dst, n - left, sum);
}

// From user memory, the common case of both ends word-aligned copies and
// sums in one pass; the sum is the one csum_partial gives for the copy.
// Anything else, and any fault, takes the copy and the sum apart.
u32 __csum_partial_copy_from_user(u32 src, u32 dst, u32 n, u32 sum, int *err) {
  if (((src | dst) & 3) || n < 32) return __csum_partial_copy_kernel(src, dst, n, sum, err);
  u32 hi;
  u32 lo = __csum_copy_user_words((void *)(uintptr_t)dst, (const void *)(uintptr_t)src, n & ~3u, &hi);
  if (hi == 0xffffffffu) return __csum_partial_copy_kernel(src, dst, n, sum, err);
  u32 s = csum_add(lo, hi);
  if (u32 tail = n & 3) {
    u8 *p = (u8 *)(uintptr_t)(dst + (n & ~3u));
    u32 from = src + (n & ~3u);
    if (__copy_user(p, (const void *)(uintptr_t)from, tail, (const void *)(uintptr_t)(from + tail)))
      return __csum_partial_copy_kernel(src, dst, n, sum, err);
    if (tail & 2) {
      s = csum_add(s, ((u32)p[0] << 8 | p[1]) << 16);
      p += 2;
    }
    if (tail & 1) s = csum_add(s, (u32)p[0] << 8);
  }
  return csum_add(s, sum);
}
u32 __csum_partial_copy_to_user(u32 src, u32 dst, u32 n, u32 sum, int *err)
    __attribute__((alias("__csum_partial_copy_kernel")));

}  // extern "C"
