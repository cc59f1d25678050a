// What the CFI probe and the command-set driver share: commands built for
// the bus's byte order, entering and leaving query mode, the extended
// table, fix-up tables, walking erase regions, and delays.
#include <veska/byteorder.h>
#include <veska/cfi.h>
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/slab.h>

// Gives the probe and the command-set code one way to talk to a chip over a 16-bit bus. Commands
// are put in bus order and their word offsets scaled to map offsets before cfi_send_gen_cmd writes
// them; reads undo the same swap. Query mode is entered by trying known sequences and checking for
// the marker, and whoever enters it has to leave it before array data can be read again. The later
// helpers find the chip set through map->fldrv_priv, which must be set by then.
map_word cfi_build_cmd(u8 cmd, flash_map *map, const cfi_chip_set *) {
  map_word w = cmd;
  // Only a little-endian bus turns the word around on this processor.
  if (map->swap == CFI_LITTLE_ENDIAN) w = swab16(w);
  return w;
}

unsigned long cfi_merge_status(map_word val, flash_map *map, const cfi_chip_set *) {
  if (map->swap == CFI_LITTLE_ENDIAN) val = swab16(val);
  return val;
}

u32 cfi_build_cmd_addr(u32 cmd_ofs, flash_map *map, const cfi_chip_set *cfi) {
  unsigned bankwidth = (unsigned)map->bankwidth;
  unsigned interleave = (unsigned)cfi->interleave;
  unsigned type = (unsigned)cfi->device_type;
  // Word offsets become byte offsets: 0x555 with type 2 gives 0xaaa. For type 4 on a two-byte
  // bank, 0x2aa gives 0xaa8, and the adjustment below adds 2 to make 0xaaa.
  u32 addr = cmd_ofs * type;
  // A x32 chip on the narrower bank sees the unlock addresses shifted.
  if ((type * interleave) > bankwidth && (cmd_ofs & 0xff) == 0xaa) addr |= (type >> 1) * interleave;
  return addr;
}

u32 cfi_send_gen_cmd(u8 cmd, u32 cmd_addr, u32 base, flash_map *map, const cfi_chip_set *cfi, int,
                     map_word *prev_val) {
  u32 addr = base + cfi_build_cmd_addr(cmd_addr, map, cfi);
  map_word val = cfi_build_cmd(cmd, map, cfi);
  // The old word has to be read before the write, since the command can change what the chip
  // returns.
  if (prev_val) *prev_val = map_read(map, addr);
  map_write(map, val, addr);
  return addr - base;
}

u8 cfi_read_query(flash_map *map, u32 addr) {
  map_word val = map_read(map, addr);
  // On a little-endian bus 'Q' arrives as 0x5100; the swap puts 0x51 in the low byte, which is the
  // one kept.
  if (map->swap == CFI_LITTLE_ENDIAN) val = swab16(val);
  return (u8)val;
}

int cfi_qry_present(flash_map *map, u32 base, const cfi_chip_set *cfi) {
  int osf = cfi->interleave * cfi->device_type;
  map_word q = cfi_build_cmd('Q', map, cfi), r = cfi_build_cmd('R', map, cfi), y = cfi_build_cmd('Y', map, cfi);
  map_word v0 = map_read(map, base + osf * 0x10), v1 = map_read(map, base + osf * 0x11),
           v2 = map_read(map, base + osf * 0x12);
  // Whole words are compared, so 0x0051 matches 'Q' but a word with anything in its other byte
  // does not.
  return v0 == q && v1 == r && v2 == y;
}

int cfi_qry_mode_on(u32 base, flash_map *map, cfi_chip_set *cfi) {
  struct step {
    u8 cmd;
    u32 addr;
  };
  static constexpr step seq1[] = {{0xf0, 0}, {0x98, 0x55}};
  static constexpr step seq2[] = {{0xf0, 0}, {0xff, 0}, {0x98, 0x55}};
  static constexpr step seq3[] = {{0xf0, 0}, {0x98, 0x555}};
  static constexpr step seq4[] = {{0xf0, 0}, {0xaa, 0x5555}, {0x55, 0x2aaa}, {0x98, 0x5555}};
  static constexpr step seq5[] = {{0xf0, 0}, {0xaa, 0x555}, {0x55, 0x2aa}, {0x98, 0x555}};
  struct sequence {
    const step *steps;
    int n;
  };
  static constexpr sequence seqs[] = {{seq1, 2}, {seq2, 3}, {seq3, 2}, {seq4, 4}, {seq5, 4}};
  // Each sequence starts with a reset to clear what the previous attempt left behind. Success
  // leaves the chip in query mode; after a failure the caller still has to reset it, as
  // cfi_probe_chip does.
  for (const auto &s : seqs) {
    for (int i = 0; i < s.n; i++) cfi_send_gen_cmd(s.steps[i].cmd, s.steps[i].addr, base, map, cfi, cfi->device_type, nullptr);
    if (cfi_qry_present(map, base, cfi)) return 1;
  }
  return 0;
}

