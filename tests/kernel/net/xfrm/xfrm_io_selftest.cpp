// The IPsec packet path below the wire: the family registries, IPv4 flow
// decoding and protocol handlers, security paths, output lookups (passing,
// blocking, blackhole and queueing routes, ICMP-error lookups), bundles
// built from test transformation types, the receive loop over nested
// headers, the output pop at the end of a bundle, and the inbound check.
#include <veska/errno.h>
#include <veska/ip.h>
#include <veska/ip_fib.h>
#include <veska/ip_options.h>
#include <veska/jiffies.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/printk.h>
#include <veska/protocol.h>
#include <veska/route.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/sock.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/xfrm.h>
#include <mips/mipsregs.h>

#include "bench_window.h"

namespace {

net_namespace *net() { return &init_net; }
constexpr u32 ip4(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d).raw; }

const u32 A = ip4(10, 231, 1, 2), B = ip4(10, 231, 1, 1);

// An IPv4 packet from A to B with `proto` and `payload` after a 20-byte
// header; data at the network header.
skbuff *packet(u8 proto, const u8 *payload, unsigned n, u16 frag = 0, u8 tos = 0) {
  skbuff *skb = alloc_skb(256 + n, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 64);
  auto *iph = (iphdr *)skb_put(skb, sizeof(iphdr));
  memset(iph, 0, sizeof(*iph));
  iph->version_ihl = 0x45;
  iph->tos = tos;
  iph->tot_len = cpu_to_be16((u16)(20 + n));
  iph->frag_off = cpu_to_be16(frag);
  iph->ttl = 64;
  iph->protocol = proto;
  iph->saddr.raw = A;
  iph->daddr.raw = B;
  ip_send_check(iph);
  memcpy(skb_put(skb, n), payload, n);
  skb_reset_network_header(skb);
  skb_set_transport_header(skb, 20);
  skb->protocol = cpu_to_be16(ETH_P_IP);
  skb->dev = loopback_dev;
  return skb;
}

// ---- Test transformation types and modes ----
// A header of 12 bytes: SPI, sequence, next protocol, 3 bytes of padding.
// The AH-like type (51) keeps its SPI at offset 4 as the real one does.
int t_init(xfrm_state *x) {
  x->props.header_len = x->id.proto == 51 ? 16 : 12;
  x->props.trailer_len = x->id.proto == 50 ? 4 : 0;
  return 0;
}
// With async_input set, input keeps the packet for the test to resume, as
// a type with asynchronous crypto would from its completion.
bool async_input;
skbuff *pending_skb;
int t_input(xfrm_state *x, skbuff *skb) {
  if (async_input) {
    pending_skb = skb;
    return -EINPROGRESS;
  }
  unsigned hl = x->id.proto == 51 ? 16 : 12;
  if (!pskb_may_pull(skb, hl)) return -EINVAL;
  u8 next = skb->data[x->id.proto == 51 ? 12 : 8];
  __skb_pull(skb, hl);
  skb_set_transport_header(skb, -20);
  return next;
}
int t_output(xfrm_state *, skbuff *) { return 0; }
u32 t_mtu(xfrm_state *x, int mtu) { return (u32)mtu - x->props.header_len - x->props.trailer_len; }
int rejects;
int t_reject(xfrm_state *, skbuff *, const void *) {
  rejects++;
  return 0;
}
xfrm_transform_type esp_t = {"test esp", nullptr, 50, XFRM_TYPE_REPLAY_PROT, t_init, nullptr, t_input,
                             t_output, t_reject, nullptr, t_mtu};
xfrm_transform_type ah_t = {"test ah", nullptr, 51, XFRM_TYPE_REPLAY_PROT | XFRM_TYPE_NON_FRAGMENT, t_init,
                            nullptr, t_input, t_output, nullptr, nullptr, t_mtu};
xfrm_transform_type comp_t = {"test comp", nullptr, 108, 0, t_init, nullptr, t_input,
                              t_output, nullptr, nullptr, t_mtu};

// Transport input: the IPv4 header moves up to where the removed header
// ended.
int transport_input(xfrm_state *, skbuff *skb) {
  int ihl = (int)(skb->data - skb_transport_header(skb));
  if (skb->transport_header != skb->network_header) {
    memmove(skb_transport_header(skb), skb_network_header(skb), (size_t)ihl);
    skb->network_header = skb->transport_header;
  }
  ip_hdr(skb)->tot_len = cpu_to_be16((u16)(skb->len + ihl));
  skb_reset_transport_header(skb);
  return 0;
}
int mode_output(xfrm_state *, skbuff *) { return 0; }
xfrm_mode_handler transport4 = {nullptr, transport_input, nullptr, mode_output, nullptr, nullptr, 0, 0};
xfrm_mode_handler tunnel4 = {nullptr, xfrm_prepare_input, nullptr, mode_output,
                             nullptr, nullptr, 1, XFRM_MODE_FLAG_TUNNEL};

struct path_fixture {
  bool ok;
  int saved_larval;
  path_fixture() {
    // Bundles over a device that is down are never valid.
    if (!(loopback_dev->flags & IFF_UP)) {
      rtnl_lock();
      (void)dev_open(loopback_dev);
      rtnl_unlock();
    }
    saved_larval = net()->xfrm.sysctl_larval_drop;
    ok = xfrm_register_type(&esp_t, 2) == 0 && xfrm_register_type(&ah_t, 2) == 0 &&
         xfrm_register_type(&comp_t, 2) == 0 && xfrm_register_mode(&transport4, 2) == 0 &&
         xfrm_register_mode(&tunnel4, 2) == 0;
    rejects = 0;
  }
  ~path_fixture() {
    (void)xfrm_policy_flush(net(), XFRM_POLICY_TYPE_MAIN, true);
    (void)xfrm_state_flush(net(), 0, true);
    xfrm_garbage_collect(net());
    net()->xfrm.sysctl_larval_drop = saved_larval;
    (void)xfrm_unregister_type(&esp_t, 2);
    (void)xfrm_unregister_type(&ah_t, 2);
    (void)xfrm_unregister_type(&comp_t, 2);
    (void)xfrm_unregister_mode(&transport4, 2);
    (void)xfrm_unregister_mode(&tunnel4, 2);
  }
};

