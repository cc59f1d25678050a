// The tunnel core and GRE offload: the outer header iptunnel_xmit sends,
// what iptunnel_pull_header strips and decides, the metadata reply, the
// offload preparation and statistics of tunnel devices, tunnel endpoints
// carried by routes added over routing netlink, GRE segmentation into
// wire-correct segments and GRE receive coalescing (scapy-made packets).
#include <veska/arp.h>
#include <veska/dev_offload.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/gro.h>
#include <veska/inet.h>
#include <veska/ip.h>
#include <veska/ip_offload.h>
#include <veska/ip_tunnels.h>
#include <veska/neighbour.h>
#include <veska/netlink_attr.h>
#include <veska/protocol.h>
#include <veska/route.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/tcp.h>

#include "fib_test.h"
#include "ipv4_test_net.h"
#include "offload_fixtures.h"

namespace {

be32 A(const char *s) { return in_aton(s); }

// A test device on 10.231.77.0/24 with a resolved neighbour 10.231.77.2
// and the output route to it.
struct tunnel_link {
  ipv4_test_dev d{"tnl%d", 77, "10.231.77.1", 24};
  neighbour *n = nullptr;
  ip_dst *rt = nullptr;
  tunnel_link() {
    if (!d.dev) return;
    be32 nh = A("10.231.77.2");
    n = __neigh_create(&arp_tbl, &nh, d.dev, true);
    if (IS_ERR(n)) {
      n = nullptr;
      return;
    }
    static const u8 mac[6] = {0x02, 0xdd, 0, 0, 0, 0x77};
    (void)neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
    flow4 fl4 = {};
    fl4.daddr = nh;
    ip_dst *r = ip_route_output_key(&init_net, &fl4);
    if (!IS_ERR_OR_NULL(r)) rt = r;
  }
  ~tunnel_link() {
    if (rt) dst_release(&rt->dst);
    if (n) {
      (void)neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
      neigh_release(n);
    }
  }
};

}  // namespace

SELFTEST(ip_tunnel, xmit_builds_the_outer_header) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  tunnel_link l;
  ASSERT_TRUE(l.rt && l.n);
  u16 ids[2];
  for (int i = 0; i < 2; i++) {
    // An inner packet as a tunnel driver hands it over: its own headers,
    // state of the inner path, a route of its own.
    skbuff *skb = ipv4_test_packet(A("10.9.0.1"), A("10.9.0.2"), 100, 0, 64);
    ASSERT_TRUE(skb);
    skb->inner_network_header = skb->network_header;
    skb->hash = 0x1234;
    skb->sw_hash = 1;
    skb->mark = 5;
    memset(ip_params(skb), 0xff, sizeof(ip_skb_params));
    dst_hold(&l.rt->dst);
    l.d.clear();
    int sent = iptunnel_xmit(nullptr, l.rt, skb, A("10.231.77.1"), A("10.231.77.2"), 4, 0x10, 9,
                             cpu_to_be16(IP_DF), true);
    EXPECT_EQ(sent, 100);
    ASSERT_TRUE(l.d.sent() == 1);
    skbuff *f = l.d.frame(0);
    EXPECT_EQ(f->len, 14u + 20 + 100);
    const iphdr *o = (const iphdr *)(f->data + 14);
    EXPECT_EQ(o->version_ihl, 0x45);
    EXPECT_EQ(o->tos, 0x10);
    EXPECT_EQ(be16_to_cpu(o->tot_len), 120u);
    EXPECT_EQ(be16_to_cpu(o->frag_off), IP_DF);
    EXPECT_EQ(o->ttl, 9);
    EXPECT_EQ(o->protocol, 4);
    EXPECT_EQ(o->saddr.raw, A("10.231.77.1").raw);
    EXPECT_EQ(o->daddr.raw, A("10.231.77.2").raw);
    EXPECT_TRUE(ipv4_header_ok(o));
    const iphdr *in = o + 1;
    EXPECT_EQ(in->saddr.raw, A("10.9.0.1").raw);
    EXPECT_TRUE(ipv4_header_ok(in));
    // Scrubbed across namespaces: no mark, no hash.
    EXPECT_EQ(f->mark, 0u);
    EXPECT_EQ(f->hash, 0u);
    ids[i] = be16_to_cpu(o->id);
  }
  // Consecutive packets of one destination draw consecutive identifiers
  // (more when a tick passed between them).
  u16 step = (u16)(ids[1] - ids[0]);
  EXPECT_TRUE(step >= 1 && step < 64);
}

