// The namespace's "net/ipv6" tables taken down and made again, and the
// corked datagram's inner steps on a kernel UDPv6 socket over ::1 with a
// fragment size of 1500: buffer sizes, the one-shot build leaving the
// socket's cork alone, options corked twice, flushing and probes.
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/inet_sock.h>
#include <veska/ipv6.h>
#include <veska/ipv6_sock.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/udp.h>

#include "file_text.h"
#include "lo_up.h"
#include "sysfs_mount.h"

namespace {

bool stack_up() { return udpv6_prot.slab != nullptr; }

constinit const in6_addr LOOPBACK = {.s6_addr = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

bool has_text(const char *path, const char *want) {
  char buf[64];
  return strcmp(file_text(path, buf, sizeof buf), want) == 0;
}

SELFTEST(ipv6_sysctl, namespace_tables_down_and_up) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  ASSERT_TRUE(procfs_mount_once() == 0);
  const char *paths[] = {"/proc/sys/net/ipv6/idgen_retries", "/proc/sys/net/ipv6/route/gc_elasticity",
                         "/proc/sys/net/ipv6/icmp/ratelimit"};
  const char *values[] = {"3\n", "9\n", "1000\n"};
  for (unsigned i = 0; i < 3; i++) EXPECT_TRUE(has_text(paths[i], values[i]));
  ipv6_sysctl_ns_teardown(&init_net);
  EXPECT_TRUE(init_net.ipv6.sysctl.hdr == nullptr);
  for (const char *p : paths) EXPECT_TRUE(has_text(p, "error -2"));
  // The reassembly and global entries of the same directory stay.
  EXPECT_TRUE(has_text("/proc/sys/net/ipv6/ip6frag_time", "60\n"));
  EXPECT_TRUE(has_text("/proc/sys/net/ipv6/mld_qrv", "2\n"));
  ipv6_sysctl_ns_teardown(&init_net);  // a second teardown finds nothing to do
  init_net.ipv6.sysctl.idgen_retries = 5;
  EXPECT_EQ(ipv6_sysctl_ns_setup(&init_net), 0);
  // The new copies point at the namespace's variables.
  EXPECT_TRUE(has_text(paths[0], "5\n"));
  EXPECT_TRUE(has_text(paths[1], "9\n"));
  EXPECT_TRUE(has_text(paths[2], "1000\n"));
  EXPECT_EQ(file_put(paths[0], "3"), 1);
  EXPECT_EQ(init_net.ipv6.sysctl.idgen_retries, 3);
}

// A UDPv6 socket with a route to ::1 and a 1500-byte fragment size.
struct cork_fixture {
  socket *so = nullptr;
  dst_entry *dst = nullptr;
  flow6 fl6 = {};
  cork_fixture() {
    if (sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, 0, &so)) {
      so = nullptr;
      return;
    }
    inet6_sk(so->sk)->frag_size = 1500;
    fl6.flowi6_proto = IPPROTO_UDP;
    fl6.daddr = LOOPBACK;
    fl6.saddr = LOOPBACK;
    dst_entry *d = ip6_dst_lookup_flow(so->sk, &fl6, nullptr);
    if (!IS_ERR(d)) dst = d;
  }
  ~cork_fixture() {
    if (dst) dst_release(dst);
    if (so) sock_release(so);
  }
  sock *sk() const { return so->sk; }
};

u8 pattern[4096];
// Writes the pattern's bytes for any offset, however long the datagram.
int copy_pattern(void *, char *to, int offset, int len, int, skbuff *) {
  for (int i = 0; i < len; i++) to[i] = (char)(u8)((unsigned)(offset + i) * 13 + 5);
  return 0;
}

bool built(skbuff *skb) {
  if (!skb || IS_ERR(skb)) return false;
  kfree_skb(skb);
  return true;
}

