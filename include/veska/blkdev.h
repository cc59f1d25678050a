// Request queues, requests, queue limits and the per-task plug. Bios enter
// a queue through submit_bio; a request-function queue merges them into
// requests, keeps those in its scheduler, and its driver takes them off the
// dispatch list and completes them piece by piece.
//
// Locking: the queue lock (interrupts off on this processor) guards the
// dispatch list, the scheduler, the request counts and the queue flags; the
// request function runs with it held. The sysfs mutex orders scheduler
// set-up and switching.
#pragma once
#include <veska/backing-dev.h>
#include <veska/bio.h>
#include <veska/kobject.h>
#include <veska/list.h>
#include <veska/mutex.h>
#include <veska/rbtree.h>
#include <veska/spinlock.h>
#include <veska/timer.h>
#include <veska/wait.h>
#include <veska/workqueue.h>

struct block_device;
struct disk_partition;
struct elevator_instance;
struct elevator_type;
struct flush_queue;
struct gendisk;
struct io_context;
struct io_cq;
struct request;
struct request_queue;
struct queue_tag_map;
struct mq_ops;
struct mq_sw_queue;
struct mq_hw_queue;
struct mq_tag_set;
struct task_struct;

struct queue_limits {
  unsigned long bounce_pfn;
  unsigned long seg_boundary_mask;
  unsigned long virt_boundary_mask;
  u32 max_hw_sectors;
  u32 max_dev_sectors;
  u32 chunk_sectors;
  u32 max_sectors;
  u32 max_segment_size;
  u32 physical_block_size;
  u32 alignment_offset;
  u32 io_min;
  u32 io_opt;
  u32 max_discard_sectors;
  u32 max_hw_discard_sectors;
  u32 max_write_same_sectors;
  u32 discard_granularity;
  u32 discard_alignment;
  u16 logical_block_size;
  u16 max_segments;
  u16 max_integrity_segments;
  u8 misaligned;
  u8 discard_misaligned;
  u8 cluster;
  u8 discard_zeroes_data;
  u8 raid_partial_stripes_expensive;
};


struct blk_request_list {
  request_queue *q;
  int count[2];
  int starved[2];
  mempool *rq_pool;
  waitqueue_head wait[2];
  unsigned int flags;  // bit 0 sync side full, bit 1 async side full
};

typedef void(request_fn_proc)(request_queue *q);
typedef void(make_request_fn)(request_queue *q, bio *b);
typedef int(prep_rq_fn)(request_queue *q, request *rq);
typedef void(unprep_rq_fn)(request_queue *q, request *rq);
typedef void(softirq_done_fn)(request *rq);
typedef int(rq_timed_out_fn)(request *rq);
typedef int(dma_drain_needed_fn)(request *rq);
typedef int(lld_busy_fn)(request_queue *q);
typedef void(rq_end_io_fn)(request *rq, int error);

// Prepare-hook answers.
constexpr int BLKPREP_OK = 0, BLKPREP_KILL = 1, BLKPREP_DEFER = 2;

