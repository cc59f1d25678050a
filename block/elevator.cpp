// The I/O-scheduler framework: type registry, per-queue instances, the
// merge hash and one-hit cache, insertion points, the dispatch sort and
// scheduler switching through the queue's "scheduler" attribute.
#include <veska/blkdev.h>
#include <veska/bug.h>
#include <veska/ctype.h>
#include <veska/elevator.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/iocontext.h>
#include <veska/module.h>
#include <veska/umh.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sysfs.h>

#include "blk.h"

namespace {

// Schedulers register in one list, and each queue holds an instance of one of them, reached
// through q->elevator, whose hooks do the actual ordering. A request enters through
// __elv_add_request, which either links it straight into q->queue_head or counts it in nr_sorted,
// hashes it by end sector if it can merge, and hands it to the scheduler. The scheduler's dispatch
// hook later returns it through one of the elv_dispatch functions, which undo that bookkeeping.
// Merging looks at q->last_merge first, then the hash, then the scheduler. Switching builds the
// new instance while the old one is kept for a fallback.
constinit LIST_HEAD(elevator_type_list);
// Empty until the boot option names a scheduler; an empty name means no choice was made.
constinit char elevator_chosen_name[ELV_NAME_MAX];

// Keeps the top ELV_HASH_BITS bits of a 32-bit product. Distinct sectors can share a bucket, so
// lookups still compare the full end sector.
unsigned elv_hash_fn(sector_t sec) { return ((u32)sec * 0x9E370001u) >> (32 - ELV_HASH_BITS); }

elevator_type *elevator_lookup_by_name(const char *name) {
  elevator_type *e;
  list_for_each_entry(e, &elevator_type_list, list) if (!strcmp(e->elevator_name, name)) return e;
  return nullptr;
}

elevator_type *elevator_get_type(const char *name, bool try_loading) {
  elevator_type *e = elevator_lookup_by_name(name);
  if (!e && try_loading) {
    (void)request_module("%s-iosched", name);
    // A successfully loaded module may have registered the type meanwhile, so the list is searched
    // again.
    e = elevator_lookup_by_name(name);
  }
  // The caller gets the type with a reference on its module, and gives it back with
  // elevator_put_type. A module that can't be pinned is treated as not found.
  if (e && !try_module_get(e->elevator_owner)) e = nullptr;
  return e;
}

void elevator_put_type(elevator_type *e) {
  module_put(e->elevator_owner);
}

ssize_t elv_attr_show(kobject *kobj, attribute *attr, char *page);
ssize_t elv_attr_store(kobject *kobj, attribute *attr, const char *page, size_t length);

void elevator_release(kobject *kobj) {
  elevator_instance *e = container_of(kobj, elevator_instance, kobj);
  // The type is read out of the instance, so its reference has to be dropped before the instance
  // is freed.
  elevator_put_type(e->type);
  kfree(e);
}

constinit const sysfs_ops elv_sysfs_ops = {.show = elv_attr_show, .store = elv_attr_store};
constinit kobj_type elv_ktype = {.release = elevator_release, .sysfs_ops = &elv_sysfs_ops};

// The sysfs attribute wraps the scheduler's entry.
struct elv_attribute {
  attribute attr;
  const elv_fs_entry *entry;
};

ssize_t elv_attr_show(kobject *kobj, attribute *attr, char *page) {
  const elv_fs_entry *entry = container_of(attr, elv_attribute, attr)->entry;
  elevator_instance *e = container_of(kobj, elevator_instance, kobj);
  if (!entry->show) return -EIO;
  // elevator_exit holds the same mutex while the scheduler frees its data, so a handler never runs
  // in the middle of that.
  mutex_guard g(&e->sysfs_lock);
  return e->type ? entry->show(e, page) : -ENOENT;
}

ssize_t elv_attr_store(kobject *kobj, attribute *attr, const char *page, size_t length) {
  const elv_fs_entry *entry = container_of(attr, elv_attribute, attr)->entry;
  elevator_instance *e = container_of(kobj, elevator_instance, kobj);
  if (!entry->store) return -EIO;
  mutex_guard g(&e->sysfs_lock);
  return e->type ? entry->store(e, page, length) : -ENOENT;
}

// The bucket depends on the end sector, so a request that has grown at its end must be rehashed or
// lookups would miss it. Removal does nothing for an unhashed request, which therefore ends up
// hashed too.
void elv_rqhash_reposition(request_queue *q, request *rq) {
  elv_rqhash_del(q, rq);
  elv_rqhash_add(q, rq);
}

// Whether an insertion merged rq into a queued request.
bool elevator_insert_merge(request_queue *q, request *rq) {
  if (blk_queue_flag(q, QUEUE_FLAG_NOMERGES)) return false;
  if (q->last_merge && blk_rq_merge_pair(q, q->last_merge, rq)) return true;
  if (blk_queue_flag(q, QUEUE_FLAG_NOXMERGES)) return false;
  bool ret = false;
  // Each merge may close a gap to another request. With 0-7 and 8-15 queued, inserting 16-23 joins
  // it to 8-15; the next round looks for a request ending at sector 8 and joins the result to 0-7.
  for (;;) {
    request *found = elv_rqhash_find(q, blk_rq_pos(rq));
    if (!found || !blk_rq_merge_pair(q, found, rq)) break;
    ret = true;
    rq = found;
  }
  return ret;
}

int elevator_switch(request_queue *q, elevator_type *new_e) {
  elevator_instance *old = q->elevator;
  bool registered = old->registered;
  blk_queue_bypass_start(q);
  // The old and new instances use the same sysfs name under the queue, so the old one has to go
  // before the new one is added.
  if (registered) elv_unregister_queue(q);
  {
    queue_lock_guard g(q);
    icq_clear_queue(q);
  }
  int err = new_e->ops.elevator_init_fn(q, new_e);
  if (err) goto fail_init;
  if (registered) {
    err = elv_register_queue(q);
    if (err) goto fail_register;
  }
  // The old instance is given up only once nothing can fail any more; until here both failure
  // paths can put it back.
  elevator_exit(old);
  blk_queue_bypass_end(q);
  return 0;
fail_register:
  // At this point q->elevator is the new instance, set by its init function. It is torn down
  // before the pointer goes back to the old one.
  elevator_exit(q->elevator);
fail_init:
  q->elevator = old;
  if (registered) (void)elv_register_queue(q);
  blk_queue_bypass_end(q);
  return err;
}

int elevator_change_locked(request_queue *q, const char *name) {
  if (!q->elevator) return -ENXIO;
  char elevator_name[ELV_NAME_MAX];
  // strim writes to its argument, so it works on a copy. A sysfs write usually ends in a newline,
  // and "deadline\n" becomes "deadline" here; longer names are cut to fit the buffer.
  strlcpy(elevator_name, name, sizeof(elevator_name));
  char *n = strim(elevator_name);
  elevator_type *e = elevator_get_type(n, true);
  if (!e) {
    printk(KERN_ERR "elevator: type %s not found\n", n);
    return -EINVAL;
  }
  // Choosing the scheduler already in use succeeds without a switch, and the reference just taken
  // is returned.
  if (!strcmp(n, q->elevator->type->elevator_name)) {
    elevator_put_type(e);
    return 0;
  }
  return elevator_switch(q, e);
}

}  // namespace

