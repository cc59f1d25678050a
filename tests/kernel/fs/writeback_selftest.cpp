// Inode write-back from inside: the dirty lists' time order, the dirty-time
// rules, the flusher's delayed wake-up, sync of a super block through the
// flusher, expiry of timestamp-only inodes, the no-op device and work
// items for a device that is not registered.
#include <veska/backing-dev.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/jiffies.h>
#include <veska/mount.h>
#include <veska/rwsem.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/writeback.h>
#include <veska/device.h>
#include <veska/kthread.h>
#include <veska/sprintf.h>
#include <veska/sched.h>
#include <veska/workqueue.h>
#include "../../kernel/workqueue_internal.h"

namespace {

int inodes_written;
inode *written[16];
// How the worker that wrote the last inode described itself.
char writer_desc[24];
int count_write_inode(inode *ino, writeback_request *) {
  writer_desc[0] = '\0';
  if (current->task_flags & PF_WQ_WORKER) {
    worker *w = (worker *)kthread_data_of(current);
    if (w && w->has_desc) memcpy(writer_desc, w->description, sizeof writer_desc);
  }
  if (inodes_written < 16) written[inodes_written] = ino;
  inodes_written++;
  return 0;
}
bool was_written(inode *ino) {
  for (int i = 0; i < inodes_written && i < 16; i++)
    if (written[i] == ino) return true;
  return false;
}

// A ramfs instance whose inodes belong to a test device and whose inode
// writes are counted.
struct wb_fixture {
  backing_dev bdi;
  mnt *m = nullptr;
  super_block *sb = nullptr;
  super_operations sops;
  const super_operations *saved_sops = nullptr;
  void *saved_bdi = nullptr;
  inode *inodes[4] = {};
  bool ok = false;

  explicit wb_fixture(bool registered) {
    memset(&bdi, 0, sizeof bdi);
    inodes_written = 0;
    if (registered ? bdi_setup_and_register(&bdi, "wbtest") : bdi_init(&bdi)) return;
    file_system_type *type = get_fs_type("ramfs");
    if (!type) return;
    m = vfs_kern_mount(type, 0, "ramfs", nullptr);
    fs_type_put(type);
    if (IS_ERR(m)) {
      m = nullptr;
      return;
    }
    sb = m->mnt_sb;
    saved_sops = sb->s_op;
    saved_bdi = sb->s_bdi;
    sops = *saved_sops;
    sops.write_inode = count_write_inode;
    sb->s_op = &sops;
    sb->s_bdi = &bdi;
    for (inode *&ino : inodes) {
      ino = new_inode(sb);
      if (!ino) return;
      ino->i_mode = S_IFREG | 0644;
      hlist_add_fake(&ino->i_hash);  // write-back skips unhashed inodes
    }
    ok = true;
  }
  ~wb_fixture() {
    for (inode *ino : inodes) {
      if (!ino) continue;
      if (!list_empty(&ino->i_io_list)) inode_writeback_list_remove(ino);
      ino->i_state &= ~ISTATE_DIRTY_ALL;
      iput(ino);
    }
    if (sb) {
      sb->s_op = saved_sops;
      sb->s_bdi = saved_bdi;
    }
    if (m) kern_unmount(m);
    (void)cancel_delayed_work_sync(&bdi.wb.dwork);
    bdi_destroy(&bdi);
  }
  list_head *pos(inode *ino) { return &ino->i_io_list; }
};

// Restores a vm setting when the case ends.
struct setting_scope {
  unsigned *var;
  unsigned saved;
  setting_scope(unsigned *v, unsigned value) : var(v), saved(*v) { *v = value; }
  ~setting_scope() { *var = saved; }
};

}  // namespace

SELFTEST(writeback, dirty_lists_keep_time_order) {
  setting_scope period(&dirty_writeback_interval, 0);
  wb_fixture fx(true);
  ASSERT_TRUE(fx.ok);
  inode *a = fx.inodes[0], *b = fx.inodes[1];
  mark_inode_dirty(a);
  unsigned long when = a->dirtied_when;
  mark_inode_dirty(b);
  EXPECT_TRUE(test_bit(WB_has_dirty_io, &fx.bdi.wb.state));
  // Newest at the head: b, then a.
  EXPECT_TRUE(fx.bdi.wb.b_dirty.next == fx.pos(b) && fx.pos(b)->next == fx.pos(a));
  mark_inode_dirty(a);
  EXPECT_TRUE(fx.bdi.wb.b_dirty.next == fx.pos(b) && fx.pos(b)->next == fx.pos(a));
  EXPECT_EQ(a->dirtied_when, when);
  // With no period, no wake-up was scheduled.
  EXPECT_FALSE(delayed_work_pending(&fx.bdi.wb.dwork));
}

SELFTEST(writeback, dirty_time_rules) {
  setting_scope period(&dirty_writeback_interval, 0);
  wb_fixture fx(true);
  ASSERT_TRUE(fx.ok);
  inode *a = fx.inodes[0], *c = fx.inodes[1];
  mark_inode_dirty_sync(a);
  __mark_inode_dirty(a, (int)ISTATE_DIRTY_TIME);
  EXPECT_EQ(a->i_state & ISTATE_DIRTY_ALL, ISTATE_DIRTY_SYNC);
  __mark_inode_dirty(c, (int)ISTATE_DIRTY_TIME);
  EXPECT_EQ(c->i_state & ISTATE_DIRTY_ALL, ISTATE_DIRTY_TIME);
  EXPECT_TRUE(fx.bdi.wb.b_dirty_time.next == fx.pos(c));
  mark_inode_dirty_sync(c);
  EXPECT_EQ(c->i_state & ISTATE_DIRTY_ALL, ISTATE_DIRTY_SYNC);
}

