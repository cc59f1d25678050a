// The user-access block, string and checksum routines against a user page
// whose successor faults: every routine stops exactly at the page end,
// reports what it did and never oopses.
#include <veska/bitmap.h>
#include <veska/errno.h>
#include <veska/kfifo.h>
#include <veska/kstrtox.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <mips/uaccess.h>
#include "usermode.h"

namespace {

struct copy_case {
  u32 lead;  // bytes before the unmapped page that the source starts at
  u32 len;
};

u8 kbuf[128];
int failures_seen;
selftest_ctx *ctx;

void fill_user_end() {
  for (u32 i = 0; i < 64; i++) ((u8 *)um_word(UM_BAD - 64))[i] = (u8)(0xa0 + i);
}

// Runs in kernel mode inside a user-mode run, so the page after the user
// page faults and goes to the fix-ups.
void copies_at_page_end(void *) {
  selftest_ctx *__st = ctx;
  fill_user_end();
  // Each offset 0..7 from the page end, word-aligned or not, lengths that
  // take the byte, word and unrolled paths; farther offsets fault in the
  // word loop behind an unrolled group (36), on the unaligned path (37) or
  // not at all (48, 60: the whole copy, its words and its last bytes); an
  // unaligned source faults in the second half of an unrolled group (21)
  // or is copied whole by the unrolled, word and byte loops (53). 100 bytes
  // take the 64-byte loop, faulting in each of its quarters.
  static const u32 lens[] = {3, 8, 17, 40, 47, 100};
  static const u32 leads[] = {0, 1, 2, 3, 4, 5, 6, 7, 20, 21, 36, 37, 48, 53, 60};
  for (u32 lead : leads)
    for (u32 len : lens) {
      u32 src = UM_BAD - lead;
      u32 want_left = len > lead ? len - lead : 0;
      memset(kbuf, 0x55, sizeof kbuf);
      EXPECT_EQ(copy_from_user(kbuf, src, len), want_left);
      for (u32 i = 0; i < len && i < lead; i++) EXPECT_EQ(kbuf[i], (u8)(0xa0 + 64 - lead + i));
      for (u32 i = len - want_left; i < len; i++) EXPECT_EQ(kbuf[i], 0);
      EXPECT_EQ(kbuf[len], 0x55);

      memset(kbuf, 0x55, sizeof kbuf);
      EXPECT_EQ(__copy_from_user_inatomic(kbuf, src, len), want_left);
      for (u32 i = len - want_left; i < len; i++) EXPECT_EQ(kbuf[i], 0x55);

      for (u32 i = 0; i < sizeof kbuf; i++) kbuf[i] = (u8)i;
      EXPECT_EQ(copy_to_user(src, kbuf, len), want_left);
      for (u32 i = 0; i < len && i < lead; i++)
        EXPECT_EQ(*((u8 *)um_word(UM_BAD - 64) + 64 - lead + i), (u8)i);
      fill_user_end();

      EXPECT_EQ(clear_user(src, len), want_left);
      for (u32 i = 0; i < len && i < lead; i++) EXPECT_EQ(*((u8 *)um_word(UM_BAD - 64) + 64 - lead + i), 0);
      fill_user_end();

      // The checksum copy: the sum of what was read, the error stored.
      int err = 0;
      memset(kbuf, 0x55, sizeof kbuf);
      u32 sum = csum_partial_copy_from_user(src, kbuf, len, 0, &err);
      EXPECT_EQ(err, want_left ? -EFAULT : 0);
      EXPECT_EQ(sum, csum_partial(kbuf, len - want_left, 0));
      for (u32 i = len - want_left; i < len; i++) EXPECT_EQ(kbuf[i], 0);
      err = 0;
      sum = csum_and_copy_to_user(kbuf, src, len, 0, &err);
      EXPECT_EQ(err, want_left ? -EFAULT : 0);
      if (want_left) EXPECT_EQ(sum, 0xffffffffu);
      fill_user_end();
    }

  // Strings that run into the unmapped page.
  char s[16];
  for (u32 lead = 1; lead < 8; lead++) {
    memset(um_word(UM_BAD - 8), 'x', 8);
    EXPECT_EQ(strncpy_from_user(s, UM_BAD - lead, 16), -EFAULT);
    EXPECT_EQ(strnlen_user(UM_BAD - lead, 16), 0);
    EXPECT_EQ(strnlen_user(UM_BAD - lead, (long)lead), (long)lead + 1);
    EXPECT_EQ(strlen_user(UM_BAD - lead), 0);
    ((char *)um_word(UM_BAD - 8))[7] = 0;
    EXPECT_EQ(strncpy_from_user(s, UM_BAD - lead, 16), (long)lead - 1);
    EXPECT_EQ(strnlen_user(UM_BAD - lead, 16), (long)lead);
  }
  EXPECT_EQ(strncpy_from_user(s, UM_BAD, 4), -EFAULT);
  // The same at every destination alignment, with leads that put whole
  // unaligned words before the page's end and a group across it.
  u32 aligned[8];
  for (u32 lead = 1; lead < 13; lead++)
    for (u32 at = 0; at < 4; at++) {
      char *d = (char *)aligned + at;
      memset(um_word(UM_BAD - 16), 'x', 16);
      EXPECT_EQ(strncpy_from_user(d, UM_BAD - lead, 20), -EFAULT);
      ((char *)um_word(UM_BAD - 16))[15] = 0;
      memset(aligned, 0x7f, sizeof aligned);
      EXPECT_EQ(strncpy_from_user(d, UM_BAD - lead, 20), (long)lead - 1);
      bool copied = d[lead - 1] == 0 && d[lead] == 0x7f;
      for (u32 k = 0; k + 1 < lead; k++) copied &= d[k] == 'x';
      EXPECT_TRUE(copied);
      // A limit that ends before the page does not fault.
      if (lead > 1) EXPECT_EQ(strncpy_from_user(d, UM_BAD - lead, (long)lead - 1), (long)lead - 1);
    }
  EXPECT_EQ(clear_user(UM_BAD, 2), 2u);
  failures_seen = __st->failures;
}

}  // namespace