// --- hash and tree -------------------------------------------------------------

void elv_rqhash_del(request_queue *, request *rq) {
  // The flag makes removal harmless for a request that is not hashed, so callers need not check.
  if (rq->cmd_flags & REQ_HASHED) {
    hlist_del_init(&rq->hash);
    rq->cmd_flags &= ~REQ_HASHED;
  }
}

void elv_rqhash_add(request_queue *q, request *rq) {
  elevator_instance *e = q->elevator;
  BUG_ON(rq->cmd_flags & REQ_HASHED);
  hlist_add_head(&rq->hash, &e->hash[elv_hash_fn(rq_end_sector(rq))]);
  rq->cmd_flags |= REQ_HASHED;
}

request *elv_rqhash_find(request_queue *q, sector_t offset) {
  elevator_instance *e = q->elevator;
  hlist_node *next;
  request *rq;
  // Requests that can no longer merge are dropped from the hash on the way, which is why the walk
  // must tolerate removal of the current entry.
  hlist_for_each_entry_safe(rq, next, &e->hash[elv_hash_fn(offset)], hash) {
    BUG_ON(!(rq->cmd_flags & REQ_HASHED));
    if (!rq_mergeable(rq)) {
      elv_rqhash_del(q, rq);
      continue;
    }
    if (rq_end_sector(rq) == offset) return rq;
  }
  return nullptr;
}

