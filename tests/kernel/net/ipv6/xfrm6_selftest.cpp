// The IPv6 glue of IPsec below the wire: flow keys through extension
// headers, the order of nested states and templates, address-bound input
// with and without the wildcard flag, bundle entries without IPv6 device
// state, and the IPv6 handler lists.
#include <veska/errno.h>
#include <veska/flow6.h>
#include <veska/ipv6.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/xfrm.h>
#include <veska/xfrm6.h>

namespace {

// State allocation and both flushes go through this one namespace, so a flush here also removes
// states that other code put into init_net.
net_namespace *net() { return &init_net; }

// Builds 2001:db8::last; for example, last = 2 gives 2001:db8::2.
void addr6(u8 *a, u8 last) {
  memset(a, 0, 16);
  a[0] = 0x20;
  a[1] = 0x01;
  a[2] = 0x0d;
  a[3] = 0xb8;
  a[15] = last;
}

// An IPv6 packet from ::1 to ::2 of 2001:db8::/32 whose headers after the
// fixed one are `rest`, first header `next`; data at the network header.
skbuff *packet6(u8 next, const u8 *rest, unsigned n) {
  // Of the 256 spare bytes, 64 become headroom and 40 hold the fixed header, which leaves 152
  // bytes of tailroom behind the n bytes of `rest`.
  skbuff *skb = alloc_skb(256 + n, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 64);
  auto *h = (ipv6hdr *)skb_put(skb, sizeof(ipv6hdr));
  memset(h, 0, sizeof(*h));
  // The top four bits are the version, 6; traffic class and flow label stay zero.
  h->vtc_flow = cpu_to_be32(0x60000000);
  h->payload_len = cpu_to_be16((u16)n);
  h->nexthdr = next;
  h->hop_limit = 64;
  addr6(h->saddr.s6_addr, 1);
  addr6(h->daddr.s6_addr, 2);
  memcpy(skb_put(skb, n), rest, n);
  skb_reset_network_header(skb);
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  skb->dev = loopback_dev;
  return skb;
}

int t_input_ok(xfrm_state *, skbuff *) { return 1; }
xfrm_transform_type dst_opt_t = {"test dstopts", nullptr, 60, 0, nullptr, nullptr, t_input_ok,
                                 nullptr, nullptr, nullptr, nullptr};

// Adds a valid state for protocol 60 (destination options) and returns it, or null on failure.
// With s = 0 the source is not written, which gives the (destination, any) kind of state that the
// input test needs.
xfrm_state *state6(u8 d, u8 s, u8 flags) {
  xfrm_state *x = xfrm_state_alloc(net());
  if (!x) return nullptr;
  addr6(x->id.daddr.bytes, d);
  if (s) addr6(x->props.saddr.bytes, s);
  x->id.proto = 60;
  x->props.family = AF_INET6;
  x->props.flags = flags;
  x->sel.family = AF_INET6;
  x->type = &dst_opt_t;
  x->km.state = XFRM_STATE_VALID;
  // A refused state is marked dead and loses its type before its reference is dropped, so the
  // caller gets null and has nothing to release.
  if (xfrm_state_add(x)) {
    x->km.state = XFRM_STATE_DEAD;
    x->type = nullptr;
    xfrm_state_put(x);
    return nullptr;
  }
  // Callers never put this pointer; the flush at the end of the test removes the state.
  return x;
}

}  // namespace

