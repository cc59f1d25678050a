// Finding CFI chips in a map: the generic probe walks the chip positions,
// the CFI probe-at-position recognises a chip by its query marker, tells
// aliases of a smaller chip apart, and reads the first chip's query table;
// the command set the table names takes it from there.
#include <veska/bitmap.h>
#include <veska/cfi.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>

namespace {


// Finds the flash chips behind a map and turns them into one MTD device. mtd_do_chip_probe tries
// offset 0 with one assumed chip width after another; the first hit runs cfi_chip_setup, which
// fills the shared chip set with the query table, unlock addresses and ids. The chip size in that
// table sets the step for probing the rest of the map, where hits are only marked in a bitmap and
// counted. The chip set then moves to the heap and check_cmd_set picks the command-set code. A
// numchips of zero or not separates the two kinds of probe.
int cfi_chip_setup(flash_map *map, cfi_chip_set *cfi) {
  int ofs_factor = cfi->interleave * cfi->device_type;
  u32 base = 0;
  // The region count is read first because it sizes the allocation. It is byte 28 of the table,
  // which starts at word 0x10: with interleave 1 and device_type 2 that is map offset 0x2c * 2 =
  // 0x58.
  int num_erase_regions = cfi_read_query(map, base + (u32)((0x10 + 28) * ofs_factor));
  if (!num_erase_regions) return 0;
  size_t bytes = sizeof(cfi_query) + (size_t)num_erase_regions * 4;
  auto *q = static_cast<cfi_query *>(kzalloc(bytes, GFP_KERNEL));
  if (!q) return 0;
  // The count comes from a single byte, so at most 255 regions of four bytes follow the fixed part
  // and n cannot exceed this buffer.
  u8 raw[CFI_QUERY_FIXED_BYTES + 4 * 255];
  size_t n = CFI_QUERY_FIXED_BYTES + 4 * (size_t)num_erase_regions;
  for (size_t i = 0; i < n; i++) raw[i] = cfi_read_query(map, base + (u32)((0x10 + i) * ofs_factor));
  // The table stores wider fields low byte first, so they are assembled by value instead of being
  // copied over the struct: bytes 0x02, 0x00 give 0x0002 whatever the CPU's byte order.
  auto le16at = [&](size_t at) { return (u16)(raw[at] | raw[at + 1] << 8); };
  memcpy(q->qry, raw, 3);
  q->P_ID = le16at(3);
  q->P_ADR = le16at(5);
  q->A_ID = le16at(7);
  q->A_ADR = le16at(9);
  q->VccMin = raw[11];
  q->VccMax = raw[12];
  q->VppMin = raw[13];
  q->VppMax = raw[14];
  q->WordWriteTimeoutTyp = raw[15];
  q->BufWriteTimeoutTyp = raw[16];
  q->BlockEraseTimeoutTyp = raw[17];
  q->ChipEraseTimeoutTyp = raw[18];
  q->WordWriteTimeoutMax = raw[19];
  q->BufWriteTimeoutMax = raw[20];
  q->BlockEraseTimeoutMax = raw[21];
  q->ChipEraseTimeoutMax = raw[22];
  q->DevSize = raw[23];
  q->InterfaceDesc = le16at(24);
  q->MaxBufWriteSize = le16at(26);
  q->NumEraseRegions = raw[28];
  for (int i = 0; i < num_erase_regions; i++) {
    size_t at = CFI_QUERY_FIXED_BYTES + 4 * (size_t)i;
    // Bytes 3f 00 00 01 give 0x0100003f, which CFI defines as 64 blocks (0x3f + 1) of 64 KiB
    // (0x100 * 256).
    q->EraseRegionInfo[i] = (u32)raw[at] | (u32)raw[at + 1] << 8 | (u32)raw[at + 2] << 16 | (u32)raw[at + 3] << 24;
  }
  // The chip set owns the table from here on. The failure returns above come before this point, so
  // a failed attempt leaves mtd_do_chip_probe nothing to free.
  cfi->cfiq = q;
  cfi->cfi_mode = CFI_MODE_CFI;
  cfi->sector_erase_cmd = cfi_build_cmd(0x30, map, cfi);
  // These are word offsets, which cfi_build_cmd_addr scales to map offsets. They must be set
  // before the autoselect sequence below, which sends its unlock cycles to them.
  if (q->P_ID == 0x0701) {
    cfi->addr_unlock1 = 0x5555;
    cfi->addr_unlock2 = 0x2aaa;
  } else {
    cfi->addr_unlock1 = 0x555;
    cfi->addr_unlock2 = 0x2aa;
  }
  // The manufacturer and device ids, by autoselect.
  cfi_send_gen_cmd(0xf0, 0, base, map, cfi, cfi->device_type, nullptr);
  cfi_send_gen_cmd(0xaa, (u32)cfi->addr_unlock1, base, map, cfi, cfi->device_type, nullptr);
  cfi_send_gen_cmd(0x55, (u32)cfi->addr_unlock2, base, map, cfi, cfi->device_type, nullptr);
  cfi_send_gen_cmd(0x90, (u32)cfi->addr_unlock1, base, map, cfi, cfi->device_type, nullptr);
  cfi->mfr = cfi_read_query(map, base);
  cfi->id = cfi_read_query(map, base + (u32)ofs_factor);
  // Here 0x7e only says that a longer id follows, one byte each in words 0xe and 0xf: 0x22 and
  // 0x01 become 0x2201.
  if (cfi->mfr == 0x01 && (cfi->id & 0xff) == 0x7e)
    cfi->id = cfi_read_query(map, base + (u32)(0xe * ofs_factor)) << 8 | cfi_read_query(map, base + (u32)(0xf * ofs_factor));
  cfi_qry_mode_off(base, map, cfi);
  pr_info("%s: Found %d x%d devices at 0x%x in %d-bit bank. Manufacturer ID %#08x Chip ID %#08x\n", map->name,
          cfi->interleave, cfi->device_type * 8, base, map->bankwidth * 8, cfi->mfr, cfi->id);
  return 1;
}

int cfi_probe_chip(flash_map *map, u32 base, unsigned long *chip_map, cfi_chip_set *cfi) {
  if (base >= map->size) {
    pr_notice("Probe at base[0x00](0x%08lx) past the end of the map(0x%08lx)\n", (unsigned long)base,
              (unsigned long)map->size - 1);
    return 0;
  }
  if (base + 0xff >= map->size) {
    pr_notice("Probe at base[0x55](0x%08lx) past the end of the map(0x%08lx)\n", (unsigned long)base + 0x55,
              (unsigned long)map->size - 1);
    return 0;
  }
  if (!cfi_qry_mode_on(base, map, cfi)) {
    cfi_qry_mode_off(base, map, cfi);
    return 0;
  }
  // Only the later probes use chip_map, so the first one may pass null for it. The caller, not
  // this path, sets numchips to 1.
  if (!cfi->numchips) return cfi_chip_setup(map, cfi);
  // A chip smaller than the window can answer again further up: an 8 MiB chip in a 16 MiB map may
  // show at 0 and at 0x800000. Query mode has just been entered at base, so an earlier chip
  // showing the marker as well is suspect.
  for (unsigned long i = 0; i < (base >> cfi->chipshift); i++) {
    if (!test_bit(i, chip_map)) continue;
    unsigned long start = i << cfi->chipshift;
    if (cfi_qry_present(map, start, cfi)) {
      // Leaving query mode at the earlier chip: if the new position's
      // marker goes too, they are one chip.
      cfi_qry_mode_off(start, map, cfi);
      if (!cfi_qry_present(map, base, cfi)) {
        pr_debug("%s: Found an alias at 0x%x for the chip at 0x%lx\n", map->name, base, start);
        return 0;
      }
      // The marker surviving at base means either a second chip or one chip whose stored data
      // happens to read QRY. With base reset as well, a marker still seen at start must be such
      // data, and the position is then treated as an alias.
      cfi_qry_mode_off(base, map, cfi);
      if (cfi_qry_present(map, start, cfi)) {
        pr_debug("%s: Found an alias at 0x%x for the chip at 0x%lx\n", map->name, base, start);
        return 0;
      }
    }
  }
  set_bit(base >> cfi->chipshift, chip_map);
  cfi->numchips++;
  cfi_qry_mode_off(base, map, cfi);
  pr_info("%s: Found %d x%d devices at 0x%x in %d-bit bank\n", map->name, cfi->interleave, cfi->device_type * 8,
          base, map->bankwidth * 8);
  return 1;
}

constinit const chip_probe cfi_chip_probe = {.name = "CFI", .probe_chip = cfi_probe_chip};

mtd_device *check_cmd_set(flash_map *map, int primary) {
  auto *cfi = static_cast<cfi_chip_set *>(map->fldrv_priv);
  u16 type = primary ? cfi->cfiq->P_ID : cfi->cfiq->A_ID;
  // Both values stand for no command set, so they return without the notice below.
  if (type == 0 || type == 0xffff) return nullptr;
  switch (type) {
    case 0x0002:
    case 0x0006:
    case 0x0701: return cfi_cmdset_0002(map, primary);
    default: break;
  }
  // Other command sets would come as modules; there are none here.
  pr_notice("Support for command set %04X not present\n", type);
  return nullptr;
}

mtd_device *cfi_probe(flash_map *map) { return mtd_do_chip_probe(map, &cfi_chip_probe); }

// do_map_probe looks drivers up by this name, so it has to match the "cfi_probe" string in the
// of-flash match table.
constinit mtd_chip_driver cfi_chipdrv = {
    .probe = cfi_probe, .destroy = nullptr, .owner = nullptr, .name = "cfi_probe", .list = {}};

int cfi_probe_init() {
  register_mtd_chip_driver(&cfi_chipdrv);
  return 0;
}

}  // namespace

