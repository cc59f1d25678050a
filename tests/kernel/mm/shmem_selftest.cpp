// tmpfs mounts through the in-kernel mount entry: the options and their
// messages, the block limit (short writes, then ENOSPC; preallocation
// refused at once), the inode limit (creates and links), remount's rules,
// the root directory's owner and mode, and statfs.
#include <veska/cred.h>
#include <veska/capability.h>
#include <veska/mmap.h>
#include <veska/util.h>
#include <veska/sched.h>
#include <veska/mm_struct.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/exportfs.h>
#include <veska/mm.h>
#include <veska/selftest.h>
#include <veska/shmem_fs.h>
#include <veska/file.h>
#include <veska/task_work.h>
#include "vfs_test.h"

namespace {

// A fresh tmpfs with the given options, mounted on a scratch directory for
// the life of the object.
struct mounted_tmpfs {
  mnt *m = nullptr;
  int err = 0;
  mounted_tmpfs(const char *where, const char *opts) {
    char copy[128];
    strscpy(copy, opts, sizeof copy);
    mnt *nm = vfs_kern_mount(&shmem_fs_type, 0, "tmpfs", copy);
    if (IS_ERR(nm)) {
      err = (int)PTR_ERR(nm);
      return;
    }
    path p;
    err = kern_path(where, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &p);
    if (err) {
      mntput(nm);
      return;
    }
    err = mount_add(nm, &p, 0);
    path_put(&p);
    if (err) {
      mntput(nm);
      return;
    }
    m = nm;
  }
  ~mounted_tmpfs() {
    if (!m) return;
    mount_tree_lock();
    mnt_umount_tree(m, UMT_SYNC);
    mount_tree_unlock();
  }
  shmem_sb_info *sbi() { return SHMEM_SB(m->mnt_sb); }
};

// The mount's error for the options alone (nothing is mounted).
int mount_error(const char *opts) {
  char copy[128];
  strscpy(copy, opts, sizeof copy);
  mnt *nm = vfs_kern_mount(&shmem_fs_type, 0, "tmpfs", copy);
  if (IS_ERR(nm)) return (int)PTR_ERR(nm);
  mntput(nm);
  return 0;
}

long write_bytes(const char *name, long n) {
  static char page_buf[4096];
  long fd = sys_open(U(name), O_CREAT | O_WRONLY, 0644);
  if (fd < 0) return fd;
  long done = 0, r = 0;
  while (done < n) {
    long chunk = n - done > 4096 ? 4096 : n - done;
    r = sys_write((unsigned)fd, U(page_buf), (size_t)chunk);
    if (r <= 0) break;
    done += r;
  }
  (void)sys_close((unsigned)fd);
  task_works_run();  // the final close of the file
  fput_flush_delayed();
  return done ? done : r;
}

}  // namespace

SELFTEST(tmpfs, mount_options) {
  kernel_buffers kb;
  vfs_scratch s("tmpfs_opts");
  EXPECT_TRUE(s.ok);
  {
    mounted_tmpfs t(s.base, "size=1m,nr_inodes=10k");
    EXPECT_EQ(t.err, 0);
    if (t.m) {
      EXPECT_EQ(t.sbi()->max_blocks, 256u);
      EXPECT_EQ(t.sbi()->max_inodes, 10240u);
    }
  }
  {
    mounted_tmpfs t(s.base, "size=1000");
    if (t.m) EXPECT_EQ(t.sbi()->max_blocks, 1u);
  }
  {
    mounted_tmpfs t(s.base, "size=50%");
    if (t.m) EXPECT_EQ(t.sbi()->max_blocks, (u32)((totalram_pages * 50 + 99) / 100));
  }
  {
    mounted_tmpfs t(s.base, "");
    if (t.m) {
      EXPECT_EQ(t.sbi()->max_blocks, (u32)(totalram_pages / 2));
      EXPECT_EQ(mode_of(s.base), (u32)(S_IFDIR | 01777));
    }
  }
  {
    mounted_tmpfs t(s.base, "mode=0710,uid=0x10,gid=7");
    EXPECT_EQ(t.err, 0);
    user_stat64 st;
    EXPECT_EQ(sys_stat64(U(s.base), U(&st)), 0);
    EXPECT_EQ(st.st_mode, (u32)(S_IFDIR | 0710));
    EXPECT_EQ(st.st_uid, 16u);
    EXPECT_EQ(st.st_gid, 7u);
  }
  static const struct {
    const char *opts;
  } bad[] = {{"size=10x"}, {"nr_inodes"}, {"colour=blue"}, {"mpol=default"}, {"uid=-1"}, {"mode=9"}};
  for (const auto &b : bad) EXPECT_EQ(mount_error(b.opts), -EINVAL);
}

