// I/O iterators over real user memory: the self-test user page and the
// unmapped page after it, so a fault really ends a transfer short. Kernel
// and page vectors alongside.
#include <veska/errno.h>
#include <veska/gfp.h>
#include <veska/mm.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/uaccess.h>
#include <veska/uio.h>
#include "usermode.h"

namespace {

selftest_ctx *ctx;
char kbuf[8192];

void user_vectors(void *) {
  selftest_ctx *__st = ctx;
  addr_limit_guard g(USER_ADDR_LIMIT);
  memset(um_word(UM_DATA), 0, 64);

  // Two 4-byte vectors, the second one on the unmapped page.
  iovec v[3] = {{UM_DATA, 4}, {UM_BAD, 4}, {UM_DATA + 8, 4}};
  iov_iter it;
  iov_iter_init(&it, READ, v, 3, 12);
  EXPECT_FALSE(iter_is_kvec(&it));
  EXPECT_EQ(copy_to_iter("abcdefgh", 8, &it), 4u);
  EXPECT_EQ(it.count, 8u);
  EXPECT_EQ(it.iov, &v[1]);
  EXPECT_EQ(it.iov_offset, 0u);
  EXPECT_EQ(memcmp(um_word(UM_DATA), "abcd", 4), 0);
  EXPECT_EQ(iov_iter_fault_in_readable(&it, 4), -EFAULT);

  // An empty first segment is skipped; a request beyond the count stops
  // at the count.
  iovec w[2] = {{UM_DATA, 0}, {UM_DATA + 16, 6}};
  iov_iter_init(&it, READ, w, 2, 6);
  EXPECT_EQ(copy_to_iter("0123456789", 10, &it), 6u);
  EXPECT_EQ(memcmp((char *)um_word(UM_DATA) + 16, "012345", 6), 0);
  EXPECT_EQ(it.count, 0u);

  // Reading from the user: the fault ends it after the readable bytes.
  iovec r[2] = {{UM_DATA + 16, 3}, {UM_BAD - 2, 4}};
  iov_iter_init(&it, WRITE, r, 2, 7);
  memset(kbuf, 0, 16);
  size_t got = copy_from_iter(kbuf, 7, &it);
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(memcmp(kbuf, "012", 3), 0);
  EXPECT_EQ(it.iov_offset, 2u);

  // Clearing user memory and the page copies.
  iovec z[1] = {{UM_DATA + 16, 3}};
  iov_iter_init(&it, READ, z, 1, 3);
  EXPECT_EQ(iov_iter_zero(3, &it), 3u);
  EXPECT_EQ(((char *)um_word(UM_DATA))[16], 0);
  page *pg = alloc_page(GFP_KERNEL);
  ASSERT_TRUE(pg);
  memcpy(page_address(pg), "pagedata", 8);
  iovec pv[2] = {{UM_DATA + 32, 4}, {UM_BAD - 1, 4}};
  iov_iter_init(&it, READ, pv, 2, 8);
  EXPECT_EQ(copy_page_to_iter(pg, 0, 8, &it), 5u);
  EXPECT_EQ(memcmp((char *)um_word(UM_DATA) + 32, "page", 4), 0);
  EXPECT_EQ(((char *)um_word(UM_BAD - 4))[3], 'd');
  iov_iter_init(&it, WRITE, pv, 2, 8);
  EXPECT_EQ(copy_page_from_iter(pg, 100, 8, &it), 5u);
  EXPECT_EQ(memcmp((char *)page_address(pg) + 100, "paged", 5), 0);
  EXPECT_EQ(pagefault_disabled(), false);
  __free_page(pg);

  // Vector import: the limits and who owns the array.
  iovec *ua = (iovec *)um_word(UM_DATA + 0x100);
  for (int i = 0; i < 9; i++) ua[i] = {UM_DATA, 1};
  iovec stack[UIO_FASTIOV], *iov = stack;
  EXPECT_EQ(import_iovec(READ, UM_DATA + 0x100, 8, UIO_FASTIOV, &iov, &it), 0);
  EXPECT_EQ(iov, nullptr);
  EXPECT_EQ(it.count, 8u);
  iov = stack;
  EXPECT_EQ(import_iovec(READ, UM_DATA + 0x100, 9, UIO_FASTIOV, &iov, &it), 0);
  EXPECT_NE(iov, nullptr);
  EXPECT_EQ(it.count, 9u);
  kfree(iov);
  iov = stack;
  EXPECT_EQ(import_iovec(READ, UM_DATA + 0x100, 1025, UIO_FASTIOV, &iov, &it), -EINVAL);
  EXPECT_EQ(iov, nullptr);
  ua[1] = {UM_DATA, 0x80000000u};  // a negative length
  iov = stack;
  EXPECT_EQ(import_iovec(READ, UM_DATA + 0x100, 2, UIO_FASTIOV, &iov, &it), -EINVAL);
  ua[1] = {0x80000000u, 1};  // a kernel address
  iov = stack;
  EXPECT_EQ(import_iovec(READ, UM_DATA + 0x100, 2, UIO_FASTIOV, &iov, &it), -EFAULT);
  iov = stack;
  EXPECT_EQ(import_iovec(READ, UM_BAD - 4, 2, UIO_FASTIOV, &iov, &it), -EFAULT);
  // Lengths adding up beyond the transfer limit are cut where it is reached.
  ua[0] = {0, 0x7ffff000u};
  ua[1] = {0, 0x10};
  iov = stack;
  EXPECT_EQ(iovec_copy_check(-1, UM_DATA + 0x100, 2, UIO_FASTIOV, stack, &iov), 0x7ffff000);
  EXPECT_EQ(stack[1].iov_len, 0u);
}

}  // namespace