void elv_rb_add(rb_root *root, request *rq) {
  rb_node **p = &root->top_node, *parent = nullptr;
  while (*p) {
    parent = *p;
    request *r = rb_entry_rq(parent);
    // Equal start sectors go to the right, so duplicates are allowed and keep their order of
    // insertion.
    if (blk_rq_pos(rq) < blk_rq_pos(r)) p = &(*p)->left;
    else p = &(*p)->right;
  }
  rb_link_node(&rq->rb_node, parent, p);
  rb_insert_color(&rq->rb_node, root);
}

void elv_rb_del(rb_root *root, request *rq) {
  BUG_ON(RB_EMPTY_NODE(&rq->rb_node));
  rb_erase(&rq->rb_node, root);
  // Marks the node as unlinked, so a second removal trips the check above instead of corrupting
  // the tree.
  RB_CLEAR_NODE(&rq->rb_node);
}

request *elv_rb_find(rb_root *root, sector_t sector) {
  rb_node *n = root->top_node;
  while (n) {
    request *rq = rb_entry_rq(n);
    if (sector < blk_rq_pos(rq)) n = n->left;
    else if (sector > blk_rq_pos(rq)) n = n->right;
    else return rq;
  }
  return nullptr;
}

request *elv_rb_former_request(request_queue *, request *rq) {
  rb_node *p = rb_prev(&rq->rb_node);
  return p ? rb_entry_rq(p) : nullptr;
}

request *elv_rb_latter_request(request_queue *, request *rq) {
  rb_node *n = rb_next(&rq->rb_node);
  return n ? rb_entry_rq(n) : nullptr;
}

// --- registry ------------------------------------------------------------------

int elv_register(elevator_type *e) {
  if (e->icq_size) {
    if (WARN_ON(e->icq_size < sizeof(io_cq)) || WARN_ON(e->icq_align < __alignof__(io_cq))) return -EINVAL;
    snprintf(e->icq_cache_name, sizeof(e->icq_cache_name), "%s_io_cq", e->elevator_name);
    e->icq_cache = kmem_cache_create(e->icq_cache_name, e->icq_size, e->icq_align, 0, nullptr);
    if (!e->icq_cache) return -ENOMEM;
  }
  // Names are unique. A duplicate is refused, and the cache created for it above is destroyed
  // again.
  if (elevator_lookup_by_name(e->elevator_name)) {
    if (e->icq_cache) kmem_cache_destroy(e->icq_cache);
    e->icq_cache = nullptr;
    return -EBUSY;
  }
  list_add_tail(&e->list, &elevator_type_list);
  const char *def = "";
  // This affects only the log line; elevator_init makes the real choice for each queue.
  if (!strcmp(e->elevator_name, elevator_chosen_name) ||
      (!*elevator_chosen_name && !strcmp(e->elevator_name, "deadline")))
    def = " (default)";
  printk(KERN_INFO "io scheduler %s registered%s\n", e->elevator_name, def);
  return 0;
}

void elv_unregister(elevator_type *e) {
  list_del_init(&e->list);
  if (e->icq_cache) {
    // Waits for RCU callbacks already queued, since they may still free objects into the cache
    // about to be destroyed.
    rcu_barrier();
    kmem_cache_destroy(e->icq_cache);
    e->icq_cache = nullptr;
  }
}

