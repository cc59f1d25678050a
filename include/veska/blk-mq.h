// Multi-queue request queues: a driver hands over a tag set of hardware
// queues, each with preallocated requests named by tag; bios become requests
// on the submitting CPU's software queue, and running a hardware queue passes
// them to the driver's queue_one.
//
// Locking: a software queue's lock (interrupts off) guards its request list;
// the dispatch list has its own lock; tag bitmaps and the pending map use
// atomic bit operations; the requeue list has the requeue lock; a tag set's
// queue list is under its mutex; the list of all queues, the CPU mapping and
// the "mq" directories under the global multi-queue mutex.
#pragma once
#include <veska/blkdev.h>
#include <veska/cpumask.h>
#include <veska/kobject.h>
#include <veska/list.h>
#include <veska/mutex.h>
#include <veska/spinlock.h>
#include <veska/wait.h>
#include <veska/workqueue.h>

struct mq_hw_queue;
struct mq_tags;
struct mq_tag_set;

// --- the tag allocator --------------------------------------------------------

constexpr int MQ_WAIT_QUEUES = 8;
constexpr unsigned MQ_MAX_TAG_DEPTH = 10240;
constexpr unsigned MQ_TAG_FAIL = ~0u;

struct mq_bitmap_word {
  unsigned long word;
  unsigned long depth;
};

struct mq_wait_state {
  int wait_cnt;  // atomic
  waitqueue_head wait;
};

struct mq_bitmap_tags {
  unsigned int depth;
  unsigned int wake_cnt;
  unsigned int bits_per_word;  // the word shift
  unsigned int map_nr;
  mq_bitmap_word *map;
  int wake_index;  // atomic, 0-7
  mq_wait_state *bs;
};

// Allocation policies.
constexpr int MQ_TAG_ALLOC_FIFO = 0, MQ_TAG_ALLOC_RR = 1;

struct mq_tags {
  unsigned int nr_tags;
  unsigned int nr_reserved_tags;
  int active_queues;  // atomic
  mq_bitmap_tags bitmap_tags;
  mq_bitmap_tags breserved_tags;
  request **rqs;
  list_head page_list;
  int alloc_policy;
  cpumask cpumask;
};

// What a caller of mq_get_tag asks for and where from.
struct mq_alloc_data {
  request_queue *q;
  gfp_t gfp;
  bool reserved;
  struct mq_sw_queue *ctx;
  mq_hw_queue *hctx;
};

[[nodiscard]] mq_tags *mq_tags_init(unsigned total, unsigned reserved, int node, int policy);
void mq_tags_free(mq_tags *tags);
// Sets up one bitmap of depth tags (exposed for its own tests).
[[nodiscard]] int mq_bitmap_init(mq_bitmap_tags *bt, unsigned depth, int node, bool reserved);
void mq_bitmap_free(mq_bitmap_tags *bt);
void mq_bitmap_set_depth(mq_bitmap_tags *bt, unsigned depth);
// One try in one bitmap; the bit number or -1.
int mq_bitmap_get(mq_hw_queue *hctx, mq_bitmap_tags *bt, unsigned *last_tag, int policy);
void mq_bitmap_clear(mq_bitmap_tags *bt, unsigned bit);
unsigned mq_get_tag(mq_alloc_data *data);
void mq_put_tag(mq_hw_queue *hctx, unsigned tag, unsigned *last_tag);
void mq_tags_wake_all(mq_tags *tags, bool include_reserve);
int mq_tags_set_depth(mq_tags *tags, unsigned depth);
bool mq_tag_busy(mq_hw_queue *hctx);
void mq_tag_idle(mq_hw_queue *hctx);
unsigned mq_bitmap_unused(const mq_bitmap_tags *bt);
bool blk_mq_can_queue(mq_hw_queue *hctx);
bool mq_has_free_tags(mq_tags *tags);
ssize_t mq_tag_sysfs_show(mq_tags *tags, char *page);
typedef void(busy_iter_fn)(mq_hw_queue *hctx, request *rq, void *data, bool reserved);
typedef void(busy_tag_iter_fn)(request *rq, void *data, bool reserved);
void blk_mq_all_tag_busy_iter(mq_tags *tags, busy_tag_iter_fn *fn, void *data);
void mq_queue_tag_busy_iter(request_queue *q, busy_iter_fn *fn, void *data);