SELFTEST(iov_iter, user_vectors_end_short_at_a_fault) {
  ctx = __st;
  um_result r = um_kernel_run(user_vectors, nullptr);
  ASSERT_EXITED(r);
}

SELFTEST(iov_iter, kernel_and_page_vectors) {
  char a[4] = {}, b[8] = {};
  kvec kv[2] = {{a, 4}, {b, 8}};
  iov_iter it;
  iov_iter_kvec(&it, READ | ITER_KVEC, kv, 2, 12);
  EXPECT_EQ(iov_iter_single_seg_count(&it), 4u);
  EXPECT_EQ(copy_to_iter("0123456789abcdef", 16, &it), 12u);
  EXPECT_EQ(memcmp(a, "0123", 4), 0);
  EXPECT_EQ(memcmp(b, "456789ab", 8), 0);
  page *pages[1];
  size_t start;
  iov_iter_kvec(&it, WRITE | ITER_KVEC, kv, 2, 12);
  EXPECT_EQ(iov_iter_get_pages(&it, pages, 12, 1, &start), -EFAULT);
  iov_iter_advance(&it, 6);
  EXPECT_EQ(it.nr_segs, 1u);
  EXPECT_EQ(iov_iter_single_seg_count(&it), 6u);  // one segment left: the count

  iovec uv[1] = {{UM_BASE + 100, 4096}};
  {
    addr_limit_guard g(USER_ADDR_LIMIT);
    iov_iter_init(&it, READ, uv, 1, 4096);
  }
  EXPECT_FALSE(iter_is_kvec(&it));
  EXPECT_EQ(iov_iter_npages(&it, 16), 2);
  EXPECT_EQ(iov_iter_alignment(&it), (unsigned long)(UM_BASE + 100) | 4096);

  page *pg = alloc_page(GFP_KERNEL);
  ASSERT_TRUE(pg);
  bio_vec bv[1] = {{pg, 100, 50}};
  iov_iter_bvec(&it, READ | ITER_BVEC, bv, 1, 100);
  EXPECT_EQ(copy_to_iter("bvec", 4, &it), 4u);
  EXPECT_EQ(memcmp((char *)page_address(pg) + 50, "bvec", 4), 0);
  EXPECT_EQ(iov_iter_npages(&it, 16), 1);
  EXPECT_EQ(iov_iter_get_pages(&it, pages, 100, 1, &start), 96);
  EXPECT_EQ(pages[0], pg);
  EXPECT_EQ(start, 54u);
  EXPECT_FALSE(put_page_testzero(pg));  // drop the reference get_pages took
  iov_iter dup;
  const void *copy = dup_iter(&dup, &it, GFP_KERNEL);
  ASSERT_TRUE(copy);
  EXPECT_NE((const void *)dup.bvec, (const void *)bv);
  EXPECT_EQ(dup.bvec->bv_page, pg);
  kfree(copy);
  u32 sum = 0;
  iov_iter_bvec(&it, WRITE | ITER_BVEC, bv, 1, 4);
  EXPECT_EQ(csum_and_copy_from_iter(kbuf, 4, &sum, &it), 4u);
  EXPECT_EQ(memcmp(kbuf, "bvec", 4), 0);
  EXPECT_EQ(sum, csum_partial("bvec", 4, 0));
  __free_page(pg);
}

