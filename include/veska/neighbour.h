// The neighbour layer: per-protocol caches from a network-layer address on
// a device to a link-layer address, the resolution state machine with its
// timers, the packets held while an address resolves, ageing and
// collection, the output paths, and proxy entries with their delayed queue.
#pragma once
#include <veska/byteorder.h>
#include <veska/netdevice.h>
#include <veska/notifier.h>
#include <veska/rcupdate.h>
#include <veska/seqlock.h>
#include <veska/skbuff.h>
#include <veska/spinlock.h>
#include <veska/sysctl.h>
#include <veska/timer.h>
#include <veska/types.h>
#include <veska/workqueue.h>

struct neighbour;
struct neigh_table;
struct sysctl_table_header;

// Entry states: one bit each, visible in neighbour messages.
constexpr u8 NUD_NONE = 0x00, NUD_INCOMPLETE = 0x01, NUD_REACHABLE = 0x02, NUD_STALE = 0x04, NUD_DELAY = 0x08,
             NUD_PROBE = 0x10, NUD_FAILED = 0x20, NUD_NOARP = 0x40, NUD_PERMANENT = 0x80;
constexpr u8 NUD_IN_TIMER = NUD_INCOMPLETE | NUD_REACHABLE | NUD_DELAY | NUD_PROBE;
constexpr u8 NUD_VALID = NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY;
constexpr u8 NUD_CONNECTED = NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE;

constexpr u8 NTF_USE = 0x01, NTF_SELF = 0x02, NTF_MASTER = 0x04, NTF_PROXY = 0x08, NTF_ROUTER = 0x80;

// Update flags of neigh_update.
constexpr u32 NEIGH_UPDATE_F_OVERRIDE = 0x00000001;
constexpr u32 NEIGH_UPDATE_F_WEAK_OVERRIDE = 0x00000002;
constexpr u32 NEIGH_UPDATE_F_OVERRIDE_ISROUTER = 0x00000004;
constexpr u32 NEIGH_UPDATE_F_ISROUTER = 0x40000000;
constexpr u32 NEIGH_UPDATE_F_ADMIN = 0x80000000;

// The parameter values, in their fixed order.
enum {
  NEIGH_VAR_MCAST_PROBES,
  NEIGH_VAR_UCAST_PROBES,
  NEIGH_VAR_APP_PROBES,
  NEIGH_VAR_MCAST_REPROBES,
  NEIGH_VAR_RETRANS_TIME,
  NEIGH_VAR_BASE_REACHABLE_TIME,
  NEIGH_VAR_DELAY_PROBE_TIME,
  NEIGH_VAR_GC_STALETIME,
  NEIGH_VAR_QUEUE_LEN_BYTES,
  NEIGH_VAR_PROXY_QLEN,
  NEIGH_VAR_ANYCAST_DELAY,
  NEIGH_VAR_PROXY_DELAY,
  NEIGH_VAR_LOCKTIME,
  NEIGH_VAR_DATA_MAX,
};

struct neigh_parms {
  net_device *dev;  // null for the table's defaults
  list_head list;
  int (*neigh_setup)(neighbour *n);
  void (*neigh_cleanup)(neighbour *n);
  neigh_table *tbl;
  void *sysctl_table;
  int dead;
  int refcnt;  // atomic
  deferred_callback rcu_head;
  int reachable_time;
  int data[NEIGH_VAR_DATA_MAX];
  u32 data_state;  // bit i: value i set explicitly
};

static inline int NEIGH_VAR(const neigh_parms *p, int i) { return p->data[i]; }
static inline void NEIGH_VAR_SET(neigh_parms *p, int i, int v) {
  p->data_state |= 1u << i;
  p->data[i] = v;
}

struct neigh_stats {
  u32 allocs, destroys, hash_grows, res_failed, lookups, hits, rcv_probes_mcast, rcv_probes_ucast;
  u32 periodic_gc_runs, forced_gc_runs, unres_discards, table_fulls;
};
static_assert(sizeof(neigh_stats) == 48);

