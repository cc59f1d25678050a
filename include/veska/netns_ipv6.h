// The IPv6 share of a network namespace.
#pragma once
#include <veska/netns_ipv4.h>

struct sysctl_table_header;
struct proc_dir_entry;
struct netns_ip6_route;
struct sock;

constexpr unsigned ICMP6MSG_CELLS = 512;
// The namespace's IPv6, ICMPv6, ICMPv6 message, UDP and UDP-Lite counter
// blocks (one processor: one copy each).
struct ipv6_mib {
  u64 ip6[36];
  u32 icmp6[6];
  u32 icmp6msg[ICMP6MSG_CELLS];  // received type t at t, sent at 256 + t
  u32 udp6[9];
  u32 udplite6[9];
};

// The namespace's IPv6 settings ("net/ipv6").
struct netns_sysctl_ipv6 {
  int bindv6only;
  int icmpv6_time;  // ICMPv6 "ratelimit", ticks
  int flowlabel_consistency;
  int auto_flowlabels;  // 0 off, 1 opt-out, 2 opt-in, 3 forced
  int idgen_retries;
  int idgen_delay;
  int flowlabel_state_ranges;
  int anycast_src_echo_reply;
  int fwmark_reflect;
  int ip_nonlocal_bind;
  // The namespace's "net/ipv6", "net/ipv6/route" and "net/ipv6/icmp".
  sysctl_table_header *hdr;
  sysctl_table_header *route_hdr;
  sysctl_table_header *icmp_hdr;
};

struct netns_ipv6 {
  netns_sysctl_ipv6 sysctl;
  // Reassembly queues' memory, thresholds and lifetime ("net/ipv6").
  inet_frag_ns frags;
  sysctl_table_header *frags_hdr;
  ipv6_mib *mib;
  proc_dir_entry *proc_dev_snmp;  // "dev_snmp6"
  netns_ip6_route *route;            // routes, tables and their settings
  sock **icmp_sk;   // one per processor: ICMPv6 errors and echo replies
  sock *ndisc_sk;   // every neighbour-discovery message
  sock *mc_sk;      // every MLD message
  sock *mc_autojoin_sk;
  struct ip6mr_table *mrt6;  // multicast routing, driven by the daemon's socket
};
