// Datagram building: the pending queue cut at the route's MTU and joined
// into one packet, corking across appends, the size limits with their
// local error, probes; UDP checksum modes; and the error queue's records.
// The cases build over a test device and a route of their own and never
// send: the built packet is inspected and freed.
#include <veska/errno.h>
#include <veska/inet_sock.h>
#include <veska/ip.h>
#include <veska/ip_datagram.h>
#include <veska/ip_ident.h>
#include <veska/icmp.h>
#include <veska/net_namespace.h>
#include <veska/route.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/udp.h>

#include "netdev_test_dev.h"

namespace {

unsigned test_mtu(const dst_entry *dst) { return dst->dev->mtu; }
dst_ops test_dst_ops;
proto dgram_prot;
bool prot_ready;
// The data every case sends (the kernel stack is too small for it).
u8 test_data[4096];
u8 test_got[3000];

be32 ip(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

struct fixture {
  net_device *dev = nullptr;
  ip_dst *rt = nullptr;
  sock *sk = nullptr;
  flow4 fl4 = {};
  u8 *data = test_data;

  bool make(unsigned mtu = 1500, u8 pmtudisc = IP_PMTUDISC_DONT) {
    if (!prot_ready) {
      test_dst_ops.family = AF_INET;
      test_dst_ops.mtu = test_mtu;
      dgram_prot.obj_size = sizeof(udp_sock);
      strlcpy(dgram_prot.name, "DGRAMTEST", sizeof dgram_prot.name);
      if (proto_register(&dgram_prot, 0)) return false;
      prot_ready = true;
    }
    dev = test_netdev_register("dgt%d", true);
    if (!dev) return false;
    dev->mtu = mtu;
    dev->features = 0;  // no scatter-gather, no checksum help
    rt = (ip_dst *)kzalloc(sizeof(ip_dst), GFP_KERNEL);
    if (!rt) return false;
    dst_init(&rt->dst, &test_dst_ops, dev, 1, 0, DST_NOCOUNT);
    rt->dst._metrics = (unsigned long)dst_default_metrics | DST_METRICS_READ_ONLY;
    rt->type = 1;  // unicast
    sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &dgram_prot, 1);
    if (!sk) return false;
    sock_init_data(nullptr, sk);
    sk->sk_refcnt = 1;
    sk->sk_protocol = IPPROTO_UDP;
    sk->sk_type = SOCK_DGRAM;
    inet_sock *inet = inet_sk(sk);
    inet->uc_ttl = -1;
    inet->mc_ttl = 1;
    inet->pmtudisc = pmtudisc;
    inet->cork.tos = -1;
    fl4.saddr = ip(10, 0, 0, 1);
    fl4.daddr = ip(10, 0, 0, 2);
    for (unsigned i = 0; i < sizeof test_data; i++) data[i] = (u8)(i * 7 + 3);
    return true;
  }
  // Appends `len` bytes of data behind a transport header of `thl` bytes.
  int append(int len, int thl, unsigned flags, sock_msg *msg, kvec *kv) {
    kv->iov_base = data;
    kv->iov_len = (size_t)len;
    *msg = sock_msg{};
    iov_iter_kvec(&msg->msg_iter, WRITE | ITER_KVEC, kv, 1, (size_t)len);
    ip_send_params ipc = {};
    ipc.tos = -1;
    ip_dst *slot = nullptr;
    if (skb_queue_empty(&sk->sk_write_queue)) {
      dst_hold(&rt->dst);
      slot = rt;
    }
    int err = ip_append_user_data(sk, &fl4, ip_generic_getfrag, msg, len + thl, thl, &ipc, &slot, flags);
    if (slot) dst_release(&slot->dst);
    return err;
  }
  int queued(unsigned *lens, int max) {
    int n = 0;
    for (skbuff *s = sk->sk_write_queue.next; s != (skbuff *)&sk->sk_write_queue && n < max; s = s->next)
      lens[n++] = s->len;
    return n;
  }
  ~fixture() {
    if (sk) {
      ip_pending_frames_flush(sk);
      skb_queue_purge(&sk->sk_error_queue);
      sock_put(sk);
    }
    if (rt) {
      dev_put(rt->dst.dev);  // the route's hold on its device
      kfree(rt);
    }
    if (dev) test_netdev_destroy(dev);
  }
};

}  // namespace

// Building a fragmentable datagram draws an identification.
#define NEED_IDENTS() \
  if (!ip_idents) SELFTEST_SKIP("the IPv4 layer was not started")

