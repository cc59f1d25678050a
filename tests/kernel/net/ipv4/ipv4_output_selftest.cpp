// IPv4 output, fragmentation and forwarding: fragment sizes, offsets and
// flags of both fragmenting paths, the don't-fragment gate, options in
// fragments; forwarding's TTL, MTU and don't-fragment checks, the header
// it sends on, priorities by TOS, and local-out through the hooks to a
// test device.
#include <veska/arp.h>
#include <veska/bottom_half.h>
#include <veska/errno.h>
#include <veska/inet.h>
#include <veska/inetdevice.h>
#include <veska/ip_options.h>
#include <veska/ip_output.h>
#include <veska/neighbour.h>
#include <veska/netfilter.h>
#include <veska/route.h>
#include <veska/selftest.h>
#include <veska/string.h>

#include "bench_window.h"
#include "ipv4_test_net.h"
#include "tick_wait.h"
#include <mips/mipsregs.h>
#include <veska/printk.h>

namespace {

be32 A(const char *s) { return in_aton(s); }

// The output route to an address, released with the case (declared after
// its device, so it goes first).
struct route_to {
  ip_dst *rt = nullptr;
  explicit route_to(net_device *dev, unsigned mtu, const char *daddr) {
    dev->mtu = mtu;
    flow4 fl4 = {};
    fl4.daddr = in_aton(daddr);
    ip_dst *r = ip_route_output_key(&init_net, &fl4);
    if (!IS_ERR_OR_NULL(r)) rt = r;
  }
  ~route_to() {
    if (rt) dst_release(&rt->dst);
  }
};

// The fragments an output continuation received.
constexpr int MAX_PIECES = 48;
skbuff *pieces[MAX_PIECES];
int npieces;
int capture(net_namespace *, sock *, skbuff *skb) {
  if (npieces < MAX_PIECES)
    pieces[npieces++] = skb;
  else
    kfree_skb(skb);
  return 0;
}
void pieces_free() {
  for (int i = 0; i < npieces; i++) kfree_skb(pieces[i]);
  npieces = 0;
}
const iphdr *piece_hdr(int i) { return (const iphdr *)skb_network_header(pieces[i]); }
u16 piece_field(int i) { return be16_to_cpu(piece_hdr(i)->frag_off); }

skbuff *routed(skbuff *skb, dst_entry *dst) {
  dst_hold(dst);
  skb_dst_set(skb, dst);
  return skb;
}

}  // namespace

SELFTEST(ipv4_fragment, slow_path_sizes_offsets_and_flags) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev d("frg%d", 3, "10.231.3.1", 24);
  ASSERT_TRUE(d.dev);
  route_to r(d.dev, 1500, "10.231.3.2");
  ASSERT_TRUE(r.rt);
  npieces = 0;
  skbuff *skb = routed(ipv4_test_packet(A("10.231.3.1"), A("10.231.3.2"), 4000, 0, 64), &r.rt->dst);
  ASSERT_TRUE(skb);
  EXPECT_EQ(ip_do_fragment(&init_net, nullptr, skb, capture), 0);
  ASSERT_TRUE(npieces == 3);
  static const unsigned lens[3] = {1500, 1500, 1040};
  static const u16 fields[3] = {IP_MF | 0, IP_MF | 185, 370};
  unsigned payload = 0;
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(pieces[i]->len, lens[i]);
    EXPECT_EQ(be16_to_cpu(piece_hdr(i)->tot_len), lens[i]);
    EXPECT_EQ(piece_field(i), fields[i]);
    EXPECT_TRUE(ipv4_header_ok(piece_hdr(i)));
    EXPECT_TRUE(ip_params(pieces[i])->flags & IPSKB_FRAG_COMPLETE);
    // The payload continues where the previous piece stopped.
    const u8 *data = (const u8 *)piece_hdr(i) + 20;
    EXPECT_EQ(data[0], (u8)payload);
    payload += lens[i] - 20;
  }
  pieces_free();

  // A fragment with offset 1480 and more-fragments: every piece keeps it.
  skb = routed(ipv4_test_packet(A("10.231.3.1"), A("10.231.3.2"), 2000, IP_MF | 185, 64), &r.rt->dst);
  EXPECT_EQ(ip_do_fragment(&init_net, nullptr, skb, capture), 0);
  ASSERT_TRUE(npieces == 2);
  EXPECT_EQ(piece_field(0), IP_MF | 185);
  EXPECT_EQ(piece_field(1), IP_MF | 370);
  pieces_free();

  // A reassembled datagram is cut no larger than its largest fragment.
  skb = routed(ipv4_test_packet(A("10.231.3.1"), A("10.231.3.2"), 1400, 0, 64), &r.rt->dst);
  ip_params(skb)->frag_max_size = 576;
  EXPECT_EQ(ip_do_fragment(&init_net, nullptr, skb, capture), 0);
  ASSERT_TRUE(npieces == 3);
  for (int i = 0; i < npieces; i++) EXPECT_TRUE(pieces[i]->len <= 576u);
  EXPECT_EQ(pieces[0]->len, 572u);  // 552 data bytes: a multiple of 8
  pieces_free();
}

