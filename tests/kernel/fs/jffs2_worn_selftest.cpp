// The flash journalling file system on a real flash partition "jffs2worn"
// whose chip has a word that no longer erases (the boot test marks it worn
// in the emulator): files are written, fsynced and deleted while the
// collector thread runs, until the block holding the word is erased. That
// block must go to the bad list with one erase size in bad space, the
// accounting must still add up, and writing, reading and a remount go on.
#include <veska/delay.h>
#include <veska/err.h>
#include <veska/fcntl.h>
#include <veska/file.h>
#include <veska/mount.h>
#include <veska/mtd.h>
#include <veska/namei.h>
#include <veska/open.h>
#include <veska/read_write.h>
#include <veska/selftest.h>
#include <veska/sync.h>
#include <veska/task_work.h>

#include "../../fs/jffs2/erase.h"
#include "../../fs/jffs2/nodelist.h"
#include "vfs_test.h"

namespace {

constexpr char MNT[] = "/worn-jffs2";
constexpr u32 FILE_SIZE = 16 * 1024;
// Files kept alive at once: a quarter of a 1 MiB partition, so that the
// collector has both live nodes to move and dirt to reclaim.
constexpr u32 LIVE = 16;
constexpr u32 MAX_ROUNDS = 600, ROUNDS_AFTER = 16;

u8 byte_of(u32 file, u32 off) { return (u8)(file * 31 + off * 7 + (off >> 9)); }

void name_of(char *buf, size_t len, u32 file) { snprintf(buf, len, "%s/w%u", MNT, file); }

bool put(u32 file) {
  static u8 buf[4096];
  char name[48];
  name_of(name, sizeof name, file);
  long fd = sys_open(U(name), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (u32 off = 0; off < FILE_SIZE && ok; off += sizeof buf) {
    for (u32 i = 0; i < sizeof buf; i++) buf[i] = byte_of(file, off + i);
    ok = sys_write((unsigned)fd, U(buf), sizeof buf) == (long)sizeof buf;
  }
  ok &= sys_fsync((unsigned)fd) == 0;
  ok &= sys_close((unsigned)fd) == 0;
  return ok;
}

bool intact(u32 file) {
  static u8 buf[4096];
  char name[48];
  name_of(name, sizeof name, file);
  long fd = sys_open(U(name), O_RDONLY, 0);
  if (fd < 0) return false;
  u32 off = 0;
  bool ok = true;
  for (;;) {
    long n = sys_read((unsigned)fd, U(buf), sizeof buf);
    if (n <= 0) {
      ok &= n == 0;
      break;
    }
    for (long i = 0; i < n && ok; i++) ok = buf[i] == byte_of(file, off + (u32)i);
    off += (u32)n;
  }
  sys_close((unsigned)fd);
  return ok && off == FILE_SIZE;
}

jffs2_fs_info *mounted_info() {
  path p;
  if (kern_path(MNT, LOOKUP_FOLLOW, &p)) return nullptr;
  jffs2_fs_info *c = jffs2_sb(p.dentry->d_sb);
  path_put(&p);
  return c;
}

// The blocks on the bad list, and the first of them.
u32 bad_blocks(jffs2_fs_info *c, u32 *first) {
  spin_lock_guard g(&c->erase_completion_lock);
  u32 n = 0;
  jffs2_block *jeb;
  list_for_each_entry(jeb, &c->bad_list, list) {
    if (!n) *first = jeb->offset;
    n++;
  }
  return n;
}

// Every byte of the partition is in exactly one of the counters.
bool accounting_adds_up(jffs2_fs_info *c) {
  spin_lock_guard g(&c->erase_completion_lock);
  return c->used_size + c->dirty_size + c->free_size + c->erasing_size + c->bad_size + c->wasted_size +
             c->unchecked_size ==
         c->flash_size;
}

long do_mount() { return sys_mount(U("mtd:jffs2worn"), U(MNT), U("jffs2"), 0, U("compr=none")); }

// Unmounts and waits until the super block is gone (its release is
// deferred to a work item for a kernel thread), so that the next mount
// scans the flash again. `mtd` is held by the caller: one use is its own.
long do_umount(mtd_device *mtd) {
  fput_flush_delayed();
  long ret = sys_umount(U(MNT));
  task_works_run();
  for (int i = 0; i < 200 && READ_ONCE(mtd->usecount) > 1; i++) msleep(10);
  return ret ? ret : (mtd->usecount > 1 ? -EBUSY : 0);
}

// The writes, the checks and the remount; the caller cleans up.
void worn_word_run(selftest_ctx *__st, mtd_device *mtd) {
  ASSERT_TRUE(do_mount() == 0);
  jffs2_fs_info *c = mounted_info();
  ASSERT_TRUE(c != nullptr);
  EXPECT_EQ(c->bad_size, 0u);

  // Writing and deleting until an erase has met the worn word, then on.
  u32 next = 0, after = 0;
  bool writes_ok = true;
  while (writes_ok && next < MAX_ROUNDS && after < ROUNDS_AFTER) {
    writes_ok = put(next);
    if (next >= LIVE) {
      char name[48];
      name_of(name, sizeof name, next - LIVE);
      writes_ok &= sys_unlink(U(name)) == 0;
    }
    next++;
    if (READ_ONCE(c->bad_size)) after++;
  }
  EXPECT_TRUE(writes_ok);
  printk("jffs2_worn: %u files written, %u after the block went bad\n", next, after);
  ASSERT_TRUE(after == ROUNDS_AFTER);

  u32 bad = 0;
  EXPECT_EQ(bad_blocks(c, &bad), 1u);
  EXPECT_EQ(c->bad_size, c->sector_size);
  EXPECT_TRUE(accounting_adds_up(c));
  printk("jffs2_worn: bad block at 0x%08x\n", bad);
  // The bad block is out of use: no node of any file is in it.
  jffs2_block *jeb = &c->blocks[bad / c->sector_size];
  EXPECT_EQ(jeb->used_size + jeb->unchecked_size, 0u);
  EXPECT_TRUE(jeb->first_node == nullptr);

  bool all = true;
  for (u32 f = next - LIVE; f < next; f++) all &= intact(f);
  EXPECT_TRUE(all);
  ASSERT_TRUE(do_umount(mtd) == 0);

  // After a remount the scan finds the block dirty (no clean marker, one
  // word of zeros): it is erased once more and goes bad once more.
  ASSERT_TRUE(do_mount() == 0);
  c = mounted_info();
  ASSERT_TRUE(c != nullptr);
  all = true;
  for (u32 f = next - LIVE; f < next; f++) all &= intact(f);
  EXPECT_TRUE(all);
  // The collector thread may be erasing it meanwhile: wait for every
  // erase to end, not just for the lists to empty.
  for (int i = 0; i < 200 && READ_ONCE(c->nr_erasing_blocks); i++) {
    (void)jffs2_erase_pending_blocks(c, -1);
    if (READ_ONCE(c->nr_erasing_blocks)) msleep(10);
  }
  EXPECT_EQ(c->bad_size, c->sector_size);
  u32 again = 0;
  EXPECT_EQ(bad_blocks(c, &again), 1u);
  EXPECT_EQ(again, bad);
  EXPECT_TRUE(accounting_adds_up(c));
  // And writing goes on after the remount.
  EXPECT_TRUE(put(next));
  EXPECT_TRUE(intact(next));
  EXPECT_EQ(do_umount(mtd), 0);
}

}  // namespace

SELFTEST(jffs2_worn, live_writes_past_a_worn_word) {
  mtd_device *mtd = get_mtd_device_nm("jffs2worn");
  if (IS_ERR(mtd)) SELFTEST_SKIP("needs a flash partition \"jffs2worn\" with a worn word");
  kernel_buffers g;
  (void)sys_mkdir(U(MNT), 0755);
  worn_word_run(__st, mtd);
  // After a failed check the file system may still be mounted.
  (void)do_umount(mtd);
  (void)sys_rmdir(U(MNT));
  put_mtd_device(mtd);
}
