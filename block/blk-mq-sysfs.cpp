// The "mq" directory of a multi-queue disk: one directory per mapped hardware
// queue with its counters and tags, and inside it one per software context;
// also the CPU-to-hardware-queue map and the list of CPU-event records.
#include <veska/blk-mq.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/genhd.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/sysfs.h>

#include "blk-mq.h"

namespace {

constinit LIST_HEAD(mq_cpu_notify_list);
// Guards the list above; taken with interrupts off when adding and removing.
constinit DEFINE_SPINLOCK(mq_cpu_notify_lock);

// Ties a sysfs attribute to a typed show function. sysfs passes back the embedded attr, from which
// container_of recovers the entry.
struct mq_ctx_entry {
  attribute attr;
  ssize_t (*show)(mq_sw_queue *ctx, char *page);
};
struct mq_hctx_entry {
  attribute attr;
  ssize_t (*show)(mq_hw_queue *hctx, char *page);
};

// Nothing to free: these kobjects are embedded in the queue and its hardware and software
// contexts, whose memory is not theirs to release.
void mq_sysfs_release(kobject *kobj) { (void)kobj; }

// Common read path for both directory kinds. The show function runs under sysfs_lock, and a dying
// queue answers -ENOENT before its counters or lists are looked at.
template <typename Obj, typename Entry>
ssize_t mq_attr_show(Obj *obj, request_queue *q, attribute *attr, char *page) {
  Entry *entry = container_of(attr, Entry, attr);
  if (!entry->show) return -EIO;
  mutex_guard g(&q->sysfs_lock);
  if (blk_queue_dying(q)) return -ENOENT;
  return entry->show(obj, page);
}

ssize_t ctx_sysfs_show(kobject *kobj, attribute *attr, char *page) {
  mq_sw_queue *ctx = container_of(kobj, mq_sw_queue, kobj);
  return mq_attr_show<mq_sw_queue, mq_ctx_entry>(ctx, ctx->queue, attr, page);
}
ssize_t hctx_sysfs_show(kobject *kobj, attribute *attr, char *page) {
  mq_hw_queue *hctx = container_of(kobj, mq_hw_queue, kobj);
  return mq_attr_show<mq_hw_queue, mq_hctx_entry>(hctx, hctx->queue, attr, page);
}
// No attribute here can be written.
ssize_t mq_sysfs_store(kobject *kobj, attribute *attr, const char *page, size_t length) {
  (void)kobj;
  (void)attr;
  (void)page;
  (void)length;
  return -EIO;
}

// A list of requests by address, cut short below a page.
ssize_t sysfs_list_show(char *page, list_head *list, const char *msg) {
  // A tab, eight hex digits and a newline, as %p prints a 32-bit pointer.
  constexpr int LINE = 10;
  ssize_t ret = sprintf(page, "%s:\n", msg);
  request *rq;
  list_for_each_entry(rq, list, queuelist) {
    // The ellipsis takes 5 characters. With a 4096-byte page and ret at 4086, another line would
    // pass 4095, but 4091 still fits. At 4092 it would not, so one line is given up and the
    // ellipsis starts at 4082.
    if (ret + LINE > (ssize_t)PAGE_SIZE - 1) {
      // Room for the ellipsis, stepping back over the last line if needed.
      if (ret + 5 > (ssize_t)PAGE_SIZE - 1) ret -= LINE;
      ret += sprintf(page + ret, "\t...\n");
      break;
    }
    // One more than the line, for the terminating zero, which the next line overwrites.
    ret += snprintf(page + ret, (size_t)LINE + 1, "\t%p\n", (void *)rq);
  }
  return ret;
}

ssize_t ctx_dispatched_show(mq_sw_queue *ctx, char *page) {
  // Index 1 is printed before index 0, and likewise in the completed counters.
  return sprintf(page, "%lu %lu\n", ctx->rq_dispatched[1], ctx->rq_dispatched[0]);
}
ssize_t ctx_merged_show(mq_sw_queue *ctx, char *page) { return sprintf(page, "%lu\n", ctx->rq_merged); }
ssize_t ctx_completed_show(mq_sw_queue *ctx, char *page) {
  return sprintf(page, "%lu %lu\n", ctx->rq_completed[1], ctx->rq_completed[0]);
}
ssize_t ctx_rq_list_show(mq_sw_queue *ctx, char *page) {
  // Held for the whole walk, so requests do not leave the list while it is being printed.
  spin_lock_irqsave_guard g(&ctx->lock);
  return sysfs_list_show(page, &ctx->rq_list, "CTX pending");
}

ssize_t hctx_queued_show(mq_hw_queue *hctx, char *page) { return sprintf(page, "%lu\n", hctx->queued); }
ssize_t hctx_run_show(mq_hw_queue *hctx, char *page) { return sprintf(page, "%lu\n", hctx->run); }
ssize_t hctx_dispatched_show(mq_hw_queue *hctx, char *page) {
  ssize_t n = sprintf(page, "%8u\t%lu\n", 0u, hctx->dispatched[0]);
  // Bucket i is labelled with a power of two: bucket 1 prints 1, bucket 2 prints 2, bucket 3
  // prints 4. Bucket 0 has its own line above.
  for (int i = 1; i < MQ_DISPATCH_BUCKETS; i++)
    n += sprintf(page + n, "%8lu\t%lu\n", 1ul << (i - 1), hctx->dispatched[i]);
  return n;
}
ssize_t hctx_active_show(mq_hw_queue *hctx, char *page) {
  // A momentary value; the relaxed load orders nothing else around it.
  return sprintf(page, "%u\n", (unsigned)__atomic_load_n(&hctx->nr_active, __ATOMIC_RELAXED));
}
ssize_t hctx_pending_show(mq_hw_queue *hctx, char *page) {
  spin_lock_irqsave_guard g(&hctx->lock);
  return sysfs_list_show(page, &hctx->dispatch, "HCTX pending");
}
// A hardware queue without tags reads as an empty file, not as an error.
ssize_t hctx_tags_show(mq_hw_queue *hctx, char *page) { return hctx->tags ? mq_tag_sysfs_show(hctx->tags, page) : 0; }
ssize_t hctx_cpus_show(mq_hw_queue *hctx, char *page) {
  (void)hctx;
  // CPU 0 is the sole processor, so the list is fixed.
  return sprintf(page, "%u\n", 0u);
}
ssize_t hctx_poll_show(mq_hw_queue *hctx, char *page) {
  return sprintf(page, "invoked=%lu, success=%lu\n", hctx->poll_invoked, hctx->poll_success);
}

constinit mq_ctx_entry ctx_dispatched = {{"dispatched", 0444}, ctx_dispatched_show};
constinit mq_ctx_entry ctx_merged = {{"merged", 0444}, ctx_merged_show};
constinit mq_ctx_entry ctx_completed = {{"completed", 0444}, ctx_completed_show};
constinit mq_ctx_entry ctx_rq_list = {{"rq_list", 0444}, ctx_rq_list_show};
// Becomes the default attributes of the per-CPU directory; the null entry ends the list.
constinit attribute *ctx_attrs[] = {&ctx_dispatched.attr, &ctx_merged.attr, &ctx_completed.attr, &ctx_rq_list.attr,
                                    nullptr};

constinit mq_hctx_entry hctx_queued = {{"queued", 0444}, hctx_queued_show};
constinit mq_hctx_entry hctx_run = {{"run", 0444}, hctx_run_show};
constinit mq_hctx_entry hctx_dispatched = {{"dispatched", 0444}, hctx_dispatched_show};
constinit mq_hctx_entry hctx_active = {{"active", 0444}, hctx_active_show};
constinit mq_hctx_entry hctx_pending = {{"pending", 0444}, hctx_pending_show};
constinit mq_hctx_entry hctx_tags = {{"tags", 0444}, hctx_tags_show};
constinit mq_hctx_entry hctx_cpu_list = {{"cpu_list", 0444}, hctx_cpus_show};
constinit mq_hctx_entry hctx_io_poll = {{"io_poll", 0444}, hctx_poll_show};
constinit attribute *hctx_attrs[] = {&hctx_queued.attr, &hctx_run.attr,    &hctx_dispatched.attr,
                                     &hctx_active.attr, &hctx_pending.attr, &hctx_tags.attr,
                                     &hctx_cpu_list.attr, &hctx_io_poll.attr, nullptr};

constinit const sysfs_ops ctx_sysfs_ops = {.show = ctx_sysfs_show, .store = mq_sysfs_store};
constinit const sysfs_ops hctx_sysfs_ops = {.show = hctx_sysfs_show, .store = mq_sysfs_store};

// Plain directory for "mq" itself: no attributes, hence no show or store.
kobj_type mq_ktype = {.release = mq_sysfs_release, .sysfs_ops = nullptr, .default_attrs = nullptr,
                      .child_ns_type = nullptr, .namespace_ = nullptr};
kobj_type mq_ctx_ktype = {.release = mq_sysfs_release, .sysfs_ops = &ctx_sysfs_ops, .default_attrs = ctx_attrs,
                          .child_ns_type = nullptr, .namespace_ = nullptr};
kobj_type mq_hw_ktype = {.release = mq_sysfs_release, .sysfs_ops = &hctx_sysfs_ops, .default_attrs = hctx_attrs,
                         .child_ns_type = nullptr, .namespace_ = nullptr};

// Removes the directories but keeps the references, which unregister_all drops. The state_in_sysfs
// tests let it run after a registration that stopped halfway.
void unregister_hctx(mq_hw_queue *hctx) {
  if (!hctx->nr_ctx || !hctx->kobj.state_in_sysfs) return;
  mq_sw_queue *ctx;
  unsigned i;
  // Children go before the parent directory that holds them.
  hctx_for_each_ctx(hctx, ctx, i) if (ctx->kobj.state_in_sysfs) kobject_del(&ctx->kobj);
  kobject_del(&hctx->kobj);
}

// Adds the directory named by queue number and a cpuN one per software context inside it. On
// failure it leaves what was added in place; blk_mq_register_disk undoes it through
// unregister_all.
int register_hctx(mq_hw_queue *hctx) {
  request_queue *q = hctx->queue;
  // A queue no CPU maps to gets no directory, and that is not an error.
  if (!hctx->nr_ctx) return 0;
  int ret = kobject_add(&hctx->kobj, &q->mq_kobj, "%u", hctx->queue_num);
  if (ret) return ret;
  mq_sw_queue *ctx;
  unsigned i;
  hctx_for_each_ctx(hctx, ctx, i) {
    ret = kobject_add(&ctx->kobj, &hctx->kobj, "cpu%u", ctx->cpu);
    if (ret) break;
  }
  return ret;
}

// Takes down the whole tree and drops the references from mq_sysfs_init, plus the one on the
// disk's device taken at registration. Serves both normal removal and a failed registration, with
// mq_all_q_mutex held by the caller.
void unregister_all(request_queue *q, gendisk *disk) {
  mq_hw_queue *hctx;
  unsigned i;
  queue_for_each_hw_ctx(q, hctx, i) {
    unregister_hctx(hctx);
    mq_sw_queue *ctx;
    unsigned j;
    hctx_for_each_ctx(hctx, ctx, j) kobject_put(&ctx->kobj);
    kobject_put(&hctx->kobj);
  }
  // Announced while the directory still exists, so the event can name its path.
  kobject_uevent(&q->mq_kobj, KOBJ_REMOVE);
  kobject_del(&q->mq_kobj);
  kobject_put(&q->mq_kobj);
  kobject_put(&disk_to_dev(disk)->kobj);
  q->mq_sysfs_init_done = false;
}

}  // namespace