SELFTEST(ipv4_fragment, dont_fragment_gate) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev d("frg%d", 3, "10.231.3.1", 24);
  ASSERT_TRUE(d.dev);
  route_to r(d.dev, 1400, "10.231.3.2");
  ASSERT_TRUE(r.rt);
  npieces = 0;
  skbuff *skb = routed(ipv4_test_packet(A("10.231.3.1"), A("10.231.3.2"), 1500, IP_DF, 64), &r.rt->dst);
  EXPECT_EQ(ip_fragment_packet(&init_net, nullptr, skb, 1400, capture), -EMSGSIZE);
  EXPECT_EQ(npieces, 0);
  // Marked to ignore don't-fragment: cut, unless a reassembled piece was larger.
  skb = routed(ipv4_test_packet(A("10.231.3.1"), A("10.231.3.2"), 1500, IP_DF, 64), &r.rt->dst);
  skb->ignore_df = 1;
  EXPECT_EQ(ip_fragment_packet(&init_net, nullptr, skb, 1400, capture), 0);
  EXPECT_EQ(npieces, 2);
  pieces_free();
  skb = routed(ipv4_test_packet(A("10.231.3.1"), A("10.231.3.2"), 1500, IP_DF, 64), &r.rt->dst);
  skb->ignore_df = 1;
  ip_params(skb)->frag_max_size = 1480;
  EXPECT_EQ(ip_fragment_packet(&init_net, nullptr, skb, 1400, capture), -EMSGSIZE);
  EXPECT_EQ(npieces, 0);
}

SELFTEST(ipv4_fragment, options_copied_bit_decides_what_later_fragments_carry) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev d("frg%d", 3, "10.231.3.1", 24);
  ASSERT_TRUE(d.dev);
  route_to r(d.dev, 600, "10.231.3.2");
  ASSERT_TRUE(r.rt);
  // Record route (not copied) then a loose source route (copied).
  static const u8 opts[16] = {7, 7, 4, 0, 0, 0, 0, 131, 7, 8, 10, 0, 0, 1, 0, 0};
  skbuff *skb = routed(ipv4_test_packet(A("10.231.3.1"), A("10.231.3.2"), 1200, 0, 64, opts, 16), &r.rt->dst);
  ip_params(skb)->opt.optlen = 16;
  ip_params(skb)->opt.rr = 20;
  ip_params(skb)->opt.srr = 27;
  npieces = 0;
  EXPECT_EQ(ip_do_fragment(&init_net, nullptr, skb, capture), 0);
  ASSERT_TRUE(npieces == 3);
  const u8 *o0 = (const u8 *)piece_hdr(0) + 20;
  EXPECT_EQ(memcmp(o0, opts, 16), 0);
  for (int i = 1; i < npieces; i++) {
    const u8 *o = (const u8 *)piece_hdr(i) + 20;
    static const u8 noops[7] = {1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(memcmp(o, noops, 7), 0);
    EXPECT_EQ(memcmp(o + 7, opts + 7, 7), 0);
    EXPECT_EQ(ip_hdr_len(piece_hdr(i)), 36u);
  }
  pieces_free();
}

