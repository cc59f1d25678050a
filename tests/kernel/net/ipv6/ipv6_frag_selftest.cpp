// IPv6 reassembly: fragments injected into the receive path in every order
// come up as one datagram; overlaps, malformed fragments, ECN mixes, a
// second last fragment, atomic fragments, per-interface queues of
// link-local datagrams, expiry and the settings' defaults.
#include <veska/bottom_half.h>
#include <veska/delay.h>
#include <veska/dst.h>
#include <veska/inet_frag.h>
#include <veska/ipv6.h>
#include <veska/mm.h>
#include <veska/net_namespace.h>
#include <veska/printk.h>
#include <veska/route.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/string.h>

#include <mips/mipsregs.h>

#include "bench_window.h"
#include "netdev_test_dev.h"

namespace {

constexpr u8 PROTO_A = 253;
// Registration gives each test device its IPv6 state, which the receive
// path requires.
net_device *make_dev(const char *name) {
  net_device *dev = test_netdev_register(name, true);
  if (dev) test_priv(dev)->keep_none = true;  // it only receives
  return dev && dev->ip6_ptr ? dev : nullptr;
}
net_device *dev_a, *dev_b;
bool devs_ready() {
  if (!dev_a) dev_a = make_dev("ip6fa%d");
  if (!dev_b) dev_b = make_dev("ip6fb%d");
  return dev_a && dev_b && ip6_frags.frags_cachep;
}

// What the test protocol received.
int a_calls;
unsigned a_len, a_payload_len;
u16 a_flags, a_nhoff;
u8 a_tclass;
u8 a_bytes[4096];
int handler_a(skbuff *skb) {
  a_calls++;
  const ipv6hdr *h = ipv6_hdr(skb);
  a_len = skb->len + skb_network_header_len(skb);
  a_payload_len = be16_to_cpu(h->payload_len);
  a_flags = IP6CB(skb)->flags;
  a_nhoff = IP6CB(skb)->nhoff;
  a_tclass = ipv6_get_dsfield(h);
  unsigned n = skb->len < sizeof(a_bytes) ? skb->len : (unsigned)sizeof(a_bytes);
  if (skb_copy_bits(skb, 0, a_bytes, (int)n)) a_calls = -100;
  consume_skb(skb);
  return 0;
}
constinit const ip6_proto_handler proto_a = {.early_demux = nullptr, .handler = handler_a, .err_handler = nullptr,
                                             .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL};

dst_entry local_route;

constexpr const char *SRC = "\x20\x01\x0d\xb8\0\x01\0\0\0\0\0\0\0\0\0\x02";
constexpr const char *DST = "\x20\x01\x0d\xb8\0\x01\0\0\0\0\0\0\0\0\0\x01";
constexpr const char *DST_LL = "\xfe\x80\0\0\0\0\0\0\0\0\0\0\0\0\0\x01";

struct frag_spec {
  u32 id;
  unsigned offset;
  unsigned len;
  bool more;
  u8 fill;
  u8 tclass = 0;
  bool hbh = false;  // a hop-by-hop header before the fragment header
  bool second_frag_hdr = false;
  const char *daddr = DST;
  bool carved = false;  // in a receive area carved from a shared page block, as the MAC driver's
};

// The area of the last carved fragment injected, and its block's count
// (a reference for every carving still out) once it was carved.
void *last_carving;
int carved_count;

// Injects one fragment into the receive path with a local route.
int inject(const frag_spec &f, net_device *dev) {
  u8 chain[24] = {};
  unsigned n = 0;
  u8 first = NEXTHDR_FRAGMENT;
  if (f.hbh) {
    const u8 h[8] = {NEXTHDR_FRAGMENT, 0, 1, 4, 0, 0, 0, 0};
    memcpy(chain, h, 8);
    n = 8;
    first = NEXTHDR_HOP;
  }
  u16 fo = (u16)(f.offset | (f.more ? IP6_MF : 0));
  u8 *fh = chain + n;
  fh[0] = f.second_frag_hdr ? NEXTHDR_FRAGMENT : PROTO_A;
  fh[2] = (u8)(fo >> 8);
  fh[3] = (u8)fo;
  fh[4] = (u8)(f.id >> 24);
  fh[5] = (u8)(f.id >> 16);
  fh[6] = (u8)(f.id >> 8);
  fh[7] = (u8)f.id;
  n += 8;
  if (f.second_frag_hdr) {
    chain[n] = PROTO_A;
    n += 8;
  }
  unsigned flen = 40 + n + f.len;
  skbuff *skb;
  if (f.carved) {
    skb = test_carved_rx_skb(32, &last_carving, &carved_count);
    if (!skb) return -12;
  } else {
    skb = alloc_skb(flen + 64, GFP_KERNEL);
    if (!skb) return -12;
    skb_reserve(skb, 32);
  }
  u8 *d = skb_put(skb, flen);
  memset(d, f.fill, flen);
  ipv6hdr *h = (ipv6hdr *)d;
  h->vtc_flow = cpu_to_be32(6u << 28 | (u32)f.tclass << 20);
  h->payload_len = cpu_to_be16((u16)(n + f.len));
  h->nexthdr = first;
  h->hop_limit = 64;
  memcpy(&h->saddr, SRC, 16);
  memcpy(&h->daddr, f.daddr, 16);
  memcpy(d + 40, chain, n);
  skb_reset_network_header(skb);
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  skb->dev = dev;
  local_route.input = ip6_deliver_local;
  local_route.dev = dev;
  local_route.flags = DST_NOCOUNT;
  skb_dst_set_noref(skb, &local_route);
  return ipv6_packet_receive(skb, dev, &ipv6_packet_handler, dev);
}

s64 frag_mem() { return frag_mem_limit(&init_net.ipv6.frags); }

bool payload_runs(const u8 *fills, const unsigned *ends, int n) {
  unsigned at = 0;
  for (int i = 0; i < n; i++)
    for (; at < ends[i]; at++)
      if (a_bytes[at] != fills[i]) return false;
  return true;
}

}  // namespace

