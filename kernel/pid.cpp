// Process identifiers: number allocation from the namespace's bitmap, the
// (number, namespace) hash, and the links between tasks and pid records.
//
// Numbers 1-299 are handed out only before the first wrap; after it the
// search restarts at 300, so the low numbers of long-lived system threads
// are not reused by short-lived ones.
#include <veska/bitops.h>
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/pid.h>
#include <veska/printk.h>
#include <veska/proc_fs.h>
#include <veska/slab.h>
#include <veska/mm.h>
#include <veska/string.h>

// Gives each process one number per namespace level, from its own namespace up to the root, and
// finds pid records and tasks again by those numbers. pid_alloc claims bits in each level's bitmap
// and then hashes the record; find_pid_ns walks the hash under RCU. Tasks hang on a record through
// one list per pid type, and when the last list empties, __change_pid calls pid_free, which
// unhashes the record, returns its numbers and drops its reference after a grace period. The hash,
// the bitmap page and the record cache must be set up by pid_hash_init and pid_map_init before the
// first allocation.
int pid_max = PID_MAX_DEFAULT;
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = PID_MAX_LIMIT;

// The idle task's pid: number 0, never hashed or freed.
constinit struct pid init_struct_pid = {
    .count = 1,
    .level = 0,
    .tasks = {{nullptr}, {nullptr}, {nullptr}},
    .rcu = {nullptr, nullptr},
    .numbers = {{.nr = 0, .ns = &init_pid_ns, .pid_chain = {nullptr, nullptr}}},
};

// With last_pid at 0 the first number handed out is 1. nr_hashed carries the PIDNS_HASH_ADDING
// flag on top of the count of hashed numbers; pid_alloc refuses a namespace without it.
constinit pid_ns_record init_pid_ns = {
    .count = 2,
    .pidmap = {{PID_MAX_DEFAULT, nullptr}},
    .last_pid = 0,
    .nr_hashed = PIDNS_HASH_ADDING,
    .child_reaper = &init_task,
    .pid_cachep = nullptr,
    .level = 0,
    .parent = nullptr,
};

