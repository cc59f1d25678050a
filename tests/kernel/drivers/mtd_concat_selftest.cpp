// Joined devices over RAM-backed members: geometry, the merged erase
// regions, requests split across the join, and the refused mixtures.
#include <veska/errno.h>
#include <veska/mtd.h>
#include <veska/selftest.h>
#include <veska/string.h>

#include "log_search.h"
#include "mtd_test.h"

SELFTEST(mtd_concat, equal_members_join_without_regions) {
  static ram_mtd a, b;
  if (!(a.init("tc-a", 0x40000, 0x10000) && b.init("tc-b", 0x40000, 0x10000))) SELFTEST_SKIP("no memory for a test MTD device");
  mtd_device *subs[] = {&a.mtd, &b.mtd};
  u64 seq = log_seq_now();
  mtd_device *c = mtd_concat_create(subs, 2, "tc-flash");
  ASSERT_TRUE(c != nullptr);
  EXPECT_EQ(logged_since(seq, "Concatenating MTD devices:"), 1);
  EXPECT_EQ(logged_since(seq, "(1): \"tc-b\""), 1);
  EXPECT_EQ(logged_since(seq, "into device \"tc-flash\""), 1);
  EXPECT_EQ(c->size, 0x80000u);
  EXPECT_EQ(c->erasesize, 0x10000u);
  EXPECT_EQ(c->numeraseregions, 0);
  // A write and a read across the join are whole.
  u8 out[32], in[32];
  for (int i = 0; i < 32; i++) out[i] = (u8)(i + 1);
  size_t done = 0;
  EXPECT_EQ(mtd_write(c, 0x3fff0, 32, &done, out), 0);
  EXPECT_EQ(done, 32u);
  EXPECT_EQ(a.mem[0x3ffff], 16);
  EXPECT_EQ(b.mem[0], 17);
  done = 0;
  EXPECT_EQ(mtd_read(c, 0x3fff0, 32, &done, in), 0);
  EXPECT_EQ(done, 32u);
  EXPECT_EQ(memcmp(in, out, 32), 0);
  // An erase of the last block of one member and the first of the next.
  EXPECT_EQ(mtd_erase_wait(c, 0x30000, 0x20000), 0);
  EXPECT_EQ(a.erases, 1);
  EXPECT_EQ(b.erases, 1);
  EXPECT_EQ(b.mem[0], 0xff);
  EXPECT_EQ(mtd_erase_wait(c, 0x38000, 0x10000), -EINVAL);
  // Registered like a chip.
  ASSERT_TRUE(mtd_device_register(c, nullptr, 0) == 0);
  EXPECT_EQ(mtd_device_unregister(c), 0);
  mtd_concat_destroy(c);
  a.fini();
  b.fini();
}

SELFTEST(mtd_concat, different_blocks_make_regions_and_mixtures_are_refused) {
  static ram_mtd a, b, r;
  // 4 MiB in 64 KiB blocks, then 4 MiB in 128 KiB blocks (little memory behind them).
  if (!(a.init("tc-64k", 0x400000, 0x10000, 0x1000) && b.init("tc-128k", 0x400000, 0x20000, 0x1000) &&
        r.init("tc-ram", 0x400000, 0x10000, 0x1000)))
    SELFTEST_SKIP("no memory for a test MTD device");
  mtd_device *subs[] = {&a.mtd, &b.mtd};
  mtd_device *c = mtd_concat_create(subs, 2, "tc-mixed");
  ASSERT_TRUE(c != nullptr);
  EXPECT_EQ(c->erasesize, 0x20000u);
  ASSERT_TRUE(c->numeraseregions == 2);
  EXPECT_EQ(c->eraseregions[0].offset, 0u);
  EXPECT_EQ(c->eraseregions[0].erasesize, 0x10000u);
  EXPECT_EQ(c->eraseregions[0].numblocks, 64u);
  EXPECT_EQ(c->eraseregions[1].offset, 0x400000u);
  EXPECT_EQ(c->eraseregions[1].erasesize, 0x20000u);
  EXPECT_EQ(c->eraseregions[1].numblocks, 32u);
  // Alignment follows the region of each end.
  EXPECT_EQ(mtd_erase_wait(c, 0x3f0000, 0x30000), 0);
  EXPECT_EQ(mtd_erase_wait(c, 0x3f0000, 0x20000), -EINVAL);
  mtd_concat_destroy(c);
  r.mtd.type = MTD_RAM;
  mtd_device *mixed[] = {&a.mtd, &r.mtd};
  u64 seq = log_seq_now();
  EXPECT_TRUE(mtd_concat_create(mixed, 2, "tc-bad") == nullptr);
  EXPECT_EQ(logged_since(seq, "Incompatible device type on \"tc-ram\""), 1);
  r.mtd.type = MTD_NORFLASH;
  r.mtd.flags |= MTD_FLAG_NO_ERASE;
  EXPECT_TRUE(mtd_concat_create(mixed, 2, "tc-bad") == nullptr);
  EXPECT_EQ(logged_since(seq, "Incompatible device flags on \"tc-ram\""), 1);
  r.mtd.flags = MTD_CAP_NORFLASH;
  r.mtd.writesize = 2;
  EXPECT_TRUE(mtd_concat_create(mixed, 2, "tc-bad") == nullptr);
  EXPECT_EQ(logged_since(seq, "Incompatible OOB or ECC data on \"tc-ram\""), 1);
  // Writability differs freely: the join is writable if a member is.
  r.mtd.writesize = 1;
  a.mtd.flags &= ~MTD_FLAG_WRITEABLE;
  c = mtd_concat_create(mixed, 2, "tc-ok");
  ASSERT_TRUE(c != nullptr);
  EXPECT_TRUE(c->flags & MTD_FLAG_WRITEABLE);
  mtd_concat_destroy(c);
  a.fini();
  b.fini();
  r.fini();
}