struct request_queue {
  list_head queue_head;  // the dispatch list
  request *last_merge;
  elevator_instance *elevator;
  int nr_rqs[2];
  int nr_rqs_elvpriv;
  blk_request_list root_rl;
  request_fn_proc *request_fn;
  make_request_fn *make_request_fn;
  prep_rq_fn *prep_rq_fn;
  unprep_rq_fn *unprep_rq_fn;
  softirq_done_fn *softirq_done_fn;
  rq_timed_out_fn *rq_timed_out_fn;
  dma_drain_needed_fn *dma_drain_needed;
  lld_busy_fn *lld_busy_fn;
  const mq_ops *mq_ops;
  sector_t end_sector;
  request *boundary_rq;
  delayed_work_item delay_work;
  backing_dev backing_dev_info;
  u32 queue_flags;
  int id;
  gfp_t bounce_gfp;
  spinlock_t __queue_lock;
  spinlock_t *queue_lock;
  kobject kobj;
  unsigned long nr_requests;
  unsigned int nr_congestion_on;
  unsigned int nr_congestion_off;
  unsigned int nr_batching;
  unsigned int dma_drain_size;
  void *dma_drain_buffer;
  unsigned int dma_pad_mask;
  unsigned int dma_alignment;
  unsigned int nr_sorted;
  unsigned int in_flight[2];
  unsigned int request_fn_active;
  unsigned int rq_timeout;
  list_head icq_list;
  queue_limits limits;
  unsigned int flush_flags;
  bool flush_not_queueable;
  flush_queue *fq;
  unsigned int sg_reserved_size;
  int node;
  mutex sysfs_lock;
  int bypass_depth;
  int mq_freeze_depth;
  waitqueue_head mq_freeze_wq;
  long q_usage_counter;  // live entries; negative once the queue is dead
  bio_set *bio_split;
  gendisk *disk;  // the disk registered on this queue, for the sysfs files
  unsigned int sg_timeout;    // pass-through commands' default timeout, in jiffies
  queue_tag_map *queue_tags;  // tagged requests: the map, and those in flight
  list_head tag_busy_list;
  wheel_timer timeout;     // runs the scan of timeout_list
  list_head timeout_list;  // started requests with a deadline
  void *queuedata;
  // Multi-queue state: the CPU map, the software queues (one per CPU), the
  // hardware queues, the requeue list and work, the tag set and its list,
  // the list of all multi-queue queues and the "mq" directory.
  unsigned int *mq_map;
  mq_sw_queue *queue_ctx;
  mq_hw_queue **queue_hw_ctx;
  unsigned int nr_hw_queues;
  list_head requeue_list;
  spinlock_t requeue_lock;
  work_item requeue_work;
  list_head all_q_node;
  mq_tag_set *tag_set;
  list_head tag_set_list;
  kobject mq_kobj;
  bool mq_sysfs_init_done;
};

// Queue flag bits.
constexpr unsigned QUEUE_FLAG_QUEUED = 1, QUEUE_FLAG_STOPPED = 2, QUEUE_FLAG_DYING = 5, QUEUE_FLAG_BYPASS = 6,
                   QUEUE_FLAG_BIDI = 7, QUEUE_FLAG_NOMERGES = 8, QUEUE_FLAG_SAME_COMP = 9, QUEUE_FLAG_FAIL_IO = 10,
                   QUEUE_FLAG_STACKABLE = 11, QUEUE_FLAG_NONROT = 12, QUEUE_FLAG_IO_STAT = 13,
                   QUEUE_FLAG_DISCARD = 14, QUEUE_FLAG_NOXMERGES = 15, QUEUE_FLAG_ADD_RANDOM = 16,
                   QUEUE_FLAG_SECDISCARD = 17, QUEUE_FLAG_DEAD = 19, QUEUE_FLAG_INIT_DONE = 20,
                   QUEUE_FLAG_NO_SG_MERGE = 21;
constexpr u32 QUEUE_FLAG_DEFAULT =
    1u << QUEUE_FLAG_SAME_COMP | 1u << QUEUE_FLAG_STACKABLE | 1u << QUEUE_FLAG_IO_STAT | 1u << QUEUE_FLAG_ADD_RANDOM;
static_assert(QUEUE_FLAG_DEFAULT == 0x12a00);
static inline bool blk_queue_flag(const request_queue *q, unsigned bit) { return q->queue_flags & (1u << bit); }
static inline void queue_flag_set(unsigned bit, request_queue *q) { q->queue_flags |= 1u << bit; }
static inline void queue_flag_clear(unsigned bit, request_queue *q) { q->queue_flags &= ~(1u << bit); }
static inline bool blk_queue_dying(const request_queue *q) { return blk_queue_flag(q, QUEUE_FLAG_DYING); }
static inline bool blk_queue_dead(const request_queue *q) { return blk_queue_flag(q, QUEUE_FLAG_DEAD); }
static inline bool blk_queue_stopped(const request_queue *q) { return blk_queue_flag(q, QUEUE_FLAG_STOPPED); }
static inline bool blk_queue_bypass(const request_queue *q) { return blk_queue_flag(q, QUEUE_FLAG_BYPASS); }

