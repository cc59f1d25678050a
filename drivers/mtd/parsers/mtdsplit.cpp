// What the firmware-split parsers share: probing a root image's magic,
// the length of a squashfs image, and the search for a root image at
// erase-block boundaries.
#include <veska/byteorder.h>
#include <veska/errno.h>
#include <veska/mtd.h>
#include <veska/printk.h>

namespace {
// The first bytes of the root images a split looks for.
struct rootfs_magic {
  u8 bytes[4];
  int kind;
};
constexpr rootfs_magic rootfs_magics[] = {
    {{'h', 's', 'q', 's'}, MTDSPLIT_PART_TYPE_SQUASHFS},
    {{0x19, 0x85, 0x20, 0x03}, MTDSPLIT_PART_TYPE_JFFS2},
    {{'U', 'B', 'I', '#'}, MTDSPLIT_PART_TYPE_UBI},
};

// The part of a squashfs super block read here.
struct squashfs_head {
  u8 magic[4];
  u8 unused[36];
  le64 bytes_used;
};
static_assert(sizeof(squashfs_head) == 48);
}  // namespace

int mtd_check_rootfs_magic(mtd_device *mtd, u64 offset, int *kind) {
  u8 buf[4];
  size_t got;
  int err = mtd_read(mtd, (loff_t)offset, sizeof buf, &got, buf);
  if (err) return err;
  if (got != sizeof buf) return -EIO;
  for (const auto &m : rootfs_magics) {
    if (buf[0] == m.bytes[0] && buf[1] == m.bytes[1] && buf[2] == m.bytes[2] && buf[3] == m.bytes[3]) {
      if (kind) *kind = m.kind;
      return 0;
    }
  }
  return -EINVAL;
}

int mtd_get_squashfs_len(mtd_device *mtd, u64 offset, u64 *len) {
  squashfs_head sb;
  size_t got;
  int err = mtd_read(mtd, (loff_t)offset, sizeof sb, &got, reinterpret_cast<u8 *>(&sb));
  if (err || got != sizeof sb) {
    pr_alert("mtdsplit: error occured while reading from \"%s\"\n", mtd->name);
    return -EIO;
  }
  if (sb.magic[0] != 'h' || sb.magic[1] != 's' || sb.magic[2] != 'q' || sb.magic[3] != 's') {
    pr_alert("mtdsplit: no squashfs found in \"%s\"\n", mtd->name);
    return -EINVAL;
  }
  u64 used = (u32)le64_to_cpu(sb.bytes_used);
  if (used == 0) {
    pr_alert("mtdsplit: squashfs is empty in \"%s\"\n", mtd->name);
    return -ENODEV;
  }
  if (offset + used > mtd->size) {
    pr_alert("mtdsplit: squashfs has invalid size in \"%s\"\n", mtd->name);
    return -EINVAL;
  }
  *len = used;
  return 0;
}

int mtd_find_rootfs_from(mtd_device *mtd, u64 from, u64 limit, u64 *ret_offset, int *kind) {
  for (u64 offset = from; offset < limit;
       offset = offset - offset % mtd->erasesize + mtd->erasesize) {
    if (mtd_check_rootfs_magic(mtd, offset, kind) == 0) {
      *ret_offset = offset;
      return 0;
    }
  }
  return -ENODEV;
}
