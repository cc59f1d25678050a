// Scatterlist tables, iterators and copies, and the FIFO's DMA descriptions.
#include <veska/errno.h>
#include <veska/gfp.h>
#include <veska/kfifo.h>
#include <veska/mm.h>
#include <veska/scatterlist.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "log_search.h"

SELFTEST(scatterlist, tables_and_lengths) {
  sg_table t;
  EXPECT_EQ(sg_alloc_table(&t, 256, GFP_KERNEL), 0);
  // A full chunk is one whole page.
  EXPECT_EQ((uintptr_t)t.sgl & ~PAGE_MASK, 0u);
  EXPECT_EQ(sg_nents(t.sgl), 256);
  EXPECT_TRUE(sg_is_last(&t.sgl[255]));
  EXPECT_EQ(sg_last(t.sgl, 256), &t.sgl[255]);
  sg_free_table(&t);
  EXPECT_EQ(t.sgl, (sg_entry *)nullptr);
  EXPECT_EQ(sg_alloc_table(&t, 257, GFP_KERNEL), -EINVAL);
  EXPECT_EQ(sg_alloc_table(&t, 0, GFP_KERNEL), -EINVAL);

  static u8 a[100], b[200];
  sg_entry sg[2];
  sg_init_table(sg, 2);
  sg_set_buf(&sg[0], a, sizeof a);
  sg_set_buf(&sg[1], b, sizeof b);
  EXPECT_TRUE(sg_is_last(&sg[1]));
  EXPECT_EQ(sg_next(&sg[1]), (sg_entry *)nullptr);
  struct { u64 len; int want; } cases[] = {{0, 0}, {100, 1}, {101, 2}, {300, 2}, {301, -EINVAL}};
  for (auto &c : cases) EXPECT_EQ(sg_nents_for_len(sg, c.len), c.want);

  // A chain entry leads on to the next array.
  sg_entry first[2], second[1];
  sg_init_table(first, 2);
  sg_init_table(second, 1);
  sg_set_buf(&first[0], a, 10);
  sg_unmark_end(&first[1]);
  first[1].page_link = (unsigned long)second | SG_CHAIN;
  sg_set_buf(&second[0], b, 20);
  EXPECT_EQ(sg_next(&first[0]), &second[0]);
  EXPECT_EQ(sg_nents(first), 2);

  static u8 buf[0x200] __aligned(0x1000);
  sg_entry one;
  sg_init_one(&one, buf + 0x123, 16);
  EXPECT_EQ(one.offset, 0x123u);
  EXPECT_EQ(one.length, 16u);
  EXPECT_TRUE(sg_is_last(&one));
  EXPECT_EQ(sg_virt(&one), (void *)(buf + 0x123));
}

