// IPv4's per-namespace state. Each layer keeps its share in its own block
// below, so that the layers' records stay apart.
#pragma once
#include <veska/atomic64.h>
#include <veska/list.h>
#include <veska/seqlock.h>
#include <veska/snmp.h>
#include <veska/types.h>

struct fib_rules_ops;
struct fib_table;
struct sock;
struct sysctl_table_header;

// A namespace's accounting of one protocol's fragment queues.
struct inet_frag_ns {
  atomic64_t mem;  // bytes held: queued buffers' accounted sizes plus the queue records
  int timeout;  // ticks
  int high_thresh;
  int low_thresh;
};

struct netns_ipv4 {
  // Receive, fragment queues, ICMP and the net/ipv4 settings.
  inet_frag_ns frags;
  sysctl_table_header *frags_hdr;
  sysctl_table_header *ipv4_hdr;
  sock *icmp_sk;  // the control socket every ICMP message is sent from
  // The per-namespace net/ipv4 table's variables.
  int sysctl_icmp_echo_ignore_all;
  int sysctl_icmp_echo_ignore_broadcasts;
  int sysctl_icmp_ignore_bogus_error_responses;
  int sysctl_icmp_errors_use_inbound_ifaddr;
  int sysctl_icmp_ratelimit;  // ticks
  int sysctl_icmp_ratemask;
  int sysctl_tcp_ecn;
  int sysctl_tcp_ecn_fallback;
  bool ip_local_ports_warned;  // the port range's parity message was printed
  unsigned long *sysctl_local_reserved_ports;  // 65536 bits
  int sysctl_ip_no_pmtu_disc;
  int sysctl_ip_fwd_use_pmtu;
  int sysctl_ip_nonlocal_bind;
  int sysctl_fwmark_reflect;
  int sysctl_tcp_fwmark_accept;
  int sysctl_tcp_mtu_probing;
  int sysctl_tcp_base_mss;
  int sysctl_tcp_probe_threshold;
  int sysctl_tcp_probe_interval;
  // TCP: the control socket resets and mini-socket ACKs are sent from.
  sock *tcp_sk;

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
  int dev_addr_genid;  // revalidates the FIB's cached nexthop sources
  struct inet_peer_base *peers;
  struct sysctl_table_header *route_hdr;  // the "flush" setting

  // The AF_INET socket family, raw and ping sockets: the local port range
  // and the groups that may open ping sockets (both bounds inclusive), each
  // read under its own sequence lock.
  struct {
    seqlock_t lock;
    int range[2];
  } ip_local_ports;
  struct {
    seqlock_t lock;
    u32 range[2];
  } ping_group_range;

  // IGMP: the socket through which multicast addresses with the auto-join
  // flag join their groups.
  sock *mc_autojoin_sk;
  // Multicast routing: the tables in creation order and their rule family.
  list_head mr_tables;
  fib_rules_ops *mr_rules_ops;
  // A rule was added to or removed from the family since its default one:
  // until then every packet's table is the default table.
  bool mr_has_custom_rules;

  // The counter tables (nothing updates them).
  netns_mib mib;
};
