// IPv4's per-namespace state. Each layer keeps its share in its own block
// below, so that the layers' records stay apart.
#pragma once
#include <veska/types.h>

struct netns_ipv4 {
  // Receive, fragment queues, ICMP and the net/ipv4 settings.
  int rx_reserved;

  // The FIB: routing tables and their lookups.
  int fib_reserved;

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
  int output_reserved;

  // The AF_INET socket family, raw and ping sockets.
  int inet_sock_reserved;

  // UDP and datagram building.
  int udp_reserved;
};
