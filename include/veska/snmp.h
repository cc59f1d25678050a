// The per-namespace counter tables of IPv4 and its transports, one copy
// per processor, and the sums over processors that /proc readers use.
// Nothing on the packet paths updates them.
#pragma once
#include <veska/types.h>

struct net_namespace;

constexpr unsigned TCP_MIB_MAX = 16, IPSTATS_MIB_MAX = 36, LINUX_MIB_MAX = 117, UDP_MIB_MAX = 9,
                   ICMP_MIB_MAX = 28, ICMPMSG_MIB_MAX = 512;

struct tcp_mib {
  u32 mibs[TCP_MIB_MAX];
};
static_assert(sizeof(tcp_mib) == 64);
// 64-bit counters: a reader masks interrupts while it reads both halves.
struct alignas(8) ipstats_mib {
  u64 mibs[IPSTATS_MIB_MAX];
};
static_assert(sizeof(ipstats_mib) == 288);
struct linux_mib {
  u32 mibs[LINUX_MIB_MAX];
};
static_assert(sizeof(linux_mib) == 468);
struct udp_mib {
  u32 mibs[UDP_MIB_MAX];
};
static_assert(sizeof(udp_mib) == 36);
struct icmp_mib {
  u32 mibs[ICMP_MIB_MAX];
};
static_assert(sizeof(icmp_mib) == 112);
// Per ICMP message type, in (0-255) then out (256-511).
struct icmpmsg_mib {
  u32 mibs[ICMPMSG_MIB_MAX];
};
static_assert(sizeof(icmpmsg_mib) == 2048);

// The namespace's tables (reached as net->ipv4.mib).
struct netns_mib {
  tcp_mib *tcp_statistics;
  ipstats_mib *ip_statistics;
  linux_mib *net_statistics;
  udp_mib *udp_statistics;
  udp_mib *udplite_statistics;
  icmp_mib *icmp_statistics;
  icmpmsg_mib *icmpmsg_statistics;
};

// Registers the per-namespace set-up and teardown of the tables.
int init_ipv4_mibs();
// 0, or -ENOMEM with nothing left allocated.
int ipv4_mib_tables_init(net_namespace *net);
void ipv4_mib_tables_exit(net_namespace *net);

// `table` is a per-processor table of 32-bit (or 64-bit) counters.
u32 snmp_get_cpu_field(const void *table, int cpu, int index);
u32 snmp_fold_field(const void *table, int index);
u64 snmp_get_cpu_field64(const void *table, int cpu, int index, size_t syncp_offset);
u64 snmp_fold_field64(const void *table, int index, size_t syncp_offset);
