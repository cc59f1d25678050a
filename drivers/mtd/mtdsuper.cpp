// Mounts of file systems that work on raw flash: the source names an MTD
// device ("mtd:NAME" or "mtdN"), and each device has at most one super
// block.
#include <veska/bdev.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/kdev_t.h>
#include <veska/kstrtox.h>
#include <veska/mtd.h>
#include <veska/printk.h>
#include <veska/string.h>

namespace {

// Turns a mount source string into a super block tied to one MTD device. mount_mtd resolves the
// string and takes a reference on the device, then mount_mtd_aux either leaves that reference in a
// new super block or drops it because one exists already. The two callbacks here serve sget: one
// recognises a super block that already belongs to the device, the other ties a fresh one to it.
// kill_mtd_super gives the stored reference back at unmount.
int get_sb_mtd_compare(super_block *sb, void *data) {
  auto *mtd = static_cast<mtd_device *>(data);
  return sb->s_mtd == mtd;
}

int get_sb_mtd_set(super_block *sb, void *data) {
  auto *mtd = static_cast<mtd_device *>(data);
  sb->s_mtd = mtd;
  sb->s_dev = MKDEV(MTD_BLOCK_MAJOR, (unsigned)mtd->index);
  sb->s_bdi = mtd->backing;
  return 0;
}

dentry *mount_mtd_aux(file_system_type *type, int flags, void *data, mtd_device *mtd, fill_super_fn fill) {
  super_block *sb = sget(type, get_sb_mtd_compare, get_sb_mtd_set, flags, mtd);
  if (IS_ERR(sb)) {
    put_mtd_device(mtd);
    return reinterpret_cast<dentry *>(sb);
  }
  if (sb->s_root) {
    // Already mounted: the super block keeps its own reference.
    put_mtd_device(mtd);
    return dget(sb->s_root);
  }
  int ret = fill(sb, data, (flags & MS_SILENT) ? 1 : 0);
  if (ret < 0) {
    // The device reference now belongs to sb->s_mtd, so it is not put here; kill_mtd_super puts it
    // when the super block is torn down.
    deactivate_locked_super(sb);
    return static_cast<dentry *>(ERR_PTR(ret));
  }
  sb->s_flags |= SBF_ACTIVE;
  return dget(sb->s_root);
}

dentry *mount_mtd_nr(file_system_type *type, int flags, void *data, int mtdnr, fill_super_fn fill) {
  mtd_device *mtd = get_mtd_device(nullptr, mtdnr);
  if (IS_ERR(mtd)) return reinterpret_cast<dentry *>(mtd);
  return mount_mtd_aux(type, flags, data, mtd, fill);
}

}  // namespace

dentry *mount_mtd(file_system_type *type, int flags, const char *dev_name, void *data, fill_super_fn fill) {
  if (!dev_name) return static_cast<dentry *>(ERR_PTR(-EINVAL));
  if (dev_name[0] == 'm' && dev_name[1] == 't' && dev_name[2] == 'd') {
    if (dev_name[3] == ':') {
      mtd_device *mtd = get_mtd_device_nm(dev_name + 4);
      if (!IS_ERR(mtd)) return mount_mtd_aux(type, flags, data, mtd, fill);
      // Not final: the whole string is still tried as a block-device path below.
      pr_notice("MTD: MTD device with name \"%s\" not found.\n", dev_name + 4);
    } else if (dev_name[3] >= '0' && dev_name[3] <= '9') {
      unsigned long nr;
      // Base 0 lets the prefix pick the radix: "mtd10" is device 10, "mtd010" is 8 and "mtd0x10"
      // is 16. The upper bound keeps the cast to int from going negative.
      if (kstrtoul(dev_name + 3, 0, &nr) == 0 && nr <= 0x7fffffff)
        return mount_mtd_nr(type, flags, data, (int)nr, fill);
    }
  }
  // A block-device path: an MTD block device names its MTD device by minor.
  block_device *bdev = lookup_bdev(dev_name);
  if (IS_ERR(bdev)) return reinterpret_cast<dentry *>(bdev);
  // Copied out first, since bdev must not be touched once its reference is dropped.
  dev_t dev = bdev->bd_dev;
  bdput(bdev);
  if (MAJOR(dev) != MTD_BLOCK_MAJOR) {
    if (!(flags & MS_SILENT)) pr_notice("MTD: Attempt to mount non-MTD device \"%s\"\n", dev_name);
    return static_cast<dentry *>(ERR_PTR(-EINVAL));
  }
  return mount_mtd_nr(type, flags, data, (int)MINOR(dev), fill);
}

void kill_mtd_super(super_block *sb) {
  // Shutdown goes first: the file system may still write to the flash while it is synced and
  // closed.
  generic_shutdown_super(sb);
  put_mtd_device(static_cast<mtd_device *>(sb->s_mtd));
  sb->s_mtd = nullptr;
}
