// The namespace's counter tables of IPv4 and its transports. They exist
// for readers that sum them (IPv6's /proc files); no path of this stack
// updates them.
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/net_namespace.h>
#include <veska/percpu.h>
#include <veska/slab.h>
#include <veska/snmp.h>
#include <veska/string.h>

int ipv4_mib_tables_init(net_namespace *net) {
  netns_mib &m = net->ipv4.mib;
  m.tcp_statistics = (tcp_mib *)__alloc_percpu(sizeof(tcp_mib), alignof(tcp_mib));
  if (!m.tcp_statistics) goto err_tcp;
  m.ip_statistics = (ipstats_mib *)__alloc_percpu(sizeof(ipstats_mib), alignof(ipstats_mib));
  if (!m.ip_statistics) goto err_ip;
  m.net_statistics = (linux_mib *)__alloc_percpu(sizeof(linux_mib), alignof(linux_mib));
  if (!m.net_statistics) goto err_net;
  m.udp_statistics = (udp_mib *)__alloc_percpu(sizeof(udp_mib), alignof(udp_mib));
  if (!m.udp_statistics) goto err_udp;
  m.udplite_statistics = (udp_mib *)__alloc_percpu(sizeof(udp_mib), alignof(udp_mib));
  if (!m.udplite_statistics) goto err_udplite;
  m.icmp_statistics = (icmp_mib *)__alloc_percpu(sizeof(icmp_mib), alignof(icmp_mib));
  if (!m.icmp_statistics) goto err_icmp;
  m.icmpmsg_statistics = (icmpmsg_mib *)kzalloc(sizeof(icmpmsg_mib), GFP_KERNEL);
  if (!m.icmpmsg_statistics) goto err_icmpmsg;
  return 0;

err_icmpmsg:
  free_percpu(m.icmp_statistics);
err_icmp:
  free_percpu(m.udplite_statistics);
err_udplite:
  free_percpu(m.udp_statistics);
err_udp:
  free_percpu(m.net_statistics);
err_net:
  free_percpu(m.ip_statistics);
err_ip:
  free_percpu(m.tcp_statistics);
err_tcp:
  memset(&m, 0, sizeof(m));
  return -ENOMEM;
}

void ipv4_mib_tables_exit(net_namespace *net) {
  netns_mib &m = net->ipv4.mib;
  kfree(m.icmpmsg_statistics);
  free_percpu(m.icmp_statistics);
  free_percpu(m.udplite_statistics);
  free_percpu(m.udp_statistics);
  free_percpu(m.net_statistics);
  free_percpu(m.ip_statistics);
  free_percpu(m.tcp_statistics);
  memset(&m, 0, sizeof(m));
}

static pernet_ops ipv4_mib_ops = {
    .list = {}, .init = ipv4_mib_tables_init, .exit = ipv4_mib_tables_exit, .exit_batch = nullptr, .id = nullptr,
    .size = 0};

int init_ipv4_mibs() { return register_pernet_subsys(&ipv4_mib_ops); }

// One processor: its copy is the sum.
u32 snmp_get_cpu_field(const void *table, int cpu, int index) {
  return ((const u32 *)per_cpu_ptr(table, cpu))[index];
}

u32 snmp_fold_field(const void *table, int index) { return snmp_get_cpu_field(table, 0, index); }

// Both halves of a 64-bit counter are read with interrupts masked, so an
// update from an interrupt never shows half done.
u64 snmp_get_cpu_field64(const void *table, int cpu, int index, size_t syncp_offset) {
  (void)syncp_offset;
  const u64 *p = (const u64 *)per_cpu_ptr(table, cpu) + index;
  irq_save_guard g;
  return *(const volatile u64 *)p;
}

u64 snmp_fold_field64(const void *table, int index, size_t syncp_offset) {
  return snmp_get_cpu_field64(table, 0, index, syncp_offset);
}