SELFTEST(scatterlist, pages_iterators_and_copies) {
  // Frames 5, 6, 7 and 9: two runs.
  page *pages[] = {pfn_to_page(5), pfn_to_page(6), pfn_to_page(7), pfn_to_page(9)};
  sg_table t;
  EXPECT_EQ(sg_alloc_table_from_pages(&t, pages, 4, 100, 15000, GFP_KERNEL), 0);
  EXPECT_EQ(t.nents, 2u);
  EXPECT_EQ(sg_page(&t.sgl[0]), pages[0]);
  EXPECT_EQ(t.sgl[0].offset, 100u);
  EXPECT_EQ(t.sgl[0].length, 12188u);
  EXPECT_EQ(sg_page(&t.sgl[1]), pages[3]);
  EXPECT_EQ(t.sgl[1].offset, 0u);
  EXPECT_EQ(t.sgl[1].length, 2812u);
  sg_free_table(&t);

  // One entry straddling a page boundary gives two pieces.
  u8 *two = (u8 *)__get_free_pages(GFP_KERNEL, 1);
  ASSERT_TRUE(two);
  sg_entry sg;
  sg_init_table(&sg, 1);
  sg_set_page(&sg, virt_to_page(two), 200, 4000);
  sg_mapping_iter m;
  sg_miter_start(&m, &sg, 1, SG_MITER_FROM_SG);
  EXPECT_TRUE(sg_miter_next(&m));
  EXPECT_EQ(m.length, 96u);
  EXPECT_EQ(m.addr, (void *)(two + 4000));
  EXPECT_TRUE(sg_miter_next(&m));
  EXPECT_EQ(m.length, 104u);
  EXPECT_EQ(m.addr, (void *)(two + 4096));
  EXPECT_FALSE(sg_miter_next(&m));
  sg_miter_stop(&m);

  // The two misuses warn: no direction, and more consumed than mapped,
  // which counts as the whole piece so the next one still starts right.
  u64 seq = log_seq_now();
  sg_miter_start(&m, &sg, 1, SG_MITER_ATOMIC);
  EXPECT_EQ(logged_since(seq, "at lib/scatterlist:"), 1);
  sg_miter_start(&m, &sg, 1, SG_MITER_FROM_SG);
  EXPECT_TRUE(sg_miter_next(&m));
  m.consumed = 97;
  seq = log_seq_now();
  EXPECT_TRUE(sg_miter_next(&m));
  EXPECT_EQ(logged_since(seq, "at lib/scatterlist:"), 1);
  EXPECT_EQ(m.addr, (void *)(two + 4096));
  EXPECT_EQ(m.length, 104u);
  sg_miter_stop(&m);

  for (int i = 0; i < 200; i++) two[4000 + i] = (u8)i;
  u8 out[64];
  EXPECT_EQ(sg_copy_to_buffer(&sg, 1, out, sizeof out), sizeof out);
  EXPECT_EQ(out[63], 63);
  EXPECT_EQ(sg_pcopy_to_buffer(&sg, 1, out, sizeof out, 150), 50u);
  EXPECT_EQ(out[0], 150);
  EXPECT_EQ(out[49], 199);
  EXPECT_EQ(sg_pcopy_to_buffer(&sg, 1, out, sizeof out, 201), 0u);
  memset(out, 0xee, sizeof out);
  EXPECT_EQ(sg_pcopy_from_buffer(&sg, 1, out, 8, 94), 8u);
  EXPECT_EQ(two[4000 + 93], 93);
  EXPECT_EQ(two[4000 + 94], 0xee);
  EXPECT_EQ(two[4000 + 101], 0xee);
  EXPECT_EQ(two[4000 + 102], 102);
  free_pages((unsigned long)two, 1);
}

SELFTEST(scatterlist, fifo_dma_descriptions) {
  __kfifo f;
  ASSERT_TRUE(__kfifo_alloc(&f, 8192, 1, GFP_KERNEL) == 0);
  // The free space wraps: a tail piece at the buffer's end and a head piece.
  f.in = f.out = 8192 - 100;
  sg_entry sg[4];
  sg_init_table(sg, 4);
  unsigned int n = __kfifo_dma_in_prepare(&f, sg, 4, 300);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(sg_virt(&sg[0]), (void *)((u8 *)f.data + 8092));
  EXPECT_EQ(sg[0].length, 100u);
  EXPECT_EQ(sg_virt(&sg[1]), f.data);
  EXPECT_EQ(sg[1].length, 200u);
  // Only one entry offered: the description stops there.
  EXPECT_EQ(__kfifo_dma_in_prepare(&f, sg, 1, 300), 1u);
  EXPECT_EQ(f.in, 8192u - 100);  // counters never move

  // A record filled by "DMA", committed by its finish step.
  f.in = f.out = 0;
  sg_init_table(sg, 4);
  EXPECT_EQ(__kfifo_dma_in_prepare_r(&f, sg, 4, 10, 2), 1u);
  EXPECT_EQ(sg_virt(&sg[0]), (void *)((u8 *)f.data + 2));
  EXPECT_EQ(sg[0].length, 10u);
  memcpy(sg_virt(&sg[0]), "0123456789", 10);
  __kfifo_dma_in_finish_r(&f, 10, 2);
  EXPECT_EQ(__kfifo_len_r(&f, 2), 10u);
  EXPECT_EQ(f.in, 12u);
  EXPECT_EQ(__kfifo_dma_out_prepare_r(&f, sg, 4, 10, 2), 1u);
  EXPECT_EQ(memcmp(sg_virt(&sg[0]), "0123456789", 10), 0);
  EXPECT_EQ(__kfifo_dma_out_prepare_r(&f, sg, 4, 11, 2), 0u);  // more than is there
  __kfifo_dma_out_finish_r(&f, 2);
  EXPECT_EQ(__kfifo_len_r(&f, 2), 0u);
  EXPECT_EQ(__kfifo_dma_in_prepare_r(&f, sg, 4, 9000, 2), 0u);  // does not fit
  EXPECT_EQ(__kfifo_dma_out_prepare(&f, sg, 4, 5), 0u);  // empty
  __kfifo_free(&f);
}