SELFTEST(ipv6_frag, three_fragments_in_every_order) {
  ASSERT_TRUE(devs_ready());
  ASSERT_TRUE(inet6_add_protocol(&proto_a, PROTO_A) == 0);
  const int orders[3][3] = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}};
  const frag_spec pieces[3] = {{0, 0, 1232, true, 0x11}, {0, 1232, 1232, true, 0x22}, {0, 2464, 100, false, 0x33}};
  u32 id = 0x1000;
  for (auto &order : orders) {
    a_calls = 0;
    id++;
    for (int i : order) {
      frag_spec f = pieces[i];
      f.id = id;
      (void)inject(f, dev_a);
    }
    EXPECT_EQ(a_calls, 1);
    EXPECT_EQ(a_len, 40u + 2564);
    EXPECT_EQ(a_payload_len, 2564u);
    EXPECT_EQ(a_flags & IP6SKB_FRAGMENTED, IP6SKB_FRAGMENTED);
    EXPECT_EQ(a_nhoff, 6);
    const u8 fills[] = {0x11, 0x22, 0x33};
    const unsigned ends[] = {1232, 2464, 2564};
    EXPECT_TRUE(payload_runs(fills, ends, 3));
    EXPECT_EQ(frag_mem(), 0);
  }
  // Behind hop-by-hop options: the rebuilt length counts them, not the
  // fragment header, and the hop-by-hop header now names the payload.
  a_calls = 0;
  (void)inject({.id = 0x2000, .offset = 0, .len = 64, .more = true, .fill = 1, .hbh = true}, dev_a);
  (void)inject({.id = 0x2000, .offset = 64, .len = 16, .more = false, .fill = 2, .hbh = true}, dev_a);
  EXPECT_EQ(a_calls, 1);
  EXPECT_EQ(a_payload_len, 8u + 80);
  EXPECT_EQ(a_nhoff, 40);
  EXPECT_EQ(a_len, 40u + 8 + 80);
  EXPECT_EQ(frag_mem(), 0);
  EXPECT_EQ(inet6_del_protocol(&proto_a, PROTO_A), 0);
}

