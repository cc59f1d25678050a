// The notification core through a recording backend: ignored masks and
// modify events, duplicate marks, the queue limit and its overflow event,
// children's events and the lazily cleared parent-watched flag, cookies,
// and the fdinfo line of an inotify watch.
#include <veska/fsnotify.h>
#include <veska/err.h>
#include <veska/namei_ops.h>
#include <veska/file.h>
#include <veska/namei.h>
#include <veska/selftest.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/string.h>
#include "vfs_test.h"

namespace {

// Runs the notification core against a backend that counts deliveries and keeps the last one in a
// single shared record, so a suppressed event shows up as an unchanged count. The delivery tests
// attach a mark through a helper, clear the record, send events by hand and compare. The queue
// test skips delivery and works on a group's event list directly, while the last test compares the
// text an inotify descriptor prints about its watch. Where a test marks an inode, it destroys the
// group before letting go of the path that pins that inode.
struct recorded {
  int calls;
  u32 mask;
  char name[16];
};
recorded rec;

// The name can be null, as in the events sent to the inode itself, and is then stored as an empty
// string. Longer names are cut to 15 characters and a terminator.
int record_deliver(fsn_group *, inode *, fsn_mark *, fsn_mark *, u32 mask, const void *, int,
                   const unsigned char *name, u32) {
  rec.calls++;
  rec.mask = mask;
  strscpy(rec.name, name ? (const char *)name : "", sizeof rec.name);
  return 0;
}
// Events of these groups must come from kmalloc, since this hands them to kfree.
void release_event(fsn_group *, fsn_event *e) { kfree(e); }
const fsn_ops record_ops = {.deliver = record_deliver, .release_event = release_event};

void free_mark(fsn_mark *m) { kfree(m); }

// A mark of `group` on `ino` with the given mask; null on failure.
fsn_mark *attach(fsn_group *group, inode *ino, u32 mask, int *err) {
  auto *m = static_cast<fsn_mark *>(kmalloc(sizeof(fsn_mark), GFP_KERNEL));
  if (!m) return nullptr;
  fsnotify_mark_setup(m, free_mark);
  m->mask = mask;
  mutex_lock(&group->mark_mutex);
  *err = fsnotify_mark_attach(m, group, ino, nullptr, false);
  mutex_unlock(&group->mark_mutex);
  // The callers go on using the mark after this put, so they rely on the attachment holding a
  // reference of its own. The returned pointer is borrowed and lasts only until the mark is
  // removed or its group destroyed.
  fsnotify_mark_put(m);  // the set-up reference
  return *err ? nullptr : m;
}

// On success the caller owns the path reference and must drop it with path_put. The inode is
// borrowed from that path and must not be used after the put.
inode *inode_of(const char *name, path *p) {
  if (kern_path(name, 0, p)) return nullptr;
  return p->dentry->d_inode;
}

}  // namespace