SELFTEST(ipv4_fragment, fast_path_uses_the_fragment_list_and_falls_back_on_a_misfit) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev d("frg%d", 3, "10.231.3.1", 24);
  ASSERT_TRUE(d.dev);
  route_to r(d.dev, 1500, "10.231.3.2");
  ASSERT_TRUE(r.rt);
  struct list_case {
    unsigned middle;  // the list's middle buffer
    unsigned lens[4];
    u16 fields[4];
  };
  static const list_case cases[] = {
      // In place: the buffers themselves become the fragments.
      {1000, {1500, 1500, 1020, 1020}, {IP_MF | 0, IP_MF | 185, IP_MF | 370, 495}},
      // A middle buffer that is no multiple of 8: copied into new fragments.
      {1001, {1500, 1500, 1500, 541}, {IP_MF | 0, IP_MF | 185, IP_MF | 370, 555}},
  };
  for (const list_case &c : cases) {
    skbuff *head = routed(ipv4_test_packet(A("10.231.3.1"), A("10.231.3.2"), 1500, 0, 64), &r.rt->dst);
    ASSERT_TRUE(head);
    const unsigned sizes[3] = {1480, c.middle, 1000};
    skbuff **link = &skb_shinfo(head)->frag_list;
    for (unsigned sz : sizes) {
      skbuff *f = alloc_skb(sz + 64, GFP_KERNEL);
      ASSERT_TRUE(f);
      skb_reserve(f, 64);
      memset(skb_put(f, sz), 0x5a, sz);
      *link = f;
      link = &f->next;
      head->len += sz;
      head->data_len += sz;
      head->truesize += f->truesize;
    }
    ip_hdr(head)->tot_len = cpu_to_be16((u16)head->len);
    ip_send_check(ip_hdr(head));
    skbuff *second = skb_shinfo(head)->frag_list;
    npieces = 0;
    EXPECT_EQ(ip_do_fragment(&init_net, nullptr, head, capture), 0);
    ASSERT_TRUE(npieces == 4);
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(pieces[i]->len, c.lens[i]);
      EXPECT_EQ(piece_field(i), c.fields[i]);
      EXPECT_TRUE(ipv4_header_ok(piece_hdr(i)));
    }
    if (c.middle == 1000) {
      EXPECT_TRUE(pieces[0] == head);
      EXPECT_TRUE(pieces[1] == second);
    } else {
      EXPECT_TRUE(pieces[0] != head);
    }
    pieces_free();
  }
}

