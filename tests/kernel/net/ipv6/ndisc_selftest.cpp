// Neighbour discovery on an Ethernet test device with IPv6 state of its
// own: the multicast mapping per link type, option parsing and link-layer
// options, the table's entry set-up, received solicitations (the checks
// that drop them, the sender learned, proxying), advertisements and router
// solicitations applied to the table, router advertisements setting the
// link's parameters, the bound on the default routers they make, and a
// message sent through a route's output.
#include <veska/arp.h>
#include <veska/checksum.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/icmpv6.h>
#include <veska/addrconf.h>
#include <veska/ip6_route.h>
#include <veska/inet.h>
#include <veska/ipv6.h>
#include <veska/jiffies.h>
#include <veska/mcast6.h>
#include <veska/ndisc.h>
#include <veska/neighbour.h>
#include <veska/route.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "file_text.h"
#include "ipv6_nd_test.h"
#include "netdev_test_dev.h"
#include "sysfs_mount.h"

namespace {

// NS or NA body with an optional link-layer option (len_units 0 makes an
// invalid one).
unsigned nd_message(u8 *buf, u8 type, u8 code, u8 flags, const char *target, u8 opt_type, int len_units = 1) {
  memset(buf, 0, 32);
  buf[0] = type;
  buf[1] = code;
  buf[4] = flags;
  in6_addr t = A6(target);
  memcpy(buf + 8, t.s6_addr, 16);
  if (!opt_type) return 24;
  buf[24] = opt_type;
  buf[25] = (u8)len_units;
  memcpy(buf + 26, peer_mac, 6);
  return 32;
}

int deliver(net_device *dev, const rx_spec &s, const u8 *msg, unsigned len) {
  skbuff *skb = rx_packet(dev, s, msg, len);
  if (!skb) return -ENOMEM;
  return icmpv6_receive(skb);
}

neighbour *entry(net_device *dev, const char *addr) {
  in6_addr k = A6(addr);
  return neigh_lookup(&nd_tbl, &k, dev);
}

void forget(net_device *dev, const char *addr) {
  if (neighbour *n = entry(dev, addr)) {
    (void)neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
    neigh_release(n);
  }
}

// The source's entry: its state, or 0 when there is none.
u8 state_of(net_device *dev, const char *addr, u8 *ha = nullptr) {
  neighbour *n = entry(dev, addr);
  if (!n) return 0;
  u8 st = n->nud_state;
  if (ha) memcpy(ha, n->ha, 6);
  neigh_release(n);
  return st;
}

}  // namespace

SELFTEST(ndisc, multicast_mapping_per_link_type) {
  nd_dev d;
  ASSERT_TRUE(d.dev);
  u8 buf[32];
  in6_addr g = A6("ff02::1:ff00:1");
  ASSERT_TRUE(ndisc_mc_map(&g, buf, d.dev, 0) == 0);
  static const u8 want_eth[6] = {0x33, 0x33, 0xff, 0x00, 0x00, 0x01};
  EXPECT_EQ(memcmp(buf, want_eth, 6), 0);

  u16 saved_type = d.dev->type;
  u8 saved_bc[MAX_ADDR_LEN];
  memcpy(saved_bc, d.dev->broadcast, MAX_ADDR_LEN);
  static const u16 eth_like[] = {ARPHRD_IEEE802, ARPHRD_FDDI};
  for (u16 t : eth_like) {
    d.dev->type = t;
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(ndisc_mc_map(&g, buf, d.dev, 0), 0);
    EXPECT_EQ(memcmp(buf, want_eth, 6), 0);
  }
  d.dev->type = ARPHRD_ARCNET;
  buf[0] = 0x55;
  EXPECT_EQ(ndisc_mc_map(&g, buf, d.dev, 0), 0);
  EXPECT_EQ(buf[0], 0);

  // InfiniBand: the broadcast address's partition bytes and the group's
  // last ten bytes.
  d.dev->type = ARPHRD_INFINIBAND;
  for (int i = 0; i < 20; i++) d.dev->broadcast[i] = (u8)(0xa0 + i);
  in6_addr gi = A6("ff12:601b:ffff:0:0:1:ff00:1");
  EXPECT_EQ(ndisc_mc_map(&gi, buf, d.dev, 0), 0);
  static const u8 want_ib[10] = {0x00, 0xff, 0xff, 0xff, 0xff, (u8)(0x10 | (0xa5 & 0xf)), 0x60, 0x1b, 0xa8, 0xa9};
  EXPECT_EQ(memcmp(buf, want_ib, 10), 0);
  EXPECT_EQ(memcmp(buf + 10, gi.s6_addr + 6, 10), 0);

  // IP-GRE: the device's own broadcast, else an IPv4-mapped address's
  // IPv4 part, else nothing.
  d.dev->type = ARPHRD_IPGRE;
  static const u8 bc4[4] = {10, 1, 2, 3};
  memcpy(d.dev->broadcast, bc4, 4);
  EXPECT_EQ(ndisc_mc_map(&g, buf, d.dev, 0), 0);
  EXPECT_EQ(memcmp(buf, bc4, 4), 0);
  memset(d.dev->broadcast, 0, 4);
  in6_addr m4 = A6("::ffff:192.0.2.7");
  EXPECT_EQ(ndisc_mc_map(&m4, buf, d.dev, 0), 0);
  static const u8 want4[4] = {192, 0, 2, 7};
  EXPECT_EQ(memcmp(buf, want4, 4), 0);
  EXPECT_EQ(ndisc_mc_map(&g, buf, d.dev, 1), -EINVAL);

  // Any other type: its broadcast address when resolving, else refused.
  d.dev->type = 0xfffe;
  memset(d.dev->broadcast, 0xee, 6);
  EXPECT_EQ(ndisc_mc_map(&g, buf, d.dev, 0), -EINVAL);
  EXPECT_EQ(ndisc_mc_map(&g, buf, d.dev, 1), 0);
  EXPECT_EQ(buf[0], 0xee);
  d.dev->type = saved_type;
  memcpy(d.dev->broadcast, saved_bc, MAX_ADDR_LEN);
}