void cfi_qry_mode_off(u32 base, flash_map *map, cfi_chip_set *cfi) {
  // 0xf0 is the AMD-style reset and 0xff the Intel-style one. Both are sent because the chip's
  // family may not be known yet.
  cfi_send_gen_cmd(0xf0, 0, base, map, cfi, cfi->device_type, nullptr);
  cfi_send_gen_cmd(0xff, 0, base, map, cfi, cfi->device_type, nullptr);
  // Some Micron parts need a second reset to leave query mode.
  if (cfi->mfr == 0x20 && (cfi->id == 0x227e || cfi->id == 0x7e))
    cfi_send_gen_cmd(0xf0, 0, base, map, cfi, cfi->device_type, nullptr);
}

void *cfi_read_pri(flash_map *map, u16 adr, u16 size, const char *name) {
  auto *cfi = static_cast<cfi_chip_set *>(map->fldrv_priv);
  // Address 0 means that the chip has no extended table.
  if (!adr) return nullptr;
  pr_info("%s Extended Query Table at 0x%4.4X\n", name, adr);
  u8 *extp = static_cast<u8 *>(kmalloc(size, GFP_KERNEL));
  if (!extp) return nullptr;
  u32 base = 0;
  cfi_qry_mode_on(base, map, cfi);
  int ofs_factor = cfi->interleave * cfi->device_type;
  // The bytes are stored in table order, so multi-byte fields stay little-endian for the caller,
  // who also owns the buffer.
  for (unsigned i = 0; i < size; i++) extp[i] = cfi_read_query(map, base + (u32)((adr + i) * ofs_factor));
  cfi_qry_mode_off(base, map, cfi);
  return extp;
}

void cfi_fixup(mtd_device *mtd, const cfi_fixup_row *fixups) {
  auto *map = static_cast<flash_map *>(mtd->priv);
  auto *cfi = static_cast<cfi_chip_set *>(map->fldrv_priv);
  // A row with a null fixup ends the table. Matching does not stop at the first hit, so a later
  // row can override what an earlier one did.
  for (const cfi_fixup_row *f = fixups; f->fixup; f++) {
    if ((f->mfr == CFI_MFR_ANY || f->mfr == cfi->mfr) && (f->id == CFI_ID_ANY || f->id == cfi->id)) f->fixup(mtd);
  }
}

int cfi_varsize_frob(mtd_device *mtd, varsize_frob_t frob, loff_t ofs, size_t len, void *thunk) {
  auto *map = static_cast<flash_map *>(mtd->priv);
  auto *cfi = static_cast<cfi_chip_set *>(map->fldrv_priv);
  const mtd_erase_region *regions = mtd->eraseregions;
  int i = 0;
  // The region holding the start: the last one that begins at or before it.
  while (i < mtd->numeraseregions && ofs >= (loff_t)regions[i].offset) i++;
  i--;
  if (i < 0) i = 0;
  // The mask test relies on erase sizes being powers of two. Start and end are each checked
  // against their own region, since block sizes may differ.
  if (mtd->numeraseregions && ofs & (regions[i].erasesize - 1)) return -EINVAL;
  if (!mtd->numeraseregions && ofs % mtd->erasesize) return -EINVAL;
  int first = i;
  while (i < mtd->numeraseregions && (ofs + (loff_t)len) >= (loff_t)regions[i].offset) i++;
  i--;
  if (i < 0) i = 0;
  // The end must fall on a block boundary too, or the unsigned len below would step past zero
  // instead of reaching it.
  if (mtd->numeraseregions && (ofs + (loff_t)len) & (regions[i].erasesize - 1)) return -EINVAL;
  if (!mtd->numeraseregions && (ofs + (loff_t)len) % mtd->erasesize) return -EINVAL;

  int chipnum = (int)(ofs >> cfi->chipshift);
  unsigned long adr = (unsigned long)(ofs - ((loff_t)chipnum << cfi->chipshift));
  i = first;
  // With 8 KiB blocks up to 0x10000 and 64 KiB blocks after, ofs 0xe000 and len 0x12000 give two
  // calls: 0x2000 bytes at 0xe000, then 0x10000 bytes at 0x10000. An error from frob ends the
  // walk, with the earlier blocks already processed.
  while (len) {
    int size = mtd->numeraseregions ? (int)regions[i].erasesize : (int)mtd->erasesize;
    int ret = frob(map, &cfi->chips[chipnum], adr, size, thunk);
    if (ret) return ret;
    adr += size;
    ofs += size;
    len -= size;
    if (mtd->numeraseregions && i + 1 < mtd->numeraseregions && ofs >= (loff_t)regions[i + 1].offset) i++;
    // adr counts within one chip, so any bit at or above chipshift means the chip is finished and
    // the next starts at 0.
    if (adr >> cfi->chipshift) {
      adr = 0;
      chipnum++;
      if (chipnum >= cfi->numchips) break;
    }
  }
  return 0;
}

void cfi_udelay(int us) {
  // Long waits sleep, rounded up so they are never short: 1500 us becomes 2 ms. Shorter ones spin
  // and then offer to reschedule, so callers must be in a context that may sleep.
  if (us >= 1000) {
    msleep((unsigned)((us + 999) / 1000));
  } else {
    udelay((unsigned long)us);
    cond_resched();
  }
}
