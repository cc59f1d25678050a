// The namespace's "net/ipv6" tables taken down and made again, and the
// corked datagram's inner steps on a kernel UDPv6 socket over ::1 with a
// fragment size of 1500: buffer sizes, the one-shot build leaving the
// socket's cork alone, options corked twice, flushing and probes, page
// pieces and the large-datagram offload on the loopback device's
// features, the send-buffer bound and the held path-MTU notice.
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/inet_sock.h>
#include <veska/ipv6.h>
#include <veska/ipv6_sock.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/net_sysctl.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/sysctl.h>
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

// A table of one integer entry, registered in the way of a namespace step
// so that the step meets a name already taken and must fail.
int blocker_value;
sysctl_table blocker_table[] = {
    {.procname = nullptr, .data = &blocker_value, .maxlen = sizeof(int), .mode = 0644, .child = nullptr,
     .proc_handler = proc_dointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {}};

sysctl_table_header *block(const char *path, const char *name) {
  blocker_table[0].procname = name;
  return register_net_sysctl(&init_net, path, blocker_table);
}

// A failing namespace step takes down what it made before the failure: the
// three setting tables, and the reassembly step's tables and protocol slot.
SELFTEST(ipv6_sysctl, failed_namespace_steps_unwind) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  ASSERT_TRUE(procfs_mount_once() == 0);
  netns_sysctl_ipv6 *s = &init_net.ipv6.sysctl;
  const struct {
    const char *path, *name;
  } blockers[] = {{"net/ipv6/icmp", "ratelimit"}, {"net/ipv6/route", "gc_elasticity"}};
  for (auto &b : blockers) {
    ipv6_sysctl_ns_teardown(&init_net);
    sysctl_table_header *h = block(b.path, b.name);
    ASSERT_TRUE(h != nullptr);
    EXPECT_EQ(ipv6_sysctl_ns_setup(&init_net), -ENOMEM);
    EXPECT_TRUE(s->hdr == nullptr && s->route_hdr == nullptr && s->icmp_hdr == nullptr);
    EXPECT_TRUE(has_text("/proc/sys/net/ipv6/idgen_retries", "error -2"));
    EXPECT_TRUE(has_text("/proc/sys/net/ipv6/route/mtu_expires", "error -2"));
    unregister_net_sysctl_table(h);
    EXPECT_EQ(ipv6_sysctl_ns_setup(&init_net), 0);
    EXPECT_TRUE(has_text("/proc/sys/net/ipv6/idgen_retries", "3\n"));
    EXPECT_TRUE(has_text("/proc/sys/net/ipv6/route/mtu_expires", "600\n"));
    EXPECT_TRUE(has_text("/proc/sys/net/ipv6/icmp/ratelimit", "1000\n"));
  }
  // The reassembly step: its namespace tables cannot be made, so its
  // global table and the fragment header's slot go again.
  ipv6_frag_teardown();
  EXPECT_TRUE(inet6_protocol_get(NEXTHDR_FRAGMENT) == nullptr);
  sysctl_table_header *h = block("net/ipv6", "ip6frag_time");
  ASSERT_TRUE(h != nullptr);
  EXPECT_EQ(ipv6_frag_setup(), -ENOMEM);
  EXPECT_TRUE(inet6_protocol_get(NEXTHDR_FRAGMENT) == nullptr);
  EXPECT_TRUE(has_text("/proc/sys/net/ipv6/ip6frag_secret_interval", "error -2"));
  EXPECT_TRUE(has_text("/proc/sys/net/ipv6/ip6frag_high_thresh", "error -2"));
  unregister_net_sysctl_table(h);
  EXPECT_EQ(ipv6_frag_setup(), 0);
  EXPECT_TRUE(inet6_protocol_get(NEXTHDR_FRAGMENT) != nullptr);
  EXPECT_TRUE(has_text("/proc/sys/net/ipv6/ip6frag_time", "60\n"));
  EXPECT_TRUE(has_text("/proc/sys/net/ipv6/ip6frag_high_thresh", "4194304\n"));
}

