// The records shared by the workqueue front end (kernel/workqueue.cpp:
// items, workqueues, flushing) and the pools that run the items
// (kernel/workqueue_pool.cpp: workers, the manager, the rescuers).
//
// Lock order: wq_pool_mutex, then a workqueue's mutex, then interrupts off
// (the pool lock of this uniprocessor build). Pool state, the item states
// and the pool links' counts change only with interrupts off.
#pragma once
#include <veska/completion.h>
#include <veska/cpumask.h>
#include <veska/idr.h>
#include <veska/list.h>
#include <veska/mutex.h>
#include <veska/rcupdate.h>
#include <veska/slab.h>
#include <veska/timer.h>
#include <veska/workqueue.h>

struct worker;
struct pool_workqueue;

// The attributes that select an unbound pool.
struct pool_attrs {
  int nice;  // -20..19
  cpumask_t cpumask;
  bool numa_off;
};

// Pool flags.
enum : unsigned int {
  POOL_NOT_BOUND = 0x4,  // workers are tied to no CPU
};

// Worker flags. The not-running set keeps a worker out of `running`.
enum : unsigned int {
  WKF_DIE = 0x2,
  WKF_IDLE = 0x4,
  WKF_PREP = 0x8,  // preparing or managing
  WKF_CPU_INTENSIVE = 0x40,
  WKF_UNBOUND = 0x80,
  WKF_REBOUND = 0x100,
  WKF_NOT_RUNNING = WKF_PREP | WKF_CPU_INTENSIVE | WKF_UNBOUND | WKF_REBOUND,
};
static_assert(WKF_NOT_RUNNING == 0x1c8);

#define BUSY_TABLE_BITS 6
#define UNBOUND_POOL_HASH_BITS 6

struct worker_pool {
  int cpu;   // 0 for a bound pool, -1 unbound
  int node;  // 0 bound, -1 unbound
  int id;    // the pool number, -1 until assigned
  unsigned int flags;

  list_head work_list;  // items ready to run, in queueing order
  int workers_total;
  int workers_idle;
  list_head idle_workers;  // most recently idle first
  wheel_timer retire_timer;  // deferrable: the idle timeout
  wheel_timer help_timer;    // sends help requests while creation fails

  hlist_head busy_table[1 << BUSY_TABLE_BITS];  // executing workers by item address

  mutex manager_arb;  // held by the manager
  worker *manager;
  mutex attach_mutex;  // guards attached
  list_head attached;
  completion *detach_done;  // completed when the last worker detaches

  ida worker_ids;
  pool_attrs *attrs;
  hlist_node hash_link;  // in the unbound-pool hash
  int refs;              // unbound pools: one per pool link, under wq_pool_mutex

  // Workers counting for concurrency: running and without a not-running
  // flag.
  int running;

  deferred_callback free_callback;
};

// The link between one workqueue and one pool. Items queued through it keep
// its address in their state word, so it is 256-byte aligned.
struct alignas(1 << WORK_STATE_FLAG_BITS) pool_workqueue {
  worker_pool *pool;
  workqueue *target_wq;
  int queue_colour;
  int flushing_colour;  // -1: no flush here
  int refs;  // 1 at creation, +1 per listed item and per help request
  int in_flight[WORK_NR_COLOURS];
  int active;
  int limit;
  list_head held_items;  // held back by the limit, in queueing order
  list_head wq_link;
  list_head help_link;   // on the workqueue's help_requests
  work_item release_item;  // frees an unbound link whose references are gone
  deferred_callback free_callback;
};
static_assert(alignof(pool_workqueue) == 256);

struct worker {
  // On idle_workers while idle, in busy_table while executing.
  union {
    list_head list_link;
    hlist_node busy_link;
  };
  work_item *current_item;
  work_func_t current_fn;
  pool_workqueue *current_link;
  bool has_desc;
  char description[24];
  list_head next_items;  // run before anything else from the pool
  task_struct *task;
  worker_pool *pool;
  list_head pool_link;  // on the pool's attached list
  unsigned long idle_since;
  unsigned int flags;
  int id;
  workqueue *rescues;  // a rescuer's workqueue
};

