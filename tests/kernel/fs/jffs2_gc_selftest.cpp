// The collector of the flash journalling file system on a mounted RAM-backed
// NOR device: a block left with nothing live is erased without a node being
// copied, a block's live nodes move out when it is collected, and a deletion
// entry is copied while an older entry of its name is still on the flash,
// then dropped once that block has been erased; a pass without space ends
// the collector thread, while writers go on making their own room.
#include <veska/dcache.h>
#include <veska/delay.h>
#include <veska/fcntl.h>
#include <veska/file.h>
#include <veska/mount.h>
#include <veska/namei.h>
#include <veska/namei_ops.h>
#include <veska/open.h>
#include <veska/read_write.h>
#include <veska/selftest.h>
#include <veska/sync.h>
#include <veska/task_work.h>

#include "../../fs/jffs2/erase.h"
#include "../../fs/jffs2/nodelist.h"
#include "mtd_test.h"
#include "vfs_test.h"

namespace {

constexpr u32 SIZE = 1 << 20, ERASE = 64 * 1024;
constexpr char MNT[] = "/gc-jffs2";

jffs2_fs_info *mounted_info() {
  path p;
  if (kern_path(MNT, LOOKUP_FOLLOW, &p)) return nullptr;
  jffs2_fs_info *c = jffs2_sb(p.dentry->d_sb);
  path_put(&p);
  return c;
}

bool put(const char *name, u32 size, char fill) {
  static char buf[4096];
  memset(buf, fill, sizeof buf);
  long fd = sys_open(U(name), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (u32 off = 0; off < size && ok; off += sizeof buf) {
    u32 n = size - off < sizeof buf ? size - off : (u32)sizeof buf;
    ok = sys_write((unsigned)fd, U(buf), n) == (long)n;
  }
  ok &= sys_fsync((unsigned)fd) == 0;
  sys_close((unsigned)fd);
  return ok;
}

u32 block_of(jffs2_fs_info *c, jffs2_node_ref *raw) { return ref_offset(raw) / c->sector_size; }

// Collects block b now: it leaves its list and is worked on pass by pass
// until nothing live is left in it.
bool collect_block(jffs2_fs_info *c, jffs2_block *jeb) {
  mutex_lock(&c->alloc_sem);
  if (c->gcblock != jeb) {
    if (c->gcblock || jeb == c->nextblock) {
      mutex_unlock(&c->alloc_sem);
      return false;
    }
    list_del_init(&jeb->list);
    c->gcblock = jeb;
    jeb->gc_node = jeb->first_node;
    c->dirty_size += jeb->wasted_size;
    c->wasted_size -= jeb->wasted_size;
    jeb->dirty_size += jeb->wasted_size;
    jeb->wasted_size = 0;
  }
  mutex_unlock(&c->alloc_sem);
  for (int i = 0; i < 2000 && c->gcblock == jeb; i++)
    if (jffs2_garbage_collect_pass(c) < 0) return false;
  return c->gcblock != jeb;
}

void erase_all_pending(jffs2_fs_info *c) {
  while (!list_empty(&c->erase_pending_list) || !list_empty(&c->erase_complete_list))
    (void)jffs2_erase_pending_blocks(c, -1);
}

// The deletion entry of `name` in the directory's list, or none.
jffs2_dir_entry *deletion_entry(jffs2_i *dir, const char *name) {
  jffs2_dir_entry *found = nullptr;
  for (jffs2_dir_entry *fd = dir->dents; fd; fd = fd->next)
    if (!strcmp(fd->name, name) && (!found || fd->version > found->version)) found = fd;
  return found && !found->ino ? found : nullptr;
}

struct gc_mount {
  ram_mtd r;
  bool ok = false;
  bool setup(selftest_ctx *__st, const char *name) {
    if (!r.init(name, SIZE, ERASE)) return false;
    if (mtd_device_register(&r.mtd, nullptr, 0)) return false;
    (void)sys_mkdir(U(MNT), 0755);
    char src[48];
    snprintf(src, sizeof src, "mtd:%s", name);
    ok = sys_mount(U(src), U(MNT), U("jffs2"), 0, U("compr=none")) == 0;
    EXPECT_TRUE(ok);
    return ok;
  }
  void teardown(selftest_ctx *__st) {
    fput_flush_delayed();
    if (ok) EXPECT_EQ(sys_umount(U(MNT)), 0);
    // The super block, and its device reference, go with the deferred release.
    task_works_run();
    msleep(50);
    (void)sys_rmdir(U(MNT));
    ram_mtd_drop(&r);
  }
};

}  // namespace

SELFTEST(jffs2_gc, obsolete_block_is_erased_without_copying) {
  kernel_buffers g;
  static gc_mount m;
  if (!m.setup(__st, "gc-obsolete")) SELFTEST_SKIP("no memory for a test MTD device");
  jffs2_fs_info *c = mounted_info();
  ASSERT_TRUE(c != nullptr);
  // A file of more than a block, then a small one: the first blocks hold
  // nothing but the big file.
  ASSERT_TRUE(put("/gc-jffs2/big", 3 * ERASE / 2, 'b'));
  ASSERT_TRUE(put("/gc-jffs2/small", 100, 's'));
  erase_all_pending(c);
  EXPECT_EQ(sys_unlink(U("/gc-jffs2/big")), 0);
  fput_flush_delayed();
  // From here on: the deletion entry is written, the file's nodes are dirt.
  int writes = m.r.writes, erases = m.r.erases;
  for (int i = 0; i < 20; i++) (void)jffs2_garbage_collect_pass(c);
  erase_all_pending(c);
  EXPECT_TRUE(m.r.erases - erases > 0);
  // Each erased block got its clean marker, and nothing else was written.
  EXPECT_EQ(m.r.writes - writes, m.r.erases - erases);
  m.teardown(__st);
}

SELFTEST(jffs2_gc, deletion_entry_outlives_its_namesake) {
  kernel_buffers g;
  static gc_mount m;
  if (!m.setup(__st, "gc-deletion")) SELFTEST_SKIP("no memory for a test MTD device");
  jffs2_fs_info *c = mounted_info();
  ASSERT_TRUE(c != nullptr);
  path p;
  ASSERT_TRUE(kern_path(MNT, LOOKUP_FOLLOW, &p) == 0);
  jffs2_i *root = jffs2_inode_of(d_inode(p.dentry));
  path_put(&p);

  ASSERT_TRUE(put("/gc-jffs2/victim", 10, 'v'));
  // Fill on until the writing has moved two blocks on.
  jffs2_block *first = c->nextblock;
  ASSERT_TRUE(first != nullptr);
  ASSERT_TRUE(put("/gc-jffs2/filler1", ERASE, 'f'));
  EXPECT_EQ(sys_unlink(U("/gc-jffs2/victim")), 0);
  fput_flush_delayed();
  jffs2_dir_entry *del = deletion_entry(root, "victim");
  ASSERT_TRUE(del != nullptr);
  jffs2_block *second = &c->blocks[block_of(c, del->raw)];
  EXPECT_TRUE(second != first);
  ASSERT_TRUE(put("/gc-jffs2/filler2", ERASE, 'g'));
  ASSERT_TRUE(c->nextblock != second);

  // The old entry of the name is still in the first block: the deletion
  // entry is copied out of the second.
  EXPECT_TRUE(collect_block(c, second));
  del = deletion_entry(root, "victim");
  ASSERT_TRUE(del != nullptr);
  EXPECT_NE(block_of(c, del->raw), (u32)(second - c->blocks));

  // Once the first block is collected and erased, the deletion entry has
  // nothing left to hide and goes when its own block is collected.
  EXPECT_TRUE(collect_block(c, first));
  erase_all_pending(c);
  // The collector thread may have moved the entry on meanwhile (it runs
  // when free space is short): collect whichever block holds it now.
  for (int round = 0; round < 3 && (del = deletion_entry(root, "victim")) != nullptr; round++) {
    jffs2_block *third = &c->blocks[block_of(c, del->raw)];
    if (third == c->nextblock) ASSERT_TRUE(put("/gc-jffs2/filler3", ERASE, 'h'));
    ASSERT_TRUE(third != c->nextblock);
    EXPECT_TRUE(collect_block(c, third));
    erase_all_pending(c);
  }
  // Where the collector thread had already copied the name's older entry
  // out of the first block, the deletion entry rightly stays: the case's
  // premise no longer holds.
  if (deletion_entry(root, "victim") != nullptr) {
    m.teardown(__st);
    SELFTEST_SKIP("the collector thread moved the older entry of the name first");
  }
  // And the file stays deleted.
  EXPECT_EQ(sys_access(U("/gc-jffs2/victim"), 0), -ENOENT);
  m.teardown(__st);
}

SELFTEST(jffs2_gc, no_space_ends_the_thread_not_the_writers) {
  kernel_buffers g;
  static gc_mount m;
  if (!m.setup(__st, "gc-nospace")) SELFTEST_SKIP("no memory for a test MTD device");
  jffs2_fs_info *c = mounted_info();
  ASSERT_TRUE(c != nullptr);
  ASSERT_TRUE(put("/gc-jffs2/a", 100, 'a'));
  erase_all_pending(c);
  // Unchecked space that no inode accounts for: the check phase runs out
  // of inodes to check, and the thread's pass finds no space.
  constexpr u32 phantom = 4096;
  mutex_lock(&c->alloc_sem);
  c->free_size -= phantom;
  c->unchecked_size += phantom;
  c->check_ino = c->highest_ino + 1;
  mutex_unlock(&c->alloc_sem);
  jffs2_garbage_collect_trigger(c);
  for (int i = 0; i < 1000 && !c->gc_aborted; i++) msleep(10);
  EXPECT_TRUE(c->gc_aborted);
  mutex_lock(&c->alloc_sem);
  c->unchecked_size -= phantom;
  c->free_size += phantom;
  mutex_unlock(&c->alloc_sem);
  // The thread no longer runs, yet writers make their own room: what a
  // deleted file left is reclaimed by the next writer.
  ASSERT_TRUE(put("/gc-jffs2/big", 8 * ERASE, 'b'));
  EXPECT_EQ(sys_unlink(U("/gc-jffs2/big")), 0);
  fput_flush_delayed();
  EXPECT_TRUE(put("/gc-jffs2/big2", 8 * ERASE, 'c'));
  EXPECT_TRUE(c->gc_aborted);
  m.teardown(__st);
}