// Sets the loopback device's gather (bit 0) and UDP offload (bit 17)
// features for one case, the others as they were.
struct lo_features {
  static constexpr netdev_features_t SG = 1ull << 0, UFO = 1ull << 17;
  net_device *dev = loopback_dev;
  netdev_features_t saved = dev ? dev->features : 0;
  lo_features(bool sg, bool ufo) {
    if (dev) dev->features = (saved & ~(SG | UFO)) | (sg ? SG : 0) | (ufo ? UFO : 0);
  }
  ~lo_features() {
    if (dev) dev->features = saved;
  }
};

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
  lo_features plain(false, false);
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
  lo_features plain(false, false);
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
  lo_features plain(false, false);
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

// Fills every byte with the value `from` points at.
int copy_fill(void *from, char *to, int, int len, int, skbuff *) {
  memset(to, *(const u8 *)from, (size_t)len);
  return 0;
}

// The bytes the queue holds, in all.
int queued_bytes(sock *sk) {
  int n = 0;
  for (skbuff *skb = sk->sk_write_queue.next; skb != (skbuff *)&sk->sk_write_queue; skb = skb->next) n += (int)skb->len;
  return n;
}

SELFTEST(ipv6_cork, page_pieces_and_send_buffer_bound) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  lo_up lo;
  lo_features gather(true, false);
  cork_fixture a, b;
  ASSERT_TRUE(a.so && a.dst && b.so && b.dst);
  sock *sa = a.sk(), *sb = b.sk();
  ASSERT_TRUE(sa->sk_allocation & __GFP_DIRECT_RECLAIM);
  lock_sock(sa);
  lock_sock(sb);
  u8 fill = 0xEE;
  // The first append of each makes its linear buffer.
  EXPECT_EQ(ip6_append_data(sa, copy_fill, &fill, 100, 8, 64, 0, nullptr, &a.fl6, a.dst, MSG_MORE, 0), 0);
  EXPECT_EQ(ip6_append_data(sb, copy_fill, &fill, 100, 8, 64, 0, nullptr, &b.fl6, b.dst, MSG_MORE, 0), 0);
  skbuff *head = sa->sk_write_queue.next;
  EXPECT_EQ(skb_headlen(head), 100u);
  // Both sockets copy into the task's page fragment, so each append of the
  // one no longer continues its last piece: a piece each, up to 17.
  int wmem = (int)__atomic_load_n(&sa->sk_wmem_alloc, __ATOMIC_RELAXED);
  for (u8 i = 1; i <= 17; i++) {
    fill = i;
    EXPECT_EQ(ip6_append_data(sb, copy_fill, &fill, 8, 0, 64, 0, nullptr, &b.fl6, b.dst, MSG_MORE, 0), 0);
    EXPECT_EQ(ip6_append_data(sa, copy_fill, &fill, 8, 0, 64, 0, nullptr, &a.fl6, a.dst, MSG_MORE, 0), 0);
  }
  EXPECT_EQ(skb_queue_len(&sa->sk_write_queue), 1u);
  EXPECT_EQ(skb_shinfo(head)->nr_frags, 17u);
  EXPECT_EQ(head->data_len, 17u * 8);
  EXPECT_EQ((int)__atomic_load_n(&sa->sk_wmem_alloc, __ATOMIC_RELAXED), wmem + 17 * 8);
  // Data that continues the last piece still goes in.
  EXPECT_EQ(ip6_append_data(sa, copy_fill, &fill, 8, 0, 64, 0, nullptr, &a.fl6, a.dst, MSG_MORE, 0), 0);
  EXPECT_EQ(skb_shinfo(head)->nr_frags, 17u);
  // An 18th piece does not fit; what was appended stays.
  fill = 18;
  ip6_flush_pending_frames(sb);
  EXPECT_EQ(ip6_append_data(sb, copy_fill, &fill, 100, 8, 64, 0, nullptr, &b.fl6, b.dst, MSG_MORE, 0), 0);
  EXPECT_EQ(ip6_append_data(sb, copy_fill, &fill, 8, 0, 64, 0, nullptr, &b.fl6, b.dst, MSG_MORE, 0), 0);
  EXPECT_EQ(ip6_append_data(sa, copy_fill, &fill, 8, 0, 64, 0, nullptr, &a.fl6, a.dst, MSG_MORE, 0), -EMSGSIZE);
  EXPECT_EQ(inet_sk(sa)->cork.length, 100 + 18 * 8);
  EXPECT_EQ(skb_shinfo(head)->nr_frags, 17u);
  skbuff *skb = ip6_queue_build(sa, &sa->sk_write_queue, &inet_sk(sa)->cork, &inet6_sk(sa)->cork);
  EXPECT_TRUE(skb != nullptr);
  if (skb) {
    EXPECT_EQ(be16_to_cpu(ipv6_hdr(skb)->payload_len), 100u + 18 * 8);
    u8 got[18 * 8];
    EXPECT_EQ(skb_copy_bits(skb, 40 + 100, got, sizeof got), 0);
    bool same = true;
    for (unsigned i = 0; i < sizeof got; i++) same &= got[i] == (u8)(i < 17 * 8 ? i / 8 + 1 : 17);
    EXPECT_TRUE(same);
    kfree_skb(skb);
  }
  ip6_flush_pending_frames(sb);

  // Later buffers wait for nothing: past twice the send buffer they are
  // refused, and the cork counts only what the queue holds.
  fill = 0x5A;
  EXPECT_EQ(ip6_append_data(sb, copy_fill, &fill, 1000, 8, 64, 0, nullptr, &b.fl6, b.dst, MSG_MORE | MSG_DONTWAIT, 0),
            0);
  sb->sk_sndbuf = 2048;
  int err = ip6_append_data(sb, copy_fill, &fill, 20000, 0, 64, 0, nullptr, &b.fl6, b.dst, MSG_MORE, 0);
  EXPECT_EQ(err, -ENOBUFS);
  EXPECT_TRUE(skb_queue_len(&sb->sk_write_queue) >= 2);
  EXPECT_EQ(inet_sk(sb)->cork.length, queued_bytes(sb));
  EXPECT_TRUE(inet_sk(sb)->cork.length > 1000 && inet_sk(sb)->cork.length < 21000);
  ip6_flush_pending_frames(sb);
  release_sock(sb);
  release_sock(sa);
}