SELFTEST(xfrm6, flow_through_extension_headers) {
  // Hop-by-hop (8 bytes), destination options (16 bytes), then UDP 1000 -> 80.
  u8 rest[8 + 16 + 8] = {60, 0, 1, 4, 0, 0, 0, 0, 17, 1, 1, 12};
  // The length bytes count 8-byte units beyond the first: 0 gives 8 bytes, 1 gives 16, so UDP
  // starts at offset 24. There 0x03e8 is port 1000 and 0x0050 is port 80.
  rest[24] = 0x03;
  rest[25] = 0xe8;
  rest[27] = 0x50;
  skbuff *skb = packet6(0, rest, sizeof rest);
  ASSERT_TRUE(skb);
  flow6 fl;
  xfrm6_flow_from_packet(skb, &fl, 0);
  EXPECT_EQ(fl.flowi6_proto, 17);
  EXPECT_EQ(be16_to_cpu(fl.fl6_sport), 1000);
  EXPECT_EQ(be16_to_cpu(fl.fl6_dport), 80);
  EXPECT_EQ(fl.daddr.s6_addr[15], 2);
  // The last argument asks for the reverse flow: ports and addresses change places, so the
  // packet's source ::1 becomes the destination.
  xfrm6_flow_from_packet(skb, &fl, 1);
  EXPECT_EQ(be16_to_cpu(fl.fl6_sport), 80);
  EXPECT_EQ(fl.daddr.s6_addr[15], 1);
  kfree_skb(skb);

  // Behind a fragment header only the protocol.
  u8 frag[8 + 8] = {17, 0, 0, 0, 0, 0, 0, 1, 0x03, 0xe8, 0x00, 0x50};
  skb = packet6(44, frag, sizeof frag);
  ASSERT_TRUE(skb);
  xfrm6_flow_from_packet(skb, &fl, 0);
  EXPECT_EQ(fl.flowi6_proto, 17);
  // The bytes after the fragment header would read as ports 1000 and 80, and fl still holds ports
  // from the reversed lookup. Zeros therefore show both that the walk stops here and that the key
  // is written afresh.
  EXPECT_EQ(fl.fl6_sport.raw | fl.fl6_dport.raw, 0);
  kfree_skb(skb);

  // ICMPv6 type and code; ESP only its protocol.
  u8 icmp[4] = {128, 0};
  skb = packet6(58, icmp, sizeof icmp);
  ASSERT_TRUE(skb);
  xfrm6_flow_from_packet(skb, &fl, 0);
  EXPECT_EQ(fl.fl6_icmp_type, 128);
  kfree_skb(skb);
  u8 esp[8] = {0, 0, 0x10, 0x01};
  skb = packet6(50, esp, sizeof esp);
  ASSERT_TRUE(skb);
  xfrm6_flow_from_packet(skb, &fl, 0);
  EXPECT_EQ(fl.flowi6_proto, 50);
  // The packet's first four bytes hold SPI 0x1001; a zero here shows that it was not copied into
  // the key.
  EXPECT_EQ(fl.uli.gre_key.raw, 0u);
  kfree_skb(skb);
}

SELFTEST(xfrm6, state_and_template_order) {
  xfrm_state a = {}, b = {}, c = {};
  a.props.mode = XFRM_MODE_TUNNEL;
  a.id.proto = 50;
  b.props.mode = XFRM_MODE_TRANSPORT;
  b.id.proto = 51;
  c.props.mode = XFRM_MODE_TRANSPORT;
  c.id.proto = 50;
  xfrm_state *in[3] = {&a, &b, &c}, *out[3] = {};
  EXPECT_EQ(xfrm6_state_sort(out, in, 3), 0);
  // Transport ESP comes first, then transport AH, then the tunnel, which is the exact reverse of
  // the input.
  EXPECT_TRUE(out[0] == &c && out[1] == &b && out[2] == &a);
  // The sort moves the pointers: the source slots are null afterwards, so a caller must go on with
  // the output array.
  EXPECT_TRUE(!in[0] && !in[1] && !in[2]);
  // Equal classes keep their order.
  xfrm_state d = c;
  // c and d are identical in content and differ only by address, so comparing pointers reveals
  // whether the sort is stable.
  xfrm_state *in2[3] = {&c, &a, &d}, *out2[3] = {};
  EXPECT_EQ(xfrm6_state_sort(out2, in2, 3), 0);
  EXPECT_TRUE(out2[0] == &c && out2[1] == &d && out2[2] == &a);

  xfrm_policy_template t1 = {}, t2 = {};
  t1.mode = XFRM_MODE_TUNNEL;
  t2.mode = XFRM_MODE_TRANSPORT;
  xfrm_policy_template *tin[2] = {&t1, &t2}, *tout[2] = {};
  // Templates follow the same rule as states, with transport ahead of tunnel.
  EXPECT_EQ(xfrm6_template_sort(tout, tin, 2), 0);
  EXPECT_TRUE(tout[0] == &t2 && tout[1] == &t1);
}

SELFTEST(xfrm6, address_bound_input) {
  (void)xfrm_state_flush(net(), 0, true);
  // The flush before this leaves no earlier state that could match the same addresses and
  // protocol.
  xfrm_state *any_src = state6(2, 0, 0);
  ASSERT_TRUE(any_src);
  xfrm_address d, s;
  addr6(d.bytes, 2);
  addr6(s.bytes, 1);
  u8 rest[8] = {59, 0};
  // A (destination, any) state without the wildcard flag is not taken.
  skbuff *skb = packet6(60, rest, sizeof rest);
  ASSERT_TRUE(skb);
  // On -1 the packet still belongs to the caller, which frees it.
  EXPECT_EQ(xfrm6_input_addr(skb, &d, &s, 60), -1);
  kfree_skb(skb);
  // The flag is changed on the state already in the table, so the flag alone decides between the
  // refusal above and the match below.
  any_src->props.flags |= XFRM_STATE_WILDRECV;
  skb = packet6(60, rest, sizeof rest);
  ASSERT_TRUE(skb);
  EXPECT_EQ(xfrm6_input_addr(skb, &d, &s, 60), 1);
  ASSERT_TRUE(skb_secpath(skb));
  EXPECT_EQ(skb_secpath(skb)->len, 1);
  EXPECT_TRUE(skb_secpath(skb)->xvec[0] == any_src);
  EXPECT_EQ(any_src->curlft.packets, 1u);
  // A path already holding five states refuses another.
  secpath *sp = skb_secpath(skb);
  // The path holds one state from the successful input; four more bring it to five. Each added
  // slot takes its own reference to the same state.
  for (int i = 1; i < 5; i++) {
    xfrm_state_hold(any_src);
    sp->xvec[sp->len++] = any_src;
  }
  EXPECT_EQ(xfrm6_input_addr(skb, &d, &s, 60), -1);
  kfree_skb(skb);
  (void)xfrm_state_flush(net(), 0, true);
}

