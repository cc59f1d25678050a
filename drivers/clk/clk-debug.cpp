// The clock tree in debugfs: "clk" with the summary and dump files of the
// whole tree and of its orphans, and one directory of number files per
// clock. Clocks registered before the late start-up call get their
// directories then; later ones at registration.
#include <veska/debugfs.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/init.h>
#include <veska/seq_file.h>

#include "clk.h"

namespace {

// Prints the clock tree as an indented table or as nested JSON-like objects, and exposes single
// clocks as debugfs directories. Both printers walk a null-terminated array of list heads carried
// in the seq_file and recurse through each clock's children. Registration puts a clock on
// clk_debug_list, and the late init call makes directories for what has gathered there, then sets
// inited so that later registrations make their own. clk_debug_lock covers the list, the flag and
// the making and removal of directories.
DEFINE_MUTEX(clk_debug_lock);
LIST_HEAD(clk_debug_list);
dentry *rootdir;
bool inited;

// Indent and name field add up to 31 columns, so the numbers line up at each depth: level 2 gives
// 7 blanks and a 24-wide name. A longer name pushes its row to the right.
void summary_show_one(seq_file *s, clk_core *c, int level) {
  seq_printf(s, "%*s%-*s %11d %12d %11lu %10lu %-3d\n", level * 3 + 1, "", 30 - level * 3, c->name,
             (int)c->enable_count, (int)c->prepare_count, clk_core_get_rate_for_read(c),
             clk_core_get_accuracy_for_read(c), c->phase);
}

void summary_show_subtree(seq_file *s, clk_core *c, int level) {
  summary_show_one(s, c, level);
  clk_core *child;
  list_for_each_entry(child, &c->children, child_node) summary_show_subtree(s, child, level + 1);
}

// Leaves the object's brace open, so that dump_subtree can nest the children in it before closing
// it.
void dump_one(seq_file *s, clk_core *c) {
  seq_printf(s, "\"%s\": { ", c->name);
  seq_printf(s, "\"enable_count\": %d,", (int)c->enable_count);
  seq_printf(s, "\"prepare_count\": %d,", (int)c->prepare_count);
  seq_printf(s, "\"rate\": %lu,", clk_core_get_rate_for_read(c));
  seq_printf(s, "\"accuracy\": %lu,", clk_core_get_accuracy_for_read(c));
  seq_printf(s, "\"phase\": %d", c->phase);
}

// A child follows its parent's phase after a comma, as in "a": { ... "phase": 0,"b": { ... }}.
void dump_subtree(seq_file *s, clk_core *c) {
  dump_one(s, c);
  clk_core *child;
  list_for_each_entry(child, &c->children, child_node) {
    seq_printf(s, ",");
    dump_subtree(s, child);
  }
  seq_printf(s, "}");
}

// The inode's private pointer is the list array given at file creation; single_open hands it on to
// the show function as s->private_.
int open_with(file *f, int (*show)(seq_file *, void *), inode *ino) { return single_open(f, show, ino->i_private); }

int summary_open(inode *ino, file *f) { return open_with(f, clk_summary_show, ino); }
int dump_open(inode *ino, file *f) { return open_with(f, clk_dump_show, ino); }

constinit const file_operations summary_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = summary_open, .release = single_release};
constinit const file_operations dump_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = dump_open, .release = single_release};

int debug_create_one(clk_core *core, dentry *pdentry) {
  if (!pdentry) return -EINVAL;
  dentry *d = debugfs_create_dir(core->name, pdentry);
  if (IS_ERR_OR_NULL(d)) return -ENOMEM;
  // Set before debug_init runs, since clk_debugfs_add_file needs it to place a driver's extra
  // files.
  core->dentry_ = d;
  // The files point straight at the fields of the core, so the directory has to go before the core
  // is freed. The chain stops at the first failure.
  bool ok = !IS_ERR_OR_NULL(debugfs_create_ulong("clk_rate", 0444, d, &core->rate)) &&
            !IS_ERR_OR_NULL(debugfs_create_ulong("clk_accuracy", 0444, d, &core->accuracy)) &&
            !IS_ERR_OR_NULL(debugfs_create_u32("clk_phase", 0444, d, (u32 *)&core->phase)) &&
            !IS_ERR_OR_NULL(debugfs_create_x32("clk_flags", 0444, d, (u32 *)&core->flags)) &&
            !IS_ERR_OR_NULL(debugfs_create_u32("clk_prepare_count", 0444, d, &core->prepare_count)) &&
            !IS_ERR_OR_NULL(debugfs_create_u32("clk_enable_count", 0444, d, &core->enable_count)) &&
            !IS_ERR_OR_NULL(debugfs_create_u32("clk_notifier_count", 0444, d, &core->notifier_count));
  int ret = ok ? 0 : -ENOMEM;
  if (!ret && core->ops->debug_init) ret = core->ops->debug_init(core->hw, d);
  // A half-filled directory is removed whole, and the cleared pointer keeps clk_debug_unregister
  // from removing it again.
  if (ret) {
    debugfs_remove_recursive(d);
    core->dentry_ = nullptr;
  }
  return ret;
}

}  // namespace