// Fragments received in areas carved from a shared page block wait in
// buffers of their own: the carving goes back at once, and what the queue
// is charged is the waiting buffer's size, not the area's.
SELFTEST(ipv6_frag, carved_fragments_wait_in_buffers_of_their_own) {
  ASSERT_TRUE(devs_ready());
  ASSERT_TRUE(inet6_add_protocol(&proto_a, PROTO_A) == 0);
  const int orders[2][3] = {{0, 1, 2}, {2, 1, 0}};
  const frag_spec pieces[3] = {{0, 0, 1232, true, 0x11}, {0, 1232, 64, true, 0x22}, {0, 1296, 100, false, 0x33}};
  u32 id = 0x5000;
  for (auto &order : orders) {
    a_calls = 0;
    id++;
    for (int k = 0; k < 3; k++) {
      frag_spec f = pieces[order[k]];
      f.id = id;
      f.carved = true;
      s64 mem = frag_mem();
      (void)inject(f, dev_a);
      EXPECT_EQ(page_count(virt_to_head_page(last_carving)), carved_count - 1);
      // The small middle piece, queued beside another, is charged far
      // less than the 2048-byte area it came in.
      if (order[k] == 1 && k == 1) EXPECT_TRUE(frag_mem() - mem < 1024);
    }
    EXPECT_EQ(a_calls, 1);
    EXPECT_EQ(a_payload_len, 1396u);
    const u8 fills[] = {0x11, 0x22, 0x33};
    const unsigned ends[] = {1232, 1296, 1396};
    EXPECT_TRUE(payload_runs(fills, ends, 3));
    EXPECT_EQ(frag_mem(), 0);
  }
  EXPECT_EQ(inet6_del_protocol(&proto_a, PROTO_A), 0);
}

SELFTEST(ipv6_frag, overlaps_and_malformed_fragments) {
  ASSERT_TRUE(devs_ready());
  ASSERT_TRUE(inet6_add_protocol(&proto_a, PROTO_A) == 0);
  a_calls = 0;
  // An 8-byte overlap discards the queue at once; the rest completes nothing.
  (void)inject({.id = 0x3000, .offset = 0, .len = 1232, .more = true, .fill = 1}, dev_a);
  EXPECT_TRUE(frag_mem() > 0);
  (void)inject({.id = 0x3000, .offset = 1224, .len = 16, .more = true, .fill = 2}, dev_a);
  EXPECT_EQ(frag_mem(), 0);
  (void)inject({.id = 0x3000, .offset = 1232, .len = 16, .more = false, .fill = 3}, dev_a);
  EXPECT_EQ(a_calls, 0);
  // The last piece opened a new queue of its own: it never completes.
  EXPECT_TRUE(frag_mem() > 0);

  // A non-last fragment of 1001 bytes, an end above 65535: refused. Their
  // queues exist (made before the checks) but hold no data.
  s64 before = frag_mem();
  EXPECT_EQ(inject({.id = 0x3001, .offset = 0, .len = 1001, .more = true, .fill = 1}, dev_a), 0);
  EXPECT_EQ(inject({.id = 0x3002, .offset = 65528, .len = 16, .more = false, .fill = 1}, dev_a), 0);
  EXPECT_EQ(frag_mem() - before, 2 * (s64)ip6_frags.qsize);
  EXPECT_EQ(a_calls, 0);

  // A second last fragment with another end drops itself; the queue
  // still completes.
  (void)inject({.id = 0x3003, .offset = 8, .len = 8, .more = false, .fill = 2}, dev_a);
  (void)inject({.id = 0x3003, .offset = 8, .len = 16, .more = false, .fill = 3}, dev_a);
  (void)inject({.id = 0x3003, .offset = 0, .len = 8, .more = true, .fill = 1}, dev_a);
  EXPECT_EQ(a_calls, 1);
  EXPECT_EQ(a_payload_len, 16u);

  // An atomic fragment passes; a second fragment header after it does not.
  a_calls = 0;
  (void)inject({.id = 0x3004, .offset = 0, .len = 20, .more = false, .fill = 4}, dev_a);
  EXPECT_EQ(a_calls, 1);
  EXPECT_EQ(a_flags & IP6SKB_FRAGMENTED, IP6SKB_FRAGMENTED);
  EXPECT_EQ(a_nhoff, 40);
  a_calls = 0;
  (void)inject({.id = 0x3005, .offset = 0, .len = 20, .more = false, .fill = 4, .second_frag_hdr = true}, dev_a);
  EXPECT_EQ(a_calls, 0);
  EXPECT_EQ(inet6_del_protocol(&proto_a, PROTO_A), 0);
}