// Sets up the kobjects with one reference each. It runs at each registration, because
// unregister_all puts those references.
void mq_sysfs_init(request_queue *q) {
  kobject_init(&q->mq_kobj, &mq_ktype);
  mq_hw_queue *hctx;
  unsigned i;
  queue_for_each_hw_ctx(q, hctx, i) kobject_init(&hctx->kobj, &mq_hw_ktype);
  for (unsigned c = 0; c < NR_CPUS; c++) kobject_init(&q->queue_ctx[c].kobj, &mq_ctx_ktype);
}

int blk_mq_register_disk(gendisk *disk) {
  request_queue *q = disk->queue;
  mutex_guard g(&mq_all_q_mutex);
  mq_sysfs_init(q);
  device *dev = disk_to_dev(disk);
  // The device reference taken here lasts as long as the directory; unregister_all gives it back,
  // or the error path below.
  int ret = kobject_add(&q->mq_kobj, kobject_get(&dev->kobj), "%s", "mq");
  if (ret < 0) {
    kobject_put(&dev->kobj);
    return ret;
  }
  kobject_uevent(&q->mq_kobj, KOBJ_ADD);
  mq_hw_queue *hctx;
  unsigned i;
  queue_for_each_hw_ctx(q, hctx, i) {
    ret = register_hctx(hctx);
    if (ret) break;
  }
  if (ret) {
    unregister_all(q, disk);
    return ret;
  }
  // Set last, so mq_unregister_disk acts only on a tree that was fully built.
  q->mq_sysfs_init_done = true;
  return 0;
}