SELFTEST(ndisc, option_parsing_keeps_first_and_last) {
  ndisc_option_set set;
  u8 opts[64] = {};
  // source (1), target (2), prefix (3) twice, RDNSS (25), unknown 0, DNSSL (31), source again.
  const u8 layout[][2] = {{1, 1}, {2, 1}, {3, 1}, {3, 1}, {25, 1}, {0, 1}, {31, 1}, {1, 1}};
  for (int i = 0; i < 8; i++) {
    opts[i * 8] = layout[i][0];
    opts[i * 8 + 1] = layout[i][1];
  }
  ASSERT_TRUE(ndisc_options_parse(opts, 64, &set) == &set);
  EXPECT_TRUE(set.opt[ND_OPTSET_SRC_LL] == (nd_opt_hdr *)opts);
  EXPECT_TRUE(set.opt[ND_OPTSET_TGT_LL] == (nd_opt_hdr *)(opts + 8));
  EXPECT_TRUE(set.opt[ND_OPTSET_PI] == (nd_opt_hdr *)(opts + 16));
  EXPECT_TRUE(set.opt[ND_OPTSET_PI_END] == (nd_opt_hdr *)(opts + 24));
  EXPECT_TRUE(set.opt[ND_OPTSET_USEROPT] == (nd_opt_hdr *)(opts + 32));
  EXPECT_TRUE(set.opt[ND_OPTSET_USEROPT_END] == (nd_opt_hdr *)(opts + 48));
  EXPECT_TRUE(set.opt[ND_OPTSET_MTU] == nullptr);

  struct {
    int len;
    u8 second_len;
    bool valid;
  } cases[] = {
      {16, 1, true},   // two whole options
      {16, 0, false},  // a zero length
      {16, 2, false},  // longer than what is left
      {9, 1, false},   // one byte of a header left over
      {0, 1, true},    // no options at all
  };
  for (auto &c : cases) {
    u8 o[16] = {1, 1, 0, 0, 0, 0, 0, 0, 5, c.second_len};
    EXPECT_EQ(ndisc_options_parse(o, c.len, &set) != nullptr, c.valid);
  }
  EXPECT_TRUE(ndisc_options_parse(nullptr, 8, &set) == nullptr);
  EXPECT_TRUE(ndisc_options_parse(opts, -1, &set) == nullptr);
}

