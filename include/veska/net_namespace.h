// The network namespace. The system has exactly one, `init_net`; components
// still keep their state per namespace and register per-namespace
// operations, whose init runs for `init_net` at registration.
#pragma once
#include <veska/flow_cache.h>
#include <veska/idr.h>
#include <veska/list.h>
#include <veska/netns_ipv4.h>
#include <veska/netns_ipv6.h>
#include <veska/netns_xfrm.h>
#include <veska/rcupdate.h>
#include <veska/sysctl.h>
#include <veska/types.h>

struct proc_dir_entry;
struct user_namespace;
struct nf_logger;
struct sock;

// Netfilter's share: one ordered hook list per (family, hook number), the
// /proc/net/netfilter directory, and the logger bound to each family.
constexpr int NFPROTO_NUMPROTO = 13;
constexpr int NF_MAX_HOOKS = 8;
struct netns_nf {
  list_head hooks[NFPROTO_NUMPROTO][NF_MAX_HOOKS];
  proc_dir_entry *proc_netfilter;
  const nf_logger *nf_loggers[NFPROTO_NUMPROTO];  // read under RCU, set under the logging mutex
  sysctl_table_header *nf_log_dir_header;
};

// net.core's per-namespace settings.
struct netns_core {
  int sysctl_somaxconn;
  sysctl_table_header *sysctl_hdr;
};

// Private data of per-namespace operations: entry id - 1 belongs to the
// operations with that id. Replaced by a longer copy, never grown in place.
struct net_generic {
  u32 len;
  deferred_callback rcu;
  void *ptr[];
};

struct net_namespace {
  int passive;  // atomic
  int count;    // atomic
  list_head list;       // on net_namespace_list
  list_head exit_list;  // on a batch of namespaces being dismantled
  user_namespace *user_ns;
  idr netns_ids;        // id -> peer namespace
  u32 proc_inum;
  proc_dir_entry *proc_net;       // "net": never registered, reached through /proc/<pid>/net
  proc_dir_entry *proc_net_stat;  // its "stat"
  net_generic *gen;     // read without locks, replaced under the namespace mutex

  // The device core's share (changed under the routing-netlink lock).
  list_head dev_base_head;   // devices in registration order
  hlist_head *dev_name_head; // 256 buckets
  hlist_head *dev_index_head;
  int ifindex;               // last index handed out
  u32 dev_base_seq;          // bumped on every list change, never 0
  unsigned int dev_unreg_count;

  // /proc/sys/net as this namespace sees it.
  sysctl_set sysctls;
  netns_core core;
  netns_nf nf;
  netns_ipv4 ipv4;
  netns_ipv6 ipv6;
  // Registered policy-rule families (changed under the routing-netlink lock).
  list_head rules_ops;
  // The routing-netlink and generic-netlink kernel sockets.
  sock *rtnl;
  sock *genl_sock;
  // The flow cache (set up by its users through flow_cache_init).
  netns_flow_cache flow;
  // IPsec policies and states.
  netns_ipsec xfrm;
};

extern net_namespace init_net;
extern list_head net_namespace_list;

// A socket's namespace: there is one, and every socket lives in it.
static inline net_namespace *sock_net(const sock *) { return &init_net; }

#define for_each_net(n) list_for_each_entry (n, &net_namespace_list, list)

struct pernet_ops {
  list_head list;
  int (*init)(net_namespace *net);
  void (*exit)(net_namespace *net);
  void (*exit_batch)(list_head *net_exit_list);
  int *id;
  size_t size;
};

[[nodiscard]] int register_pernet_subsys(pernet_ops *ops);
void unregister_pernet_subsys(pernet_ops *ops);
// Held while per-namespace operations register or namespaces come and go.
extern struct mutex net_mutex;
[[nodiscard]] int register_pernet_device(pernet_ops *ops);
void unregister_pernet_device(pernet_ops *ops);

// The namespace of a task's namespace set (referenced), or -ESRCH.
net_namespace *get_net_ns_by_pid(int pid);
// Namespaces cannot be named by file descriptor here: always -EINVAL.
net_namespace *get_net_ns_by_fd(int fd);
static inline net_namespace *get_net(net_namespace *net) {
  __atomic_fetch_add(&net->count, 1, __ATOMIC_RELAXED);
  return net;
}
// The initial namespace is never dismantled, so the last put frees nothing.
static inline void put_net(net_namespace *net) { __atomic_fetch_sub(&net->count, 1, __ATOMIC_RELAXED); }

int peernet2id_alloc(net_namespace *net, net_namespace *peer);
// Registers the namespace-id messages with routing netlink.
void rtnl_net_nsid_register();
int peernet2id(net_namespace *net, net_namespace *peer);
net_namespace *get_net_ns_by_id(net_namespace *net, int id);

static inline void *net_generic_get(const net_namespace *net, int id) {
  net_generic *g = READ_ONCE(net->gen);
  return g->ptr[id - 1];
}
