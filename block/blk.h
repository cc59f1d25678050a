// The block core's private interfaces between its files.
#pragma once
#include <veska/blkdev.h>
#include <veska/completion.h>
#include <veska/device.h>
#include <veska/elevator.h>

struct submit_bio_ret {
  completion event;
  int error;
};

void bio_subsystem_init();
void blk_settings_init_bounds();

// Request allocation and freeing, queue lock held.
request *blk_request_alloc_wait(request_queue *q, int rw_flags, bio *b, gfp_t gfp);
void blk_rl_request_freed(blk_request_list *rl, u64 flags);
[[nodiscard]] int blk_request_list_init(blk_request_list *rl, request_queue *q, gfp_t gfp);
void blk_request_list_exit(blk_request_list *rl);
void blk_request_dequeue(request *rq);

// Whether a flush is in flight on the queue.
static inline bool blk_flush_in_flight(const request_queue *q) {
  return q->fq && q->fq->flush_pending_idx != q->fq->flush_running_idx;
}

// The queue lock, masking interrupts.
class [[nodiscard]] queue_lock_guard {
 public:
  explicit queue_lock_guard(request_queue *q) : g_(q->queue_lock) {}

 private:
  spin_lock_irqsave_guard g_;
};

static inline bool blk_rq_accountable(const request *rq) {
  return rq->rq_disk && (rq->cmd_flags & REQ_IO_STAT) && rq->cmd_type == REQ_TYPE_FS;
}
static inline void blk_clear_rq_complete(request *rq) { rq->atomic_flags &= ~1u; }
static inline bool blk_mark_rq_complete(request *rq) {
  bool was = rq->atomic_flags & 1u;
  rq->atomic_flags |= 1u;
  return was;
}

// The statistics and alignment attributes of disks, and the partitions'
// attribute groups (their show functions live with the /proc listings).
ssize_t disk_alignment_offset_show(device *dev, device_attribute *attr, char *buf);
ssize_t disk_discard_alignment_show(device *dev, device_attribute *attr, char *buf);
ssize_t disk_stat_show(device *dev, device_attribute *attr, char *buf);
ssize_t disk_inflight_show(device *dev, device_attribute *attr, char *buf);
extern const attribute_group *part_attr_groups[];

// A device number as the root-failure listing shows it: "%02x%02x" padded to
// nine characters, or "%03x:%05x" when either half is above 0xff.
char *blk_devt_text(dev_t devt, char *buf);

// Request timers and the softirq completion, between the request road and
// the timeout code.
void blk_rq_timer_add(request *rq);
void blk_rq_timer_delete(request *rq);
void blk_queue_timeout_init(request_queue *q);
void blk_complete_request_raise(request *rq);
// Drops the queue's share of its tag map (queue release).
void blk_queue_release_tags(request_queue *q);