namespace {
hlist_head *pid_hash;
unsigned int pidhash_shift = 4;

// The product's top pidhash_shift bits choose the bucket: a shift of 4 moves right by 28 and gives
// 0 to 15. The result stays in range only while the shift matches the table's size.
unsigned int pid_hashfn(int nr, const pid_ns_record *ns) {
  u32 v = (u32)nr + (u32)(uintptr_t)ns;
  return (u32)(v * 0x9e370001u) >> (32 - pidhash_shift);
}

int mk_pid(pid_ns_record *ns, pidmap *map, int off) {
  return (int)(map - ns->pidmap) * BITS_PER_PAGE + off;
}

// The unsigned differences keep the order right across a wrap: from base 32000, 32001 is at
// distance 1, while 300 gives a huge value and so comes later.
bool pid_before(int base, int a, int b) {
  // a before b when, counting from base, a comes first.
  return (unsigned)(a - base) < (unsigned)(b - base);
}

// Advances last_pid unless a racing allocation already moved it further.
void set_last_pid(pid_ns_record *ns, int base, int pid) {
  // With base 500 and pid 503, finding 501 in last_pid means a retry that replaces 501, while
  // finding 505 ends the loop, as the other allocation is already further on.
  int prev, last_write = base;
  do {
    prev = last_write;
    int seen = prev;
    __atomic_compare_exchange_n(&ns->last_pid, &seen, pid, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
    last_write = seen;
  } while (prev != last_write && pid_before(base, last_write, pid));
}

// Searches upwards from the number after last_pid and wraps to RESERVED_PIDS. Returns -EAGAIN when
// no number is free and -ENOMEM when a bitmap page can't be had. May sleep, because bitmap pages
// are allocated on first use.
int alloc_pidmap(pid_ns_record *ns) {
  int last = READ_ONCE(ns->last_pid);
  int pid = last + 1;
  if (pid >= pid_max) pid = RESERVED_PIDS;
  int offset = pid & (BITS_PER_PAGE - 1);
  pidmap *map = &ns->pidmap[pid / BITS_PER_PAGE];
  // Once more than the entries in use, so a start in the middle of an
  // entry also covers its lower part after the wrap.
  int max_scan = (pid_max + BITS_PER_PAGE - 1) / BITS_PER_PAGE - !offset;
  // With BITS_PER_PAGE and pid_max both 32768 and a start at 1000, max_scan is 1: the first pass
  // covers 1000 upwards, the second starts again at 300.
  for (int i = 0; i <= max_scan; ++i) {
    if (unlikely(!READ_ONCE(map->page))) {
      void *page = kzalloc(4096, GFP_KERNEL);
      bool lost = false;
      {
        // The allocation above may sleep, so another task may have installed a page meanwhile. The
        // check and the store therefore sit together with interrupts off, and the loser frees its
        // own page.
        irq_save_guard g;
        if (!map->page && page)
          map->page = (unsigned long *)page;
        else
          lost = true;
      }
      if (lost) kfree(page);
      // Tests the map and not the local allocation: a failed kzalloc does no harm if another task
      // has supplied the page.
      if (unlikely(!map->page)) return -ENOMEM;
    }
    // The free count only saves scanning a full entry; the claim itself is the atomic
    // test_and_set_bit, so a stale count can't give one number to two callers.
    if (__atomic_load_n(&map->nr_free, __ATOMIC_RELAXED)) {
      for (;;) {
        if (!test_and_set_bit(offset, map->page)) {
          __atomic_fetch_sub(&map->nr_free, 1, __ATOMIC_RELAXED);
          set_last_pid(ns, last, pid);
          return pid;
        }
        offset = (int)find_next_zero_bit(map->page, BITS_PER_PAGE, offset);
        if (offset >= BITS_PER_PAGE) break;
        pid = mk_pid(ns, map, offset);
        if (pid >= pid_max) break;
      }
    }
    if (map < &ns->pidmap[(pid_max - 1) / BITS_PER_PAGE]) {
      ++map;
      offset = 0;
    } else {
      map = &ns->pidmap[0];
      offset = RESERVED_PIDS;
      if (unlikely(last == offset)) break;
    }
    pid = mk_pid(ns, map, offset);
  }
  return -EAGAIN;
}

void free_pidmap(upid *u) {
  int nr = u->nr;
  pidmap *map = u->ns->pidmap + nr / BITS_PER_PAGE;
  clear_bit(nr & (BITS_PER_PAGE - 1), map->page);
  __atomic_fetch_add(&map->nr_free, 1, __ATOMIC_RELAXED);
}

void delayed_put_pid(deferred_callback *rcu) { put_pid(container_of(rcu, struct pid, rcu)); }
}  // namespace

// ---------------------------------------------------------------------------
// Allocation and release.

void put_pid(struct pid *pid) {
  if (!pid) return;
  pid_ns_record *ns = pid->numbers[pid->level].ns;
  // A count of 1 means the caller holds the last reference, so the atomic decrement can be
  // skipped.
  if (__atomic_load_n(&pid->count, __ATOMIC_ACQUIRE) == 1 || __atomic_sub_fetch(&pid->count, 1, __ATOMIC_ACQ_REL) == 0) {
    if (WARN_ONCE(pid == &init_struct_pid, "kernel/pid: the idle task's pid released\n")) return;
    kmem_cache_free(ns->pid_cachep, pid);
  }
}

// The order matters: the record is unhashed first, then its numbers become available, so a reused
// number can't meet its old entry in the hash. The reference goes last, through RCU, since lookups
// may still be reading the record.
void pid_free(struct pid *pid) {
  {
    irq_save_guard g;
    for (unsigned i = 0; i <= pid->level; i++) {
      upid *u = pid->numbers + i;
      pid_ns_record *ns = u->ns;
      hlist_del_rcu(&u->pid_chain);
      // The small cases match only once the PIDNS_HASH_ADDING flag is gone; while it is set, the
      // count can't be as low as 2.
      switch (--ns->nr_hashed) {
        case 2:
        case 1:
          // Only the reaper is left: it may be waiting for that.
          if (ns->child_reaper) wake_up_process(ns->child_reaper);
          break;
        case PIDNS_HASH_ADDING:
          // The first process of the namespace failed to fork.
          WARN_ON(ns->child_reaper);
          ns->nr_hashed = 0;
          break;
        case 0:
          break;
      }
    }
  }
  for (unsigned i = 0; i <= pid->level; i++) free_pidmap(pid->numbers + i);
  call_rcu(&pid->rcu, delayed_put_pid);
}

// Returns an ERR_PTR on failure, not null. The new record starts with one reference, which
// pid_free later drops.
struct pid *pid_alloc(pid_ns_record *ns) {
  struct pid *pid = (struct pid *)kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL);
  if (!pid) return ERR_PTR(-ENOMEM);
  int retval = -ENOMEM;
  int i;
  pid_ns_record *tmp = ns;
  pid->level = ns->level;
  // Works from the deepest level to the root. If level 2 is asked for and level 0 fails, i stays 0
  // and the clean-up, which increments first, frees levels 1 and 2; an i of -1 frees them all.
  for (i = (int)ns->level; i >= 0; i--) {
    int nr = alloc_pidmap(tmp);
    if (nr < 0) {
      retval = nr;
      goto out_free;
    }
    pid->numbers[i].nr = nr;
    pid->numbers[i].ns = tmp;
    tmp = tmp->parent;
  }
  // The first process of a namespace brings the namespace's /proc.
  if (is_child_reaper(pid)) {
    retval = proc_pid_ns_mount(ns);
    if (retval) {
      i = -1;
      goto out_free;
    }
  }
  // The count and the task lists must be ready before the hashing below, which makes the record
  // visible to lookups.
  pid->count = 1;
  for (hlist_head &h : pid->tasks) INIT_HLIST_HEAD(&h);
  {
    irq_save_guard g;
    if (!(ns->nr_hashed & PIDNS_HASH_ADDING)) goto out_unlock;
    for (int l = (int)ns->level; l >= 0; l--) {
      upid *u = pid->numbers + l;
      hlist_add_head_rcu(&u->pid_chain, &pid_hash[pid_hashfn(u->nr, u->ns)]);
      u->ns->nr_hashed++;
    }
    return pid;
  out_unlock:;
  }
  retval = -ENOMEM;
  i = -1;
out_free:
  while (++i <= (int)ns->level) free_pidmap(pid->numbers + i);
  kmem_cache_free(ns->pid_cachep, pid);
  return ERR_PTR(retval);
}

