// IPv4 header options: socket-supplied options compiled (source route with
// its first hop, the refusals), received options compiled with their
// parameter-problem positions and in-place updates, record route rewritten
// on forwarding, reply options reversed from a received source route,
// options written into a header and reverted to their sent form.
#include <veska/errno.h>
#include <veska/inet.h>
#include <veska/inetdevice.h>
#include <veska/ip_options.h>
#include <veska/ip_output.h>
#include <veska/route.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "ipv4_test_net.h"

namespace {

be32 A(const char *s) { return in_aton(s); }
u32 H(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// A received packet from `src` to `dst` with these option bytes, routed on
// input as the receive path would; null when routing refused it.
skbuff *received(net_device *dev, const char *src, const char *dst, const u8 *opts, unsigned len) {
  skbuff *skb = ipv4_test_packet(A(src), A(dst), 100, 0, 64, opts, len);
  if (!skb) return nullptr;
  skb->dev = dev;
  skb->packet_class = PACKET_HOST;
  ip_params(skb)->opt.optlen = (u8)((len + 3) & ~3u);
  rcu_read_guard g;
  if (ip_route_input_noref(skb, A(dst), A(src), 0, dev)) {
    kfree_skb(skb);
    return nullptr;
  }
  skb_dst_force(skb);
  return skb;
}

u8 *opt_bytes(skbuff *skb) { return skb_network_header(skb) + 20; }

}  // namespace

SELFTEST(ipv4_options, socket_options_compile) {
  struct sock_case {
    u8 bytes[12];
    int len;
    int ret;
    u8 srr, rr, router_alert;
  };
  static const sock_case cases[] = {
      // Loose source route through 10.0.0.1: the first hop moves out of the slots.
      {{0x83, 0x07, 0x04, 0x0a, 0x00, 0x00, 0x01}, 7, 0, 20, 0, 0},
      {{0x83, 0x07, 0x08, 0x0a, 0x00, 0x00, 0x01}, 7, -EINVAL, 0, 0, 0},                      // pointer not 4
      {{0x89, 0x08, 0x04, 0x0a, 0x00, 0x00, 0x01, 0x00}, 8, -EINVAL, 0, 0, 0},                // length-3 not 4k
      {{0x07, 0x03, 0x04}, 3, 0, 0, 20, 0},                                                   // full: no slot left
      {{0x07, 0x07, 0x03, 0, 0, 0, 0}, 7, -EINVAL, 0, 0, 0},                                  // pointer 3
      {{0x07, 0x03, 0x04, 0x07, 0x03, 0x04}, 6, -EINVAL, 0, 0, 0},                            // second record route
      {{0x94, 0x04, 0x00, 0x00}, 4, 0, 0, 0, 20},                                             // router alert
      {{0x94, 0x04, 0x00, 0x01}, 4, 0, 0, 0, 0},                                              // other value: ignored
      {{0x94, 0x02}, 2, -EINVAL, 0, 0, 0},                                                    // too short
      {{0x01, 0x07, 0x07, 0x04, 0, 0, 0, 0}, 8, 0, 0, 21, 0},                                 // no-op first
      {{0x07, 0x09, 0x04}, 3, -EINVAL, 0, 0, 0},                                              // runs past the end
  };
  for (const sock_case &c : cases) {
    ip_options_info *opt = nullptr;
    EXPECT_EQ(ip_options_from_kernel(&init_net, &opt, c.bytes, c.len), c.ret);
    if (c.ret) {
      EXPECT_TRUE(opt == nullptr);
      continue;
    }
    ASSERT_TRUE(opt);
    EXPECT_EQ(opt->optlen, (u8)((c.len + 3) & ~3));
    EXPECT_EQ(opt->srr, c.srr);
    EXPECT_EQ(opt->rr, c.rr);
    EXPECT_EQ(opt->router_alert, c.router_alert);
    if (c.srr) EXPECT_EQ(opt->faddr.raw, A("10.0.0.1").raw);
    ip_options_free_rcu(opt);
  }
  // More than the header can hold.
  static const u8 big[44] = {};
  ip_options_info *opt = nullptr;
  EXPECT_EQ(ip_options_from_kernel(&init_net, &opt, big, 44), -EINVAL);
}

SELFTEST(ipv4_options, received_options_compile_and_update_in_place) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev d("opt%d", 7, "10.231.7.1", 24);
  ASSERT_TRUE(d.dev);
  struct rx_case {
    u8 bytes[12];
    int len;
    int ret;
    u8 want[12];  // the option bytes afterwards (compared over len)
    u8 changed;   // header-changed expected
  };
  static const rx_case cases[] = {
      // Record route to this host: our address in the slot, pointer past it.
      {{0x07, 0x07, 0x04, 0, 0, 0, 0, 0}, 8, 0, {0x07, 0x07, 0x08, 10, 231, 7, 1, 0}, 1},
      {{0x07, 0x07, 0x03, 0, 0, 0, 0, 0}, 8, -EINVAL, {0x07, 0x07, 0x03, 0, 0, 0, 0, 0}, 0},
      // Full timestamp (flag 0): the overflow count goes up, 15 is refused.
      {{0x44, 0x08, 0x09, 0xe0, 0, 0, 0, 0}, 8, 0, {0x44, 0x08, 0x09, 0xf0, 0, 0, 0, 0}, 1},
      {{0x44, 0x08, 0x09, 0xf0, 0, 0, 0, 0}, 8, -EINVAL, {0x44, 0x08, 0x09, 0xf0, 0, 0, 0, 0}, 0},
      // A full prespecified timestamp is left as it is.
      {{0x44, 0x0c, 0x0d, 0xf3, 10, 0, 0, 9, 0, 0, 0, 0}, 12, 0, {0x44, 0x0c, 0x0d, 0xf3, 10, 0, 0, 9, 0, 0, 0, 0}, 0},
      // An unknown option passes untouched; bytes after the end are cleared.
      {{30, 4, 1, 2, 0, 9, 9, 0}, 8, 0, {30, 4, 1, 2, 0, 0, 0, 0}, 1},
  };
  for (const rx_case &c : cases) {
    skbuff *skb = received(d.dev, "10.231.7.2", "10.231.7.1", c.bytes, (unsigned)c.len);
    ASSERT_TRUE(skb);
    ip_options_info *opt = &ip_params(skb)->opt;
    EXPECT_EQ(ip_options_compile(&init_net, opt, skb), c.ret);
    EXPECT_EQ(memcmp(opt_bytes(skb), c.want, (size_t)c.len), 0);
    if (!c.ret) EXPECT_EQ((opt->flags & IPOPT_F_IS_CHANGED) ? 1 : 0, (int)c.changed);
    kfree_skb(skb);
  }
}