SELFTEST(ipv6_cork, buffers_and_one_shot_build) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  lo_up lo;
  cork_fixture f;
  ASSERT_TRUE(f.so && f.dst);
  copy_pattern(nullptr, (char *)pattern, 0, sizeof pattern, 0, nullptr);
  EXPECT_TRUE(ip6_build_datagram_once(f.sk(), copy_pattern, pattern, 2008, 8, 64, 0, nullptr, &f.fl6, f.dst,
                                      MSG_PROBE, 0) == nullptr);
  skbuff *skb =
      ip6_build_datagram_once(f.sk(), copy_pattern, pattern, 2008, 8, 64, 0, nullptr, &f.fl6, f.dst, 0, 0);
  ASSERT_TRUE(skb && !IS_ERR(skb));
  // 40 bytes of header and 1448 of data, then the other 560.
  EXPECT_EQ(skb_headlen(skb), 1488u);
  skbuff *second = skb_shinfo(skb)->frag_list;
  EXPECT_TRUE(second && !second->next);
  if (second) EXPECT_EQ(second->len, 560u);
  EXPECT_EQ(skb->len, 2048u);
  EXPECT_EQ(be16_to_cpu(ipv6_hdr(skb)->payload_len), 2008u);
  EXPECT_EQ(ipv6_hdr(skb)->hop_limit, 64);
  EXPECT_TRUE(skb_dst(skb) == f.dst);
  // The data follows the room left for the transport header.
  EXPECT_EQ(memcmp((u8 *)ipv6_hdr(skb) + 48, pattern, 1440), 0);
  // The socket's own cork and queue were never touched.
  EXPECT_TRUE(inet_sk(f.sk())->cork.dst == nullptr);
  EXPECT_TRUE(skb_queue_empty(&f.sk()->sk_write_queue));
  kfree_skb(skb);
}

SELFTEST(ipv6_cork, append_flush_and_options_twice) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  lo_up lo;
  cork_fixture f;
  ASSERT_TRUE(f.so && f.dst);
  sock *sk = f.sk();
  lock_sock(sk);
  EXPECT_EQ(ip6_append_data(sk, copy_pattern, pattern, 100, 8, 64, 0, nullptr, &f.fl6, f.dst, MSG_PROBE, 0), 0);
  EXPECT_TRUE(skb_queue_empty(&sk->sk_write_queue));
  EXPECT_EQ(ip6_append_data(sk, copy_pattern, pattern, 1000, 8, 64, 0, nullptr, &f.fl6, f.dst, MSG_MORE, 0), 0);
  EXPECT_EQ(ip6_append_data(sk, copy_pattern, pattern, 1008, 0, 64, 0, nullptr, &f.fl6, f.dst, MSG_MORE, 0), 0);
  EXPECT_EQ(skb_queue_len(&sk->sk_write_queue), 2u);
  EXPECT_EQ(inet_sk(sk)->cork.length, 2008);
  EXPECT_TRUE(inet_sk(sk)->cork.dst != nullptr);
  ip6_flush_pending_frames(sk);
  EXPECT_TRUE(skb_queue_empty(&sk->sk_write_queue));
  EXPECT_TRUE(inet_sk(sk)->cork.dst == nullptr);
  EXPECT_EQ(inet_sk(sk)->cork.length, 0);
  EXPECT_TRUE(ipv6_addr_any(&inet6_sk(sk)->cork.fl.daddr));
  // A cork that still holds options refuses a second set.
  ip_cork_state cork = {};
  ipv6_cork v6 = {};
  ipv6_tx_opts opt = {};
  opt.tot_len = sizeof opt;
  EXPECT_EQ(ip6_cork_setup(sk, &cork, &v6, 64, 0, &opt, &f.fl6, f.dst), 0);
  EXPECT_TRUE(v6.opt != nullptr && v6.opt != &opt);
  EXPECT_EQ(ip6_cork_setup(sk, &cork, &v6, 64, 0, &opt, &f.fl6, f.dst), -EINVAL);
  skb_queue q;
  skb_queue_head_init(&q);
  ip6_queue_flush(sk, &q, &cork, &v6);
  EXPECT_TRUE(v6.opt == nullptr && cork.dst == nullptr);
  release_sock(sk);
}

