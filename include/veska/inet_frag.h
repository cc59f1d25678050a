// Fragment queues: the engine shared by IPv4 and IPv6 reassembly. A family
// per protocol holds a 1024-bucket hash of queues keyed by the protocol's own
// key; each namespace accounts the memory its queues hold against a high and
// a low threshold; a queue expires by its own timer; a work item evicts
// queues while memory is above the low threshold and re-draws the hash seed
// when a chain grew too long.
//
// References of a queue: creation gives one to the caller, one to the hash
// chain and one to the pending timer; a lookup gives its caller one more.
// Killing drops the timer's (when it was pending) and the chain's (when
// still hashed); the last reference destroys the queue.
#pragma once
#include <veska/list.h>
#include <veska/netns_ipv4.h>
#include <veska/seqlock.h>
#include <veska/skbuff.h>
#include <veska/spinlock.h>
#include <veska/timer.h>
#include <veska/types.h>
#include <veska/workqueue.h>

struct kmem_cache;
struct net_namespace;

constexpr unsigned INETFRAGS_HASHSZ = 1024;
constexpr unsigned INETFRAGS_MAXDEPTH = 128;
constexpr unsigned INETFRAGS_EVICT_BUCKETS = 128;
constexpr unsigned INETFRAGS_EVICT_MAX = 512;
constexpr unsigned long INETFRAGS_MIN_REBUILD_INTERVAL = 500;  // ticks

constexpr u8 INET_FRAG_FIRST_IN = 0x01, INET_FRAG_LAST_IN = 0x02, INET_FRAG_COMPLETE = 0x04;

// The head of every protocol's reassembly queue, embedded first in it.
struct frag_queue {
  spinlock_t lock;  // the fragment list; held while queueing and by the expiry
  wheel_timer timer;
  hlist_node list;  // in its bucket, under the bucket's lock
  int refcnt;       // atomic
  skbuff *fragments;  // sorted by offset, linked through next
  skbuff *fragments_tail;
  s64 stamp;  // arrival time of the most recently queued fragment
  int len;    // payload length as far as known; exact once the last is in
  int meat;   // payload bytes held
  u8 flags;   // INET_FRAG_*
  u16 max_size;  // header plus payload of the largest fragment queued
  inet_frag_ns *net;
  hlist_node list_evictor;  // only while an evictor holds the queue
};


struct inet_frag_bucket {
  hlist_head chain;
  spinlock_t chain_lock;
};

struct inet_frag_family {
  inet_frag_bucket hash[INETFRAGS_HASHSZ];
  work_item frags_work;
  unsigned next_bucket;
  unsigned long last_rebuild_jiffies;
  bool rebuild;
  u32 rnd;  // the hash seed, under rnd_seqlock
  seqlock_t rnd_seqlock;
  unsigned qsize;
  u32 (*hashfn)(const frag_queue *q);
  bool (*match)(const frag_queue *q, const void *arg);
  void (*constructor)(frag_queue *q, const void *arg);
  void (*destructor)(frag_queue *q);
  void (*skb_free)(skbuff *skb);
  void (*frag_expire)(unsigned long data);
  kmem_cache *frags_cachep;
  const char *frags_cache_name;
};

[[nodiscard]] int inet_frags_init(inet_frag_family *f);
void inet_frags_fini(inet_frag_family *f);
void inet_frags_exit_net(inet_frag_ns *nf, inet_frag_family *f);
// A queue with one reference for the caller, null when none can be made, or
// -ENOBUFS (as a pointer) when the key's chain is too long.
frag_queue *inet_frag_find(inet_frag_ns *nf, inet_frag_family *f, const void *key, u32 hash);
void inet_frag_kill(frag_queue *q, inet_frag_family *f);
void inet_frag_destroy(frag_queue *q, inet_frag_family *f);
void inet_frag_maybe_warn_overflow(frag_queue *q, const char *prefix);
unsigned inet_frag_bucket_evict(inet_frag_family *f, inet_frag_bucket *hb);
void inet_frag_worker(work_item *work);

static inline void inet_frag_put(frag_queue *q, inet_frag_family *f) {
  if (__atomic_sub_fetch(&q->refcnt, 1, __ATOMIC_ACQ_REL) == 0) inet_frag_destroy(q, f);
}
// The evictor moved the queue to its private list.
static inline bool inet_frag_evicting(const frag_queue *q) { return q->list_evictor.pprev != nullptr; }
static inline void add_frag_mem_limit(inet_frag_ns *nf, int n) { atomic64_add(n, &nf->mem); }
static inline void sub_frag_mem_limit(inet_frag_ns *nf, int n) { atomic64_sub(n, &nf->mem); }
static inline s64 frag_mem_limit(const inet_frag_ns *nf) { return atomic64_read(&nf->mem); }

// A fragment that came in a receive area carved from a shared page block
// and now waits in the queue, linked after `prev` (null: first), is moved
// into a buffer of its own (its lowest header to its end) and the area
// released, the queue's charge following. Such an area keeps its whole
// block allocated for as long as it is held, whatever becomes of the
// block's other carvings, while it is charged only its own size: queued in
// numbers, these fragments would tie up many times the memory the
// thresholds allow. Without memory for the copy the fragment stays as it is.
void inet_frag_own_queued(frag_queue *q, skbuff *prev, skbuff *skb);

// The IPv4 family and its queue.
struct inet_peer;
struct ipq {
  frag_queue q;
  u32 user;
  be32 saddr;
  be32 daddr;
  be16 id;
  u8 protocol;
  u8 ecn;
  u16 max_df_size;
  int iif;
  int vif;
  u32 rid;
  inet_peer *peer;
};
extern inet_frag_family ip4_frags;
void ip_frag_expire(unsigned long data);
void ip_frag_queue_put(ipq *qp);
[[nodiscard]] int ip_frag_ns_init(net_namespace *net);
extern const u8 ip_frag_ecn_table[16];