SELFTEST(xfrm6, bundle_fill_needs_ipv6_device_state) {
  if (__in6_dev_get(loopback_dev)) SELFTEST_SKIP("the loopback device has IPv6 state");
  xfrm_dst *xdst = (xfrm_dst *)kzalloc(sizeof(xfrm_dst), GFP_KERNEL);
  ASSERT_TRUE(xdst);
  // The refusal must leave the entry without a device, so that a plain kfree is enough to dispose
  // of it.
  EXPECT_EQ(xfrm6_bundle_fill(xdst, loopback_dev, nullptr), -ENODEV);
  EXPECT_TRUE(xdst->u.dst.dev == nullptr);
  kfree(xdst);
}

namespace {
// Handlers append their priority here; norder6 must be reset before a run, as there are only four
// slots.
int order6[4], norder6;
// Returning -EINVAL without freeing the packet passes it on to the next handler in the list, which
// is h6_0.
int h6_10(skbuff *) {
  order6[norder6++] = 10;
  return -EINVAL;
}
int h6_0(skbuff *skb) {
  order6[norder6++] = 0;
  kfree_skb(skb);
  return 0;
}
int cb6(skbuff *, int) { return 0; }
int err6(skbuff *, ip6_skb_cb *, u8, u8, int, be32) { return 0; }
// Stands in for xfrm6_add_protocol to force the failure path of registration.
int refuse6(const ip6_proto_handler *, unsigned char) { return -1; }
}  // namespace

SELFTEST(xfrm6, protocol_handlers) {
  xfrm6_proto_handler a = {h6_0, cb6, err6, nullptr, 0};
  xfrm6_proto_handler b = {h6_10, cb6, err6, nullptr, 10};
  xfrm6_proto_handler c = {h6_10, cb6, err6, nullptr, 10};
  // Protocol 4 has no handler list here, while 50 and 51 do. Removing a handler that is not on its
  // list gives -ENOENT.
  EXPECT_EQ(xfrm6_protocol_register(&a, 4), -EINVAL);
  EXPECT_EQ(xfrm6_protocol_deregister(&a, 50), -ENOENT);
  EXPECT_EQ(xfrm6_protocol_register(&a, 50), 0);
  EXPECT_EQ(xfrm6_protocol_register(&b, 50), 0);
  // Priorities must be unique within one protocol's list, even for a different handler object.
  EXPECT_EQ(xfrm6_protocol_register(&c, 50), -EEXIST);
  const ip6_proto_handler *p = inet6_protocol_get(50);
  ASSERT_TRUE(p);
  u8 esp[8] = {0, 0, 0x10, 0x01};
  skbuff *skb = packet6(50, esp, sizeof esp);
  ASSERT_TRUE(skb);
  norder6 = 0;
  p->handler(skb);
  EXPECT_EQ(norder6, 2);
  // The larger priority number runs first, although it was registered second.
  EXPECT_EQ(order6[0], 10);
  EXPECT_EQ(order6[1], 0);
  EXPECT_EQ(xfrm6_protocol_deregister(&b, 50), 0);
  EXPECT_EQ(xfrm6_protocol_deregister(&a, 50), 0);
  // The IPv6 protocol entry exists only while the list has handlers; removing the last one takes
  // it away.
  EXPECT_TRUE(inet6_protocol_get(50) == nullptr);

  auto saved = xfrm6_add_protocol;
  xfrm6_add_protocol = refuse6;
  EXPECT_EQ(xfrm6_protocol_register(&a, 51), -EAGAIN);
  // The real function must be back before anything else registers a protocol.
  xfrm6_add_protocol = saved;
  // The handler was linked although registration returned -EAGAIN: the answer here is not -ENOENT.
  // The call is still needed, since `a` lives on this stack and must leave the list before the
  // test returns.
  EXPECT_EQ(xfrm6_protocol_deregister(&a, 51), -EAGAIN);
}