SELFTEST(ndisc, link_layer_options_and_entry_setup) {
  nd_dev d;
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(ndisc_opt_addr_space(d.dev), 8);
  u16 t = d.dev->type;
  u8 alen = d.dev->addr_len;
  d.dev->type = ARPHRD_INFINIBAND;
  d.dev->addr_len = 20;
  EXPECT_EQ(ndisc_opt_addr_space(d.dev), 24);
  d.dev->type = t;
  d.dev->addr_len = alen;

  skbuff *skb = ndisc_alloc_skb(d.dev, 24);
  ASSERT_TRUE(skb);
  EXPECT_TRUE(skb_headroom(skb) >= (int)(ETH_HLEN + 40));
  ndisc_option_put_lladdr(skb, ND_OPT_TARGET_LL_ADDR, d.dev->dev_addr);
  EXPECT_EQ(skb->len, 8u);
  static const u8 want[8] = {2, 1, 0x02, 0, 0, 0, 0, 0x10};
  EXPECT_EQ(memcmp(skb->data, want, 8), 0);
  auto *o = (nd_opt_hdr *)skb->data;
  EXPECT_TRUE(ndisc_opt_addr_data(o, d.dev) == skb->data + 2);
  o->nd_opt_len = 2;
  EXPECT_TRUE(ndisc_opt_addr_data(o, d.dev) == nullptr);
  kfree_skb(skb);

  // Hash and key match as the table uses them.
  u32 rnd[4] = {3, 5, 7, 11};
  in6_addr k = A6("2001:db8::1");
  u32 w[4];
  memcpy(w, &k, 16);
  u32 dv = (u32)(unsigned long)d.dev;
  EXPECT_EQ(ndisc_hash_key(&k, d.dev, rnd), (w[0] ^ dv) * 3 + w[1] * 5 + w[2] * 7 + w[3] * 11);

  // A multicast key maps at once; a unicast one resolves through the
  // cached header.
  in6_addr g = A6("ff02::1:ff00:1");
  neighbour *n = __neigh_create(&nd_tbl, &g, d.dev, true);
  ASSERT_TRUE(!IS_ERR_OR_NULL(n));
  EXPECT_EQ(n->nud_state, NUD_NOARP);
  EXPECT_EQ(n->type, 5);
  EXPECT_EQ(n->ha[0], 0x33);
  EXPECT_EQ(n->ha[5], 0x01);
  EXPECT_TRUE(n->parms == d.idev->nd_parms);
  neigh_release(n);
  n = __neigh_create(&nd_tbl, &k, d.dev, true);
  ASSERT_TRUE(!IS_ERR_OR_NULL(n));
  EXPECT_EQ(n->nud_state, NUD_NONE);
  EXPECT_EQ(n->type, 1);
  EXPECT_TRUE(n->output == neigh_resolve_output);
  neigh_release(n);

  // No IPv6 state: refused.
  net_device *bare = test_netdev_register("ndb%d", true);
  ASSERT_TRUE(bare);
  {
    // Below the IPv6 minimum MTU the device loses its IPv6 state.
    rtnl_guard lock;
    EXPECT_EQ(dev_set_mtu(bare, 1000), 0);
  }
  EXPECT_TRUE(__in6_dev_get(bare) == nullptr);
  EXPECT_TRUE(IS_ERR(__neigh_create(&nd_tbl, &k, bare, true)));
  test_netdev_destroy(bare);
}

SELFTEST(ndisc, solicitations_checked_and_their_sender_learned) {
  nd_dev d;
  ASSERT_TRUE(d.ok());
  // The board forwards and proxies the target at once (no delay), so a
  // well-formed solicitation is taken; every malformed one leaves the
  // table untouched.
  d.idev->cnf.forwarding = 1;
  d.idev->cnf.proxy_ndp = 1;
  NEIGH_VAR_SET(d.idev->nd_parms, NEIGH_VAR_PROXY_DELAY, 0);
  in6_addr target = A6("2001:db8:1::50");
  {
    rtnl_guard lock;
    ASSERT_TRUE(pneigh_lookup(&nd_tbl, dev_net(d.dev), &target, d.dev, 1));
  }
  u8 msg[32];
  struct {
    const char *what;
    u8 hop, code, opt_len;
    const char *src, *dst;
    bool frag;
    u8 want;
  } cases[] = {
      {"hop limit 64", 64, 0, 1, "fe80::ff:fe00:ab", "ff02::1:ff00:50", false, 0},
      {"code 1", 255, 1, 1, "fe80::ff:fe00:ab", "ff02::1:ff00:50", false, 0},
      {"option of length 0", 255, 0, 0, "fe80::ff:fe00:ab", "ff02::1:ff00:50", false, 0},
      {"fragmented", 255, 0, 1, "fe80::ff:fe00:ab", "ff02::1:ff00:50", true, 0},
      {"well formed", 255, 0, 1, "fe80::ff:fe00:ab", "ff02::1:ff00:50", false, NUD_STALE},
  };
  for (auto &c : cases) {
    forget(d.dev, "fe80::ff:fe00:ab");
    unsigned len = nd_message(msg, NDISC_NEIGHBOUR_SOLICITATION, c.code, 0, "2001:db8:1::50", ND_OPT_SOURCE_LL_ADDR,
                              c.opt_len);
    rx_spec s;
    s.src = c.src;
    s.dst = c.dst;
    s.hop = c.hop;
    s.fragmented = c.frag;
    EXPECT_EQ(deliver(d.dev, s, msg, len), 0);
    u8 ha[6] = {};
    u8 st = state_of(d.dev, c.src, ha);
    if (c.want) {
      EXPECT_EQ(st, c.want);
      EXPECT_EQ(memcmp(ha, peer_mac, 6), 0);
    } else {
      EXPECT_TRUE(!(st & NUD_VALID));
    }
  }

  // Duplicate-address probes: to ff02::1, or with a source option, ignored.
  rx_spec dad;
  dad.src = "::";
  dad.dst = "ff02::1";
  unsigned len = nd_message(msg, NDISC_NEIGHBOUR_SOLICITATION, 0, 0, "2001:db8:1::50", 0);
  EXPECT_EQ(deliver(d.dev, dad, msg, len), 0);
  EXPECT_EQ(state_of(d.dev, "::"), 0);

  // A multicast target is never solicited.
  len = nd_message(msg, NDISC_NEIGHBOUR_SOLICITATION, 0, 0, "ff02::1", ND_OPT_SOURCE_LL_ADDR);
  forget(d.dev, "fe80::ff:fe00:ab");
  rx_spec s;
  s.dst = "ff02::1:ff00:1";
  EXPECT_EQ(deliver(d.dev, s, msg, len), 0);
  EXPECT_TRUE(!(state_of(d.dev, "fe80::ff:fe00:ab") & NUD_VALID));

  // Not proxied without forwarding.
  d.idev->cnf.forwarding = 0;
  len = nd_message(msg, NDISC_NEIGHBOUR_SOLICITATION, 0, 0, "2001:db8:1::50", ND_OPT_SOURCE_LL_ADDR);
  s.dst = "ff02::1:ff00:50";
  EXPECT_EQ(deliver(d.dev, s, msg, len), 0);
  EXPECT_TRUE(!(state_of(d.dev, "fe80::ff:fe00:ab") & NUD_VALID));
  {
    rtnl_guard lock;
    EXPECT_EQ(pneigh_remove(&nd_tbl, dev_net(d.dev), &target, d.dev), 0);
  }
}

