// IPv4's per-namespace state. Each layer keeps its share in its own block
// below, so that the layers' records stay apart.
#pragma once
#include <veska/list.h>
#include <veska/types.h>

struct fib_table;
struct fib_rules_ops;
struct sock;

struct netns_ipv4 {
  // Receive, fragment queues, ICMP and the net/ipv4 settings.
  int rx_reserved;

  // The FIB: routing tables and their lookups. Tables are created and
  // unlinked under the routing-netlink lock and read under RCU.
  hlist_head *fib_table_hash;  // 256 buckets, by id AND 0xff
  fib_table *fib_local;
  fib_table *fib_main;
  fib_table *fib_default;
  fib_rules_ops *rules_ops;    // the IPv4 rule family
  bool fib_has_custom_rules;   // set once for good
  bool fib_offload_disabled;   // switch offload was aborted
  int fib_num_tclassid_users;  // nexthops and rules with a class tag
  sock *fibnl;                 // the FIB lookup socket

  // Interface addresses, per-device settings and policy rules.
  struct inet_devconf *devconf_all;   // "all": acts on every device
  struct inet_devconf *devconf_dflt;  // "default": copied by new devices
  struct sysctl_table_header *forw_hdr;  // net/ipv4 "ip_forward"

  // Route entries, output routes, exceptions and peers.
  int rt_genid;        // atomic: route generation, checked by every cached entry
  int fnhe_genid;      // atomic: exception generation
  u32 dev_addr_genid;  // revalidates the FIB's cached nexthop sources
  struct inet_peer_base *peers;
  struct sysctl_table_header *route_hdr;  // the "flush" setting

  // Forwarding, output, options and ARP.
  // Forwarding takes the route's MTU (not the device's) when set.
  int sysctl_ip_fwd_use_pmtu;

  // The AF_INET socket family, raw and ping sockets.
  int inet_sock_reserved;

  // UDP and datagram building.
  int udp_reserved;
};
