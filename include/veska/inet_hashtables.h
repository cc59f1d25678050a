// The tables that find every TCP socket that can receive: listeners by
// local port with a best-match score, established connections (and the
// requests and time-wait sockets standing in for them) by the exact
// four-tuple, and the bind table of local ports in use and by whom. Also
// local port allocation for bind() and connect().
//
// Established and listening chains are singly linked with end markers
// (list_nulls.h): established chain i ends in marker i, listening chain i in
// marker 0x20000000 + i. Writers change chains with bottom halves off;
// readers walk under RCU, take a reference only on a live socket and check
// the match again after taking it.
#pragma once
#include <veska/byteorder.h>
#include <veska/list.h>
#include <veska/list_nulls.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/types.h>

struct kmem_cache;
struct net_namespace;
struct inet_timewait_sock;
struct inet_timewait_death_row;

// TCP's two states beyond the sequence-space ones: the table entries that
// are not full sockets.
constexpr u8 TCP_TIME_WAIT = 6, TCP_NEW_SYN_RECV = 12;

// The head every kind of socket in the tables shares with `sock`: a full
// socket, a connection request and a time-wait socket are told apart by
// their state, and the lookups read only these fields.
struct sock_common {
  be32 sk_daddr;
  be32 sk_rcv_saddr;
  u32 sk_hash;
  be16 sk_dport;
  u16 sk_num;
  u16 sk_family;
  u8 sk_state;
  u8 sk_reuse : 4, sk_reuseport : 1, sk_ipv6only : 1, sk_net_refcnt : 1;
  int sk_bound_dev_if;
  list_head sk_bind_node;
  proto *sk_prot;
  u8 sk_v6_daddr[16];
  u8 sk_v6_rcv_saddr[16];
  s64 sk_cookie;
  unsigned long sk_flags;
  hlist_node sk_node;
  int sk_tx_queue_mapping;
  int sk_incoming_cpu;
  int sk_refcnt;  // atomic
};
#define SOCK_COMMON_SAME(f) static_assert(offsetof(sock_common, f) == offsetof(sock, f))
SOCK_COMMON_SAME(sk_daddr);
SOCK_COMMON_SAME(sk_rcv_saddr);
SOCK_COMMON_SAME(sk_hash);
SOCK_COMMON_SAME(sk_dport);
SOCK_COMMON_SAME(sk_num);
SOCK_COMMON_SAME(sk_family);
SOCK_COMMON_SAME(sk_state);
SOCK_COMMON_SAME(sk_bound_dev_if);
SOCK_COMMON_SAME(sk_bind_node);
SOCK_COMMON_SAME(sk_prot);
SOCK_COMMON_SAME(sk_v6_daddr);
SOCK_COMMON_SAME(sk_v6_rcv_saddr);
SOCK_COMMON_SAME(sk_cookie);
SOCK_COMMON_SAME(sk_flags);
SOCK_COMMON_SAME(sk_node);
SOCK_COMMON_SAME(sk_tx_queue_mapping);
SOCK_COMMON_SAME(sk_incoming_cpu);
SOCK_COMMON_SAME(sk_refcnt);
#undef SOCK_COMMON_SAME

// The chain link of a socket in the established or listening table.
static inline hlist_nulls_node *sk_nulls_node(sock *sk) { return (hlist_nulls_node *)&sk->sk_node; }
static inline sock *sk_of_nulls_node(hlist_nulls_node *n) { return container_of((hlist_node *)n, sock, sk_node); }
static inline bool sk_nulls_unhashed(const sock *sk) { return !sk->sk_node.pprev; }

// The port pair as one word in memory order: peer port then local number.
static inline u32 inet_port_pair(be16 dport, u16 num) {
  u16 p[2] = {dport.raw, num};
  u32 w;
  __builtin_memcpy(&w, p, 4);
  return w;
}
static inline u32 sk_port_pair(const sock *sk) {
  u32 w;
  __builtin_memcpy(&w, &sk->sk_dport, 4);
  return w;
}

