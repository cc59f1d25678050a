// The scripted TCP peer itself: its segments are byte for byte what scapy
// makes, its parser reads them back, and what the stack answers to the peer
// reaches the capture through the resolved neighbour.
#include <veska/icmp.h>
#include <veska/jiffies.h>
#include <veska/inet.h>
#include <veska/protocol.h>
#include <veska/selftest.h>
#include <veska/string.h>

#include "tcp_fixtures.h"
#include "tcp_script.h"

namespace {

const u8 syn_opts[] = {0x02, 0x04, 0x05, 0xb4, 0x04, 0x02, 0x08, 0x0a, 0x00, 0x00,
                       0x30, 0x39, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 0x03, 0x07};

tcp_seg fixture_syn() {
  tcp_seg s;
  s.saddr = in_aton("10.231.40.2");
  s.daddr = in_aton("10.231.40.1");
  s.sport = 40000;
  s.dport = 80;
  s.seq = 1000;
  s.flags = SEG_SYN;
  s.window = 29200;
  s.opts = syn_opts;
  s.optlen = sizeof syn_opts;
  return s;
}

}  // namespace

SELFTEST(tcp_script, segments_match_the_scapy_fixtures_and_parse_back) {
  tcp_seg s = fixture_syn();
  skbuff *skb = tcp_seg_build(nullptr, s);
  ASSERT_TRUE(skb);
  EXPECT_EQ(skb->len, (unsigned)sizeof fx_seg_syn_opts);
  EXPECT_EQ(tcp_seg_bytes_differ(skb, 0, fx_seg_syn_opts, sizeof fx_seg_syn_opts), -1);
  tcp_seg_view v;
  ASSERT_TRUE(tcp_seg_parse(skb, &v, false));
  EXPECT_EQ(v.sport, 40000);
  EXPECT_EQ(v.seq, 1000u);
  EXPECT_EQ(v.flags, SEG_SYN);
  EXPECT_EQ(v.doff, 40);
  EXPECT_TRUE(v.csum_ok);
  unsigned vlen = 0;
  const u8 *ts = v.option(8, &vlen);
  ASSERT_TRUE(ts);
  EXPECT_EQ(vlen, 8u);
  EXPECT_EQ(ts[3], 0x39);
  const u8 *ws = v.option(3, &vlen);
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws[0], 7);
  EXPECT_TRUE(!v.option(30, nullptr));
  kfree_skb(skb);

  tcp_seg d;
  d.saddr = s.saddr;
  d.daddr = s.daddr;
  d.sport = 40000;
  d.dport = 80;
  d.seq = 1001;
  d.ack = 5001;
  d.flags = SEG_PSH | SEG_ACK;
  d.window = 229;
  d.len = 10;
  d.ip_id = 2;
  skb = tcp_seg_build(nullptr, d);
  ASSERT_TRUE(skb);
  EXPECT_EQ(tcp_seg_bytes_differ(skb, 0, fx_seg_data_psh, sizeof fx_seg_data_psh), -1);
  ASSERT_TRUE(tcp_seg_parse(skb, &v, false));
  EXPECT_EQ(v.len, 10u);
  u8 got[10];
  ASSERT_TRUE(v.payload(0, got, 10));
  EXPECT_EQ(got[9], 9);
  EXPECT_TRUE(!v.payload(5, got, 6));
  kfree_skb(skb);

  // A wrong checksum and a claimed data offset are built as asked.
  d.bad_csum = true;
  d.doff = 4;
  skb = tcp_seg_build(nullptr, d);
  ASSERT_TRUE(skb);
  EXPECT_TRUE(!tcp_seg_parse(skb, &v, false));  // data offset below 20 bytes
  EXPECT_EQ(skb->data[20 + 12], 0x40);
  kfree_skb(skb);
}

SELFTEST(tcp_script, the_answer_to_the_peer_is_captured) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  tcp_script t("tcs%d", 40, "10.231.40.1", "10.231.40.2");
  ASSERT_TRUE(t.ok());
  t.clear();
  tcp_seg s = fixture_syn();
  s.saddr = s.daddr = be32{0};  // peer -> local by default
  s.dport = 9;                  // nothing listens there
  t.inject(s);
  ASSERT_TRUE(t.dev.sent() == 1);
  const skbuff *f = t.dev.frame(0);
  EXPECT_EQ(memcmp(f->data, tcp_script::peer_mac, 6), 0);
  if (inet_protocol_get(IPPROTO_TCP)) {
    // TCP answers a SYN to a closed port with a reset.
    tcp_seg_view v;
    ASSERT_TRUE(t.last(&v));
    EXPECT_EQ(v.saddr.raw, t.local.raw);
    EXPECT_EQ(v.daddr.raw, t.peer.raw);
    EXPECT_EQ(v.sport, 9);
    EXPECT_EQ(v.dport, 40000);
    EXPECT_TRUE(v.flags & SEG_RST);
    EXPECT_TRUE(v.csum_ok || v.csum_deferred);
  } else {
    // Without TCP the IPv4 layer reports protocol unreachable.
    EXPECT_EQ(t.segments(), 0);
    ASSERT_TRUE(f->len >= 14 + 20 + 8);
    EXPECT_EQ(f->data[14 + 9], IPPROTO_ICMP);
    EXPECT_EQ(f->data[14 + 20], ICMP_DEST_UNREACH);
    EXPECT_EQ(f->data[14 + 21], ICMP_PROT_UNREACH);
  }
  t.clear();
  // Waiting moves the clock: nothing more comes in half a second.
  unsigned long before = jiffies;
  EXPECT_EQ(t.wait_segments(1, 50), -1L);
  EXPECT_TRUE(jiffies - before >= 50);
}
