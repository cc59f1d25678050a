// Process identifiers. A `pid` record stands for one number at every level
// of the pid-namespace hierarchy and lists the tasks that use it as pid,
// process-group or session id. Records are hashed by (number, namespace).
//
// Lifetime: counted; a task's link holds a reference. pid_free unhashes the
// record and releases its numbers; the record itself goes after an RCU
// grace period, so lookups under RCU may still see it.
// Locking: the hash and bitmaps change with interrupts off; lookups run
// under RCU.
#pragma once
#include <veska/list.h>
#include <veska/rcupdate.h>
#include <veska/sched.h>
#include <veska/types.h>

#define PID_MAX_DEFAULT 32768
#define PID_MAX_LIMIT 32768
#define RESERVED_PIDS 300
#define PIDNS_HASH_ADDING (1u << 31)
#define BITS_PER_PAGE (4096 * 8)
#define PIDMAP_ENTRIES ((PID_MAX_LIMIT + BITS_PER_PAGE - 1) / BITS_PER_PAGE)

struct kmem_cache;
struct pid_ns_record;
struct mnt;
struct dentry;

struct upid {
  int nr;
  pid_ns_record *ns;
  hlist_node pid_chain;
};

struct pid {
  int count;  // atomic
  unsigned int level;
  hlist_head tasks[PIDTYPE_MAX];
  deferred_callback rcu;
  upid numbers[1];  // one per level 0..level
};

struct pidmap {
  int nr_free;  // atomic
  unsigned long *page;  // 32768 bits, allocated zeroed on first use
};

struct pid_ns_record {
  int count;
  pidmap pidmap[PIDMAP_ENTRIES];
  int last_pid;
  unsigned int nr_hashed;  // bit 31: accepts new pids
  task_struct *child_reaper;
  kmem_cache *pid_cachep;
  unsigned int level;
  pid_ns_record *parent;
  // What /proc keeps per namespace: its internal mount, the "self" and
  // "thread-self" dentries of its super block, and the mount options.
  struct mnt *proc_mnt;
  struct dentry *proc_self;
  struct dentry *proc_thread_self;
  u32 pid_gid;
  int hide_pid;
};

extern pid_ns_record init_pid_ns;
extern struct pid init_struct_pid;
extern int pid_max;
extern int pid_max_min, pid_max_max;

// Resolution, under RCU or with interrupts off.
struct pid *find_pid_ns(int nr, pid_ns_record *ns);
struct pid *find_vpid(int nr);
struct pid *find_get_pid(int nr);
task_struct *pid_task(struct pid *pid, pid_type type);
task_struct *get_pid_task(struct pid *pid, pid_type type);
struct pid *get_task_pid(task_struct *task, pid_type type);
int pid_nr_ns(struct pid *pid, pid_ns_record *ns);
int pid_vnr(struct pid *pid);
int __task_pid_nr_ns(task_struct *task, pid_type type, pid_ns_record *ns);
int task_tgid_nr_ns(task_struct *task, pid_ns_record *ns);
pid_ns_record *task_active_pid_ns(task_struct *task);
task_struct *task_find_by_pid_ns(int nr, pid_ns_record *ns);
task_struct *task_find_by_vpid(int nr);
struct pid *pid_find_next_ge(int nr, pid_ns_record *ns);
int pidmap_next_set(pid_ns_record *ns, int last);

static inline struct pid *get_pid(struct pid *pid) {
  if (pid) __atomic_fetch_add(&pid->count, 1, __ATOMIC_RELAXED);
  return pid;
}
void put_pid(struct pid *pid);

static inline struct pid *task_pid(task_struct *task) { return task->pids[PIDTYPE_PID].pid; }
static inline bool pid_alive(const task_struct *p) { return p->pids[PIDTYPE_PID].pid != nullptr; }
static inline int pid_nr(struct pid *pid) { return pid ? pid->numbers[0].nr : 0; }
static inline int task_pid_vnr(task_struct *task) { return __task_pid_nr_ns(task, PIDTYPE_PID, nullptr); }
static inline int task_tgid_vnr(task_struct *task) { return task_tgid_nr_ns(task, nullptr); }
static inline bool is_child_reaper(struct pid *pid) { return pid->numbers[pid->level].nr == 1; }

// Life cycle. pid_alloc returns the record or an error pointer.
struct pid *pid_alloc(pid_ns_record *ns);
void pid_free(struct pid *pid);
void pid_attach(task_struct *task, pid_type type);
void pid_detach(task_struct *task, pid_type type);
void pid_change_link(task_struct *task, pid_type type, struct pid *pid);
void pid_transfer_link(task_struct *old_task, task_struct *new_task, pid_type type);
// Records `pid` in the task's link of that type (before pid_attach).
static inline void pid_link_set(task_struct *task, pid_type type, struct pid *pid) { task->pids[type].pid = pid; }

// Start-up.
void pid_hash_init();
void pid_map_init();

// The task whose link of `type` is `n`.
static inline task_struct *pid_link_task(hlist_node *n, pid_type type) {
  return (task_struct *)((char *)n - offsetof(task_struct, pids) - type * sizeof(pid_link) -
                         offsetof(pid_link, node));
}

// Walks the tasks using `pid` as `type`; under RCU or with interrupts off.
#define do_each_pid_task(pid, type, task)                                              \
  do {                                                                                 \
    if ((pid) != nullptr)                                                              \
      for (hlist_node *__n = rcu_dereference((pid)->tasks[type].first); __n;           \
           __n = rcu_dereference(__n->next)) {                                         \
        task = pid_link_task(__n, type);
#define while_each_pid_task(pid, type, task) \
  }                                          \
  }                                          \
  while (0)