int elevator_boot_option(char *str) {
  // The name is only stored. Whether such a scheduler exists shows when elevator_init looks it up,
  // and a miss there is logged and falls back to the default.
  strlcpy(elevator_chosen_name, str, sizeof(elevator_chosen_name));
  return 1;
}

// --- instances -----------------------------------------------------------------

elevator_instance *elevator_alloc(request_queue *q, elevator_type *e) {
  auto *eq = (elevator_instance *)kzalloc(sizeof(elevator_instance), GFP_KERNEL);
  if (!eq) return nullptr;
  eq->type = e;
  // From here on the instance is reference counted and must be released with kobject_put, which
  // ends in elevator_release, not with a plain kfree.
  kobject_init(&eq->kobj, &elv_ktype);
  mutex_init(&eq->sysfs_lock);
  for (auto &h : eq->hash) INIT_HLIST_HEAD(&h);
  return eq;
}

int elevator_init(request_queue *q, const char *name) {
  if (q->elevator) return 0;
  INIT_LIST_HEAD(&q->queue_head);
  q->last_merge = nullptr;
  q->end_sector = 0;
  q->boundary_rq = nullptr;
  elevator_type *e = nullptr;
  // A name passed by the caller is binding and fails with -EINVAL if unknown. The boot choice is
  // not: it falls back to deadline and then to noop, without trying to load modules.
  if (name) {
    e = elevator_get_type(name, true);
    if (!e) return -EINVAL;
  }
  if (!e && *elevator_chosen_name) {
    e = elevator_get_type(elevator_chosen_name, false);
    if (!e) printk(KERN_ERR "I/O scheduler %s not found\n", elevator_chosen_name);
  }
  if (!e) {
    e = elevator_get_type("deadline", false);
    if (!e) {
      printk(KERN_ERR "Default I/O scheduler not found. Using noop.\n");
      e = elevator_get_type("noop", false);
    }
  }
  if (!e) return -EINVAL;
  int err = e->ops.elevator_init_fn(q, e);
  if (err) elevator_put_type(e);
  return err;
}

void elevator_exit(elevator_instance *eq) {
  {
    mutex_guard g(&eq->sysfs_lock);
    if (eq->type->ops.elevator_exit_fn) eq->type->ops.elevator_exit_fn(eq);
  }
  // The scheduler's own data is gone by now, but the instance lives on until its last reference is
  // dropped.
  kobject_put(&eq->kobj);
}

int elv_register_queue(request_queue *q) {
  elevator_instance *e = q->elevator;
  // Only a failure here is returned. If an attribute cannot be created the loop stops, and the
  // instance still counts as registered with the files made so far.
  int error = kobject_add(&e->kobj, &q->kobj, "%s", "iosched");
  if (!error) {
    const elv_fs_entry *attr = e->type->elevator_attrs;
    for (; attr && attr->name; attr++) {
      // One sysfs attribute per entry, kept for the life of the instance.
      auto *ea = (elv_attribute *)kzalloc(sizeof(elv_attribute), GFP_KERNEL);
      if (!ea) break;
      ea->attr.name = attr->name;
      ea->attr.mode = attr->mode;
      ea->entry = attr;
      if (sysfs_create_file(&e->kobj, &ea->attr)) {
        kfree(ea);
        break;
      }
    }
    kobject_uevent(&e->kobj, KOBJ_ADD);
    e->registered = 1;
    if (e->type->ops.elevator_registered_fn) e->type->ops.elevator_registered_fn(q);
  }
  return error;
}

void elv_unregister_queue(request_queue *q) {
  if (!q) return;
  elevator_instance *e = q->elevator;
  kobject_uevent(&e->kobj, KOBJ_REMOVE);
  // Takes the instance out of sysfs but keeps its reference, so elevator_switch can register the
  // old scheduler again after a failure.
  kobject_del(&e->kobj);
  e->registered = 0;
}

int elevator_change(request_queue *q, const char *name) {
  mutex_guard g(&q->sysfs_lock);
  return elevator_change_locked(q, name);
}