struct neigh_ops {
  int family;
  void (*solicit)(neighbour *n, skbuff *skb);
  void (*error_report)(neighbour *n, skbuff *skb);
  int (*output)(neighbour *n, skbuff *skb);
  int (*connected_output)(neighbour *n, skbuff *skb);
};

// A cached link-layer header, built by the device's header operations and
// read through its sequence counter.
constexpr int HH_DATA_MAX = 128;
constexpr int HH_DATA_MOD = 16;
// Where a header of `len` bytes starts so that it ends on a 16-byte boundary.
static constexpr int HH_DATA_OFF(int len) { return (HH_DATA_MOD - len % HH_DATA_MOD) % HH_DATA_MOD; }
struct hh_cache {
  u16 hh_len;
  seqlock_t hh_lock;
  alignas(4) u8 hh_data[HH_DATA_MAX];
};

struct neighbour {
  neighbour *next;
  neigh_table *tbl;
  neigh_parms *parms;
  unsigned long confirmed;
  unsigned long updated;
  int refcnt;  // atomic; the hash's link counts as one
  skb_queue arp_queue;
  u32 arp_queue_len_bytes;
  wheel_timer timer;
  unsigned long used;
  int probes;  // atomic
  u8 flags;
  u8 nud_state;
  u8 type;
  u8 dead;
  spinlock_t lock;  // state, queue and timer
  seqlock_t ha_lock;
  alignas(4) u8 ha[32];
  hh_cache hh;
  int (*output)(neighbour *n, skbuff *skb);
  const neigh_ops *ops;
  deferred_callback rcu;
  net_device *dev;
  alignas(4) u8 primary_key[];
};

struct pneigh_entry {
  pneigh_entry *next;
  net_device *dev;
  u8 flags;
  alignas(4) u8 key[];
};

struct neigh_hash {
  neighbour **hash_buckets;
  unsigned hash_shift;
  u32 hash_rnd[4];
  deferred_callback rcu;
};

constexpr int PNEIGH_HASHMASK = 0xF;

// Packets of the control sockets (echo replies, errors, resets) held on
// incomplete entries. One such socket answers every peer of its family, so
// while they wait they count against one total of the table's instead of
// the socket's send buffer: replies to sources that never resolve would
// fill that buffer for the three seconds of resolution and refuse every
// other reply, to resolved peers too. Past the total the oldest waiting
// one goes. Kept oldest first in a ring whose holes (packets that left
// their entry's queue) are skipped; changed only with bottom halves off.
constexpr u32 NEIGH_WAIT_BYTES = 128 * 1024;  // some 58 replies of 1,400 bytes, 180 small ones
constexpr u32 NEIGH_WAIT_SLOTS = 254;  // the queue fills one 2 KiB allocation
struct neigh_waiting {
  skbuff *skb;  // null: a hole
  neighbour *n;  // the entry whose queue holds it
};
struct neigh_wait_queue {
  u32 head, span;  // the oldest slot, and the slots from it to the newest, holes included
  u32 count, bytes;  // the packets and their true size
  neigh_waiting slot[NEIGH_WAIT_SLOTS];
};
static_assert(sizeof(neigh_wait_queue) == 2048);

struct neigh_table {
  int family;
  int entry_size;
  int key_len;
  be16 protocol;
  u32 (*hash)(const void *pkey, const net_device *dev, u32 *hash_rnd);
  bool (*key_eq)(const neighbour *n, const void *pkey);
  int (*constructor)(neighbour *n);
  int (*pconstructor)(pneigh_entry *n);
  void (*pdestructor)(pneigh_entry *n);
  void (*proxy_redo)(skbuff *skb);
  const char *id;
  neigh_parms parms;
  list_head parms_list;
  int gc_interval;
  int gc_thresh1, gc_thresh2, gc_thresh3;
  unsigned long last_flush;
  delayed_work_item gc_work;
  wheel_timer proxy_timer;
  skb_queue proxy_queue;
  int entries;  // atomic
  spinlock_t lock;  // the hash, its growth, collection, proxy entries and queue
  unsigned long last_rand;
  neigh_stats *stats;
  neigh_wait_queue *waiting;
  neigh_hash *nht;  // read under RCU
  pneigh_entry **phash_buckets;
};