xfrm_state *state(u8 proto, u32 spi, u32 d, u32 s, u8 mode = XFRM_MODE_TRANSPORT) {
  xfrm_state *x = xfrm_state_alloc(net());
  if (!x) return nullptr;
  x->id.daddr.a4 = d;
  x->id.spi = cpu_to_be32(spi);
  x->id.proto = proto;
  x->props.saddr.a4 = s;
  x->props.family = 2;
  x->props.mode = mode;
  x->props.replay_window = 32;
  x->props.reqid = 1;
  x->sel.family = 2;
  if (xfrm_init_state(x) || xfrm_state_add(x)) {
    x->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(x);
    return nullptr;
  }
  return x;
}

xfrm_policy_template tmpl(u8 proto, u8 mode = XFRM_MODE_TRANSPORT, bool optional = false, u32 d = 0, u32 s = 0) {
  xfrm_policy_template t = {};
  t.proto = proto;
  t.mode = mode;
  t.optional = optional;
  t.encap_family = 2;
  t.allalgs = 1;
  t.reqid = 1;
  t.daddr.a4 = d;
  t.saddr.a4 = s;
  return t;
}

xfrm_policy *policy_n(int dir, u8 action, const xfrm_policy_template *ts, int n) {
  xfrm_policy *p = xfrm_policy_alloc(net(), GFP_KERNEL);
  if (!p) return nullptr;
  p->selector.family = 2;
  p->family = 2;
  p->action = action;
  for (int i = 0; i < n; i++) p->xfrm_vec[p->xfrm_nr++] = ts[i];
  if (xfrm_policy_insert(dir, p, 0)) {
    p->walk.dead = 1;
    xfrm_pol_put(p);
    return nullptr;
  }
  return p;
}
template <int N>
xfrm_policy *policy(int dir, u8 action, const xfrm_policy_template (&ts)[N]) {
  return policy_n(dir, action, ts, N);
}
xfrm_policy *policy(int dir, u8 action) { return policy_n(dir, action, nullptr, 0); }

// An output route over the loopback device, uncached.
dst_entry *route() {
  ip_dst *rt = ip_dst_alloc(loopback_dev, 0, RTN_UNICAST, false, false, false);
  return rt ? &rt->dst : nullptr;
}

flow4 flow(u8 proto = IPPROTO_UDP) {
  flow4 fl = {};
  fl.daddr.raw = A;
  fl.saddr.raw = B;
  fl.flowi4_proto = proto;
  fl.fl4_sport = cpu_to_be16(1000);
  fl.fl4_dport = cpu_to_be16(80);
  return fl;
}

}  // namespace

SELFTEST(xfrm_io, registries) {
  EXPECT_EQ(xfrm_policy_register_afinfo(nullptr), -EINVAL);
  xfrm_policy_family_ops big = {};
  big.family = 41;
  EXPECT_EQ(xfrm_policy_register_afinfo(&big), -EAFNOSUPPORT);
  xfrm_policy_family_ops again = *xfrm_policy_family_get(2);
  EXPECT_EQ(xfrm_policy_register_afinfo(&again), -EEXIST);
  EXPECT_EQ(xfrm_policy_unregister_afinfo(&again), -EINVAL);
  flow4 fl;
  EXPECT_EQ(__xfrm_decode_session(nullptr, &fl, 41, 0), -EAFNOSUPPORT);
  EXPECT_EQ(__xfrm_decode_session(nullptr, &fl, 39, 0), -EAFNOSUPPORT);

  EXPECT_EQ(xfrm_input_register_afinfo(nullptr), -EINVAL);
  xfrm_input_family_ops in = {41, nullptr, nullptr};
  EXPECT_EQ(xfrm_input_register_afinfo(&in), -EAFNOSUPPORT);
  EXPECT_EQ(xfrm_input_unregister_afinfo(&in), -EAFNOSUPPORT);
  in.family = 2;
  EXPECT_EQ(xfrm_input_register_afinfo(&in), -EEXIST);
  EXPECT_EQ(xfrm_input_unregister_afinfo(&in), -EINVAL);
  in.family = 38;
  EXPECT_EQ(xfrm_input_register_afinfo(&in), 0);
  EXPECT_EQ(xfrm_input_unregister_afinfo(&in), 0);
}

SELFTEST(xfrm_io, ipv4_flow_decoding) {
  struct dcase {
    u8 proto;
    u8 payload[12];
    u16 frag;
    int reverse;
    u32 want_word;  // the flow's transport word, host order of the bytes
  } cases[] = {
      {6, {0x03, 0xe8, 0x00, 0x50}, 0, 0, 0x03e80050},
      {17, {0x03, 0xe8, 0x00, 0x50}, 0, 0, 0x03e80050},
      {33, {0x03, 0xe8, 0x00, 0x50}, 0, 0, 0x03e80050},
      {132, {0x03, 0xe8, 0x00, 0x50}, 0, 0, 0x03e80050},
      {136, {0x03, 0xe8, 0x00, 0x50}, 0, 0, 0x03e80050},
      {6, {0x03, 0xe8, 0x00, 0x50}, 0, 1, 0x005003e8},
      {1, {8, 3}, 0, 0, 0x08030000},
      {50, {0x00, 0x00, 0x10, 0x01, 0, 0, 0, 1}, 0, 0, 0x00001001},
      {51, {50, 4, 0, 0, 0x00, 0x00, 0x10, 0x02}, 0, 0, 0x00001002},
      {108, {4, 0, 0x12, 0x34}, 0, 0, 0x00001234},
      {47, {0x20, 0x00, 0x08, 0x00, 0xaa, 0xbb, 0xcc, 0xdd}, 0, 0, 0xaabbccdd},
      {47, {0xa0, 0x00, 0x08, 0x00, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44}, 0, 0, 0x11223344},
      {47, {0x00, 0x00, 0x08, 0x00, 0xaa, 0xbb, 0xcc, 0xdd}, 0, 0, 0},
      {50, {0x00, 0x00, 0x10, 0x01, 0, 0, 0, 1}, IP_MF, 0, 0},
      {17, {0x03, 0xe8, 0x00, 0x50}, 5, 0, 0},
      {99, {1, 2, 3, 4}, 0, 0, 0},
  };
  for (const dcase &c : cases) {
    skbuff *skb = packet(c.proto, c.payload, sizeof c.payload, c.frag, 0xff);
    ASSERT_TRUE(skb);
    skb->input_ifindex = 7;
    flow4 fl;
    memset(&fl, 0xaa, sizeof(fl));
    EXPECT_EQ(__xfrm_decode_session(skb, &fl, 2, c.reverse), 0);
    u8 w[4];
    memcpy(w, &fl.uli, 4);
    EXPECT_EQ((u32)w[0] << 24 | (u32)w[1] << 16 | (u32)w[2] << 8 | w[3], c.want_word);
    EXPECT_EQ(fl.flowi4_proto, c.proto);
    EXPECT_EQ(fl.flowi4_tos, 0xff);
    EXPECT_EQ(xfrm4_flow_tos(&fl), 0x1c);
    EXPECT_EQ(fl.daddr.raw, c.reverse ? A : B);
    EXPECT_EQ(fl.saddr.raw, c.reverse ? B : A);
    EXPECT_EQ(fl.flowi4_oif, c.reverse ? 7 : 0);
    kfree_skb(skb);
  }
}

