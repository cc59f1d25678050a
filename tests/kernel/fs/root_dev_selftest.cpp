// The root mount's options in the kernel's own option table: the flags
// take no value (with one the word is not theirs and goes on to the first
// program), the others keep theirs; and what backs the initial root.
#include <veska/fs_struct.h>
#include <veska/init.h>
#include <veska/mount.h>
#include <veska/printk.h>
#include <veska/ramfs.h>
#include <veska/root_dev.h>
#include <veska/sched.h>
#include <veska/selftest.h>
#include <veska/shmem_fs.h>
#include <veska/string.h>

SELFTEST(root_dev, options_in_the_table) {
  struct {
    const char *word;
    bool handled;
  } cases[] = {
      {"rootwait", true},
      {"rootwait=1", false},
      {"ro", true},
      {"ro=1", false},
      {"rw", true},
      {"rw=yes", false},
      {"noinitrd", true},
      {"retain_initrd", true},
      {"retain_initrd=1", false},
      {"noinitrd=x", true},
      {"rootdelay=0", true},
      {"rootfstype=jffs2", true},
      {"rootflags=noatime", true},
      {"load_ramdisk=1", true},
  };
  int saved_wait = root_wait_flag;
  for (auto &c : cases) {
    char word[32];
    strlcpy(word, c.word, sizeof word);
    root_wait_flag = 0;
    bool handled = boot_option_table_main(__setup_start, __setup_end, word);
    if (handled != c.handled) selftest_fail_str(__st, __FILE__, __LINE__, "handled", c.word, "");
    if (strcmp(c.word, "rootwait") == 0) EXPECT_EQ(root_wait_flag, 1);
    if (strcmp(c.word, "rootwait=1") == 0) EXPECT_EQ(root_wait_flag, 0);
  }
  root_wait_flag = saved_wait;
}

// The initial root's backing: tmpfs when no root is named and tmpfs is
// among the listed types (or no list is given), else ramfs; the root this
// boot has matches the choice.
SELFTEST(root_dev, rootfs_backing_follows_the_options) {
  static const struct {
    const char *root, *types;
    bool tmpfs;
  } rows[] = {
      {"", nullptr, true},
      {"", "tmpfs", true},
      {"", "ext2,tmpfs", true},
      {"", "squashfs,jffs2", false},
      {"/dev/mtdblock2", nullptr, false},
      {"1f02", "tmpfs", false},
  };
  for (const auto &r : rows) EXPECT_EQ(rootfs_tmpfs_wanted(r.root, r.types), r.tmpfs);
  super_block *sb = init_task.fs->root.mnt->mnt_sb;
  printk("# rootfs on %s\n", rootfs_backing_tmpfs ? "tmpfs" : "ramfs");
  EXPECT_STREQ(sb->s_type->name, "rootfs");
  EXPECT_EQ(sb->s_magic, rootfs_backing_tmpfs ? (unsigned long)TMPFS_MAGIC : (unsigned long)RAMFS_MAGIC);
}
