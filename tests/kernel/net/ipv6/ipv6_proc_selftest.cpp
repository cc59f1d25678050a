// The IPv6 statistics files as a reader sees them: "snmp6" line by line
// (names in order, formats, every value 0, no numbered message line) and
// "sockstat6" with the reassembly memory.
#include <veska/ipv6.h>
#include <veska/net_namespace.h>
#include <veska/selftest.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "file_text.h"
#include "sysfs_mount.h"

namespace {

char buf[8192];

// The 82 names of "snmp6" in order.
constexpr const char *SNMP6_NAMES[] = {
    "Ip6InReceives", "Ip6InHdrErrors", "Ip6InTooBigErrors", "Ip6InNoRoutes", "Ip6InAddrErrors",
    "Ip6InUnknownProtos", "Ip6InTruncatedPkts", "Ip6InDiscards", "Ip6InDelivers", "Ip6OutForwDatagrams",
    "Ip6OutRequests", "Ip6OutDiscards", "Ip6OutNoRoutes", "Ip6ReasmTimeout", "Ip6ReasmReqds", "Ip6ReasmOKs",
    "Ip6ReasmFails", "Ip6FragOKs", "Ip6FragFails", "Ip6FragCreates", "Ip6InMcastPkts", "Ip6OutMcastPkts",
    "Ip6InOctets", "Ip6OutOctets", "Ip6InMcastOctets", "Ip6OutMcastOctets", "Ip6InBcastOctets",
    "Ip6OutBcastOctets", "Ip6InNoECTPkts", "Ip6InECT1Pkts", "Ip6InECT0Pkts", "Ip6InCEPkts",
    "Icmp6InMsgs", "Icmp6InErrors", "Icmp6OutMsgs", "Icmp6OutErrors", "Icmp6InCsumErrors",
    "Icmp6InDestUnreachs", "Icmp6InPktTooBigs", "Icmp6InTimeExcds", "Icmp6InParmProblems", "Icmp6InEchos",
    "Icmp6InEchoReplies", "Icmp6InGroupMembQueries", "Icmp6InGroupMembResponses", "Icmp6InGroupMembReductions",
    "Icmp6InRouterSolicits", "Icmp6InRouterAdvertisements", "Icmp6InNeighborSolicits",
    "Icmp6InNeighborAdvertisements", "Icmp6InRedirects", "Icmp6InMLDv2Reports",
    "Icmp6OutDestUnreachs", "Icmp6OutPktTooBigs", "Icmp6OutTimeExcds", "Icmp6OutParmProblems", "Icmp6OutEchos",
    "Icmp6OutEchoReplies", "Icmp6OutGroupMembQueries", "Icmp6OutGroupMembResponses",
    "Icmp6OutGroupMembReductions", "Icmp6OutRouterSolicits", "Icmp6OutRouterAdvertisements",
    "Icmp6OutNeighborSolicits", "Icmp6OutNeighborAdvertisements", "Icmp6OutRedirects", "Icmp6OutMLDv2Reports",
    "Udp6InDatagrams", "Udp6NoPorts", "Udp6InErrors", "Udp6OutDatagrams", "Udp6RcvbufErrors", "Udp6SndbufErrors",
    "Udp6InCsumErrors", "Udp6IgnoredMulti",
    "UdpLite6InDatagrams", "UdpLite6NoPorts", "UdpLite6InErrors", "UdpLite6OutDatagrams", "UdpLite6RcvbufErrors",
    "UdpLite6SndbufErrors", "UdpLite6InCsumErrors",
};
static_assert(sizeof(SNMP6_NAMES) / sizeof(SNMP6_NAMES[0]) == 32 + 5 + 30 + 8 + 7);

}  // namespace

SELFTEST(ipv6_proc, snmp6_golden_text) {
  ASSERT_TRUE(procfs_mount_once() == 0);
  file_text("/proc/net/snmp6", buf, sizeof buf);
  const char *p = buf;
  char want[64];
  unsigned lines = 0;
  bool ok = true;
  for (const char *name : SNMP6_NAMES) {
    int n = snprintf(want, sizeof want, "%-32s\t0\n", name);
    if (strncmp(p, want, (size_t)n) != 0) {
      ok = false;
      selftest_fail_str(__st, __FILE__, __LINE__, "snmp6 line", p, want);
      break;
    }
    p += n;
    lines++;
  }
  EXPECT_TRUE(ok);
  EXPECT_EQ(lines, 82u);
  // Nothing follows: no numbered message line.
  EXPECT_EQ(*p, '\0');
  EXPECT_TRUE(strstr(buf, "Type") == nullptr);
}

SELFTEST(ipv6_proc, sockstat6_lines) {
  ASSERT_TRUE(procfs_mount_once() == 0);
  file_text("/proc/net/sockstat6", buf, sizeof buf);
  char want[160];
  s64 m = frag_mem_limit(&init_net.ipv6.frags);
  snprintf(want, sizeof want, "TCP6: inuse 0\nUDP6: inuse 0\nUDPLITE6: inuse 0\nRAW6: inuse 0\nFRAG6: inuse %u memory %u\n",
           m ? 1u : 0u, (unsigned)m);
  EXPECT_STREQ(buf, want);
  // The directory for the devices' files exists.
  file_text("/proc/net/dev_snmp6", buf, sizeof buf);
  EXPECT_TRUE(init_net.ipv6.proc_dev_snmp != nullptr);
}
