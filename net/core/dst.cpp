// Destination entries: allocation, references, destruction, the garbage
// list with its collector, the device events that detach entries from a
// disappearing device, copy-on-write metrics and metadata entries.
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/fib_rules.h>
#include <veska/inet.h>
#include <veska/init.h>
#include <veska/jiffies.h>
#include <veska/mutex.h>
#include <veska/netdevice.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/timer.h>
#include <veska/workqueue.h>

alignas(4) constinit const u32 dst_default_metrics[RTAX_MAX] = {};
static_assert(alignof(u32) >= 4, "the metrics word keeps flags in the two low bits");

constexpr unsigned long DST_GC_MIN = HZ / 10, DST_GC_INC = HZ / 2, DST_GC_MAX = 120 * HZ;

// Garbage list: filled by __dst_free in any context and emptied by the
// collector, both with bottom halves off (the processor is alone, so that
// is the whole lock).
static struct {
  dst_entry *list;
  unsigned long timer_inc;
  unsigned long timer_expires;
} dst_garbage = {nullptr, DST_GC_MAX, 0};

// Busy list: entries the collector has seen still referenced; it and the
// device events serialise on the collector mutex.
static dst_entry *dst_busy_list;
static DEFINE_MUTEX(dst_gc_mutex);
static void dst_gc_task(work_item *work);
static constinit delayed_work_item dst_gc_work = {};

dst_gc_timing dst_gc_timing_now() {
  bh_guard g;
  return {dst_garbage.timer_inc, dst_garbage.timer_expires};
}

int dst_discard_out(net_namespace *, sock *, skbuff *skb) {
  kfree_skb(skb);
  return 0;
}
int dst_discard_in(skbuff *skb) {
  kfree_skb(skb);
  return 0;
}

void dst_init(dst_entry *dst, dst_ops *ops, net_device *dev, int initial_ref, int initial_obsolete, u16 flags) {
  dst->child = nullptr;
  dst->dev = dev;
  if (dev) dev_hold(dev);
  dst->ops = ops;
  dst->_metrics = (unsigned long)dst_default_metrics | DST_METRICS_READ_ONLY;
  dst->expires = 0;
  dst->path = dst;
  dst->from = nullptr;
  dst->xfrm = nullptr;
  dst->input = dst_discard_in;
  dst->output = dst_discard_out;
  dst->flags = flags;
  dst->pending_confirm = 0;
  dst->error = 0;
  dst->obsolete = (s16)initial_obsolete;
  dst->header_len = dst->trailer_len = 0;
  dst->tclassid = 0;
  dst->__refcnt = initial_ref;
  dst->__use = 0;
  dst->lastuse = jiffies;
  dst->lwtstate = nullptr;
  dst->next = nullptr;
  // The entry count's update masks interrupts itself: no bottom-half
  // exclusion is needed around it.
  if (!(flags & DST_NOCOUNT)) atomic64_inc(&ops->pcpuc_entries);
}

dst_entry *dst_alloc(dst_ops *ops, net_device *dev, int initial_ref, int initial_obsolete, u16 flags) {
  if (ops->gc && (u32)atomic64_read(&ops->pcpuc_entries) > ops->gc_thresh) {
    if (ops->gc(ops)) return nullptr;
  }
  auto *dst = (dst_entry *)kmem_cache_alloc(ops->kmem_cachep, GFP_ATOMIC);
  if (!dst) return nullptr;
  dst_init(dst, ops, dev, initial_ref, initial_obsolete, flags);
  return dst;
}

static void dst_mark_dead(dst_entry *dst) {
  if (!dst->dev || !(dst->dev->flags & IFF_UP)) {
    dst->input = dst_discard_in;
    dst->output = dst_discard_out;
  }
  dst->obsolete = DST_OBSOLETE_DEAD;
}

dst_entry *dst_destroy(dst_entry *dst) {
  for (;;) {
    dst_entry *child = dst->child;
    if (!(dst->flags & DST_NOCOUNT)) atomic64_dec(&dst->ops->pcpuc_entries);
    if (dst->ops->destroy) dst->ops->destroy(dst);
    if (dst->dev) dev_put(dst->dev);
    lwtstate_put(dst->lwtstate);
    if (dst->flags & DST_METADATA) kfree(dst);
    else kmem_cache_free(dst->ops->kmem_cachep, dst);
    if (!child) return nullptr;
    int nohash = child->flags & DST_NOHASH;
    if (__atomic_sub_fetch(&child->__refcnt, 1, __ATOMIC_ACQ_REL) == 0) {
      if (nohash) {
        dst = child;
        continue;
      }
      return nullptr;
    }
    // Still referenced: a no-hash child has nobody else to free it.
    return nohash ? child : nullptr;
  }
}