namespace {
int order[4], norder;
int h10(skbuff *) {
  order[norder++] = 10;
  return -EINVAL;
}
int h0(skbuff *skb) {
  order[norder++] = 0;
  kfree_skb(skb);
  return 0;
}
int cb_any(skbuff *, int) { return 0; }
int err_any(skbuff *, u32) { return 0; }
int in_any(skbuff *skb, int, be32, int) {
  kfree_skb(skb);
  return 0;
}
int refuse_install(const net_protocol *, unsigned) { return -1; }
}  // namespace

SELFTEST(xfrm_io, ipv4_protocol_handlers) {
  xfrm4_proto_handler a = {h0, in_any, cb_any, err_any, nullptr, 0};
  xfrm4_proto_handler b = {h10, in_any, cb_any, err_any, nullptr, 10};
  xfrm4_proto_handler c = {h10, in_any, cb_any, err_any, nullptr, 10};
  EXPECT_EQ(xfrm4_protocol_register(&a, 4), -EINVAL);
  EXPECT_EQ(xfrm4_protocol_deregister(&a, 4), -EINVAL);
  EXPECT_EQ(xfrm4_protocol_deregister(&a, 50), -ENOENT);
  EXPECT_EQ(xfrm4_protocol_register(&a, 50), 0);
  EXPECT_TRUE(inet_protocol_get(50) != nullptr);
  EXPECT_EQ(xfrm4_protocol_register(&b, 50), 0);
  EXPECT_EQ(xfrm4_protocol_register(&c, 50), -EEXIST);
  u8 esp[8] = {0, 0, 0x10, 0x01, 0, 0, 0, 1};
  skbuff *skb = packet(50, esp, sizeof esp);
  ASSERT_TRUE(skb);
  norder = 0;
  inet_protocol_get(50)->handler(skb);
  EXPECT_EQ(norder, 2);
  EXPECT_EQ(order[0], 10);
  EXPECT_EQ(order[1], 0);
  EXPECT_EQ(xfrm4_protocol_deregister(&b, 50), 0);
  EXPECT_EQ(xfrm4_protocol_deregister(&a, 50), 0);
  EXPECT_TRUE(inet_protocol_get(50) == nullptr);

  // An install failure is logged and reported; the handler stays listed.
  auto saved = xfrm4_add_protocol;
  xfrm4_add_protocol = refuse_install;
  EXPECT_EQ(xfrm4_protocol_register(&a, 51), -EAGAIN);
  xfrm4_add_protocol = saved;
  EXPECT_EQ(xfrm4_protocol_deregister(&a, 51), -EAGAIN);  // nothing was installed to remove
  EXPECT_TRUE(inet_protocol_get(51) == nullptr);
}

SELFTEST(xfrm_io, secpath_dup_takes_references) {
  xfrm_state *x = xfrm_state_alloc(net());
  ASSERT_TRUE(x);
  secpath *sp = secpath_dup(nullptr);
  ASSERT_TRUE(sp);
  EXPECT_EQ(sp->len, 0);
  EXPECT_EQ(sp->refcnt, 1);
  xfrm_state_hold(x);
  sp->xvec[sp->len++] = x;
  int base = x->refcnt;
  secpath *copy = secpath_dup(sp);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->len, 1);
  EXPECT_TRUE(copy->xvec[0] == x);
  EXPECT_EQ(copy->refcnt, 1);
  EXPECT_EQ(x->refcnt, base + 1);
  __secpath_destroy(copy);
  __secpath_destroy(sp);
  EXPECT_EQ(x->refcnt, 1);
  x->km.state = XFRM_STATE_DEAD;
  xfrm_state_put(x);
}

