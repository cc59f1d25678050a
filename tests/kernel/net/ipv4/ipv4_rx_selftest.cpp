// IPv4 receive: the protocol table's rules, the header checks before the
// pre-routing hook, early demultiplexing, delivery by protocol number with
// resubmission, reassembly (orders, overlaps, ECN, don't-fragment, size,
// memory limits, expiry) and the global ICMP bucket.
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/icmp.h>
#include <veska/inet_frag.h>
#include <veska/ip.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/mm.h>
#include <veska/net_namespace.h>
#include <veska/netfilter.h>
#include <veska/printk.h>
#include <veska/protocol.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/string.h>

#include "netdev_test_dev.h"

namespace {

// Test protocol numbers nothing else registers.
constexpr u8 PROTO_A = 253, PROTO_B = 254, PROTO_NONE = 252;

struct pkt_spec {
  u8 version = 4;
  u8 ihl = 5;
  u8 tos = 0;
  u8 protocol = PROTO_A;
  u16 id = 0x1234;
  u16 frag_off = 0;  // flags and offset in 8-byte units
  int tot_len = -1;  // -1: the real length
  int frame_len = -1;  // -1: the datagram's length
  bool bad_csum = false;
  u8 fill = 0x5a;
  unsigned payload = 0;
  bool carved = false;  // in a receive area carved from a shared page block, as the MAC driver's
};

// The area of the last carved packet made, and its block's count (a
// reference for every carving still out) once it was carved.
void *last_carving;
int carved_count;

// A linear IPv4 packet with its network header at the data start.
skbuff *make_pkt(const pkt_spec &p, net_device *dev) {
  unsigned hlen = p.ihl * 4u;
  if (hlen < sizeof(iphdr)) hlen = sizeof(iphdr);
  unsigned dlen = hlen + p.payload;
  unsigned flen = p.frame_len < 0 ? dlen : (unsigned)p.frame_len;
  skbuff *skb;
  if (p.carved) {
    skb = test_carved_rx_skb(32, &last_carving, &carved_count);
    if (!skb) return nullptr;
  } else {
    skb = alloc_skb(flen + 64, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve(skb, 32);
  }
  u8 *d = skb_put(skb, flen);
  memset(d, p.fill, flen);
  iphdr *iph = (iphdr *)d;
  memset(iph, 0, hlen);
  // Options, when asked for, are no-operation bytes followed by an end.
  for (unsigned i = sizeof(iphdr); i < hlen; i++) d[i] = 1;
  iph->version_ihl = (u8)(p.version << 4 | p.ihl);
  iph->tos = p.tos;
  iph->tot_len = cpu_to_be16((u16)(p.tot_len < 0 ? dlen : (unsigned)p.tot_len));
  iph->id = cpu_to_be16(p.id);
  iph->frag_off = cpu_to_be16(p.frag_off);
  iph->ttl = 64;
  iph->protocol = p.protocol;
  iph->saddr = cpu_to_be32(0x0ae70102);  // 10.231.1.2
  iph->daddr = cpu_to_be32(0x0ae70101);  // 10.231.1.1
  iph->check = cpu_to_be16(ip_fast_csum(iph, p.ihl < 5 ? 5 : p.ihl));
  if (p.bad_csum) iph->check = be16{(u16)(iph->check.raw ^ 0x0100)};
  skb_reset_network_header(skb);
  skb->protocol = cpu_to_be16(ETH_P_IP);
  skb->dev = dev;
  return skb;
}

// The pre-routing hook of the header-check cases: records and keeps the packet.
int hook_seen;
unsigned hook_len;
unsigned hook_stolen(void *, skbuff *skb, const nf_hook_point_state *) {
  hook_seen++;
  hook_len = skb->len;
  kfree_skb(skb);
  return NF_STOLEN;
}

net_device *rx_dev;
net_device *test_dev() {
  if (!rx_dev) rx_dev = test_netdev_register("iprx%d", true, true, 1, &test_netdev_ops, false);
  return rx_dev;
}

// Slot rules of the protocol table.
int early_calls, a_calls, b_calls;
void early_a(skbuff *) { early_calls++; }
int handler_a(skbuff *) {
  a_calls++;
  return -PROTO_B;  // delivered again as the other test protocol
}
int handler_b(skbuff *skb) {
  b_calls++;
  consume_skb(skb);
  return 0;
}
constinit const net_protocol proto_a = {.early_demux = early_a, .handler = handler_a, .err_handler = nullptr,
                                        .flags = NET_PROTO_NETNS_OK | NET_PROTO_NO_POLICY};
constinit const net_protocol proto_b = {.early_demux = nullptr, .handler = handler_b, .err_handler = nullptr,
                                        .flags = NET_PROTO_NETNS_OK | NET_PROTO_NO_POLICY};
constinit const net_protocol proto_unaware = {.early_demux = nullptr, .handler = handler_b, .err_handler = nullptr,
                                              .flags = 0};

}  // namespace

SELFTEST(ipv4_proto, slot_rules) {
  ASSERT_TRUE(inet_protocol_get(PROTO_A) == nullptr);
  EXPECT_EQ(inet_add_protocol(&proto_a, PROTO_A), 0);
  // The slot is taken: a second record is refused and the first stays.
  EXPECT_EQ(inet_add_protocol(&proto_b, PROTO_A), -1);
  EXPECT_TRUE(inet_protocol_get(PROTO_A) == &proto_a);
  // Only the low 8 bits count.
  EXPECT_EQ(inet_add_protocol(&proto_b, PROTO_A + 256), -1);
  EXPECT_EQ(inet_add_protocol(&proto_b, PROTO_B + 256), 0);
  EXPECT_TRUE(inet_protocol_get(PROTO_B) == &proto_b);
  // Not namespace-aware: refused whatever the slot holds.
  EXPECT_EQ(inet_add_protocol(&proto_unaware, PROTO_NONE), -EINVAL);
  EXPECT_TRUE(inet_protocol_get(PROTO_NONE) == nullptr);
  // Deleting with another record leaves the slot.
  EXPECT_EQ(inet_del_protocol(&proto_b, PROTO_A), -1);
  EXPECT_TRUE(inet_protocol_get(PROTO_A) == &proto_a);
  EXPECT_EQ(inet_del_protocol(&proto_a, PROTO_A), 0);
  EXPECT_EQ(inet_del_protocol(&proto_b, PROTO_B), 0);
  EXPECT_TRUE(inet_protocol_get(PROTO_A) == nullptr && inet_protocol_get(PROTO_B) == nullptr);

  static constinit const net_offload off = {.gso_segment = nullptr, .gro_receive = nullptr, .gro_complete = nullptr,
                                            .flags = 0};
  EXPECT_EQ(inet_add_offload(&off, PROTO_A), 0);
  EXPECT_EQ(inet_add_offload(&off, PROTO_A), -1);
  EXPECT_TRUE(inet_offload_get(PROTO_A) == &off);
  EXPECT_EQ(inet_del_offload(&off, PROTO_A), 0);
  EXPECT_TRUE(inet_offload_get(PROTO_A) == nullptr);
}

SELFTEST(ipv4_rx, header_checks) {
  net_device *dev = test_dev();
  ASSERT_TRUE(dev != nullptr);
  nf_hook_ops ops = {.list = {}, .hook = hook_stolen, .dev = nullptr, .priv = nullptr, .pf = NFPROTO_IPV4,
                     .hooknum = NF_INET_PRE_ROUTING, .priority = 0};
  ASSERT_TRUE(nf_register_net_hook(&init_net, &ops) == 0);
  struct {
    const char *what;
    pkt_spec p;
    bool other_host;
    bool reaches;
    unsigned len;  // as the hook sees it
  } cases[] = {
      {"minimal header", {}, false, true, 20},
      {"header length 4", {.ihl = 4}, false, false, 0},
      {"version 6", {.version = 6}, false, false, 0},
      {"checksum off by one bit", {.bad_csum = true}, false, false, 0},
      {"trimmed to its total length", {.tot_len = 60, .frame_len = 64, .payload = 40}, false, true, 60},
      {"total length past the frame", {.tot_len = 68, .frame_len = 64, .payload = 44}, false, false, 0},
      {"total length below the header", {.tot_len = 16, .payload = 10}, false, false, 0},
      {"another host's frame", {}, true, false, 0},
      {"options held linear", {.ihl = 6, .payload = 8}, false, true, 32},
  };
  for (auto &c : cases) {
    hook_seen = 0;
    hook_len = 0;
    skbuff *skb = make_pkt(c.p, dev);
    ASSERT_TRUE(skb != nullptr);
    if (c.other_host) skb->packet_class = PACKET_OTHERHOST;
    int ret = ip_receive(skb, dev, nullptr, dev);
    if (c.reaches) {
      EXPECT_EQ(hook_seen, 1);
      EXPECT_EQ(hook_len, c.len);
      EXPECT_NE(ret, 1);
    } else {
      EXPECT_EQ(hook_seen, 0);
      EXPECT_EQ(ret, 1);
    }
    if (hook_seen != (c.reaches ? 1 : 0)) printk(KERN_INFO "ipv4_rx: case \"%s\" went wrong\n", c.what);
  }
  nf_unregister_net_hook(&init_net, &ops);
}

SELFTEST(ipv4_rx, early_demux_setting) {
  net_device *dev = test_dev();
  ASSERT_TRUE(dev != nullptr);
  ASSERT_TRUE(inet_add_protocol(&proto_a, PROTO_A) == 0);
  int saved = sysctl_ip_early_demux;
  const int settings[] = {1, 0};
  for (int setting : settings) {
    sysctl_ip_early_demux = setting;
    early_calls = 0;
    skbuff *skb = make_pkt({}, dev);
    ASSERT_TRUE(skb != nullptr);
    skb->transport_header = (u16)(skb->network_header + 20);
    // Without an input route the packet is dropped after the callback.
    (void)ip_receive_finish(&init_net, nullptr, skb);
    EXPECT_EQ(early_calls, setting);
  }
  sysctl_ip_early_demux = saved;
  EXPECT_EQ(inet_del_protocol(&proto_a, PROTO_A), 0);
}

SELFTEST(ipv4_rx, delivery_and_resubmission) {
  net_device *dev = test_dev();
  ASSERT_TRUE(dev != nullptr);
  ASSERT_TRUE(inet_add_protocol(&proto_a, PROTO_A) == 0);
  ASSERT_TRUE(inet_add_protocol(&proto_b, PROTO_B) == 0);
  a_calls = b_calls = 0;
  skbuff *skb = make_pkt({.protocol = PROTO_A, .payload = 12}, dev);
  ASSERT_TRUE(skb != nullptr);
  skb->transport_header = (u16)(skb->network_header + 20);
  EXPECT_EQ(ip_deliver_local(skb), 0);
  // The first handler asked for the packet to go again as the second.
  EXPECT_EQ(a_calls, 1);
  EXPECT_EQ(b_calls, 1);
  // An unknown protocol is freed (its error needs a route, which this
  // packet lacks) and still returns 0.
  skb = make_pkt({.protocol = PROTO_NONE, .payload = 4}, dev);
  ASSERT_TRUE(skb != nullptr);
  skb->transport_header = (u16)(skb->network_header + 20);
  EXPECT_EQ(ip_deliver_local(skb), 0);
  EXPECT_EQ(inet_del_protocol(&proto_a, PROTO_A), 0);
  EXPECT_EQ(inet_del_protocol(&proto_b, PROTO_B), 0);
}

namespace {

// Reassembly is started by the stack's start-up; a self-test image that
// boots without it starts it here once.
bool frags_ready() {
  if (!ip4_frags.frags_cachep) ip_frag_init();
  return ip4_frags.frags_cachep != nullptr;
}

// A fragment whose payload bytes are `fill`, at `offset` bytes.
skbuff *frag(u16 id, unsigned offset, unsigned len, bool more, u8 fill, u8 tos = 0, bool df = false,
             bool carved = false) {
  u16 fo = (u16)(offset / 8) | (more ? IP_MF : 0) | (df ? IP_DF : 0);
  skbuff *skb = make_pkt({.tos = tos, .id = id, .frag_off = fo, .fill = fill, .payload = len, .carved = carved},
                         test_dev());
  if (skb) memset(ip_params(skb), 0, sizeof(ip_skb_params));
  return skb;
}

int defrag(skbuff **skbp) { return ip_defrag(&init_net, *skbp, IP_DEFRAG_LOCAL_DELIVER); }

// Checks the reassembled payload against runs of fill bytes.
bool payload_is(skbuff *skb, const u8 *fills, const unsigned *ends, int n) {
  unsigned at = 0;
  for (int i = 0; i < n; i++) {
    for (; at < ends[i]; at++) {
      u8 b;
      if (skb_copy_bits(skb, 20 + (int)at, &b, 1) || b != fills[i]) return false;
    }
  }
  return skb->len == 20 + at;
}

}  // namespace

SELFTEST(ipv4_frag, three_fragments_in_every_order) {
  ASSERT_TRUE(frags_ready() && test_dev());
  const int orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  s64 base = frag_mem_limit(&init_net.ipv4.frags);
  for (int o = 0; o < 6; o++) {
    u16 id = (u16)(0x100 + o);
    skbuff *last = nullptr;
    for (int k = 0; k < 3; k++) {
      int i = orders[o][k];
      skbuff *skb = frag(id, 1480u * (unsigned)i, 1480, i != 2, (u8)(0x10 + i));
      ASSERT_TRUE(skb != nullptr);
      int ret = defrag(&skb);
      if (k < 2) {
        EXPECT_EQ(ret, -EINPROGRESS);
      } else {
        EXPECT_EQ(ret, 0);
        last = skb;
      }
    }
    ASSERT_TRUE(last != nullptr);
    const u8 fills[3] = {0x10, 0x11, 0x12};
    const unsigned ends[3] = {1480, 2960, 4440};
    EXPECT_TRUE(payload_is(last, fills, ends, 3));
    iphdr *iph = ip_hdr(last);
    EXPECT_EQ(be16_to_cpu(iph->tot_len), 20 + 4440);
    EXPECT_EQ(be16_to_cpu(iph->frag_off), 0);
    EXPECT_EQ(ip_fast_csum(iph, 5), 0);
    EXPECT_EQ(ip_params(last)->frag_max_size, 1500);
    kfree_skb(last);
  }
  EXPECT_EQ(frag_mem_limit(&init_net.ipv4.frags), base);
}

// Fragments received in areas carved from a shared page block wait in
// buffers of their own: the carving goes back at once, and what the queue
// is charged is the waiting buffer's size, not the area's.
SELFTEST(ipv4_frag, carved_fragments_wait_in_buffers_of_their_own) {
  ASSERT_TRUE(frags_ready() && test_dev());
  const int orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  const unsigned offsets[3] = {0, 1480, 1544}, lens[3] = {1480, 64, 100};
  inet_frag_ns *nf = &init_net.ipv4.frags;
  s64 base = frag_mem_limit(nf);
  for (int o = 0; o < 6; o++) {
    u16 id = (u16)(0x700 + o);
    skbuff *last = nullptr;
    for (int k = 0; k < 3; k++) {
      int i = orders[o][k];
      skbuff *skb = frag(id, offsets[i], lens[i], i != 2, (u8)(0x10 + i), 0, false, true);
      ASSERT_TRUE(skb != nullptr);
      s64 mem = frag_mem_limit(nf);
      int ret = defrag(&skb);
      EXPECT_EQ(ret, k < 2 ? -EINPROGRESS : 0);
      if (k < 2) {
        EXPECT_EQ(page_count(virt_to_head_page(last_carving)), carved_count - 1);
        // The small piece, queued beside another, is charged far less
        // than the 2048-byte area it came in.
        if (i == 1 && k == 1) EXPECT_TRUE(frag_mem_limit(nf) - mem < 1024);
      } else {
        last = skb;
      }
    }
    ASSERT_TRUE(last != nullptr);
    const u8 fills[3] = {0x10, 0x11, 0x12};
    const unsigned ends[3] = {1480, 1544, 1644};
    EXPECT_TRUE(payload_is(last, fills, ends, 3));
    EXPECT_EQ(ip_fast_csum(ip_hdr(last), 5), 0);
    kfree_skb(last);
  }
  EXPECT_EQ(frag_mem_limit(nf), base);
}

SELFTEST(ipv4_frag, overlap_rules) {
  ASSERT_TRUE(frags_ready() && test_dev());
  s64 base = frag_mem_limit(&init_net.ipv4.frags);
  skbuff *skb;
  // The queued bytes win over a fragment that starts inside them.
  skb = frag(0x200, 0, 16, true, 0xaa);
  EXPECT_EQ(defrag(&skb), -EINPROGRESS);
  skb = frag(0x200, 8, 24, false, 0xbb);
  EXPECT_EQ(defrag(&skb), 0);
  {
    const u8 fills[2] = {0xaa, 0xbb};
    const unsigned ends[2] = {16, 32};
    EXPECT_TRUE(payload_is(skb, fills, ends, 2));
  }
  kfree_skb(skb);

  // A fragment that covers a queued one replaces it.
  skb = frag(0x201, 8, 8, true, 0xaa);
  EXPECT_EQ(defrag(&skb), -EINPROGRESS);
  skb = frag(0x201, 0, 24, true, 0xbb);
  EXPECT_EQ(defrag(&skb), -EINPROGRESS);
  skb = frag(0x201, 24, 8, false, 0xcc);
  EXPECT_EQ(defrag(&skb), 0);
  {
    const u8 fills[2] = {0xbb, 0xcc};
    const unsigned ends[2] = {24, 32};
    EXPECT_TRUE(payload_is(skb, fills, ends, 2));
  }
  kfree_skb(skb);

  // Wholly inside queued data; a second last fragment with another end;
  // a fragment beyond the known last one.
  skb = frag(0x202, 0, 32, true, 0xaa);
  EXPECT_EQ(defrag(&skb), -EINPROGRESS);
  skb = frag(0x202, 8, 16, true, 0xbb);
  EXPECT_EQ(defrag(&skb), -EINVAL);
  skb = frag(0x202, 48, 16, false, 0xbb);
  EXPECT_EQ(defrag(&skb), -EINPROGRESS);
  skb = frag(0x202, 48, 24, false, 0xbb);
  EXPECT_EQ(defrag(&skb), -EINVAL);
  skb = frag(0x202, 64, 8, true, 0xbb);
  EXPECT_EQ(defrag(&skb), -EINVAL);
  // The queue is still whole: its middle completes it.
  skb = frag(0x202, 32, 16, true, 0xcc);
  EXPECT_EQ(defrag(&skb), 0);
  {
    const u8 fills[3] = {0xaa, 0xcc, 0xbb};
    const unsigned ends[3] = {32, 48, 64};
    EXPECT_TRUE(payload_is(skb, fills, ends, 3));
  }
  kfree_skb(skb);
  EXPECT_EQ(frag_mem_limit(&init_net.ipv4.frags), base);
}

SELFTEST(ipv4_frag, ecn_and_dont_fragment) {
  ASSERT_TRUE(frags_ready() && test_dev());
  skbuff *skb;
  // Not ECN-capable mixed with ECT(0): the datagram is dropped.
  skb = frag(0x300, 0, 8, true, 1, INET_ECN_NOT_ECT);
  EXPECT_EQ(defrag(&skb), -EINPROGRESS);
  skb = frag(0x300, 8, 8, false, 1, INET_ECN_ECT_0);
  EXPECT_EQ(defrag(&skb), -EINVAL);
  // ECT(0) with CE: the datagram carries CE.
  skb = frag(0x301, 0, 8, true, 1, INET_ECN_ECT_0);
  EXPECT_EQ(defrag(&skb), -EINPROGRESS);
  skb = frag(0x301, 8, 8, false, 1, INET_ECN_CE);
  EXPECT_EQ(defrag(&skb), 0);
  EXPECT_EQ(ip_hdr(skb)->tos & INET_ECN_MASK, INET_ECN_CE);
  kfree_skb(skb);
  // Every fragment set don't-fragment, the largest 1400 bytes: the
  // datagram keeps the bit and asks output to fragment to that size.
  skb = frag(0x302, 0, 1376, true, 1, 0, true);
  EXPECT_EQ(defrag(&skb), -EINPROGRESS);
  skb = frag(0x302, 1376, 600, false, 1, 0, true);
  EXPECT_EQ(defrag(&skb), 0);
  EXPECT_EQ(be16_to_cpu(ip_hdr(skb)->frag_off), IP_DF);
  EXPECT_TRUE(ip_params(skb)->flags & IPSKB_FRAG_PMTU);
  EXPECT_EQ(ip_params(skb)->frag_max_size, 1396);
  kfree_skb(skb);
  // Only the smaller one set it: no don't-fragment on the datagram.
  skb = frag(0x303, 0, 1376, true, 1);
  EXPECT_EQ(defrag(&skb), -EINPROGRESS);
  skb = frag(0x303, 1376, 600, false, 1, 0, true);
  EXPECT_EQ(defrag(&skb), 0);
  EXPECT_EQ(be16_to_cpu(ip_hdr(skb)->frag_off), 0);
  EXPECT_FALSE(ip_params(skb)->flags & IPSKB_FRAG_PMTU);
  kfree_skb(skb);
}

SELFTEST(ipv4_frag, oversized_datagram) {
  ASSERT_TRUE(frags_ready() && test_dev());
  s64 base = frag_mem_limit(&init_net.ipv4.frags);
  // 65536 payload bytes: one more than a datagram can hold with its header.
  int ret = 0;
  for (unsigned off = 0; off < 65536; off += 1480) {
    unsigned len = 65536 - off < 1480 ? 65536 - off : 1480;
    skbuff *skb = frag(0x400, off, len, off + len < 65536, 7);
    ASSERT_TRUE(skb != nullptr);
    ret = defrag(&skb);
    if (off + len < 65536) EXPECT_EQ(ret, -EINPROGRESS);
  }
  EXPECT_EQ(ret, -E2BIG);
  EXPECT_EQ(frag_mem_limit(&init_net.ipv4.frags), base);
}

SELFTEST(ipv4_frag, memory_limits) {
  ASSERT_TRUE(frags_ready() && test_dev());
  inet_frag_ns *nf = &init_net.ipv4.frags;
  s64 base = frag_mem_limit(nf);
  skbuff *skb = frag(0x500, 0, 8, true, 1);
  EXPECT_EQ(defrag(&skb), -EINPROGRESS);
  int high = nf->high_thresh, low = nf->low_thresh;
  // Above the high threshold no queue is made, but a queue that exists
  // still takes its fragments. Nothing sleeps here, so the eviction work
  // this schedules cannot run before the queue is complete.
  nf->high_thresh = nf->low_thresh = (int)base;
  skb = frag(0x501, 0, 8, true, 1);
  EXPECT_EQ(defrag(&skb), -ENOMEM);
  skb = frag(0x500, 8, 8, false, 1);
  EXPECT_EQ(defrag(&skb), 0);
  kfree_skb(skb);
  nf->high_thresh = high;
  nf->low_thresh = low;
  EXPECT_EQ(frag_mem_limit(nf), base);
}

SELFTEST(ipv4_frag, incomplete_queue_expires) {
  ASSERT_TRUE(frags_ready() && test_dev());
  inet_frag_ns *nf = &init_net.ipv4.frags;
  s64 base = frag_mem_limit(nf);
  int timeout = nf->timeout;
  EXPECT_EQ(timeout, 30 * HZ);
  nf->timeout = 3;  // ticks: a 30 s wait in miniature
  skbuff *skb = frag(0x600, 8, 8, true, 1);
  EXPECT_EQ(defrag(&skb), -EINPROGRESS);
  EXPECT_TRUE(frag_mem_limit(nf) > base);
  nf->timeout = timeout;
  msleep(100);
  EXPECT_EQ(frag_mem_limit(nf), base);
  // A fragment of the same datagram now starts a new queue.
  skb = frag(0x600, 0, 8, true, 1);
  EXPECT_EQ(defrag(&skb), -EINPROGRESS);
  skb = frag(0x600, 8, 8, false, 1);
  EXPECT_EQ(defrag(&skb), 0);
  kfree_skb(skb);
}

SELFTEST(icmp, global_bucket) {
  int saved_rate = sysctl_icmp_msgs_per_sec, saved_burst = sysctl_icmp_msgs_burst;
  // Empty the bucket, then let a full second pass: it holds its burst.
  while (icmp_global_allow()) {
  }
  EXPECT_FALSE(icmp_global_allow());
  msleep(1100);
  int allowed = 0;
  while (icmp_global_allow() && allowed < 1000) allowed++;
  EXPECT_EQ(allowed, 50);
  // A smaller burst caps the refill.
  sysctl_icmp_msgs_burst = 5;
  msleep(1100);
  allowed = 0;
  while (icmp_global_allow() && allowed < 1000) allowed++;
  EXPECT_EQ(allowed, 5);
  sysctl_icmp_msgs_per_sec = saved_rate;
  sysctl_icmp_msgs_burst = saved_burst;
}

SELFTEST(ipv4_frag, distance_restarts_a_stale_queue) {
  ASSERT_TRUE(frags_ready() && test_dev());
  if (!init_net.ipv4.peers) SELFTEST_SKIP("the inet peer store is not started");
  inet_frag_ns *nf = &init_net.ipv4.frags;
  s64 base = frag_mem_limit(nf);
  int timeout = nf->timeout;
  nf->timeout = 5;  // every queue of this case goes within a few ticks
  skbuff *skb = frag(0x700, 0, 8, true, 1);
  EXPECT_EQ(defrag(&skb), -EINPROGRESS);
  // 65 fragments of other datagrams from the same source pass between.
  for (u16 i = 0; i < 65; i++) {
    skb = frag((u16)(0x710 + i), 0, 8, true, 1);
    EXPECT_EQ(defrag(&skb), -EINPROGRESS);
  }
  // The queue is emptied and starts again with this fragment: the
  // datagram is not complete.
  skb = frag(0x700, 8, 8, false, 1);
  EXPECT_EQ(defrag(&skb), -EINPROGRESS);
  nf->timeout = timeout;
  msleep(150);
  EXPECT_EQ(frag_mem_limit(nf), base);
}

SELFTEST(ipv4_frag, check_defrag_for_packet_sockets) {
  ASSERT_TRUE(frags_ready() && test_dev());
  // Not a fragment: handed back untouched.
  skbuff *skb = make_pkt({.payload = 8}, test_dev());
  ASSERT_TRUE(skb != nullptr);
  EXPECT_TRUE(ip_check_defrag(&init_net, skb, IP_DEFRAG_AF_PACKET) == skb);
  kfree_skb(skb);
  // A fragment is queued; the last one gives the datagram.
  skb = frag(0x800, 0, 16, true, 3);
  EXPECT_TRUE(ip_check_defrag(&init_net, skb, IP_DEFRAG_AF_PACKET) == nullptr);
  skb = frag(0x800, 16, 16, false, 4);
  skbuff *whole = ip_check_defrag(&init_net, skb, IP_DEFRAG_AF_PACKET);
  ASSERT_TRUE(whole != nullptr);
  EXPECT_EQ(whole->len, 20u + 32);
  kfree_skb(whole);
}