void __dst_free(dst_entry *dst) {
  bh_guard g;
  // A dead entry is on the garbage or busy list already (or being
  // destroyed): pushing it again would close the list into a ring that the
  // collector and the device events walk for ever.
  if (dst->obsolete == DST_OBSOLETE_DEAD) {
    WARN_ONCE(1, "dst: entry %p freed twice\n", (void *)dst);
    return;
  }
  dst_mark_dead(dst);
  dst->next = dst_garbage.list;
  dst_garbage.list = dst;
  if (dst_garbage.timer_inc > DST_GC_INC) {
    dst_garbage.timer_inc = DST_GC_INC;
    dst_garbage.timer_expires = DST_GC_MIN;
    mod_delayed_work(system_wq, &dst_gc_work, dst_garbage.timer_expires);
  }
}

static void dst_destroy_deferred(deferred_callback *head) {
  dst_entry *dst = container_of(head, dst_entry, rcu_head);
  dst = dst_destroy(dst);
  if (dst) __dst_free(dst);
}

void dst_release(dst_entry *dst) {
  if (!dst) return;
  u16 flags = dst->flags;
  int newrefcnt = __atomic_sub_fetch(&dst->__refcnt, 1, __ATOMIC_ACQ_REL);
  if (newrefcnt < 0) {
    if (net_ratelimit()) pr_warn("%s: dst:%p refcnt:%d\n", "dst_release", (void *)dst, newrefcnt);
    return;
  }
  if (!newrefcnt && (flags & DST_NOCACHE)) call_rcu_sched(&dst->rcu_head, dst_destroy_deferred);
}

static void dst_gc_task(work_item *) {
  mutex_guard m(&dst_gc_mutex);
  int delayed = 0, work_performed = 0;
  dst_entry *next = dst_busy_list;
  dst_entry *busy = nullptr;
  dst_entry **busy_tailp = &busy;
  for (;;) {
    while (next) {
      dst_entry *dst = next;
      next = dst->next;
      if (dst_refcnt(dst)) {
        *busy_tailp = dst;
        busy_tailp = &dst->next;
        delayed++;
        continue;
      }
      work_performed++;
      dst = dst_destroy(dst);
      if (dst) {
        // A child that is already dead is someone else's to walk.
        if (dst->obsolete > 0) continue;
        {
          bh_guard g;
          dst_mark_dead(dst);
        }
        dst->next = next;
        next = dst;
      }
      cond_resched();
    }
    // The list is found empty and the timing set in one section, so a
    // __dst_free in between cannot be left unseen by a parked collector.
    local_bh_disable();
    next = dst_garbage.list;
    if (!next) break;
    dst_garbage.list = nullptr;
    local_bh_enable();
  }
  *busy_tailp = nullptr;
  dst_busy_list = busy;
  if (!busy) {
    dst_garbage.timer_inc = DST_GC_MAX;
  } else {
    if (work_performed <= delayed / 10) {
      dst_garbage.timer_expires += dst_garbage.timer_inc;
      if (dst_garbage.timer_expires > DST_GC_MAX) dst_garbage.timer_expires = DST_GC_MAX;
      dst_garbage.timer_inc += DST_GC_INC;
    } else {
      dst_garbage.timer_inc = DST_GC_INC;
      dst_garbage.timer_expires = DST_GC_MIN;
    }
    unsigned long delay = dst_garbage.timer_expires;
    if (delay > 4 * HZ) delay = round_jiffies_relative(delay);
    queue_delayed_work(system_wq, &dst_gc_work, delay);
  }
  local_bh_enable();
}

static void dst_dev_gone(dst_entry *dst, net_device *dev, bool unregister) {
  if (dst->ops->ifdown) dst->ops->ifdown(dst, dev, unregister);
  if (dev != dst->dev) return;
  if (!unregister) {
    dst->input = dst_discard_in;
    dst->output = dst_discard_out;
  } else {
    dst->dev = loopback_dev;
    dev_hold(dst->dev);
    dev_put(dev);
  }
}