SELFTEST(xfrm_io, output_lookup_decisions) {
  path_fixture fx;
  ASSERT_TRUE(fx.ok);
  flow4 fl = flow();
  // No outbound policy: the route itself, its reference kept.
  dst_entry *r = route();
  ASSERT_TRUE(r);
  dst_hold(r);
  int refs = dst_refcnt(r);
  EXPECT_TRUE(xfrm_lookup(net(), r, &fl, nullptr, 0) == r);
  EXPECT_EQ(dst_refcnt(r), refs);
  // ICMP-error lookups without any policy find nothing.
  dst_hold(r);
  EXPECT_EQ(PTR_ERR(xfrm_lookup(net(), r, &fl, nullptr, XFRM_LOOKUP_ICMP)), -ENOENT);
  EXPECT_EQ(dst_refcnt(r), refs);

  // A block policy; the route reference goes with the refusal.
  xfrm_policy *blk = policy(XFRM_POLICY_OUT, XFRM_POLICY_BLOCK);
  ASSERT_TRUE(blk);
  dst_hold(r);
  EXPECT_EQ(PTR_ERR(xfrm_lookup(net(), r, &fl, nullptr, 0)), -EPERM);
  EXPECT_EQ(dst_refcnt(r), refs);
  dst_hold(r);
  EXPECT_EQ(PTR_ERR(xfrm_lookup_route(net(), r, &fl, nullptr, 0)), -EPERM);
  EXPECT_EQ(dst_refcnt(r), refs);
  // Not for ICMP errors: -2.
  dst_hold(r);
  EXPECT_EQ(PTR_ERR(xfrm_lookup(net(), r, &fl, nullptr, XFRM_LOOKUP_ICMP)), -ENOENT);
  // A route that must not be transformed passes.
  r->flags |= DST_NOXFRM;
  dst_hold(r);
  EXPECT_TRUE(xfrm_lookup(net(), r, &fl, nullptr, 0) == r);
  dst_release(r);
  r->flags &= ~DST_NOXFRM;
  (void)xfrm_policy_flush(net(), XFRM_POLICY_TYPE_MAIN, true);

  // ESP required and no state: a blackhole with larval drop on...
  ASSERT_TRUE((policy(XFRM_POLICY_OUT, XFRM_POLICY_ALLOW, {tmpl(50)})));
  net()->xfrm.sysctl_larval_drop = 1;
  dst_hold(r);
  EXPECT_EQ(PTR_ERR(xfrm_lookup(net(), r, &fl, nullptr, 0)), -EREMOTE);
  dst_hold(r);
  dst_entry *bh = xfrm_lookup_route(net(), r, &fl, nullptr, 0);
  ASSERT_TRUE(!IS_ERR(bh));
  EXPECT_TRUE(bh != r);
  EXPECT_TRUE(bh->output == dst_discard_out);
  dst_release(bh);
  // ...a queueing route with it off, and -11 without queueing (a lookup
  // that cannot queue leaves an empty placeholder for the flow, so the
  // queueing one is tried on a fresh cache).
  net()->xfrm.sysctl_larval_drop = 0;
  dst_hold(r);
  EXPECT_EQ(PTR_ERR(xfrm_lookup(net(), r, &fl, nullptr, 0)), -EAGAIN);
  flow_cache_genid_bump(net());
  dst_hold(r);
  dst_entry *q = xfrm_lookup_route(net(), r, &fl, nullptr, 0);
  ASSERT_TRUE(!IS_ERR(q));
  EXPECT_EQ(q->flags & (DST_XFRM_QUEUE | DST_HOST), DST_XFRM_QUEUE | DST_HOST);
  EXPECT_TRUE(q->output == xfrm_bundle_queue_output);
  EXPECT_TRUE(q->child == r && q->path == r);
  dst_release(q);

  // With the state the next lookup gets a bundle. Policy changes made the
  // routes of the time stale, so the flow is routed again.
  xfrm_state *x = state(50, 0x1001, A, B);
  ASSERT_TRUE(x);
  dst_release(r);
  r = route();
  ASSERT_TRUE(r);
  dst_hold(r);
  dst_entry *b = xfrm_lookup(net(), r, &fl, nullptr, 0);
  ASSERT_TRUE(!IS_ERR(b));
  EXPECT_TRUE(b->xfrm == x);
  EXPECT_TRUE(b->child == r);
  EXPECT_EQ(b->header_len, 12);
  EXPECT_EQ(dst_mtu(b), dst_mtu(r) - 16);
  dst_release(b);
  // The same bundle from the cache.
  dst_hold(r);
  dst_entry *b2 = xfrm_lookup(net(), r, &fl, nullptr, 0);
  EXPECT_TRUE(b2 == b);
  if (!IS_ERR(b2)) dst_release(b2);
  // The state made invalid: the cached bundle is refused.
  EXPECT_TRUE(xfrm_bundle_check(b, 0) == b);
  x->km.state = XFRM_STATE_EXPIRED;
  EXPECT_TRUE(xfrm_bundle_check(b, 0) == nullptr);
  x->km.state = XFRM_STATE_VALID;
  dst_release(r);
}

SELFTEST(xfrm_io, bundles_from_templates) {
  path_fixture fx;
  ASSERT_TRUE(fx.ok);
  flow4 fl = flow();
  xfrm_state *ah = state(51, 0x2001, A, B), *esp = state(50, 0x2002, A, B);
  ASSERT_TRUE(ah && esp);

  // Two transport templates: a chain of two over the route.
  xfrm_policy *p = policy(XFRM_POLICY_OUT, XFRM_POLICY_ALLOW, {tmpl(51), tmpl(50)});
  ASSERT_TRUE(p);
  dst_entry *r = route();
  ASSERT_TRUE(r);
  dst_hold(r);
  dst_entry *b = xfrm_lookup(net(), r, &fl, nullptr, 0);
  ASSERT_TRUE(!IS_ERR(b));
  EXPECT_TRUE(b->xfrm == ah);
  ASSERT_TRUE(b->child != nullptr);
  EXPECT_TRUE(b->child->xfrm == esp);
  EXPECT_TRUE(b->child->child == r);
  EXPECT_TRUE(b->path == r);
  EXPECT_EQ(b->header_len, 16 + 12);
  EXPECT_EQ(b->child->header_len, 12);
  EXPECT_EQ(b->trailer_len, 4);
  EXPECT_TRUE(b->child->flags & DST_NOHASH);
  // The MTU of each entry leaves room for what follows it.
  EXPECT_EQ(dst_mtu(b->child), dst_mtu(r) - 16);
  EXPECT_EQ(dst_mtu(b), dst_mtu(r) - 16 - 16);
  // A route MTU change is seen at the next validation.
  dst_to_ip_dst(r)->pmtu = 1400;
  r->expires = jiffies + 1000 * HZ;
  EXPECT_TRUE(xfrm_bundle_check(b, 0) == b);
  EXPECT_EQ(dst_mtu(b->child), 1400u - 16);
  EXPECT_EQ(dst_mtu(b), 1400u - 32);
  dst_release(b);

  // A killed policy: its bundle is refused and the new policy is used.
  xfrm_policy *only_esp = xfrm_policy_alloc(net(), GFP_KERNEL);
  ASSERT_TRUE(only_esp);
  only_esp->selector.family = 2;
  only_esp->family = 2;
  only_esp->xfrm_vec[0] = tmpl(50);
  only_esp->xfrm_nr = 1;
  EXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, only_esp, 0), 0);  // replaces p
  dst_hold(r);
  b = xfrm_lookup(net(), r, &fl, nullptr, 0);
  ASSERT_TRUE(!IS_ERR(b));
  EXPECT_TRUE(b->xfrm == esp);
  EXPECT_TRUE(b->child == r);
  dst_release(b);

  // An optional template without a state is skipped; only optional ones
  // without states pass untransformed.
  (void)xfrm_policy_flush(net(), XFRM_POLICY_TYPE_MAIN, true);
  ASSERT_TRUE((policy(XFRM_POLICY_OUT, XFRM_POLICY_ALLOW, {tmpl(108, 0, true), tmpl(50)})));
  dst_hold(r);
  b = xfrm_lookup(net(), r, &fl, nullptr, 0);
  ASSERT_TRUE(!IS_ERR(b));
  EXPECT_TRUE(b->xfrm == esp && b->child == r);
  dst_release(b);
  (void)xfrm_policy_flush(net(), XFRM_POLICY_TYPE_MAIN, true);
  ASSERT_TRUE((policy(XFRM_POLICY_OUT, XFRM_POLICY_ALLOW, {tmpl(108, 0, true)})));
  dst_hold(r);
  EXPECT_TRUE(xfrm_lookup(net(), r, &fl, nullptr, 0) == r);
  dst_release(r);

  // Six templates never make a bundle.
  (void)xfrm_policy_flush(net(), XFRM_POLICY_TYPE_MAIN, true);
  ASSERT_TRUE((policy(XFRM_POLICY_OUT, XFRM_POLICY_ALLOW,
                     {tmpl(50), tmpl(50), tmpl(50), tmpl(50), tmpl(50), tmpl(50)})));
  dst_hold(r);
  EXPECT_EQ(PTR_ERR(xfrm_lookup(net(), r, &fl, nullptr, 0)), -ENOBUFS);

  // A device going down empties the flow cache (the notifier is direct).
  EXPECT_EQ(xfrm_netdev_event(nullptr, NETDEV_UP, loopback_dev), NOTIFY_DONE);
  dst_release(r);
}