SELFTEST(ip_tunnel, pull_header_strips_and_decides_the_protocol) {
  struct {
    const char *what;
    u16 inner_proto;
    u16 ether_type;  // 0: no inner Ethernet header
    unsigned hdr_len, total;
    int err;
    u16 protocol;
  } cases[] = {
      {"bridged Ethernet with a length field", ETH_P_TEB, 0x0026, 8, 8 + 60, 0, ETH_P_802_2},
      {"bridged Ethernet carrying IPv4", ETH_P_TEB, ETH_P_IP, 8, 8 + 60, 0, ETH_P_IP},
      {"IPv4 directly", ETH_P_IP, 0, 4, 4 + 40, 0, ETH_P_IP},
      {"bridged Ethernet cut short", ETH_P_TEB, 0, 8, 8 + 10, -ENOMEM, 0},
      {"a header longer than the packet", ETH_P_IP, 0, 40, 30, -ENOMEM, 0},
  };
  for (auto &c : cases) {
    skbuff *skb = alloc_skb(64 + c.total, GFP_KERNEL);
    ASSERT_TRUE(skb);
    skb_reserve(skb, 64);
    u8 *p = skb_put(skb, c.total);
    for (unsigned i = 0; i < c.total; i++) p[i] = (u8)(i * 3);
    if (c.ether_type) {
      p[c.hdr_len + 12] = (u8)(c.ether_type >> 8);
      p[c.hdr_len + 13] = (u8)c.ether_type;
    }
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb->packet_class = PACKET_OTHERHOST;
    skb->vlan_tci = VLAN_TAG_PRESENT | 5;
    skb->hash = 77;
    skb->sw_hash = 1;
    skb->encapsulation = 1;
    // The device's whole-packet sum must lose the pulled bytes.
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum = csum_partial(p, c.total, 0);
    int err = iptunnel_pull_header(skb, (int)c.hdr_len, cpu_to_be16(c.inner_proto));
    if (err != c.err) selftest_fail_str(__st, __FILE__, __LINE__, "result", c.what, "");
    if (!err) {
      EXPECT_EQ(be16_to_cpu(skb->protocol), c.protocol);
      EXPECT_EQ(skb->len, c.total - c.hdr_len);
      EXPECT_EQ(csum_fold(skb->csum), csum_fold(csum_partial(skb->data, skb->len, 0)));
      EXPECT_EQ(skb->packet_class, PACKET_HOST);
      EXPECT_EQ(skb->vlan_tci, 0);
      EXPECT_EQ(skb->hash, 0u);
      EXPECT_EQ(skb->encapsulation, 0);
    }
    kfree_skb(skb);
  }

  // A segmented packet keeps its kind but loses the tunnel's.
  skbuff *skb = alloc_skb(128, GFP_KERNEL);
  ASSERT_TRUE(skb);
  skb_put(skb, 100);
  memset(skb->data, 0, 100);
  skb_shinfo(skb)->gso_size = 40;
  skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4 | SKB_GSO_GRE | SKB_GSO_GRE_CSUM;
  skb->hash = 9;
  skb->l4_hash = 1;
  EXPECT_EQ(iptunnel_pull_header(skb, 4, cpu_to_be16(ETH_P_IP)), 0);
  EXPECT_EQ(skb_shinfo(skb)->gso_type, SKB_GSO_TCPV4);
  EXPECT_EQ(skb->hash, 9u);  // a transport hash stays
  kfree_skb(skb);
}

