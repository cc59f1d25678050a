// The noop scheduler: requests in arrival order, the framework's generic
// merging, and the dispatch sort to place each one.
#include <veska/bug.h>
#include <veska/elevator.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/slab.h>

#include "blk.h"

namespace {

// Per-queue state, reached through q->elevator->elevator_data; noop_init_queue allocates it and
// noop_exit_queue frees it.
struct noop_data {
  list_head queue;
};

// The absorbed request must leave the list, or it would be dispatched a second time on its own.
void noop_merged_requests(request_queue *, request *, request *next) { list_del_init(&next->queuelist); }

// Moves at most one request and returns how many it moved, so 0 means the list is empty. The
// second argument makes no difference here, as nothing is ever held back.
int noop_dispatch(request_queue *q, int) {
  auto *nd = (noop_data *)q->elevator->elevator_data;
  if (list_empty(&nd->queue)) return 0;
  request *rq = list_first_entry(&nd->queue, request, queuelist);
  // Unlinked first, because the dispatch queue links the request through the same queuelist node.
  list_del_init(&rq->queuelist);
  elv_dispatch_sort(q, rq);
  return 1;
}

// Adding at the tail and taking from the head gives arrival order: A, B, C leave as A, B, C.
void noop_add_request(request_queue *q, request *rq) {
  auto *nd = (noop_data *)q->elevator->elevator_data;
  list_add_tail(&rq->queuelist, &nd->queue);
}

request *noop_former_request(request_queue *q, request *rq) {
  auto *nd = (noop_data *)q->elevator->elevator_data;
  // The list is circular, so the neighbour of the first entry is the head inside noop_data. That
  // isn't a request and must not be converted to one.
  if (rq->queuelist.prev == &nd->queue) return nullptr;
  return list_entry(rq->queuelist.prev, request, queuelist);
}

// The mirror image of noop_former_request: the last entry has no successor.
request *noop_latter_request(request_queue *q, request *rq) {
  auto *nd = (noop_data *)q->elevator->elevator_data;
  if (rq->queuelist.next == &nd->queue) return nullptr;
  return list_next_entry(rq, queuelist);
}

int noop_init_queue(request_queue *q, elevator_type *e) {
  elevator_instance *eq = elevator_alloc(q, e);
  if (!eq) return -ENOMEM;
  auto *nd = (noop_data *)kmalloc(sizeof(noop_data), GFP_KERNEL);
  if (!nd) {
    // The instance is reference-counted through its kobject, so it is given up with a put and not
    // a kfree.
    kobject_put(&eq->kobj);
    return -ENOMEM;
  }
  INIT_LIST_HEAD(&nd->queue);
  eq->elevator_data = nd;
  // The new instance becomes visible only now, under the queue lock, with its list ready; the
  // other hooks follow q->elevator without checking for null.
  queue_lock_guard g(q);
  q->elevator = eq;
  return 0;
}

void noop_exit_queue(elevator_instance *e) {
  auto *nd = (noop_data *)e->elevator_data;
  // Requests still queued would be lost with the list, so this must run only after the queue has
  // been drained. Only the private data is freed here, not the instance.
  BUG_ON(!list_empty(&nd->queue));
  kfree(nd);
}

constinit elevator_type elevator_noop = {
    .icq_cache = nullptr,
    .ops = {.elevator_merge_fn = nullptr,
            .elevator_merged_fn = nullptr,
            .elevator_merge_req_fn = noop_merged_requests,
            .elevator_allow_merge_fn = nullptr,
            .elevator_bio_merged_fn = nullptr,
            .elevator_dispatch_fn = noop_dispatch,
            .elevator_add_req_fn = noop_add_request,
            .elevator_activate_req_fn = nullptr,
            .elevator_deactivate_req_fn = nullptr,
            .elevator_completed_req_fn = nullptr,
            .elevator_former_req_fn = noop_former_request,
            .elevator_latter_req_fn = noop_latter_request,
            .elevator_init_icq_fn = nullptr,
            .elevator_exit_icq_fn = nullptr,
            .elevator_set_req_fn = nullptr,
            .elevator_put_req_fn = nullptr,
            .elevator_may_queue_fn = nullptr,
            .elevator_init_fn = noop_init_queue,
            .elevator_exit_fn = noop_exit_queue,
            .elevator_registered_fn = nullptr},
    .icq_size = 0,
    .icq_align = 0,
    .elevator_attrs = nullptr,
    .elevator_name = "noop",
    .elevator_owner = nullptr,
    .icq_cache_name = {},
    .list = {}};

}  // namespace

int __init noop_register() { return elv_register(&elevator_noop); }