SELFTEST(uaccess, copies_stop_at_unmapped_page) {
  ctx = __st;
  um_result r = um_kernel_run(copies_at_page_end, nullptr);
  ASSERT_EXITED(r);
  EXPECT_NE(um_fixups, 0u);
}

SELFTEST(uaccess, kernel_addresses_refused) {
  // A user task's limit refuses the kernel half before touching it.
  addr_limit_guard g(USER_ADDR_LIMIT);
  u8 buf[8];
  memset(buf, 0x55, sizeof buf);
  EXPECT_EQ(copy_from_user(buf, 0x80001000u, 8), 8u);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(copy_to_user(0x7ffffffcu, buf, 8), 8u);
  EXPECT_EQ(clear_user(0x80000000u, 4), 4u);
  char s[4];
  EXPECT_EQ(strncpy_from_user(s, 0x80000000u, 4), -EFAULT);
  EXPECT_EQ(strnlen_user(0x80000000u, 4), 0);
  int err = 0;
  (void)csum_partial_copy_from_user(0x80000000u, buf, 4, 0, &err);
  EXPECT_EQ(err, -EFAULT);
}

SELFTEST(uaccess, strings_and_sums_in_kernel_memory) {
  addr_limit_guard g(KERNEL_ADDR_LIMIT);
  static const char abc[] = "abc";
  u32 a = (u32)(uintptr_t)abc;
  char d[12];
  memset(d, 0x7f, sizeof d);
  EXPECT_EQ(__strnlen_user_asm(a, 3), 4);
  EXPECT_EQ(__strnlen_user_asm(a, 4), 4);
  EXPECT_EQ(__strnlen_user_asm(a, 0), 1);
  EXPECT_EQ(__strlen_kernel_asm(a), 4);
  EXPECT_EQ(__strncpy_from_user_asm(d, a, 10), 3);
  EXPECT_EQ(d[3], 0);
  EXPECT_EQ(d[4], 0x7f);
  memset(d, 0x7f, sizeof d);
  EXPECT_EQ(__strncpy_from_kernel_asm(d, a, 2), 2);
  EXPECT_EQ(d[1], 'b');
  EXPECT_EQ(d[2], 0x7f);
  // Whole words where they are aligned, bytes around them: every start,
  // string length and limit gives the byte loop's answer and copy.
  static char src[24] __attribute__((aligned(4)));
  bool same = true;
  for (u32 start = 0; start < 4; start++)
    for (u32 at = 0; at < 4; at++)
      for (u32 len = 0; len < 12; len++)
        for (long n = 1; n < 14; n++) {
          memset(src, 0, sizeof src);
          for (u32 k = 0; k < len; k++) src[start + k] = (char)('a' + k);
          u32 words[5];
          char *out = (char *)words + at;
          memset(words, 0x7f, sizeof words);
          long want = (long)len < n ? (long)len : n;
          long got = __strncpy_from_kernel_asm(out, (u32)(uintptr_t)(src + start), n);
          same &= got == want && !memcmp(out, src + start, (size_t)want) &&
                  (want == n || out[want] == 0) && out[(want < n ? want + 1 : n)] == 0x7f;
        }
  EXPECT_TRUE(same);

  // Below 8 bytes the tail alone: the same sum at any alignment.
  static u8 buf[24] = {0, 'a', 'b', 'c'};
  EXPECT_EQ(csum_partial(buf + 1, 3, 0), 0x61626300u);
  memcpy(buf + 4, "abc", 3);
  EXPECT_EQ(csum_partial(buf + 4, 3, 0), 0x61626300u);
  // From 8 bytes up an odd start swaps the halfwords' bytes before the
  // caller's sum goes in: folded, the sum is the same as at an even start.
  for (u32 i = 0; i < 11; i++) buf[1 + i] = buf[12 + i] = (u8)(0x11 * (i + 1));
  auto fold = [](u32 s) {
    s = (s & 0xffff) + (s >> 16);
    return (s & 0xffff) + (s >> 16);
  };
  EXPECT_EQ(fold(csum_partial(buf + 1, 11, 0)), fold(csum_partial(buf + 12, 11, 0)));
  EXPECT_EQ(fold(csum_partial(buf + 1, 11, 0x10000)), fold(csum_partial(buf + 12, 11, 0)) + 1);
  u8 out[11];
  EXPECT_EQ(fold(csum_partial_copy_nocheck(buf + 1, out, 11, 5)), fold(csum_partial(buf + 1, 11, 5)));
  EXPECT_EQ(memcmp(out, buf + 1, 11), 0);
}