ssize_t elevator_sysfs_show(request_queue *q, char *page) {
  if (!q->elevator || !blk_queue_flag(q, QUEUE_FLAG_STACKABLE)) return sprintf(page, "none\n");
  elevator_type *cur = q->elevator->type, *e;
  int len = 0;
  // The active scheduler is bracketed: with noop and deadline registered and deadline in use, the
  // line reads "noop [deadline] ".
  list_for_each_entry(e, &elevator_type_list, list) {
    if (e == cur) len += sprintf(page + len, "[%s] ", e->elevator_name);
    else len += sprintf(page + len, "%s ", e->elevator_name);
  }
  len += sprintf(page + len, "\n");
  return len;
}

ssize_t elevator_sysfs_store(request_queue *q, const char *name, size_t count) {
  // A queue without a scheduler accepts the write and ignores it.
  if (!q->elevator) return (ssize_t)count;
  int ret = elevator_change_locked(q, name);
  if (!ret) return (ssize_t)count;
  char shown[ELV_NAME_MAX];
  strlcpy(shown, name, sizeof(shown));
  printk(KERN_ERR "elevator: switch to %s failed\n", strim(shown));
  return ret;
}

// --- merging -------------------------------------------------------------------

bool elv_rq_merge_ok(request *rq, bio *b) {
  // The general limits are checked first, so the scheduler's hook can only refuse a merge further,
  // not allow one they forbid.
  if (!blk_rq_bio_mergeable(rq, b)) return false;
  elevator_instance *e = rq->q->elevator;
  if (e->type->ops.elevator_allow_merge_fn) return e->type->ops.elevator_allow_merge_fn(rq->q, rq, b);
  return true;
}

int elevator_try_merge(request_queue *q, request **req, bio *b) {
  elevator_instance *e = q->elevator;
  if (blk_queue_flag(q, QUEUE_FLAG_NOMERGES) || !bio_mergeable(b)) return ELEVATOR_NO_MERGE;
  // The last merged request is tried on both sides, which lets sequential I/O skip the lookups
  // below.
  if (q->last_merge && elv_rq_merge_ok(q->last_merge, b)) {
    int ret = blk_rq_bio_merge_side(q->last_merge, b);
    if (ret != ELEVATOR_NO_MERGE) {
      *req = q->last_merge;
      return ret;
    }
  }
  if (blk_queue_flag(q, QUEUE_FLAG_NOXMERGES)) return ELEVATOR_NO_MERGE;
  // The hash is keyed by end sector, so a hit is a request ending exactly where the bio begins,
  // hence a back merge.
  request *rq = elv_rqhash_find(q, b->bi_iter.bi_sector);
  if (rq && elv_rq_merge_ok(rq, b)) {
    *req = rq;
    return ELEVATOR_BACK_MERGE;
  }
  if (e->type->ops.elevator_merge_fn) return e->type->ops.elevator_merge_fn(q, req, b);
  return ELEVATOR_NO_MERGE;
}

void elevator_merged_request(request_queue *q, request *rq, int type) {
  elevator_instance *e = q->elevator;
  if (e->type->ops.elevator_merged_fn) e->type->ops.elevator_merged_fn(q, rq, type);
  // A back merge moves the end sector and with it the bucket. A front merge leaves the end alone
  // and matters only to the scheduler's own ordering, handled by its hook.
  if (type == ELEVATOR_BACK_MERGE) elv_rqhash_reposition(q, rq);
  q->last_merge = rq;
}

void elevator_merge_requests(request_queue *q, request *rq, request *next) {
  elevator_instance *e = q->elevator;
  const bool next_sorted = next->cmd_flags & REQ_SORTED;
  if (next_sorted && e->type->ops.elevator_merge_req_fn) e->type->ops.elevator_merge_req_fn(q, rq, next);
  elv_rqhash_reposition(q, rq);
  // The absorbed request will never be dispatched by itself, so its hash entry and its share of
  // nr_sorted are given up here.
  if (next_sorted) {
    elv_rqhash_del(q, next);
    q->nr_sorted--;
  }
  q->last_merge = rq;
}