SELFTEST(ipv6_frag, ecn_and_interfaces) {
  ASSERT_TRUE(devs_ready());
  ASSERT_TRUE(inet6_add_protocol(&proto_a, PROTO_A) == 0);
  // Not-ECT with CE drops; ECT(0) with CE gives CE.
  a_calls = 0;
  (void)inject({.id = 0x4000, .offset = 0, .len = 8, .more = true, .fill = 1, .tclass = 0}, dev_a);
  (void)inject({.id = 0x4000, .offset = 8, .len = 8, .more = false, .fill = 1, .tclass = 3}, dev_a);
  EXPECT_EQ(a_calls, 0);
  (void)inject({.id = 0x4001, .offset = 0, .len = 8, .more = true, .fill = 1, .tclass = 2}, dev_a);
  (void)inject({.id = 0x4001, .offset = 8, .len = 8, .more = false, .fill = 1, .tclass = 3}, dev_a);
  EXPECT_EQ(a_calls, 1);
  EXPECT_EQ(a_tclass & 3, 3);

  // A link-local datagram arriving on two interfaces makes two queues; a
  // global one is one queue whatever the interface.
  a_calls = 0;
  (void)inject({.id = 0x4002, .offset = 0, .len = 8, .more = true, .fill = 1, .daddr = DST_LL}, dev_a);
  (void)inject({.id = 0x4002, .offset = 8, .len = 8, .more = false, .fill = 1, .daddr = DST_LL}, dev_b);
  EXPECT_EQ(a_calls, 0);
  (void)inject({.id = 0x4002, .offset = 8, .len = 8, .more = false, .fill = 1, .daddr = DST_LL}, dev_a);
  EXPECT_EQ(a_calls, 1);
  (void)inject({.id = 0x4003, .offset = 0, .len = 8, .more = true, .fill = 1}, dev_a);
  (void)inject({.id = 0x4003, .offset = 8, .len = 8, .more = false, .fill = 1}, dev_b);
  EXPECT_EQ(a_calls, 2);
  EXPECT_EQ(inet6_del_protocol(&proto_a, PROTO_A), 0);
}

// Hundreds of incomplete datagrams under lowered marks: past the high mark
// new queues are refused, the eviction work brings the memory down to the
// low mark, and a datagram that arrives afterwards is still rebuilt.
SELFTEST(ipv6_frag, memory_marks) {
  ASSERT_TRUE(devs_ready());
  ASSERT_TRUE(inet6_add_protocol(&proto_a, PROTO_A) == 0);
  inet_frag_ns *nf = &init_net.ipv6.frags;
  const int saved_high = nf->high_thresh, saved_low = nf->low_thresh;
  nf->high_thresh = 96 * 1024;
  nf->low_thresh = 64 * 1024;
  s64 peak = 0, before = frag_mem();
  int refused_queues = 0;
  for (u32 i = 0; i < 300; i++) {
    s64 at = frag_mem();
    (void)inject({.id = 0x9000 + i, .offset = 0, .len = 64, .more = true, .fill = 7}, dev_a);
    if (frag_mem() == at && at > nf->high_thresh) refused_queues++;
    if (frag_mem() > peak) peak = frag_mem();
  }
  // One queue of memory past the mark at most; the rest were refused.
  EXPECT_TRUE(peak > nf->low_thresh);
  EXPECT_TRUE(peak <= nf->high_thresh + 4096);
  EXPECT_TRUE(refused_queues > 0);
  // Each arrival above the low mark sets the eviction work going over the
  // next slice of buckets, until the memory is below the mark.
  s64 lowest = frag_mem();
  for (u32 i = 0; i < 100 && lowest > nf->low_thresh; i++) {
    msleep(10);
    if (frag_mem() < lowest) lowest = frag_mem();
    (void)inject({.id = 0x9400 + i, .offset = 0, .len = 64, .more = true, .fill = 7}, dev_a);
  }
  EXPECT_TRUE(lowest <= nf->low_thresh);
  // Room again: a whole datagram comes up.
  a_calls = 0;
  (void)inject({.id = 0x9800, .offset = 0, .len = 64, .more = true, .fill = 1}, dev_a);
  (void)inject({.id = 0x9800, .offset = 64, .len = 64, .more = false, .fill = 2}, dev_a);
  EXPECT_EQ(a_calls, 1);
  // The low mark never passes the high one.
  EXPECT_TRUE(nf->low_thresh <= nf->high_thresh);
  nf->high_thresh = saved_high;
  nf->low_thresh = 0;
  {
    bh_guard g;
    for (unsigned b = 0; b < INETFRAGS_HASHSZ; b++) (void)inet_frag_bucket_evict(&ip6_frags, &ip6_frags.hash[b]);
  }
  nf->low_thresh = saved_low;
  EXPECT_TRUE(frag_mem() <= before);
  EXPECT_EQ(inet6_del_protocol(&proto_a, PROTO_A), 0);
}

