// The firmware-split parsers: they find the kernel and the root image
// inside a partition named "firmware", or the writable space behind the
// squashfs image of "rootfs". Offsets in the results are relative to the
// partition they were given.
#include <veska/byteorder.h>
#include <veska/errno.h>
#include <veska/mtd.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "parsers.h"

// Recognises firmware layouts by their headers and returns a small table of the partitions found
// inside. Each parse function reads a header from the partition, checks its magic and lengths
// against the partition's size, and then locates the root image, either right behind the kernel or
// by a search along erase-block boundaries. fill_two builds the kernel and root pair for the
// firmware formats, while squashfs_parse offers a single data partition. The result is the number
// of entries, 0 for nothing to offer, or a negative errno, and *out is set only when entries are
// returned.
mtd_part_spec *mtdsplit_alloc_table(int n) {
  return static_cast<mtd_part_spec *>(kzalloc(sizeof(mtd_part_spec) * (size_t)n, GFP_KERNEL));
}

namespace {

const char *rootfs_name(int kind) { return kind == MTDSPLIT_PART_TYPE_UBI ? "ubi" : "rootfs"; }

int fill_two(const mtd_part_spec **out, const char *n0, u64 o0, u64 s0, const char *n1, u64 o1, u64 s1) {
  mtd_part_spec *parts = mtdsplit_alloc_table(2);
  if (!parts) return -ENOMEM;
  // The names must outlive the table, as only their pointers are stored; the callers pass string
  // literals.
  parts[0] = {.name = n0, .size = s0, .offset = o0, .mask_flags = 0};
  parts[1] = {.name = n1, .size = s1, .offset = o1, .mask_flags = 0};
  *out = parts;
  return 2;
}

// A read of exactly len bytes: the read's error, or -EIO when short.
int read_exact(mtd_device *mtd, u64 ofs, size_t len, void *buf) {
  size_t got;
  int err = mtd_read(mtd, (loff_t)ofs, len, &got, static_cast<u8 *>(buf));
  if (err) return err;
  return got == len ? 0 : -EIO;
}

// --- "squashfs-split": the tail of "rootfs" behind its image ------------------

int squashfs_parse(mtd_device *mtd, const mtd_part_spec **out, mtd_parser_hints *) {
  u64 len;
  int err = mtd_get_squashfs_len(mtd, 0, &len);
  if (err) return err;
  mtd_device *master = mtdpart_get_master(mtd);
  u64 part_offset = mtdpart_get_offset(mtd);
  u64 end = part_offset + len;
  // Erase blocks are counted from the start of the chip, so the rounding is done on chip offsets
  // and then made relative again. With 0x20000 blocks, a partition at 0x50000 and an image of
  // 0x12345 bytes, the end 0x62345 rounds up to 0x80000 and start is 0x30000.
  u64 start = (end + master->erasesize - 1) / master->erasesize * master->erasesize - part_offset;
  // No whole block behind the image: nothing to offer (a size of 0 would
  // mean "to the end of the chip").
  if (start >= mtd->size) return 0;
  // A partial block at the end is left out: 0xd0000 bytes with 0x20000 blocks give 0xc0000.
  u64 size = (mtd->size - start) / mtd->erasesize * mtd->erasesize;
  if (size == 0) return 0;
  mtd_part_spec *parts = mtdsplit_alloc_table(1);
  if (!parts) {
    pr_alert("mtdsplit_squashfs: unable to allocate memory for \"%s\" partition\n", "rootfs_data");
    return -ENOMEM;
  }
  parts[0] = {.name = "rootfs_data", .size = size, .offset = start, .mask_flags = 0};
  *out = parts;
  return 1;
}

// --- "seama-fw" -----------------------------------------------------------------

struct seama_header {
  be32 magic;
  be16 reserved;
  be16 metasize;
  be32 size;
  u8 md5[16];
};
static_assert(sizeof(seama_header) == 28);
constexpr u32 SEAMA_MAGIC = 0x5EA3A417;

int seama_parse(mtd_device *mtd, const mtd_part_spec **out, mtd_parser_hints *) {
  seama_header hdr;
  int err = read_exact(mtd, 0, sizeof hdr, &hdr);
  if (err) return err;
  if (be32_to_cpu(hdr.magic) != SEAMA_MAGIC) return -EINVAL;
  // The metadata sits between the header and the kernel, so the kernel partition starts at 28 +
  // metasize and leaves both out.
  u64 kernel_ofs = sizeof hdr + be16_to_cpu(hdr.metasize);
  u64 end = kernel_ofs + be32_to_cpu(hdr.size);
  if (end > mtd->size) return -EINVAL;
  u64 rootfs_ofs;
  int kind = 0;
  // The root image is expected right behind the kernel. When the kernel ends exactly at the
  // partition's end there is nothing to probe, and the search below decides.
  if (end < mtd->size && mtd_check_rootfs_magic(mtd, end, &kind) == 0) {
    rootfs_ofs = end;
  } else {
    // A partition of 0x80000 bytes or less leaves the search no range, which yields -ENODEV.
    err = mtd_find_rootfs_from(mtd, 0x80000, mtd->size, &rootfs_ofs, &kind);
    if (err) return err;
  }
  if (rootfs_ofs < kernel_ofs) return -EINVAL;
  return fill_two(out, "kernel", kernel_ofs, rootfs_ofs - kernel_ofs, rootfs_name(kind), rootfs_ofs,
                  mtd->size - rootfs_ofs);
}

// --- the legacy boot-loader image family -----------------------------------------

struct uimage_header {
  be32 magic;
  be32 hcrc;
  be32 time;
  be32 size;
  be32 load;
  be32 ep;
  be32 dcrc;
  u8 os;
  u8 arch;
  u8 type;
  u8 comp;
  u8 name[32];
};
static_assert(sizeof(uimage_header) == 64);
constexpr u32 UIMAGE_MAGIC = 0x27051956;
constexpr u8 UIMAGE_OS_KERNEL_CODE = 5, UIMAGE_TYPE_KERNEL = 2, UIMAGE_TYPE_FILESYSTEM = 7;
// 84 is the 20-byte prefix plus the 64-byte header, so one read serves each of the finders.
constexpr size_t SCAN_LEN = 84;  // room for the Edimax prefix and a header

// The header's position in the buffer, or a negative errno.
using header_finder = ssize_t (*)(const u8 *buf, size_t len);

ssize_t uimage_find(const u8 *buf, size_t len) {
  if (len < sizeof(uimage_header)) return -EINVAL;
  uimage_header h;
  // Copied out because the header may sit at any alignment in the byte buffer.
  memcpy(&h, buf, sizeof h);
  if (be32_to_cpu(h.magic) != UIMAGE_MAGIC || h.os != UIMAGE_OS_KERNEL_CODE || h.type != UIMAGE_TYPE_KERNEL)
    return -EINVAL;
  return 0;
}

// A four-character code that stands in the header's magic field, and the image type that must come
// with it.
struct board_code {
  char code[4];
  u8 type;
};
constexpr board_code netgear_codes[] = {
    {{'1', '0', '0', '0'}, UIMAGE_TYPE_FILESYSTEM}, {{'1', '0', '0', '1'}, UIMAGE_TYPE_FILESYSTEM},
    {{'1', '1', '0', '0'}, UIMAGE_TYPE_FILESYSTEM}, {{'2', '0', '0', '1'}, UIMAGE_TYPE_FILESYSTEM},
    {{'2', '0', '0', '3'}, UIMAGE_TYPE_FILESYSTEM}, {{'2', '0', '6', '1'}, UIMAGE_TYPE_FILESYSTEM},
    {{'2', '2', '0', '0'}, UIMAGE_TYPE_FILESYSTEM}, {{'3', '7', '0', '0'}, UIMAGE_TYPE_FILESYSTEM},
    {{'3', '7', '0', '1'}, UIMAGE_TYPE_FILESYSTEM}, {{'2', '0', '0', '4'}, UIMAGE_TYPE_KERNEL},
};

ssize_t netgear_find(const u8 *buf, size_t len) {
  if (len < sizeof(uimage_header)) return -EINVAL;
  uimage_header h;
  memcpy(&h, buf, sizeof h);
  for (const auto &c : netgear_codes) {
    // Compared as raw bytes, so no byte order is involved. The first matching code settles the
    // result: "2004" with the file system type is refused without trying further entries.
    if (memcmp(&h.magic, c.code, 4) != 0) continue;
    if (h.os != UIMAGE_OS_KERNEL_CODE || h.type != c.type) return -EINVAL;
    return 0;
  }
  return -EINVAL;
}

ssize_t edimax_find(const u8 *buf, size_t len) {
  if (len < SCAN_LEN) {
    pr_err("mtdsplit_uimage: Buffer too small for checking Edimax header\n");
    return -ENOSPC;
  }
  if (memcmp(buf, "CSYS", 4) != 0) return -EINVAL;
  // The length check above guarantees 64 bytes behind the prefix, just what uimage_find needs.
  if (uimage_find(buf + 20, len - 20) < 0) return -EINVAL;
  return 20;
}

int uimage_split(mtd_device *mtd, const mtd_part_spec **out, header_finder find) {
  u8 buf[SCAN_LEN];
  u64 found_at = 0, image_len = 0;
  bool found = false;
  for (u64 offset = 0; offset < mtd->size; offset += mtd->erasesize) {
    // An unreadable block is skipped, not fatal, so the image may still be found further on.
    if (read_exact(mtd, offset, sizeof buf, buf)) continue;
    ssize_t h = find(buf, sizeof buf);
    if (h < 0) continue;
    uimage_header hdr;
    memcpy(&hdr, buf + h, sizeof hdr);
    // Counted from the block's start, prefix included: a prefix of 20 and a payload of 0x100000
    // give 0x100054. The sum is 64 bits wide, so a huge size field cannot wrap past the check
    // below.
    u64 len = sizeof hdr + (u64)be32_to_cpu(hdr.size) + (u64)h;
    // A header whose image would overrun the partition is taken as a chance match, and the scan
    // goes on.
    if (offset + len > mtd->size) continue;
    found_at = offset;
    image_len = len;
    found = true;
    break;
  }
  if (!found) return -ENODEV;
  int kind = 0;
  if (found_at == 0) {
    u64 rootfs_ofs;
    // The first probe is exactly at the image's end, later ones at block starts: after 0x100054
    // with 0x10000 blocks comes 0x110000. Any padding in between becomes part of the kernel
    // partition.
    int err = mtd_find_rootfs_from(mtd, image_len, mtd->size, &rootfs_ofs, &kind);
    if (err) return err;
    if (mtd->size - rootfs_ofs == 0) return -ENODEV;
    return fill_two(out, "kernel", 0, rootfs_ofs, rootfs_name(kind), rootfs_ofs, mtd->size - rootfs_ofs);
  }
  // The image behind the root file system.
  int err = mtd_check_rootfs_magic(mtd, 0, &kind);
  if (err) return err;
  // The entries stay in offset order, so the root image comes first here. Space behind the kernel
  // image is in neither partition.
  return fill_two(out, rootfs_name(kind), 0, found_at, "kernel", found_at, image_len);
}

int uimage_parse(mtd_device *mtd, const mtd_part_spec **out, mtd_parser_hints *) {
  return uimage_split(mtd, out, uimage_find);
}
int netgear_parse(mtd_device *mtd, const mtd_part_spec **out, mtd_parser_hints *) {
  return uimage_split(mtd, out, netgear_find);
}
int edimax_parse(mtd_device *mtd, const mtd_part_spec **out, mtd_parser_hints *) {
  return uimage_split(mtd, out, edimax_find);
}

// --- "lzma-fw": a bare LZMA stream ------------------------------------------------

int lzma_parse(mtd_device *mtd, const mtd_part_spec **out, mtd_parser_hints *) {
  u8 hdr[13];
  int err = read_exact(mtd, 0, sizeof hdr, hdr);
  if (err) return err;
  u32 dict = get_unaligned_le32(hdr + 1);
  // The properties byte packs three settings as (pb * 5 + lp) * 9 + lc, at most (4 * 5 + 4) * 9 +
  // 8 = 224. The common 3, 0, 2 for lc, lp, pb gives 93.
  if (hdr[0] > 224) return -EINVAL;
  // Accepts powers of two only: 0x800000 & 0x7fffff is 0, whereas 0x600000 & 0x5fffff is not. Such
  // tests stand in for a magic, which the format lacks.
  if (dict == 0 || (dict & (dict - 1))) return -EINVAL;
  // The upper half of the 64-bit unpacked size. Requiring 0 also refuses streams that mark the
  // size as unknown with all ones.
  if (get_unaligned_le32(hdr + 9) != 0) return -EINVAL;
  u64 rootfs_ofs;
  // The header does not give the packed length, so the search simply starts at the second erase
  // block.
  err = mtd_find_rootfs_from(mtd, mtd->erasesize, mtd->size, &rootfs_ofs, nullptr);
  if (err) return err;
  return fill_two(out, "kernel", 0, rootfs_ofs, "rootfs", rootfs_ofs, mtd->size - rootfs_ofs);
}

// --- "wrgg-fw" ------------------------------------------------------------------

constexpr u32 WRGG_MAGIC = 0x20080321;

int wrgg_parse(mtd_device *mtd, const mtd_part_spec **out, mtd_parser_hints *) {
  u8 hdr[160];
  int err = read_exact(mtd, 0, sizeof hdr, hdr);
  if (err) return err;
  // The header mixes byte orders: the magic is little-endian, the size at 104 big-endian.
  if (get_unaligned_le32(hdr + 32) != WRGG_MAGIC) return -EINVAL;
  // The size serves only as a plausibility check; where the kernel partition ends is decided by
  // the root image found below.
  if (sizeof hdr + (u64)get_unaligned_be32(hdr + 104) > mtd->size) return -EINVAL;
  u64 rootfs_ofs;
  err = mtd_find_rootfs_from(mtd, 0x80000, mtd->size, &rootfs_ofs, nullptr);
  if (err) return err;
  return fill_two(out, "kernel", 0, rootfs_ofs, "rootfs", rootfs_ofs, mtd->size - rootfs_ofs);
}

}  // namespace