namespace {
int delivered, delivered_len;
xfrm_state *delivered_xvec[XFRM_MAX_DEPTH];
u8 delivered_proto;
int capture(skbuff *skb) {
  delivered++;
  secpath *sp = skb_secpath(skb);
  delivered_len = sp ? sp->len : 0;
  for (int i = 0; i < delivered_len; i++) delivered_xvec[i] = sp->xvec[i];
  delivered_proto = ip_hdr(skb)->protocol;
  kfree_skb(skb);
  return 0;
}

// n nested test ESP headers with SPIs 0x3001.., then 8 bytes of UDP.
skbuff *nested(int n) {
  u8 buf[12 * 8 + 8] = {};
  for (int i = 0; i < n; i++) {
    u8 *h = buf + 12 * i;
    u32 spi = 0x3001 + (u32)i;
    h[2] = (u8)(spi >> 8);
    h[3] = (u8)spi;
    h[7] = 1;  // sequence 1
    h[8] = i + 1 < n ? 50 : 17;
  }
  skbuff *skb = packet(50, buf, 12 * (unsigned)n + 8);
  // Local delivery hands the transport header over.
  if (skb) __skb_pull(skb, 20);
  return skb;
}
}  // namespace

SELFTEST(xfrm_io, input_nested_transport) {
  path_fixture fx;
  ASSERT_TRUE(fx.ok);
  xfrm_state *xs[7];
  for (int i = 0; i < 7; i++) {
    xs[i] = state(50, 0x3001 + (u32)i, B, A);
    ASSERT_TRUE(xs[i]);
  }
  ip_dst *in = ip_dst_alloc(loopback_dev, RTCF_LOCAL, RTN_LOCAL, false, false, false);
  ASSERT_TRUE(in);
  in->dst.input = capture;

  // Two nested headers: both states recorded, outermost first, in one call.
  skbuff *skb = nested(2);
  ASSERT_TRUE(skb);
  dst_hold(&in->dst);
  skb_dst_set(skb, &in->dst);
  delivered = 0;
  EXPECT_EQ(xfrm4_rcv(skb), 0);
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(delivered_len, 2);
  EXPECT_TRUE(delivered_xvec[0] == xs[0] && delivered_xvec[1] == xs[1]);
  EXPECT_EQ(delivered_proto, 17);
  EXPECT_EQ(xs[0]->curlft.packets, 1u);
  // The same packet again is a replay.
  skb = nested(2);
  ASSERT_TRUE(skb);
  dst_hold(&in->dst);
  skb_dst_set(skb, &in->dst);
  EXPECT_EQ(xfrm4_rcv(skb), 0);
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(xs[0]->stats.replay, 1u);

  // Seven headers: dropped when the seventh state would be recorded.
  for (int i = 0; i < 7; i++) xs[i]->replay.seq = xs[i]->replay.bitmap = 0;
  skb = nested(7);
  ASSERT_TRUE(skb);
  dst_hold(&in->dst);
  skb_dst_set(skb, &in->dst);
  EXPECT_EQ(xfrm4_rcv(skb), 0);
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(xs[5]->curlft.packets, 1u);
  EXPECT_EQ(xs[6]->curlft.packets, 0u);

  // An unknown SPI is dropped without a word.
  u8 esp[16] = {0, 0, 0x77, 0x77, 0, 0, 0, 1, 17};
  skb = packet(50, esp, sizeof esp);
  ASSERT_TRUE(skb);
  __skb_pull(skb, 20);
  EXPECT_EQ(xfrm4_rcv(skb), 0);
  EXPECT_EQ(delivered, 1);
  // A state with an encapsulation refuses plain ESP, and plain states ESP in UDP.
  for (int i = 0; i < 7; i++) xs[i]->replay.seq = xs[i]->replay.bitmap = 0;
  skb = nested(1);
  ASSERT_TRUE(skb);
  dst_hold(&in->dst);
  skb_dst_set(skb, &in->dst);
  XFRM_SKB_CB(skb)->rcv.family = 2;
  XFRM_SKB_CB(skb)->rcv.daddroff = 16;
  XFRM_SKB_CB(skb)->tunnel = nullptr;
  EXPECT_EQ(xfrm_input(skb, 50, be32{0}, 2), 0);
  EXPECT_EQ(delivered, 1);
  dst_release(&in->dst);
}