SELFTEST(ip_tunnel, metadata_reply_and_users) {
  EXPECT_TRUE(iptunnel_metadata_reply(nullptr, GFP_KERNEL) == nullptr);
  struct {
    u8 mode;
    bool answered;
  } cases[] = {{0, true}, {IP_TUNNEL_INFO_IPV6, true}, {IP_TUNNEL_INFO_TX, false}};
  for (auto &c : cases) {
    metadata_dst *md = metadata_dst_alloc(0, GFP_KERNEL);
    ASSERT_TRUE(md);
    md->tun_info.mode = c.mode;
    md->tun_info.key.tun_id = 0x1122334455667788ull;
    for (unsigned i = 0; i < 16; i++) md->tun_info.key.u.ipv6.src[i] = (u8)(0xa0 + i);
    metadata_dst *r = iptunnel_metadata_reply(md, GFP_KERNEL);
    EXPECT_EQ(r != nullptr, c.answered);
    if (r) {
      EXPECT_EQ(r->tun_info.mode, c.mode | IP_TUNNEL_INFO_TX);
      EXPECT_EQ(r->tun_info.key.tun_id, 0x1122334455667788ull);
      if (c.mode & IP_TUNNEL_INFO_IPV6) {
        EXPECT_EQ(memcmp(r->tun_info.key.u.ipv6.dst, md->tun_info.key.u.ipv6.src, 16), 0);
      } else {
        EXPECT_EQ(r->tun_info.key.u.ipv4.dst.raw, md->tun_info.key.u.ipv4.src.raw);
      }
      EXPECT_EQ(r->tun_info.options_len, 0);
      dst_release(&r->dst);
    }
    dst_release(&md->dst);
  }

  int before = static_key_count(&ip_tunnel_metadata_users);
  ip_tunnel_need_metadata();
  ip_tunnel_need_metadata();
  EXPECT_EQ(static_key_count(&ip_tunnel_metadata_users), before + 2);
  ip_tunnel_unneed_metadata();
  ip_tunnel_unneed_metadata();
  EXPECT_EQ(static_key_count(&ip_tunnel_metadata_users), before);
}

SELFTEST(ip_tunnel, offload_preparation_and_statistics) {
  // Segmented: made private and given the tunnel's kind.
  skbuff *skb = alloc_skb(256, GFP_KERNEL);
  ASSERT_TRUE(skb);
  skb_reserve(skb, 64);
  skb_put(skb, 100);
  skb_reset_network_header(skb);
  skb_shinfo(skb)->gso_size = 40;
  skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
  skbuff *r = iptunnel_handle_offloads(skb, true, SKB_GSO_GRE);
  ASSERT_TRUE(r == skb);
  EXPECT_EQ(skb_shinfo(skb)->gso_type, SKB_GSO_TCPV4 | SKB_GSO_GRE);
  EXPECT_EQ(skb->encapsulation, 1);
  EXPECT_EQ(skb->inner_network_header, skb->network_header);
  kfree_skb(skb);

  // Not segmented, with checksum help: a partial sum is completed here.
  skb = alloc_skb(256, GFP_KERNEL);
  ASSERT_TRUE(skb);
  skb_reserve(skb, 64);
  u8 *p = skb_put(skb, 60);
  for (unsigned i = 0; i < 60; i++) p[i] = (u8)(i + 1);
  p[26] = p[27] = 0;
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum_start = (u16)(skb_headroom(skb) + 20);
  skb->csum_offset = 6;
  r = iptunnel_handle_offloads(skb, true, SKB_GSO_GRE);
  ASSERT_TRUE(r == skb);
  EXPECT_EQ(skb->encapsulation, 0);
  EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
  EXPECT_EQ(csum_fold(csum_partial(skb->data + 20, 40, 0)), 0);
  // Without a partial sum, help or not: no sum state at all.
  for (int help = 0; help < 2; help++) {
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    r = iptunnel_handle_offloads(skb, help != 0, SKB_GSO_GRE);
    EXPECT_EQ(r->ip_summed, CHECKSUM_NONE);
  }
  kfree_skb(skb);

  // Statistics: the classic counters plus the per-processor ones.
  auto *dev = (net_device *)kzalloc(sizeof(net_device), GFP_KERNEL);
  ASSERT_TRUE(dev);
  dev->stats.rx_packets = 3;
  dev->stats.tx_bytes = 1000;
  dev->stats.rx_errors = 2;
  pcpu_sw_netstats pcpu = {10, 2000, 20, 4000, 0};
  dev->lstats = &pcpu;
  rtnl_link_stats64 tot;
  EXPECT_TRUE(ip_tunnel_get_stats64(dev, &tot) == &tot);
  kfree(dev);
  EXPECT_EQ(tot.rx_packets, 13u);
  EXPECT_EQ(tot.rx_bytes, 2000u);
  EXPECT_EQ(tot.tx_packets, 20u);
  EXPECT_EQ(tot.tx_bytes, 5000u);
  EXPECT_EQ(tot.rx_errors, 2u);
}

