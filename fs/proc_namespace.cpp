// The mount listings of a process: /proc/<pid>/mounts, mountinfo and
// mountstats, its mount namespace as seen from its root directory. The
// list is walked under mount_tree_sem held shared; across reads the place
// is cached and kept as long as the namespace's event value is unchanged.
#include <veska/err.h>
#include <veska/fs.h>
#include <veska/fs_struct.h>
#include <veska/mount.h>
#include <veska/nsproxy.h>
#include <veska/poll.h>
#include <veska/proc_fs.h>
#include <veska/rwsem.h>
#include <veska/sched.h>
#include <veska/seq_file.h>

namespace {

// Prints one line per mount of a task's namespace, in one of three formats that share the same
// open, iteration and release code. Open takes references to the namespace and root directory of
// the task and stores them here with the line printer, after which the task itself is no longer
// needed. Each buffer fill then runs start, show and next under mount_tree_sem, and stop releases
// it. Release drops the two references. Poll reports changes by comparing the namespace's event
// value with a mark kept in the seq file.
struct proc_mounts_state {
  mnt_namespace *ns;
  path root;
  int (*show)(seq_file *m, mnt *mn);
  // May be null, meaning that the list ended at cached_index. It may be followed only while
  // cached_event equals the namespace's event value.
  list_head *cached_mount;
  u64 cached_event;
  loff_t cached_index;
};

// Characters written as octal escapes so that names cannot break the fields or lines apart: "/my
// disk" becomes "/my\040disk". The backslash is included so that a reader can undo the escaping
// without ambiguity.
const char ESCAPED[] = " \t\n\\";

proc_mounts_state *state_of(seq_file *m) { return (proc_mounts_state *)m->private_; }

// Takes the semaphore even when it returns null, because the seq file calls stop after every
// start.
void *mounts_seq_start(seq_file *m, loff_t *pos) {
  proc_mounts_state *p = state_of(m);
  down_read(&mount_tree_sem);
  // An unchanged event value means the list is as it was, so the cached node is still on it. After
  // a change the node may be gone and must not be touched.
  if (p->cached_event == p->ns->event) {
    if (*pos == p->cached_index) return p->cached_mount;
    // The reader moved on by one record since the last fill. seq_list_next also increments
    // cached_index, so 4 becomes 5 and matches *pos again.
    if (*pos == p->cached_index + 1) {
      p->cached_mount = seq_list_next(p->cached_mount, &p->ns->list, &p->cached_index);
      return p->cached_mount;
    }
  }
  p->cached_event = p->ns->event;
  // Without a usable cache, the list is walked from its head to *pos, and the place is remembered
  // under the current event value.
  p->cached_mount = seq_list_start(&p->ns->list, *pos);
  p->cached_index = *pos;
  return p->cached_mount;
}

void *mounts_seq_next(seq_file *m, void *v, loff_t *pos) {
  proc_mounts_state *p = state_of(m);
  // Also caches the null at the end: with 3 mounts, the place becomes index 3 with no node, and
  // the next read finds the end without walking the list.
  p->cached_mount = seq_list_next(v, &p->ns->list, pos);
  p->cached_index = *pos;
  return p->cached_mount;
}

void mounts_seq_stop(seq_file *, void *) { up_read(&mount_tree_sem); }

int mounts_seq_show(seq_file *m, void *v) {
  mnt *mn = list_entry((list_head *)v, mnt, mnt_list);
  return state_of(m)->show(m, mn);
}

constinit const seq_operations mounts_seq_ops = {
    .start = mounts_seq_start,
    .stop = mounts_seq_stop,
    .next = mounts_seq_next,
    .show = mounts_seq_show,
};

void mount_type_show(seq_file *m, super_block *sb) {
  seq_escape(m, sb->s_type->name, ESCAPED);
  // Gives names such as "fuse.sshfs"; an empty subtype adds no dot.
  if (sb->s_subtype && sb->s_subtype[0]) {
    seq_putc(m, '.');
    seq_escape(m, sb->s_subtype, ESCAPED);
  }
}

void mount_sb_opts_show(seq_file *m, super_block *sb) {
  static constexpr struct {
    // Each text starts with a comma because it is appended to the "ro" or "rw" that the callers
    // print first.
    unsigned long flag;
    const char *text;
  } names[] = {{MS_SYNCHRONOUS, ",sync"}, {MS_DIRSYNC, ",dirsync"}, {MS_MANDLOCK, ",mand"}, {MS_LAZYTIME, ",lazytime"}};
  for (const auto &n : names)
    if (sb->s_flags & n.flag) seq_puts(m, n.text);
}

// These flags belong to the single mount, not to the file system, so two mounts of one file system
// can differ here.
void mount_flags_show(seq_file *m, mnt *mn) {
  static constexpr struct {
    int flag;
    const char *text;
  } names[] = {{MF_NOSUID, ",nosuid"},   {MF_NODEV, ",nodev"},           {MF_NOEXEC, ",noexec"},
               {MF_NOATIME, ",noatime"}, {MF_NODIRATIME, ",nodiratime"}, {MF_RELATIME, ",relatime"}};
  for (const auto &n : names)
    if (mn->mnt_flags & n.flag) seq_puts(m, n.text);
}

// The device field: the file system's own printer, the device name, or
// "none" (or, for mountstats, "no device").
int mount_devname_show(seq_file *m, mnt *mn, const char *prefix, const char *missing) {
  super_block *sb = mn->mnt_sb;
  if (sb->s_op->show_devname) {
    seq_puts(m, prefix);
    return sb->s_op->show_devname(m, mn->mnt_root);
  }
  if (!mn->mnt_devname) {
    // Replaces the prefix as well as the name, so mountstats prints "no device" and not "device no
    // device".
    seq_puts(m, missing);
    return 0;
  }
  seq_puts(m, prefix);
  seq_escape(m, mn->mnt_devname, ESCAPED);
  return 0;
}

// Produces lines such as "/dev/sda1 /home ext4 rw,noatime 0 0".
int mounts_line_show(seq_file *m, mnt *mn) {
  super_block *sb = mn->mnt_sb;
  int err = mount_devname_show(m, mn, "", "none");
  if (err) return err;
  seq_putc(m, ' ');
  path p = {mn, mn->mnt_root};
  err = seq_path_from_root(m, &p, &state_of(m)->root, ESCAPED);
  // A nonzero result makes the seq file discard what this record has written so far. A positive
  // one skips just this mount, while a negative one is an error for the reader.
  if (err) return err;
  seq_putc(m, ' ');
  mount_type_show(m, sb);
  seq_puts(m, __mnt_is_readonly(mn) ? " ro" : " rw");
  mount_sb_opts_show(m, sb);
  mount_flags_show(m, mn);
  if (sb->s_op->show_options) err = sb->s_op->show_options(m, mn->mnt_root);
  // The two zeros fill the dump and pass fields of the fstab format, which programs parsing this
  // file expect.
  seq_puts(m, " 0 0\n");
  return err;
}

// Produces lines such as "36 35 8:1 / /mnt rw,noatime shared:5 - ext4 /dev/sda1 rw".
int mountinfo_line_show(seq_file *m, mnt *mn) {
  super_block *sb = mn->mnt_sb;
  proc_mounts_state *st = state_of(m);
  seq_printf(m, "%i %i %u:%u ", mn->mnt_id, mn->mnt_parent->mnt_id, MAJOR(sb->s_dev), MINOR(sb->s_dev));
  int err;
  if (sb->s_op->show_path) {
    err = sb->s_op->show_path(m, mn->mnt_root);
    if (err) return err;
  } else {
    seq_dentry(m, mn->mnt_root, ESCAPED);
  }
  seq_putc(m, ' ');
  path p = {mn, mn->mnt_root};
  err = seq_path_from_root(m, &p, &st->root, ESCAPED);
  if (err) return err;
  // The mount's own read-only flag; the file system's flag is printed after the separator. A
  // read-only bind mount of a writable file system shows "ro" here and "rw" there.
  seq_puts(m, (mn->mnt_flags & MF_READONLY) ? " ro" : " rw");
  mount_flags_show(m, mn);
  if (mnt_is_shared(mn)) seq_printf(m, " shared:%i", mn->mnt_group_id);
  if (mn->mnt_master) {
    int master = mn->mnt_master->mnt_group_id;
    int dom = propagation_dominating_id(mn, &st->root);
    seq_printf(m, " master:%i", master);
    // Printed only when it adds information: master 7 with dominating group 3 gives "master:7
    // propagate_from:3", while 0 or 7 gives just "master:7".
    if (dom && dom != master) seq_printf(m, " propagate_from:%i", dom);
  }
  if (mn->mnt_flags & MF_UNBINDABLE) seq_puts(m, " unbindable");
  // The number of propagation fields before this varies, so parsers need the lone dash to find
  // where the fixed fields resume.
  seq_puts(m, " - ");
  mount_type_show(m, sb);
  seq_putc(m, ' ');
  err = mount_devname_show(m, mn, "", "none");
  if (err) return err;
  seq_puts(m, (sb->s_flags & MS_RDONLY) ? " ro" : " rw");
  mount_sb_opts_show(m, sb);
  if (sb->s_op->show_options) err = sb->s_op->show_options(m, mn->mnt_root);
  seq_putc(m, '\n');
  return err;
}

int mountstats_line_show(seq_file *m, mnt *mn) {
  super_block *sb = mn->mnt_sb;
  int err = mount_devname_show(m, mn, "device ", "no device");
  if (err) return err;
  seq_puts(m, " mounted on ");
  path p = {mn, mn->mnt_root};
  err = seq_path_from_root(m, &p, &state_of(m)->root, ESCAPED);
  if (err) return err;
  seq_puts(m, " with fstype ");
  mount_type_show(m, sb);
  if (sb->s_op->show_stats) {
    seq_putc(m, ' ');
    err = sb->s_op->show_stats(m, mn->mnt_root);
  }
  seq_putc(m, '\n');
  return err;
}

int mounts_file_open_common(inode *ino, file *f, int (*show)(seq_file *, mnt *)) {
  task_struct *task = proc_inode_task(ino);
  if (!task) return -EINVAL;
  mnt_namespace *ns = nullptr;
  path root;
  int err = 0;
  {
    // The lock keeps nsproxy and fs in place until references to both the namespace and the root
    // are held. On either error path no reference has been taken, so the early return below has
    // nothing to drop.
    spin_lock_guard g(&task->alloc_lock);
    nsproxy *set = task->nsproxy;
    if (!set || !set->mnt_ns) {
      err = -EINVAL;
    } else if (!task->fs) {
      err = -ENOENT;
    } else {
      ns = set->mnt_ns;
      mnt_ns_get(ns);
      fs_get_root(task->fs, &root);
    }
  }
  put_task_struct(task);
  if (err) return err;
  proc_mounts_state *p = (proc_mounts_state *)__seq_open_private(f, &mounts_seq_ops, sizeof(*p));
  if (!p) {
    // Release does not run for a failed open, so both references are dropped here.
    path_put(&root);
    mnt_ns_put(ns);
    return -ENOMEM;
  }
  ((seq_file *)f->private_data)->poll_mark = (int)ns->event;
  p->ns = ns;
  p->root = root;
  p->show = show;
  // A value the event counter is not expected to hold, which forces the first start to walk the
  // list. With the zeroed state left as it was, position 0 could match the null cached mount and
  // the file would look empty.
  p->cached_event = ~0ull;
  return 0;
}

int mounts_file_open(inode *ino, file *f) { return mounts_file_open_common(ino, f, mounts_line_show); }
int mountinfo_file_open(inode *ino, file *f) { return mounts_file_open_common(ino, f, mountinfo_line_show); }
int mountstats_file_open(inode *ino, file *f) { return mounts_file_open_common(ino, f, mountstats_line_show); }

int mounts_file_release(inode *ino, file *f) {
  proc_mounts_state *p = state_of((seq_file *)f->private_data);
  // The references are stored in the private state, so they must be dropped before
  // seq_release_private frees it.
  path_put(&p->root);
  mnt_ns_put(p->ns);
  return seq_release_private(ino, f);
}

unsigned int mounts_file_poll(file *f, poll_table *pt) {
  seq_file *m = (seq_file *)f->private_data;
  mnt_namespace *ns = state_of(m)->ns;
  // Registers the waiter before the event value is read, so a change right after the comparison
  // still wakes it.
  poll_wait(f, &ns->poll, pt);
  unsigned int res = 0x1 | 0x40;
  // Both sides are cut to int, the width of the mark. Moving the mark forward means that a change
  // is reported once per open file, and the extra bits stay clear until the next one.
  if (m->poll_mark != (int)ns->event) {
    m->poll_mark = (int)ns->event;
    res |= 0x8 | 0x2;
  }
  return res;
}

}  // namespace

constinit const file_operations proc_mounts_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = mounts_file_poll,
    .open = mounts_file_open,
    .release = mounts_file_release,
};
constinit const file_operations proc_mountinfo_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = mounts_file_poll,
    .open = mountinfo_file_open,
    .release = mounts_file_release,
};
// Has no poll handler, unlike the two tables above.
constinit const file_operations proc_mountstats_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = mountstats_file_open,
    .release = mounts_file_release,
};