// Request types.
constexpr unsigned REQ_TYPE_FS = 1, REQ_TYPE_BLOCK_PC = 2;

struct request {
  list_head queuelist;
  unsigned long fifo_time;
  unsigned long fifo_spare[3];
  request_queue *q;
  mq_sw_queue *mq_ctx;
  u64 cmd_flags;
  u32 cmd_type;
  u32 atomic_flags;
  s32 cpu;
  u32 __data_len;
  sector_t __sector;
  struct bio *bio;
  struct bio *biotail;
  // The merge hash while queued; the softirq's completion list once the
  // request is dispatched.
  union {
    hlist_node hash;
    list_head ipi_list;
  };
  rb_node rb_node;
  union {
    struct {
      io_cq *icq;
      void *priv[2];
    } elv;
    struct {
      unsigned int seq;
      list_head list;
      rq_end_io_fn *saved_end_io;
    } flush;
  };
  gendisk *rq_disk;
  disk_partition *part;
  unsigned long start_time;
  u16 nr_phys_segments;
  u16 ioprio;
  void *special;
  s32 tag;
  s32 errors;
  u8 __cmd[16];
  u8 *cmd;
  u16 cmd_len;
  u32 extra_len;
  u32 sense_len;
  u32 resid_len;
  void *sense;
  unsigned long deadline;
  list_head timeout_list;
  u32 timeout;
  s32 retries;
  rq_end_io_fn *end_io;
  void *end_io_data;
  request *next_rq;
};

static inline sector_t blk_rq_pos(const request *rq) { return rq->__sector; }
static inline unsigned blk_rq_bytes(const request *rq) { return rq->__data_len; }
static inline unsigned blk_rq_sectors(const request *rq) { return rq->__data_len >> SECTOR_SHIFT; }
unsigned blk_rq_cur_bytes(const request *rq);
static inline unsigned blk_rq_cur_sectors(const request *rq) { return blk_rq_cur_bytes(rq) >> SECTOR_SHIFT; }
static inline int rq_data_dir(const request *rq) { return rq->cmd_flags & REQ_WRITE; }
static inline bool rq_is_sync(const request *rq) { return !(rq->cmd_flags & REQ_WRITE) || (rq->cmd_flags & REQ_SYNC); }
static inline bool rq_mergeable(const request *rq) {
  return rq->cmd_type == REQ_TYPE_FS && !(rq->cmd_flags & REQ_NOMERGE_FLAGS);
}
static inline bool blk_rq_started(const request *rq) { return rq->cmd_flags & REQ_STARTED; }
#define rq_for_each_bio(b, rq) for ((b) = (rq)->bio; (b); (b) = (b)->bi_next)

// The per-task plug.
struct blk_plug {
  list_head list;
  list_head mq_list;
  list_head cb_list;
};
struct blk_plug_cb;
typedef void (*blk_plug_cb_fn)(blk_plug_cb *cb, bool from_schedule);
struct blk_plug_cb {
  list_head list;
  blk_plug_cb_fn callback;
  void *data;
};
constexpr int BLK_MAX_REQUEST_COUNT = 16;

extern workqueue *kblockd_workqueue;

// Creation and teardown.
[[nodiscard]] request_queue *blk_alloc_queue(gfp_t gfp);
[[nodiscard]] request_queue *blk_alloc_queue_node(gfp_t gfp, int node);
[[nodiscard]] request_queue *blk_init_queue(request_fn_proc *fn, spinlock_t *lock);
[[nodiscard]] request_queue *blk_init_queue_node(request_fn_proc *fn, spinlock_t *lock, int node);
[[nodiscard]] request_queue *blk_init_allocated_queue(request_queue *q, request_fn_proc *fn, spinlock_t *lock);
void blk_cleanup_queue(request_queue *q);
void blk_set_queue_dying(request_queue *q);
bool blk_get_queue(request_queue *q);
void blk_put_queue(request_queue *q);
void blk_queue_bypass_start(request_queue *q);
void blk_queue_bypass_end(request_queue *q);
void blk_sync_queue(request_queue *q);
void blk_queue_drain(request_queue *q, bool all);
backing_dev *blk_get_backing_dev_info(block_device *bdev);
// Frees a queue record once its directory's last reference went.
void blk_release_queue_record(request_queue *q);

