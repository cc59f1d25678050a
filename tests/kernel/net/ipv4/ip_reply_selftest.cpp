// Replies without a socket of their connection, sent from TCP's control
// socket for a received segment: the checksum field filled from the
// running sum and the pseudo header when an offset is given and left as
// the caller wrote it with -1, the addresses swapped, the TOS taken; and
// the received packet's mark in the reply's route lookup only when marks
// are reflected.
#include <veska/bottom_half.h>
#include <veska/checksum.h>
#include <veska/errno.h>
#include <veska/fib_rules.h>
#include <veska/inet_sock.h>
#include <veska/ip.h>
#include <veska/ip_output.h>
#include <veska/ipv4_rules.h>
#include <veska/net_namespace.h>
#include <veska/netlink.h>
#include <veska/netns_ipv4.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <veska/tcp.h>

#include "tcp_script.h"

namespace {

// A received segment as TCP holds it: transport header at data, the
// network layer's parameters (no options) in the control block's tail.
skbuff *received_syn(tcp_script &t) {
  tcp_seg s;
  s.saddr = t.peer;
  s.daddr = t.local;
  s.sport = 40000;
  s.dport = 9;
  s.seq = 1000;
  s.flags = SEG_SYN;
  s.tos = 0x10;
  skbuff *skb = tcp_seg_build(t.dev.dev, s);
  if (!skb) return nullptr;
  skb_set_transport_header(skb, 20);
  skb_pull(skb, 20);
  memset(skb->control_block, 0, sizeof skb->control_block);
  return skb;
}

}  // namespace

SELFTEST(ip_reply, the_checksum_offset_decides_who_writes_the_checksum) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  sock *ctl = init_net.ipv4.tcp_sk;
  if (!ctl) SELFTEST_SKIP("no TCP control socket");
  tcp_script t("rpl%d", 49, "10.231.49.1", "10.231.49.2");
  ASSERT_TRUE(t.ok());
  static const int offsets[] = {8, -1};
  for (int offset : offsets) {
    skbuff *skb = received_syn(t);
    ASSERT_TRUE(skb);
    tcphdr rep = {};
    rep.source = cpu_to_be16(9);
    rep.dest = cpu_to_be16(40000);
    rep.ack_seq = cpu_to_be32(1001);
    tcp_set_doff(&rep, 5);
    rep.flags = TCPHDR_RST | TCPHDR_ACK;
    rep.check = cpu_to_be16(0xbeef);  // what -1 must leave
    if (offset >= 0) rep.check = be16{0};
    ip_reply_spec arg = {};
    arg.iov[0].iov_base = &rep;
    arg.iov[0].iov_len = sizeof rep;
    arg.csum = csum_tcpudp_nofold(t.local.raw, t.peer.raw, sizeof rep, IPPROTO_TCP, 0);
    arg.csumoffset = offset >= 0 ? offset : -1;
    arg.tos = 0x10;
    t.clear();
    {
      bh_guard g;
      ip_send_reply_packet(ctl, skb, &ip_params(skb)->opt, t.peer, t.local, &arg, sizeof rep);
    }
    kfree_skb(skb);
    tcp_seg_view v;
    ASSERT_TRUE(t.segments() == 1 && t.last(&v));
    EXPECT_EQ(v.saddr.raw, t.local.raw);
    EXPECT_EQ(v.daddr.raw, t.peer.raw);
    EXPECT_EQ(v.sport, 9);
    EXPECT_EQ(v.dport, 40000);
    EXPECT_EQ(v.ack, 1001u);
    EXPECT_EQ(v.tos, 0x10);
    EXPECT_EQ(v.tot_len, 40);
    if (offset >= 0) {
      EXPECT_TRUE(v.csum_ok);
    } else {
      EXPECT_FALSE(v.csum_ok);
      const u8 *tcp = v.skb->data + v.ip_off + 20;
      EXPECT_EQ(tcp[16], 0xbe);
      EXPECT_EQ(tcp[17], 0xef);
    }
  }
}

namespace {

// An IPv4 policy rule that refuses every flow with mark 0x77, added or
// removed through routing netlink.
int mark_rule(int type) {
  skbuff *skb = alloc_skb(512, GFP_KERNEL);
  if (!skb) return -ENOMEM;
  nlmsghdr *nlh = nlmsg_put(skb, 0, 1, type, sizeof(fib_rule_hdr), NLM_F_REQUEST | NLM_F_CREATE);
  auto *frh = (fib_rule_hdr *)nlmsg_data(nlh);
  memset(frh, 0, sizeof(*frh));
  frh->family = AF_INET;
  frh->action = FR_ACT_PROHIBIT;
  (void)nla_put_u32(skb, FRA_PRIORITY, 90);
  (void)nla_put_u32(skb, FRA_FWMARK, 0x77);
  nlmsg_end(skb, nlh);
  int err;
  {
    rtnl_guard g;
    err = type == RTM_NEWRULE ? fib_nl_newrule(skb, nlh) : fib_nl_delrule(skb, nlh);
  }
  kfree_skb(skb);
  return err;
}

}  // namespace

SELFTEST(ip_reply, a_reflected_mark_routes_the_reply) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  sock *ctl = init_net.ipv4.tcp_sk;
  if (!ctl) SELFTEST_SKIP("no TCP control socket");
  tcp_script t("rpl%d", 49, "10.231.49.1", "10.231.49.2");
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(mark_rule(RTM_NEWRULE) == 0);
  int saved = init_net.ipv4.sysctl_fwmark_reflect;
  for (int reflect = 0; reflect < 2; reflect++) {
    skbuff *skb = received_syn(t);
    ASSERT_TRUE(skb);
    skb->mark = 0x77;
    tcphdr rep = {};
    rep.source = cpu_to_be16(9);
    rep.dest = cpu_to_be16(40000);
    tcp_set_doff(&rep, 5);
    rep.flags = TCPHDR_RST;
    ip_reply_spec arg = {};
    arg.iov[0].iov_base = &rep;
    arg.iov[0].iov_len = sizeof rep;
    arg.csumoffset = 8;
    init_net.ipv4.sysctl_fwmark_reflect = reflect;
    t.clear();
    {
      bh_guard g;
      ip_send_reply_packet(ctl, skb, &ip_params(skb)->opt, t.peer, t.local, &arg, sizeof rep);
    }
    kfree_skb(skb);
    // Only with the mark reflected does the refusing rule match.
    EXPECT_EQ(t.segments(), reflect ? 0 : 1);
  }
  init_net.ipv4.sysctl_fwmark_reflect = saved;
  EXPECT_EQ(mark_rule(RTM_DELRULE), 0);
}
