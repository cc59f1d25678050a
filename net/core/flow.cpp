// The flow cache: one hash table per namespace (one processor), entries
// tagged with the generation they were resolved in, stale ones retired to a
// garbage list that a work item frees outside the lookup path.
#include <veska/bottom_half.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/flow_cache.h>
#include <veska/jiffies.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/printk.h>
#include <veska/random.h>
#include <veska/rhashtable.h>
#include <veska/slab.h>
#include <veska/string.h>

static kmem_cache *flow_cachep;

constexpr unsigned FLOW_HASH_SHIFT = 10;
constexpr unsigned long FLOW_HASH_RND_PERIOD = 600 * HZ;

unsigned flow_key_words(u16 family) {
  switch (family) {
    case AF_INET: return 12;
    case AF_INET6: return 18;
    case 12: return 10;
    default: return 0;
  }
}

// Flow keys are word-aligned records: compared by words, not bytes.
static bool keys_equal(const u32 *a, const void *key, unsigned words) {
  const u32 *b = (const u32 *)key;
  u32 diff = 0;
  for (unsigned i = 0; i < words; i++) diff |= a[i] ^ b[i];
  return diff == 0;
}

static unsigned flow_cache_hash_size(const flow_cache *fc) { return 1u << fc->hash_shift; }

static netns_flow_cache *flow_of(flow_cache *fc) { return container_of(fc, netns_flow_cache, cache); }

static bool flow_entry_valid(const flow_cache_entry *fle, const netns_flow_cache *f) {
  if (fle->genid != (u32)__atomic_load_n(&f->genid, __ATOMIC_RELAXED)) return false;
  if (fle->object && !fle->object->ops->check(fle->object)) return false;
  return true;
}

static void flow_entry_kill(flow_cache_entry *fle) {
  if (fle->object) fle->object->ops->delete_obj(fle->object);
  kmem_cache_free(flow_cachep, fle);
}

static void flow_cache_gc_task(work_item *work) {
  netns_flow_cache *f = container_of(work, netns_flow_cache, gc_work);
  LIST_HEAD(gc_list);
  {
    bh_guard bh;
    list_splice_tail_init(&f->gc_list, &gc_list);
  }
  flow_cache_entry *fce, *n;
  list_for_each_entry_safe (fce, n, &gc_list, u.gc_list) flow_entry_kill(fce);
}

static void flow_cache_queue_garbage(netns_flow_cache *f, int deleted, list_head *gc_list) {
  if (!deleted) return;
  f->cache.percpu.hash_count -= deleted;
  {
    bh_guard bh;
    list_splice_tail(gc_list, &f->gc_list);
  }
  schedule_work(&f->gc_work);
}

// Keeps at most shrink_to current, valid entries in each bucket.
static void __flow_cache_shrink(flow_cache *fc, int shrink_to) {
  netns_flow_cache *f = flow_of(fc);
  flow_cache_percpu *fcp = &fc->percpu;
  LIST_HEAD(gc_list);
  int deleted = 0;
  for (unsigned i = 0; i < flow_cache_hash_size(fc); i++) {
    int saved = 0;
    flow_cache_entry *fle;
    hlist_node *tmp;
    hlist_for_each_entry_safe (fle, tmp, &fcp->hash_table[i], u.hlist) {
      if (saved < shrink_to && flow_entry_valid(fle, f)) {
        saved++;
      } else {
        deleted++;
        hlist_del(&fle->u.hlist);
        list_add_tail(&fle->u.gc_list, &gc_list);
      }
    }
  }
  flow_cache_queue_garbage(f, deleted, &gc_list);
}

// The table as a whole goes back to the low water mark, spread over the
// buckets.
static void flow_cache_shrink(flow_cache *fc) {
  __flow_cache_shrink(fc, fc->low_watermark / (int)flow_cache_hash_size(fc));
}

