// The IPv6 statistics files of /proc/net: "sockstat6" (sockets in use per
// IPv6 transport and reassembly memory), "snmp6" (the namespace's IPv6,
// ICMPv6, UDP and UDP-Lite counters) and the "dev_snmp6" directory. No
// path of this stack counts, so every counter reads 0.
#include <veska/bottom_half.h>
#include <veska/errno.h>
#include <veska/ipv6.h>
#include <veska/net_namespace.h>
#include <veska/proc_fs.h>
#include <veska/proc_net.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/sprintf.h>

#include "ip6_route_idev.h"

// The transports' protocol records; TCP's is counted once it exists.
extern proto tcpv6_prot, udpv6_prot, udplitev6_prot, rawv6_prot;

namespace {

// Prints counters from tables that pair a printed name with an index into a counter array, so the
// order of the lines is independent of the array's layout. ipv6_stats_proc_net_init creates the
// two files and the device directory of a namespace, and snmp6_dev_file_add later puts a device's
// file into that directory, which has to exist by then. The namespace file and the device files
// share the name tables and the message printer and differ in where their cells come from.
struct snmp_item {
  const char *name;
  unsigned cell;
};

// The numbers are array positions, not line numbers: Ip6InOctets is the 23rd line but reads cell
// 2. The highest cell is 35, so an array used with this table needs at least 36 entries.
constinit const snmp_item snmp6_ipstats_list[] = {
    {"Ip6InReceives", 1},       {"Ip6InHdrErrors", 7},      {"Ip6InTooBigErrors", 8},   {"Ip6InNoRoutes", 9},
    {"Ip6InAddrErrors", 10},    {"Ip6InUnknownProtos", 11}, {"Ip6InTruncatedPkts", 12}, {"Ip6InDiscards", 13},
    {"Ip6InDelivers", 3},       {"Ip6OutForwDatagrams", 4}, {"Ip6OutRequests", 5},      {"Ip6OutDiscards", 14},
    {"Ip6OutNoRoutes", 15},     {"Ip6ReasmTimeout", 16},    {"Ip6ReasmReqds", 17},      {"Ip6ReasmOKs", 18},
    {"Ip6ReasmFails", 19},      {"Ip6FragOKs", 20},         {"Ip6FragFails", 21},       {"Ip6FragCreates", 22},
    {"Ip6InMcastPkts", 23},     {"Ip6OutMcastPkts", 24},    {"Ip6InOctets", 2},         {"Ip6OutOctets", 6},
    {"Ip6InMcastOctets", 27},   {"Ip6OutMcastOctets", 28},  {"Ip6InBcastOctets", 29},   {"Ip6OutBcastOctets", 30},
    {"Ip6InNoECTPkts", 32},     {"Ip6InECT1Pkts", 33},      {"Ip6InECT0Pkts", 34},      {"Ip6InCEPkts", 35},
};
// Stops the build when a line is added or lost by accident, which would change the file its
// readers parse.
static_assert(sizeof(snmp6_ipstats_list) / sizeof(snmp6_ipstats_list[0]) == 32);

// The highest cell is 5, which is why the zero array for devices below has six entries.
constinit const snmp_item snmp6_icmp6_list[] = {
    {"Icmp6InMsgs", 1}, {"Icmp6InErrors", 2}, {"Icmp6OutMsgs", 3}, {"Icmp6OutErrors", 4}, {"Icmp6InCsumErrors", 5},
};

constinit const snmp_item snmp6_udp6_list[] = {
    {"Udp6InDatagrams", 1},  {"Udp6NoPorts", 2},      {"Udp6InErrors", 3},     {"Udp6OutDatagrams", 4},
    {"Udp6RcvbufErrors", 5}, {"Udp6SndbufErrors", 6}, {"Udp6InCsumErrors", 7}, {"Udp6IgnoredMulti", 8},
};

constinit const snmp_item snmp6_udplite6_list[] = {
    {"UdpLite6InDatagrams", 1},  {"UdpLite6NoPorts", 2},      {"UdpLite6InErrors", 3},
    {"UdpLite6OutDatagrams", 4}, {"UdpLite6RcvbufErrors", 5}, {"UdpLite6SndbufErrors", 6},
    {"UdpLite6InCsumErrors", 7},
};

// Null means the type has no name here, and seq_icmpmsg then leaves it out of its first pass.
const char *icmp6_type_name(unsigned type) {
  switch (type) {
    case 1: return "DestUnreachs";
    case 2: return "PktTooBigs";
    case 3: return "TimeExcds";
    case 4: return "ParmProblems";
    case 128: return "Echos";
    case 129: return "EchoReplies";
    case 130: return "GroupMembQueries";
    case 131: return "GroupMembResponses";
    case 132: return "GroupMembReductions";
    case 133: return "RouterSolicits";
    case 134: return "RouterAdvertisements";
    case 135: return "NeighborSolicits";
    case 136: return "NeighborAdvertisements";
    case 137: return "Redirects";
    case 143: return "MLDv2Reports";
    default: return nullptr;
  }
}

int inuse(net_namespace *net, proto *prot) { return prot ? sock_prot_inuse_get(net, prot) : 0; }

int sockstat6_seq_show(seq_file *seq, void *) {
  net_namespace *net = seq_file_net(seq);
  s64 frag_mem;
  {
    // Bottom halves are held off just for reading the memory figure; the printing happens after
    // the guard has ended.
    bh_guard g;
    frag_mem = frag_mem_limit(&net->ipv6.frags);
  }
  seq_printf(seq, "TCP6: inuse %d\n", inuse(net, &tcpv6_prot));
  seq_printf(seq, "UDP6: inuse %d\n", inuse(net, &udpv6_prot));
  seq_printf(seq, "UDPLITE6: inuse %d\n", inuse(net, &udplitev6_prot));
  seq_printf(seq, "RAW6: inuse %d\n", inuse(net, &rawv6_prot));
  // For fragments "inuse" is a flag, not a count: 4096 bytes held by five unfinished packets still
  // print 1. The memory figure is cut to 32 bits.
  seq_printf(seq, "FRAG6: inuse %u memory %u\n", frag_mem ? 1u : 0u, (unsigned)frag_mem);
  return 0;
}

// The count n is that of items, not of cells. The array behind cells has to reach the largest cell
// the items name.
void seq_u32_items(seq_file *seq, const u32 *cells, const snmp_item *items, unsigned n) {
  for (unsigned i = 0; i < n; i++) seq_printf(seq, "%-32s\t%lu\n", items[i].name, (unsigned long)cells[items[i].cell]);
}

// The low eight bits of an index are the message type and bit 8 is the direction: 128 is a
// received echo request, 384 (0x180) a sent one. The first pass prints the named types even at
// zero, so those lines are a fixed part of the file. The second prints nonzero cells by number, so
// a named type with traffic shows up twice, as Icmp6InEchos and as Icmp6InType128.
void seq_icmpmsg(seq_file *seq, const u32 *msgs) {
  // The longest name, Icmp6OutNeighborAdvertisements, takes 31 bytes with its terminator. A longer
  // type name needs a larger buffer.
  char name[32];
  for (unsigned i = 0; i < ICMP6MSG_CELLS; i++) {
    const char *t = icmp6_type_name(i & 0xff);
    if (!t) continue;
    snprintf(name, sizeof name, "Icmp6%s%s", i & 0x100 ? "Out" : "In", t);
    seq_printf(seq, "%-32s\t%lu\n", name, (unsigned long)msgs[i]);
  }
  for (unsigned i = 0; i < ICMP6MSG_CELLS; i++) {
    if (!msgs[i]) continue;
    snprintf(name, sizeof name, "Icmp6%sType%u", i & 0x100 ? "Out" : "In", i & 0xff);
    seq_printf(seq, "%-32s\t%lu\n", name, (unsigned long)msgs[i]);
  }
}

int snmp6_seq_show(seq_file *seq, void *) {
  const ipv6_mib *m = seq_file_net(seq)->ipv6.mib;
  // The IPv6 cells are printed as 64-bit values, so they have their own loop instead of going
  // through seq_u32_items.
  for (const snmp_item &it : snmp6_ipstats_list)
    seq_printf(seq, "%-32s\t%llu\n", it.name, (unsigned long long)m->ip6[it.cell]);
  seq_u32_items(seq, m->icmp6, snmp6_icmp6_list, sizeof(snmp6_icmp6_list) / sizeof(snmp6_icmp6_list[0]));
  seq_icmpmsg(seq, m->icmp6msg);
  seq_u32_items(seq, m->udp6, snmp6_udp6_list, sizeof(snmp6_udp6_list) / sizeof(snmp6_udp6_list[0]));
  seq_u32_items(seq, m->udplite6, snmp6_udplite6_list,
                sizeof(snmp6_udplite6_list) / sizeof(snmp6_udplite6_list[0]));
  return 0;
}

int sockstat6_open(inode *ino, file *f) { return single_open_net(ino, f, sockstat6_seq_show); }
int snmp6_open(inode *ino, file *f) { return single_open_net(ino, f, snmp6_seq_show); }

constinit const file_operations sockstat6_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = sockstat6_open, .release = single_release_net};
constinit const file_operations snmp6_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = snmp6_open, .release = single_release_net};