// ---------------------------------------------------------------------------
// Tunnel endpoints on routes.

namespace {

struct tun_attrs {
  u64 id;
  be32 dst, src;
  u8 ttl, tos;
  be16 flags;
};

void put_ip_encap(skbuff *skb, const tun_attrs &t) {
  netlink_attr *nest = nla_nest_start(skb, RTA_ENCAP);
  (void)nla_put_u64(skb, LWTUNNEL_IP_ID, t.id);
  (void)nla_put(skb, LWTUNNEL_IP_DST, 4, &t.dst);
  (void)nla_put(skb, LWTUNNEL_IP_SRC, 4, &t.src);
  (void)nla_put_u8(skb, LWTUNNEL_IP_TTL, t.ttl);
  (void)nla_put_u8(skb, LWTUNNEL_IP_TOS, t.tos);
  (void)nla_put(skb, LWTUNNEL_IP_FLAGS, 2, &t.flags);
  nla_nest_end(skb, nest);
  (void)nla_put_u16(skb, RTA_ENCAP_TYPE, LWTUNNEL_ENCAP_IP);
}

int route_msg(int type, int oif, const tun_attrs &t) {
  skbuff *skb = alloc_skb(512, GFP_KERNEL);
  if (!skb) return -ENOMEM;
  nlmsghdr *nlh = nlmsg_put(skb, 0, 1, type, sizeof(rtmsg), NLM_F_REQUEST | (type == RTM_NEWROUTE ? NLM_F_CREATE : 0));
  rtmsg *rtm = (rtmsg *)nlmsg_data(nlh);
  memset(rtm, 0, sizeof(*rtm));
  rtm->rtm_family = 2;
  rtm->rtm_dst_len = 24;
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_type = RTN_UNICAST;
  rtm->rtm_scope = type == RTM_NEWROUTE ? RT_SCOPE_LINK : RT_SCOPE_NOWHERE;
  rtm->rtm_protocol = 4;
  be32 dst = A("10.231.78.0");
  (void)nla_put(skb, RTA_DST, 4, &dst);
  (void)nla_put_u32(skb, RTA_OIF, (u32)oif);
  put_ip_encap(skb, t);
  nlmsg_end(skb, nlh);
  int err;
  {
    rtnl_guard lock;
    err = type == RTM_NEWROUTE ? fib_rtm_newroute(skb, nlh) : fib_rtm_delroute(skb, nlh);
  }
  kfree_skb(skb);
  return err;
}

}  // namespace

