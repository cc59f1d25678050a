// The IPv6 share of a network namespace.
#pragma once
#include <veska/netns_ipv4.h>

struct sysctl_table_header;

struct netns_ipv6 {
  // Reassembly queues' memory, thresholds and lifetime ("net/ipv6").
  inet_frag_ns frags;
  sysctl_table_header *frags_hdr;
};