// A failure undoes the earlier steps in reverse order. When the directory cannot be made, control
// enters at out_snmp6 and falls through to out_sockstat6, removing both files.
int ipv6_stats_proc_net_init(net_namespace *net) {
  if (!proc_create("sockstat6", 0444, net->proc_net, &sockstat6_fops)) return -ENOMEM;
  if (!proc_create("snmp6", 0444, net->proc_net, &snmp6_fops)) goto out_sockstat6;
  net->ipv6.proc_dev_snmp = proc_mkdir("dev_snmp6", net->proc_net);
  if (!net->ipv6.proc_dev_snmp) goto out_snmp6;
  return 0;
out_snmp6:
  remove_proc_entry("snmp6", net->proc_net);
out_sockstat6:
  remove_proc_entry("sockstat6", net->proc_net);
  return -ENOMEM;
}

void ipv6_stats_proc_net_exit(net_namespace *net) {
  remove_proc_entry("sockstat6", net->proc_net);
  remove_proc_entry("dev_snmp6", net->proc_net);
  // The device file functions test this pointer, so once the initial namespace's is cleared they
  // return -ENOENT instead of using a removed directory.
  net->ipv6.proc_dev_snmp = nullptr;
  remove_proc_entry("snmp6", net->proc_net);
}

pernet_ops ipv6_stats_proc_ops = {.list = {}, .init = ipv6_stats_proc_net_init, .exit = ipv6_stats_proc_net_exit,
                                  .exit_batch = nullptr, .id = nullptr, .size = 0};