SELFTEST(ndisc, proxied_solicitation_waits_in_the_proxy_queue) {
  nd_dev d;
  ASSERT_TRUE(d.ok());
  d.idev->cnf.forwarding = 1;
  d.idev->cnf.proxy_ndp = 1;
  NEIGH_VAR_SET(d.idev->nd_parms, NEIGH_VAR_PROXY_DELAY, 80);
  in6_addr target = A6("2001:db8:1::50");
  {
    rtnl_guard lock;
    ASSERT_TRUE(pneigh_lookup(&nd_tbl, dev_net(d.dev), &target, d.dev, 1));
  }
  u8 msg[32];
  unsigned len = nd_message(msg, NDISC_NEIGHBOUR_SOLICITATION, 0, 0, "2001:db8:1::50", ND_OPT_SOURCE_LL_ADDR);
  rx_spec s;
  s.dst = "ff02::1:ff00:50";
  u32 before = skb_queue_len(&nd_tbl.proxy_queue);
  EXPECT_EQ(deliver(d.dev, s, msg, len), 0);
  // Queued for later, the sender not learned yet.
  EXPECT_EQ(skb_queue_len(&nd_tbl.proxy_queue), before + 1);
  EXPECT_TRUE(!(state_of(d.dev, "fe80::ff:fe00:ab") & NUD_VALID));
  // Addressed to this host: answered at once.
  s.packet_class = PACKET_HOST;
  EXPECT_EQ(deliver(d.dev, s, msg, len), 0);
  EXPECT_EQ(skb_queue_len(&nd_tbl.proxy_queue), before + 1);
  EXPECT_EQ(state_of(d.dev, "fe80::ff:fe00:ab"), NUD_STALE);
  {
    rtnl_guard lock;
    EXPECT_EQ(pneigh_remove(&nd_tbl, dev_net(d.dev), &target, d.dev), 0);
  }
}

