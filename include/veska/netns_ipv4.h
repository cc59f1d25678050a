// IPv4's per-namespace state. Each layer keeps its share in its own block
// below, so that the layers' records stay apart.
#pragma once
#include <veska/seqlock.h>
#include <veska/types.h>

struct netns_ipv4 {
  // Receive, fragment queues, ICMP and the net/ipv4 settings.
  int rx_reserved;

  // The FIB: routing tables and their lookups.
  int fib_reserved;

  // Interface addresses, per-device settings and policy rules.
  int devinet_reserved;

  // Route entries, output routes, exceptions and peers.
  int route_reserved;

  // Forwarding, output, options and ARP.
  int output_reserved;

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

  // UDP and datagram building.
  int udp_reserved;
};