// The registry: 0 ARP, 1 neighbour discovery, 2 self-tests here; 3 names
// the link table of neigh_xmit.
enum { NEIGH_ARP_TABLE = 0, NEIGH_ND_TABLE = 1, NEIGH_DN_TABLE = 2, NEIGH_NR_TABLES, NEIGH_LINK_TABLE = NEIGH_NR_TABLES };
extern neigh_table *neigh_tables[NEIGH_NR_TABLES];

// What the neighbour layer keeps in a queued buffer's control block.
struct neighbour_cb {
  unsigned long sched_next;
  unsigned flags;
};
constexpr unsigned LOCALLY_ENQUEUED = 0x1;
// A proxied request that came back from the delay queue: answer it now.
constexpr unsigned NEIGH_CB_PROXY_REDONE = LOCALLY_ENQUEUED;
static inline neighbour_cb *NEIGH_CB(skbuff *skb) { return (neighbour_cb *)skb->control_block; }

void neigh_table_init(int index, neigh_table *tbl);
[[nodiscard]] int neigh_table_clear(int index, neigh_table *tbl);
neighbour *neigh_lookup(neigh_table *tbl, const void *pkey, net_device *dev);
// The entry without taking a reference: for callers under RCU with bottom
// halves off.
neighbour *neigh_lookup_noref(neigh_table *tbl, const void *pkey, net_device *dev);
neighbour *neigh_lookup_nodev(neigh_table *tbl, net_namespace *net, const void *pkey);
neighbour *__neigh_create(neigh_table *tbl, const void *pkey, net_device *dev, bool want_ref);
static inline neighbour *neigh_create(neigh_table *tbl, const void *pkey, net_device *dev) {
  return __neigh_create(tbl, pkey, dev, true);
}
void neigh_destroy(neighbour *n);
[[nodiscard]] int neigh_update(neighbour *n, const u8 *lladdr, u8 new_state, u32 flags);
neighbour *neigh_event_ns(neigh_table *tbl, u8 *lladdr, void *saddr, net_device *dev);
int __neigh_event_send(neighbour *n, skbuff *skb);
void __neigh_set_probe_once(neighbour *n);
int neigh_resolve_output(neighbour *n, skbuff *skb);
int neigh_connected_output(neighbour *n, skbuff *skb);
int neigh_direct_output(neighbour *n, skbuff *skb);
int neigh_xmit(int index, net_device *dev, const void *addr, skbuff *skb);
void neigh_changeaddr(neigh_table *tbl, net_device *dev);
int neigh_ifdown(neigh_table *tbl, net_device *dev);
neigh_parms *neigh_parms_alloc(net_device *dev, neigh_table *tbl);
void neigh_parms_release(neigh_table *tbl, neigh_parms *parms);
unsigned long neigh_rand_reach_time(unsigned long base);
void neigh_for_each(neigh_table *tbl, void (*cb)(neighbour *, void *), void *cookie);

void __neigh_for_each_release(neigh_table *tbl, int (*cb)(neighbour *));
void neigh_app_ns(neighbour *n);
// The sysctl directory of a parameter set (AF_INET or AF_INET6 only):
// net/ipv4/neigh/<device> or "default"; 0 or -ENOBUFS.
[[nodiscard]] int neigh_sysctl_register(net_device *dev, neigh_parms *p, sysctl_handler handler);
void neigh_sysctl_unregister(neigh_parms *p);
int neigh_proc_dointvec(sysctl_table *ctl, int write, char *buffer, size_t *lenp, loff_t *ppos);
int neigh_proc_dointvec_jiffies(sysctl_table *ctl, int write, char *buffer, size_t *lenp, loff_t *ppos);
int neigh_proc_dointvec_userhz_jiffies(sysctl_table *ctl, int write, char *buffer, size_t *lenp, loff_t *ppos);
int neigh_proc_dointvec_ms_jiffies(sysctl_table *ctl, int write, char *buffer, size_t *lenp, loff_t *ppos);
// Appends one neighbour message; -EMSGSIZE when it does not fit.
int neigh_fill_msg(skbuff *skb, neighbour *n, u32 pid, u32 seq, int type, unsigned flags);
neigh_parms *lookup_neigh_parms(neigh_table *tbl, net_namespace *net, int ifindex);

