// Parallel NOR on the emulated chip at 0x1e000000. The cases run only when
// the boot attaches one: "mtdtest=physmap" (no tree, the board helper
// cases) or a tree whose flash is named "cfi-test" (registered whole).
// The boot test reads the chip's command log (-d flash) alongside.
#include <veska/cfi.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/ioport.h>
#include <veska/mtd.h>
#include <veska/platform_data/physmap.h>
#include <veska/platform_device.h>
#include <veska/selftest.h>
#include <veska/string.h>

#include "log_search.h"

namespace {
mtd_device *find_mtd(const char *name) {
  mtd_device *m = get_mtd_device_nm(name);
  if (IS_ERR(m)) return nullptr;
  put_mtd_device(m);
  return m;
}

platform_device *physmap_device(int id, const resource *res, unsigned nres, const physmap_board_data *data) {
  platform_device *pdev = platform_device_alloc("physmap-flash", id);
  if (!pdev) return nullptr;
  if (platform_device_add_resources(pdev, res, nres) ||
      (data && platform_device_add_data(pdev, data, sizeof *data)) || platform_device_add(pdev)) {
    platform_device_put(pdev);
    return nullptr;
  }
  return pdev;
}
}  // namespace

SELFTEST(mtd_cfi, physmap_needs_board_data_and_joins_two_ranges) {
  if (!selftest_boot_option("mtdtest=physmap")) SELFTEST_SKIP("the boot attaches no parallel flash for physmap");
  resource one[] = {{.start = 0x1e000000, .end = 0x1e3fffff, .name = nullptr, .flags = IORESOURCE_MEM}};
  // Without board data: refused without a word.
  u64 seq = log_seq_now();
  platform_device *bare = physmap_device(7, one, 1, nullptr);
  ASSERT_TRUE(bare != nullptr);
  EXPECT_TRUE(bare->dev.driver == nullptr);
  EXPECT_EQ(logged_since(seq, "physmap"), 0);
  platform_device_unregister(bare);

  // Two 2 MiB ranges over the 4 MiB chip: each sees only part of it, and
  // the two join under the device's name.
  resource two[] = {{.start = 0x1e000000, .end = 0x1e1fffff, .name = nullptr, .flags = IORESOURCE_MEM},
                    {.start = 0x1e200000, .end = 0x1e3fffff, .name = nullptr, .flags = IORESOURCE_MEM}};
  static const char *const no_parsers[] = {nullptr};
  physmap_board_data data = {};
  data.width = 2;
  data.part_probe_types = no_parsers;
  seq = log_seq_now();
  platform_device *pdev = physmap_device(0, two, 2, &data);
  ASSERT_TRUE(pdev != nullptr);
  EXPECT_EQ(logged_since(seq, "physmap platform flash device: 00200000 at 1e000000"), 1);
  EXPECT_EQ(logged_since(seq, "physmap platform flash device: 00200000 at 1e200000"), 1);
  EXPECT_EQ(logged_since(seq, "Reducing visibility of 4096KiB chip to 2048KiB"), 2);
  EXPECT_EQ(logged_since(seq, "into device \"physmap-flash.0\""), 1);
  mtd_device *joined = find_mtd("physmap-flash.0");
  ASSERT_TRUE(joined != nullptr);
  EXPECT_EQ(joined->size, 0x400000u);
  EXPECT_EQ(joined->numeraseregions, 0);
  EXPECT_EQ(joined->erasesize, 0x10000u);
  // A read across the join is whole.
  u8 buf[16];
  size_t got = 0;
  EXPECT_EQ(mtd_read(joined, 0x1ffff8, 16, &got, buf), 0);
  EXPECT_EQ(got, 16u);
  platform_device_unregister(pdev);
  EXPECT_TRUE(find_mtd("physmap-flash.0") == nullptr);
}

SELFTEST(mtd_cfi, writes_erases_and_suspend) {
  mtd_device *mtd = find_mtd("cfi-test");
  if (!mtd) SELFTEST_SKIP("the boot's tree has no \"cfi-test\" flash");
  auto *map = static_cast<flash_map *>(mtd->priv);
  auto *cfi = static_cast<cfi_chip_set *>(map->fldrv_priv);
  // In the image's erased space: a word the chip already holds needs no
  // program command; the 3-byte write at an odd offset is two words (the
  // log shows which).
  u8 ones[2] = {0xff, 0xff};
  size_t done;
  EXPECT_EQ(mtd_write(mtd, 0x100000, 2, &done, ones), 0);
  EXPECT_EQ(done, 2u);
  u8 three[3] = {0x11, 0x22, 0x33};
  EXPECT_EQ(mtd_write(mtd, 0x110001, 3, &done, three), 0);
  EXPECT_EQ(done, 3u);
  u8 back[4];
  EXPECT_EQ(mtd_read(mtd, 0x110000, 4, &done, back), 0);
  static const u8 want[4] = {0xff, 0x11, 0x22, 0x33};
  EXPECT_EQ(memcmp(back, want, 4), 0);
  // Suspend is refused while a chip works, and leaves every chip as it was.
  cfi->chips[0].state = FL_WRITING;
  EXPECT_EQ(mtd_suspend(mtd), -EAGAIN);
  EXPECT_EQ((int)cfi->chips[0].state, (int)FL_WRITING);
  cfi->chips[0].state = FL_READY;
  EXPECT_EQ(mtd_suspend(mtd), 0);
  EXPECT_EQ((int)cfi->chips[0].state, (int)FL_PM_SUSPENDED);
  mtd_resume(mtd);
  EXPECT_EQ((int)cfi->chips[0].state, (int)FL_READY);
  // Boot-sector layouts: two regions, an erase across both.
  if (mtd->numeraseregions == 2) {
    const mtd_erase_region *r = mtd->eraseregions;
    bool bottom = r[0].erasesize == 0x2000;
    EXPECT_EQ(r[bottom ? 0 : 1].numblocks, 8u);
    EXPECT_EQ(r[bottom ? 1 : 0].erasesize, 0x10000u);
    u64 at = bottom ? 0 : mtd->size - 0x20000;
    EXPECT_EQ(mtd_erase_wait(mtd, at, 0x20000), 0);
    // Not on a block boundary of the region holding the end.
    EXPECT_EQ(mtd_erase_wait(mtd, bottom ? 0x2000 : mtd->size - 0x12000, 0x11000), -EINVAL);
  } else {
    EXPECT_EQ(mtd_erase_wait(mtd, 0x30000, 0x10000), 0);
    EXPECT_EQ(mtd_erase_wait(mtd, 0x30000, 0x8000), -EINVAL);
  }
}