SELFTEST(ipv4_forward, checks_ttl_mtu_and_dont_fragment_and_sends_a_valid_header) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev in("fwa%d", 4, "10.231.4.1", 24), out("fwb%d", 5, "10.231.5.1", 24);
  ASSERT_TRUE(in.dev && out.dev);
  flow4 fl4 = {};
  fl4.daddr = A("10.231.5.2");
  ip_dst *rt = ip_route_output_key(&init_net, &fl4);
  ASSERT_TRUE(!IS_ERR_OR_NULL(rt));
  ASSERT_TRUE(rt->dst.dev == out.dev);
  // The next hop's address is known, so packets leave at once.
  be32 nh = A("10.231.5.2");
  neighbour *n = __neigh_create(&arp_tbl, &nh, out.dev, true);
  ASSERT_TRUE(!IS_ERR(n));
  static const u8 mac[6] = {0x02, 0xcc, 0, 0, 0, 0x05};
  EXPECT_EQ(neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN), 0);

  struct fwd_case {
    u8 ttl;
    unsigned len;
    u16 frag;
    unsigned mtu;  // output device MTU
    int ret;       // ip_forward_packet's result
    int frames;    // frames the output device sent
  };
  static const fwd_case cases[] = {
      {1, 100, 0, 1500, 1, 0},       // TTL 1: time exceeded, dropped
      {0, 100, 0, 1500, 1, 0},       // TTL 0 likewise
      {2, 100, 0, 1500, 0, 1},       // leaves with TTL 1
      {64, 1500, IP_DF, 1400, 1, 0},  // too big with don't-fragment
      {64, 1500, 0, 1400, 0, 2},     // too big without: fragmented by output
  };
  for (const fwd_case &c : cases) {
    out.dev->mtu = c.mtu;
    out.clear();
    skbuff *skb = routed(ipv4_test_packet(A("10.231.4.2"), A("10.231.5.2"), c.len, c.frag, c.ttl), &rt->dst);
    ASSERT_TRUE(skb);
    skb->dev = in.dev;
    skb->packet_class = PACKET_HOST;
    iphdr *iph = ip_hdr(skb);
    iph->tos = 0x10;
    ip_send_check(iph);
    EXPECT_EQ(ip_forward_packet(skb), c.ret);
    EXPECT_EQ(out.sent(), c.frames);
    for (int i = 0; i < out.sent(); i++) {
      const iphdr *h = (const iphdr *)(out.frame(i)->data + 14);
      EXPECT_EQ(h->ttl, (u8)(c.ttl - 1));
      EXPECT_TRUE(ipv4_header_ok(h));
      EXPECT_EQ(out.frame(i)->priority, 6u);  // TOS 0x10
      EXPECT_EQ(memcmp(out.frame(i)->data, mac, 6), 0);
    }
  }
  out.dev->mtu = 1500;
  // A packet for another host at the link layer, or one a socket owns, is not forwarded.
  skbuff *skb = routed(ipv4_test_packet(A("10.231.4.2"), A("10.231.5.2"), 100, 0, 64), &rt->dst);
  skb->dev = in.dev;
  skb->packet_class = PACKET_OTHERHOST;
  out.clear();
  EXPECT_EQ(ip_forward_packet(skb), 1);
  EXPECT_EQ(out.sent(), 0);
  (void)neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
  neigh_release(n);
  dst_release(&rt->dst);
}

SELFTEST(ipv4_forward, priority_by_type_of_service) {
  static const struct {
    u8 tos;
    u32 prio;
  } cases[] = {{0x10, 6}, {0x08, 2}, {0x1c, 4}, {0x04, 0}, {0x00, 0}, {0x18, 4}, {0x02, 0}};
  for (const auto &c : cases) EXPECT_EQ(rt_tos2priority(c.tos), c.prio);
}

namespace {

unsigned hook_seen[5];
unsigned hook_verdict = NF_ACCEPT;
unsigned count_hook(void *, skbuff *, const nf_hook_point_state *state) {
  hook_seen[state->hook]++;
  return state->hook == NF_INET_LOCAL_OUT ? hook_verdict : NF_ACCEPT;
}
const nf_hook_ops out_hooks[2] = {
    {.hook = count_hook, .pf = NFPROTO_IPV4, .hooknum = NF_INET_LOCAL_OUT, .priority = 0},
    {.hook = count_hook, .pf = NFPROTO_IPV4, .hooknum = NF_INET_POST_ROUTING, .priority = 0},
};

}  // namespace