static int dst_netdev_event(notifier_block *, unsigned long event, void *ptr) {
  if (event != NETDEV_DOWN && event != NETDEV_UNREGISTER_FINAL) return 0;
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  bool unregister = event != NETDEV_DOWN;
  mutex_guard m(&dst_gc_mutex);
  dst_entry **tailp = &dst_busy_list;
  for (dst_entry *dst = dst_busy_list; dst; dst = dst->next) {
    dst_dev_gone(dst, dev, unregister);
    tailp = &dst->next;
  }
  dst_entry *garbage;
  {
    bh_guard g;
    garbage = dst_garbage.list;
    dst_garbage.list = nullptr;
  }
  *tailp = garbage;
  for (dst_entry *dst = garbage; dst; dst = dst->next) dst_dev_gone(dst, dev, unregister);
  return 0;
}

static notifier_block dst_dev_notifier = {.notifier_call = dst_netdev_event, .next = nullptr, .priority = -10};

int dst_notifier_init() {
  INIT_DELAYED_WORK(&dst_gc_work, dst_gc_task);
  return register_netdevice_notifier(&dst_dev_notifier);
}

u32 *dst_cow_metrics_generic(dst_entry *dst, unsigned long old) {
  auto *p = (u32 *)kmalloc(sizeof(u32) * RTAX_MAX, GFP_ATOMIC);
  if (!p) return nullptr;
  memcpy(p, (const u32 *)(old & ~DST_METRICS_FLAGS), sizeof(u32) * RTAX_MAX);
  unsigned long expected = old;
  if (__atomic_compare_exchange_n(&dst->_metrics, &expected, (unsigned long)p, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE))
    return p;
  // Another writer installed its copy first; use that one.
  kfree(p);
  if (expected & DST_METRICS_READ_ONLY) return nullptr;
  return (u32 *)(expected & ~DST_METRICS_FLAGS);
}

void __dst_destroy_metrics_generic(dst_entry *dst, unsigned long old) {
  unsigned long expected = old;
  unsigned long dflt = (unsigned long)dst_default_metrics | DST_METRICS_READ_ONLY;
  if (__atomic_compare_exchange_n(&dst->_metrics, &expected, dflt, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    kfree((void *)(old & ~DST_METRICS_FLAGS));
}

constinit dst_ops metadata_dst_ops = {};

static int metadata_dst_refuse_in(skbuff *skb) {
  WARN_ONCE(1, "Attempting to call input on metadata dst\n");
  kfree_skb(skb);
  return 0;
}

static int metadata_dst_refuse_out(net_namespace *, sock *, skbuff *skb) {
  WARN_ONCE(1, "Attempting to call output on metadata dst\n");
  kfree_skb(skb);
  return 0;
}

static void metadata_dst_setup(metadata_dst *md, u8 optslen) {
  dst_init(&md->dst, &metadata_dst_ops, nullptr, 1, DST_OBSOLETE_NONE, DST_METADATA | DST_NOCOUNT | DST_NOCACHE);
  md->dst.input = metadata_dst_refuse_in;
  md->dst.output = metadata_dst_refuse_out;
  memset(&md->tun_info, 0, sizeof(md->tun_info) + optslen);
}

metadata_dst *metadata_dst_alloc(u8 optslen, gfp_t flags) {
  auto *md = (metadata_dst *)kmalloc(sizeof(metadata_dst) + optslen, flags);
  if (!md) return nullptr;
  metadata_dst_setup(md, optslen);
  return md;
}

// One processor: the per-processor set is one copy.
metadata_dst *metadata_dst_alloc_percpu(u8 optslen, gfp_t flags) {
  auto *md = (metadata_dst *)kmalloc(((sizeof(metadata_dst) + optslen) + 7) & ~7u, flags);
  if (!md) return nullptr;
  metadata_dst_setup(md, optslen);
  return md;
}

void skb_dst_force(skbuff *skb) {
  if (skb->route_ref & 1) {
    skb->route_ref &= ~1ul;
    if (skb->route_ref) dst_hold((dst_entry *)skb->route_ref);
  }
}