// ---------------------------------------------------------------------------
// Lookup.

struct pid *find_pid_ns(int nr, pid_ns_record *ns) {
  if (!pid_hash) return nullptr;
  for (hlist_node *n = rcu_dereference(pid_hash[pid_hashfn(nr, ns)].first); n; n = rcu_dereference(n->next)) {
    upid *u = container_of(n, upid, pid_chain);
    // The match is numbers[ns->level], so stepping back that many entries reaches numbers[0], and
    // taking off the member's offset gives the record.
    if (u->nr == nr && u->ns == ns) return (struct pid *)((char *)(u - ns->level) - offsetof(struct pid, numbers));
  }
  return nullptr;
}

struct pid *find_vpid(int nr) { return find_pid_ns(nr, task_active_pid_ns(current)); }

struct pid *find_get_pid(int nr) {
  rcu_read_guard g;
  return get_pid(find_vpid(nr));
}

task_struct *pid_task(struct pid *pid, pid_type type) {
  if (!pid) return nullptr;
  hlist_node *first = rcu_dereference(pid->tasks[type].first);
  return first ? pid_link_task(first, type) : nullptr;
}

task_struct *get_pid_task(struct pid *pid, pid_type type) {
  rcu_read_guard g;
  task_struct *t = pid_task(pid, type);
  if (t) get_task_struct(t);
  return t;
}

struct pid *get_task_pid(task_struct *task, pid_type type) {
  rcu_read_guard g;
  // Types other than PIDTYPE_PID are read from the group leader's links, not from the task's own.
  if (type != PIDTYPE_PID) task = task->group_leader;
  return get_pid(rcu_dereference(task->pids[type].pid));
}

// Zero means that the pid is not visible from ns. A level 1 pid with numbers 1234 and 7 gives 1234
// in the root namespace, 7 in its own, and 0 in a sibling or deeper one.
int pid_nr_ns(struct pid *pid, pid_ns_record *ns) {
  if (!pid || ns->level > pid->level) return 0;
  upid *u = &pid->numbers[ns->level];
  return u->ns == ns ? u->nr : 0;
}

pid_ns_record *task_active_pid_ns(task_struct *task) {
  struct pid *pid = task_pid(task);
  return pid ? pid->numbers[pid->level].ns : &init_pid_ns;
}

int pid_vnr(struct pid *pid) { return pid_nr_ns(pid, task_active_pid_ns(current)); }

int __task_pid_nr_ns(task_struct *task, pid_type type, pid_ns_record *ns) {
  rcu_read_guard g;
  if (!ns) ns = task_active_pid_ns(current);
  // Checked before group_leader is followed, because that pointer can be stale once the task has
  // been unhashed.
  if (!pid_alive(task)) return 0;
  if (type != PIDTYPE_PID) task = task->group_leader;
  return pid_nr_ns(rcu_dereference(task->pids[type].pid), ns);
}

int task_tgid_nr_ns(task_struct *task, pid_ns_record *ns) {
  rcu_read_guard g;
  if (!ns) ns = task_active_pid_ns(current);
  if (!pid_alive(task)) return 0;
  return pid_nr_ns(task_pid(task->group_leader), ns);
}

task_struct *task_find_by_pid_ns(int nr, pid_ns_record *ns) { return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID); }
task_struct *task_find_by_vpid(int nr) { return task_find_by_pid_ns(nr, task_active_pid_ns(current)); }