SELFTEST(ndisc, advertisements_and_router_solicitations_update_the_table) {
  nd_dev d;
  ASSERT_TRUE(d.ok());
  in6_addr peer = A6("fe80::ff:fe00:ab");
  neighbour *n = __neigh_create(&nd_tbl, &peer, d.dev, true);
  ASSERT_TRUE(!IS_ERR_OR_NULL(n));
  u8 msg[32];
  rx_spec s;
  s.dst = "fe80::ff:fe00:10";
  s.packet_class = PACKET_HOST;

  // Solicited, with router and override: reachable, a router, its address.
  unsigned len = nd_message(msg, NDISC_NEIGHBOUR_ADVERTISEMENT, 0, ND_NA_SOLICITED | ND_NA_OVERRIDE | ND_NA_ROUTER,
                            "fe80::ff:fe00:ab", ND_OPT_TARGET_LL_ADDR);
  EXPECT_EQ(deliver(d.dev, s, msg, len), 0);
  EXPECT_EQ(n->nud_state, NUD_REACHABLE);
  EXPECT_TRUE(n->flags & NTF_ROUTER);
  EXPECT_EQ(memcmp(n->ha, peer_mac, 6), 0);

  // Solicited but sent to all nodes: ignored.
  s.dst = "ff02::1";
  len = nd_message(msg, NDISC_NEIGHBOUR_ADVERTISEMENT, 0, ND_NA_SOLICITED | ND_NA_OVERRIDE, "fe80::ff:fe00:ab",
                   ND_OPT_TARGET_LL_ADDR);
  EXPECT_EQ(deliver(d.dev, s, msg, len), 0);
  EXPECT_TRUE(n->flags & NTF_ROUTER);
  // Unsolicited, a new address, without the router flag: stale and no
  // longer a router.
  len = nd_message(msg, NDISC_NEIGHBOUR_ADVERTISEMENT, 0, ND_NA_OVERRIDE, "fe80::ff:fe00:ab", ND_OPT_TARGET_LL_ADDR);
  msg[31] = 0xac;
  EXPECT_EQ(deliver(d.dev, s, msg, len), 0);
  EXPECT_EQ(n->nud_state, NUD_STALE);
  EXPECT_EQ(n->ha[5], 0xac);
  EXPECT_TRUE(!(n->flags & NTF_ROUTER));
  neigh_release(n);

  // Router solicitations: ignored by a host, learned by a router.
  forget(d.dev, "fe80::ff:fe00:cd");
  u8 rs[16] = {NDISC_ROUTER_SOLICITATION, 0, 0, 0, 0, 0, 0, 0, ND_OPT_SOURCE_LL_ADDR, 1};
  memcpy(rs + 10, peer_mac, 6);
  rx_spec r;
  r.src = "fe80::ff:fe00:cd";
  r.dst = "ff02::2";
  EXPECT_EQ(deliver(d.dev, r, rs, 16), 0);
  EXPECT_TRUE(!(state_of(d.dev, "fe80::ff:fe00:cd") & NUD_VALID));
  d.idev->cnf.forwarding = 1;
  EXPECT_EQ(deliver(d.dev, r, rs, 16), 0);
  EXPECT_EQ(state_of(d.dev, "fe80::ff:fe00:cd"), NUD_STALE);
  // An option of the wrong length for Ethernet drops it.
  forget(d.dev, "fe80::ff:fe00:cd");
  u8 rs_bad[24] = {NDISC_ROUTER_SOLICITATION, 0, 0, 0, 0, 0, 0, 0, ND_OPT_SOURCE_LL_ADDR, 2};
  EXPECT_EQ(deliver(d.dev, r, rs_bad, 24), 0);
  EXPECT_TRUE(!(state_of(d.dev, "fe80::ff:fe00:cd") & NUD_VALID));
}

namespace {

// A router advertisement: hop limit, flags, lifetime, reachable and
// retransmit times, then options.
unsigned ra_message(u8 *buf, u8 hop, u16 lifetime, u32 reachable, u32 retrans, u32 mtu, int sllao_units) {
  memset(buf, 0, 48);
  buf[0] = NDISC_ROUTER_ADVERTISEMENT;
  buf[4] = hop;
  put_unaligned_be16(lifetime, buf + 6);
  put_unaligned_be32(reachable, buf + 8);
  put_unaligned_be32(retrans, buf + 12);
  unsigned len = 16;
  if (mtu) {
    buf[len] = ND_OPT_MTU;
    buf[len + 1] = 1;
    put_unaligned_be32(mtu, buf + len + 4);
    len += 8;
  }
  if (sllao_units) {
    buf[len] = ND_OPT_SOURCE_LL_ADDR;
    buf[len + 1] = (u8)sllao_units;
    memcpy(buf + len + 2, peer_mac, 6);
    len += 8 * (unsigned)sllao_units;
  }
  return len;
}

}  // namespace

