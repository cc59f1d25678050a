// The deadline scheduler: each direction in sector order in batches, with a
// bound on how long a request may wait, reads preferred, and a limit on how
// often reads may pass waiting writes.
#include <veska/bug.h>
#include <veska/elevator.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/kstrtox.h>
#include <veska/slab.h>
#include <veska/sprintf.h>

#include "blk.h"

namespace {

// Each queued request sits in two structures of its direction at once: a tree keyed by start
// sector and a list in arrival order that carries expiry times. A dispatch call moves at most one
// request to the queue's dispatch list, following the tree within a batch and looking at the list
// head when a batch ends. The state hangs off the elevator instance, so the init function must
// publish that instance before the other hooks can find it.
constexpr int read_expire = HZ / 2;
constexpr int write_expire = 5 * HZ;
constexpr int writes_starved = 2;
constexpr int fifo_batch = 16;

struct deadline_data {
  rb_root sort_list[2];
  list_head fifo_list[2];
  // Sector-order successor of the last dispatched request, or null. At most one of the two is set,
  // since deadline_move_request clears both before filling in the direction it served.
  request *next_rq[2];
  unsigned int batching;
  sector_t last_sector;
  // Read batches begun while writes were waiting, counted since the last write batch.
  unsigned int starved;
  // Held in jiffies; the attribute files show and accept milliseconds.
  int fifo_expire[2];
  int fifo_batch;
  int writes_starved;
  int front_merges;
};

deadline_data *dd_of(request_queue *q) { return (deadline_data *)q->elevator->elevator_data; }
rb_root *deadline_rb_root(deadline_data *dd, request *rq) { return &dd->sort_list[rq_data_dir(rq)]; }

request *deadline_latter_request(request *rq) {
  rb_node *n = rb_next(&rq->rb_node);
  return n ? rb_entry_rq(n) : nullptr;
}

void deadline_del_rq_rb(deadline_data *dd, request *rq) {
  int dir = rq_data_dir(rq);
  // Must come before the tree removal, because the successor is found through the node's links.
  // Otherwise next_rq would keep pointing at a request that has left the scheduler.
  if (dd->next_rq[dir] == rq) dd->next_rq[dir] = deadline_latter_request(rq);
  elv_rb_del(deadline_rb_root(dd, rq), rq);
}

void deadline_remove_request(request_queue *q, request *rq) {
  deadline_data *dd = dd_of(q);
  list_del_init(&rq->queuelist);
  deadline_del_rq_rb(dd, rq);
}

void deadline_add_request(request_queue *q, request *rq) {
  deadline_data *dd = dd_of(q);
  int dir = rq_data_dir(rq);
  elv_rb_add(deadline_rb_root(dd, rq), rq);
  rq->fifo_time = jiffies + (unsigned long)dd->fifo_expire[dir];
  list_add_tail(&rq->queuelist, &dd->fifo_list[dir]);
}

int deadline_merge(request_queue *q, request **req, bio *b) {
  deadline_data *dd = dd_of(q);
  if (dd->front_merges) {
    // A front merge needs a request that starts where the bio ends: a bio covering sectors 92 to
    // 99 gives 100 and matches a request starting at 100. Back merges were already tried through
    // the framework's hash.
    sector_t sector = bio_end_sector(b);
    request *rq = elv_rb_find(&dd->sort_list[bio_data_dir(b)], sector);
    if (rq) {
      BUG_ON(sector != blk_rq_pos(rq));
      if (elv_rq_merge_ok(rq, b)) {
        *req = rq;
        return ELEVATOR_FRONT_MERGE;
      }
    }
  }
  return ELEVATOR_NO_MERGE;
}

void deadline_merged_request(request_queue *q, request *rq, int type) {
  deadline_data *dd = dd_of(q);
  // Only a front merge changes the start sector, which is the tree key, so the node is taken out
  // and put back. The plain helpers are used so that next_rq keeps pointing at this request.
  if (type == ELEVATOR_FRONT_MERGE) {
    elv_rb_del(deadline_rb_root(dd, rq), rq);
    elv_rb_add(deadline_rb_root(dd, rq), rq);
  }
}

void deadline_merged_requests(request_queue *q, request *rq, request *next) {
  if (!list_empty(&rq->queuelist) && !list_empty(&next->queuelist)) {
    // The merged request inherits the earlier expiry and its place in the list. With rq due at 900
    // and next at 700, rq moves beside next and takes 700, then next is removed.
    if (time_before(next->fifo_time, rq->fifo_time)) {
      list_move(&rq->queuelist, &next->queuelist);
      rq->fifo_time = next->fifo_time;
    }
  }
  deadline_remove_request(q, next);
}

void deadline_move_request(deadline_data *dd, request *rq) {
  request_queue *q = rq->q;
  int dir = rq_data_dir(rq);
  dd->next_rq[0] = dd->next_rq[1] = nullptr;
  dd->next_rq[dir] = deadline_latter_request(rq);
  dd->last_sector = rq_end_sector(rq);
  // The request has to leave its arrival list first, because the dispatch list links it through
  // the same queuelist node.
  deadline_remove_request(q, rq);
  elv_dispatch_add_tail(q, rq);
}

bool deadline_check_fifo(deadline_data *dd, int dir) {
  // The list must not be empty, or its head would be misread as a request. An expiry equal to the
  // current jiffies counts as expired.
  request *rq = rq_entry_fifo(dd->fifo_list[dir].next);
  return time_after_eq(jiffies, rq->fifo_time);
}

int deadline_dispatch_requests(request_queue *q, int) {
  deadline_data *dd = dd_of(q);
  const bool reads = !list_empty(&dd->fifo_list[READ]);
  const bool writes = !list_empty(&dd->fifo_list[WRITE]);
  request *rq = dd->next_rq[WRITE] ? dd->next_rq[WRITE] : dd->next_rq[READ];
  int dir;
  // A batch goes on while a successor is known and the count is below the limit. The first request
  // leaves batching at 1, so with a limit of 16 the seventeenth call chooses a direction again.
  if (rq && dd->batching < (unsigned)dd->fifo_batch) goto dispatch_request;
  if (reads) {
    BUG_ON(RB_EMPTY_ROOT(&dd->sort_list[READ]));
    // With a limit of 2 and both directions waiting, starved is 0, then 1, and reads win twice;
    // the third time it is 2 and writes go. Nothing is counted while no write waits.
    if (writes && dd->starved++ >= (unsigned)dd->writes_starved) goto dispatch_writes;
    dir = READ;
    goto dispatch_find_request;
  }
  if (writes) {
  dispatch_writes:
    BUG_ON(RB_EMPTY_ROOT(&dd->sort_list[WRITE]));
    dd->starved = 0;
    dir = WRITE;
    goto dispatch_find_request;
  }
  return 0;
dispatch_find_request:
  // After a change of direction next_rq[dir] is null, so the new batch starts at the oldest
  // request. In the same direction the sweep carries on by sector unless the oldest has expired.
  if (deadline_check_fifo(dd, dir) || !dd->next_rq[dir]) rq = rq_entry_fifo(dd->fifo_list[dir].next);
  else rq = dd->next_rq[dir];
  dd->batching = 0;
dispatch_request:
  dd->batching++;
  deadline_move_request(dd, rq);
  return 1;
}

void deadline_exit_queue(elevator_instance *e) {
  auto *dd = (deadline_data *)e->elevator_data;
  // The scheduler must be drained before exit; a request still listed here would be lost with the
  // state.
  BUG_ON(!list_empty(&dd->fifo_list[READ]));
  BUG_ON(!list_empty(&dd->fifo_list[WRITE]));
  kfree(dd);
}

int deadline_init_queue(request_queue *q, elevator_type *e) {
  elevator_instance *eq = elevator_alloc(q, e);
  if (!eq) return -ENOMEM;
  auto *dd = (deadline_data *)kzalloc(sizeof(deadline_data), GFP_KERNEL);
  if (!dd) {
    kobject_put(&eq->kobj);
    return -ENOMEM;
  }
  eq->elevator_data = dd;
  INIT_LIST_HEAD(&dd->fifo_list[READ]);
  INIT_LIST_HEAD(&dd->fifo_list[WRITE]);
  dd->sort_list[READ] = RB_ROOT;
  dd->sort_list[WRITE] = RB_ROOT;
  dd->fifo_expire[READ] = read_expire;
  dd->fifo_expire[WRITE] = write_expire;
  dd->writes_starved = writes_starved;
  dd->front_merges = 1;
  dd->fifo_batch = fifo_batch;
  // The instance is published last and under the queue lock, so lock holders find its lists, trees
  // and tunables already set up.
  queue_lock_guard g(q);
  q->elevator = eq;
  return 0;
}

// --- attributes ----------------------------------------------------------------

ssize_t deadline_var_show(int var, char *page) { return sprintf(page, "%d\n", var); }

void deadline_var_store(int *var, const char *page) { *var = (int)simple_strtol(page, nullptr, 10); }

deadline_data *dd_of_e(elevator_instance *e) { return (deadline_data *)e->elevator_data; }

#define DEADLINE_SHOW(name, field, conv)                         \
  ssize_t name(elevator_instance *e, char *page) {               \
    int v = dd_of_e(e)->field;                                   \
    if (conv) v = (int)jiffies_to_msecs((unsigned long)v);       \
    return deadline_var_show(v, page);                           \
  }
DEADLINE_SHOW(deadline_read_expire_show, fifo_expire[READ], true)
DEADLINE_SHOW(deadline_write_expire_show, fifo_expire[WRITE], true)
DEADLINE_SHOW(deadline_writes_starved_show, writes_starved, false)
DEADLINE_SHOW(deadline_front_merges_show, front_merges, false)
DEADLINE_SHOW(deadline_fifo_batch_show, fifo_batch, false)
#undef DEADLINE_SHOW

#define DEADLINE_STORE(name, field, min, max, conv)                               \
  ssize_t name(elevator_instance *e, const char *page, size_t count) {            \
    int v;                                                                        \
    deadline_var_store(&v, page);                                                 \
    if (v < (min)) v = (min);                                                     \
    else if (v > (max)) v = (max);                                                \
    dd_of_e(e)->field = (conv) ? (int)msecs_to_jiffies((unsigned)v) : v;          \
    return (ssize_t)count;                                                        \
  }
DEADLINE_STORE(deadline_read_expire_store, fifo_expire[READ], 0, INT_MAX, true)
DEADLINE_STORE(deadline_write_expire_store, fifo_expire[WRITE], 0, INT_MAX, true)
DEADLINE_STORE(deadline_writes_starved_store, writes_starved, INT_MIN, INT_MAX, false)
DEADLINE_STORE(deadline_front_merges_store, front_merges, 0, 1, false)
DEADLINE_STORE(deadline_fifo_batch_store, fifo_batch, 0, INT_MAX, false)
#undef DEADLINE_STORE

constinit const elv_fs_entry deadline_attrs[] = {
    {"read_expire", 0644, deadline_read_expire_show, deadline_read_expire_store},
    {"write_expire", 0644, deadline_write_expire_show, deadline_write_expire_store},
    {"writes_starved", 0644, deadline_writes_starved_show, deadline_writes_starved_store},
    {"front_merges", 0644, deadline_front_merges_show, deadline_front_merges_store},
    {"fifo_batch", 0644, deadline_fifo_batch_show, deadline_fifo_batch_store},
    {nullptr, 0, nullptr, nullptr},
};

// The framework calls the add, dispatch and init hooks without a null test, so these must be set.
// An icq_size of 0 makes elv_register skip the io_cq cache.
constinit elevator_type iosched_deadline = {
    .icq_cache = nullptr,
    .ops = {.elevator_merge_fn = deadline_merge,
            .elevator_merged_fn = deadline_merged_request,
            .elevator_merge_req_fn = deadline_merged_requests,
            .elevator_allow_merge_fn = nullptr,
            .elevator_bio_merged_fn = nullptr,
            .elevator_dispatch_fn = deadline_dispatch_requests,
            .elevator_add_req_fn = deadline_add_request,
            .elevator_activate_req_fn = nullptr,
            .elevator_deactivate_req_fn = nullptr,
            .elevator_completed_req_fn = nullptr,
            .elevator_former_req_fn = elv_rb_former_request,
            .elevator_latter_req_fn = elv_rb_latter_request,
            .elevator_init_icq_fn = nullptr,
            .elevator_exit_icq_fn = nullptr,
            .elevator_set_req_fn = nullptr,
            .elevator_put_req_fn = nullptr,
            .elevator_may_queue_fn = nullptr,
            .elevator_init_fn = deadline_init_queue,
            .elevator_exit_fn = deadline_exit_queue,
            .elevator_registered_fn = nullptr},
    .icq_size = 0,
    .icq_align = 0,
    .elevator_attrs = deadline_attrs,
    .elevator_name = "deadline",
    .elevator_owner = nullptr,
    .icq_cache_name = {},
    .list = {}};

}  // namespace


int __init deadline_register() { return elv_register(&iosched_deadline); }

