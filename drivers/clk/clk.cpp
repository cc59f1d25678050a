// The clock tree: registration, adoption of orphans, prepare and enable
// counts that propagate to the root, rate reads, rate changes in one
// ordered pass over the affected subtree, reparenting that keeps a running
// clock running, per-handle rate ranges, rate-change listeners, and the
// late switch-off of clocks nobody uses.
#include "clk.h"

#include <veska/bug.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/irqflags.h>
#include <veska/module.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>

// Keeps the tree of clk_core nodes and carries out what consumers and clock drivers ask of it.
// Consumers hold clk handles, each with its own rate range, that point to a shared clk_core, and
// the core reaches the hardware through its ops. The prepare lock may sleep, nests for its owner
// and covers the tree, the rates and the prepare counts; the enable lock turns interrupts off and
// covers the enable counts. A rate change is computed into the new_ fields, announced to
// listeners, and then applied from the topmost affected clock down. Clocks whose parent is not
// registered yet wait as orphans until __clk_init sees it arrive.
LIST_HEAD(clk_root_list);
LIST_HEAD(clk_orphan_list);
bool clk_ignore_unused;

namespace {

DEFINE_MUTEX(prepare_lock);
// Owner and depth let a task take the lock again, for instance when a driver callback calls a
// public clock function. Both are changed with the mutex held.
task_struct *prepare_owner;
int prepare_refcnt;

// The same pair for the enable lock, changed with interrupts off.
task_struct *enable_owner;
int enable_refcnt;

// One entry per handle that has listeners. The entry keeps a plain pointer to the handle, so
// listeners have to be unregistered before the handle is put.
LIST_HEAD(clk_notifier_list);

// A null module needs no reference and counts as success.
bool owner_get(module *m) { return !m || try_module_get(m); }
void owner_put(module *m) {
  if (m) module_put(m);
}

// The enable lock: interrupts off on this single processor, with owner and
// depth so a misuse is reported.
unsigned long clk_enable_lock() {
  unsigned long flags;
  // Interrupts go off before the owner test, so no handler can run between the test and the
  // update. A nested caller saves the already disabled state, and its unlock therefore leaves
  // interrupts off until the outermost unlock.
  local_irq_save(flags);
  if (enable_owner == current) {
    enable_refcnt++;
    return flags;
  }
  WARN_ON_ONCE(enable_owner != nullptr);
  WARN_ON_ONCE(enable_refcnt != 0);
  enable_owner = current;
  enable_refcnt = 1;
  return flags;
}

void clk_enable_unlock(unsigned long flags) {
  WARN_ON_ONCE(enable_owner != current);
  WARN_ON_ONCE(enable_refcnt == 0);
  // Owner is cleared before interrupts come back; an interrupt handler that takes the lock would
  // otherwise find a stale owner.
  if (--enable_refcnt == 0) enable_owner = nullptr;
  local_irq_restore(flags);
}

// Holds the enable lock for a scope. Copying is deleted because a second destructor would unlock
// twice.
struct [[nodiscard]] enable_guard {
  unsigned long flags;
  enable_guard() : flags(clk_enable_lock()) {}
  ~enable_guard() { clk_enable_unlock(flags); }
  enable_guard(const enable_guard &) = delete;
  enable_guard &operator=(const enable_guard &) = delete;
};

// ---------------------------------------------------------------------------
// Tree walks.

clk_core *find_in_subtree(const char *name, clk_core *core) {
  if (!strcmp(core->name, name)) return core;
  clk_core *child;
  list_for_each_entry(child, &core->children, child_node) {
    if (clk_core *r = find_in_subtree(name, child)) return r;
  }
  return nullptr;
}

// Searches depth first through the roots and then the orphans. This can visit the whole tree, so
// parents[] caches what it finds. The caller holds the prepare lock.
clk_core *clk_core_lookup(const char *name) {
  if (!name) return nullptr;
  clk_core *root;
  list_for_each_entry(root, &clk_root_list, child_node) {
    if (clk_core *r = find_in_subtree(name, root)) return r;
  }
  list_for_each_entry(root, &clk_orphan_list, child_node) {
    if (clk_core *r = find_in_subtree(name, root)) return r;
  }
  return nullptr;
}

// The array is allocated on first use and filled on demand. A parent that is not registered yet
// stays null and is looked up again at the next call, so null means either that, an index out of
// range or no memory.
clk_core *clk_core_get_parent_by_index(clk_core *core, u8 index) {
  if (!core || index >= core->num_parents) return nullptr;
  if (!core->parents) {
    core->parents = (clk_core **)kzalloc((core->num_parents) * sizeof(clk_core *), GFP_KERNEL);
    if (!core->parents) return nullptr;
  }
  if (!core->parents[index]) core->parents[index] = clk_core_lookup(core->parent_names[index]);
  return core->parents[index];
}

// Without a callback the software count answers, so a clock that was running before the kernel
// touched it then reads as unprepared.
bool clk_core_is_prepared(clk_core *core) {
  if (!core->ops->is_prepared) return core->prepare_count;
  return core->ops->is_prepared(core->hw);
}

bool clk_core_is_enabled(clk_core *core) {
  if (!core->ops->is_enabled) return core->enable_count;
  return core->ops->is_enabled(core->hw);
}

// ---------------------------------------------------------------------------
// Prepare and enable.

void clk_core_unprepare(clk_core *core) {
  if (!core) return;
  // An unbalanced call is reported and dropped; decrementing zero would corrupt the count.
  if (WARN_ON(core->prepare_count == 0)) return;
  // Only the last user reaches the hardware: going from 2 to 1 ends here. The clock goes down
  // before its parent, the reverse of clk_core_prepare.
  if (--core->prepare_count > 0) return;
  WARN_ON(core->enable_count > 0);
  if (core->ops->unprepare) core->ops->unprepare(core->hw);
  clk_core_unprepare(core->parent);
}

// The parent is prepared first, and the count rises only after everything worked. A prepared clock
// holds one prepare on its parent however many users it has: three calls give a count of 3 here
// and add 1 to the parent.
int clk_core_prepare(clk_core *core) {
  if (!core) return 0;
  if (core->prepare_count == 0) {
    int ret = clk_core_prepare(core->parent);
    if (ret) return ret;
    if (core->ops->prepare) {
      ret = core->ops->prepare(core->hw);
      if (ret) {
        // Gives back the parent's prepare taken above, so a failure leaves the counts as they
        // were.
        clk_core_unprepare(core->parent);
        return ret;
      }
    }
  }
  core->prepare_count++;
  return 0;
}

void clk_core_disable(clk_core *core) {
  if (!core) return;
  if (WARN_ON(core->enable_count == 0)) return;
  if (--core->enable_count > 0) return;
  // The clock is stopped while its parent still runs; the parent loses this clock's one enable
  // afterwards.
  if (core->ops->disable) core->ops->disable(core->hw);
  clk_core_disable(core->parent);
}

int clk_core_enable(clk_core *core) {
  if (!core) return 0;
  // Enabling needs an earlier prepare, because preparing may sleep and can't be done here with
  // interrupts off.
  if (WARN_ON(core->prepare_count == 0)) return -ESHUTDOWN;
  if (core->enable_count == 0) {
    int ret = clk_core_enable(core->parent);
    if (ret) return ret;
    if (core->ops->enable) {
      ret = core->ops->enable(core->hw);
      if (ret) {
        // As in clk_core_prepare, the parent's enable is given back, and this clock's count has
        // not moved yet.
        clk_core_disable(core->parent);
        return ret;
      }
    }
  }
  core->enable_count++;
  return 0;
}

// ---------------------------------------------------------------------------
// Rates and accuracies.

unsigned long clk_recalc(clk_core *core, unsigned long parent_rate) {
  if (core->ops->recalc_rate) return core->ops->recalc_rate(core->hw, parent_rate);
  return parent_rate;
}

int __clk_notify(clk_core *core, unsigned long msg, unsigned long old_rate, unsigned long new_rate) {
  int ret = NOTIFY_DONE;
  clk_notifier *cn;
  list_for_each_entry(cn, &clk_notifier_list, node) {
    // Entries are matched by core and not by handle, so a listener hears of changes that were made
    // through other handles too.
    if (cn->clk_->core == core) {
      clk_notifier_data cnd = {cn->clk_, old_rate, new_rate};
      ret = srcu_notifier_call_chain(&cn->notifier_head, msg, &cnd);
    }
  }
  return ret;
}

// A clock without the callback inherits the parent's accuracy, and one without a parent starts
// from 0. Parents are done before children because each step reads the parent's new value.
void __clk_recalc_accuracies(clk_core *core) {
  unsigned long parent_accuracy = core->parent ? core->parent->accuracy : 0;
  if (core->ops->recalc_accuracy)
    core->accuracy = core->ops->recalc_accuracy(core->hw, parent_accuracy);
  else
    core->accuracy = parent_accuracy;
  clk_core *child;
  list_for_each_entry(child, &core->children, child_node) __clk_recalc_accuracies(child);
}

// Rereads the rates from the top down, so a child computes from its parent's fresh rate. A msg of
// 0 refreshes without telling listeners.
void __clk_recalc_rates(clk_core *core, unsigned long msg) {
  unsigned long old_rate = core->rate;
  unsigned long parent_rate = core->parent ? core->parent->rate : 0;
  core->rate = clk_recalc(core, parent_rate);
  if (core->notifier_count && msg) __clk_notify(core, msg, old_rate, core->rate);
  clk_core *child;
  list_for_each_entry(child, &core->children, child_node) __clk_recalc_rates(child, msg);
}

void clk_core_get_boundaries(clk_core *core, unsigned long *min_rate, unsigned long *max_rate) {
  *min_rate = core->min_rate;
  *max_rate = core->max_rate;
  clk *c;
  // The result is the overlap of all ranges: handles with 100 to 400 and 200 to 800 give 200 to
  // 400.
  list_for_each_entry(c, &core->clks, clks_node) {
    if (c->min_rate > *min_rate) *min_rate = c->min_rate;
    if (c->max_rate < *max_rate) *max_rate = c->max_rate;
  }
}

// Answers what rate the clock would take, without changing it. The current parent is offered as
// the starting point, and the clock's callback may replace it in req.
int clk_core_round_rate_nolock(clk_core *core, clk_rate_request *req) {
  if (!core) return 0;
  clk_core *parent = core->parent;
  if (parent) {
    req->best_parent_hw = parent->hw;
    req->best_parent_rate = parent->rate;
  } else {
    req->best_parent_hw = nullptr;
    req->best_parent_rate = 0;
  }
  if (core->ops->determine_rate) return core->ops->determine_rate(core->hw, req);
  if (core->ops->round_rate) {
    long rate = core->ops->round_rate(core->hw, req->rate, &req->best_parent_rate);
    if (rate < 0) return (int)rate;
    req->rate = (unsigned long)rate;
  } else if (core->flags & CLK_SET_RATE_PARENT) {
    // The clock can't alter the rate itself but may pass requests up, so the parent's answer is
    // its answer.
    return clk_core_round_rate_nolock(parent, req);
  } else {
    req->rate = core->rate;
  }
  return 0;
}

// Finds the index that selects a parent. A cached pointer is compared first; an empty slot is
// compared by name and filled on a match, so later calls need no string compare.
int clk_fetch_parent_index(clk_core *core, clk_core *parent) {
  if (!parent) return -EINVAL;
  if (!core->parents) {
    core->parents = (clk_core **)kzalloc((core->num_parents) * sizeof(clk_core *), GFP_KERNEL);
    if (!core->parents) return -ENOMEM;
  }
  for (int i = 0; i < core->num_parents; i++) {
    if (core->parents[i] == parent) return i;
    if (core->parents[i]) continue;
    if (core->parent_names[i] && !strcmp(parent->name, core->parent_names[i])) {
      core->parents[i] = parent;
      return i;
    }
  }
  return -EINVAL;
}

// Records the would-be rates of a subtree.
void clk_calc_subtree(clk_core *core, unsigned long new_rate, clk_core *new_parent, u8 p_index) {
  core->new_rate = new_rate;
  core->new_parent = new_parent;
  core->new_parent_index = p_index;
  // Clears what an earlier calculation left, so that clk_change_rate does not follow an old link.
  core->new_child = nullptr;
  // A clock that will move is not yet among the new parent's children. This link lets the later
  // walks reach it from its future parent.
  if (new_parent && new_parent != core->parent) new_parent->new_child = core;
  clk_core *child;
  list_for_each_entry(child, &core->children, child_node) {
    // Children keep their settings and just follow the new parent rate. They get a null
    // new_parent, which the walks read as staying in place.
    child->new_rate = clk_recalc(child, new_rate);
    clk_calc_subtree(child, child->new_rate, nullptr, 0);
  }
}

// Works out the new rates and parents without touching hardware, and returns the topmost clock
// that has to change, or null if the request can't be met. For a plain gate with
// CLK_SET_RATE_PARENT below a multiplier fed with 25, a request for 100 recurses to the
// multiplier, which rounds to 4 * 25; both get a new_rate of 100 and the multiplier is returned.
clk_core *clk_calc_new_rates(clk_core *core, unsigned long rate) {
  if (!core) return nullptr;
  clk_core *top = core;
  clk_core *old_parent = core->parent, *parent = old_parent;
  unsigned long best_parent_rate = parent ? parent->rate : 0;
  unsigned long min_rate, max_rate, new_rate;
  int p_index = 0;
  clk_core_get_boundaries(core, &min_rate, &max_rate);

  if (core->ops->determine_rate) {
    // The range travels inside the request, so a determine_rate callback can take it into account
    // while it chooses.
    clk_rate_request req = {rate, min_rate, max_rate, best_parent_rate, parent ? parent->hw : nullptr};
    if (core->ops->determine_rate(core->hw, &req) < 0) return nullptr;
    best_parent_rate = req.best_parent_rate;
    new_rate = req.rate;
    parent = req.best_parent_hw ? req.best_parent_hw->core : nullptr;
  } else if (core->ops->round_rate) {
    long r = core->ops->round_rate(core->hw, rate, &best_parent_rate);
    if (r < 0) return nullptr;
    new_rate = (unsigned long)r;
    // round_rate is not told the range, so its result is checked here.
    if (new_rate < min_rate || new_rate > max_rate) return nullptr;
  } else if (!parent || !(core->flags & CLK_SET_RATE_PARENT)) {
    // Neither this clock nor its parent may change; new_rate is set to the current rate and null
    // reports the refusal.
    core->new_rate = core->rate;
    return nullptr;
  } else {
    top = clk_calc_new_rates(parent, rate);
    new_rate = parent->new_rate;
    clk_calc_subtree(core, new_rate, parent, 0);
    return top;
  }

  // A clock with this flag must not switch parents while prepared, so a choice that needs the
  // switch is refused before anything is changed.
  if (parent != old_parent && (core->flags & CLK_SET_PARENT_GATE) && core->prepare_count) return nullptr;

  if (parent && core->num_parents > 1) {
    p_index = clk_fetch_parent_index(core, parent);
    if (p_index < 0) return nullptr;
  }

  // The parent has to run at another rate for this one to work, so the calculation moves up and
  // the top may be a more distant ancestor.
  if ((core->flags & CLK_SET_RATE_PARENT) && parent && best_parent_rate != parent->rate)
    top = clk_calc_new_rates(parent, best_parent_rate);

  // Must follow the recursion above: the parent's calculation also walks its children and would
  // overwrite this clock's new_rate, new_parent and index with values for unchanged settings.
  clk_calc_subtree(core, new_rate, parent, (u8)p_index);
  return top;
}

// Announces an event from a clock down its would-be subtree; returns the
// clock whose listener vetoed, or none.
clk_core *clk_propagate_rate_change(clk_core *core, unsigned long event) {
  clk_core *fail_clk = nullptr;
  // If the rate stays, the clocks below are not visited either.
  if (core->rate == core->new_rate) return nullptr;
  if (core->notifier_count) {
    int ret = __clk_notify(core, event, core->rate, core->new_rate);
    if (ret & NOTIFY_STOP_MASK) fail_clk = core;
  }
  clk_core *child;
  list_for_each_entry(child, &core->children, child_node) {
    // This child is leaving for another parent and is announced from there through new_child.
    if (child->new_parent && child->new_parent != core) continue;
    if (clk_core *tmp = clk_propagate_rate_change(child, event)) fail_clk = tmp;
  }
  // The clock that is about to arrive is not in the children list yet.
  if (core->new_child) {
    if (clk_core *tmp = clk_propagate_rate_change(core->new_child, event)) fail_clk = tmp;
  }
  return fail_clk;
}

// Changes the tree alone, not the hardware. A clock without a new parent goes to the orphan list,
// and the list holds just the top of an orphaned subtree while the orphan flag marks all of it.
void clk_reparent(clk_core *core, clk_core *new_parent) {
  bool was_orphan = core->orphan;
  list_del(&core->child_node);
  if (new_parent) {
    bool becomes_orphan = new_parent->orphan;
    // The clock is now an ordinary child, so the link has to go or clk_change_rate would visit it
    // twice.
    if (new_parent->new_child == core) new_parent->new_child = nullptr;
    list_add(&core->child_node, &new_parent->children);
    if (was_orphan != becomes_orphan) {
      // The whole subtree changes its orphan state with it.
      struct walk {
        static void set(clk_core *c, bool o) {
          c->orphan = o;
          clk_core *ch;
          list_for_each_entry(ch, &c->children, child_node) set(ch, o);
        }
      };
      walk::set(core, becomes_orphan);
    }
  } else {
    list_add(&core->child_node, &clk_orphan_list);
    if (!was_orphan) {
      struct walk {
        static void set(clk_core *c) {
          c->orphan = true;
          clk_core *ch;
          list_for_each_entry(ch, &c->children, child_node) set(ch);
        }
      };
      walk::set(core);
    }
  }
  core->parent = new_parent;
}

// The move step of reparenting: keeps a prepared clock running by holding
// the new parent on while the switch happens. Returns the old parent.
clk_core *__clk_set_parent_before(clk_core *core, clk_core *parent) {
  clk_core *old_parent = core->parent;
  // An unprepared clock holds nothing on its parent, so no counts need to move.
  if (core->prepare_count) {
    (void)clk_core_prepare(parent);
    // Both parents run across the switch. For a clock with enable count 1, the new parent gains
    // one enable and the clock rises to 2; if it was 0, enabling it also enables the old parent,
    // since the tree has not changed yet.
    enable_guard g;
    (void)clk_core_enable(parent);
    (void)clk_core_enable(core);
  }
  enable_guard g;
  clk_reparent(core, parent);
  return old_parent;
}

// Drops what __clk_set_parent_before added, plus the hold on the old parent. With a count of 1
// before the switch, the clock returns from 2 to 1, the old parent loses its enable, and the new
// parent keeps the one taken for it.
void __clk_set_parent_after(clk_core *core, clk_core *parent, clk_core *old_parent) {
  if (core->prepare_count) {
    {
      enable_guard g;
      // The clock comes first: if its count reaches 0, this also releases the enable on the new
      // parent, which is now core->parent.
      clk_core_disable(core);
      clk_core_disable(old_parent);
    }
    clk_core_unprepare(old_parent);
  }
}

int __clk_set_parent(clk_core *core, clk_core *parent, u8 p_index) {
  clk_core *old_parent = __clk_set_parent_before(core, parent);
  int ret = 0;
  if (parent && core->ops->set_parent) ret = core->ops->set_parent(core->hw, p_index);
  if (ret) {
    {
      enable_guard g;
      // The tree must point back to the old parent before the counts are undone, because
      // clk_core_disable follows core->parent and has to release the old one.
      clk_reparent(core, old_parent);
    }
    if (core->prepare_count) {
      {
        enable_guard g;
        clk_core_disable(core);
        // Releases the enable and, below, the prepare that were taken on the refused parent.
        clk_core_disable(parent);
      }
      clk_core_unprepare(parent);
    }
    return ret;
  }
  __clk_set_parent_after(core, parent, old_parent);
  return 0;
}

// Applies what clk_calc_new_rates recorded, parent before child. By the time a child is reached,
// its parent's rate field holds the value read back after the change.
void clk_change_rate(clk_core *core) {
  unsigned long old_rate = core->rate;
  unsigned long best_parent_rate = 0;
  bool skip_set_rate = false;
  if (core->new_parent)
    best_parent_rate = core->new_parent->rate;
  else if (core->parent)
    best_parent_rate = core->parent->rate;

  if (core->new_parent && core->new_parent != core->parent) {
    clk_core *old_parent = __clk_set_parent_before(core, core->new_parent);
    // One callback programs parent and rate together, which avoids running at the new parent with
    // the old setting. The separate set_rate is then skipped.
    if (core->ops->set_rate_and_parent) {
      skip_set_rate = true;
      core->ops->set_rate_and_parent(core->hw, core->new_rate, best_parent_rate, core->new_parent_index);
    } else if (core->ops->set_parent) {
      core->ops->set_parent(core->hw, core->new_parent_index);
    }
    __clk_set_parent_after(core, core->new_parent, old_parent);
  }

  if (!skip_set_rate && core->ops->set_rate) core->ops->set_rate(core->hw, core->new_rate, best_parent_rate);

  // The rate is computed anew from the hardware's settings, because the result may differ from
  // new_rate.
  core->rate = clk_recalc(core, best_parent_rate);
  if (core->notifier_count && old_rate != core->rate) __clk_notify(core, POST_RATE_CHANGE, old_rate, core->rate);

  // For clocks whose change upsets the earlier plan, the subtree is calculated again before the
  // children use it.
  if (core->flags & CLK_RECALC_NEW_RATES) (void)clk_calc_new_rates(core, core->new_rate);

  // Children may be moved by their own changes: walk a safe copy.
  clk_core *child, *tmp;
  list_for_each_entry_safe(child, tmp, &core->children, child_node) {
    // Moves to another parent are carried out when that parent is processed, since its rate must
    // be final first.
    if (child->new_parent && child->new_parent != core) continue;
    clk_change_rate(child);
  }
  // Reached when the arriving clock has not been moved yet; clk_reparent clears the link as it
  // moves.
  if (core->new_child) clk_change_rate(core->new_child);
}

// The caller holds the prepare lock. The order is calculate, announce, apply, so a refusal by the
// calculation or by a listener comes before any hardware is written.
int clk_core_set_rate_nolock(clk_core *core, unsigned long req_rate) {
  if (!core) return 0;
  if (req_rate == clk_core_get_rate_nolock(core)) return 0;
  if ((core->flags & CLK_SET_RATE_GATE) && core->prepare_count) return -EBUSY;
  clk_core *top = clk_calc_new_rates(core, req_rate);
  if (!top) return -EINVAL;
  if (clk_core *fail = clk_propagate_rate_change(top, PRE_RATE_CHANGE)) {
    pr_debug("%s: failed to set %s rate\n", __func__, fail->name);
    // Sent over the same subtree, so listeners that had already prepared for the change can go
    // back.
    clk_propagate_rate_change(top, ABORT_RATE_CHANGE);
    return -EBUSY;
  }
  clk_change_rate(top);
  // Keeps the rate asked for, not the one reached, so it can be tried again when the ranges
  // change.
  core->req_rate = req_rate;
  return 0;
}

// Would-be rates of a subtree against a new parent rate, announced before
// a reparent. Returns the listener result that vetoed, or NOTIFY_DONE.
int __clk_speculate_rates(clk_core *core, unsigned long parent_rate) {
  int ret = NOTIFY_DONE;
  unsigned long new_rate = clk_recalc(core, parent_rate);
  // The rate field still holds the current rate, so listeners get both the old and the would-be
  // value.
  if (core->notifier_count) ret = __clk_notify(core, PRE_RATE_CHANGE, core->rate, new_rate);
  if (ret & NOTIFY_STOP_MASK) return ret;
  clk_core *child;
  list_for_each_entry(child, &core->children, child_node) {
    ret = __clk_speculate_rates(child, new_rate);
    if (ret & NOTIFY_STOP_MASK) break;
  }
  return ret;
}

// Moves a clock on request, with the parent's rate left alone. Index, flags and listeners are
// checked before the hardware is switched; a null parent detaches the clock and makes no
// set_parent call.
int clk_core_set_parent(clk_core *core, clk_core *parent) {
  if (core->parent == parent) return 0;
  if (core->num_parents > 1 && !core->ops->set_parent) return -ENOSYS;
  if ((core->flags & CLK_SET_PARENT_GATE) && core->prepare_count) return -EBUSY;
  int p_index = 0;
  if (parent) {
    p_index = clk_fetch_parent_index(core, parent);
    if (p_index < 0) return p_index;
  }
  int ret = __clk_speculate_rates(core, parent ? parent->rate : 0);
  if (ret & NOTIFY_STOP_MASK) return ret;
  ret = __clk_set_parent(core, parent, (u8)p_index);
  if (ret) {
    // The tree is back at the old parent, so rereading restores the rates, and listeners learn
    // that the change did not happen.
    __clk_recalc_rates(core, ABORT_RATE_CHANGE);
    return ret;
  }
  __clk_recalc_rates(core, POST_RATE_CHANGE);
  __clk_recalc_accuracies(core);
  return 0;
}

// ---------------------------------------------------------------------------
// Registration.

int __clk_init(device *dev, clk_core *core) {
  clk_prepare_guard g;
  // Parents are matched by name, so a second clock of the same name would make lookups ambiguous.
  if (clk_core_lookup(core->name)) {
    pr_debug("%s: clk %s already initialized\n", __func__, core->name);
    return -EEXIST;
  }
  const clk_ops *ops = core->ops;
  // A rate that can be set must also be rounded beforehand and read back afterwards, as the rate
  // change path relies on both.
  if (ops->set_rate && !((ops->round_rate || ops->determine_rate) && ops->recalc_rate)) {
    pr_warn("%s: %s must implement .round_rate or .determine_rate in addition to .recalc_rate\n",
            "__clk_init", core->name);
    return -EINVAL;
  }
  if (ops->set_parent && !ops->get_parent) {
    pr_warn("%s: %s must implement .get_parent & .set_parent\n", "__clk_init", core->name);
    return -EINVAL;
  }
  if (ops->set_rate_and_parent && !(ops->set_parent && ops->set_rate)) {
    pr_warn("%s: %s must implement .set_parent & .set_rate\n", "__clk_init", core->name);
    return -EINVAL;
  }
  for (int i = 0; i < core->num_parents; i++)
    WARN(!core->parent_names[i], "%s: invalid NULL in %s's .parent_names\n", "__clk_init", core->name);

  // Parents that are already registered are cached now. Missing ones stay null and are looked up
  // when needed.
  if (core->num_parents > 1 && !core->parents) {
    core->parents = (clk_core **)kzalloc((core->num_parents) * sizeof(clk_core *), GFP_KERNEL);
    if (core->parents)
      for (int i = 0; i < core->num_parents; i++) core->parents[i] = clk_core_lookup(core->parent_names[i]);
  }

  if (core->num_parents == 1) {
    core->parent = clk_core_lookup(core->parent_names[0]);
  } else if (core->num_parents > 1) {
    if (!ops->get_parent)
      WARN(true, "%s: multi-parent clocks must implement .get_parent\n", "__clk_init");
    else
      core->parent = clk_core_get_parent_by_index(core, ops->get_parent(core->hw));
  }

  if (core->parent) {
    list_add(&core->child_node, &core->parent->children);
    // A clock below an orphan is an orphan too, although it hangs in the tree and not on the
    // orphan list.
    core->orphan = core->parent->orphan;
  } else if (core->flags & CLK_IS_ROOT) {
    list_add(&core->child_node, &clk_root_list);
    core->orphan = false;
  } else {
    list_add(&core->child_node, &clk_orphan_list);
    core->orphan = true;
  }

  if (ops->recalc_accuracy)
    core->accuracy = ops->recalc_accuracy(core->hw, core->parent ? core->parent->accuracy : 0);
  else
    core->accuracy = core->parent ? core->parent->accuracy : 0;
  // The phase is read once and then kept in step by clk_set_phase.
  core->phase = ops->get_phase ? ops->get_phase(core->hw) : 0;
  unsigned long rate;
  // The parent must be known by now. Without one the callback gets 0, and the rate is computed
  // again on adoption.
  if (ops->recalc_rate)
    rate = ops->recalc_rate(core->hw, core->parent ? core->parent->rate : 0);
  else
    rate = core->parent ? core->parent->rate : 0;
  // The starting rate also counts as the requested one, so a later range change has a rate to aim
  // for.
  core->rate = core->req_rate = rate;

  // Orphans waiting for this clock are adopted now: the hardware already
  // selects it, so only the tree and the rates change.
  clk_core *orphan, *tmp;
  list_for_each_entry_safe(orphan, tmp, &clk_orphan_list, child_node) {
    // The new clock may itself have just been put on this list and must not become its own parent.
    if (orphan == core) continue;
    bool adopt = false;
    if (orphan->ops->get_parent) {
      u8 i = orphan->ops->get_parent(orphan->hw);
      // The range test turns away an index that names no parent before it is used on parent_names.
      adopt = i < orphan->num_parents && orphan->parent_names[i] && !strcmp(core->name, orphan->parent_names[i]);
    } else {
      for (int i = 0; i < orphan->num_parents && !adopt; i++)
        adopt = orphan->parent_names[i] && !strcmp(core->name, orphan->parent_names[i]);
    }
    if (!adopt) continue;
    // These two steps hand an already prepared orphan's counts over to the new parent: with
    // prepare and enable counts of 1, the new clock ends with one of each. The old parent is null,
    // which the count functions accept.
    clk_core *old = __clk_set_parent_before(orphan, core);
    __clk_set_parent_after(orphan, core, old);
    __clk_recalc_accuracies(orphan);
    __clk_recalc_rates(orphan, POST_RATE_CHANGE);
  }

  if (ops->init) ops->init(core->hw);
  // The count starts at one, the registration's own reference, which clk_unregister drops.
  kref_init(&core->ref);
  return 0;
}

void free_core_strings(clk_core *core) {
  if (core->parent_names) {
    for (int i = 0; i < core->num_parents; i++) kfree(core->parent_names[i]);
    kfree(core->parent_names);
  }
  kfree(core->parents);
  kfree(core->name);
}

// Runs when the last reference goes. Only the core and its strings are freed here; the hw belongs
// to the clock's driver.
void __clk_release(kref *ref) {
  clk_core *core = container_of(ref, clk_core, ref);
  free_core_strings(core);
  kfree(core);
}

// What a clock does once its driver unregistered it: no hardware is touched.
int clk_nodrv_prepare_enable(clk_hw *) { return -ENXIO; }
void clk_nodrv_disable_unprepare(clk_hw *) { WARN_ON_ONCE(1); }
int clk_nodrv_set_rate(clk_hw *, unsigned long, unsigned long) { return -ENXIO; }
int clk_nodrv_set_parent(clk_hw *, u8) { return -ENXIO; }

// Put in place by clk_unregister, so consumers that still hold handles get -ENXIO on a first
// prepare or enable and no driver code runs.
constinit const clk_ops clk_nodrv_ops = {
    .prepare = clk_nodrv_prepare_enable,
    .unprepare = clk_nodrv_disable_unprepare,
    .enable = clk_nodrv_prepare_enable,
    .disable = clk_nodrv_disable_unprepare,
    .set_parent = clk_nodrv_set_parent,
    .set_rate = clk_nodrv_set_rate,
};

// ---------------------------------------------------------------------------
// Switching off what nobody uses.

void clk_disable_unused_subtree(clk_core *core) {
  clk_core *child;
  // Children go first, so a parent is not stopped while an unused child below it is still running.
  list_for_each_entry(child, &core->children, child_node) clk_disable_unused_subtree(child);
  enable_guard g;
  if (core->enable_count || (core->flags & CLK_IGNORE_UNUSED)) return;
  // The software count is 0 here, so this finds clocks that something else left on. Without an
  // is_enabled callback the answer comes from that same count, and the clock is left alone.
  if (clk_core_is_enabled(core)) {
    if (core->ops->disable_unused)
      core->ops->disable_unused(core->hw);
    else if (core->ops->disable)
      core->ops->disable(core->hw);
  }
}

void clk_unprepare_unused_subtree(clk_core *core) {
  clk_core *child;
  list_for_each_entry(child, &core->children, child_node) clk_unprepare_unused_subtree(child);
  if (core->prepare_count || (core->flags & CLK_IGNORE_UNUSED)) return;
  // As with disabling, a clock is acted on only if its callback reports it prepared without a
  // user.
  if (clk_core_is_prepared(core)) {
    if (core->ops->unprepare_unused)
      core->ops->unprepare_unused(core->hw);
    else if (core->ops->unprepare)
      core->ops->unprepare(core->hw);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The prepare lock.

void clk_prepare_lock() {
  // Reading the owner without the mutex works because no other task ever stores this task's
  // pointer there, and the task clears it before it lets go.
  if (prepare_owner == current && prepare_refcnt > 0) {
    prepare_refcnt++;
    return;
  }
  mutex_lock(&prepare_lock);
  WARN_ON_ONCE(prepare_owner != nullptr);
  WARN_ON_ONCE(prepare_refcnt != 0);
  prepare_owner = current;
  prepare_refcnt = 1;
}

void clk_prepare_unlock() {
  if (WARN_ON_ONCE(prepare_owner != current) || WARN_ON_ONCE(prepare_refcnt == 0)) return;
  if (--prepare_refcnt) return;
  // Cleared while the mutex is still held, since the next holder checks that the owner is null.
  prepare_owner = nullptr;
  mutex_unlock(&prepare_lock);
}

unsigned long clk_core_get_rate_nolock(clk_core *core) {
  if (!core) return 0;
  // Without its parent the rate of a non-root clock is not known, so 0 is reported whatever the
  // cached value is.
  if (!core->parent && !(core->flags & CLK_IS_ROOT)) return 0;
  return core->rate;
}

unsigned long clk_core_get_accuracy_nolock(clk_core *core) { return core ? core->accuracy : 0; }

// Clocks whose rate can change behind the kernel's back are reread first, together with their
// subtree. Message 0 keeps listeners out of it.
unsigned long clk_core_get_rate_for_read(clk_core *core) {
  if (core && (core->flags & CLK_GET_RATE_NOCACHE)) __clk_recalc_rates(core, 0);
  return clk_core_get_rate_nolock(core);
}

unsigned long clk_core_get_accuracy_for_read(clk_core *core) {
  if (core && (core->flags & CLK_GET_ACCURACY_NOCACHE)) __clk_recalc_accuracies(core);
  return clk_core_get_accuracy_nolock(core);
}

// ---------------------------------------------------------------------------
// Handles.

clk *__clk_create_clk(clk_hw *hw, const char *dev_id, const char *con_id) {
  // Null and error pointers pass through, so callers can hand on a lookup's result untested.
  if (!hw || IS_ERR(hw)) return (clk *)hw;
  clk *c = (clk *)kzalloc(sizeof(*c), GFP_KERNEL);
  if (!c) return ERR_PTR(-ENOMEM);
  c->core = hw->core;
  c->dev_id = dev_id;
  c->con_id = con_id;
  // With the zeroed minimum this handle sets no limit at first.
  c->max_rate = ULONG_MAX;
  clk_prepare_guard g;
  list_add(&c->clks_node, &hw->core->clks);
  return c;
}

// Takes the references a consumer's handle lives on. The module comes first, so a driver on its
// way out is refused before the core is counted. A null handle is accepted.
bool __clk_get(clk *c) {
  if (!c) return true;
  clk_core *core = c->core;
  if (!owner_get(core->owner)) return false;
  kref_get(&core->ref);
  return true;
}

// Undoes __clk_create_clk alone; handles that went through __clk_get are released with clk_put.
void __clk_free_clk(clk *c) {
  {
    clk_prepare_guard g;
    list_del(&c->clks_node);
  }
  kfree(c);
}

void clk_put(clk *c) {
  if (!c || WARN_ON_ONCE(IS_ERR(c))) return;
  module *owner;
  {
    clk_prepare_guard g;
    // Unlinked before the rate is set again, so that this handle's range no longer counts.
    list_del(&c->clks_node);
    clk_core *core = c->core;
    // This handle may have kept the clock away from the wanted rate: with a request of 100 and a
    // minimum of 200 here, 100 is tried again.
    if (c->min_rate > core->req_rate || c->max_rate < core->req_rate)
      (void)clk_core_set_rate_nolock(core, core->req_rate);
    // Read before kref_put, which may free the core.
    owner = core->owner;
    kref_put(&core->ref, __clk_release);
  }
  // The module reference goes after the core's, so the driver stays loaded while the rate change
  // above may call it.
  owner_put(owner);
  kfree(c);
}

// Builds the core from hw->init, creates the registration's own handle and enters the clock in the
// tree. Names are copied, so the caller's strings and init data may go away afterwards, but hw and
// the ops must stay.
clk *clk_register(device *dev, clk_hw *hw) {
  const clk_init_data *init = hw->init;
  clk_core *core = (clk_core *)kzalloc(sizeof(*core), GFP_KERNEL);
  if (!core) return ERR_PTR(-ENOMEM);
  INIT_LIST_HEAD(&core->children);
  INIT_LIST_HEAD(&core->clks);
  INIT_LIST_HEAD(&core->child_node);
  INIT_LIST_HEAD(&core->debug_node);
  int ret = -ENOMEM;
  core->name = kstrdup(init->name, GFP_KERNEL);
  if (!core->name) goto fail_core;
  core->ops = init->ops;
  if (dev && dev->driver) core->owner = dev->driver->owner;
  core->hw = hw;
  core->flags = init->flags;
  core->num_parents = init->num_parents;
  core->min_rate = 0;
  core->max_rate = ULONG_MAX;
  // Must come before __clk_create_clk, which finds the core and its handle list through hw.
  hw->core = core;
  if (core->num_parents) {
    core->parent_names = (const char **)kzalloc((core->num_parents) * sizeof(char *), GFP_KERNEL);
    if (!core->parent_names) goto fail_names;
    for (int i = 0; i < core->num_parents; i++) {
      // A missing name is left null here; __clk_init warns about it and the lookups skip it.
      if (!init->parent_names[i]) continue;
      core->parent_names[i] = kstrdup(init->parent_names[i], GFP_KERNEL);
      if (!core->parent_names[i]) goto fail_names;
    }
  }
  hw->clk_ = __clk_create_clk(hw, nullptr, nullptr);
  if (IS_ERR(hw->clk_)) {
    ret = (int)PTR_ERR(hw->clk_);
    goto fail_names;
  }
  ret = __clk_init(dev, core);
  if (!ret) {
    clk_debug_register(core);
    return hw->clk_;
  }
  // __clk_init fails only before it links the core into the tree, so freeing the handle and the
  // core is enough.
  __clk_free_clk(hw->clk_);
  hw->clk_ = nullptr;
fail_names:
  free_core_strings(core);
  // The strings are gone already; null makes the kfree below do nothing for this path.
  core->name = nullptr;
fail_core:
  kfree(core->name);
  kfree(core);
  return ERR_PTR(ret);
}

int clk_hw_register(device *dev, clk_hw *hw) { return PTR_ERR_OR_ZERO(clk_register(dev, hw)); }

// Takes the clock out of service, though its core lives on while consumers hold references. A
// handle obtained from clk_register is freed here and must not be used again.
void clk_unregister(clk *c) {
  if (!c || WARN_ON_ONCE(IS_ERR(c))) return;
  clk_core *core = c->core;
  clk_debug_unregister(core);
  clk_prepare_guard g;
  // The replaced ops also serve as the mark of a clock that was unregistered before.
  if (core->ops == &clk_nodrv_ops) {
    pr_err("%s: unregistered clock: %s\n", "clk_unregister", core->name);
    return;
  }
  {
    // clk_enable reads ops under the enable lock alone, so the prepare lock would not keep it out
    // during the swap.
    enable_guard eg;
    core->ops = &clk_nodrv_ops;
  }
  clk_core *child, *tmp;
  // Detaching changes the children list, hence the walk that fetches the next entry in advance.
  list_for_each_entry_safe(child, tmp, &core->children, child_node) (void)clk_core_set_parent(child, nullptr);
  list_del_init(&core->child_node);
  if (core->prepare_count) pr_warn("%s: unregistering prepared clock: %s\n", "clk_unregister", core->name);
  // The registration's own handle goes with the registration's reference.
  clk *reg_handle = core->hw->clk_;
  if (reg_handle) {
    list_del(&reg_handle->clks_node);
    core->hw->clk_ = nullptr;
    kfree(reg_handle);
  }
  // Frees the core now if no consumer is left, otherwise at the last clk_put.
  kref_put(&core->ref, __clk_release);
}

void clk_hw_unregister(clk_hw *hw) { clk_unregister(hw->clk_); }

namespace {
void devm_clk_release(device *, void *res) { clk_unregister(*(clk **)res); }
void devm_clk_hw_release(device *, void *res) { clk_hw_unregister(*(clk_hw **)res); }
// Each device resource stores one pointer; the match compares it with the clock that is to be
// released early.
int devm_clk_match(device *, void *res, void *data) {
  clk *c = *(clk **)res;
  if (WARN_ON(!c)) return 0;
  return c == data;
}
int devm_clk_hw_match(device *, void *res, void *data) {
  clk_hw *hw = *(clk_hw **)res;
  if (WARN_ON(!hw)) return 0;
  return hw == data;
}
}  // namespace

clk *devm_clk_register(device *dev, clk_hw *hw) {
  // Allocated before registration, so that nothing can fail once the clock is registered. The
  // resource is added only when it holds a valid pointer.
  clk **res = (clk **)devres_alloc(devm_clk_release, sizeof(*res), GFP_KERNEL);
  if (!res) return ERR_PTR(-ENOMEM);
  clk *c = clk_register(dev, hw);
  if (IS_ERR(c)) {
    devres_free(res);
    return c;
  }
  *res = c;
  devres_add(dev, res);
  return c;
}

int devm_clk_hw_register(device *dev, clk_hw *hw) {
  // The same order as in devm_clk_register, with the hw stored in place of the handle.
  clk_hw **res = (clk_hw **)devres_alloc(devm_clk_hw_release, sizeof(*res), GFP_KERNEL);
  if (!res) return -ENOMEM;
  int ret = clk_hw_register(dev, hw);
  if (ret) {
    devres_free(res);
    return ret;
  }
  *res = hw;
  devres_add(dev, res);
  return 0;
}

// Runs the release callback now and drops the resource, so the clock is not unregistered again
// with the device. A clock that was not registered for this device triggers the warning.
void devm_clk_unregister(device *dev, clk *c) { WARN_ON(devres_release(dev, devm_clk_release, devm_clk_match, c)); }

void devm_clk_hw_unregister(device *dev, clk_hw *hw) {
  WARN_ON(devres_release(dev, devm_clk_hw_release, devm_clk_hw_match, hw));
}

// ---------------------------------------------------------------------------
// Consumer operations.

int clk_prepare(clk *c) {
  if (!c) return 0;
  clk_prepare_guard g;
  return clk_core_prepare(c->core);
}

void clk_unprepare(clk *c) {
  if (IS_ERR_OR_NULL(c)) return;
  clk_prepare_guard g;
  clk_core_unprepare(c->core);
}

// Takes no sleeping lock, so it can be used where sleeping is forbidden, provided that the clock
// was prepared before. A null clock counts as enabled.
int clk_enable(clk *c) {
  if (!c) return 0;
  enable_guard g;
  return clk_core_enable(c->core);
}

void clk_disable(clk *c) {
  if (IS_ERR_OR_NULL(c)) return;
  enable_guard g;
  clk_core_disable(c->core);
}

unsigned long clk_get_rate(clk *c) {
  if (!c) return 0;
  clk_prepare_guard g;
  return clk_core_get_rate_for_read(c->core);
}

unsigned long clk_get_accuracy(clk *c) {
  if (!c) return 0;
  clk_prepare_guard g;
  return clk_core_get_accuracy_for_read(c->core);
}

int clk_get_phase(clk *c) {
  if (!c) return 0;
  clk_prepare_guard g;
  return c->core->phase;
}

int clk_set_phase(clk *c, int degrees) {
  if (!c) return 0;
  // The remainder keeps the sign of its operand, so -450 becomes -90 and then 270. Callbacks see
  // values from 0 to 359.
  degrees %= 360;
  if (degrees < 0) degrees += 360;
  clk_prepare_guard g;
  clk_core *core = c->core;
  if (!core->ops->set_phase) return -EINVAL;
  int ret = core->ops->set_phase(core->hw, degrees);
  if (!ret) core->phase = degrees;
  return ret;
}

// Returns the parent's registration handle without taking a reference, so the caller must not put
// it.
clk *clk_get_parent(clk *c) {
  if (!c) return nullptr;
  clk_prepare_guard g;
  return c->core->parent ? c->core->parent->hw->clk_ : nullptr;
}

// Handles differ between consumers, so two of them match when they share a core.
bool clk_is_match(const clk *a, const clk *b) {
  if (a == b) return true;
  if (!IS_ERR_OR_NULL(a) && !IS_ERR_OR_NULL(b) && a->core == b->core) return true;
  return false;
}

// Names are compared because a possible parent may not be in the cache yet. A null clock or parent
// counts as a match.
bool clk_has_parent(clk *c, clk *parent) {
  if (!c || !parent) return true;
  clk_core *core = c->core, *pc = parent->core;
  if (core->parent == pc) return true;
  for (int i = 0; i < core->num_parents; i++)
    if (core->parent_names[i] && !strcmp(core->parent_names[i], pc->name)) return true;
  return false;
}

long clk_round_rate(clk *c, unsigned long rate) {
  if (!c) return 0;
  clk_prepare_guard g;
  clk_rate_request req = {};
  clk_core_get_boundaries(c->core, &req.min_rate, &req.max_rate);
  req.rate = rate;
  int ret = clk_core_round_rate_nolock(c->core, &req);
  // Errors come back as negative values, so the result has to be checked before it is used as a
  // rate.
  if (ret) return ret;
  return (long)req.rate;
}

// Meant for clock callbacks, which already run under the prepare lock, so it takes none. Failure
// is reported as 0, since the unsigned result has no room for an error code.
unsigned long clk_hw_round_rate(clk_hw *hw, unsigned long rate) {
  clk_rate_request req = {};
  clk_core_get_boundaries(hw->core, &req.min_rate, &req.max_rate);
  req.rate = rate;
  if (clk_core_round_rate_nolock(hw->core, &req)) return 0;
  return req.rate;
}

int __clk_determine_rate(clk_hw *hw, clk_rate_request *req) {
  // No parent to ask: the achievable rate is 0, and that is not treated as an error.
  if (!hw) {
    req->rate = 0;
    return 0;
  }
  return clk_core_round_rate_nolock(hw->core, req);
}

int clk_set_rate(clk *c, unsigned long rate) {
  if (!c) return 0;
  clk_prepare_guard g;
  return clk_core_set_rate_nolock(c->core, rate);
}

int clk_set_rate_range(clk *c, unsigned long min, unsigned long max) {
  if (!c) return 0;
  if (min > max) {
    pr_err("%s: clk %s dev %s con %s: invalid range [%lu, %lu]\n", "clk_set_rate_range", c->core->name,
           c->dev_id, c->con_id, min, max);
    return -EINVAL;
  }
  clk_prepare_guard g;
  // An unchanged range returns before any rate work is started.
  if (min == c->min_rate && max == c->max_rate) return 0;
  c->min_rate = min;
  c->max_rate = max;
  // The last requested rate is tried again with the new range included in the boundaries.
  return clk_core_set_rate_nolock(c->core, c->core->req_rate);
}

int clk_set_min_rate(clk *c, unsigned long rate) {
  if (!c) return 0;
  return clk_set_rate_range(c, rate, c->max_rate);
}

int clk_set_max_rate(clk *c, unsigned long rate) {
  if (!c) return 0;
  return clk_set_rate_range(c, c->min_rate, rate);
}

// A null parent detaches the clock and leaves it among the orphans.
int clk_set_parent(clk *c, clk *parent) {
  if (!c) return 0;
  clk_prepare_guard g;
  return clk_core_set_parent(c->core, parent ? parent->core : nullptr);
}

// Listeners on the same handle share one entry and its call chain; the entry is created with the
// first of them.
int clk_notifier_register(clk *c, notifier_block *nb) {
  if (!c || !nb) return -EINVAL;
  clk_prepare_guard g;
  clk_notifier *cn;
  bool found = false;
  list_for_each_entry(cn, &clk_notifier_list, node) {
    if (cn->clk_ == c) {
      found = true;
      break;
    }
  }
  if (!found) {
    cn = (clk_notifier *)kzalloc(sizeof(*cn), GFP_KERNEL);
    if (!cn) return -ENOMEM;
    cn->clk_ = c;
    srcu_init_notifier_head(&cn->notifier_head);
    list_add_tail(&cn->node, &clk_notifier_list);
  }
  int ret = srcu_notifier_chain_register(&cn->notifier_head, nb);
  // The count on the core lets rate changes skip the search for listeners when there are none.
  c->core->notifier_count++;
  return ret;
}

int clk_notifier_unregister(clk *c, notifier_block *nb) {
  if (!c || !nb) return -EINVAL;
  clk_prepare_guard g;
  clk_notifier *cn;
  list_for_each_entry(cn, &clk_notifier_list, node) {
    if (cn->clk_ == c) {
      int ret = srcu_notifier_chain_unregister(&cn->notifier_head, nb);
      if (ret == 0) c->core->notifier_count--;
      // The entry goes with its last listener, so the list holds just handles that somebody
      // listens on.
      if (!cn->notifier_head.head) {
        list_del(&cn->node);
        kfree(cn);
      }
      return ret;
    }
  }
  return -ENOENT;
}

// ---------------------------------------------------------------------------
// Accessors for clock types.

const char *__clk_get_name(const clk *c) { return c ? c->core->name : nullptr; }
const char *clk_hw_get_name(const clk_hw *hw) { return hw->core->name; }
clk_hw *__clk_get_hw(clk *c) { return c ? c->core->hw : nullptr; }
unsigned int clk_hw_get_num_parents(const clk_hw *hw) { return hw->core->num_parents; }
clk_hw *clk_hw_get_parent(const clk_hw *hw) { return hw->core->parent ? hw->core->parent->hw : nullptr; }
clk_hw *clk_hw_get_parent_by_index(const clk_hw *hw, unsigned int index) {
  // Without the clamp an index of 256 would be cut to 0 and return the first parent.
  clk_core *p = clk_core_get_parent_by_index(hw->core, (u8)(index > 255 ? 255 : index));
  return p ? p->hw : nullptr;
}
unsigned long clk_hw_get_rate(const clk_hw *hw) { return clk_core_get_rate_nolock(hw->core); }
unsigned long __clk_get_flags(clk *c) { return c ? c->core->flags : 0; }
unsigned long clk_hw_get_flags(const clk_hw *hw) { return hw->core->flags; }
bool __clk_is_enabled(clk *c) { return c ? clk_core_is_enabled(c->core) : false; }
// Sets the driver's own limits, which clk_core_get_boundaries combines with those of the handles.
// The current rate is not changed by this.
void clk_hw_set_rate_range(clk_hw *hw, unsigned long min_rate, unsigned long max_rate) {
  hw->core->min_rate = min_rate;
  hw->core->max_rate = max_rate;
}

namespace {
// Chooses the parent whose rate suits the request. For 90 with parents at 48, 80 and 96, the
// default takes 80, the highest not above the request, while closest takes 96 (6 away against 10).
// On a tie the earlier parent stays.
int mux_determine_rate_flags(clk_hw *hw, clk_rate_request *req, bool closest) {
  clk_core *core = hw->core;
  unsigned long best = 0;
  clk_core *best_parent = nullptr;
  // The clock has to stay where it is, so no other parent is considered.
  if (core->flags & CLK_SET_RATE_NO_REPARENT) {
    clk_core *parent = core->parent;
    if (core->flags & CLK_SET_RATE_PARENT) {
      clk_rate_request pr = *req;
      int ret = clk_core_round_rate_nolock(parent, &pr);
      if (ret) return ret;
      best = pr.rate;
    } else if (parent) {
      best = clk_core_get_rate_nolock(parent);
    } else {
      best = clk_core_get_rate_nolock(core);
    }
    req->rate = best;
    return 0;
  }
  bool have = false;
  for (int i = 0; i < core->num_parents; i++) {
    clk_core *parent = clk_core_get_parent_by_index(core, (u8)i);
    if (!parent) continue;
    unsigned long parent_rate;
    if (core->flags & CLK_SET_RATE_PARENT) {
      // Each trial works on a copy, because rounding writes its answer into the request and the
      // next parent needs the original.
      clk_rate_request pr = *req;
      if (clk_core_round_rate_nolock(parent, &pr)) continue;
      parent_rate = pr.rate;
    } else {
      parent_rate = clk_core_get_rate_nolock(parent);
    }
    bool better;
    if (!have) {
      // The first candidate has nothing to be compared with; unless closest is asked for, it still
      // has to lie at or below the request.
      better = closest || parent_rate <= req->rate;
    } else if (closest) {
      unsigned long d_new = parent_rate > req->rate ? parent_rate - req->rate : req->rate - parent_rate;
      unsigned long d_best = best > req->rate ? best - req->rate : req->rate - best;
      better = d_new < d_best;
    } else {
      better = parent_rate <= req->rate && parent_rate > best;
    }
    if (better) {
      best_parent = parent;
      best = parent_rate;
      have = true;
    }
  }
  // No registered parent fits, for example when the default mode finds only rates above the
  // request.
  if (!best_parent) return -EINVAL;
  req->best_parent_hw = best_parent->hw;
  req->best_parent_rate = best;
  req->rate = best;
  return 0;
}
}  // namespace

int __clk_mux_determine_rate(clk_hw *hw, clk_rate_request *req) { return mux_determine_rate_flags(hw, req, false); }
int __clk_mux_determine_rate_closest(clk_hw *hw, clk_rate_request *req) {
  return mux_determine_rate_flags(hw, req, true);
}

// ---------------------------------------------------------------------------
// The boot option and the late switch-off.

int __init clk_ignore_unused_setup(char *) {
  clk_ignore_unused = true;
  return 1;
}

int clk_disable_unused() {
  if (clk_ignore_unused) {
    pr_warn("clk: Not disabling unused clocks\n");
    return 0;
  }
  clk_prepare_guard g;
  clk_core *core;
  // All disabling is done before any unpreparing, in the roots and the orphans alike, since a
  // clock must be off before it is unprepared.
  list_for_each_entry(core, &clk_root_list, child_node) clk_disable_unused_subtree(core);
  list_for_each_entry(core, &clk_orphan_list, child_node) clk_disable_unused_subtree(core);
  list_for_each_entry(core, &clk_root_list, child_node) clk_unprepare_unused_subtree(core);
  list_for_each_entry(core, &clk_orphan_list, child_node) clk_unprepare_unused_subtree(core);
  return 0;
}
// Runs after the ordinary late initcalls, which gives built-in drivers time to claim the clocks
// they need.
late_initcall_sync(clk_disable_unused);