// --- driver operations and the tag set ----------------------------------------

struct mq_queue_data {
  request *rq;
  list_head *list;
  bool last;
};

// queue_one's answers.
constexpr int MQ_RQ_QUEUED = 0, MQ_RQ_BUSY = 1, MQ_RQ_ERROR = 2;
// on_timeout's answers.
constexpr int MQ_EH_NOT_HANDLED = 0, MQ_EH_HANDLED = 1, MQ_EH_RESET_TIMER = 2;

struct mq_ops {
  int (*queue_one)(mq_hw_queue *hctx, const mq_queue_data *bd);
  mq_hw_queue *(*cpu_to_queue)(request_queue *q, int cpu);
  int (*on_timeout)(request *rq, bool reserved);
  int (*poll)(mq_hw_queue *hctx, unsigned int tag);
  softirq_done_fn *on_complete;
  int (*hctx_init)(mq_hw_queue *hctx, void *data, unsigned int index);
  void (*hctx_exit)(mq_hw_queue *hctx, unsigned int index);
  int (*request_init)(void *data, request *rq, unsigned int hctx_idx, unsigned int rq_idx, unsigned int node);
  void (*request_exit)(void *data, request *rq, unsigned int hctx_idx, unsigned int rq_idx);
};

// Tag-set and hardware-queue flags.
constexpr unsigned MQ_F_SHOULD_MERGE = 1u << 0, MQ_F_TAG_SHARED = 1u << 1, MQ_F_SG_MERGE = 1u << 2,
                   MQ_F_NO_DIRECT_ISSUE = 1u << 4, MQ_F_ALLOC_POLICY_RR = 1u << 8;

struct mq_tag_set {
  const mq_ops *ops;
  unsigned int nr_hw_queues;
  unsigned int queue_depth;
  unsigned int reserved_tags;
  unsigned int cmd_size;
  int numa_node;
  unsigned int timeout;
  unsigned int flags;
  void *driver_data;
  mq_tags **tags;
  mutex tag_list_lock;
  list_head tag_list;
};

// CPU events: records on the multi-queue list, called on a CPU's death.
struct mq_cpu_notifier {
  list_head list;
  void *data;
  int (*notify)(void *data, unsigned long action, unsigned int cpu);
};
void mq_cpu_notifier_init(mq_cpu_notifier *notifier, int (*fn)(void *, unsigned long, unsigned int), void *data);
void mq_cpu_notifier_register(mq_cpu_notifier *notifier);
void mq_cpu_notifier_unregister(mq_cpu_notifier *notifier);

// Hardware-queue state bits.
constexpr unsigned MQ_S_STOPPED = 0, MQ_S_TAG_ACTIVE = 1;
constexpr int MQ_DISPATCH_BUCKETS = 10;
constexpr int MQ_CPU_WORK_BATCH = 8;

struct mq_pending_word {
  unsigned long word;
  unsigned long depth;
};
struct mq_pending_map {
  unsigned int size;
  unsigned int bits_per_word;  // 8
  mq_pending_word *map;
};

struct mq_hw_queue {
  spinlock_t lock;
  list_head dispatch;
  unsigned long state;
  delayed_work_item run_work;
  delayed_work_item delay_work;
  cpumask cpumask;
  unsigned long flags;
  request_queue *queue;
  flush_queue *fq;
  void *driver_data;
  struct mq_sw_queue **ctxs;
  unsigned int nr_ctx;
  mq_pending_map ctx_map;
  mq_tags *tags;
  unsigned long queued;
  unsigned long run;
  unsigned long dispatched[MQ_DISPATCH_BUCKETS];
  unsigned int queue_num;
  int nr_active;  // atomic
  mq_cpu_notifier cpu_notifier;
  kobject kobj;
  int next_cpu;
  int next_cpu_batch;
  int wait_index;  // atomic, 0-7
  int numa_node;
  unsigned long poll_invoked;
  unsigned long poll_success;
};

struct mq_sw_queue {
  spinlock_t lock;
  list_head rq_list;
  unsigned int cpu;
  unsigned int index_hw;
  unsigned int last_tag;
  unsigned long rq_dispatched[2];
  unsigned long rq_merged;
  unsigned long rq_completed[2];
  request_queue *queue;
  kobject kobj;
};

// --- the interfaces -------------------------------------------------------------

