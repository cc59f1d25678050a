// Bad input against live IPv6 sockets: random option levels, names,
// lengths and values, random ancillary data on sends and random UDP
// datagrams into UDP's receive handler. Afterwards the sockets still bind
// and receive, and the socket, file and slab counts are where they were.
#include <veska/checksum.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/ipv6.h>
#include <veska/ipv6_sock.h>
#include <veska/mmzone.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/prandom.h>
#include <veska/rcupdate.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/udp.h>

namespace {

constexpr int ROUNDS = 3000;

u32 rnd(u32 n) { return n ? prandom_u32() % n : 0; }
void fill_random(u8 *p, unsigned n) {
  for (unsigned i = 0; i < n; i++) p[i] = (u8)prandom_u32();
}

// Option values that sometimes look right: a small integer, a short
// header, or noise.
void random_value(u8 *val, unsigned size) {
  fill_random(val, size);
  switch (rnd(4)) {
    case 0: {
      int v = (int)rnd(300) - 2;
      memcpy(val, &v, 4);
      break;
    }
    case 1:
      val[1] = (u8)rnd(3);  // an extension header of 8 to 24 bytes
      break;
    default:
      break;
  }
}

skbuff *random_udp(u16 dport) {
  unsigned payload = rnd(200);
  skbuff *skb = alloc_skb(64 + 48 + payload, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 64);
  skb_reset_network_header(skb);
  ipv6hdr *h = (ipv6hdr *)skb_put(skb, 40);
  fill_random((u8 *)h, 40);
  h->vtc_flow = cpu_to_be32(0x60000000);
  if (rnd(2)) h->daddr.s6_addr[0] = 0xff;
  skb_set_transport_header(skb, 40);
  u8 *p = (u8 *)skb_put(skb, 8 + payload);
  fill_random(p, 8 + payload);
  udp_header *uh = (udp_header *)p;
  if (rnd(2)) uh->dest = cpu_to_be16(dport);
  if (rnd(2)) uh->len = cpu_to_be16((u16)(8 + payload));
  if (rnd(3) == 0) uh->check = be16{0};
  skb_pull(skb, 40);
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  memset(IP6CB(skb), 0, sizeof(ip6_skb_cb));
  IP6CB(skb)->iif = 1;
  return skb;
}

void drain(socket *s) {
  u8 tmp[256];
  for (int i = 0; i < 64; i++) {
    sock_msg m = {};
    kvec v = {tmp, sizeof tmp};
    if (kernel_recvmsg(s, &m, &v, 1, sizeof tmp, (int)MSG_DONTWAIT) == -EAGAIN) break;
  }
  skb_queue_purge(&s->sk->sk_error_queue);
}

void fuzz_rounds(selftest_ctx *__st, int rounds, bool check) {
  int sockets_before = sockets_in_use;
  long slab_before = global_page_state(NR_SLAB_UNRECLAIMABLE);
  unsigned long files_before = files_stat.nr_files;
  {
    socket *socks[4] = {};
    ASSERT_TRUE(sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, 0, &socks[0]) == 0);
    ASSERT_TRUE(sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, IPPROTO_UDPLITE, &socks[1]) == 0);
    ASSERT_TRUE(sock_create_kern(&init_net, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &socks[2]) == 0);
    ASSERT_TRUE(sock_create_kern(&init_net, AF_INET6, SOCK_RAW, 253, &socks[3]) == 0);
    sockaddr_in6 any = {};
    any.sin6_family = AF_INET6;
    ASSERT_TRUE(kernel_bind(socks[0], (sockaddr *)&any, sizeof any) == 0);
    u16 port = socks[0]->sk->sk_num;
    const int levels[] = {SOL_IPV6, SOL_IPV6, SOL_IPV6, 0, SOL_UDP, SOL_UDPLITE, SOL_RAW, SOL_ICMPV6};
    for (int round = 0; round < rounds; round++) {
      socket *target = socks[rnd(4)];
      int level = rnd(8) == 0 ? (int)rnd(400) : levels[rnd(sizeof levels / sizeof levels[0])];
      int name = rnd(6) == 0 ? (int)prandom_u32() : (int)rnd(80);
      // Multicast routing's and IPsec's own parsers are not IPv6 sockets'.
      if (level == SOL_IPV6 && (name >= 200 || name == IPV6_IPSEC_POLICY || name == IPV6_XFRM_POLICY)) name = 0;
      // Leases outlive their sockets by design (their linger): they have
      // their own cases.
      if (level == SOL_IPV6 && name == IPV6_FLOWLABEL_MGR) name = 0;
      u8 val[48];
      random_value(val, sizeof val);
      int vlen = (int)rnd(sizeof val + 1);
      if (rnd(2)) {
        (void)kernel_setsockopt(target, level, name, (char *)val, (unsigned)vlen);
      } else {
        int glen = vlen;
        (void)kernel_getsockopt(target, level, name, (char *)val, &glen);
      }
      // A send with random ancillary data: parsed, then no route.
      u8 ctl[96];
      fill_random(ctl, sizeof ctl);
      auto *c = (cmsghdr *)ctl;
      c->cmsg_level = rnd(4) ? SOL_IPV6 : (int)rnd(300);
      c->cmsg_type = (int)rnd(80);
      c->cmsg_len = rnd(90);
      sockaddr_in6 to = any;
      to.sin6_port = cpu_to_be16((u16)(1 + rnd(60000)));
      fill_random(to.sin6_addr.s6_addr, 16);
      sock_msg m = {};
      m.msg_name = &to;
      m.msg_namelen = (int)rnd(sizeof to + 1);
      m.msg_control = ctl;
      m.msg_controllen = rnd(sizeof ctl + 1);
      u8 data[16];
      fill_random(data, sizeof data);
      kvec v = {data, sizeof data};
      (void)kernel_sendmsg(target, &m, &v, 1, sizeof data);
      if (skbuff *skb = random_udp(port)) (void)udpv6_receive(skb);
      target->sk->sk_rcvbuf = 163840;
      target->sk->sk_sndbuf = 163840;
      if (round % 64 == 0)
        for (socket *s : socks) drain(s);
    }
    for (socket *s : socks) drain(s);
    // Still working: a fresh socket binds and a datagram with a good
    // checksum reaches it.
    socket *fresh = nullptr;
    ASSERT_TRUE(sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, 0, &fresh) == 0);
    EXPECT_EQ(kernel_bind(fresh, (sockaddr *)&any, sizeof any), 0);
    skbuff *skb = random_udp(fresh->sk->sk_num);
    ASSERT_TRUE(skb != nullptr);
    ipv6hdr *h = ipv6_hdr(skb);
    h->daddr.s6_addr[0] = 0x20;
    udp_header *uh = udp_hdr(skb);
    uh->dest = cpu_to_be16(fresh->sk->sk_num);
    uh->len = cpu_to_be16((u16)skb->len);
    uh->check = be16{0};
    u16 sum = csum_ipv6_magic(h->saddr.s6_addr, h->daddr.s6_addr, skb->len, IPPROTO_UDP, csum_partial(uh, skb->len, 0));
    uh->check = be16{sum ? sum : (u16)0xffff};
    (void)udpv6_receive(skb);
    u8 tmp[256];
    sock_msg m = {};
    kvec v = {tmp, sizeof tmp};
    EXPECT_TRUE(kernel_recvmsg(fresh, &m, &v, 1, sizeof tmp, (int)MSG_DONTWAIT) >= 0);
    sock_release(fresh);
    for (socket *s : socks) sock_release(s);
  }
  // Options and sockets are freed after a grace period.
  rcu_barrier_sched();
  EXPECT_EQ(sockets_in_use, sockets_before);
  EXPECT_EQ(files_stat.nr_files, files_before);
  long grown = global_page_state(NR_SLAB_UNRECLAIMABLE) - slab_before;
  if (check && grown > 8) selftest_fail(__st, __FILE__, __LINE__, "slab pages grown", (u64)grown, 8);
}

}  // namespace

SELFTEST(ipv6_sock_fuzz, random_rounds_leave_nothing_behind) {
  if (!udpv6_prot.slab) SELFTEST_SKIP("IPv6 was not started");
  // A short run first fills the caches the sockets and packets come from,
  // so that the counts compared are those of the long run alone.
  fuzz_rounds(__st, 50, false);
  fuzz_rounds(__st, ROUNDS, true);
}
