// What the initramfs put into rootfs, seen through the file-system calls.
#include <veska/crc32.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/init.h>
#include <veska/kdev_t.h>
#include <veska/kernel.h>
#include <veska/open.h>
#include <veska/printk.h>
#include <veska/read_write.h>
#include <veska/readdir.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/stat.h>
#include <veska/string.h>

namespace {

u32 ka(const void *p) { return (u32)(uintptr_t)p; }

bool lstat_of(const char *path, user_stat64 *st) { return sys_lstat64(ka(path), ka(st)) == 0; }

// CRC-32 of a file's bytes as read() returns them; -1 when reading fails
// or gives another count than the size.
long long file_crc(const char *path, u32 size) {
  long fd = sys_open(ka(path), O_RDONLY, 0);
  if (fd < 0) return -1;
  char *buf = (char *)kmalloc(4096, GFP_KERNEL);
  u32 crc = ~0u, total = 0;
  long n = -ENOMEM;
  while (buf && (n = sys_read((unsigned)fd, ka(buf), 4096)) > 0) {
    crc = crc32_le(crc, buf, (size_t)n);
    total += (u32)n;
  }
  kfree(buf);
  (void)sys_close((unsigned)fd);
  return n == 0 && total == size ? (long long)(crc ^ ~0u) : -1;
}

// CRC-32 of a link's target; -1 when readlink fails or its length is not
// the link's size.
long long link_crc(const char *path, u32 size) {
  char *target = (char *)kmalloc(4096, GFP_KERNEL);
  long len = target ? sys_readlink(ka(path), ka(target), 4096) : -ENOMEM;
  long long crc = len >= 0 && (u32)len == size ? (long long)(crc32_le(~0u, target, (size_t)len) ^ ~0u) : -1;
  kfree(target);
  return crc;
}

struct dirent64_head {
  u64 d_ino;
  s64 d_off;
  u16 d_reclen;
  u8 d_type;
  char d_name[];
};

bool same_file_system(const char *path) {
  static user_stat64 root, st;
  if (sys_lstat64(ka("/"), ka(&root)) != 0 || sys_lstat64(ka(path), ka(&st)) != 0) return false;
  return st.st_dev == root.st_dev;
}

// Every name below `dir`, depth first, one "# name" comment each.
void names_walk(selftest_ctx *__st, const char *dir, int depth) {
  ASSERT_TRUE(depth < 16);
  long fd = sys_open(ka(dir), O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(fd >= 0);
  char *buf = (char *)kmalloc(1024, GFP_KERNEL);
  char *path = (char *)kmalloc(512, GFP_KERNEL);
  long n = -ENOMEM;
  while (buf && path && (n = sys_getdents64((unsigned)fd, ka(buf), 1024)) > 0) {
    for (long off = 0; off < n;) {
      dirent64_head *d = (dirent64_head *)(buf + off);
      off += d->d_reclen;
      if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
      snprintf(path, 512, "%s/%s", strcmp(dir, "/") ? dir : "", d->d_name);
      printk("# name %s\n", path);
      // Only the archive's own tree: file systems mounted over it by other
      // cases (/sys, /proc, ...) are named but not walked.
      if (d->d_type == 4 && same_file_system(path)) names_walk(__st, path, depth + 1);  // DT_DIR
    }
  }
  EXPECT_EQ(n, 0);
  kfree(path);
  kfree(buf);
  (void)sys_close((unsigned)fd);
}

}  // namespace

SELFTEST(initramfs, builtin_entries) {
  struct {
    const char *path;
    u32 mode;
    dev_t rdev;
  } cases[] = {
      {"/dev", S_IFDIR | 0755, 0},
      {"/dev/console", S_IFCHR | 0600, MKDEV(5, 1)},
      {"/root", S_IFDIR | 0700, 0},
  };
  for (auto &c : cases) {
    user_stat64 st;
    ASSERT_TRUE(lstat_of(c.path, &st));
    EXPECT_EQ(st.st_mode, c.mode);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    if (c.rdev) EXPECT_EQ(new_decode_dev(st.st_rdev), c.rdev);
  }
}

// The boot test names paths in "initramfs_probe=": each must be there, or
// with a leading '!' must not. A present one is described in a comment:
// mode, owner, size, link count, time stamp, device number and the CRC-32
// of its contents or link target, as read back.
SELFTEST(initramfs, probe) {
  const char *opt = strstr(saved_cmdline, "initramfs_probe=");
  if (!opt) return;
  opt += strlen("initramfs_probe=");
  char path[256];
  while (*opt && *opt != ' ') {
    size_t n = 0;
    while (opt[n] && opt[n] != ' ' && opt[n] != ',') n++;
    bool want_absent = *opt == '!';
    strlcpy(path, opt + want_absent, min(n - want_absent + 1, sizeof path));
    opt += n + (opt[n] == ',');
    user_stat64 st;
    bool present = lstat_of(path, &st);
    if (present != !want_absent)
      selftest_fail_str(__st, __FILE__, __LINE__, "present", path, want_absent ? "absent" : "present");
    if (!present) continue;
    u32 type = st.st_mode & S_IFMT;
    u32 size = (type == S_IFREG || type == S_IFLNK) ? st.st_size_lo : 0;
    dev_t rdev = (type == S_IFCHR || type == S_IFBLK) ? new_decode_dev(st.st_rdev) : 0;
    long long crc = type == S_IFREG ? file_crc(path, size) : type == S_IFLNK ? link_crc(path, size) : 0;
    if (crc < 0) selftest_fail_str(__st, __FILE__, __LINE__, "contents read back", path, "whole");
    printk("# entry %s %06o %u %u %u %u %u %u:%u %08llx\n", path, st.st_mode, st.st_uid, st.st_gid, size,
           st.st_nlink, st.st_mtime, MAJOR(rdev), MINOR(rdev), (unsigned long long)(crc & 0xffffffff));
  }
}

// All of rootfs by name, for the boot test to compare with what it packed.
SELFTEST(initramfs, names) { names_walk(__st, "/", 0); }