mtd_part_parser mtdsplit_squashfs_parser = {
    .list = {}, .owner = nullptr, .name = "squashfs-split", .parse_fn = squashfs_parse, .type = MTD_PARSER_TYPE_ROOTFS};
mtd_part_parser mtdsplit_seama_parser = {
    .list = {}, .owner = nullptr, .name = "seama-fw", .parse_fn = seama_parse, .type = MTD_PARSER_TYPE_FIRMWARE};
mtd_part_parser mtdsplit_uimage_parser = {
    .list = {}, .owner = nullptr, .name = "uimage-fw", .parse_fn = uimage_parse, .type = MTD_PARSER_TYPE_FIRMWARE};
mtd_part_parser mtdsplit_netgear_parser = {
    .list = {}, .owner = nullptr, .name = "netgear-fw", .parse_fn = netgear_parse, .type = MTD_PARSER_TYPE_FIRMWARE};
mtd_part_parser mtdsplit_edimax_parser = {
    .list = {}, .owner = nullptr, .name = "edimax-fw", .parse_fn = edimax_parse, .type = MTD_PARSER_TYPE_FIRMWARE};
mtd_part_parser mtdsplit_lzma_parser = {
    .list = {}, .owner = nullptr, .name = "lzma-fw", .parse_fn = lzma_parse, .type = MTD_PARSER_TYPE_FIRMWARE};
mtd_part_parser mtdsplit_wrgg_parser = {
    .list = {}, .owner = nullptr, .name = "wrgg-fw", .parse_fn = wrgg_parse, .type = MTD_PARSER_TYPE_FIRMWARE};