static void flow_new_hash_rnd(flow_cache *fc) {
  get_random_bytes(&fc->percpu.hash_rnd, sizeof(u32));
  fc->percpu.hash_rnd_recalc = 0;
  __flow_cache_shrink(fc, 0);
}

static void flow_cache_new_hashrnd(unsigned long arg) {
  auto *fc = (flow_cache *)arg;
  fc->percpu.hash_rnd_recalc = 1;
  mod_timer(&fc->rnd_timer, jiffies + FLOW_HASH_RND_PERIOD);
}

static void flow_cache_flush_tasklet(unsigned long data) {
  auto *info = (flow_flush_info *)data;
  flow_cache *fc = info->cache;
  netns_flow_cache *f = flow_of(fc);
  flow_cache_percpu *fcp = &fc->percpu;
  LIST_HEAD(gc_list);
  int deleted = 0;
  for (unsigned i = 0; i < flow_cache_hash_size(fc); i++) {
    flow_cache_entry *fle;
    hlist_node *tmp;
    hlist_for_each_entry_safe (fle, tmp, &fcp->hash_table[i], u.hlist) {
      if (flow_entry_valid(fle, f)) continue;
      deleted++;
      hlist_del(&fle->u.hlist);
      list_add_tail(&fle->u.gc_list, &gc_list);
    }
  }
  flow_cache_queue_garbage(f, deleted, &gc_list);
  if (__atomic_sub_fetch(&info->cpuleft, 1, __ATOMIC_ACQ_REL) == 0) complete(&info->completion);
}

void flow_cache_flush_cpus(net_namespace *net) {
  netns_flow_cache *f = &net->flow;
  if (!f->ready) return;
  mutex_lock(&f->flush_sem);
  flow_cache *fc = &f->cache;
  if (fc->percpu.hash_count) {
    flow_flush_info info;
    info.cache = fc;
    info.cpuleft = 1;
    init_completion(&info.completion);
    {
      // The one processor flushes its own table.
      bh_guard bh;
      fc->percpu.flush_tasklet.data = (unsigned long)&info;
      flow_cache_flush_tasklet((unsigned long)&info);
    }
    wait_for_completion(&info.completion);
  }
  mutex_unlock(&f->flush_sem);
}

static void flow_cache_flush_task(work_item *work) {
  netns_flow_cache *f = container_of(work, netns_flow_cache, flush_work);
  flow_cache_flush_cpus(container_of(f, net_namespace, flow));
}

void flow_cache_flush_deferred(net_namespace *net) {
  if (net->flow.ready) schedule_work(&net->flow.flush_work);
}

void flow_cache_genid_bump(net_namespace *net) { __atomic_add_fetch(&net->flow.genid, 1, __ATOMIC_RELAXED); }