SELFTEST(ndisc, router_advertisements_set_the_link_parameters) {
  nd_dev d;
  ASSERT_TRUE(d.ok());
  neigh_parms *p = d.idev->nd_parms;
  u8 ra[48];
  rx_spec s;
  s.src = "fe80::ff:fe00:1";
  s.dst = "ff02::1";

  struct {
    u32 reachable;
    int base, stale;
  } times[] = {
      {5, 10, 30},
      {30000, 3000, 9000},
      {4294967295u, 429496729, 3 * 429496729},
  };
  for (auto &t : times) {
    unsigned len = ra_message(ra, 0, 0, t.reachable, 2000, 0, 1);
    EXPECT_EQ(deliver(d.dev, s, ra, len), 0);
    EXPECT_EQ(NEIGH_VAR(p, NEIGH_VAR_BASE_REACHABLE_TIME), t.base);
    EXPECT_EQ(NEIGH_VAR(p, NEIGH_VAR_GC_STALETIME), t.stale);
    EXPECT_EQ(NEIGH_VAR(p, NEIGH_VAR_RETRANS_TIME), 200);
  }
  EXPECT_EQ(state_of(d.dev, "fe80::ff:fe00:1"), NUD_STALE);
  neighbour *n = entry(d.dev, "fe80::ff:fe00:1");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->flags & NTF_ROUTER);
  neigh_release(n);

  // Hop limits: 0, or below the minimum, leave it.
  struct {
    u8 hop;
    int min, want;
  } hops[] = {{0, 1, 64}, {32, 64, 64}, {200, 1, 200}};
  for (auto &h : hops) {
    d.idev->cnf.hop_limit = 64;
    d.idev->cnf.accept_ra_min_hop_limit = h.min;
    unsigned len = ra_message(ra, h.hop, 0, 0, 0, 0, 0);
    EXPECT_EQ(deliver(d.dev, s, ra, len), 0);
    EXPECT_EQ(d.idev->cnf.hop_limit, h.want);
  }
  d.idev->cnf.accept_ra_min_hop_limit = 1;

  // MTU: below the minimum or above the device's ignored.
  static const u32 ignored_mtus[] = {1200, 1600};
  for (u32 m : ignored_mtus) {
    unsigned len = ra_message(ra, 0, 0, 0, 0, m, 0);
    EXPECT_EQ(deliver(d.dev, s, ra, len), 0);
    EXPECT_EQ(d.idev->cnf.mtu, 1500);
  }
  unsigned len = ra_message(ra, 0, 0, 0, 0, 1400, 0);
  EXPECT_EQ(deliver(d.dev, s, ra, len), 0);
  EXPECT_EQ(d.idev->cnf.mtu, 1400);

  // A global source is ignored; so is everything but the neighbour while
  // forwarding with accept_ra 1.
  d.idev->cnf.hop_limit = 64;
  rx_spec g = s;
  g.src = "2001:db8:1::9";
  len = ra_message(ra, 99, 0, 0, 0, 0, 0);
  EXPECT_EQ(deliver(d.dev, g, ra, len), 0);
  EXPECT_EQ(d.idev->cnf.hop_limit, 64);
  d.idev->cnf.forwarding = 1;
  forget(d.dev, "fe80::ff:fe00:1");
  len = ra_message(ra, 99, 0, 0, 0, 0, 1);
  EXPECT_EQ(deliver(d.dev, s, ra, len), 0);
  EXPECT_EQ(d.idev->cnf.hop_limit, 64);
  EXPECT_EQ(state_of(d.dev, "fe80::ff:fe00:1"), NUD_STALE);
  d.idev->cnf.accept_ra = 2;
  EXPECT_EQ(deliver(d.dev, s, ra, len), 0);
  EXPECT_EQ(d.idev->cnf.hop_limit, 99);
  d.idev->cnf.forwarding = 0;
  d.idev->cnf.accept_ra = 1;

  // A source option of the wrong length: the link parameters still apply,
  // the neighbour is left alone.
  forget(d.dev, "fe80::ff:fe00:1");
  len = ra_message(ra, 0, 0, 7000, 0, 0, 2);
  EXPECT_EQ(deliver(d.dev, s, ra, len), 0);
  EXPECT_EQ(NEIGH_VAR(p, NEIGH_VAR_BASE_REACHABLE_TIME), 700);
  EXPECT_TRUE(!(state_of(d.dev, "fe80::ff:fe00:1") & NUD_VALID));
}

// Any sender on the link can claim to be a router: a device keeps 32
// learnt default routers, a new one past that gets no route and no
// neighbour entry (the rest of its advertisement still counts), a known
// one still refreshes or withdraws its route, and the room a withdrawn one
// leaves goes to the next.
SELFTEST(ndisc, default_routers_are_bounded_per_device) {
  nd_dev d;
  ASSERT_TRUE(d.ok());
  constexpr unsigned BOUND = 32, SENDERS = 40;
  char name[SENDERS + 2][24];
  for (unsigned n = 1; n <= SENDERS + 1; n++) snprintf(name[n], sizeof name[n], "fe80::1:%x", n);
  auto advertise = [&](unsigned n, u16 lifetime) {
    u8 ra[48];
    rx_spec s;
    s.src = name[n];
    s.dst = "ff02::1";
    return deliver(d.dev, s, ra, ra_message(ra, 0, lifetime, 0, 0, 0, 1));
  };
  auto router = [&](unsigned n) {
    in6_addr a = A6(name[n]);
    ip6_dst *rt = ip6_default_router_find(&a, d.dev);
    if (rt) dst_release(&rt->dst);
    return rt != nullptr;
  };
  for (unsigned n = 1; n <= SENDERS; n++) {
    EXPECT_EQ(advertise(n, 1800), 0);
    EXPECT_EQ(d.idev->ra_default_routers, n < BOUND ? n : BOUND);
  }
  EXPECT_TRUE(router(1) && router(BOUND));
  EXPECT_TRUE(!router(BOUND + 1) && !router(SENDERS));
  // Past the bound the rest of a new router's advertisement still counts.
  {
    u8 ra[48];
    rx_spec s;
    s.src = name[SENDERS];
    s.dst = "ff02::1";
    EXPECT_TRUE(d.idev->cnf.hop_limit != 77 && d.idev->cnf.mtu != 1400);
    EXPECT_EQ(deliver(d.dev, s, ra, ra_message(ra, 77, 1800, 0, 0, 1400, 1)), 0);
    EXPECT_EQ(d.idev->cnf.hop_limit, 77);
    EXPECT_EQ(d.idev->cnf.mtu, 1400);
    EXPECT_TRUE(!router(SENDERS));
    EXPECT_EQ(d.idev->ra_default_routers, BOUND);
  }
  neighbour *ignored = entry(d.dev, name[SENDERS]);
  EXPECT_TRUE(!ignored);
  if (ignored) neigh_release(ignored);

  // A known router's repeat is taken at the bound; its lifetime 0 frees a
  // place for the next new one.
  EXPECT_EQ(advertise(BOUND, 1800), 0);
  EXPECT_EQ(d.idev->ra_default_routers, BOUND);
  EXPECT_EQ(advertise(1, 0), 0);
  EXPECT_TRUE(!router(1));
  EXPECT_EQ(d.idev->ra_default_routers, BOUND - 1);
  EXPECT_EQ(advertise(SENDERS + 1, 1800), 0);
  EXPECT_TRUE(router(SENDERS + 1));
  EXPECT_EQ(d.idev->ra_default_routers, BOUND);

  for (unsigned n = 2; n <= SENDERS + 1; n++) (void)advertise(n, 0);
  EXPECT_EQ(d.idev->ra_default_routers, 0);
}