SELFTEST(fsnotify, ignored_mask_and_duplicates) {
  kernel_buffers g;
  vfs_scratch s("fsn_ign");
  ASSERT_TRUE(s.ok);
  ASSERT_TRUE(make_file(s.p("f"), "") == 0);
  path p;
  inode *ino = inode_of(s.p("f"), &p);
  ASSERT_TRUE(ino != nullptr);
  fsn_group *group = fsnotify_group_alloc(&record_ops);
  ASSERT_TRUE(!IS_ERR(group));
  int err;
  fsn_mark *m = attach(group, ino, FSN_ATTRIB, &err);
  ASSERT_TRUE(m != nullptr);
  EXPECT_EQ(ino->i_fsnotify_mask, FSN_ATTRIB);
  // A second mark of the same group: refused, the inode's mask unchanged.
  EXPECT_TRUE(attach(group, ino, FSN_ACCESS, &err) == nullptr);
  EXPECT_EQ(err, -EEXIST);
  EXPECT_EQ(ino->i_fsnotify_mask, FSN_ATTRIB);

  rec = {};
  m->ignored_mask = FSN_ATTRIB;
  EXPECT_EQ(fsnotify(ino, FSN_ATTRIB, ino, FSN_EVENT_INODE, nullptr, 0), 0);
  EXPECT_EQ(rec.calls, 0);  // silenced
  // A modify event clears the ignored mask even though the mark does not want it.
  EXPECT_EQ(fsnotify(ino, FSN_MODIFY, ino, FSN_EVENT_INODE, nullptr, 0), 0);
  EXPECT_EQ(m->ignored_mask, 0u);
  EXPECT_EQ(rec.calls, 0);
  EXPECT_EQ(fsnotify(ino, FSN_ATTRIB, ino, FSN_EVENT_INODE, nullptr, 0), 0);
  EXPECT_EQ(rec.calls, 1);
  // Unless the mark says the ignored mask survives.
  m->ignored_mask = FSN_ATTRIB;
  m->flags |= FSN_MARK_IGNORED_SURVIVES;
  (void)fsnotify(ino, FSN_MODIFY, ino, FSN_EVENT_INODE, nullptr, 0);
  EXPECT_EQ(m->ignored_mask, FSN_ATTRIB);

  // Destroying the group detaches its mark, which empties the inode's list and brings its combined
  // mask back to 0. Both are read through the inode, so the path is put only afterwards.
  fsnotify_group_destroy(group);
  EXPECT_EQ(ino->i_fsnotify_mask, 0u);
  EXPECT_TRUE(hlist_empty(&ino->i_fsnotify_marks));
  path_put(&p);
  (void)sys_unlink(U(s.p("f")));
  (void)sys_rmdir(U(s.base));
}

SELFTEST(fsnotify, queue_limit_and_overflow) {
  fsn_group *group = fsnotify_group_alloc(&record_ops);
  ASSERT_TRUE(!IS_ERR(group));
  auto *ov = static_cast<fsn_event *>(kmalloc(sizeof(fsn_event), GFP_KERNEL));
  ASSERT_TRUE(ov != nullptr);
  fsnotify_event_init(ov, nullptr, FSN_Q_OVERFLOW);
  group->overflow_event = ov;
  // With a limit of 2, events 0 and 1 of a round are queued, event 2 is refused and brings in the
  // overflow event, and events 3 and 4 are refused with it already there. That makes a length of 3
  // each round, and 4 queued and 6 refused over both.
  group->max_events = 2;
  int queued = 0, refused = 0;
  for (int round = 0; round < 2; round++) {
    for (u32 i = 0; i < 5; i++) {
      auto *e = static_cast<fsn_event *>(kmalloc(sizeof(fsn_event), GFP_KERNEL));
      ASSERT_TRUE(e != nullptr);
      // A different bit for each event lets the head check below tell the first one from the rest.
      fsnotify_event_init(e, nullptr, 1u << i);
      if (fsnotify_queue_event(group, e, nullptr) == 0) {
        queued++;
      } else {
        refused++;
        // A refused event still belongs to the caller, which has to free it.
        fsnotify_event_free(group, e);
      }
    }
    EXPECT_EQ(group->q_len, 3u);
    mutex_lock(&group->notification_mutex);
    fsn_event *last = list_entry(group->notification_list.prev, fsn_event, list);
    EXPECT_TRUE(last == ov);
    EXPECT_EQ(fsnotify_queue_head(group)->mask, FSN_ACCESS);
    mutex_unlock(&group->notification_mutex);
    fsnotify_queue_flush(group);  // the overflow event can be queued again
    // An empty link shows that the overflow event is off the list. It must survive the flush
    // unfreed, because the second round queues the same object.
    EXPECT_TRUE(list_empty(&ov->list));
  }
  EXPECT_EQ(queued, 4);
  EXPECT_EQ(refused, 6);
  // After shutdown nothing more is queued, not even the overflow event.
  fsnotify_group_shutdown(group);
  auto *late = static_cast<fsn_event *>(kmalloc(sizeof(fsn_event), GFP_KERNEL));
  ASSERT_TRUE(late != nullptr);
  fsnotify_event_init(late, nullptr, FSN_ACCESS);
  // The loop above counts any nonzero result as a refusal; here the exact value is checked, and
  // the event is again the caller's to free.
  EXPECT_EQ(fsnotify_queue_event(group, late, nullptr), 2);
  EXPECT_EQ(group->q_len, 0u);
  fsnotify_event_free(group, late);
  fsnotify_group_destroy(group);
}

