// The CFI probe and the AMD command set over maps whose chip is a software
// model: the query sequences, the command-set choice, chips larger than
// their map, fix-up rows and the one-block chip's whole-chip erase.
#include <veska/cfi.h>
#include <veska/errno.h>
#include <veska/mtd_map.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "log_search.h"

namespace {

// A x16 chip: the array, and the query table it shows in query mode.
struct model_chip {
  flash_map map;
  u8 *cells;
  u32 size;  // of the chip (the map may differ)
  u32 backed;  // bytes of memory behind the array, which repeats them
  // Only the fourth query sequence (AA/55/98 at 5555/2AAA/5555) works.
  bool old_unlock;
  u16 p_id, a_id, mfr, id;
  int nregions;
  u32 regions[2];
  enum { M_READ, M_QUERY, M_AUTOSELECT } mode;
  int cycle;  // unlock progress: 0, 1 after AA, 2 after 55, 3 program armed, 4/5/6 erase set-up
  int programs, erases, chip_erases;

  u8 query(u32 w) const {
    int log2 = 0;
    while ((1u << log2) < size) log2++;
    switch (w) {
      case 0x10: return 'Q';
      case 0x11: return 'R';
      case 0x12: return 'Y';
      case 0x13: return (u8)p_id;
      case 0x14: return (u8)(p_id >> 8);
      case 0x15: return 0x40;
      case 0x17: return (u8)a_id;
      case 0x18: return (u8)(a_id >> 8);
      case 0x19: return a_id ? 0x40 : 0;
      case 0x27: return (u8)log2;
      case 0x2c: return (u8)nregions;
      default: break;
    }
    if (w >= 0x2d && w < 0x2d + 4u * (u32)nregions) return (u8)(regions[(w - 0x2d) / 4] >> (8 * ((w - 0x2d) % 4)));
    static const u8 pri[16] = {'P', 'R', 'I', '1', '3', 0, 2, 1, 0, 4, 0, 0, 0, 0xb5, 0xc5, 4};
    if (w >= 0x40 && w < 0x50) return pri[w - 0x40];
    return 0;
  }

  static model_chip *of(flash_map *m) { return container_of(m, model_chip, map); }
  static map_word read(flash_map *m, unsigned long ofs) {
    model_chip *c = of(m);
    ofs %= c->size;
    u32 w = (u32)(ofs >> 1);
    if (c->mode == M_QUERY) return c->query(w & 0xff);
    if (c->mode == M_AUTOSELECT) return (w & 0xff) == 0 ? c->mfr : (w & 0xff) == 1 ? c->id : 0;
    ofs %= c->backed;
    return (map_word)(c->cells[ofs & ~1UL] << 8 | c->cells[ofs | 1]);
  }
  static void copy_from(flash_map *m, void *to, unsigned long from, size_t len) {
    for (size_t i = 0; i < len; i++) static_cast<u8 *>(to)[i] = of(m)->cells[(from + i) % of(m)->backed];
  }
  static void write(flash_map *m, map_word v, unsigned long ofs) {
    model_chip *c = of(m);
    ofs %= c->size;
    u32 w = (u32)(ofs >> 1);
    u8 cmd = (u8)v;
    u32 u1 = c->old_unlock ? 0x5555 : 0x555, u2 = c->old_unlock ? 0x2aaa : 0x2aa;
    if (c->cycle == 3) {
      c->cycle = 0;
      c->programs++;
      ofs %= c->backed;
      c->cells[ofs & ~1UL] &= (u8)(v >> 8);
      c->cells[ofs | 1] &= (u8)v;
      return;
    }
    if (cmd == 0xf0 || cmd == 0xff) {
      c->mode = M_READ;
      c->cycle = 0;
      return;
    }
    if (cmd == 0x98 && c->cycle == 2 && w == u1 && c->old_unlock) {
      c->mode = M_QUERY;
      c->cycle = 0;
      return;
    }
    if (cmd == 0x98 && !c->old_unlock && (w == 0x55)) {
      c->mode = M_QUERY;
      return;
    }
    if ((c->cycle == 0 || c->cycle == 4) && cmd == 0xaa && w == u1) {
      c->cycle = c->cycle ? 5 : 1;
      return;
    }
    if ((c->cycle == 1 || c->cycle == 5) && cmd == 0x55 && w == u2) {
      c->cycle = c->cycle == 1 ? 2 : 6;
      return;
    }
    if (c->cycle == 2 && w == u1 && cmd == 0x90) {
      c->mode = M_AUTOSELECT;
      c->cycle = 0;
      return;
    }
    if (c->cycle == 2 && w == u1 && cmd == 0xa0) {
      c->cycle = 3;
      return;
    }
    if (c->cycle == 2 && w == u1 && cmd == 0x80) {
      c->cycle = 4;
      return;
    }
    if (c->cycle == 6 && cmd == 0x10) {
      c->chip_erases++;
      memset(c->cells, 0xff, c->backed);
    } else if (c->cycle == 6 && cmd == 0x30) {
      c->erases++;
      u32 bs = (c->regions[0] >> 16) * 256;
      if (ofs + bs <= c->backed) memset(c->cells + (ofs / bs) * bs, 0xff, bs);
    }
    c->cycle = 0;
  }