SELFTEST(ipv4_options, record_route_is_rewritten_on_forwarding) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev in("opa%d", 8, "10.231.8.1", 24), out("opb%d", 9, "10.231.9.1", 24);
  ASSERT_TRUE(in.dev && out.dev);
  in_device *idev = __in_dev_get_rtnl(in.dev);
  ASSERT_TRUE(idev);
  ipv4_devconf_set(idev, IPV4_DEVCONF_FORWARDING, 1);
  ip_route_flush_cache(&init_net);
  static const u8 rr[8] = {0x07, 0x07, 0x04, 0, 0, 0, 0, 0};
  skbuff *skb = received(in.dev, "10.231.8.2", "10.231.9.2", rr, 8);
  ASSERT_TRUE(skb);
  ip_options_info *opt = &ip_params(skb)->opt;
  EXPECT_EQ(ip_options_compile(&init_net, opt, skb), 0);
  EXPECT_TRUE(opt->flags & IPOPT_F_RR_NEEDADDR);
  ip_forward_options(skb);
  const u8 *o = opt_bytes(skb);
  EXPECT_EQ(o[2], 8);
  EXPECT_EQ(H(o + 3), 0x0ae70901u);  // the address this host sends on with
  EXPECT_FALSE(opt->flags & IPOPT_F_IS_CHANGED);
  EXPECT_TRUE(ipv4_header_ok(ip_hdr(skb)));
  kfree_skb(skb);
  ipv4_devconf_set(idev, IPV4_DEVCONF_FORWARDING, 0);
}