SELFTEST(ip_datagram, pending_buffers_cut_at_mtu) {
  NEED_IDENTS();
  fixture f;
  ASSERT_TRUE(f.make());
  sock_msg msg;
  kvec kv;
  EXPECT_EQ(f.append(3000, 8, 0, &msg, &kv), 0);
  unsigned lens[8];
  int n = f.queued(lens, 8);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(lens[0], 1500u);
  EXPECT_EQ(lens[1], 1500u);
  EXPECT_EQ(lens[2], 68u);
  EXPECT_EQ(inet_sk(f.sk)->cork.length, 3008);
  // Each buffer has its IPv4 header's room in front of its data.
  for (skbuff *s = f.sk->sk_write_queue.next; s != (skbuff *)&f.sk->sk_write_queue; s = s->next)
    EXPECT_EQ(skb_network_header_len(s), 20u);
  EXPECT_EQ(dst_refcnt(&f.rt->dst), 2);  // the cork holds one

  skbuff *skb = ip_build_datagram(f.sk, &f.fl4, &f.sk->sk_write_queue, &inet_sk(f.sk)->cork);
  ASSERT_TRUE(skb);
  EXPECT_EQ(skb->len, 3028u);
  EXPECT_TRUE(skb_queue_empty(&f.sk->sk_write_queue));
  int chained = 0;
  for (skbuff *s = skb_shinfo(skb)->frag_list; s; s = s->next) chained++;
  EXPECT_EQ(chained, 2);
  iphdr *iph = ip_hdr(skb);
  EXPECT_EQ(iph->version_ihl, 0x45);
  EXPECT_EQ(iph->protocol, IPPROTO_UDP);
  EXPECT_EQ(iph->ttl, (u8)sysctl_ip_default_ttl);
  EXPECT_TRUE(iph->saddr == f.fl4.saddr && iph->daddr == f.fl4.daddr);
  // Mode "don't": fragments may be made, the header says so.
  EXPECT_EQ(be16_to_cpu(iph->frag_off), 0u);
  EXPECT_TRUE(skb->ignore_df);
  EXPECT_EQ(skb_dst(skb), &f.rt->dst);
  EXPECT_EQ(inet_sk(f.sk)->cork.dst, (ip_dst *)nullptr);
  // The payload arrived in order across the chain.
  u8 *got = test_got;
  EXPECT_EQ(skb_copy_bits(skb, 28, got, 3000), 0);
  EXPECT_EQ(memcmp(got, f.data, 3000), 0);
  kfree_skb(skb);
  EXPECT_EQ(dst_refcnt(&f.rt->dst), 1);
}

SELFTEST(ip_datagram, cork_continues_the_tail) {
  NEED_IDENTS();
  fixture f;
  ASSERT_TRUE(f.make());
  sock_msg msg;
  kvec kv;
  // A corked first piece leaves MTU room in its buffer (no scatter-gather).
  EXPECT_EQ(f.append(100, 8, MSG_MORE, &msg, &kv), 0);
  EXPECT_EQ(f.append(1500, 0, MSG_MORE, &msg, &kv), 0);
  unsigned lens[8];
  int n = f.queued(lens, 8);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(lens[0], 1500u);
  EXPECT_EQ(lens[1], 20u + 128u);
  EXPECT_EQ(inet_sk(f.sk)->cork.length, 1608);

  // An MTU that is no multiple of 8 past the header: a tail filled up to
  // the MTU gives its bytes beyond the 8-byte boundary to the next buffer.
  fixture g;
  ASSERT_TRUE(g.make(1003));
  EXPECT_EQ(g.append(100, 8, MSG_MORE, &msg, &kv), 0);
  EXPECT_EQ(g.append(875, 0, MSG_MORE, &msg, &kv), 0);
  n = g.queued(lens, 8);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(lens[0], 1003u);
  EXPECT_EQ(g.append(100, 0, MSG_MORE, &msg, &kv), 0);
  n = g.queued(lens, 8);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(lens[0], 996u);
  EXPECT_EQ(lens[1], 20u + 7u + 100u);
  skbuff *skb = ip_build_datagram(g.sk, &g.fl4, &g.sk->sk_write_queue, &inet_sk(g.sk)->cork);
  ASSERT_TRUE(skb);
  EXPECT_EQ(skb->len, 20u + 8u + 1075u);
  u8 *got = test_got;
  EXPECT_EQ(skb_copy_bits(skb, 28, got, 1075), 0);
  EXPECT_EQ(memcmp(got, g.data, 100), 0);
  EXPECT_EQ(memcmp(got + 100, g.data, 875), 0);
  EXPECT_EQ(memcmp(got + 975, g.data, 100), 0);
  // The running sums still add up to the payload's after the move.
  skbuff *next = skb_shinfo(skb)->frag_list;
  ASSERT_TRUE(next);
  EXPECT_EQ(csum_fold(csum_add(skb->csum, next->csum)), csum_fold(csum_partial(got, 1075, 0)));
  kfree_skb(skb);
}

