// Mounts on MTD devices: the source forms, one super block per device, and
// the reference the super block keeps.
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/mtd.h>
#include <veska/selftest.h>
#include <veska/sprintf.h>
#include <veska/stat.h>

#include "log_search.h"
#include "mtd_test.h"
#include "vfs_test.h"

namespace {
int fills;
int test_fill(super_block *sb, void *, int) {
  fills++;
  inode *root = new_inode(sb);
  if (!root) return -ENOMEM;
  root->i_mode = S_IFDIR | 0755;
  sb->s_root = d_make_root(root);
  return sb->s_root ? 0 : -ENOMEM;
}
dentry *test_mount(file_system_type *type, int flags, const char *dev_name, void *data) {
  return mount_mtd(type, flags, dev_name, data, test_fill);
}
file_system_type test_fs = {.name = "tmtdfs", .fs_flags = 0, .mount = test_mount, .kill_sb = kill_mtd_super,
                            .owner = nullptr, .next = nullptr, .fs_supers = {}};
}  // namespace

SELFTEST(mtd_super, sources_and_one_super_block_per_device) {
  static ram_mtd r;
  if (!r.init("tsuper", 0x10000, 0x1000)) SELFTEST_SKIP("no memory for a test MTD device");
  ASSERT_TRUE(mtd_device_register(&r.mtd, nullptr, 0) == 0);
  fills = 0;
  dentry *a = fs_type_mount(&test_fs, 0, "mtd:tsuper", nullptr);
  ASSERT_TRUE(!IS_ERR(a));
  EXPECT_EQ(r.mtd.usecount, 1);
  EXPECT_TRUE(a->d_sb->s_mtd == &r.mtd);
  EXPECT_EQ(a->d_sb->s_dev, MKDEV(31, (unsigned)r.mtd.index));
  EXPECT_TRUE(a->d_sb->s_bdi == &mtd_bdi);
  // The same device by number: the same root, no second fill or reference.
  char name[16];
  snprintf(name, sizeof name, "mtd%d", r.mtd.index);
  dentry *b = fs_type_mount(&test_fs, 0, name, nullptr);
  ASSERT_TRUE(!IS_ERR(b));
  EXPECT_TRUE(a == b);
  EXPECT_EQ(fills, 1);
  EXPECT_EQ(r.mtd.usecount, 1);
  // Each mount holds the super block active.
  dput(b);
  deactivate_super(a->d_sb);
  EXPECT_EQ(r.mtd.usecount, 1);
  // The MTD block device's file names the same device.
  {
    kernel_buffers g;
    (void)sys_unlink(U("/tsuper-blk"));
    ASSERT_TRUE(sys_mknod(U("/tsuper-blk"), S_IFBLK | 0600, (31u << 8) | (unsigned)r.mtd.index) == 0);
    dentry *c = fs_type_mount(&test_fs, 0, "/tsuper-blk", nullptr);
    ASSERT_TRUE(!IS_ERR(c));
    EXPECT_TRUE(a == c);
    EXPECT_EQ(fills, 1);
    dput(c);
    deactivate_super(a->d_sb);
    // Another block device is not an MTD one.
    (void)sys_unlink(U("/tsuper-other"));
    ASSERT_TRUE(sys_mknod(U("/tsuper-other"), S_IFBLK | 0600, (7u << 8) | 0u) == 0);
    u64 seq = log_seq_now();
    EXPECT_EQ(PTR_ERR(fs_type_mount(&test_fs, 0, "/tsuper-other", nullptr)), -EINVAL);
    EXPECT_EQ(logged_since(seq, "MTD: Attempt to mount non-MTD device \"/tsuper-other\""), 1);
    (void)sys_unlink(U("/tsuper-blk"));
    (void)sys_unlink(U("/tsuper-other"));
  }
  // Sources that name no device: a name not found is then tried as a path.
  u64 seq = log_seq_now();
  EXPECT_EQ(PTR_ERR(fs_type_mount(&test_fs, 0, "mtd:none", nullptr)), -ENOENT);
  EXPECT_EQ(logged_since(seq, "MTD: MTD device with name \"none\" not found."), 1);
  EXPECT_EQ(PTR_ERR(fs_type_mount(&test_fs, 0, "mtd3x", nullptr)), -ENOENT);
  EXPECT_EQ(PTR_ERR(fs_type_mount(&test_fs, 0, nullptr, nullptr)), -EINVAL);
  EXPECT_EQ(PTR_ERR(fs_type_mount(&test_fs, 0, "mtd999", nullptr)), -ENODEV);
  // The last reference gone, the super block lets the device go.
  super_block *sb = a->d_sb;
  dput(a);
  deactivate_super(sb);
  EXPECT_EQ(r.mtd.usecount, 0);
  ram_mtd_drop(&r);
}