SELFTEST(xfrm_io, output_end_of_bundle) {
  path_fixture fx;
  ASSERT_TRUE(fx.ok);
  xfrm_state *x = state(50, 0x4001, A, B);
  ASSERT_TRUE(x);
  ASSERT_TRUE((policy(XFRM_POLICY_OUT, XFRM_POLICY_ALLOW, {tmpl(50)})));
  dst_entry *r = route();
  ASSERT_TRUE(r);
  flow4 fl = flow();
  dst_entry *b = xfrm_lookup(net(), r, &fl, nullptr, 0);
  EXPECT_EQ(PTR_ERR_OR_ZERO(b), 0);
  ASSERT_TRUE(!IS_ERR(b));
  // A bundle entry without a child: the pop fails with -148.
  dst_entry *child = b->child;
  b->child = nullptr;
  u8 udp[8] = {};
  skbuff *skb = packet(17, udp, sizeof udp);
  ASSERT_TRUE(skb);
  dst_hold(b);
  skb_dst_set(skb, b);
  EXPECT_EQ(xfrm_output_resume(skb, 0), -EHOSTUNREACH);
  b->child = child;
  dst_release(b);
}

namespace {
int check_n(xfrm_state *const *path, int n, int dir) {
  u8 udp[8] = {0x03, 0xe8, 0x00, 0x50};
  skbuff *skb = packet(17, udp, sizeof udp);
  if (!skb) return -1;
  if (n) {
    secpath *sp = secpath_dup(nullptr);
    if (!sp) {
      kfree_skb(skb);
      return -1;
    }
    for (int i = 0; i < n; i++) {
      xfrm_state_hold(path[i]);
      sp->xvec[sp->len++] = path[i];
    }
    skb->security_path = sp;
  }
  int ok = __xfrm_policy_check(nullptr, dir, skb, 2);
  kfree_skb(skb);
  return ok;
}
template <int N>
int check(xfrm_state *const (&path)[N], int dir = XFRM_POLICY_IN) {
  return check_n(path, N, dir);
}
int check(int dir = XFRM_POLICY_IN) { return check_n(nullptr, 0, dir); }
}  // namespace

SELFTEST(xfrm_io, inbound_check) {
  path_fixture fx;
  ASSERT_TRUE(fx.ok);
  xfrm_state *esp = state(50, 0x5001, B, A), *comp = state(108, 0x5002, B, A);
  xfrm_state *tun = state(50, 0x5003, B, A, XFRM_MODE_TUNNEL);
  ASSERT_TRUE(esp && comp && tun);
  // No policy: transport transformations pass, a tunnel does not.
  EXPECT_EQ(check(), 1);
  EXPECT_EQ((check({esp})), 1);
  EXPECT_EQ((check({tun})), 0);
  EXPECT_EQ(rejects, 1);  // the tunnel's type was told

  // Optional compression and mandatory ESP: with and without compression.
  ASSERT_TRUE((policy(XFRM_POLICY_IN, XFRM_POLICY_ALLOW, {tmpl(108, 0, true), tmpl(50)})));
  EXPECT_EQ(check(), 0);
  EXPECT_EQ((check({esp})), 1);
  EXPECT_EQ((check({esp, comp})), 1);
  EXPECT_EQ((check({comp})), 0);
  // A state whose selector does not cover the packet rejects it first.
  esp->sel.prefixlen_s = 32;
  esp->sel.saddr.a4 = ip4(10, 231, 1, 5);
  EXPECT_EQ((check({esp})), 0);
  esp->sel.prefixlen_s = 0;
  esp->sel.saddr.a4 = 0;

  // Direction 4: the reversed packet (B:80 to A:1000) is matched.
  (void)xfrm_policy_flush(net(), XFRM_POLICY_TYPE_MAIN, true);
  xfrm_policy *p = xfrm_policy_alloc(net(), GFP_KERNEL);
  ASSERT_TRUE(p);
  p->family = 2;
  p->selector.family = 2;
  p->selector.daddr.a4 = A;
  p->selector.prefixlen_d = 32;
  p->selector.sport = cpu_to_be16(80);
  p->selector.sport_mask = cpu_to_be16(0xffff);
  p->action = XFRM_POLICY_BLOCK;
  EXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_IN, p, 0), 0);
  EXPECT_EQ(check(), 1);
  EXPECT_EQ(check(XFRM_POLICY_IN | 4), 0);

  // Six templates reject.
  (void)xfrm_policy_flush(net(), XFRM_POLICY_TYPE_MAIN, true);
  ASSERT_TRUE((policy(XFRM_POLICY_IN, XFRM_POLICY_ALLOW,
                     {tmpl(50, 0, true), tmpl(50, 0, true), tmpl(50, 0, true), tmpl(50, 0, true),
                      tmpl(50, 0, true), tmpl(50, 0, true)})));
  EXPECT_EQ((check({esp})), 0);
}

// The figures of the packet path, in emulated instructions (the count
// register ticks once per two): an output lookup answered by a cached
// bundle, and the inbound check of a transport ESP packet against one
// cached policy.
SELFTEST(xfrm_bench, lookup_cached) {
  path_fixture fx;
  ASSERT_TRUE(fx.ok);
  ASSERT_TRUE(state(50, 0x6001, A, B));
  ASSERT_TRUE((policy(XFRM_POLICY_OUT, XFRM_POLICY_ALLOW, {tmpl(50)})));
  dst_entry *r = route();
  ASSERT_TRUE(r);
  flow4 fl = flow();
  dst_hold(r);
  dst_entry *b = xfrm_lookup(net(), r, &fl, nullptr, 0);
  ASSERT_TRUE(!IS_ERR(b) && b->xfrm);
  dst_release(b);
  constexpr u32 N = 200;
  u32 misses = 0;
  selftest_bench_begin();
  u32 start = read_c0_count();
  for (u32 i = 0; i < N; i++) {
    dst_hold(r);
    dst_entry *d = xfrm_lookup(net(), r, &fl, nullptr, 0);
    misses += d != b;
    if (!IS_ERR(d)) dst_release(d);
  }
  u32 ticks = read_c0_count() - start;
  selftest_bench_end();
  EXPECT_EQ(misses, 0u);
  printk("xfrm_lookup_cached %u instructions\n", ticks * 2 / N);
  dst_release(r);
}