namespace {

skbuff *captured;
int capture_output(net_namespace *, sock *, skbuff *skb) {
  if (captured) kfree_skb(captured);
  captured = skb;
  return 0;
}

}  // namespace

SELFTEST(ndisc, messages_leave_with_hop_limit_255_and_their_checksum) {
  nd_dev d;
  ASSERT_TRUE(d.ok());
  // A route of our own whose output keeps the packet.
  static dst_entry route;
  memset(&route, 0, sizeof(route));
  route.dev = d.dev;
  route.output = capture_output;
  route.__refcnt = 1000;
  skbuff *skb = ndisc_alloc_skb(d.dev, (int)sizeof(nd_msg));
  ASSERT_TRUE(skb);
  auto *msg = (nd_msg *)skb_put(skb, sizeof(nd_msg));
  memset(msg, 0, sizeof(*msg));
  msg->type = NDISC_NEIGHBOUR_ADVERTISEMENT;
  msg->flags[0] = ND_NA_SOLICITED | ND_NA_OVERRIDE;
  msg->target = A6("2001:db8:1::1");
  ndisc_option_put_lladdr(skb, ND_OPT_TARGET_LL_ADDR, d.dev->dev_addr);
  dst_hold(&route);
  skb_dst_set(skb, &route);
  in6_addr src = A6("2001:db8:1::1"), dst = A6("fe80::ff:fe00:ab");
  captured = nullptr;
  ndisc_transmit(skb, &dst, &src);
  ASSERT_TRUE(captured);
  const ipv6hdr *h = ipv6_hdr(captured);
  EXPECT_EQ(h->hop_limit, 255);
  EXPECT_EQ(h->nexthdr, NEXTHDR_ICMP);
  EXPECT_EQ(be16_to_cpu(h->payload_len), 32);
  EXPECT_TRUE(ipv6_addr_equal(&h->saddr, &src) && ipv6_addr_equal(&h->daddr, &dst));
  const u8 *icmp = (const u8 *)(h + 1);
  EXPECT_EQ(csum_ipv6_magic(src.s6_addr, dst.s6_addr, 32, NEXTHDR_ICMP, csum_partial(icmp, 32, 0)), 0);
  EXPECT_EQ(icmp[24], ND_OPT_TARGET_LL_ADDR);
  kfree_skb(captured);
  captured = nullptr;
}