// A flusher of a whole workqueue, on its stack.
struct wq_flusher {
  list_head link;
  int colour;
  completion done;
};

struct workqueue {
  list_head links;     // pool links, most recent first
  list_head all_link;  // on `workqueues`, under wq_pool_mutex
  mutex mutex;         // flush state, pool links and limits
  int queue_colour;
  int flushing_colour;
  int links_to_flush;  // atomic
  wq_flusher *lead_flusher;
  list_head waiting_flushers;
  list_head overflow_flushers;
  list_head help_requests;  // pool links that asked the rescuer
  worker *rescue_worker;
  int drainers;
  int max_active;
  pool_attrs *attrs;  // requested for an unbound workqueue
  pool_workqueue *default_link;
  void *device;  // in /sys: none, there is no device model
  char name[24];
  deferred_callback free_callback;
  unsigned int flags;
  pool_workqueue *cpu_link;
  pool_workqueue *node_links[];  // unbound only: node 0
};

// A barrier that flush_work puts behind an item, on the flusher's stack.
struct wq_barrier {
  work_item item;
  completion done;
  task_struct *task;
};

// ---------------------------------------------------------------------------
// Shared between the two files.

extern mutex wq_pool_mutex;
extern list_head workqueues;
extern cpumask_t wq_unbound_cpumask;
extern worker_pool cpu_worker_pools[2];
extern idr worker_pool_idr;
extern kmem_cache *pwq_cache;

worker_pool *get_work_pool(work_item *work);
// A queued item's state word holds its link above the flag bits.
constexpr unsigned long WORK_STATE_PWQ_MASK = ~((1ul << WORK_STATE_FLAG_BITS) - 1);
// The link of a queued item, or null.
inline pool_workqueue *get_work_pwq(work_item *work) {
  unsigned long data = __atomic_load_n(&work->state, __ATOMIC_RELAXED);
  return (data & WORK_STATE_PWQ) ? (pool_workqueue *)(data & WORK_STATE_PWQ_MASK) : nullptr;
}
inline int get_work_colour(work_item *work) {
  return (int)((__atomic_load_n(&work->state, __ATOMIC_RELAXED) >> WORK_STATE_COLOUR_SHIFT) & 0xf);
}
worker *find_worker_executing_work(worker_pool *pool, work_item *work);
worker *current_wq_worker();
void wq_barrier_func(work_item *work);

// Interrupts off.
void insert_work(pool_workqueue *pwq, work_item *work, list_head *head, unsigned long extra_flags);
void move_linked_works(work_item *work, list_head *head, work_item **nextp);
void pwq_dec_nr_in_flight(pool_workqueue *pwq, int colour);
void get_pwq(pool_workqueue *pwq);
void put_pwq(pool_workqueue *pwq);
// Items wait and no worker counts as running.
inline bool need_more_worker(worker_pool *pool) { return !list_empty(&pool->work_list) && !pool->running; }
bool need_to_create_worker(worker_pool *pool);
void wake_up_worker(worker_pool *pool);

pool_attrs *alloc_pool_attrs();
void free_pool_attrs(pool_attrs *attrs);
// Under wq_pool_mutex.
worker_pool *get_unbound_pool(const pool_attrs *attrs);
void put_unbound_pool(worker_pool *pool);
int init_worker_pool(worker_pool *pool);
int worker_pool_assign_id(worker_pool *pool);
worker *worker_create(worker_pool *pool);
worker *alloc_worker();
int rescuer_thread(void *data);
void workqueue_pools_init();

// Fault injection for the self-tests: when set, it is asked before every
// worker creation and a true answer makes the creation fail as if memory
// had run out.
extern bool (*worker_create_fault_hook)(worker_pool *pool);