SELFTEST(tmpfs, block_limit) {
  kernel_buffers kb;
  vfs_scratch s("tmpfs_blocks");
  mounted_tmpfs t(s.base, "size=16k");
  EXPECT_EQ(t.err, 0);
  if (!t.m) return;
  // Three pages fit, the fourth and a fifth do not.
  EXPECT_EQ(write_bytes(s.p("a"), 3 * 4096), 3 * 4096);
  EXPECT_EQ(write_bytes(s.p("b"), 2 * 4096), 4096);
  EXPECT_EQ(write_bytes(s.p("c"), 10), -ENOSPC);
  EXPECT_EQ(t.sbi()->used_blocks, 4u);
  fs_stats st;
  memset(&st, 0, sizeof st);
  EXPECT_EQ(t.m->mnt_sb->s_op->statfs(t.m->mnt_sb->s_root, &st), 0);
  EXPECT_EQ(st.f_type, TMPFS_MAGIC);
  EXPECT_EQ(st.f_blocks, 4u);
  EXPECT_EQ(st.f_bfree, 0u);
  // Preallocating more pages than the mount has is refused at once.
  long fd = sys_open(U(s.p("d")), O_CREAT | O_RDWR, 0644);
  EXPECT_TRUE(fd >= 0);
  EXPECT_EQ(sys_fallocate((int)fd, 0, 0, 0, 0, 8 * 4096), -ENOSPC);
  (void)sys_close((unsigned)fd);
  task_works_run();
  fput_flush_delayed();
  // Removing a file gives its blocks back.
  EXPECT_EQ(sys_unlink(U(s.p("a"))), 0);
  EXPECT_EQ(t.sbi()->used_blocks, 1u);
  EXPECT_EQ(write_bytes(s.p("c"), 2 * 4096), 2 * 4096);

  // Remount: below the blocks in use, or to unlimited while in use, is
  // refused; mode is ignored; raising the limit works.
  super_block *sb = t.m->mnt_sb;
  int flags = 0;
  char o1[] = "size=4k";
  EXPECT_EQ(sb->s_op->remount_fs(sb, &flags, o1), -EINVAL);
  char o2[] = "size=0";
  EXPECT_EQ(sb->s_op->remount_fs(sb, &flags, o2), -EINVAL);
  char o3[] = "size=32k,mode=0700";
  EXPECT_EQ(sb->s_op->remount_fs(sb, &flags, o3), 0);
  EXPECT_EQ(t.sbi()->max_blocks, 8u);
  EXPECT_EQ(mode_of(s.base), (u32)(S_IFDIR | 01777));
  EXPECT_EQ(write_bytes(s.p("e"), 4 * 4096), 4 * 4096);
  static const char *const left[] = {"b", "c", "d", "e"};
  for (const char *n : left) (void)sys_unlink(U(s.p(n)));
}

SELFTEST(tmpfs, inode_limit) {
  kernel_buffers kb;
  vfs_scratch s("tmpfs_inodes");
  mounted_tmpfs t(s.base, "nr_inodes=3");
  EXPECT_EQ(t.err, 0);
  if (!t.m) return;
  // The root and two files.
  EXPECT_EQ(make_file(s.p("one"), "1"), 0);
  EXPECT_EQ(make_file(s.p("two"), "2"), 0);
  EXPECT_EQ(make_file(s.p("three"), "3"), -ENOSPC);
  EXPECT_EQ(sys_link(U(s.p("one")), U(s.p("again"))), -ENOSPC);
  EXPECT_EQ(sys_mkdir(U(s.p("dir")), 0755), -ENOSPC);
  // Remount below the inodes in use, or unlimited onto a limited mount.
  super_block *sb = t.m->mnt_sb;
  int flags = 0;
  char o1[] = "nr_inodes=2";
  EXPECT_EQ(sb->s_op->remount_fs(sb, &flags, o1), -EINVAL);
  char o2[] = "nr_inodes=4";
  EXPECT_EQ(sb->s_op->remount_fs(sb, &flags, o2), 0);
  EXPECT_EQ(sys_link(U(s.p("one")), U(s.p("again"))), 0);
  EXPECT_EQ(make_file(s.p("three"), "3"), -ENOSPC);
  // Unlinking an extra name gives its budget back.
  EXPECT_EQ(sys_unlink(U(s.p("again"))), 0);
  EXPECT_EQ(make_file(s.p("three"), "3"), 0);
  static const char *const left[] = {"one", "two", "three"};
  for (const char *n : left) (void)sys_unlink(U(s.p(n)));
}