SELFTEST(ndisc, neighbour_settings_and_their_handler) {
  ASSERT_TRUE(procfs_mount_once() == 0);
  kernel_buffers kb;
  char buf[40];
  struct {
    const char *entry, *want;
  } defaults[] = {
      {"mcast_solicit", "3\n"},          {"ucast_solicit", "3\n"},  {"app_solicit", "0\n"},
      {"retrans_time_ms", "1000\n"},     {"base_reachable_time_ms", "30000\n"},
      {"delay_first_probe_time", "5\n"}, {"gc_stale_time", "60\n"}, {"unres_qlen_bytes", "65536\n"},
      {"proxy_qlen", "64\n"},
  };
  char path[80];
  for (auto &c : defaults) {
    snprintf(path, sizeof path, "/proc/sys/net/ipv6/neigh/default/%s", c.entry);
    EXPECT_STREQ(file_text(path, buf, sizeof buf), c.want);
  }
  // The deprecated entry, read twice by one process: one warning (the boot
  // test counts it).
  EXPECT_STREQ(file_text("/proc/sys/net/ipv6/neigh/default/retrans_time", buf, sizeof buf), "100\n");
  EXPECT_STREQ(file_text("/proc/sys/net/ipv6/neigh/default/retrans_time", buf, sizeof buf), "100\n");

  // A device's directory (the address configuration made it with the
  // device's IPv6 state): a new base time re-draws its reachable time and
  // marks the change.
  nd_dev d;
  ASSERT_TRUE(d.ok());
  d.idev->tstamp = 0;
  snprintf(path, sizeof path, "/proc/sys/net/ipv6/neigh/%s/base_reachable_time_ms", d.dev->name);
  EXPECT_EQ(file_put(path, "10000"), 5);
  EXPECT_EQ(NEIGH_VAR(d.idev->nd_parms, NEIGH_VAR_BASE_REACHABLE_TIME), 1000);
  int rt = d.idev->nd_parms->reachable_time;
  EXPECT_TRUE(rt >= 500 && rt < 1500);
  EXPECT_TRUE(d.idev->tstamp != 0);
  snprintf(path, sizeof path, "/proc/sys/net/ipv6/neigh/%s/retrans_time_ms", d.dev->name);
  EXPECT_EQ(file_put(path, "2000"), 4);
  EXPECT_EQ(NEIGH_VAR(d.idev->nd_parms, NEIGH_VAR_RETRANS_TIME), 200);
}

SELFTEST(ndisc, address_change_advertises_every_address) {
  nd_dev d;
  ASSERT_TRUE(d.ok());
  const in6_addr addrs[2] = {A6("fe80::ff:fe00:10"), A6("2001:db8:1::1")};
  {
    rtnl_guard lock;
    inet6_address_add_static(d.idev, &addrs[0], 64, IFA_LINK);
    inet6_address_add_static(d.idev, &addrs[1], 64, IFA_GLOBAL);
  }
  const in6_addr all = A6("ff02::1");
  struct {
    int notify, forwarding;
    u8 mac_last;
    int want;       // advertisements
    u8 want_flags;  // override, and router while forwarding
  } cases[] = {
      {0, 0, 0x21, 0, 0},
      {1, 0, 0x22, 2, ND_NA_OVERRIDE},
      {1, 1, 0x23, 2, ND_NA_OVERRIDE | ND_NA_ROUTER},
  };
  for (auto &c : cases) {
    d.idev->cnf.ndisc_notify = c.notify;
    d.idev->cnf.forwarding = c.forwarding;
    test_netdev_sent_free(d.dev);
    sockaddr sa = {};
    sa.sa_family = ARPHRD_ETHER;
    u8 mac[6] = {0x02, 0, 0, 0, 0, c.mac_last};
    memcpy(sa.sa_data, mac, 6);
    {
      rtnl_guard lock;
      ASSERT_TRUE(dev_set_mac_address(d.dev, &sa) == 0);
    }
    test_netdev_priv *p = test_priv(d.dev);
    int found = 0;
    bool seen[2] = {};
    for (int i = 0; i < p->nsent; i++) {
      const u8 *f = p->sent[i]->data;
      const auto *h = (const ipv6hdr *)(f + ETH_HLEN);
      const u8 *m = f + ETH_HLEN + 40;
      if (p->sent[i]->len < ETH_HLEN + 40 + 24 || h->nexthdr != NEXTHDR_ICMP || m[0] != NDISC_NEIGHBOUR_ADVERTISEMENT)
        continue;
      found++;
      // To all nodes from the new address, S clear, the target option naming it.
      EXPECT_TRUE(ipv6_addr_equal(&h->daddr, &all));
      EXPECT_EQ(memcmp(f + 6, mac, 6), 0);
      EXPECT_EQ(h->hop_limit, 255);
      EXPECT_EQ(m[4], c.want_flags);
      in6_addr target;
      memcpy(&target, m + 8, 16);
      for (int k = 0; k < 2; k++)
        if (ipv6_addr_equal(&target, &addrs[k])) seen[k] = true;
      EXPECT_TRUE(ipv6_addr_equal(&h->saddr, &target));
      ASSERT_TRUE(p->sent[i]->len >= ETH_HLEN + 40 + 32u);
      static const u8 opt_head[2] = {ND_OPT_TARGET_LL_ADDR, 1};
      EXPECT_EQ(memcmp(m + 24, opt_head, 2), 0);
      EXPECT_EQ(memcmp(m + 26, mac, 6), 0);
    }
    EXPECT_EQ(found, c.want);
    EXPECT_EQ(seen[0] && seen[1], c.want == 2);
  }
  test_netdev_sent_free(d.dev);
}