SELFTEST(writeback, first_dirty_inode_schedules_the_flusher) {
  setting_scope period(&dirty_writeback_interval, 500);
  wb_fixture fx(true);
  ASSERT_TRUE(fx.ok);
  EXPECT_FALSE(delayed_work_pending(&fx.bdi.wb.dwork));
  mark_inode_dirty(fx.inodes[0]);
  EXPECT_TRUE(delayed_work_pending(&fx.bdi.wb.dwork));
  (void)cancel_delayed_work_sync(&fx.bdi.wb.dwork);
}

SELFTEST(writeback, sync_writes_every_inode_and_waits) {
  setting_scope period(&dirty_writeback_interval, 0);
  wb_fixture fx(true);
  ASSERT_TRUE(fx.ok);
  for (inode *ino : fx.inodes) mark_inode_dirty(ino);
  // A timestamp-only inode goes out with sync too.
  inode *t = fx.inodes[3];
  t->i_state &= ~ISTATE_DIRTY_ALL;
  inode_writeback_list_remove(t);
  __mark_inode_dirty(t, (int)ISTATE_DIRTY_TIME);
  down_read(&fx.sb->s_umount);
  sync_inodes_sb(fx.sb);
  up_read(&fx.sb->s_umount);
  // The timestamp-only one is written once more as dirty for sync: its
  // times go out now.
  bool clean = true;
  for (inode *ino : fx.inodes) clean &= was_written(ino) && !(ino->i_state & ISTATE_DIRTY_ALL) && list_empty(&ino->i_io_list);
  EXPECT_TRUE(clean);
  EXPECT_FALSE(test_bit(WB_has_dirty_io, &fx.bdi.wb.state));
  // The flusher wrote them, described after its device.
  char want[24];
  snprintf(want, sizeof want, "flush-%s", dev_name(fx.bdi.dev));
  EXPECT_STREQ(writer_desc, want);
}

SELFTEST(writeback, timestamp_only_inodes_expire) {
  setting_scope period(&dirty_writeback_interval, 0);
  wb_fixture fx(true);
  ASSERT_TRUE(fx.ok);
  inode *old = fx.inodes[0], *young = fx.inodes[1], *dirty = fx.inodes[2];
  __mark_inode_dirty(old, (int)ISTATE_DIRTY_TIME);
  old->dirtied_when = old->dirtied_time_when = jiffies - ((unsigned long)dirtytime_expire_interval + 1) * HZ;
  __mark_inode_dirty(young, (int)ISTATE_DIRTY_TIME);
  mark_inode_dirty(dirty);
  down_read(&fx.sb->s_umount);
  writeback_inodes_sb(fx.sb, WB_REASON_PERIODIC);
  up_read(&fx.sb->s_umount);
  // The expired one and the fully dirty one went out; the young one waits.
  EXPECT_TRUE(was_written(old) && was_written(dirty) && !was_written(young));
  EXPECT_FALSE(dirty->i_state & ISTATE_DIRTY_ALL);
  EXPECT_EQ(young->i_state & ISTATE_DIRTY_ALL, ISTATE_DIRTY_TIME);
  EXPECT_TRUE(fx.bdi.wb.b_dirty_time.next == fx.pos(young));
}

SELFTEST(writeback, noop_and_unregistered_devices_return_at_once) {
  setting_scope period(&dirty_writeback_interval, 0);
  {
    wb_fixture fx(true);
    ASSERT_TRUE(fx.ok);
    mark_inode_dirty(fx.inodes[0]);
    fx.sb->s_bdi = &noop_backing_dev_info;
    down_read(&fx.sb->s_umount);
    sync_inodes_sb(fx.sb);
    writeback_inodes_sb(fx.sb, WB_REASON_SYNC);
    up_read(&fx.sb->s_umount);
    fx.sb->s_bdi = &fx.bdi;
    EXPECT_EQ(inodes_written, 0);
  }
  {
    // Not registered: the work item is dropped and the waiter goes on.
    wb_fixture fx(false);
    ASSERT_TRUE(fx.ok);
    set_bit(WB_has_dirty_io, &fx.bdi.wb.state);
    down_read(&fx.sb->s_umount);
    writeback_inodes_sb_nr(fx.sb, 16, WB_REASON_SYNC);
    up_read(&fx.sb->s_umount);
    EXPECT_TRUE(list_empty(&fx.bdi.wb.work_list));
    wb_queue_writeback_pages(&fx.bdi.wb, 16, true, WB_REASON_BACKGROUND);
    EXPECT_TRUE(list_empty(&fx.bdi.wb.work_list));
    clear_bit(WB_has_dirty_io, &fx.bdi.wb.state);
  }
}

SELFTEST(writeback, write_inode_now_writes_and_cleans) {
  setting_scope period(&dirty_writeback_interval, 0);
  wb_fixture fx(true);
  ASSERT_TRUE(fx.ok);
  inode *a = fx.inodes[0];
  mark_inode_dirty_sync(a);
  EXPECT_EQ(write_inode_now(a, 1), 0);
  EXPECT_EQ(inodes_written, 1);
  EXPECT_TRUE(!(a->i_state & ISTATE_DIRTY_ALL) && list_empty(&a->i_io_list));
  // Clean: nothing to write.
  EXPECT_EQ(write_inode_now(a, 1), 0);
  EXPECT_EQ(inodes_written, 1);
}