// One local port in use.
struct inet_bind_bucket {
  u16 port;
  s8 fastreuse;       // -1 made by connect, 0 no, 1 every owner reuses addresses and none listens
  s8 fastreuseport;   // -1 made by connect, 0 no, 1 every owner has reuse-port with one uid
  u32 fastuid;        // the reuse-port owners' uid
  int num_owners;
  hlist_node node;    // in its bind chain
  hlist_head owners;  // the sockets' bind links
};
static_assert(sizeof(void *) != 4 || sizeof(inet_bind_bucket) == 24);

struct inet_bind_hashbucket {
  hlist_head chain;
};

// A socket's link among its port's owners.
static inline hlist_node *sk_bind_link(sock *sk) { return (hlist_node *)&sk->sk_bind_node; }
static inline sock *sk_of_bind_link(hlist_node *n) { return container_of((list_head *)n, sock, sk_bind_node); }

constexpr int INET_LHTABLE_SIZE = 32;
constexpr unsigned LISTENING_NULLS_BASE = 0x20000000;

struct inet_hashinfo {
  hlist_nulls_head *ehash;
  u32 ehash_mask;
  u32 ehash_locks_mask;
  inet_bind_hashbucket *bhash;
  u32 bhash_size;
  kmem_cache *bind_bucket_cachep;
  hlist_nulls_head listening_hash[INET_LHTABLE_SIZE];
};

extern inet_hashinfo tcp_hashinfo;

// Hashes.
u32 inet_established_hash(be32 laddr, u16 lport, be32 faddr, be16 fport);
u32 inet_sock_ehash(const sock *sk);
static inline u32 inet_lhashfn(u16 lport) { return lport & (INET_LHTABLE_SIZE - 1); }
static inline u32 inet_bhashfn(u16 lport, u32 bhash_size) { return lport & (bhash_size - 1); }

void inet_hashinfo_init(inet_hashinfo *h);
int inet_ehash_locks_alloc(inet_hashinfo *h);
// Makes heads[0..count) empty established chains, chain i ending in marker i.
void inet_ehash_heads_init(hlist_nulls_head *heads, u32 count);

// Insertion and removal.
bool inet_ehash_add(sock *sk, sock *osk);
bool inet_ehash_nolisten(sock *sk, sock *osk);
int __inet_hash(sock *sk, sock *osk);
void inet_hash(sock *sk);
void inet_unhash(sock *sk);

// Bind buckets (the caller has bottom halves off).
inet_bind_bucket *inet_bind_bucket_new(kmem_cache *cachep, inet_bind_hashbucket *head, u16 port);
void inet_bind_bucket_attach(sock *sk, inet_bind_bucket *tb, u16 port);
void inet_bind_bucket_free_if_empty(kmem_cache *cachep, inet_bind_bucket *tb);
void inet_put_port(sock *sk);
int __inet_inherit_port(sock *listener, sock *child);

// Lookups, under the RCU read lock; the result carries one reference.
sock *__inet_lookup_established(net_namespace *net, inet_hashinfo *h, be32 saddr, be16 sport, be32 daddr,
                                be16 dport, int dif);
sock *__inet_lookup_listener(net_namespace *net, inet_hashinfo *h, be32 saddr, be16 sport, be32 daddr,
                             be16 dport, int dif);
// The established table first, then the listeners.
sock *__inet_lookup(net_namespace *net, inet_hashinfo *h, be32 saddr, be16 sport, be32 daddr, be16 dport,
                    int dif);
void sock_gen_put(sock *sk);
void sock_edemux(skbuff *skb);

// Ports.
int inet_csk_get_port(sock *sk, unsigned short snum);
bool inet_csk_bind_conflict(const sock *sk, const inet_bind_bucket *tb, bool relax);
int inet_hash_connect(inet_timewait_death_row *death_row, sock *sk);
using inet_established_check = int (*)(inet_timewait_death_row *death_row, sock *sk, u16 lport,
                                       inet_timewait_sock **twp);
int inet_hash_connect_port(inet_timewait_death_row *death_row, sock *sk, u32 port_offset,
                           inet_established_check check);
int inet_claim_established_tuple(inet_timewait_death_row *death_row, sock *sk, u16 lport,
                                 inet_timewait_sock **twp);
bool tcp_twsk_unique(sock *sk, sock *sktw, void *twp);