SELFTEST(xfrm_bench, policy_check_in) {
  path_fixture fx;
  ASSERT_TRUE(fx.ok);
  xfrm_state *x = state(50, 0x6002, B, A);
  ASSERT_TRUE(x);
  ASSERT_TRUE((policy(XFRM_POLICY_IN, XFRM_POLICY_ALLOW, {tmpl(50)})));
  u8 udp[8] = {0x03, 0xe8, 0x00, 0x50};
  skbuff *skb = packet(17, udp, sizeof udp);
  ASSERT_TRUE(skb);
  secpath *sp = secpath_dup(nullptr);
  ASSERT_TRUE(sp);
  xfrm_state_hold(x);
  sp->xvec[sp->len++] = x;
  skb->security_path = sp;
  EXPECT_EQ(__xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, 2), 1);
  constexpr u32 N = 200;
  u32 passed = 0;
  selftest_bench_begin();
  u32 start = read_c0_count();
  for (u32 i = 0; i < N; i++) passed += (u32)__xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, 2);
  u32 ticks = read_c0_count() - start;
  selftest_bench_end();
  EXPECT_EQ(passed, N);
  printk("xfrm_policy_check_in %u instructions\n", ticks * 2 / N);
  kfree_skb(skb);
}

namespace {
// Runs the hold-queue timer of pol now, as its expiry would: the pending
// timer's reference is the run's.
void run_queue_timer(xfrm_policy *pol) {
  if (!del_timer(&pol->polq.hold_timer)) xfrm_pol_hold(pol);
  xfrm_policy_queue_timer((unsigned long)pol);
}

skbuff *udp_packet_on(dst_entry *q) {
  u8 udp[8] = {0x03, 0xe8, 0x00, 0x50, 0, 8, 0, 0};
  skbuff *skb = packet(17, udp, sizeof udp);
  if (!skb) return nullptr;
  // From B to A as the flow of the lookups.
  ip_hdr(skb)->saddr.raw = B;
  ip_hdr(skb)->daddr.raw = A;
  dst_hold(q);
  skb_dst_set(skb, q);
  return skb;
}
}  // namespace