// Running.
void __blk_run_queue(request_queue *q);
void __blk_run_queue_uncond(request_queue *q);
void blk_run_queue(request_queue *q);
void blk_run_queue_async(request_queue *q);
void blk_start_queue(request_queue *q);
void blk_start_queue_async(request_queue *q);
void blk_stop_queue(request_queue *q);
void blk_delay_queue(request_queue *q, unsigned long msecs);
bool kblockd_schedule_work(work_item *w);
bool kblockd_schedule_delayed_work(delayed_work_item *w, unsigned long delay);
bool kblockd_schedule_delayed_work_on(int cpu, delayed_work_item *w, unsigned long delay);

// Submission.
int submit_bio(int rw, bio *b);
int generic_make_request(bio *b);
[[nodiscard]] int blk_queue_enter_usage(request_queue *q, gfp_t gfp);
void blk_queue_exit_usage(request_queue *q);
void blk_request_queue_bio(request_queue *q, bio *b);


// Requests.
[[nodiscard]] request *blk_get_request(request_queue *q, int rw, gfp_t gfp);
void blk_put_request(request *rq);
void __blk_put_request(request_queue *q, request *rq);
void blk_rq_init(request_queue *q, request *rq);
void blk_rq_set_block_pc(request *rq);
// A pass-through request carrying a chain of bios (linked by bi_next), or
// an error pointer; on failure the bios stay the caller's.
[[nodiscard]] request *blk_make_request(request_queue *q, bio *b, gfp_t gfp);
int blk_queue_set_nr_requests(request_queue *q, unsigned long nr);
void blk_queue_set_congestion_marks(request_queue *q);
bool blk_queue_congested_side(request_queue *q, int sync);
// The I/O context is a batcher on this queue.
bool ioc_batching(request_queue *q, io_context *ioc);
void ioc_start_batch(request_queue *q, io_context *ioc);

// Plugging.
void blk_start_plug(blk_plug *plug);
void blk_finish_plug(blk_plug *plug);
void blk_plug_flush(blk_plug *plug, bool from_schedule);
void blk_schedule_flush_plug(task_struct *tsk);
[[nodiscard]] blk_plug_cb *blk_check_plugged(blk_plug_cb_fn cb, void *data, int size);
bool blk_plug_try_merge(request_queue *q, bio *b, unsigned *count, request **same);
unsigned blk_plug_count_queue(request_queue *q);
class [[nodiscard]] blk_plug_guard {
 public:
  blk_plug_guard() { blk_start_plug(&plug_); }
  ~blk_plug_guard() { blk_finish_plug(&plug_); }
  blk_plug_guard(const blk_plug_guard &) = delete;
  blk_plug_guard &operator=(const blk_plug_guard &) = delete;

 private:
  blk_plug plug_;
};

// Driver side (queue lock held unless the name lacks the underscores).
request *blk_peek_request(request_queue *q);
void blk_start_request(request *rq);
request *blk_fetch_request(request_queue *q);
void blk_requeue_request(request_queue *q, request *rq);
bool blk_update_request(request *rq, int error, unsigned nr_bytes);
bool __blk_end_request(request *rq, int error, unsigned nr_bytes);
bool __blk_end_request_cur(request *rq, int error);
void __blk_end_request_all(request *rq, int error);
bool __blk_end_request_err(request *rq, int error);
bool blk_end_request(request *rq, int error, unsigned nr_bytes);
bool blk_end_request_cur(request *rq, int error);
void blk_end_request_all(request *rq, int error);
bool blk_end_request_err(request *rq, int error);
void blk_finish_request(request *rq, int error);
void rq_flush_dcache_pages(request *rq);
int blk_lld_busy(request_queue *q);
unsigned blk_rq_err_bytes(const request *rq);
void blk_dump_rq_flags(request *rq, const char *msg);
void blk_unprep_request(request *rq);
void blk_add_request_payload(request *rq, page *p, unsigned len);
// Stacking: a request cloned from another's bios.
[[nodiscard]] int blk_rq_prep_clone(request *rq, request *rq_src, bio_set *bs, gfp_t gfp,
                                    int (*bio_ctr)(bio *, bio *, void *), void *data);
