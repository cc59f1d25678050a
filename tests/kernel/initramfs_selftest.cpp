// What the initramfs put into rootfs, seen through the file-system calls.
#include <veska/fs.h>
#include <veska/init.h>
#include <veska/kdev_t.h>
#include <veska/kernel.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <veska/stat.h>
#include <veska/string.h>

namespace {

u32 ka(const void *p) { return (u32)(uintptr_t)p; }

bool lstat_of(const char *path, user_stat64 *st) { return sys_lstat64(ka(path), ka(st)) == 0; }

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
// with a leading '!' must not; a present one is described in a comment.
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
    if (present != !want_absent) selftest_fail_str(__st, __FILE__, __LINE__, "present", path, want_absent ? "absent" : "present");
    if (!present) continue;
    u32 type = st.st_mode & S_IFMT;
    u32 size = (type == S_IFREG || type == S_IFLNK) ? st.st_size_lo : 0;
    dev_t rdev = (type == S_IFCHR || type == S_IFBLK) ? new_decode_dev(st.st_rdev) : 0;
    printk("# entry %s %06o %u %u %u %u %u %u:%u\n", path, st.st_mode, st.st_uid, st.st_gid, size, st.st_nlink,
           st.st_mtime, MAJOR(rdev), MINOR(rdev));
  }
}