void elevator_bio_merged(request_queue *q, request *rq, bio *b) {
  elevator_instance *e = q->elevator;
  if (e->type->ops.elevator_bio_merged_fn) e->type->ops.elevator_bio_merged_fn(q, rq, b);
}

// --- insertion and dispatch ----------------------------------------------------

void elv_dispatch_sort(request_queue *q, request *rq) {
  // A dispatched request must no longer attract merges, so it leaves both the one-hit cache and
  // the hash.
  if (q->last_merge == rq) q->last_merge = nullptr;
  elv_rqhash_del(q, rq);
  q->nr_sorted--;
  sector_t boundary = q->end_sector;
  const u64 stop_flags = REQ_SOFTBARRIER | REQ_STARTED;
  list_head *entry;
  list_for_each_prev(entry, &q->queue_head) {
    request *pos = rq_entry_fifo(entry);
    if ((rq->cmd_flags & REQ_DISCARD) != (pos->cmd_flags & REQ_DISCARD)) break;
    if (rq_data_dir(rq) != rq_data_dir(pos)) break;
    if (pos->cmd_flags & stop_flags) break;
    // Sectors from the boundary upward come first, then those below it. With boundary 100 and a
    // list of 120, 150, 20, 40, a request at 130 passes 40, 20 and 150 and lands after 120, while
    // one at 30 lands after 20.
    if (blk_rq_pos(rq) >= boundary) {
      if (blk_rq_pos(pos) < boundary) continue;
    } else {
      if (blk_rq_pos(pos) >= boundary) break;
    }
    if (blk_rq_pos(rq) >= blk_rq_pos(pos)) break;
  }
  list_add(&rq->queuelist, entry);
}

void elv_dispatch_add_tail(request_queue *q, request *rq) {
  if (q->last_merge == rq) q->last_merge = nullptr;
  elv_rqhash_del(q, rq);
  q->nr_sorted--;
  // The end of this request becomes the boundary from which elv_dispatch_sort orders later ones.
  q->end_sector = rq_end_sector(rq);
  q->boundary_rq = rq;
  list_add_tail(&rq->queuelist, &q->queue_head);
}

void elevator_drain(request_queue *q) {
  static int printed;
  // The scheduler must return 0 once it is empty, or this loop would not end. Anything left in
  // nr_sorted afterwards is reported, at most ten times in total.
  while (q->elevator->type->ops.elevator_dispatch_fn(q, 1)) {
  }
  if (q->nr_sorted && printed++ < 10)
    printk(KERN_ERR "%s: forced dispatching is broken (nr_sorted=%u), please report this\n",
           q->elevator->type->elevator_name, q->nr_sorted);
}

void __elv_add_request(request_queue *q, request *rq, int where) {
  rq->q = q;
  // A file system request acting as a barrier moves the sort boundary to its end. Without the
  // barrier flag, a request lacking REQ_ELVPRIV is not given to the scheduler and goes to the back
  // instead.
  if (rq->cmd_flags & REQ_SOFTBARRIER) {
    if (rq->cmd_type == REQ_TYPE_FS) {
      q->end_sector = rq_end_sector(rq);
      q->boundary_rq = rq;
    }
  } else if (!(rq->cmd_flags & REQ_ELVPRIV) &&
             (where == ELEVATOR_INSERT_SORT || where == ELEVATOR_INSERT_SORT_MERGE)) {
    where = ELEVATOR_INSERT_BACK;
  }
  switch (where) {
    case ELEVATOR_INSERT_REQUEUE:
    case ELEVATOR_INSERT_FRONT:
      // The flag keeps elv_dispatch_sort from placing later requests ahead of this one.
      rq->cmd_flags |= REQ_SOFTBARRIER;
      list_add(&rq->queuelist, &q->queue_head);
      break;
    case ELEVATOR_INSERT_BACK:
      rq->cmd_flags |= REQ_SOFTBARRIER;
      // Requests the scheduler still holds arrived earlier, so they are pushed out before this one
      // is appended.
      elevator_drain(q);
      list_add_tail(&rq->queuelist, &q->queue_head);
      __blk_run_queue(q);
      break;
    case ELEVATOR_INSERT_SORT_MERGE:
      // On success rq has become part of a queued request and must not be inserted as well.
      if (elevator_insert_merge(q, rq)) break;
      [[fallthrough]];
    case ELEVATOR_INSERT_SORT:
      BUG_ON(rq->cmd_type != REQ_TYPE_FS);
      rq->cmd_flags |= REQ_SORTED;
      q->nr_sorted++;
      // Requests that cannot merge stay out of the hash and the one-hit cache but are still
      // counted and scheduled.
      if (rq_mergeable(rq)) {
        elv_rqhash_add(q, rq);
        if (!q->last_merge) q->last_merge = rq;
      }
      q->elevator->type->ops.elevator_add_req_fn(q, rq);
      break;
    case ELEVATOR_INSERT_FLUSH:
      rq->cmd_flags |= REQ_SOFTBARRIER;
      flush_insert_request(rq);
      break;
    default:
      printk(KERN_ERR "%s: bad insertion point %d\n", "__elv_add_request", where);
      BUG();
  }
}