SELFTEST(ipv4_output, local_out_runs_both_hooks_and_a_drop_stops_the_packet) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev d("out%d", 6, "10.231.6.1", 24);
  ASSERT_TRUE(d.dev);
  flow4 fl4 = {};
  fl4.daddr = A("10.231.6.2");
  ip_dst *rt = ip_route_output_key(&init_net, &fl4);
  ASSERT_TRUE(!IS_ERR_OR_NULL(rt));
  be32 nh = A("10.231.6.2");
  neighbour *n = __neigh_create(&arp_tbl, &nh, d.dev, true);
  ASSERT_TRUE(!IS_ERR(n));
  static const u8 mac[6] = {0x02, 0xdd, 0, 0, 0, 0x06};
  EXPECT_EQ(neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN), 0);
  ASSERT_TRUE(nf_register_net_hooks(&init_net, out_hooks, 2) == 0);
  memset(hook_seen, 0, sizeof hook_seen);

  d.clear();
  skbuff *skb = routed(ipv4_test_packet(fl4.saddr, fl4.daddr, 200, 0, 64), &rt->dst);
  // Local-out fills in the length and checksum itself.
  ip_hdr(skb)->tot_len = be16{0};
  ip_hdr(skb)->check = be16{0};
  EXPECT_EQ(ip_local_out(&init_net, nullptr, skb), 0);
  EXPECT_EQ(hook_seen[NF_INET_LOCAL_OUT], 1u);
  EXPECT_EQ(hook_seen[NF_INET_POST_ROUTING], 1u);
  ASSERT_TRUE(d.sent() == 1);
  const iphdr *h = (const iphdr *)(d.frame(0)->data + 14);
  EXPECT_EQ(be16_to_cpu(h->tot_len), 200u);
  EXPECT_TRUE(ipv4_header_ok(h));

  hook_verdict = NF_DROP;
  skb = routed(ipv4_test_packet(fl4.saddr, fl4.daddr, 200, 0, 64), &rt->dst);
  EXPECT_NE(ip_local_out(&init_net, nullptr, skb), 0);
  EXPECT_EQ(hook_seen[NF_INET_LOCAL_OUT], 2u);
  EXPECT_EQ(hook_seen[NF_INET_POST_ROUTING], 1u);
  EXPECT_EQ(d.sent(), 1);
  hook_verdict = NF_ACCEPT;
  nf_unregister_net_hooks(&init_net, out_hooks, 2);

  // Too little head room for the link header: a copy with room goes out.
  d.clear();
  skbuff *model = ipv4_test_packet(fl4.saddr, fl4.daddr, 100, 0, 64);
  ASSERT_TRUE(model);
  skb = alloc_skb(128, GFP_KERNEL);
  ASSERT_TRUE(skb);
  skb_reserve(skb, 4);
  skb_reset_network_header(skb);
  memcpy(skb_put(skb, model->len), model->data, model->len);
  kfree_skb(model);
  routed(skb, &rt->dst);
  EXPECT_EQ(ip_local_out(&init_net, nullptr, skb), 0);
  ASSERT_TRUE(d.sent() == 1);
  EXPECT_EQ(d.frame(0)->len, 114u);
  EXPECT_EQ(memcmp(d.frame(0)->data, mac, 6), 0);

  (void)neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
  neigh_release(n);
  dst_release(&rt->dst);
}

namespace {

// Looped-back copies seen on receive: their destination.
int looped;
be32 looped_daddr;
unsigned count_looped(void *, skbuff *skb, const nf_hook_point_state *) {
  const iphdr *iph = ip_hdr(skb);
  if (iph->daddr == looped_daddr) looped++;
  return NF_ACCEPT;
}
const nf_hook_ops pre_hook = {.hook = count_looped, .pf = NFPROTO_IPV4, .hooknum = NF_INET_PRE_ROUTING, .priority = 0};

}  // namespace