namespace {

void put_text(u32 uaddr, const char *s, u32 n) { memcpy((u8 *)um_word(UM_BASE) + (uaddr - UM_BASE), s, n); }

// The number, bitmap and FIFO readers of user text, near the faulting page.
void user_text_readers(void *) {
  selftest_ctx *__st = ctx;
  u32 t = UM_BASE + 0x800;
  unsigned int ui = 77;
  put_text(t, "123\n", 4);
  EXPECT_EQ(kstrtouint_from_user(t, 4, 10, &ui), 0);
  EXPECT_EQ(ui, 123u);
  // Judged on the first 34 characters only: 40 zeros and a one.
  char zeros[41];
  memset(zeros, '0', 40);
  zeros[40] = '1';
  put_text(t, zeros, 41);
  EXPECT_EQ(kstrtouint_from_user(t, 41, 10, &ui), 0);
  EXPECT_EQ(ui, 0u);
  unsigned long long ull = 0;
  EXPECT_EQ(kstrtoull_from_user(t, 41, 10, &ull), 0);
  EXPECT_EQ(ull, 1ull);
  s8 s8v = 5;
  put_text(t, "-129", 4);
  EXPECT_EQ(kstrtos8_from_user(t, 4, 10, &s8v), -ERANGE);
  EXPECT_EQ(s8v, 5);
  bool b = false;
  put_text(t, "y", 1);
  EXPECT_EQ(kstrtobool_from_user(t, 1, &b), 0);
  EXPECT_TRUE(b);
  put_text(UM_BAD - 2, "12", 2);
  EXPECT_EQ(kstrtoint_from_user(UM_BAD - 2, 4, 10, (int *)&ui), -EFAULT);
  u16 u16v;
  EXPECT_EQ(kstrtou16_from_user(UM_BAD - 2, 2, 10, &u16v), 0);
  EXPECT_EQ(u16v, 12);

  unsigned long map[2];
  put_text(t, "ff,00000001", 11);
  EXPECT_EQ(bitmap_parse_user(t, 11, map, 64), 0);
  EXPECT_EQ(map[0], 1ul);
  EXPECT_EQ(map[1], 0xfful);
  put_text(t, "1-3,7\n", 6);
  EXPECT_EQ(bitmap_parselist_user(t, 6, map, 64), 0);
  EXPECT_EQ(map[0], 0x8eul);
  put_text(UM_BAD - 2, "1,", 2);
  EXPECT_EQ(bitmap_parse_user(UM_BAD - 2, 4, map, 64), -EFAULT);
  EXPECT_EQ(bitmap_parselist_user(UM_BAD - 2, 4, map, 64), -EFAULT);

  // A FIFO whose free space wraps: the second part starts at the
  // unmapped page, so only the first part is stored.
  static u8 ring[16];
  __kfifo f;
  EXPECT_EQ(__kfifo_init(&f, ring, sizeof ring, 1), 0);
  f.in = f.out = 12;
  unsigned int copied = 99;
  put_text(UM_BAD - 4, "wxyz", 4);
  EXPECT_EQ(__kfifo_from_user(&f, UM_BAD - 4, 10, &copied), -EFAULT);
  EXPECT_EQ(copied, 4u);
  EXPECT_EQ(f.in, 16u);
  EXPECT_EQ(memcmp(ring + 12, "wxyz", 4), 0);
  EXPECT_EQ(__kfifo_to_user(&f, t, 8, &copied), 0);
  EXPECT_EQ(copied, 4u);
  EXPECT_EQ(memcmp((u8 *)um_word(UM_BASE) + 0x800, "wxyz", 4), 0);
  EXPECT_EQ(__kfifo_to_user(&f, t, 8, &copied), 0);
  EXPECT_EQ(copied, 0u);
  // Records: whole or nothing.
  put_text(t, "abc", 3);
  EXPECT_EQ(__kfifo_from_user_r(&f, t, 3, &copied, 1), 0);
  EXPECT_EQ(copied, 3u);
  EXPECT_EQ(__kfifo_from_user_r(&f, UM_BAD - 1, 3, &copied, 1), -EFAULT);
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(__kfifo_len_r(&f, 1), 3u);
  EXPECT_EQ(__kfifo_to_user_r(&f, UM_BAD - 2, 3, &copied, 1), -EFAULT);
  EXPECT_EQ(__kfifo_to_user_r(&f, t + 8, 2, &copied, 1), 0);
  EXPECT_EQ(copied, 2u);
  EXPECT_EQ(__kfifo_len_r(&f, 1), 0u);
  EXPECT_EQ(__kfifo_from_user_r(&f, t, 20, &copied, 1), 0);  // does not fit
  EXPECT_EQ(copied, 0u);
}

}  // namespace