void elv_add_request(request_queue *q, request *rq, int where) {
  queue_lock_guard g(q);
  __elv_add_request(q, rq, where);
}

void elevator_requeue_request(request_queue *q, request *rq) {
  // Undoes the in-flight accounting. It has to run before REQ_STARTED is cleared below, because
  // the test depends on that flag.
  if (blk_rq_started(rq) && rq->cmd_type == REQ_TYPE_FS) {
    q->in_flight[rq_is_sync(rq)]--;
    if ((rq->cmd_flags & REQ_SORTED) && q->elevator->type->ops.elevator_deactivate_req_fn)
      q->elevator->type->ops.elevator_deactivate_req_fn(q, rq);
  }
  rq->cmd_flags &= ~REQ_STARTED;
  __elv_add_request(q, rq, ELEVATOR_INSERT_REQUEUE);
}

void elevator_completed_request(request_queue *q, request *rq) {
  if (blk_rq_started(rq) && rq->cmd_type == REQ_TYPE_FS) {
    q->in_flight[rq_is_sync(rq)]--;
    if ((rq->cmd_flags & REQ_SORTED) && q->elevator->type->ops.elevator_completed_req_fn)
      q->elevator->type->ops.elevator_completed_req_fn(q, rq);
  }
}

request *elevator_former_request(request_queue *q, request *rq) {
  auto fn = q->elevator->type->ops.elevator_former_req_fn;
  return fn ? fn(q, rq) : nullptr;
}
request *elevator_latter_request(request_queue *q, request *rq) {
  auto fn = q->elevator->type->ops.elevator_latter_req_fn;
  return fn ? fn(q, rq) : nullptr;
}
int elevator_set_request(request_queue *q, request *rq, bio *b, gfp_t gfp) {
  auto fn = q->elevator->type->ops.elevator_set_req_fn;
  // Without a hook there is nothing to set up, and 0 reports success.
  return fn ? fn(q, rq, b, gfp) : 0;
}
void elevator_put_request(request_queue *q, request *rq) {
  auto fn = q->elevator->type->ops.elevator_put_req_fn;
  if (fn) fn(rq);
}
int elevator_may_queue(request_queue *q, int rw) {
  // Also copes with a queue that has no scheduler yet; the answer is then the neutral
  // ELV_MQUEUE_MAY.
  auto fn = q->elevator ? q->elevator->type->ops.elevator_may_queue_fn : nullptr;
  return fn ? fn(q, rw) : ELV_MQUEUE_MAY;
}

// noop first, then deadline: the registration lines come out in that order.
int __init iosched_register() {
  (void)noop_register();
  (void)deadline_register();
  // A failed registration does not fail the initcall; elevator_init copes with a missing scheduler
  // when a queue is set up.
  return 0;
}
device_initcall(iosched_register);