SELFTEST(ipv6_cork, udp_offload_and_device_checksum) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  lo_up lo;
  cork_fixture f;
  ASSERT_TRUE(f.so && f.dst);
  sock *sk = f.sk();
  u8 fill = 0x33;
  {
    // A device that cuts UDP itself gets the datagram in one buffer: the
    // transport header linear, the payload in page pieces.
    lo_features ufo(true, true);
    skbuff *skb = ip6_build_datagram_once(sk, copy_fill, &fill, 4000, 8, 64, 0, nullptr, &f.fl6, f.dst, 0, 0);
    ASSERT_TRUE(skb && !IS_ERR(skb));
    EXPECT_TRUE(skb_shinfo(skb)->frag_list == nullptr);
    EXPECT_EQ(skb->len, 40u + 4000);
    EXPECT_EQ(skb_headlen(skb), 48u);
    EXPECT_TRUE(skb_shinfo(skb)->nr_frags >= 1);
    EXPECT_EQ(skb_shinfo(skb)->gso_size, 1448u);
    EXPECT_EQ(skb_shinfo(skb)->gso_type, SKB_GSO_UDP);
    EXPECT_TRUE(skb_shinfo(skb)->ip6_frag_id != 0);
    EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
    u8 last = 0;
    EXPECT_TRUE(skb_copy_bits(skb, (int)skb->len - 1, &last, 1) == 0 && last == 0x33);
    kfree_skb(skb);
    // Corked: the second append joins the offload buffer.
    lock_sock(sk);
    EXPECT_EQ(ip6_append_data(sk, copy_fill, &fill, 3000, 8, 64, 0, nullptr, &f.fl6, f.dst, MSG_MORE, 0), 0);
    EXPECT_EQ(ip6_append_data(sk, copy_fill, &fill, 100, 0, 64, 0, nullptr, &f.fl6, f.dst, MSG_MORE, 0), 0);
    EXPECT_EQ(skb_queue_len(&sk->sk_write_queue), 1u);
    EXPECT_EQ(sk->sk_write_queue.next->len, 3100u);
    ip6_flush_pending_frames(sk);
    release_sock(sk);
    // A UDP socket that sends no checksum is cut here instead.
    udp_sk(sk)->no_check6_tx = 1;
    skb = ip6_build_datagram_once(sk, copy_fill, &fill, 4000, 8, 64, 0, nullptr, &f.fl6, f.dst, 0, 0);
    ASSERT_TRUE(skb && !IS_ERR(skb));
    EXPECT_TRUE(skb_shinfo(skb)->frag_list != nullptr);
    EXPECT_EQ(skb_shinfo(skb)->gso_size, 0u);
    kfree_skb(skb);
    udp_sk(sk)->no_check6_tx = 0;
  }
  // The device sums a datagram that fits one buffer and will not grow.
  skbuff *skb = ip6_build_datagram_once(sk, copy_fill, &fill, 100, 8, 64, 0, nullptr, &f.fl6, f.dst, 0, 0);
  ASSERT_TRUE(skb && !IS_ERR(skb));
  EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
  kfree_skb(skb);
  skb = ip6_build_datagram_once(sk, copy_fill, &fill, 100, 8, 64, 0, nullptr, &f.fl6, f.dst, MSG_MORE, 0);
  ASSERT_TRUE(skb && !IS_ERR(skb));
  EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
  kfree_skb(skb);
  lo_features none(false, false);
  netdev_features_t saved = loopback_dev->features;
  loopback_dev->features &= ~((1ull << 3) | (1ull << 4));
  skb = ip6_build_datagram_once(sk, copy_fill, &fill, 100, 8, 64, 0, nullptr, &f.fl6, f.dst, 0, 0);
  loopback_dev->features = saved;
  ASSERT_TRUE(skb && !IS_ERR(skb));
  EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
  kfree_skb(skb);
}