[[nodiscard]] int blk_mq_alloc_tag_set(mq_tag_set *set);
void blk_mq_free_tag_set(mq_tag_set *set);
[[nodiscard]] request_queue *blk_mq_init_queue(mq_tag_set *set);
[[nodiscard]] request_queue *blk_mq_init_allocated_queue(mq_tag_set *set, request_queue *q);
int mq_update_nr_requests(request_queue *q, unsigned int nr);
void mq_free_queue(request_queue *q);
void mq_release(request_queue *q);

[[nodiscard]] request *blk_mq_alloc_request(request_queue *q, int rw, gfp_t gfp, bool reserved);
void blk_mq_free_request(request *rq);
void blk_mq_free_hctx_request(mq_hw_queue *hctx, request *rq);
void blk_mq_start_request(request *rq);
bool blk_mq_request_started(const request *rq);
void blk_mq_end_request(request *rq, int error);
void __blk_mq_end_request(request *rq, int error);
void blk_mq_complete_request(request *rq, int error);
void blk_mq_requeue_request(request *rq);
void blk_mq_add_to_requeue_list(request *rq, bool at_head);
void blk_mq_kick_requeue_list(request_queue *q);
void blk_mq_cancel_requeue_work(request_queue *q);
void blk_mq_abort_requeue_list(request_queue *q);
// Puts a request on its software queue and runs the hardware queue.
void blk_mq_insert_request(request *rq, bool at_head, bool run_queue, bool async);
u32 blk_mq_unique_tag(const request *rq);
static inline u16 blk_mq_unique_tag_to_hwq(u32 unique_tag) { return (u16)(unique_tag >> 16); }
static inline u16 blk_mq_unique_tag_to_tag(u32 unique_tag) { return (u16)(unique_tag & 0xffff); }
request *blk_mq_tag_to_rq(mq_tags *tags, unsigned int tag);
mq_hw_queue *blk_mq_map_queue(request_queue *q, int cpu);
cpumask *blk_mq_tags_cpumask(mq_tags *tags);
// The driver's data behind a request, and the request behind it.
static inline void *blk_mq_rq_to_pdu(request *rq) { return rq + 1; }
static inline request *blk_mq_rq_from_pdu(void *pdu) { return (request *)pdu - 1; }

void mq_run_hw_queue(mq_hw_queue *hctx, bool async);
void blk_mq_run_hw_queues(request_queue *q, bool async);
void blk_mq_stop_hw_queue(mq_hw_queue *hctx);
void blk_mq_stop_hw_queues(request_queue *q);
void blk_mq_start_hw_queue(mq_hw_queue *hctx);
void blk_mq_start_hw_queues(request_queue *q);
void blk_mq_start_stopped_hw_queues(request_queue *q, bool async);
void blk_mq_delay_queue(mq_hw_queue *hctx, unsigned long msecs);
static inline bool blk_mq_hctx_stopped(const mq_hw_queue *hctx) { return hctx->state & (1ul << MQ_S_STOPPED); }

void blk_mq_freeze_queue_start(request_queue *q);
void blk_mq_freeze_queue(request_queue *q);
void blk_mq_unfreeze_queue(request_queue *q);
// Waiters on tags and the freeze are woken when the queue dies.
void blk_mq_wake_waiters(request_queue *q);
// The per-queue timeout scan and a request's timeout on abort.
void mq_timeout_scan(request_queue *q);
void mq_rq_timed_out(request *rq, bool reserved);
void mq_flush_plug_list(blk_plug *plug, bool from_schedule);
void blk_mq_cancel_hw_work(request_queue *q);

#define queue_for_each_hw_ctx(q, hctx, i) \
  for ((i) = 0; (i) < (q)->nr_hw_queues && ((hctx) = (q)->queue_hw_ctx[i], true); (i)++)
#define hctx_for_each_ctx(hctx, ctx, i) \
  for ((i) = 0; (i) < (hctx)->nr_ctx && ((ctx) = (hctx)->ctxs[i], true); (i)++)

// --- the "mq" directories and the CPU map -----------------------------------------

int blk_mq_register_disk(gendisk *disk);
void mq_unregister_disk(gendisk *disk);
void mq_sysfs_init(request_queue *q);
unsigned int *mq_make_queue_map(mq_tag_set *set);
int mq_queue_node(const unsigned int *map, unsigned int index);
extern mutex mq_all_q_mutex;