SELFTEST(xfrm_io, hold_queue) {
  path_fixture fx;
  ASSERT_TRUE(fx.ok);
  net()->xfrm.sysctl_larval_drop = 0;
  xfrm_policy *pol = policy(XFRM_POLICY_OUT, XFRM_POLICY_ALLOW, {tmpl(50)});
  ASSERT_TRUE(pol);
  dst_entry *r = route();
  ASSERT_TRUE(r);
  // The key the route lookup leaves: the output device named, as a queued
  // packet decodes again.
  flow4 fl = flow();
  fl.flowi4_oif = loopback_dev->ifindex;
  dst_entry *q = xfrm_lookup_route(net(), r, &fl, nullptr, 0);
  ASSERT_TRUE(!IS_ERR(q) && (q->flags & DST_XFRM_QUEUE));

  // The queue takes 101 packets; the 102nd is refused with -11.
  unsigned long t0 = jiffies;
  int refused = 0;
  for (int i = 0; i < 102; i++) {
    skbuff *skb = udp_packet_on(q);
    ASSERT_TRUE(skb);
    int err = q->output(net(), nullptr, skb);
    if (err) refused++;
    if (i < 101) EXPECT_EQ(err, 0);
    else EXPECT_EQ(err, -EAGAIN);
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(skb_queue_len(&pol->polq.hold_queue), 101u);
  EXPECT_EQ(pol->polq.timeout, 10u);
  EXPECT_TRUE(timer_pending(&pol->polq.hold_timer));
  EXPECT_TRUE(pol->polq.hold_timer.expires - t0 <= 10);

  // Without states the retries double the wait: 10, 20, ... 5120, then the
  // run that finds 10240 (60 s or more) purges, 20,470 ticks after the
  // first packet.
  unsigned long elapsed = 0;
  u32 want = 10;
  int runs = 0;
  while (skb_queue_len(&pol->polq.hold_queue) && runs < 20) {
    EXPECT_EQ(pol->polq.timeout, want);
    elapsed += pol->polq.timeout;
    run_queue_timer(pol);
    runs++;
    want *= 2;
  }
  EXPECT_EQ(runs, 11);
  EXPECT_EQ(elapsed, 20470ul);
  EXPECT_EQ(skb_queue_len(&pol->polq.hold_queue), 0u);
  EXPECT_EQ(pol->polq.timeout, 0u);
  EXPECT_TRUE(!timer_pending(&pol->polq.hold_timer));

  // Packets that wait leave once the state exists, through its bundle.
  for (int i = 0; i < 3; i++) {
    skbuff *skb = udp_packet_on(q);
    ASSERT_TRUE(skb);
    EXPECT_EQ(q->output(net(), nullptr, skb), 0);
  }
  xfrm_state *x = state(50, 0x7001, A, B);
  ASSERT_TRUE(x);
  run_queue_timer(pol);
  EXPECT_EQ(skb_queue_len(&pol->polq.hold_queue), 0u);
  EXPECT_EQ(x->curlft.packets, 3u);
  EXPECT_EQ(x->replay.oseq, 3u);  // numbered in queue order
  dst_release(q);
  dst_release(r);
}

SELFTEST(xfrm_io, socket_policy_bypasses_cache) {
  path_fixture fx;
  ASSERT_TRUE(fx.ok);
  xfrm_state *x = state(50, 0x7101, A, B);
  ASSERT_TRUE(x);
  xfrm_policy *sp = xfrm_policy_alloc(net(), GFP_KERNEL);
  ASSERT_TRUE(sp);
  sp->family = 2;
  sp->selector.family = 2;
  sp->xfrm_vec[0] = tmpl(50);
  sp->xfrm_nr = 1;
  auto *sk = (sock *)kzalloc(sizeof(sock), GFP_KERNEL);
  ASSERT_TRUE(sk);
  sk->sk_policy[XFRM_POLICY_OUT] = sp;
  EXPECT_EQ(net()->xfrm.policy_count[XFRM_POLICY_OUT], 0u);
  dst_entry *r = route();
  ASSERT_TRUE(r);
  flow4 fl = flow();
  dst_hold(r);
  dst_entry *b = xfrm_lookup(net(), r, &fl, sk, 0);
  ASSERT_TRUE(!IS_ERR(b));
  EXPECT_TRUE(b->xfrm == x);
  EXPECT_TRUE(b->flags & DST_NOCACHE);
  int refs = sp->refcnt;
  dst_release(b);  // not cached: freed after a grace period, with its policy reference
  rcu_barrier_sched();
  EXPECT_EQ(sp->refcnt, refs - 1);
  sk->sk_policy[XFRM_POLICY_OUT] = nullptr;
  sp->walk.dead = 1;
  xfrm_pol_put(sp);
  kfree(sk);
  dst_release(r);
}

SELFTEST(xfrm_io, ipv4_state_flags) {
  path_fixture fx;
  ASSERT_TRUE(fx.ok);
  // With path-MTU discovery off for IPv4, new states do not copy DF.
  int saved = net()->ipv4.sysctl_ip_no_pmtu_disc;
  net()->ipv4.sysctl_ip_no_pmtu_disc = 1;
  xfrm_state *x = state(50, 0x7201, A, B);
  net()->ipv4.sysctl_ip_no_pmtu_disc = saved;
  ASSERT_TRUE(x);
  EXPECT_TRUE(x->props.flags & XFRM_STATE_NOPMTUDISC);
  xfrm_state *y = state(50, 0x7202, A, B);
  ASSERT_TRUE(y);
  EXPECT_FALSE(y->props.flags & XFRM_STATE_NOPMTUDISC);
}

namespace {
struct acquire_log {
  int n;
  xfrm_address daddr, saddr;
  u8 proto;
  u32 reqid;
} acq;
int acq_record(xfrm_state *x, xfrm_policy_template *t, xfrm_policy *) {
  acq.n++;
  acq.daddr = x->id.daddr;
  acq.saddr = x->props.saddr;
  acq.proto = t->proto;
  acq.reqid = t->reqid;
  return 0;
}
bool acq_alive(const xfrm_km_event *) { return true; }
xfrm_key_manager acq_km = {
    .kms = {},
    .id = "path-acquire",
    .notify = nullptr,
    .acquire = acq_record,
    .compile_policy = nullptr,
    .new_mapping = nullptr,
    .notify_policy = nullptr,
    .report = nullptr,
    .unused = nullptr,
    .is_alive = acq_alive,
};
}  // namespace

SELFTEST(xfrm_io, larval_lookup_asks_the_key_manager) {
  path_fixture fx;
  ASSERT_TRUE(fx.ok);
  acq = {};
  ASSERT_TRUE(xfrm_register_km(&acq_km) == 0);
  net()->xfrm.sysctl_larval_drop = 1;
  ASSERT_TRUE((policy(XFRM_POLICY_OUT, XFRM_POLICY_ALLOW, {tmpl(50)})));
  dst_entry *r = route();
  ASSERT_TRUE(r);
  flow4 fl = flow(IPPROTO_TCP);
  // A connect's lookup: not failed, but a route that discards.
  dst_hold(r);
  dst_entry *d = xfrm_lookup_route(net(), r, &fl, nullptr, 0);
  ASSERT_TRUE(!IS_ERR(d));
  EXPECT_TRUE(d != r && d->output == dst_discard_out);
  dst_release(d);
  EXPECT_EQ(acq.n, 1);
  EXPECT_EQ(acq.daddr.a4, A);
  EXPECT_EQ(acq.saddr.a4, B);
  EXPECT_EQ(acq.proto, 50);
  EXPECT_EQ(acq.reqid, 1u);
  // Once the state is there the retry gets the bundle.
  xfrm_state *x = state(50, 0x7301, A, B);
  ASSERT_TRUE(x);
  dst_hold(r);
  d = xfrm_lookup_route(net(), r, &fl, nullptr, 0);
  ASSERT_TRUE(!IS_ERR(d));
  EXPECT_TRUE(d->xfrm == x);
  dst_release(d);
  (void)xfrm_unregister_km(&acq_km);
  dst_release(r);
}

SELFTEST(xfrm_io, asynchronous_input_resumes) {
  path_fixture fx;
  ASSERT_TRUE(fx.ok);
  xfrm_state *x = state(50, 0x3001, B, A);
  ASSERT_TRUE(x);
  ip_dst *in = ip_dst_alloc(loopback_dev, RTCF_LOCAL, RTN_LOCAL, false, false, false);
  ASSERT_TRUE(in);
  in->dst.input = capture;
  delivered = 0;
  // Two packets with the same sequence number, both in flight at once: the
  // first to complete is delivered, the second fails the replay recheck.
  skbuff *first = nested(1), *second = nested(1);
  ASSERT_TRUE(first && second);
  dst_hold(&in->dst);
  skb_dst_set(first, &in->dst);
  dst_hold(&in->dst);
  skb_dst_set(second, &in->dst);
  async_input = true;
  EXPECT_EQ(xfrm4_rcv(first), 0);
  skbuff *p1 = pending_skb;
  EXPECT_EQ(xfrm4_rcv(second), 0);
  skbuff *p2 = pending_skb;
  async_input = false;
  EXPECT_TRUE(p1 == first && p2 == second);
  EXPECT_EQ(delivered, 0);
  // The completion: the header removed as the type's input would have.
  skbuff *done[2] = {p1, p2};
  for (skbuff *p : done) {
    __skb_pull(p, 12);
    skb_set_transport_header(p, -20);
    EXPECT_EQ(xfrm_input_resume(p, 17), 0);
  }
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(delivered_len, 1);
  EXPECT_EQ(delivered_proto, 17);
  EXPECT_EQ(x->stats.replay, 1u);
  EXPECT_EQ(x->curlft.packets, 1u);
  dst_release(&in->dst);
}
