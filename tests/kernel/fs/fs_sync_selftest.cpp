// Syncing a file of a memory-backed file system: its pages and inode have
// nowhere to go, so the write-back step succeeds and the device flush that
// follows finds no block device.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/kernel.h>
#include <veska/libfs.h>
#include <veska/mount.h>
#include <veska/open.h>
#include <veska/selftest.h>
#include <veska/string.h>

#include "vfs_test.h"

namespace {

// Writes a file at dir/f, syncs it both ways and reads it back.
void fsync_cases(selftest_ctx *__st, const char *dir) {
  char path[96];
  snprintf(path, sizeof path, "%s/f", dir);
  ASSERT_TRUE(make_file(path, "kept in memory") == 0);
  file *f = filp_open(path, O_RDWR, 0);
  ASSERT_TRUE(!IS_ERR(f));
  EXPECT_EQ(__generic_file_fsync(f, 0, LLONG_MAX, 0), 0);
  EXPECT_EQ(__generic_file_fsync(f, 0, LLONG_MAX, 1), 0);
  EXPECT_EQ(generic_file_fsync(f, 0, LLONG_MAX, 0), -ENXIO);
  (void)filp_close(f, nullptr);
  EXPECT_EQ(size_of(path), 14);
  (void)sys_unlink(U(path));
}

}  // namespace

SELFTEST(vfs_libfs, generic_fsync_on_ramfs_and_tmpfs) {
  static const char *const types[] = {"ramfs", "tmpfs"};
  for (const char *type : types) {
    char name[32];
    snprintf(name, sizeof name, "fsync_%s", type);
    vfs_scratch s(name);
    ASSERT_TRUE(s.ok);
    const char *m = s.p("m");
    ASSERT_TRUE(sys_mkdir(U(m), 0755) == 0);
    ASSERT_TRUE(sys_mount(U(type), U(m), U(type), 0, 0) == 0);
    fsync_cases(__st, m);
    fput_flush_delayed();  // the file closed above is released only now
    EXPECT_EQ(sys_umount(U(m)), 0);
  }
}