SELFTEST(uaccess, user_text_numbers_bitmaps_and_fifos) {
  ctx = __st;
  um_result r = um_kernel_run(user_text_readers, nullptr);
  ASSERT_EXITED(r);
}

SELFTEST(uaccess, checksum_copy_gives_the_separate_sum) {
  // Aligned ends take the one-pass copy and sum, others the two passes:
  // every start and length gives csum_partial's sum of the copy.
  addr_limit_guard g(KERNEL_ADDR_LIMIT);
  static u8 src[1536] __attribute__((aligned(4)));
  static u8 dst[1536] __attribute__((aligned(4)));
  for (u32 i = 0; i < sizeof src; i++) src[i] = (u8)(i * 7 + 3);
  static const u32 lens[] = {0, 3, 8, 31, 32, 33, 34, 35, 36, 63, 64, 100, 1448, 1460};
  bool same = true;
  for (u32 from = 0; from < 4; from++)
    for (u32 to = 0; to < 4; to++)
      for (u32 len : lens) {
        memset(dst, 0x55, sizeof dst);
        int err = 0;
        u32 sum = csum_partial_copy_from_user((u32)(uintptr_t)(src + from), dst + to, len, 0x12345u, &err);
        same = same && err == 0 && !memcmp(dst + to, src + from, len) && dst[to + len] == 0x55 &&
               sum == csum_partial(dst + to, len, 0x12345u);
      }
  EXPECT_TRUE(same);
}