// Returns the lowest number above last whose bit is set, or -1. Only the first entry starts in the
// middle; the later ones start at bit 0.
int pidmap_next_set(pid_ns_record *ns, int last) {
  if (last < 0 || last >= PID_MAX_LIMIT) return -1;
  int offset = (last + 1) & (BITS_PER_PAGE - 1);
  pidmap *end = &ns->pidmap[PIDMAP_ENTRIES];
  for (pidmap *map = &ns->pidmap[(last + 1) / BITS_PER_PAGE]; map < end; map++, offset = 0) {
    if (!map->page) continue;
    for (int bit = offset; bit < BITS_PER_PAGE; bit++)
      if (test_bit(bit, map->page)) return mk_pid(ns, map, bit);
  }
  return -1;
}

struct pid *pid_find_next_ge(int nr, pid_ns_record *ns) {
  struct pid *pid;
  do {
    pid = find_pid_ns(nr, ns);
    if (pid) break;
    // A set bit need not have a hashed record: pid_alloc sets it before hashing, and pid_free
    // clears it after unhashing. The search then goes on from that number.
    nr = pidmap_next_set(ns, nr);
  } while (nr > 0);
  return pid;
}

// ---------------------------------------------------------------------------
// Task links.

void pid_attach(task_struct *task, pid_type type) {
  pid_link *link = &task->pids[type];
  hlist_add_head_rcu(&link->node, &link->pid->tasks[type]);
}

static void __change_pid(task_struct *task, pid_type type, struct pid *newpid) {
  pid_link *link = &task->pids[type];
  struct pid *pid = link->pid;
  hlist_del_rcu(&link->node);
  link->pid = newpid;
  // The record is freed only when no task uses it in any role, so a group or session id outlives
  // the process that brought it.
  for (int t = 0; t < PIDTYPE_MAX; ++t)
    if (!hlist_empty(&pid->tasks[t])) return;
  pid_free(pid);
}

void pid_detach(task_struct *task, pid_type type) { __change_pid(task, type, nullptr); }

// The new pid must differ from the linked one: if this task were its last user, the record would
// be released before the attach.
void pid_change_link(task_struct *task, pid_type type, struct pid *pid) {
  __change_pid(task, type, pid);
  pid_attach(task, type);
}

// Puts the new node in the old one's place, so the list never becomes empty and the pid is not
// released. The new node's pointers are filled in before it is published, and the old node keeps
// its next pointer for readers still standing on it.
void pid_transfer_link(task_struct *old_task, task_struct *new_task, pid_type type) {
  new_task->pids[type].pid = old_task->pids[type].pid;
  hlist_node *o = &old_task->pids[type].node, *n = &new_task->pids[type].node;
  n->next = o->next;
  n->pprev = o->pprev;
  rcu_assign_pointer(*n->pprev, n);
  if (n->next) n->next->pprev = &n->next;
  o->pprev = nullptr;
}

// ---------------------------------------------------------------------------
// Start-up.

void pid_hash_init() {
  // One bucket per 256 KiB of low memory, 16 to 4096 of them.
  pid_hash = (hlist_head *)large_hash_table_alloc("PID", sizeof(hlist_head), 0, 18, HASH_EARLY | HASH_SMALL,
                                                  &pidhash_shift, nullptr, 0, 4096);
  // Empty buckets are null first pointers, cleared a word at a time.
  static_assert(sizeof(hlist_head) == sizeof(void *));
  memset(pid_hash, 0, sizeof(hlist_head) << pidhash_shift);
}

void pid_map_init() {
  // One possible CPU: the per-CPU bounds are below the defaults.
  unsigned int cpus = num_possible_cpus();
  int want = pid_max > (int)(1024 * cpus) ? pid_max : (int)(1024 * cpus);
  pid_max = want < PID_MAX_LIMIT ? want : PID_MAX_LIMIT;
  pid_max_min = RESERVED_PIDS + 1 > (int)(8 * cpus) ? RESERVED_PIDS + 1 : (int)(8 * cpus);
  printk(KERN_INFO "pid_max: default: %u minimum: %u\n", pid_max, pid_max_min);

  // Only the first bitmap page is needed now; alloc_pidmap adds the others when the search reaches
  // them.
  init_pid_ns.pidmap[0].page = (unsigned long *)kzalloc(4096, GFP_KERNEL);
  if (!init_pid_ns.pidmap[0].page) panic("pid_map_init: no memory for the pid bitmap");
  // Number 0 is the idle task's, for ever.
  set_bit(0, init_pid_ns.pidmap[0].page);
  __atomic_fetch_sub(&init_pid_ns.pidmap[0].nr_free, 1, __ATOMIC_RELAXED);
  init_pid_ns.pid_cachep = kmem_cache_create("pid", sizeof(struct pid), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}
