// The flow cache: per namespace, the outcome of an expensive per-flow
// decision keyed by the flow's address key, family and direction. A lookup
// returns the cached object or asks the caller's resolver and keeps what it
// answers. Raising the namespace's generation invalidates everything at
// once; stale entries go by shrinking, flushing and a periodic new seed.
//
// This system has one processor, so each namespace has one table. Lookups
// run with bottom halves disabled and take no lock.
#pragma once
#include <veska/completion.h>
#include <veska/interrupt.h>
#include <veska/list.h>
#include <veska/mutex.h>
#include <veska/spinlock.h>
#include <veska/timer.h>
#include <veska/types.h>
#include <veska/workqueue.h>

struct net_namespace;

// Operations of a cached object, embedded in the user's record.
struct flow_cache_object;
struct flow_cache_ops {
  // A reference for the caller, or none when the object is going away.
  flow_cache_object *(*get)(flow_cache_object *flo);
  bool (*check)(flow_cache_object *flo);
  // Drops the cache's reference.
  void (*delete_obj)(flow_cache_object *flo);
};
struct flow_cache_object {
  const flow_cache_ops *ops;
};

// The resolver: an object holding a reference meant for the cache, none,
// or an error pointer.
using flow_resolve_t = flow_cache_object *(*)(net_namespace *net, const void *key, u16 family, u8 dir,
                                               flow_cache_object *oldobj, void *ctx);

constexpr int FLOW_KEY_MAX_WORDS = 18;
struct flow_cache_entry {
  union {
    hlist_node hlist;
    list_head gc_list;
  } u;
  net_namespace *net;
  u16 family;
  u8 dir;
  u32 genid;
  u32 key[FLOW_KEY_MAX_WORDS];
  flow_cache_object *object;
};

struct flow_cache_percpu {
  hlist_head *hash_table;
  int hash_count;
  u32 hash_rnd;
  int hash_rnd_recalc;
  tasklet flush_tasklet;
};

struct flow_flush_info {
  struct flow_cache *cache;
  int cpuleft;  // atomic
  completion completion;
};

struct flow_cache {
  u32 hash_shift;
  flow_cache_percpu percpu;  // the one processor's table
  int low_watermark;
  int high_watermark;
  wheel_timer rnd_timer;
  net_namespace *net;
};

// The namespace's share: its cache, the generation that invalidates it, and
// the garbage and flush machinery.
struct netns_flow_cache {
  flow_cache cache;
  bool ready;
  int genid;  // atomic
  list_head gc_list;
  spinlock_t gc_lock;
  work_item gc_work;
  work_item flush_work;
  mutex flush_sem;
};

[[nodiscard]] int flow_cache_init(net_namespace *net);
void flow_cache_fini(net_namespace *net);
flow_cache_object *flow_cache_lookup(net_namespace *net, const void *key, u16 family, u8 dir, flow_resolve_t resolver,
                                     void *ctx);
// Drops stale entries; sleeps until done.
void flow_cache_flush_cpus(net_namespace *net);
// The same from the system workqueue, for callers that cannot sleep.
void flow_cache_flush_deferred(net_namespace *net);
// Invalidates every cached flow of the namespace.
void flow_cache_genid_bump(net_namespace *net);
// Words of the flow key of a family, 0 when its flows are never cached.
unsigned flow_key_words(u16 family);