  bool init(const char *name, u32 chip_size, u32 map_size) {
    memset(this, 0, sizeof *this);
    backed = chip_size < 0x20000 ? chip_size : 0x20000;
    cells = static_cast<u8 *>(kmalloc(backed, GFP_KERNEL));
    if (!cells) return false;
    memset(cells, 0, backed);
    size = chip_size;
    p_id = 0x0002;
    mfr = 0x01;
    id = 0x1234;
    nregions = 1;
    regions[0] = (0x10000 / 256) << 16 | (chip_size / 0x10000 - 1);
    map.name = name;
    map.size = map_size;
    map.bankwidth = 2;
    map.read = read;
    map.write = write;
    map.copy_from = copy_from;
    return true;
  }
  void fini() { kfree(cells); }
};

}  // namespace

SELFTEST(cfi_map, query_sequences_command_sets_and_visibility) {
  static model_chip c;
  // Found only by the fourth sequence, with the old unlock addresses.
  ASSERT_TRUE(c.init("tcfi-old", 0x200000, 0x200000));
  c.old_unlock = true;
  mtd_device *mtd = do_map_probe("cfi_probe", &c.map);
  ASSERT_TRUE(mtd != nullptr);
  EXPECT_EQ(mtd->size, 0x200000u);
  map_destroy(mtd);
  c.fini();

  // A primary set without a driver, an alternate the AMD set handles.
  ASSERT_TRUE(c.init("tcfi-alt", 0x200000, 0x200000));
  c.p_id = 0x0001;
  c.a_id = 0x0002;
  u64 seq = log_seq_now();
  mtd = do_map_probe("cfi_probe", &c.map);
  EXPECT_EQ(logged_since(seq, "Support for command set 0001 not present"), 1);
  ASSERT_TRUE(mtd != nullptr);
  map_destroy(mtd);
  c.fini();

  // An 8 MiB chip in a 4 MiB map.
  ASSERT_TRUE(c.init("tcfi-big", 0x800000, 0x400000));
  seq = log_seq_now();
  mtd = do_map_probe("cfi_probe", &c.map);
  ASSERT_TRUE(mtd != nullptr);
  EXPECT_EQ(logged_since(seq, "NOR chip too large to fit in mapping. Attempting to cope..."), 1);
  EXPECT_EQ(logged_since(seq, "Reducing visibility of 8192KiB chip to 4096KiB"), 1);
  EXPECT_EQ(mtd->size, 0x400000u);
  map_destroy(mtd);
  c.fini();

  // Nothing answers: no device; an unknown chip driver name: none either.
  ASSERT_TRUE(c.init("tcfi-none", 0x200000, 0x200000));
  c.old_unlock = true;
  c.mfr = 0;
  c.nregions = 0;
  EXPECT_TRUE(do_map_probe("cfi_probe", &c.map) == nullptr);
  EXPECT_TRUE(do_map_probe("jedec_probe", &c.map) == nullptr);
  c.fini();
}

SELFTEST(cfi_map, fixup_rows_and_the_one_block_chip) {
  static model_chip c;
  // S29GL064N reports 64 sectors where it has 128.
  ASSERT_TRUE(c.init("tcfi-gl064", 0x800000, 0x800000));
  c.id = 0x0c01;
  c.regions[0] = (0x10000 / 256) << 16 | 63;
  u64 seq = log_seq_now();
  mtd_device *mtd = do_map_probe("cfi_probe", &c.map);
  ASSERT_TRUE(mtd != nullptr);
  EXPECT_EQ(logged_since(seq, "tcfi-gl064: Bad S29GL064N CFI data; adjust from 64 to 128 sectors"), 1);
  EXPECT_EQ(mtd->size, 0x800000u);
  map_destroy(mtd);
  c.fini();

  // One region of one block: the whole chip is erased at once, and only as
  // a whole.
  ASSERT_TRUE(c.init("tcfi-one", 0x20000, 0x20000));
  c.regions[0] = (0x20000 / 256) << 16 | 0;
  mtd = do_map_probe("cfi_probe", &c.map);
  ASSERT_TRUE(mtd != nullptr);
  EXPECT_EQ(mtd->erasesize, 0x20000u);
  EXPECT_EQ(mtd_erase_wait(mtd, 0, 0x10000), -EINVAL);
  EXPECT_EQ(mtd_erase_wait(mtd, 0, 0x20000), 0);
  EXPECT_EQ(c.chip_erases, 1);
  EXPECT_EQ(c.erases, 0);
  EXPECT_EQ(c.cells[0x1234], 0xff);
  // Programming after it, through the command set.
  u8 data[4] = {0x12, 0x34, 0x56, 0x78};
  size_t done;
  EXPECT_EQ(mtd_write(mtd, 0x100, 4, &done, data), 0);
  EXPECT_EQ(c.programs, 2);
  EXPECT_EQ(c.cells[0x103], 0x78);
  map_destroy(mtd);
  c.fini();
}