void blk_rq_unprep_clone(request *rq);
[[nodiscard]] int blk_insert_cloned_request(request_queue *q, request *rq);

// Building requests from bios.
void blk_request_from_bio(request *rq, bio *b);
void blk_request_bio_prep(request_queue *q, request *rq, bio *b);
bool bio_back_merge_into(request_queue *q, request *rq, bio *b);
bool bio_front_merge_into(request_queue *q, request *rq, bio *b);

// Accounting.
void blk_account_io_begin(request *rq, bool new_io);
void blk_account_io_bytes(request *rq, unsigned bytes);
void blk_account_io_finish(request *rq);
void part_round_stats(int cpu, disk_partition *part);

// Tags of a queue whose hardware takes several commands at once (callers
// hold the queue lock). Allocation policies: first free, round robin.
constexpr int BLK_TAG_ALLOC_FIFO = 0, BLK_TAG_ALLOC_RR = 1;
struct queue_tag_map {
  request **tag_index;
  u32 *tag_map;
  int max_depth;
  int real_max_depth;
  int refcnt;  // atomic: the queues sharing the map
  int alloc_policy;
  int next_tag;
};
queue_tag_map *blk_init_tags(int depth, int alloc_policy);
void blk_free_tags(queue_tag_map *bqt);
int blk_queue_init_tags(request_queue *q, int depth, queue_tag_map *tags, int alloc_policy);
int blk_queue_resize_tags(request_queue *q, int new_depth);
int blk_queue_start_tag(request_queue *q, request *rq);
void blk_queue_end_tag(request_queue *q, request *rq);
request *blk_queue_find_tag(request_queue *q, int tag);
void blk_queue_invalidate_tags(request_queue *q);
void blk_queue_free_tags(request_queue *q);
static inline bool blk_rq_tagged(const request *rq) { return rq->cmd_flags & REQ_QUEUED; }

// Pass-through requests: a caller's buffers mapped into a request, the
// mapping undone after it ran, and running it with or without waiting.
constexpr unsigned SCSI_SENSE_BUFFERSIZE = 96;
struct rq_map_data {
  page **pages;
  int page_order;
  int nr_entries;
  unsigned long offset;
  int null_mapped;
  int from_user;
};
struct iov_iter;
int blk_rq_map_user(request_queue *q, request *rq, const rq_map_data *map_data, u32 ubuf, unsigned long len,
                    gfp_t gfp);
int blk_rq_map_user_iov(request_queue *q, request *rq, const rq_map_data *map_data, const iov_iter *iter,
                        gfp_t gfp);
int blk_rq_unmap_user(bio *b);
int blk_rq_map_kern(request_queue *q, request *rq, void *kbuf, unsigned len, gfp_t gfp);
void blk_execute_rq_nowait(request_queue *q, gendisk *disk, request *rq, int at_head, rq_end_io_fn *done);
int blk_execute_rq(request_queue *q, gendisk *disk, request *rq, int at_head);
bio *bio_copy_kern(request_queue *q, void *data, unsigned len, gfp_t gfp, int reading);
bio *bio_copy_user_vectors(request_queue *q, const rq_map_data *map_data, const iov_iter *iter, gfp_t gfp);
bio *bio_map_user_vectors(request_queue *q, const iov_iter *iter, gfp_t gfp);
void bio_unmap_user(bio *b);
int bio_uncopy_user(bio *b);
int blk_rq_unmap_one(bio *b);

// Raw commands through a queue (SG_IO and the older forms), with the filter
// of what an ordinary or a writing opener may send.
extern const unsigned char scsi_command_size_tbl[8];
int blk_verify_command(const unsigned char *cmd, fmode_t has_write_perm);
int scsi_verify_blk_ioctl(block_device *bd, unsigned cmd);
int scsi_cmd_ioctl(request_queue *q, gendisk *disk, fmode_t mode, unsigned cmd, unsigned long arg);
int scsi_cmd_blk_ioctl(block_device *bd, fmode_t mode, unsigned cmd, unsigned long arg);

