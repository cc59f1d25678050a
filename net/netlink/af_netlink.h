// Inside netlink: the socket record, the per-protocol table and its lock,
// shared by the socket, kernel-side and multicast code.
#pragma once
#include <veska/mutex.h>
#include <veska/netlink.h>
#include <veska/rhashtable.h>
#include <veska/wait.h>
#include <veska/workqueue.h>

constexpr unsigned NETLINK_S_CONGESTED = 0;
constexpr unsigned NLMSG_MAX_RECV = 32768 - SKB_HEAD_TRUESIZE;  // 32576

struct netlink_sock {
  sock sk;
  u32 portid;
  u32 dst_portid;
  u32 dst_group;
  u32 flags;
  u32 subscriptions;
  u32 ngroups;
  u32 *groups;  // bit n-1 for group n; null until needed
  unsigned long state;
  size_t max_recvmsg_len;
  waitqueue_head wait;
  bool bound;
  bool cb_running;
  netlink_dump_state cb;
  mutex *cb_mutex;
  mutex cb_def_mutex;
  void (*netlink_rcv)(skbuff *skb);
  int (*netlink_bind)(net_namespace *net, int group);
  void (*netlink_unbind)(net_namespace *net, int group);
  module *module;
  rhash_link node;
  deferred_callback rcu;
  work_item work;
};

static inline netlink_sock *nlk_sk(const sock *sk) { return (netlink_sock *)sk; }

// One bit per group, rounded up to 32; replaced whole, freed after a grace
// period.
struct listeners {
  deferred_callback rcu;
  u32 masks[];
};

struct netlink_table {
  rhashtable hash;
  list_head mc_list;  // subscribed sockets, through sk_bind_node, newest first
  listeners *listeners;
  unsigned flags;  // NL_CFG_F_*
  unsigned groups;
  mutex *cb_mutex;
  module *module;
  int (*bind)(net_namespace *net, int group);
  void (*unbind)(net_namespace *net, int group);
  bool (*compare)(net_namespace *net, sock *sk);
  int registered;
};

extern netlink_table *nl_table;
// Generic-netlink sockets still being destroyed; family removal waits for 0.
extern int genl_sk_destructing_cnt;
extern const rhash_params netlink_rhashtable_params;

static inline u32 NLGRPSZ(u32 groups) { return ((groups + 31) / 32) * 4; }  // bytes
static inline u32 NLGRPWORDS(u32 groups) { return (groups + 31) / 32; }

// Sleeping readers raise the user count; a writer (grab) waits until it is
// zero and keeps bottom halves off while it changes the table.
void netlink_table_grab();
void netlink_table_ungrab();
void netlink_lock_table();
void netlink_unlock_table();

bool netlink_allowed(const socket *sock, unsigned flag);
int netlink_realloc_groups(sock *sk);
void netlink_update_listeners(sock *sk);
void netlink_update_subscriptions(sock *sk, unsigned subscriptions);
void netlink_update_socket_mc(netlink_sock *nlk, unsigned group, int is_new);
int netlink_setsockopt_membership(socket *sock, int optname, u32 val);
int netlink_getsockopt_memberships(sock *sk, u32 optval, u32 optlen, int len);

sock *netlink_lookup_port(int protocol, u32 portid);
[[nodiscard]] int netlink_insert_port(sock *sk, u32 portid);
int netlink_attach_skb(sock *sk, skbuff *skb, long *timeo, sock *ssk);
int netlink_send_skb(sock *sk, skbuff *skb);
void netlink_detach_skb(sock *sk, skbuff *skb);
void netlink_queue_skb(sock *sk, skbuff *skb);
void netlink_set_owner_r(skbuff *skb, sock *sk);
void netlink_overrun(sock *sk);
bool netlink_is_kernel(const sock *sk);
int netlink_dump(sock *sk);
void netlink_deliver_tap(skbuff *skb);
void netlink_skb_destructor(skbuff *skb);
int netlink_run_filter(sock *sk, skbuff *skb);
void netlink_rcv_wake(sock *sk);
int netlink_proc_init();

// A kernel socket's set-up and its readiness (af_netlink.cpp).
int netlink_kernel_socket_setup(socket *sock, mutex *cb_mutex, int unit);
void netlink_kernel_socket_ready(sock *sk, void (*input)(skbuff *));