pneigh_entry *pneigh_lookup(neigh_table *tbl, net_namespace *net, const void *key, net_device *dev, int creat);
pneigh_entry *__pneigh_lookup(neigh_table *tbl, net_namespace *net, const void *key, net_device *dev);
[[nodiscard]] int pneigh_remove(neigh_table *tbl, net_namespace *net, const void *key, net_device *dev);
void pneigh_enqueue(neigh_table *tbl, neigh_parms *p, skbuff *skb);

int register_netevent_notifier(notifier_block *nb);
int unregister_netevent_notifier(notifier_block *nb);
int call_netevent_notifiers(unsigned long val, void *v);
constexpr unsigned long NETEVENT_NEIGH_UPDATE = 1, NETEVENT_REDIRECT = 2;

// Attributes of a neighbour message.
enum { NDA_UNSPEC, NDA_DST, NDA_LLADDR, NDA_CACHEINFO, NDA_PROBES, NDA_VLAN, NDA_PORT, NDA_VNI, NDA_IFINDEX,
       NDA_MASTER, NDA_LINK_NETNSID, NDA_MAX = NDA_LINK_NETNSID };

static inline void neigh_hold(neighbour *n) { __atomic_fetch_add(&n->refcnt, 1, __ATOMIC_RELAXED); }
static inline void neigh_release(neighbour *n) {
  if (__atomic_sub_fetch(&n->refcnt, 1, __ATOMIC_ACQ_REL) == 0) neigh_destroy(n);
}

// Starts or continues resolution; 1 when the buffer was queued or dropped.
static inline int neigh_event_send(neighbour *n, skbuff *skb) {
  unsigned long now = jiffies;
  if (READ_ONCE(n->used) != now) WRITE_ONCE(n->used, now);
  if (!(READ_ONCE(n->nud_state) & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))) return __neigh_event_send(n, skb);
  return 0;
}

// Copies the link-layer address consistently against a concurrent update.
static inline void neigh_ha_snapshot(u8 *dst, const neighbour *n, const net_device *dev) {
  unsigned seq;
  do {
    seq = read_seqbegin(&n->ha_lock);
    memcpy(dst, n->ha, dev->addr_len);
  } while (read_seqretry(&n->ha_lock, seq));
}

[[nodiscard]] int dev_queue_xmit(skbuff *skb);
// Sends a packet to the entry: through its cached link-layer header when the
// entry is connected and has one, else through its output function.
static inline int neigh_output(neighbour *n, skbuff *skb) {
  hh_cache *hh = &n->hh;
  if ((READ_ONCE(n->nud_state) & NUD_CONNECTED) && __atomic_load_n(&hh->hh_len, __ATOMIC_ACQUIRE)) {
    // The cached header ends at a 16-byte boundary of hh_data; copying whole
    // units lets the copy end exactly at the packet's current start.
    unsigned seq, len;
    do {
      seq = read_seqbegin(&hh->hh_lock);
      len = hh->hh_len;
      // An Ethernet header is one unit: copied inline with the processor's
      // unaligned stores (the packet's start is only two-byte aligned), where
      // the call of memcpy went a byte at a time to the word boundary.
      if (len <= (unsigned)HH_DATA_MOD) {
        __builtin_memcpy(skb->data - HH_DATA_MOD, hh->hh_data, HH_DATA_MOD);
      } else {
        unsigned alen = (len + HH_DATA_MOD - 1) & ~(HH_DATA_MOD - 1u);
        memcpy(skb->data - alen, hh->hh_data, alen);
      }
    } while (read_seqretry(&hh->hh_lock, seq));
    __skb_push(skb, len);
    return dev_queue_xmit(skb);
  }
  return n->output(n, skb);
}

// Statistics, one processor.
#define NEIGH_CACHE_STAT_INC(tbl, field) ((tbl)->stats->field++)