SELFTEST(fsnotify, child_events_and_stale_flags) {
  kernel_buffers g;
  vfs_scratch s("fsn_child");
  ASSERT_TRUE(s.ok);
  ASSERT_TRUE(make_file(s.p("c"), "") == 0);
  path dp, cp;
  inode *dir = inode_of(s.base, &dp);
  ASSERT_TRUE(dir != nullptr);
  // The child is looked up before the mark is attached, so its dentry already exists when the
  // watched flag is expected on it.
  ASSERT_TRUE(inode_of(s.p("c"), &cp) != nullptr);
  fsn_group *group = fsnotify_group_alloc(&record_ops);
  ASSERT_TRUE(!IS_ERR(group));
  int err;
  fsn_mark *m = attach(group, dir, FSN_ATTRIB | FSN_EVENT_ON_CHILD, &err);
  ASSERT_TRUE(m != nullptr);
  EXPECT_TRUE(cp.dentry->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED);
  rec = {};
  // Only the child's dentry is passed. The parent comes from it, and the delivery carries the
  // child's name and the added on-child bit.
  EXPECT_EQ(__fsnotify_parent(nullptr, cp.dentry, FSN_ATTRIB), 0);
  EXPECT_EQ(rec.calls, 1);
  EXPECT_EQ(rec.mask, FSN_ATTRIB | FSN_EVENT_ON_CHILD);
  EXPECT_STREQ(rec.name, "c");
  // Once the watch is gone the child's flag is stale; the next event clears it.
  fsnotify_mark_remove(m, group);
  EXPECT_TRUE(cp.dentry->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED);
  EXPECT_EQ(__fsnotify_parent(nullptr, cp.dentry, FSN_ATTRIB), 0);
  EXPECT_EQ(rec.calls, 1);
  EXPECT_FALSE(cp.dentry->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED);
  fsnotify_group_destroy(group);
  path_put(&cp);
  path_put(&dp);
  (void)sys_unlink(U(s.p("c")));
  (void)sys_rmdir(U(s.base));
}

SELFTEST(fsnotify, cookies_increase) {
  // Declarators are initialised left to right, so a is the earlier cookie. The difference of
  // exactly 1 holds only if nothing else takes a cookie in between.
  u32 a = fsnotify_get_cookie(), b = fsnotify_get_cookie();
  EXPECT_TRUE(a != 0);
  EXPECT_EQ(b, a + 1);
}

SELFTEST(fsnotify, inotify_fdinfo_line) {
  kernel_buffers g;
  vfs_scratch s("fsn_fdinfo");
  ASSERT_TRUE(s.ok);
  long fd = sys_inotify_init1(0);
  ASSERT_TRUE(fd >= 0);
  EXPECT_EQ(sys_inotify_add_watch((int)fd, U(s.base), FSN_MODIFY), 1);
  char text[160], want[160];
  text[0] = 0;
  file *f = fget((unsigned)fd);
  ASSERT_TRUE(f != nullptr);
  seq_file m = {};
  m.buf = text;
  // The seq_file is built by hand around the local buffer. Its size is one less than the buffer's,
  // which leaves room for the terminator written at m.count.
  m.size = sizeof text - 1;
  f->f_op->show_fdinfo(&m, f);
  text[m.count] = 0;
  fput(f);
  path p;
  ASSERT_TRUE(kern_path(s.base, 0, &p) == 0);
  // The first watch of a new instance has descriptor 1, and FSN_MODIFY prints as 2 in hex. The
  // space before the newline is part of the expected text.
  snprintf(want, sizeof want, "inotify wd:1 ino:%lx sdev:%x mask:2 ignored_mask:0 \n", p.dentry->d_inode->i_ino,
           (unsigned)p.dentry->d_sb->s_dev);
  path_put(&p);
  EXPECT_STREQ(text, want);
  (void)sys_close((unsigned)fd);
  (void)sys_rmdir(U(s.base));
}
