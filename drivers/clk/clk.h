// The framework's own records: the core of a registered clock and the
// consumer handle. Shared by the core, the lookup table, the providers and
// the debugfs view.
#pragma once
#include <veska/clk-provider.h>
#include <veska/kref.h>
#include <veska/list.h>

struct module;

struct clk_core {
  const char *name;
  const clk_ops *ops;
  clk_hw *hw;
  module *owner;
  clk_core *parent;
  const char **parent_names;
  clk_core **parents;  // cache, indexed like parent_names; made on first need
  u8 num_parents;
  u8 new_parent_index;
  unsigned long rate;
  unsigned long req_rate;
  unsigned long new_rate;
  clk_core *new_parent;
  clk_core *new_child;
  unsigned long flags;
  bool orphan;
  unsigned int enable_count;
  unsigned int prepare_count;
  unsigned long min_rate;
  unsigned long max_rate;
  unsigned long accuracy;
  int phase;
  // Children, and this clock's link in its parent's children or in the
  // root or orphan list: changed under the prepare lock and, because
  // clk_enable walks upwards, the enable lock too.
  list_head children;
  list_head child_node;
  list_head clks;  // handles, under the prepare lock
  unsigned int notifier_count;
  dentry *dentry_;
  list_head debug_node;
  kref ref;
};

struct clk {
  clk_core *core;
  const char *dev_id;
  const char *con_id;
  unsigned long min_rate;
  unsigned long max_rate;
  list_head clks_node;
};

// The prepare lock: a mutex its holder may take again.
void clk_prepare_lock();
void clk_prepare_unlock();
struct [[nodiscard]] clk_prepare_guard {
  clk_prepare_guard() { clk_prepare_lock(); }
  ~clk_prepare_guard() { clk_prepare_unlock(); }
  clk_prepare_guard(const clk_prepare_guard &) = delete;
  clk_prepare_guard &operator=(const clk_prepare_guard &) = delete;
};

extern list_head clk_root_list;
extern list_head clk_orphan_list;

unsigned long clk_core_get_rate_nolock(clk_core *core);
unsigned long clk_core_get_accuracy_nolock(clk_core *core);
unsigned long clk_core_get_rate_for_read(clk_core *core);
unsigned long clk_core_get_accuracy_for_read(clk_core *core);

struct seq_file;
// The summary and dump files' contents; the seq_file's private pointer is
// one of the two none-terminated arrays of top-clock lists.
int clk_summary_show(seq_file *s, void *v);
// Turns off the clocks nobody prepared or enabled; a late initcall.
int clk_disable_unused();
int clk_dump_show(seq_file *s, void *v);
extern list_head *const clk_all_lists[];
extern list_head *const clk_orphan_lists[];

// The debugfs side of registration; the view itself is in clk-debug.cpp.
void clk_debug_register(clk_core *core);
void clk_debug_unregister(clk_core *core);