SELFTEST(ipv6_cork, path_mtu_notice) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  lo_up lo;
  lo_features plain(false, false);
  cork_fixture f;
  ASSERT_TRUE(f.so && f.dst);
  sock *sk = f.sk();
  ipv6_sock_info *np = inet6_sk(sk);
  u8 fill = 1;
  // Without the option asked for nothing is held.
  skbuff *skb = ip6_build_datagram_once(sk, copy_fill, &fill, 1461, 8, 64, 0, nullptr, &f.fl6, f.dst, 0, 1);
  EXPECT_TRUE(IS_ERR(skb) && PTR_ERR(skb) == -EMSGSIZE);
  EXPECT_TRUE(np->rxpmtu == nullptr);
  np->rxopt |= RXOPT_RXPMTU;
  np->recverr = 1;
  skb = ip6_build_datagram_once(sk, copy_fill, &fill, 1461, 8, 64, 0, nullptr, &f.fl6, f.dst, 0, 1);
  EXPECT_TRUE(IS_ERR(skb) && PTR_ERR(skb) == -EMSGSIZE);
  EXPECT_TRUE(np->rxpmtu != nullptr);
  EXPECT_EQ(skb_queue_len(&sk->sk_error_queue), 1u);
  // A receive hands the notice over first: level 41 type 61 with the
  // destination and the room the path leaves (the fixed header counted).
  u8 buf[64], ctl[128] = {};
  sockaddr_in6 from = {};
  sock_msg msg = {};
  kvec v = {buf, sizeof buf};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_control_user = (u32)(uintptr_t)ctl;
  msg.msg_control_is_user = true;
  msg.msg_controllen = sizeof ctl;
  EXPECT_EQ(kernel_recvmsg(f.so, &msg, &v, 1, sizeof buf, MSG_DONTWAIT), 40);
  const cmsghdr *h = (const cmsghdr *)ctl;
  EXPECT_EQ(h->cmsg_level, SOL_IPV6);
  EXPECT_EQ(h->cmsg_type, IPV6_PATHMTU);
  ip6_mtuinfo info;
  memcpy(&info, ctl + sizeof(cmsghdr), sizeof info);
  EXPECT_EQ(info.ip6m_mtu, 1500u);
  EXPECT_TRUE(ipv6_addr_equal(&info.ip6m_addr.sin6_addr, &LOOPBACK));
  EXPECT_TRUE(ipv6_addr_equal(&from.sin6_addr, &LOOPBACK));
  EXPECT_TRUE(np->rxpmtu == nullptr);
  // A second notice replaces the first; fitting sends leave none.
  EXPECT_TRUE(built(ip6_build_datagram_once(sk, copy_fill, &fill, 1460, 8, 64, 0, nullptr, &f.fl6, f.dst, 0, 1)));
  EXPECT_TRUE(np->rxpmtu == nullptr);
  np->rxopt &= ~RXOPT_RXPMTU;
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