// Completing a request through the block softirq (from a driver's interrupt
// handler), and ending its wait for a timeout at once. A timed-out hook
// answers one of BLK_EH_*.
constexpr int BLK_EH_NOT_HANDLED = 0, BLK_EH_HANDLED = 1, BLK_EH_RESET_TIMER = 2;
void blk_complete_request(request *rq);
void blk_abort_request(request *rq);

// An interrupt-mitigation poller, run by the block-poll softirq: a driver
// claims it with blk_iopoll_sched_prep, then blk_iopoll_sched; the poll
// function completes it when it did less than its weight.
struct blk_iopoll;
typedef int(blk_iopoll_fn)(blk_iopoll *iop, int budget);
constexpr int IOPOLL_F_SCHED = 0, IOPOLL_F_DISABLE = 1;
struct blk_iopoll {
  list_head list;
  unsigned long state;
  unsigned long data;
  int weight;
  int max;
  blk_iopoll_fn *poll;
};
void blk_iopoll_init(blk_iopoll *iop, int weight, blk_iopoll_fn *poll_fn);
void blk_iopoll_enable(blk_iopoll *iop);
void blk_iopoll_disable(blk_iopoll *iop);
bool blk_iopoll_sched_prep(blk_iopoll *iop);
void blk_iopoll_sched(blk_iopoll *iop);
void blk_iopoll_complete(blk_iopoll *iop);
void __blk_iopoll_complete(blk_iopoll *iop);

// Discard, write-same and zero-out of a sector range: they wait for the
// whole batch of bios they submit. Discard flag bit 0 asks for a secure one.
constexpr unsigned long BLKDEV_DISCARD_SECURE = 1ul << 0;
int blkdev_issue_discard(block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp, unsigned long flags);
int blkdev_issue_write_same(block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp, page *p);
int blkdev_issue_zeroout(block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp, bool discard);

// The block-device files' ioctls; the driver's own through the second.
int blkdev_ioctl(block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg);
int __blkdev_driver_ioctl(block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg);
int blkdev_reread_part(block_device *bdev);
int __blkdev_reread_part(block_device *bdev);

// Merging and segments.
void blk_queue_split(request_queue *q, bio **b, bio_set *bs);
void blk_recount_segments(request_queue *q, bio *b);
void blk_rq_recount_segments(request *rq);
unsigned bio_chain_count_segments(request_queue *q, bio *b, bool no_sg_merge);
bool blk_rq_bio_mergeable(request *rq, bio *b);
int blk_rq_bio_merge_side(request *rq, bio *b);
int blk_rq_back_merge_fits(request_queue *q, request *rq, bio *b);
int blk_rq_front_merge_fits(request_queue *q, request *rq, bio *b);
int blk_rq_attempt_merge(request_queue *q, request *rq, request *next);
int blk_rq_merge_with_next(request_queue *q, request *rq);
int blk_rq_merge_with_prev(request_queue *q, request *rq);
int blk_rq_merge_pair(request_queue *q, request *rq, request *next);
void blk_rq_set_mixed(request *rq);
bool rq_has_special_payload(const request *rq);
unsigned blk_rq_get_max_sectors(const request *rq);
struct sg_entry;
// The request's memory as scatter-gather entries; the number used.
int blk_rq_map_sg(request_queue *q, request *rq, sg_entry *sglist);
// Whether two neighbouring pieces may share one segment / leave a gap.
bool blk_pieces_mergeable(request_queue *q, const bio_vec &a, const bio_vec &b, unsigned seg_size);
bool blk_pieces_gap(request_queue *q, const bio_vec &prev, const bio_vec &next);