SELFTEST(ip_datagram, size_limits_and_probe) {
  sock_msg msg;
  kvec kv;
  {
    // Mode "don't": the limit is the largest IPv4 packet.
    fixture f;
    ASSERT_TRUE(f.make());
    inet_sk(f.sk)->recverr = 1;
    EXPECT_EQ(f.append(65516 - 8, 8, 0, &msg, &kv), -EMSGSIZE);
    EXPECT_TRUE(skb_queue_empty(&f.sk->sk_write_queue));
    skbuff *e = sock_dequeue_err_skb(f.sk);
    ASSERT_TRUE(e);
    sock_exterr_skb *serr = SKB_EXT_ERR(e);
    EXPECT_EQ(serr->ee.ee_errno, (u32)EMSGSIZE);
    EXPECT_EQ(serr->ee.ee_origin, SO_EE_ORIGIN_LOCAL);
    EXPECT_EQ(serr->ee.ee_info, 1500u);
    EXPECT_EQ(serr->addr_offset, 16u);
    be32 off;
    memcpy(&off, skb_network_header(e) + serr->addr_offset, 4);
    EXPECT_TRUE(off == f.fl4.daddr);
    kfree_skb(e);
  }
  {
    // Mode "do": the MTU; no error is queued for a socket that did not ask.
    fixture f;
    ASSERT_TRUE(f.make(1500, IP_PMTUDISC_DO));
    EXPECT_EQ(f.append(1473, 8, 0, &msg, &kv), -EMSGSIZE);
    EXPECT_TRUE(skb_queue_empty(&f.sk->sk_error_queue));
    EXPECT_EQ(f.append(1472, 8, 0, &msg, &kv), 0);
    skbuff *skb = ip_build_datagram(f.sk, &f.fl4, &f.sk->sk_write_queue, &inet_sk(f.sk)->cork);
    ASSERT_TRUE(skb);
    EXPECT_EQ(be16_to_cpu(ip_hdr(skb)->frag_off), (u16)IP_DF);
    EXPECT_FALSE(skb->ignore_df);
    kfree_skb(skb);
  }
  {
    fixture f;
    ASSERT_TRUE(f.make());
    EXPECT_EQ(f.append(100, 8, MSG_PROBE, &msg, &kv), 0);
    EXPECT_TRUE(skb_queue_empty(&f.sk->sk_write_queue));
  }
}

SELFTEST(ip_datagram, send_parameters_reach_the_header) {
  NEED_IDENTS();
  fixture f;
  ASSERT_TRUE(f.make());
  sock_msg msg = {};
  kvec kv = {f.data, 40};
  iov_iter_kvec(&msg.msg_iter, WRITE | ITER_KVEC, &kv, 1, 40);
  ip_send_params ipc = {};
  ipc.tos = 0x10;
  ipc.priority = 6;
  ipc.ttl = 9;
  dst_hold(&f.rt->dst);
  ip_dst *slot = f.rt;
  skbuff *skb = ip_build_datagram_once(f.sk, &f.fl4, ip_generic_getfrag, &msg, 48, 8, &ipc, &slot, 0);
  ASSERT_TRUE(skb && !IS_ERR(skb));
  EXPECT_EQ(slot, (ip_dst *)nullptr);
  EXPECT_EQ(ip_hdr(skb)->tos, 0x10);
  EXPECT_EQ(ip_hdr(skb)->ttl, 9);
  EXPECT_EQ(skb->priority, 6u);
  EXPECT_EQ(skb->len, 68u);
  kfree_skb(skb);
  // A probe builds nothing and leaves the route with the caller.
  dst_hold(&f.rt->dst);
  slot = f.rt;
  EXPECT_EQ(ip_build_datagram_once(f.sk, &f.fl4, ip_generic_getfrag, &msg, 48, 8, &ipc, &slot, MSG_PROBE),
            (skbuff *)nullptr);
  EXPECT_EQ(slot, f.rt);
  dst_release(&slot->dst);
  EXPECT_EQ(dst_refcnt(&f.rt->dst), 1);
}