SELFTEST(ipv4_output, broadcast_is_looped_back_and_sent_multicast_ttl_0_stays_home) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev d("out%d", 6, "10.231.6.1", 24);
  ASSERT_TRUE(d.dev);
  ASSERT_TRUE(nf_register_net_hook(&init_net, &pre_hook) == 0);
  struct mc_case {
    const char *daddr;
    u8 ttl;
    int frames;
  };
  static const mc_case cases[] = {{"10.231.6.255", 64, 1}, {"224.1.2.3", 0, 0}, {"224.1.2.3", 1, 1}};
  for (const mc_case &c : cases) {
    flow4 fl4 = {};
    fl4.daddr = A(c.daddr);
    fl4.flowi4_oif = d.dev->ifindex;
    ip_dst *rt = ip_route_output_key(&init_net, &fl4);
    ASSERT_TRUE(!IS_ERR_OR_NULL(rt));
    EXPECT_TRUE(rt->flags & (RTCF_BROADCAST | RTCF_MULTICAST));
    looped = 0;
    looped_daddr = fl4.daddr;
    d.clear();
    skbuff *skb = ipv4_test_packet(fl4.saddr, fl4.daddr, 60, 0, c.ttl);
    ASSERT_TRUE(skb);
    skb_dst_set(skb, &rt->dst);
    // A group route is the multicast output's only once the device joined
    // the group; this host's own packets loop back either way.
    if (rt->flags & RTCF_MULTICAST)
      EXPECT_EQ(ip_mc_output_packet(&init_net, nullptr, skb), 0);
    else
      EXPECT_EQ(ip_local_out(&init_net, nullptr, skb), 0);
    bool seen = selftest_idle_until([&] { return looped > 0; }, 20);
    local_irq_enable();
    EXPECT_TRUE(seen);
    EXPECT_EQ(d.sent(), c.frames);
    if (c.frames) EXPECT_EQ(d.frame(0)->data[0] & 1, 1);  // a group or broadcast address
  }
  nf_unregister_net_hook(&init_net, &pre_hook);
}

// The forwarding path from the route's input function to the output
// device's transmit, per packet: a cached route attached without a count
// as input routing leaves it, a resolved next hop with its cached header.
SELFTEST(ipv4_forward_bench, to_a_resolved_next_hop) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev in("fwa%d", 4, "10.231.4.1", 24), out("fwb%d", 5, "10.231.5.1", 24);
  ASSERT_TRUE(in.dev && out.dev);
  flow4 fl4 = {};
  fl4.daddr = A("10.231.5.2");
  ip_dst *rt = ip_route_output_key(&init_net, &fl4);
  ASSERT_TRUE(!IS_ERR_OR_NULL(rt));
  be32 nh = A("10.231.5.2");
  neighbour *n = __neigh_create(&arp_tbl, &nh, out.dev, true);
  ASSERT_TRUE(!IS_ERR(n));
  static const u8 mac[6] = {0x02, 0xcc, 0, 0, 0, 0x05};
  EXPECT_EQ(neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN), 0);
  // One packet first builds the entry's cached header.
  skbuff *warm = routed(ipv4_test_packet(A("10.231.4.2"), A("10.231.5.2"), 100, 0, 64), &rt->dst);
  ASSERT_TRUE(warm);
  warm->dev = in.dev;
  EXPECT_EQ(ip_forward_packet(warm), 0);
  out.clear();

  constexpr u32 N = 48;
  static skbuff *batch[N];
  u32 ticks;
  int bad = 0;
  {
    rcu_read_guard g;
    for (u32 i = 0; i < N; i++) {
      batch[i] = ipv4_test_packet(A("10.231.4.2"), A("10.231.5.2"), 100, 0, 64);
      ASSERT_TRUE(batch[i]);
      batch[i]->dev = in.dev;
      skb_dst_set_noref(batch[i], &rt->dst);
    }
    bh_guard bh;
    selftest_bench_begin();
    u32 start = read_c0_count();
    for (u32 i = 0; i < N; i++) bad |= ip_forward_packet(batch[i]);
    ticks = read_c0_count() - start;
    selftest_bench_end();
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(out.sent(), (int)N);
  printk("ip_forward_packet %u instructions\n", ticks * 2 / N);
  (void)neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
  neigh_release(n);
  dst_release(&rt->dst);
}
