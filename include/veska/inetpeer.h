// The inet peer store: one long-lived record per remote host, for state
// that must outlive routes and sockets (ICMP and error-route token buckets,
// the redirect back-off, the reassembly counter). Records sit in an AVL tree
// per family and namespace, read lock-free under RCU and a sequence count;
// writers hold the sequence lock with bottom halves off. Unreferenced
// records stay in the tree until a later miss walks past them and finds
// them older than the current time-to-live, which shrinks as the tree grows.
#pragma once
#include <veska/byteorder.h>
#include <veska/list.h>
#include <veska/rcupdate.h>
#include <veska/seqlock.h>
#include <veska/types.h>

struct inet_peer_addr {
  be32 a4[4];  // IPv4: the address and a virtual-interface index (0)
  u16 family;
};

constexpr unsigned INET_PEER_METRICS = 16;
constexpr int INET_PEER_MAXDEPTH = 40;

struct inet_peer {
  inet_peer *avl_left;  // the sentinel stands for a missing child
  inet_peer *avl_right;
  inet_peer_addr daddr;
  u32 avl_height;
  u32 metrics[INET_PEER_METRICS];  // metrics[0] is the lock word: ~0 = none recorded
  u32 rate_tokens;
  unsigned long rate_last;
  union {
    list_head gc_list;  // on the collection list
    deferred_callback gc_rcu;
  };
  union {
    int rid;  // atomic: fragment counter
    deferred_callback rcu;
    inet_peer *gc_next;  // victim chain during collection
  };
  u32 dtime;   // jiffies when the last reference went
  int refcnt;  // atomic; -1: being removed, never revived
};

struct inet_peer_base {
  inet_peer *root;
  seqlock_t lock;
  int total;
};

// Settings of "net/ipv4" (jiffies for the two times).
extern int inet_peer_threshold;
extern int inet_peer_minttl;
extern int inet_peer_maxttl;

void inet_peer_base_init(inet_peer_base *base);
inet_peer *inet_getpeer(inet_peer_base *base, const inet_peer_addr *daddr, int create);
void inet_putpeer(inet_peer *p);
bool inet_peer_xrlim_allow(inet_peer *peer, int timeout);
void inetpeer_invalidate_tree(inet_peer_base *base);
void inet_peer_store_init();

static inline inet_peer *inet_getpeer_v4(inet_peer_base *base, be32 v4daddr, int create) {
  inet_peer_addr a{};
  a.a4[0] = v4daddr;
  a.family = 2;
  return inet_getpeer(base, &a, create);
}