SELFTEST(ipv6_frag, settings_and_expiry) {
  ASSERT_TRUE(devs_ready());
  EXPECT_EQ(init_net.ipv6.frags.high_thresh, 4194304);
  EXPECT_EQ(init_net.ipv6.frags.low_thresh, 3145728);
  EXPECT_EQ(init_net.ipv6.frags.timeout, 6000);
  // Queues left by the other cases, and new ones, expire: the memory
  // returns to nothing.
  int saved = init_net.ipv6.frags.timeout;
  init_net.ipv6.frags.timeout = 20;
  (void)inject({.id = 0x5000, .offset = 0, .len = 64, .more = true, .fill = 1}, dev_a);
  (void)inject({.id = 0x5001, .offset = 64, .len = 64, .more = true, .fill = 1}, dev_a);
  EXPECT_TRUE(frag_mem() > 0);
  init_net.ipv6.frags.timeout = saved;
  // The earlier cases' queues run on the long default: evict them too.
  for (int i = 0; i < 200 && frag_mem() > 0; i++) {
    msleep(50);
    if (i == 10) {
      int low = init_net.ipv6.frags.low_thresh;
      init_net.ipv6.frags.low_thresh = 0;
      bh_guard g;
      for (unsigned b = 0; b < INETFRAGS_HASHSZ; b++) (void)inet_frag_bucket_evict(&ip6_frags, &ip6_frags.hash[b]);
      init_net.ipv6.frags.low_thresh = low;
    }
  }
  EXPECT_EQ(frag_mem(), 0);
}

namespace {

// A fragment as the fragment-header handler gets it: the data at the
// fragment header, named by the fixed header.
skbuff *bench_fragment(u32 id, unsigned offset, unsigned len, bool more, net_device *dev) {
  unsigned flen = 40 + 8 + len;
  skbuff *skb = alloc_skb(flen + 64, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  u8 *d = skb_put(skb, flen);
  memset(d, 0x5a, flen);
  ipv6hdr *h = (ipv6hdr *)d;
  h->vtc_flow = cpu_to_be32(6u << 28);
  h->payload_len = cpu_to_be16((u16)(8 + len));
  h->nexthdr = NEXTHDR_FRAGMENT;
  h->hop_limit = 64;
  memcpy(&h->saddr, SRC, 16);
  memcpy(&h->daddr, DST, 16);
  frag_hdr *fh = (frag_hdr *)(d + 40);
  fh->nexthdr = PROTO_A;
  fh->reserved = 0;
  fh->frag_off = cpu_to_be16((u16)(offset | (more ? IP6_MF : 0)));
  fh->identification = cpu_to_be32(id);
  skb_reset_network_header(skb);
  skb->transport_header = (u16)(skb->network_header + 40);
  __skb_pull(skb, 40);
  memset(IP6CB(skb), 0, sizeof(ip6_skb_cb));
  IP6CB(skb)->nhoff = 6;
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  skb->dev = dev;
  return skb;
}

}  // namespace

SELFTEST(ipv6_bench, reassemble_three_fragments) {
  ASSERT_TRUE(devs_ready());
  const ip6_proto_handler *fh = inet6_protocol_get(NEXTHDR_FRAGMENT);
  ASSERT_TRUE(fh != nullptr);
  constexpr unsigned ROUNDS = 64;
  static skbuff *frags[ROUNDS][3];
  for (unsigned r = 0; r < ROUNDS; r++)
    for (unsigned i = 0; i < 3; i++)
      frags[r][i] = bench_fragment(0x6000 + r, i * 1232, i == 2 ? 100 : 1232, i < 2, dev_a);
  for (auto &r : frags)
    for (auto *f : r) ASSERT_TRUE(f != nullptr);
  int whole = 0;
  static skbuff *done[ROUNDS];
  selftest_bench_begin();
  u32 start = read_c0_count();
  for (unsigned r = 0; r < ROUNDS; r++) {
    bh_guard g;
    (void)fh->handler(frags[r][0]);
    (void)fh->handler(frags[r][1]);
    if (fh->handler(frags[r][2]) == 1) done[whole++] = frags[r][2];
  }
  u32 ticks = read_c0_count() - start;
  selftest_bench_end();
  EXPECT_EQ(whole, (int)ROUNDS);
  for (int i = 0; i < whole; i++) {
    if (i == 0) EXPECT_EQ(done[i]->len, 40u + 2564);
    kfree_skb(done[i]);
  }
  EXPECT_EQ(frag_mem(), 0);
  printk("ipv6_reassemble_3 %u instructions\n", ticks * 2 / ROUNDS);
}