SELFTEST(ip_datagram, udp_checksum_modes) {
  // A 20-byte header, the UDP header and 10 bytes of data.
  be32 src = ip(10, 0, 0, 1), dst = ip(10, 0, 0, 2);
  for (int mode = 0; mode < 3; mode++) {
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    ASSERT_TRUE(skb);
    skb_reserve(skb, 32);
    skb_reset_network_header(skb);
    skb_put(skb, 20);
    skb_set_transport_header(skb, 20);
    udp_header *uh = (udp_header *)skb_put(skb, 18);
    uh->source = cpu_to_be16(1000);
    uh->dest = cpu_to_be16(2000);
    uh->len = cpu_to_be16(18);
    uh->check = be16{0};
    u8 *payload = (u8 *)(uh + 1);
    for (int i = 0; i < 10; i++) payload[i] = (u8)(0x30 + i);
    if (mode == 2) {
      // Make the data sum to what gives a computed checksum of 0.
      payload[8] = payload[9] = 0;
      u32 s = csum_tcpudp_nofold(src.raw, dst.raw, 18, IPPROTO_UDP, csum_partial(uh, 18, 0));
      u16 fix = (u16)~csum_fold_raw(s);
      payload[8] = (u8)(fix >> 8);
      payload[9] = (u8)fix;
    }
    udp_set_csum(mode == 0, skb, src, dst, 18);
    if (mode == 0) {
      EXPECT_EQ(uh->check.raw, 0u);
    } else {
      EXPECT_NE(uh->check.raw, 0u);
      // The stored field validates against the pseudo-header.
      u32 s = csum_tcpudp_nofold(src.raw, dst.raw, 18, IPPROTO_UDP, csum_partial(uh, 18, 0));
      EXPECT_EQ(csum_fold(s), 0u);
      if (mode == 2) EXPECT_EQ(be16_to_cpu(uh->check), 0xffffu);
    }
    kfree_skb(skb);
  }
}

SELFTEST(ip_datagram, icmp_error_record) {
  fixture f;
  ASSERT_TRUE(f.make());
  // An ICMP port unreachable quoting a datagram from 10.0.0.1:1000 to 10.0.0.2:2000.
  skbuff *skb = alloc_skb(256, GFP_KERNEL);
  ASSERT_TRUE(skb);
  skb_reserve(skb, 32);
  skb_reset_network_header(skb);
  iphdr *outer = (iphdr *)skb_put(skb, 20);
  *outer = iphdr{};
  outer->version_ihl = 0x45;
  outer->saddr = ip(10, 0, 0, 9);
  outer->daddr = ip(10, 0, 0, 1);
  skb_set_transport_header(skb, 20);
  icmphdr *ih = (icmphdr *)skb_put(skb, 8);
  *ih = icmphdr{};
  ih->type = ICMP_DEST_UNREACH;
  ih->code = ICMP_PORT_UNREACH;
  iphdr *quoted = (iphdr *)skb_put(skb, 20);
  *quoted = iphdr{};
  quoted->version_ihl = 0x45;
  quoted->saddr = ip(10, 0, 0, 1);
  quoted->daddr = ip(10, 0, 0, 2);
  udp_header *uh = (udp_header *)skb_put(skb, 8);
  uh->source = cpu_to_be16(1000);
  uh->dest = cpu_to_be16(2000);
  memcpy(skb_put(skb, 4), "abcd", 4);
  // The handler sees the data at the quoted header.
  skb_pull(skb, 28);

  ip_queue_icmp_error(f.sk, skb, ECONNREFUSED, uh->dest, 0, (u8 *)(uh + 1));
  kfree_skb(skb);
  skbuff *e = sock_dequeue_err_skb(f.sk);
  ASSERT_TRUE(e);
  sock_exterr_skb *serr = SKB_EXT_ERR(e);
  EXPECT_EQ(serr->ee.ee_errno, (u32)ECONNREFUSED);
  EXPECT_EQ(serr->ee.ee_origin, SO_EE_ORIGIN_ICMP);
  EXPECT_EQ(serr->ee.ee_type, ICMP_DEST_UNREACH);
  EXPECT_EQ(serr->ee.ee_code, ICMP_PORT_UNREACH);
  EXPECT_EQ(serr->addr_offset, 44u);
  EXPECT_EQ(be16_to_cpu(serr->port), 2000u);
  be32 off;
  memcpy(&off, skb_network_header(e) + serr->addr_offset, 4);
  EXPECT_TRUE(off == ip(10, 0, 0, 2));
  // What a reader copies is the payload behind the quoted headers.
  EXPECT_EQ(e->len, 4u);
  EXPECT_EQ(memcmp(e->data, "abcd", 4), 0);
  kfree_skb(e);
  EXPECT_EQ(sock_dequeue_err_skb(f.sk), (skbuff *)nullptr);
}
