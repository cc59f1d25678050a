// Fixed layouts derived from a vendor firmware header: "tp-link" and
// "tp-link-64k" (the header at 0x20000 or 0x10000, calibration data in the
// last 64 KiB) and "cybertan" (a TRX header behind the boot loader, then
// "nvram" and "art" at the end). A header whose fields would put the root
// file system outside the firmware area is treated as no header, so a
// corrupt header never makes "rootfs" overlap the calibration data.
#include <veska/byteorder.h>
#include <veska/errno.h>
#include <veska/mtd.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "parsers.h"

namespace {

// Builds fixed partition arrays for two header formats, taking the split between kernel and root
// from the header and the rest from constants and the chip size. Both TP-Link entry points feed
// one routine that differs only in where the firmware starts; the other format has its own
// routine. Each reads the header, checks its marks, derives the root's offset, checks that it
// leaves room before the tail partitions, and only then fills the array. "firmware" deliberately
// overlaps "kernel" and "rootfs", spanning both.
struct tplink_fw_header {
  be32 version;
  u8 unused1[124];
  be32 kernel_ofs;
  be32 kernel_len;
  be32 rootfs_ofs;
  u8 unused2[372];
};
static_assert(sizeof(tplink_fw_header) == 512);
static_assert(__builtin_offsetof(tplink_fw_header, kernel_ofs) == 128);

constexpr u32 TPLINK_HEADER_V1 = 0x01000000, TPLINK_HEADER_V2 = 0x02000000;
constexpr u64 TPLINK_ART_LEN = 0x10000;

int tplink_parse(mtd_device *master, const mtd_part_spec **pparts, u64 fw_start) {
  auto *parts = static_cast<mtd_part_spec *>(kzalloc(sizeof(mtd_part_spec) * 5, GFP_KERNEL));
  if (!parts) return -ENOMEM;
  tplink_fw_header hdr;
  size_t got;
  int err = mtd_read(master, (loff_t)fw_start, sizeof hdr, &got, reinterpret_cast<u8 *>(&hdr));
  u32 version = be32_to_cpu(hdr.version);
  // The size test also protects the subtraction below: a chip too small for the firmware start,
  // the header and the calibration area would make art_offset wrap around or fall inside the
  // header.
  if (err < 0 || got != sizeof hdr || (version != TPLINK_HEADER_V1 && version != TPLINK_HEADER_V2) ||
      be32_to_cpu(hdr.kernel_ofs) != sizeof hdr || master->size < fw_start + sizeof hdr + TPLINK_ART_LEN) {
    pr_notice("%s: no TP-Link header found\n", master->name);
    kfree(parts);
    return -ENODEV;
  }
  u64 art_offset = master->size - TPLINK_ART_LEN;
  // First guess: the root follows the kernel directly. For a start of 0x20000 and a kernel_len of
  // 0x100000 that is 0x20000 + 0x200 + 0x100000 = 0x120200.
  u64 rootfs_offset = fw_start + sizeof hdr + be32_to_cpu(hdr.kernel_len);
  u8 magic[4];
  // The guess counts only if one of two file system magics is found there, one compared
  // little-endian and the other big-endian. The range test comes first, so a wild kernel_len
  // causes no read. A failed read merely rejects the guess.
  bool here = rootfs_offset < art_offset && mtd_read(master, (loff_t)rootfs_offset, 4, &got, magic) == 0 &&
              got == 4 && (get_unaligned_le32(magic) == 0x73717368 || get_unaligned_be32(magic) == 0x19852003);
  // Otherwise the header's own root offset is used, counted from the start of the firmware:
  // 0x100000 gives 0x120000.
  if (!here) rootfs_offset = fw_start + be32_to_cpu(hdr.rootfs_ofs);
  // The root must start behind the kernel's start and before "art".
  if (rootfs_offset < fw_start + sizeof hdr || rootfs_offset >= art_offset) {
    pr_notice("%s: no TP-Link header found\n", master->name);
    kfree(parts);
    return -ENODEV;
  }
  parts[0] = {.name = "u-boot", .size = fw_start, .offset = 0, .mask_flags = MTD_FLAG_WRITEABLE};
  // On a 4 MiB chip with the root at 0x120000 and "art" at 0x3f0000, the kernel gets 0x100000
  // bytes, the root 0x2d0000, and "firmware" their sum, 0x3d0000.
  parts[1] = {.name = "kernel", .size = rootfs_offset - fw_start, .offset = fw_start, .mask_flags = 0};
  parts[2] = {.name = "rootfs", .size = art_offset - rootfs_offset, .offset = rootfs_offset, .mask_flags = 0};
  parts[3] = {.name = "art", .size = TPLINK_ART_LEN, .offset = art_offset, .mask_flags = MTD_FLAG_WRITEABLE};
  parts[4] = {.name = "firmware", .size = art_offset - fw_start, .offset = fw_start, .mask_flags = 0};
  *pparts = parts;
  return 5;
}

int tplink_parse_partitions(mtd_device *master, const mtd_part_spec **pparts, mtd_parser_hints *) {
  return tplink_parse(master, pparts, 0x20000);
}
int tplink64k_parse_partitions(mtd_device *master, const mtd_part_spec **pparts, mtd_parser_hints *) {
  return tplink_parse(master, pparts, 0x10000);
}

// --- "cybertan" ---------------------------------------------------------------------

struct cybertan_header {
  u8 vendor[32];
  u8 trx_magic[4];  // "HDR0"
  le32 trx_len;
  le32 trx_crc;
  le16 trx_flags;
  le16 trx_version;
  le32 trx_offsets[3];
  be32 uimage_magic;
};
static_assert(sizeof(cybertan_header) == 64);
static_assert(__builtin_offsetof(cybertan_header, trx_offsets) == 48);
static_assert(__builtin_offsetof(cybertan_header, uimage_magic) == 60);
constexpr size_t CYBERTAN_READ = 124;

int cybertan_parse_partitions(mtd_device *master, const mtd_part_spec **pparts, mtd_parser_hints *) {
  // Areas are at least 256 KiB and 64 KiB but never less than one erase block, so large-block
  // chips still get areas of a whole block.
  u64 uboot_len = master->erasesize > 0x40000 ? master->erasesize : 0x40000;
  u64 nvram_len = master->erasesize > 0x10000 ? master->erasesize : 0x10000;
  u64 art_len = nvram_len;
  auto *parts = static_cast<mtd_part_spec *>(kzalloc(sizeof(mtd_part_spec) * 6, GFP_KERNEL));
  u8 *buf = static_cast<u8 *>(kmalloc(CYBERTAN_READ, GFP_KERNEL));
  int ret = 0;
  // One of the two may have been allocated; the common exit frees both, and kfree ignores a null
  // pointer.
  if (!parts || !buf) {
    ret = -ENOMEM;
    goto out;
  }
  {
    size_t got;
    ret = mtd_read(master, (loff_t)uboot_len, CYBERTAN_READ, &got, buf);
    if (ret) goto out;
    if (got != CYBERTAN_READ) {
      ret = -EIO;
      goto out;
    }
    // Copying into a local struct avoids reading the byte buffer through a struct pointer. The 124
    // bytes read cover the 64 of the header.
    cybertan_header h;
    memcpy(&h, buf, sizeof h);
    if (memcmp(h.trx_magic, "HDR0", 4) != 0) {
      pr_notice("%s: no TRX header found\n", master->name);
      // ret is still 0 from the successful read, so a missing header reports no partitions rather
      // than an error.
      goto out;
    }
    if (be32_to_cpu(h.uimage_magic) != 0x27051956) {
      pr_notice("%s: no uImage found\n", master->name);
      goto out;
    }
    // The offset counts from the TRX magic, which lies 32 bytes into the header behind the vendor
    // bytes. An offset of 0xfffe0 gives a kernel_len of 0x100000 measured from the start of the
    // firmware.
    u64 kernel_len = (u64)le32_to_cpu(h.trx_offsets[1]) + 32;
    u64 fixed = uboot_len + nvram_len + art_len;
    // A kernel that leaves "rootfs" no room before "nvram" is a corrupt
    // header, not a layout.
    if (master->size <= fixed || kernel_len >= master->size - fixed) {
      pr_notice("%s: no TRX header found\n", master->name);
      goto out;
    }
    parts[0] = {.name = "u-boot", .size = uboot_len, .offset = 0, .mask_flags = MTD_FLAG_WRITEABLE};
    parts[1] = {.name = "kernel", .size = kernel_len, .offset = uboot_len, .mask_flags = 0};
    // On an 8 MiB chip with 64 KiB blocks the fixed areas take 0x60000. A kernel_len of 0x100000
    // puts the root at 0x140000 with 0x6a0000 bytes, ending at 0x7e0000, where "nvram" starts.
    parts[2] = {.name = "rootfs", .size = master->size - fixed - kernel_len, .offset = uboot_len + kernel_len,
                .mask_flags = 0};
    parts[3] = {.name = "nvram", .size = nvram_len, .offset = master->size - nvram_len - art_len,
                .mask_flags = MTD_FLAG_WRITEABLE};
    parts[4] = {.name = "art", .size = art_len, .offset = master->size - art_len, .mask_flags = MTD_FLAG_WRITEABLE};
    parts[5] = {.name = "firmware", .size = master->size - fixed, .offset = uboot_len, .mask_flags = 0};
    *pparts = parts;
    // The caller owns the array now; clearing the pointer keeps the exit code from freeing it.
    parts = nullptr;
    ret = 6;
  }
out:
  kfree(buf);
  kfree(parts);
  return ret;
}

}  // namespace

mtd_part_parser tplink_parser = {
    .list = {}, .owner = nullptr, .name = "tp-link", .parse_fn = tplink_parse_partitions, .type = 0};
mtd_part_parser tplink64k_parser = {
    .list = {}, .owner = nullptr, .name = "tp-link-64k", .parse_fn = tplink64k_parse_partitions, .type = 0};
mtd_part_parser cybertan_parser = {
    .list = {}, .owner = nullptr, .name = "cybertan", .parse_fn = cybertan_parse_partitions, .type = 0};