// Page copies through a kernel vector of a 4-byte and an 8-byte segment:
// where the iterator stands afterwards (segment, offset, count) must be
// what the segment walk gives, whether the request stays inside a segment,
// ends exactly at its end, crosses it or asks beyond the count.
SELFTEST(iov_iter, kernel_vector_page_copies_move_like_the_walk) {
  page *pg = alloc_page(GFP_KERNEL);
  ASSERT_TRUE(pg);
  memcpy(page_address(pg), "0123456789ab", 12);
  struct {
    size_t skip, bytes, count, got;
    unsigned seg;
    size_t offset;
    const char *a, *b;
  } cases[] = {
      {0, 3, 12, 3, 0, 3, "012-", "--------"},      // inside the first
      {0, 4, 12, 4, 1, 0, "0123", "--------"},      // exactly its end
      {1, 3, 12, 3, 1, 0, "-012", "--------"},      // its end from an offset
      {0, 6, 12, 6, 1, 2, "0123", "45------"},      // across
      {0, 12, 12, 12, 2, 0, "0123", "456789ab"},    // the whole vector
      {0, 4, 2, 2, 0, 2, "01--", "--------"},       // beyond the count
      {0, 0, 12, 0, 0, 0, "----", "--------"},      // nothing
  };
  for (auto &c : cases) {
    for (int dir = 0; dir < 2; dir++) {
      char a[4], b[8];
      memset(a, '-', 4);
      memset(b, '-', 8);
      kvec kv[2] = {{a, 4}, {b, 8}};
      iov_iter it;
      iov_iter_kvec(&it, (dir ? WRITE : READ) | ITER_KVEC, kv, 2, c.count);
      if (c.skip) iov_iter_advance(&it, c.skip);
      size_t before = it.count;
      if (dir) {
        // Writing from the vector into the page: fill the vector the way
        // the read would have, then check the page got it back.
        memcpy(a, c.a, 4);
        memcpy(b, c.b, 8);
        memset((char *)page_address(pg) + 100, '-', 12);
        EXPECT_EQ(copy_page_from_iter(pg, 100, c.bytes, &it), c.got);
        EXPECT_EQ(memcmp((char *)page_address(pg) + 100, "0123456789ab", c.got), 0);
      } else {
        EXPECT_EQ(copy_page_to_iter(pg, 0, c.bytes, &it), c.got);
        EXPECT_EQ(memcmp(a, c.a, 4), 0);
        EXPECT_EQ(memcmp(b, c.b, 8), 0);
      }
      EXPECT_EQ(it.kvec, &kv[c.seg]);
      EXPECT_EQ(it.nr_segs, 2u - c.seg);
      EXPECT_EQ(it.iov_offset, c.offset);
      EXPECT_EQ(it.count, before - c.got);
      EXPECT_EQ(pagefault_disabled(), false);
    }
  }
  __free_page(pg);
}