// Limits.
void blk_set_default_limits(queue_limits *lim);
void blk_set_stacking_limits(queue_limits *lim);
void blk_queue_make_request(request_queue *q, make_request_fn *fn);
void blk_queue_bounce_limit(request_queue *q, u64 max_addr);
void blk_queue_max_hw_sectors(request_queue *q, unsigned max);
void blk_queue_chunk_sectors(request_queue *q, unsigned chunk);
void blk_queue_max_discard_sectors(request_queue *q, unsigned max);
void blk_queue_max_write_same_sectors(request_queue *q, unsigned max);
void blk_queue_max_segments(request_queue *q, unsigned short max);
void blk_queue_max_segment_size(request_queue *q, unsigned max);
void blk_queue_logical_block_size(request_queue *q, unsigned short size);
void blk_queue_physical_block_size(request_queue *q, unsigned size);
void blk_queue_alignment_offset(request_queue *q, unsigned offset);
void blk_limits_io_min(queue_limits *lim, unsigned min);
void blk_queue_io_min(request_queue *q, unsigned min);
void blk_limits_io_opt(queue_limits *lim, unsigned opt);
void blk_queue_io_opt(request_queue *q, unsigned opt);
void blk_queue_dma_pad(request_queue *q, unsigned mask);
void blk_queue_update_dma_pad(request_queue *q, unsigned mask);
[[nodiscard]] int blk_queue_dma_drain(request_queue *q, dma_drain_needed_fn *fn, void *buf, unsigned size);
void blk_queue_segment_boundary(request_queue *q, unsigned long mask);
void blk_queue_virt_boundary(request_queue *q, unsigned long mask);
void blk_queue_dma_alignment(request_queue *q, int mask);
void blk_queue_update_dma_alignment(request_queue *q, int mask);
void blk_queue_flush_queueable(request_queue *q, bool queueable);
void blk_queue_flush(request_queue *q, unsigned flush);
void blk_queue_prep_rq(request_queue *q, prep_rq_fn *fn);
void blk_queue_unprep_rq(request_queue *q, unprep_rq_fn *fn);
void blk_queue_softirq_done(request_queue *q, softirq_done_fn *fn);
void blk_queue_rq_timeout(request_queue *q, unsigned timeout);
void blk_queue_rq_timed_out(request_queue *q, rq_timed_out_fn *fn);
void blk_queue_lld_busy(request_queue *q, lld_busy_fn *fn);
int blk_stack_limits(queue_limits *t, queue_limits *b, sector_t start);
void blk_queue_stack_limits(request_queue *t, request_queue *b);
int bdev_stack_limits(queue_limits *t, block_device *bdev, sector_t start);
void disk_stack_limits(gendisk *disk, block_device *bdev, sector_t offset);
extern unsigned long blk_max_low_pfn, blk_max_frame;

static inline unsigned queue_logical_block_size(const request_queue *q) {
  return q && q->limits.logical_block_size ? q->limits.logical_block_size : 512;
}
unsigned bdev_logical_block_size(block_device *bdev);

// Flush sequencing.
struct flush_queue {
  unsigned int flush_queue_delayed : 1;
  unsigned int flush_pending_idx : 1;
  unsigned int flush_running_idx : 1;
  unsigned long flush_pending_since;
  list_head flush_queue[2];
  list_head flush_data_in_flight;
  request *flush_rq;
  request *orig_rq;
  spinlock_t mq_flush_lock;
};
void flush_insert_request(request *rq);
[[nodiscard]] flush_queue *flush_queue_alloc(request_queue *q, int node, int cmd_size);
void flush_queue_free(flush_queue *fq);
[[nodiscard]] int blkdev_issue_flush(block_device *bdev, gfp_t gfp, sector_t *error_sector);
constexpr u64 REQ_FLUSH_SEQ_FLAGS = REQ_FLUSH_SEQ | WRITE_FLUSH;

// The block core's start-up, run by the disk registry's.
void blk_core_init();
void blk_ioc_init_cache();
// Gives the task a context and returns it, or nullptr.
io_context *create_io_context(gfp_t gfp, int node);

// The queue's sysfs directory.
[[nodiscard]] int queue_sysfs_register(gendisk *disk);
void queue_sysfs_unregister(gendisk *disk);
extern kobj_type blk_queue_ktype;
