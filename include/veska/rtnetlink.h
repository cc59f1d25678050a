// The routing-netlink lock: one sleeping lock that serialises every change
// of the network configuration (devices, addresses, routes). Releasing it
// runs the deferred final stage of device unregistration, so a caller that
// queued an unregistration sees it finish when it unlocks.
#pragma once
#include <veska/compiler.h>
#include <veska/types.h>

struct mutex;
struct skbuff;
struct nlmsghdr;
struct netlink_dump_state;
struct net_namespace;
struct dst_entry;
extern mutex rtnl_mutex;

void rtnl_lock();
void rtnl_unlock();
// Releases the lock without running the deferred device work.
void rtnl_mutex_release();
int rtnl_trylock();
int rtnl_is_locked();

// Reports a caller that should hold the lock and does not; the caller goes on.
// The report names the caller's file and line, unless the caller names its
// place (a source path) and, where the report's line is fixed, that line:
//   ASSERT_RTNL();  ASSERT_RTNL("net/ipv6/mcast");  ASSERT_RTNL("net/ipv4/devinet", 121);
void rtnl_assert_failed(const char *place = __builtin_FILE(), int line = __builtin_LINE());
#define ASSERT_RTNL(...)                                              \
  do {                                                                \
    if (unlikely(!rtnl_is_locked())) rtnl_assert_failed(__VA_ARGS__); \
  } while (0)

// Holds the lock for a scope; the release runs the deferred work.
class [[nodiscard]] rtnl_guard {
 public:
  rtnl_guard() { rtnl_lock(); }
  ~rtnl_guard() { rtnl_unlock(); }
  rtnl_guard(const rtnl_guard &) = delete;
  rtnl_guard &operator=(const rtnl_guard &) = delete;
};

// Routing netlink: protocol 0's handler registry and dispatcher, and the
// send functions over each namespace's routing socket.
using rtnl_doit_func = int (*)(skbuff *skb, nlmsghdr *nlh);
using rtnl_dumpit_func = int (*)(skbuff *skb, netlink_dump_state *cb);
using rtnl_calcit_func = u16 (*)(skbuff *skb, nlmsghdr *nlh);

constexpr int RTNL_FAMILY_MAX = 129;
// Message types: kinds in fours from 16 (new, delete, get, set).
enum {
  RTM_BASE = 16,
  RTM_NEWLINK = 16,
  RTM_DELLINK,
  RTM_GETLINK,
  RTM_SETLINK,
  RTM_NEWADDR = 20,
  RTM_GETADDR = 22,
  RTM_NEWROUTE = 24,
  RTM_DELROUTE = 25,
  RTM_GETROUTE = 26,
  RTM_NEWNEIGH = 28,
  RTM_DELNEIGH,
  RTM_GETNEIGH,
  RTM_NEWRULE = 32,
  RTM_DELRULE,
  RTM_GETRULE,
  RTM_NEWQDISC = 36,
  RTM_DELQDISC,
  RTM_GETQDISC,
  RTM_NEWTCLASS = 40,
  RTM_DELTCLASS,
  RTM_GETTCLASS,
  RTM_NEWTFILTER = 44,
  RTM_DELTFILTER,
  RTM_GETTFILTER,
  RTM_NEWACTION = 48,
  RTM_DELACTION,
  RTM_GETACTION,
  RTM_NEWNEIGHTBL = 64,
  RTM_GETNEIGHTBL = 66,
  RTM_SETNEIGHTBL,
  RTM_NEWNSID = 88,
  RTM_DELNSID = 89,
  RTM_GETNSID = 90,
  RTM_MAX_TYPE = 91,
};
constexpr unsigned RTNLGRP_LINK = 1, RTNLGRP_NEIGH = 3, RTNLGRP_TC = 4, RTNLGRP_IPV4_RULE = 8, RTNLGRP_NSID = 28, RTNLGRP_MAX = 28;

[[nodiscard]] int __rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
                                  rtnl_calcit_func calcit);
void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, rtnl_calcit_func calcit);
int rtnl_unregister(int protocol, int msgtype);
// The handlers a message of this family and type gets: the family's own,
// or family 0's when it has none.
rtnl_doit_func rtnl_get_doit(int family, int type);
rtnl_dumpit_func rtnl_get_dumpit(int family, int type);
void rtnl_unregister_all(int protocol);

int rtnl_unicast(skbuff *skb, net_namespace *net, u32 pid);
void rtnl_notify(skbuff *skb, net_namespace *net, u32 pid, u32 group, nlmsghdr *nlh, gfp_t flags);
int rtnl_group_send(skbuff *skb, net_namespace *net, u32 pid, unsigned group, int echo);
void rtnl_set_sk_err(net_namespace *net, u32 group, int error);
int rtnetlink_put_metrics(skbuff *skb, u32 *metrics);
int rtnl_put_cacheinfo(skbuff *skb, dst_entry *dst, u32 id, long expires, u32 error);
// Started by the netlink family's start-up.
void rtnl_core_init();
