// I/O schedulers: a registered type with its hooks, one instance per
// request-function queue, the generic merge machinery (a one-hit cache and
// a hash of requests by end sector) and the dispatch sort. All hooks run
// under the queue lock; instances are made and switched under the queue's
// sysfs mutex.
#pragma once
#include <veska/blkdev.h>
#include <veska/kobject.h>
#include <veska/list.h>
#include <veska/mutex.h>

struct io_cq;

typedef int(elevator_merge_fn)(request_queue *q, request **rq, bio *b);
typedef void(elevator_merged_fn)(request_queue *q, request *rq, int side);
typedef void(elevator_merge_req_fn)(request_queue *q, request *rq, request *next);
typedef int(elevator_allow_merge_fn)(request_queue *q, request *rq, bio *b);
typedef void(elevator_bio_merged_fn)(request_queue *q, request *rq, bio *b);
typedef int(elevator_dispatch_fn)(request_queue *q, int force);
typedef void(elevator_add_req_fn)(request_queue *q, request *rq);
typedef void(elevator_rq_fn)(request_queue *q, request *rq);
typedef request *(elevator_request_list_fn)(request_queue *q, request *rq);
typedef void(elevator_icq_fn)(io_cq *icq);
typedef int(elevator_set_req_fn)(request_queue *q, request *rq, bio *b, gfp_t gfp);
typedef void(elevator_put_req_fn)(request *rq);
typedef int(elevator_may_queue_fn)(request_queue *q, int rw);
typedef int(elevator_init_fn)(request_queue *q, elevator_type *e);
typedef void(elevator_exit_fn)(elevator_instance *eq);
typedef void(elevator_registered_fn)(request_queue *q);

struct elevator_ops {
  elevator_merge_fn *elevator_merge_fn;
  elevator_merged_fn *elevator_merged_fn;
  elevator_merge_req_fn *elevator_merge_req_fn;
  elevator_allow_merge_fn *elevator_allow_merge_fn;
  elevator_bio_merged_fn *elevator_bio_merged_fn;
  elevator_dispatch_fn *elevator_dispatch_fn;
  elevator_add_req_fn *elevator_add_req_fn;
  elevator_rq_fn *elevator_activate_req_fn;
  elevator_rq_fn *elevator_deactivate_req_fn;
  elevator_rq_fn *elevator_completed_req_fn;
  elevator_request_list_fn *elevator_former_req_fn;
  elevator_request_list_fn *elevator_latter_req_fn;
  elevator_icq_fn *elevator_init_icq_fn;
  elevator_icq_fn *elevator_exit_icq_fn;
  elevator_set_req_fn *elevator_set_req_fn;
  elevator_put_req_fn *elevator_put_req_fn;
  elevator_may_queue_fn *elevator_may_queue_fn;
  elevator_init_fn *elevator_init_fn;
  elevator_exit_fn *elevator_exit_fn;
  elevator_registered_fn *elevator_registered_fn;
};
static_assert(sizeof(elevator_ops) == 20 * sizeof(void *));

struct elv_fs_entry {
  const char *name;
  u16 mode;
  ssize_t (*show)(elevator_instance *eq, char *page);
  ssize_t (*store)(elevator_instance *eq, const char *page, size_t count);
};

constexpr int ELV_NAME_MAX = 16;

struct elevator_type {
  kmem_cache *icq_cache;
  elevator_ops ops;
  size_t icq_size;
  size_t icq_align;
  const elv_fs_entry *elevator_attrs;
  char elevator_name[ELV_NAME_MAX];
  module *elevator_owner;
  char icq_cache_name[21];
  list_head list;
};

constexpr unsigned ELV_HASH_BITS = 6;
struct elevator_instance {
  elevator_type *type;
  void *elevator_data;
  kobject kobj;
  mutex sysfs_lock;
  unsigned int registered : 1;
  hlist_head hash[1u << ELV_HASH_BITS];
};

// Insertion points and merge sides.
constexpr int ELEVATOR_INSERT_FRONT = 1, ELEVATOR_INSERT_BACK = 2, ELEVATOR_INSERT_SORT = 3,
              ELEVATOR_INSERT_REQUEUE = 4, ELEVATOR_INSERT_FLUSH = 5, ELEVATOR_INSERT_SORT_MERGE = 6;
constexpr int ELEVATOR_NO_MERGE = 0, ELEVATOR_FRONT_MERGE = 1, ELEVATOR_BACK_MERGE = 2;
// may-queue answers
constexpr int ELV_MQUEUE_MAY = 0, ELV_MQUEUE_NO = 1, ELV_MQUEUE_MUST = 2;

[[nodiscard]] int elv_register(elevator_type *e);
void elv_unregister(elevator_type *e);
[[nodiscard]] int elevator_init(request_queue *q, const char *name);
void elevator_exit(elevator_instance *eq);
[[nodiscard]] elevator_instance *elevator_alloc(request_queue *q, elevator_type *e);
[[nodiscard]] int elv_register_queue(request_queue *q);
void elv_unregister_queue(request_queue *q);
[[nodiscard]] int elevator_change(request_queue *q, const char *name);
void elv_add_request(request_queue *q, request *rq, int where);
void __elv_add_request(request_queue *q, request *rq, int where);
void elv_dispatch_sort(request_queue *q, request *rq);
void elv_dispatch_add_tail(request_queue *q, request *rq);
bool elv_rq_merge_ok(request *rq, bio *b);
void elv_rb_add(rb_root *root, request *rq);
void elv_rb_del(rb_root *root, request *rq);
request *elv_rb_find(rb_root *root, sector_t sector);
request *elv_rb_former_request(request_queue *q, request *rq);
request *elv_rb_latter_request(request_queue *q, request *rq);
int elevator_try_merge(request_queue *q, request **rq, bio *b);
void elevator_merged_request(request_queue *q, request *rq, int side);
void elevator_merge_requests(request_queue *q, request *rq, request *next);
void elevator_bio_merged(request_queue *q, request *rq, bio *b);
void elevator_requeue_request(request_queue *q, request *rq);
void elevator_completed_request(request_queue *q, request *rq);
request *elevator_former_request(request_queue *q, request *rq);
request *elevator_latter_request(request_queue *q, request *rq);
int elevator_set_request(request_queue *q, request *rq, bio *b, gfp_t gfp);
void elevator_put_request(request_queue *q, request *rq);
int elevator_may_queue(request_queue *q, int rw);
void elevator_drain(request_queue *q);
ssize_t elevator_sysfs_show(request_queue *q, char *page);
ssize_t elevator_sysfs_store(request_queue *q, const char *name, size_t count);
void elv_rqhash_del(request_queue *q, request *rq);
void elv_rqhash_add(request_queue *q, request *rq);
request *elv_rqhash_find(request_queue *q, sector_t offset);
// "elevator=": the scheduler new queues get.
int elevator_boot_option(char *str);

static inline sector_t rq_end_sector(const request *rq) { return blk_rq_pos(rq) + blk_rq_sectors(rq); }
static inline request *rb_entry_rq(rb_node *n) { return container_of(n, request, rb_node); }
static inline request *rq_entry_fifo(list_head *p) { return container_of(p, request, queuelist); }

// The built-in schedulers register themselves with the elevator core.
int noop_register();
int deadline_register();