SELFTEST(ipv6_cork, size_limits) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  lo_up lo;
  cork_fixture f;
  ASSERT_TRUE(f.so && f.dst);
  sock *sk = f.sk();
  ipv6_sock_info *np = inet6_sk(sk);
  auto once = [&](int len, int dontfrag) {
    return ip6_build_datagram_once(sk, copy_pattern, nullptr, len, 8, 64, 0, nullptr, &f.fl6, f.dst, 0, dontfrag);
  };
  // Path-MTU mode "do" keeps to the MTU; "want" fragments.
  np->pmtudisc = IP_PMTUDISC_DO;
  skbuff *skb = once(1600, 0);
  EXPECT_TRUE(IS_ERR(skb) && PTR_ERR(skb) == -EMSGSIZE);
  EXPECT_TRUE(built(once(1460, 0)));
  np->pmtudisc = IP_PMTUDISC_WANT;
  EXPECT_TRUE(built(once(1600, 0)));
  // Don't-fragment on a UDP socket: past the MTU is refused.
  skb = once(1461, 1);
  EXPECT_TRUE(IS_ERR(skb) && PTR_ERR(skb) == -EMSGSIZE);
  EXPECT_TRUE(built(once(1460, 1)));
  // The largest payload is 65535 bytes.
  skb = once(65536, 0);
  EXPECT_TRUE(IS_ERR(skb) && PTR_ERR(skb) == -EMSGSIZE);
  EXPECT_TRUE(built(once(65535, 0)));
  // The socket's own cork is refused the same way and keeps nothing.
  lock_sock(sk);
  EXPECT_EQ(ip6_append_data(sk, copy_pattern, nullptr, 40000, 8, 64, 0, nullptr, &f.fl6, f.dst, MSG_MORE, 0), 0);
  EXPECT_EQ(ip6_append_data(sk, copy_pattern, nullptr, 30000, 0, 64, 0, nullptr, &f.fl6, f.dst, MSG_MORE, 0),
            -EMSGSIZE);
  EXPECT_EQ(inet_sk(sk)->cork.length, 40000);
  ip6_flush_pending_frames(sk);
  release_sock(sk);
}

u32 label_of(cork_fixture &f) {
  skbuff *skb = ip6_build_datagram_once(f.sk(), copy_pattern, pattern, 100, 8, 64, 0, nullptr, &f.fl6, f.dst, 0, 0);
  if (!skb || IS_ERR(skb)) return 0xFFFFFFFF;
  u32 label = be32_to_cpu(ipv6_hdr(skb)->vtc_flow) & 0xFFFFF;
  kfree_skb(skb);
  return label;
}

SELFTEST(ipv6_cork, automatic_flow_labels) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  lo_up lo;
  cork_fixture f;
  ASSERT_TRUE(f.so && f.dst);
  f.fl6.fl6_sport = cpu_to_be16(4000);
  f.fl6.fl6_dport = cpu_to_be16(5000);
  netns_sysctl_ipv6 *s = &init_net.ipv6.sysctl;
  ipv6_sock_info *np = inet6_sk(f.sk());
  const struct {
    int mode, ranges, sock_flag;
    bool labelled;
  } rows[] = {
      {1, 0, 1, true}, {1, 0, 0, false}, {0, 0, 1, false}, {3, 0, 0, true}, {3, 1, 0, true}, {1, 1, 1, true},
  };
  u32 first = 0;
  for (auto &r : rows) {
    s->auto_flowlabels = r.mode;
    s->flowlabel_state_ranges = r.ranges;
    np->autoflowlabel = r.sock_flag;
    u32 label = label_of(f);
    EXPECT_EQ(label != 0, r.labelled);
    if (r.labelled) EXPECT_EQ((label & 0x80000) != 0 || !r.ranges, true);
    // One flow, one label (the stateless bit aside).
    if (r.labelled && !first) first = label;
    if (r.labelled) EXPECT_EQ(label & 0x7FFFF, first & 0x7FFFF);
  }
  // A label the flow carries is kept whatever the mode.
  f.fl6.flowlabel = cpu_to_be32(0x12345);
  s->auto_flowlabels = 3;
  EXPECT_EQ(label_of(f), 0x12345u);
  s->auto_flowlabels = 1;
  s->flowlabel_state_ranges = 0;
}

}  // namespace