SELFTEST(tmpfs, symlinks_inline_and_in_a_page) {
  kernel_buffers kb;
  vfs_scratch s("tmpfs_links");
  mounted_tmpfs t(s.base, "");
  EXPECT_EQ(t.err, 0);
  if (!t.m) return;
  // 127 characters fit inline with the terminator; 128 go into page 0.
  static char target[200];
  static char back[200];
  static const struct {
    int len;
    unsigned long pages;
  } cases[] = {{127, 0}, {128, 1}};
  for (const auto &c : cases) {
    memset(target, 'a' + c.len % 26, (size_t)c.len);
    target[c.len] = 0;
    const char *name = s.p(c.len == 127 ? "short" : "long");
    EXPECT_EQ(sys_symlink(U(target), U(name)), 0);
    memset(back, 0, sizeof back);
    EXPECT_EQ(sys_readlink(U(name), U(back), sizeof back), c.len);
    EXPECT_TRUE(!memcmp(back, target, (size_t)c.len));
    path p;
    if (kern_path(name, 0, &p) == 0) {
      EXPECT_EQ(p.dentry->d_inode->i_mapping->nrpages, c.pages);
      EXPECT_EQ(size_of(name), -1);  // the target does not exist
      path_put(&p);
    }
    EXPECT_EQ(sys_unlink(U(name)), 0);
  }
}

// File handles: a file is found again by its handle while it exists, a
// short buffer is told the size it needs, and stale handles find nothing.
SELFTEST(tmpfs, file_handles) {
  kernel_buffers kb;
  vfs_scratch s("tmpfs_handles");
  mounted_tmpfs t(s.base, "");
  EXPECT_EQ(t.err, 0);
  if (!t.m) return;
  ASSERT_TRUE(make_file(s.p("f"), "x") == 0);
  path p;
  ASSERT_TRUE(kern_path(s.p("f"), 0, &p) == 0);
  super_block *sb = t.m->mnt_sb;
  const export_operations *ops = sb->s_export_op;
  ASSERT_TRUE(ops && ops->encode_fh && ops->fh_to_dentry && ops->get_parent);
  inode *ino = p.dentry->d_inode;
  u32 fh[4] = {0, 0, 0, 0xdead};
  int len = 2;
  EXPECT_EQ(ops->encode_fh(ino, fh, &len, nullptr), FILEID_INVALID);
  EXPECT_EQ(len, 3);
  len = 4;
  EXPECT_EQ(ops->encode_fh(ino, fh, &len, nullptr), FILEID_INO32_GEN);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(fh[0], ino->i_generation);
  EXPECT_EQ(fh[1], (u32)ino->i_ino);
  EXPECT_EQ(fh[2], 0u);
  EXPECT_EQ(fh[3], 0xdeadu);
  dentry *d = ops->fh_to_dentry(sb, fh, 3, FILEID_INO32_GEN);
  EXPECT_EQ(d, p.dentry);
  if (d && !IS_ERR(d)) dput(d);
  EXPECT_EQ(ops->fh_to_dentry(sb, fh, 2, FILEID_INO32_GEN), nullptr);
  u32 wrong[3] = {fh[0] + 1, fh[1], 0};
  EXPECT_EQ(ops->fh_to_dentry(sb, wrong, 3, FILEID_INO32_GEN), nullptr);
  EXPECT_EQ(PTR_ERR(ops->get_parent(p.dentry)), -ESTALE);
  path_put(&p);
  // Once the file is gone its handle names nothing.
  EXPECT_EQ(sys_unlink(U(s.p("f"))), 0);
  EXPECT_EQ(ops->fh_to_dentry(sb, fh, 3, FILEID_INO32_GEN), nullptr);
}

// Under the strict commit policy a tmpfs file's reservation may use the
// administrator's reserve only for a caller with CAP_SYS_ADMIN, as
// anonymous memory may.
SELFTEST(tmpfs, commit_uses_the_admin_reserve_only_for_the_administrator) {
  int policy = sysctl_overcommit_memory;
  unsigned long kbytes = sysctl_overcommit_kbytes;
  constexpr long PAGES = 16;
  long user_part = current->mm ? (long)min(current->mm->total_vm / 32, sysctl_user_reserve_kbytes >> 2) : 0;
  long admin = (long)(sysctl_admin_reserve_kbytes >> 2);
  ASSERT_TRUE(admin >= 2);
  sysctl_overcommit_memory = 2;
  // Room for the file only when the reserve counts.
  sysctl_overcommit_kbytes = (unsigned long)(vm_memory_committed() + PAGES + admin / 2 + user_part) << 2;
  file *f = shmem_file_setup("commit", PAGES * PAGE_SIZE, 0);
  EXPECT_TRUE(!IS_ERR(f));
  if (!IS_ERR(f)) fput(f);
  task_works_run();
  fput_flush_delayed();
  sysctl_overcommit_kbytes = (unsigned long)(vm_memory_committed() + PAGES + admin / 2 + user_part) << 2;
  {
    cred *c = prepare_creds();
    ASSERT_TRUE(c != nullptr);
    cap_lower(c->cap_effective, CAP_SYS_ADMIN);
    const cred *old = override_creds(c);
    f = shmem_file_setup("commit", PAGES * PAGE_SIZE, 0);
    EXPECT_EQ(PTR_ERR(f), (long)-ENOMEM);
    if (!IS_ERR(f)) fput(f);
    revert_creds(old);
    put_cred(c);
  }
  sysctl_overcommit_memory = policy;
  sysctl_overcommit_kbytes = kbytes;
  task_works_run();
  fput_flush_delayed();
}