// Lists of the top clocks the summary and dump files walk; the file's
// private pointer selects the whole tree or the orphans only.
list_head *const clk_all_lists[] = {&clk_root_list, &clk_orphan_list, nullptr};
// The closing nullptr ends the loops in the show functions.
list_head *const clk_orphan_lists[] = {&clk_orphan_list, nullptr};

int clk_summary_show(seq_file *s, void *) {
  list_head *const *lists = (list_head *const *)s->private_;
  seq_puts(s, "   clock                         enable_cnt  prepare_cnt        rate   accuracy   phase\n");
  seq_puts(s, "----------------------------------------------------------------------------------------\n");
  // Taken once for all lists, not per list: a clock moving from the orphans to the roots between
  // two walks would otherwise be missed.
  clk_prepare_guard g;
  for (; *lists; lists++) {
    clk_core *c;
    list_for_each_entry(c, *lists, child_node) summary_show_subtree(s, c, 0);
  }
  return 0;
}

int clk_dump_show(seq_file *s, void *) {
  list_head *const *lists = (list_head *const *)s->private_;
  // Shared by all lists, so that a comma also separates the last root from the first orphan.
  bool first = true;
  seq_printf(s, "{");
  clk_prepare_guard g;
  for (; *lists; lists++) {
    clk_core *c;
    list_for_each_entry(c, *lists, child_node) {
      if (!first) seq_printf(s, ",");
      first = false;
      dump_subtree(s, c);
    }
  }
  seq_printf(s, "}\n");
  return 0;
}

void clk_debug_register(clk_core *core) {
  mutex_guard g(&clk_debug_lock);
  list_add(&core->debug_node, &clk_debug_list);
  // The result is dropped on purpose: a clock works without its directory.
  if (inited) (void)debug_create_one(core, rootdir);
}

void clk_debug_unregister(clk_core *core) {
  mutex_guard g(&clk_debug_lock);
  list_del_init(&core->debug_node);
  if (core->dentry_) debugfs_remove_recursive(core->dentry_);
  core->dentry_ = nullptr;
}

dentry *clk_debugfs_add_file(clk_hw *hw, const char *name, u16 mode, void *data, const file_operations *fops) {
  // No directory exists before the late init call or after a failed creation; the caller then gets
  // nullptr.
  if (!hw->core->dentry_) return nullptr;
  return debugfs_create_file(name, mode, hw->core->dentry_, data, fops);
}

namespace {
int __init clk_debug_init() {
  rootdir = debugfs_create_dir("clk", nullptr);
  if (IS_ERR_OR_NULL(rootdir)) return -ENOMEM;
  if (IS_ERR_OR_NULL(debugfs_create_file("clk_summary", 0444, rootdir, (void *)clk_all_lists, &summary_fops)) ||
      IS_ERR_OR_NULL(debugfs_create_file("clk_dump", 0444, rootdir, (void *)clk_all_lists, &dump_fops)) ||
      IS_ERR_OR_NULL(
          debugfs_create_file("clk_orphan_summary", 0444, rootdir, (void *)clk_orphan_lists, &summary_fops)) ||
      IS_ERR_OR_NULL(debugfs_create_file("clk_orphan_dump", 0444, rootdir, (void *)clk_orphan_lists, &dump_fops)))
    return -ENOMEM;
  // The walk and the flag share one hold of the lock. A clock registering meanwhile is either on
  // the list already or finds inited set; split, it could get no directory or be tried twice.
  mutex_guard g(&clk_debug_lock);
  clk_core *core;
  list_for_each_entry(core, &clk_debug_list, debug_node) (void)debug_create_one(core, rootdir);
  inited = true;
  return 0;
}
}  // namespace
late_initcall(clk_debug_init);