// A device's file: its index, then its IPv6, ICMPv6 and message counters.
int snmp6_dev_seq_show(seq_file *seq, void *) {
  auto *idev = (const inet6_device *)seq->private_;
  // A device without counter arrays prints zeros through these. Their sizes follow the largest
  // cells of the name tables, 35 and 5, and have to grow with them.
  static constinit const u64 no_ip6[36] = {};
  static constinit const u32 no_icmp6[6] = {}, no_msgs[ICMP6MSG_CELLS] = {};
  const u64 *ip6 = idev->stats.ipv6 ? idev->stats.ipv6 : no_ip6;
  seq_printf(seq, "%-32s\t%u\n", "ifIndex", (unsigned)idev->dev->ifindex);
  for (const snmp_item &it : snmp6_ipstats_list)
    seq_printf(seq, "%-32s\t%llu\n", it.name, (unsigned long long)ip6[it.cell]);
  seq_u32_items(seq, idev->stats.icmpv6dev ? idev->stats.icmpv6dev : no_icmp6, snmp6_icmp6_list,
                sizeof(snmp6_icmp6_list) / sizeof(snmp6_icmp6_list[0]));
  seq_icmpmsg(seq, idev->stats.icmpv6msgdev ? idev->stats.icmpv6msgdev : no_msgs);
  return 0;
}

// Hands the idev stored by snmp6_dev_file_add on to the show function as its private pointer.
int snmp6_dev_open(inode *ino, file *f) { return single_open(f, snmp6_dev_seq_show, PDE_DATA(ino)); }

constinit const file_operations snmp6_dev_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = snmp6_dev_open, .release = single_release};

}  // namespace

// The entry keeps the bare idev pointer and reads through it whenever the file is shown, so
// snmp6_dev_file_remove has to run before the device record is freed.
int snmp6_dev_file_add(inet6_device *idev) {
  if (!idev || !idev->dev) return -EINVAL;
  proc_dir_entry *dir = init_net.ipv6.proc_dev_snmp;
  if (!dir) return -ENOENT;
  proc_dir_entry *p = proc_create_data(idev->dev->name, 0444, dir, &snmp6_dev_fops, idev);
  if (!p) return -ENOMEM;
  idev->stats.proc_dir_entry = p;
  return 0;
}

int snmp6_dev_file_remove(inet6_device *idev) {
  if (!init_net.ipv6.proc_dev_snmp) return -ENOENT;
  if (!idev->stats.proc_dir_entry) return -EINVAL;
  proc_remove(idev->stats.proc_dir_entry);
  // With the pointer cleared, a second removal returns -EINVAL instead of removing the entry
  // twice.
  idev->stats.proc_dir_entry = nullptr;
  return 0;
}

int ipv6_stats_proc_init() { return register_pernet_subsys(&ipv6_stats_proc_ops); }
void ipv6_stats_proc_exit() { unregister_pernet_subsys(&ipv6_stats_proc_ops); }