SELFTEST(ipv4_options, reply_reverses_a_received_source_route) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev d("opt%d", 7, "10.231.7.1", 24);
  ASSERT_TRUE(d.dev);
  struct reply_case {
    const char *h1;
    u8 want_len;
    u32 want_slot0;
    u8 want_optlen;
  };
  // Through H1 then H2 (full); and a route whose first hop is the sender.
  static const reply_case cases[] = {{"10.0.0.1", 11, 0x0a000001, 12}, {"10.231.7.2", 7, 0x0ae70701, 8}};
  for (const reply_case &c : cases) {
    u8 lsrr[12] = {0x83, 0x0b, 0x0c, 0, 0, 0, 0, 10, 0, 0, 2, 0};
    be32 h1 = A(c.h1);
    memcpy(lsrr + 3, &h1, 4);
    skbuff *skb = received(d.dev, "10.231.7.2", "10.231.7.1", lsrr, 12);
    ASSERT_TRUE(skb);
    ip_options_info *sopt = &ip_params(skb)->opt;
    ASSERT_TRUE(ip_options_compile(&init_net, sopt, skb) == 0);
    auto *reply = (ip_options_data *)kzalloc(sizeof(ip_options_data), GFP_KERNEL);
    ASSERT_TRUE(reply);
    EXPECT_EQ(ip_options_build_reply(&reply->opt, skb, sopt), 0);
    EXPECT_EQ(reply->opt.faddr.raw, A("10.0.0.2").raw);
    EXPECT_EQ(reply->opt.srr, 20);
    EXPECT_EQ(reply->opt.optlen, c.want_optlen);
    const u8 *r = reply->data;
    EXPECT_EQ(r[0], 0x83);
    EXPECT_EQ(r[1], c.want_len);
    EXPECT_EQ(r[2], 4);
    EXPECT_EQ(H(r + 3), c.want_slot0);
    // Sending the reply puts its destination into the last slot.
    skbuff *out = ipv4_test_packet(A("10.231.7.1"), A("10.0.0.2"), 100, 0, 64, r, reply->opt.optlen);
    ASSERT_TRUE(out);
    skb_dst_set(out, skb_dst(skb));
    dst_hold(skb_dst(skb));
    ip_options_write_header(out, &reply->opt, A("10.231.7.2"), skb_dst(out), 0);
    const u8 *w = skb_network_header(out) + 20;
    EXPECT_EQ(H(w + w[1] - 4), 0x0ae70702u);
    kfree_skb(out);
    kfree(reply);
    kfree_skb(skb);
  }
}

SELFTEST(ipv4_options, fragments_and_echoed_options) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev d("opt%d", 7, "10.231.7.1", 24);
  ASSERT_TRUE(d.dev);
  // Written into a fragment, record route and timestamp become no-ops.
  static const u8 sock_opts[16] = {0x07, 0x07, 0x04, 0, 0, 0, 0, 0x44, 0x08, 0x05, 0x00, 0, 0, 0, 0, 0};
  ip_options_info *opt = nullptr;
  ASSERT_TRUE(ip_options_from_kernel(&init_net, &opt, sock_opts, 16) == 0);
  EXPECT_EQ(opt->rr, 20);
  EXPECT_EQ(opt->ts, 27);
  skbuff *skb = received(d.dev, "10.231.7.2", "10.231.7.1", sock_opts, 16);
  ASSERT_TRUE(skb);
  ip_options_write_header(skb, opt, A("10.231.7.2"), skb_dst(skb), 1);
  const u8 *w = opt_bytes(skb);
  for (int i = 0; i < 15; i++) EXPECT_EQ(w[i], IPOPT_NOOP);
  EXPECT_EQ(ip_params(skb)->opt.rr, 0);
  EXPECT_EQ(ip_params(skb)->opt.ts, 0);
  kfree_skb(skb);
  ip_options_free_rcu(opt);

  // Echoed source route options go back to the form their sender wrote.
  static const u8 lsrr[12] = {0x83, 0x0b, 0x04, 10, 0, 0, 1, 10, 0, 0, 2, 0};
  ASSERT_TRUE(ip_options_from_kernel(&init_net, &opt, lsrr, 12) == 0);
  EXPECT_EQ(opt->faddr.raw, A("10.0.0.1").raw);
  EXPECT_EQ(H(ip_options_bytes(opt) + 3), 0x0a000002u);
  ip_options_revert_echo(opt);
  EXPECT_EQ(memcmp(ip_options_bytes(opt), lsrr, 11), 0);
  ip_options_free_rcu(opt);
}