flow_cache_object *flow_cache_lookup(net_namespace *net, const void *key, u16 family, u8 dir, flow_resolve_t resolver,
                                     void *ctx) {
  netns_flow_cache *f = &net->flow;
  flow_cache *fc = &f->cache;
  flow_cache_percpu *fcp = &fc->percpu;
  flow_cache_entry *fle = nullptr;
  flow_cache_object *flo;
  unsigned keysize = flow_key_words(family);
  u32 genid;
  local_bh_disable();
  if (!keysize || !f->ready || !fcp->hash_table) goto nocache;
  if (fcp->hash_rnd_recalc) flow_new_hash_rnd(fc);
  {
    u32 hash = rhashtable_hash_words(key, keysize, fcp->hash_rnd) & (flow_cache_hash_size(fc) - 1);
    flow_cache_entry *tfle;
    hlist_for_each_entry (tfle, &fcp->hash_table[hash], u.hlist) {
      if (tfle->net == net && tfle->family == family && tfle->dir == dir && keys_equal(tfle->key, key, keysize)) {
        fle = tfle;
        break;
      }
    }
    genid = (u32)__atomic_load_n(&f->genid, __ATOMIC_RELAXED);
    if (!fle) {
      if (fcp->hash_count > fc->high_watermark) flow_cache_shrink(fc);
      fle = (flow_cache_entry *)kmem_cache_alloc(flow_cachep, GFP_ATOMIC);
      if (fle) {
        fle->net = net;
        fle->family = family;
        fle->dir = dir;
        memset(fle->key, 0, sizeof(fle->key));
        memcpy(fle->key, key, keysize * sizeof(u32));
        fle->object = nullptr;
        fle->genid = genid;
        hlist_add_head(&fle->u.hlist, &fcp->hash_table[hash]);
        fcp->hash_count++;
      }
    } else if (fle->genid == genid) {
      flo = fle->object;
      if (!flo) goto ret_object;  // a cached negative answer
      flo = flo->ops->get(flo);
      if (flo) goto ret_object;
    } else if (fle->object) {
      fle->object->ops->delete_obj(fle->object);
      fle->object = nullptr;
    }
  }
nocache:
  flo = nullptr;
  if (fle) {
    flo = fle->object;
    fle->object = nullptr;
  }
  flo = resolver(net, key, family, dir, flo, ctx);
  if (fle) {
    fle->genid = (u32)__atomic_load_n(&f->genid, __ATOMIC_RELAXED);
    // An error is not cached: the entry is left stale, so the next lookup
    // asks again.
    if (!IS_ERR(flo)) fle->object = flo;
    else fle->genid--;
  } else if (!IS_ERR_OR_NULL(flo)) {
    flo->ops->delete_obj(flo);
  }
ret_object:
  local_bh_enable();
  return flo;
}

int flow_cache_init(net_namespace *net) {
  netns_flow_cache *f = &net->flow;
  flow_cache *fc = &f->cache;
  if (f->ready) return 0;
  if (!flow_cachep) flow_cachep = kmem_cache_create("flow_cache", sizeof(flow_cache_entry), 0, 0, nullptr);
  if (!flow_cachep) return -ENOMEM;
  INIT_LIST_HEAD(&f->gc_list);
  INIT_WORK(&f->gc_work, flow_cache_gc_task);
  INIT_WORK(&f->flush_work, flow_cache_flush_task);
  __mutex_init(&f->flush_sem, "&net->xfrm.flow_flush_sem", nullptr);
  fc->net = net;
  fc->hash_shift = FLOW_HASH_SHIFT;
  fc->low_watermark = 2 * (int)flow_cache_hash_size(fc);
  fc->high_watermark = 4 * (int)flow_cache_hash_size(fc);

  flow_cache_percpu *fcp = &fc->percpu;
  size_t sz = sizeof(hlist_head) * flow_cache_hash_size(fc);
  fcp->hash_table = (hlist_head *)kzalloc(sz, GFP_KERNEL);
  if (!fcp->hash_table) {
    printk(KERN_ERR "NET: failed to allocate flow cache sz %zu\n", sz);
    return -ENOMEM;
  }
  fcp->hash_count = 0;
  fcp->hash_rnd_recalc = 1;
  tasklet_init(&fcp->flush_tasklet, flow_cache_flush_tasklet, 0);

  setup_timer(&fc->rnd_timer, flow_cache_new_hashrnd, (unsigned long)fc);
  mod_timer(&fc->rnd_timer, jiffies + FLOW_HASH_RND_PERIOD);
  f->ready = true;
  return 0;
}

void flow_cache_fini(net_namespace *net) {
  netns_flow_cache *f = &net->flow;
  if (!f->ready) return;
  flow_cache *fc = &f->cache;
  del_timer_sync(&fc->rnd_timer);
  {
    bh_guard bh;
    f->ready = false;
    __flow_cache_shrink(fc, 0);
  }
  flush_work(&f->gc_work);
  kfree(fc->percpu.hash_table);
  fc->percpu.hash_table = nullptr;
}