mtd_device *mtd_do_chip_probe(flash_map *map, const chip_probe *cp) {
  cfi_chip_set probe = {};
  probe.interleave = 1;
  bool found = false;
  static constexpr int types[] = {CFI_DEVICETYPE_X16, CFI_DEVICETYPE_X32};
  for (int type : types) {
    memset(&probe, 0, sizeof probe);
    probe.interleave = 1;
    probe.device_type = type;
    // This points at a stack object while probing runs, so each return below must first replace it
    // with null or with the heap copy.
    map->fldrv_priv = &probe;
    if (cp->probe_chip(map, 0, nullptr, &probe)) {
      found = true;
      break;
    }
  }
  if (!found) {
    map->fldrv_priv = nullptr;
    return nullptr;
  }
  probe.chipshift = probe.cfiq->DevSize;
  // A 16 MiB map with DevSize 23 gives 0x1000000 >> 23 = 2 positions. A chip larger than the map
  // gives 0 and is handled as a single chip below.
  unsigned long max_chips = probe.chipshift < 32 ? map->size >> probe.chipshift : 0;
  if (!max_chips) {
    pr_warn("NOR chip too large to fit in mapping. Attempting to cope...\n");
    max_chips = 1;
  }
  size_t mapsize = BITS_TO_LONGS(max_chips) * sizeof(unsigned long);
  auto *chip_map = static_cast<unsigned long *>(kzalloc(mapsize, GFP_KERNEL));
  if (!chip_map) {
    kfree(probe.cfiq);
    map->fldrv_priv = nullptr;
    return nullptr;
  }
  set_bit(0, chip_map);
  // The chip at offset 0 is already known. Its bit and this count must be set before the loop,
  // because a nonzero numchips is what sends cfi_probe_chip to the alias check instead of a second
  // setup.
  probe.numchips = 1;
  for (unsigned long i = 1; i < max_chips; i++) cp->probe_chip(map, (u32)(i << probe.chipshift), chip_map, &probe);

  size_t sz = sizeof(cfi_chip_set) + sizeof(cfi_chip) * (size_t)probe.numchips;
  auto *retcfi = static_cast<cfi_chip_set *>(kzalloc(sz, GFP_KERNEL));
  if (!retcfi) {
    kfree(probe.cfiq);
    kfree(chip_map);
    map->fldrv_priv = nullptr;
    return nullptr;
  }
  // The cfiq pointer goes along with the copy, so retcfi now owns the query table and the error
  // path below frees it through retcfi.
  memcpy(retcfi, &probe, sizeof probe);
  int j = 0;
  for (unsigned long i = 0; i < max_chips; i++) {
    if (!test_bit(i, chip_map)) continue;
    // Chips are packed without gaps while i keeps the position: bits 0 and 2 set fill chips[0] and
    // chips[1]. numchips rises with each bit set, so the array has room for them.
    cfi_chip *c = &retcfi->chips[j++];
    c->start = i << probe.chipshift;
    c->state = FL_READY;
    __mutex_init(&c->chip_mutex, "&pchip->mutex", nullptr);
    __init_waitqueue_head(&c->wq, "&pchip->wq", nullptr);
  }
  kfree(chip_map);
  map->fldrv_priv = retcfi;

  mtd_device *mtd = check_cmd_set(map, 1);
  // The alternate command set is tried only when the primary gives no device and the table names
  // one.
  if (!mtd && retcfi->cfiq->A_ID) mtd = check_cmd_set(map, 0);
  if (!mtd) {
    pr_warn("gen_probe: No supported Vendor Command Set found\n");
    kfree(retcfi->cfiq);
    kfree(retcfi);
    map->fldrv_priv = nullptr;
    return nullptr;
  }
  // A chip larger than the window is cut down to it, so that the device does not offer offsets
  // beyond the mapping.
  if (mtd->size > map->size) {
    pr_warn("Reducing visibility of %ldKiB chip to %ldKiB\n", (long)(mtd->size >> 10), (long)(map->size >> 10));
    mtd->size = map->size;
  }
  return mtd;
}

device_initcall(cfi_probe_init);