void mq_unregister_disk(gendisk *disk) {
  request_queue *q = disk->queue;
  mutex_guard g(&mq_all_q_mutex);
  // Covers a disk whose registration failed as well as a second call, which would drop the
  // references twice.
  if (!q->mq_sysfs_init_done) return;
  unregister_all(q, disk);
}

// --- the CPU map ---------------------------------------------------------------------

unsigned *mq_make_queue_map(mq_tag_set *set) {
  (void)set;
  // The zeroed array is itself the map, sending each CPU to queue 0. It is null when memory runs
  // out, and the caller has to check.
  auto *map = (unsigned *)kzalloc(NR_CPUS * sizeof(unsigned), GFP_KERNEL);
  // With one processor, CPU 0 takes hardware queue 0 whatever their number.
  return map;
}

// Node 0 if some CPU maps to this hardware queue, -1 if none does.
int mq_queue_node(const unsigned *map, unsigned index) {
  for (unsigned c = 0; c < NR_CPUS; c++)
    if (map[c] == index) return 0;
  return -1;
}

// --- CPU events --------------------------------------------------------------------------

void mq_cpu_notifier_init(mq_cpu_notifier *notifier, int (*fn)(void *, unsigned long, unsigned), void *data) {
  // Prepares a record without publishing it. It must come before registration, which insists on a
  // callback.
  notifier->notify = fn;
  notifier->data = data;
  INIT_LIST_HEAD(&notifier->list);
}

void mq_cpu_notifier_register(mq_cpu_notifier *notifier) {
  BUG_ON(!notifier->notify);
  spin_lock_irqsave_guard g(&mq_cpu_notify_lock);
  // Appended, so the list keeps the order of registration.
  list_add_tail(&notifier->list, &mq_cpu_notify_list);
}

void mq_cpu_notifier_unregister(mq_cpu_notifier *notifier) {
  spin_lock_irqsave_guard g(&mq_cpu_notify_lock);
  // Leaves the entry pointing at itself, so removing it again, or removing one that was
  // initialised but not added, changes nothing.
  list_del_init(&notifier->list);
}