SELFTEST(ip_tunnel, routes_carry_tunnel_endpoints) {
  if (!ipv4_stack_started() || !fib_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev d("tnr%d", 79, "10.231.79.1", 24);
  ASSERT_TRUE(d.dev);
  const tun_attrs t = {0x0102030405060708ull, A("192.0.2.9"), A("10.231.79.1"), 9, 0x10, cpu_to_be16(0x2000)};
  ASSERT_TRUE(route_msg(RTM_NEWROUTE, d.dev->ifindex, t) == 0);

  // The output route holds the endpoint, to be sent with.
  flow4 fl4 = {};
  fl4.daddr = A("10.231.78.5");
  ip_dst *rt = ip_route_output_key(&init_net, &fl4);
  ASSERT_TRUE(!IS_ERR_OR_NULL(rt));
  lwtunnel_state *lws = rt->dst.lwtstate;
  ASSERT_TRUE(lws != nullptr);
  EXPECT_EQ(lws->type, LWTUNNEL_ENCAP_IP);
  const ip_tunnel_info *info = lwt_tun_info(lws);
  EXPECT_EQ(info->key.tun_id, t.id);
  EXPECT_EQ(info->key.u.ipv4.dst.raw, t.dst.raw);
  EXPECT_EQ(info->key.u.ipv4.src.raw, t.src.raw);
  EXPECT_EQ(info->key.ttl, 9);
  EXPECT_EQ(info->key.tos, 0x10);
  EXPECT_EQ(be16_to_cpu(info->key.tun_flags), 0x2000);
  EXPECT_EQ(info->mode, IP_TUNNEL_INFO_TX);
  EXPECT_EQ(info->options_len, 0);
  dst_release(&rt->dst);

  // Dumped back: the nest in the fill order, 52 bytes of attributes.
  fib_result res;
  {
    rcu_read_guard g;
    ASSERT_TRUE(fib_lookup_flow(&init_net, &fl4, &res, 0) == 0);
    skbuff *msg = alloc_skb(1024, GFP_ATOMIC);
    ASSERT_TRUE(msg);
    EXPECT_EQ(fib_route_fill_msg(msg, 0, 0, RTM_NEWROUTE, RT_TABLE_MAIN, res.type, A("10.231.78.0"), 24, 0, res.fi,
                                 0),
              0);
    nlmsghdr *nlh = (nlmsghdr *)msg->data;
    netlink_attr *encap = nla_find((netlink_attr *)nlmsg_attrdata(nlh, sizeof(rtmsg)),
                                   nlmsg_attrlen(nlh, sizeof(rtmsg)), RTA_ENCAP);
    netlink_attr *type = nla_find((netlink_attr *)nlmsg_attrdata(nlh, sizeof(rtmsg)),
                                  nlmsg_attrlen(nlh, sizeof(rtmsg)), RTA_ENCAP_TYPE);
    ASSERT_TRUE(encap && type);
    EXPECT_EQ(nla_get_u16(type), LWTUNNEL_ENCAP_IP);
    EXPECT_EQ(nla_len(encap), 52);
    static const int order[] = {LWTUNNEL_IP_ID,  LWTUNNEL_IP_DST, LWTUNNEL_IP_SRC,
                                LWTUNNEL_IP_TOS, LWTUNNEL_IP_TTL, LWTUNNEL_IP_FLAGS};
    netlink_attr *a;
    int rem, i = 0;
    nla_for_each_attr(a, (netlink_attr *)nla_data(encap), nla_len(encap), rem) {
      if (i < 6 && nla_type(a) != order[i]) selftest_fail(__st, __FILE__, __LINE__, "attribute", nla_type(a), order[i]);
      i++;
    }
    EXPECT_EQ(i, 6);
    EXPECT_EQ(lwtunnel_get_encap_size(res.fi->fib_nh[0].nh_lwtstate), 56);
    kfree_skb(msg);
  }

  // Deleting names the endpoint too: another one matches nothing.
  tun_attrs other = t;
  other.ttl = 10;
  EXPECT_EQ(route_msg(RTM_DELROUTE, d.dev->ifindex, other), -ESRCH);
  EXPECT_EQ(route_msg(RTM_DELROUTE, d.dev->ifindex, t), 0);

  // The IP6 kind: 16-byte addresses, the IPv6 mode bit, 76 bytes.
  skbuff *cfg = alloc_skb(256, GFP_KERNEL);
  ASSERT_TRUE(cfg);
  netlink_attr *nest = nla_nest_start(cfg, RTA_ENCAP);
  u8 a6[16];
  for (unsigned k = 0; k < 16; k++) a6[k] = (u8)(0x20 + k);
  (void)nla_put_u64(cfg, LWTUNNEL_IP_ID, 5);
  (void)nla_put(cfg, LWTUNNEL_IP_DST, 16, a6);
  (void)nla_put_u8(cfg, LWTUNNEL_IP_TTL, 3);
  nla_nest_end(cfg, nest);
  lwtunnel_state *s6 = nullptr;
  {
    rtnl_guard lock;
    ASSERT_TRUE(lwtunnel_build_state(nullptr, LWTUNNEL_ENCAP_IP6, nest, 2, nullptr, &s6) == 0);
  }
  const ip_tunnel_info *i6 = lwt_tun_info(s6);
  EXPECT_EQ(i6->mode, IP_TUNNEL_INFO_TX | IP_TUNNEL_INFO_IPV6);
  EXPECT_EQ(memcmp(i6->key.u.ipv6.dst, a6, 16), 0);
  EXPECT_EQ(i6->key.ttl, 3);
  EXPECT_EQ(lwtunnel_get_encap_size(s6), 80);
  // A short address is refused.
  skbuff *bad = alloc_skb(128, GFP_KERNEL);
  ASSERT_TRUE(bad);
  netlink_attr *bn = nla_nest_start(bad, RTA_ENCAP);
  (void)nla_put(bad, LWTUNNEL_IP_DST, 4, a6);
  nla_nest_end(bad, bn);
  lwtunnel_state *sb = nullptr;
  EXPECT_EQ(lwtunnel_build_state(nullptr, LWTUNNEL_ENCAP_IP6, bn, 2, nullptr, &sb), -ERANGE);
  EXPECT_TRUE(lwtunnel_cmp_encap(s6, s6) == 0);
  lwtstate_put(s6);
  kfree_skb(bad);
  kfree_skb(cfg);
}

// ---------------------------------------------------------------------------
// GRE segmentation.

namespace {

constexpr unsigned HEADROOM = 64;

u8 pat(unsigned i) { return (u8)(i * 7 + 3); }

bool gre_offload_ready() { return inet_offload_get(IPPROTO_GRE) && inet_offload_get(6); }

// A GRE-in-IPv4 TCP super-packet as a tunnel driver leaves it: a zero
// Ethernet header, `hdr` (outer IPv4, GRE, inner IPv4, TCP), the payload.
skbuff *gre_super(const u8 *hdr, unsigned hlen, unsigned ghl) {
  skbuff *skb = alloc_skb(HEADROOM + NET_IP_ALIGN + ETH_HLEN + hlen + ofx_gre_tcp_len, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, HEADROOM + NET_IP_ALIGN);
  u8 *eth = skb_put(skb, ETH_HLEN);
  memset(eth, 0, ETH_HLEN);
  eth[12] = 0x08;
  memcpy(skb_put(skb, hlen), hdr, hlen);
  u8 *p = skb_put(skb, ofx_gre_tcp_len);
  for (unsigned i = 0; i < ofx_gre_tcp_len; i++) p[i] = pat(i);
  skb->protocol = cpu_to_be16(ETH_P_IP);
  skb_reset_mac_header(skb);
  skb->mac_len = ETH_HLEN;
  skb_set_network_header(skb, ETH_HLEN);
  skb_set_transport_header(skb, (int)(ETH_HLEN + 20));
  skb->encapsulation = 1;
  skb->inner_mac_header = (u16)(skb->transport_header + ghl);
  skb->inner_network_header = skb->inner_mac_header;
  skb->inner_transport_header = (u16)(skb->inner_network_header + 20);
  // As TCP output leaves it: the inner pseudo-header sum in the field.
  const iphdr *in = (const iphdr *)(skb->head + skb->inner_network_header);
  tcphdr *th = (tcphdr *)(skb->head + skb->inner_transport_header);
  th->check = cpu_to_be16((u16)~csum_tcpudp_magic(in->saddr.raw, in->daddr.raw, 20 + ofx_gre_tcp_len, 6, 0));
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum_start = skb->inner_transport_header;
  skb->csum_offset = 16;
  skb_shinfo(skb)->gso_size = ofx_gre_mss;
  return skb;
}

unsigned count_list(skbuff *s) {
  unsigned n = 0;
  for (; s; s = s->next) n++;
  return n;
}

}  // namespace

SELFTEST(gre_offload, segments_carry_their_headers_and_sums) {
  if (!gre_offload_ready()) SELFTEST_SKIP("the IPv4 offloads are not registered");
  struct {
    const char *what;
    const u8 *super;
    const u8 *const *segs;
    unsigned nsegs, ghl;
    u16 type;
  } cases[] = {
      {"GRE checksum", ofx_gre_csum_super, ofx_gre_csum_segs, ofx_gre_csum_segs_count, 8, SKB_GSO_GRE_CSUM},
      {"GRE key", ofx_gre_key_super, ofx_gre_key_segs, ofx_gre_key_segs_count, 8, SKB_GSO_GRE},
  };
  for (auto &c : cases) {
    unsigned hlen = 20 + c.ghl + 40;
    skbuff *skb = gre_super(c.super, hlen, c.ghl);
    ASSERT_TRUE(skb);
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4 | c.type;
    skbuff *segs = __skb_gso_segment(skb, 0, true);
    ASSERT_TRUE(!IS_ERR_OR_NULL(segs));
    EXPECT_EQ(count_list(segs), c.nsegs);
    unsigned i = 0, off = 0;
    for (skbuff *s = segs; s && i < c.nsegs; s = s->next, i++) {
      unsigned plen = i + 1 < c.nsegs ? ofx_gre_mss : ofx_gre_tcp_len - off;
      EXPECT_EQ(s->len, ETH_HLEN + hlen + plen);
      // Outer and inner identification, lengths, the GRE checksum, the
      // sequence, flags and TCP checksum as scapy has them.
      u8 hdr[80];
      ASSERT_TRUE(skb_copy_bits(s, ETH_HLEN, hdr, (int)hlen) == 0);
      for (unsigned k = 0; k < hlen; k++)
        if (hdr[k] != c.segs[i][k]) {
          selftest_fail(__st, __FILE__, __LINE__, c.what, k << 8 | hdr[k], k << 8 | c.segs[i][k]);
          break;
        }
      bool payload_ok = true;
      for (unsigned k = 0; k < plen; k++) {
        u8 b;
        if (skb_copy_bits(s, (int)(ETH_HLEN + hlen + k), &b, 1) || b != pat(off + k)) payload_ok = false;
      }
      EXPECT_TRUE(payload_ok);
      EXPECT_EQ(s->encapsulation, 1);
      EXPECT_EQ(s->network_header, (u16)(s->mac_header + ETH_HLEN));
      EXPECT_EQ(s->transport_header, (u16)(s->network_header + 20));
      EXPECT_EQ(s->inner_network_header, (u16)(s->transport_header + c.ghl));
      EXPECT_EQ(be16_to_cpu(s->protocol), ETH_P_IP);
      off += plen;
    }
    kfree_skb_list(segs);
    kfree_skb(skb);
  }

  // Refused: a kind GRE cannot carry, and a packet not marked encapsulated.
  for (int k = 0; k < 2; k++) {
    skbuff *skb = gre_super(ofx_gre_key_super, 68, 8);
    ASSERT_TRUE(skb);
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4 | SKB_GSO_GRE | (k == 0 ? SKB_GSO_FCOE : 0);
    if (k == 1) skb->encapsulation = 0;
    skbuff *segs = __skb_gso_segment(skb, 0, true);
    EXPECT_TRUE(IS_ERR(segs));
    if (IS_ERR(segs)) EXPECT_EQ(PTR_ERR(segs), (long)-EINVAL);
    kfree_skb(skb);
  }
}

// ---------------------------------------------------------------------------
// GRE receive coalescing, driven through the IPv4 packet offload as a
// device's poll would.

namespace {

struct gre_gro {
  skbuff *held = nullptr;
  skbuff *out[8] = {};
  unsigned nout = 0, merged = 0;

  void deliver(skbuff *skb) {
    if (nout < 8)
      out[nout++] = skb;
    else
      kfree_skb(skb);
  }
  void feed(const char *name) {
    skbuff *skb = nullptr;
    for (auto &f : offload_fixtures)
      if (selftest_streq(f.name, name)) {
        skb = alloc_skb(HEADROOM + f.len, GFP_KERNEL);
        if (!skb) return;
        skb_reserve(skb, HEADROOM);
        memcpy(skb_put(skb, f.len), f.bytes, f.len);
      }
    if (!skb) return;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    memset(skb->control_block, 0, sizeof(skb->control_block));
    GRO_CB(skb)->count = 1;
    for (skbuff *p = held; p; p = p->next) {
      GRO_CB(p)->same_flow = 1;
      GRO_CB(p)->flush = 0;
    }
    skbuff **pp = ipv4_gro_receive(&held, skb);
    if (pp) {
      skbuff *p = *pp;
      *pp = p->next;
      p->next = nullptr;
      (void)ipv4_gro_complete(p, 0);
      deliver(p);
    }
    gro_control_block *cb = GRO_CB(skb);
    if (cb->same_flow) {
      merged++;
      if (cb->free == GRO_FREE_STOLEN_HEAD)
        kfree_skb_partial(skb, true);
      else if (cb->free == GRO_FREE)
        kfree_skb(skb);
      return;
    }
    if (cb->flush) {
      deliver(skb);
      return;
    }
    skb_shinfo(skb)->gso_size = (u16)skb_gro_len(skb);
    skb->next = held;
    held = skb;
  }
  unsigned held_count() const {
    unsigned n = 0;
    for (skbuff *p = held; p; p = p->next) n++;
    return n;
  }
  ~gre_gro() {
    while (held) {
      skbuff *p = held;
      held = p->next;
      p->next = nullptr;
      kfree_skb(p);
    }
    for (unsigned i = 0; i < nout; i++) kfree_skb(out[i]);
  }
};

}  // namespace

SELFTEST(gre_offload, receive_merges_one_flow_of_one_key) {
  if (!gre_offload_ready()) SELFTEST_SKIP("the IPv4 offloads are not registered");
  {
    gre_gro g;
    g.feed("gre_a1");
    g.feed("gre_a2");
    EXPECT_EQ(g.merged, 1u);
    EXPECT_EQ(g.held_count(), 1u);
    g.feed("gre_a3_psh");
    EXPECT_EQ(g.merged, 2u);
    ASSERT_TRUE(g.nout == 1);
    skbuff *p = g.out[0];
    // (the network header is the inner one now)
    const iphdr *o = (const iphdr *)p->data;
    const iphdr *in = (const iphdr *)(p->data + 28);
    EXPECT_EQ(p->len, 28u + 40 + 250);
    EXPECT_EQ(be16_to_cpu(o->tot_len), p->len);
    EXPECT_EQ(be16_to_cpu(in->tot_len), p->len - 28);
    EXPECT_TRUE(ipv4_header_ok(o) && ipv4_header_ok(in));
    EXPECT_EQ(skb_shinfo(p)->gso_segs, 3);
    EXPECT_EQ(skb_shinfo(p)->gso_type, SKB_GSO_GRE | SKB_GSO_TCPV4);
    EXPECT_EQ(p->encapsulation, 1);
    EXPECT_EQ(p->inner_mac_header, (u16)(skb_headroom(p) + 28));
    EXPECT_EQ(p->network_header, p->inner_mac_header);
  }
  // A held packet and a newcomer that must stay apart: whether the
  // newcomer is delivered as it is (else it is held beside the first).
  struct {
    const char *first, *second;
    bool delivered;
  } apart[] = {
      {"gre_a1", "gre_seq", true},     // sequence numbers are never merged
      {"gre_a1", "gre_key8", false},   // another key is another flow
      {"gre_a1", "gre_nokey", false},  // so are other flags
      {"gre_c1", "gre_c2_bad", true},  // a bad GRE checksum
  };
  for (auto &c : apart) {
    gre_gro g;
    g.feed(c.first);
    g.feed(c.second);
    if (g.merged || (g.nout == 1) != c.delivered || g.held_count() != (c.delivered ? 1u : 2u))
      selftest_fail_str(__st, __FILE__, __LINE__, "kept apart", c.second, "");
  }
  // With a good GRE checksum, one flow merges.
  gre_gro g;
  g.feed("gre_c1");
  g.feed("gre_c2");
  EXPECT_EQ(g.merged, 1u);
}
