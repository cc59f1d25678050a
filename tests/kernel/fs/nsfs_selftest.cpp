// Namespace files: the one live dentry per namespace and its end, the
// name text, the copy refusal for trees holding mount-namespace files,
// and a dentry looked up inside a detached mount.
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/fs.h>
#include <veska/mount.h>
#include <veska/namei.h>
#include <veska/nsfs.h>
#include <veska/rwsem.h>
#include <veska/sched.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include "vfs_test.h"

namespace {

unsigned current_mnt_inum() { return current_mnt_ns()->ns.inum; }

}  // namespace

SELFTEST(nsfs, lookups_share_one_dentry_until_unused) {
  path a, b;
  ASSERT_TRUE(nsfs_path_get(&a, current, &mnt_ns_type) == 0);
  ASSERT_TRUE(nsfs_path_get(&b, current, &mnt_ns_type) == 0);
  EXPECT_EQ(a.dentry, b.dentry);
  EXPECT_EQ(a.mnt, nsfs_mnt);
  inode *ino = d_inode(a.dentry);
  EXPECT_EQ(ino->i_ino, current_mnt_inum());
  EXPECT_EQ(ino->i_mode, 0100444u);
  EXPECT_TRUE(ino->i_flags & S_IMMUTABLE);
  EXPECT_EQ(ino->i_sb->s_magic, (unsigned long)NSFS_MAGIC);
  EXPECT_EQ(ino->i_fop, &ns_file_ops);
  EXPECT_EQ(current_mnt_ns()->ns.stashed, a.dentry);
  int held = current_mnt_ns()->count;
  path_put(&a);
  EXPECT_EQ(current_mnt_ns()->ns.stashed, b.dentry);
  path_put(&b);
  // Unused: gone at once, with the inode's hold on the namespace.
  EXPECT_EQ(current_mnt_ns()->ns.stashed, (dentry *)nullptr);
  EXPECT_EQ(current_mnt_ns()->count, held - 1);
  ASSERT_TRUE(nsfs_path_get(&a, current, &mnt_ns_type) == 0);
  EXPECT_EQ(d_inode(a.dentry)->i_ino, current_mnt_inum());
  char buf[64];
  char *name = d_path(&a, buf, sizeof buf);
  char want[32];
  snprintf(want, sizeof want, "mnt:[%u]", current_mnt_inum());
  EXPECT_STREQ(IS_ERR(name) ? "" : name, want);
  path_put(&a);
}

SELFTEST(nsfs, name_format_prints_like_snprintf) {
  char buf[32], want[32];
  int len = snprintf(want, sizeof want, "mnt:[%u]", current_mnt_inum());
  EXPECT_EQ(nsfs_name_format(buf, sizeof buf, current, &mnt_ns_type), len);
  EXPECT_STREQ(buf, want);
  EXPECT_EQ(nsfs_name_format(buf, 4, current, &mnt_ns_type), len);
  EXPECT_STREQ(buf, "mnt");
}

SELFTEST(nsfs, file_get_checks_the_descriptor) {
  kernel_buffers kb;
  EXPECT_EQ(PTR_ERR(ns_file_get(999)), -EBADF);
  long fd = sys_open(U("/"), O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(fd >= 0);
  EXPECT_EQ(PTR_ERR(ns_file_get((unsigned)fd)), -EINVAL);
  (void)sys_close((unsigned)fd);
}

SELFTEST(nsfs, copies_leave_mount_namespace_files_out) {
  path p;
  ASSERT_TRUE(nsfs_path_get(&p, current, &mnt_ns_type) == 0);
  EXPECT_EQ(mnt_ns_of_dentry(p.dentry), current_mnt_ns());
  EXPECT_EQ(mnt_ns_of_dentry(p.mnt->mnt_root), (mnt_namespace *)nullptr);
  mount_tree_lock();
  mnt *refused = mnt_copy_tree(p.mnt, p.dentry, 0);
  mnt *copy = mnt_copy_tree(p.mnt, p.dentry, MCOPY_NS_FILE);
  if (!IS_ERR(copy)) {
    write_seqlock(&mount_seq_lock);
    mnt_umount_tree(copy, UMT_SYNC);
    write_sequnlock(&mount_seq_lock);
  }
  mount_tree_unlock();
  EXPECT_EQ(PTR_ERR(refused), -EINVAL);
  EXPECT_FALSE(IS_ERR(copy));
  path_put(&p);
}

SELFTEST(nsfs, mount_subtree_finds_a_name_in_a_detached_mount) {
  kernel_buffers kb;
  vfs_scratch s("subtree");
  ASSERT_TRUE(s.ok);
  ASSERT_TRUE(sys_mkdir(U(s.p("inner")), 0755) == 0);
  path where;
  ASSERT_TRUE(kern_path(s.base, LOOKUP_FOLLOW, &where) == 0);
  mnt *detached = clone_private_mount(&where);
  mnt *other = clone_private_mount(&where);
  super_block *sb = where.mnt->mnt_sb;
  path_put(&where);
  ASSERT_TRUE(!IS_ERR(detached) && !IS_ERR(other));
  dentry *d = mount_subtree(detached, "inner");
  ASSERT_TRUE(!IS_ERR(d));
  EXPECT_STREQ((const char *)d->d_name.name, "inner");
  EXPECT_EQ(d->d_sb, sb);
  // Handed back with the umount lock held for writing.
  EXPECT_FALSE(down_read_trylock(&sb->s_umount));
  up_write(&sb->s_umount);
  deactivate_super(sb);
  dput(d);
  EXPECT_EQ(PTR_ERR(mount_subtree(other, "missing")), -ENOENT);
}
