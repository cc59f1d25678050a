// IPv6 sockets on their own: the socket switch's registration rules,
// creation, bind and getname as a table, datagram connect and the send
// ancillary-data parser, UDP datagrams handed to UDP's receive handler
// (checksums, lengths, scored lookup, reuse-port, a 70-socket group,
// truncated reads, scope ids), the checksum helpers, flow-label leases,
// level-41 options, the /proc lines and the start-up unwinding.
#include <veska/addrconf.h>
#include <veska/checksum.h>
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/inet_sock.h>
#include <veska/ip_fib.h>
#include <veska/ipv6.h>
#include <veska/ipv6_sock.h>
#include <veska/kstrtox.h>
#include <veska/ping.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/udp.h>

#include "file_text.h"
#include "lo_up.h"
#include "netdev_test_dev.h"
#include "sysfs_mount.h"

namespace {

in6_addr a6(u16 w0, u16 w1 = 0, u16 w2 = 0, u16 w3 = 0, u16 w4 = 0, u16 w5 = 0, u16 w6 = 0, u16 w7 = 0) {
  in6_addr a;
  u16 w[8] = {w0, w1, w2, w3, w4, w5, w6, w7};
  for (int i = 0; i < 8; i++) a.s6_addr16[i] = cpu_to_be16(w[i]);
  return a;
}
in6_addr mapped(u8 a, u8 b, u8 c, u8 d) {
  in6_addr r;
  ipv6_addr_set_v4mapped(cpu_to_be32((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d), &r);
  return r;
}
sockaddr_in6 sa6(const in6_addr &addr, u16 port, u32 scope = 0) {
  sockaddr_in6 s = {};
  s.sin6_family = AF_INET6;
  s.sin6_port = cpu_to_be16(port);
  s.sin6_addr = addr;
  s.sin6_scope_id = scope;
  return s;
}

bool stack_up() { return udpv6_prot.slab != nullptr; }

struct sock6 {
  socket *so = nullptr;
  explicit sock6(int type = SOCK_DGRAM, int proto = 0) {
    if (sock_create_kern(&init_net, AF_INET6, type, proto, &so)) so = nullptr;
  }
  ~sock6() {
    if (so) sock_release(so);
  }
  sock *sk() const { return so->sk; }
  int bind(const sockaddr_in6 &a, int len = sizeof(sockaddr_in6)) { return kernel_bind(so, (sockaddr *)&a, len); }
  int connect(const void *a, int len) { return kernel_connect(so, (sockaddr *)a, len, 0); }
  int setint(int level, int name, int v) { return kernel_setsockopt(so, level, name, (char *)&v, sizeof v); }
  int set(int level, int name, const void *v, unsigned len) {
    return kernel_setsockopt(so, level, name, (char *)v, len);
  }
  int getint(int level, int name, int *v) {
    int len = sizeof *v;
    return kernel_getsockopt(so, level, name, (char *)v, &len);
  }
  int get(int level, int name, void *v, int *len) { return kernel_getsockopt(so, level, name, (char *)v, len); }
  sockaddr_in6 name(int *err, bool peer = false) {
    sockaddr_in6 s = {};
    int len = sizeof s;
    *err = peer ? kernel_getpeername(so, (sockaddr *)&s, &len) : kernel_getsockname(so, (sockaddr *)&s, &len);
    if (!*err && len != (int)sizeof s) *err = -1000 - len;
    return s;
  }
  u16 port() const { return sk()->sk_num; }
};

// A UDP datagram as the IPv6 input path hands it over: data at the UDP
// header, the network header 40 bytes before it.
skbuff *udp6_packet(const in6_addr &src, u16 sport, const in6_addr &dst, u16 dport, unsigned payload,
                    int lenfield = -1, int csum = -1, u32 iif = 1, u8 proto = IPPROTO_UDP) {
  skbuff *skb = alloc_skb(64 + 40 + 8 + payload, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 64);
  skb_reset_network_header(skb);
  ipv6hdr *h = (ipv6hdr *)skb_put(skb, 40);
  memset(h, 0, 40);
  h->vtc_flow = cpu_to_be32(0x60000000);
  h->payload_len = cpu_to_be16((u16)(8 + payload));
  h->nexthdr = proto;
  h->hop_limit = 64;
  h->saddr = src;
  h->daddr = dst;
  skb_set_transport_header(skb, 40);
  udp_header *uh = (udp_header *)skb_put(skb, 8);
  u8 *p = (u8 *)skb_put(skb, payload);
  for (unsigned i = 0; i < payload; i++) p[i] = (u8)(i * 7 + 1);
  uh->source = cpu_to_be16(sport);
  uh->dest = cpu_to_be16(dport);
  uh->len = cpu_to_be16((u16)(lenfield >= 0 ? lenfield : (int)(8 + payload)));
  uh->check = be16{0};
  if (csum < 0) {
    u32 sum = csum_partial(uh, 8 + payload, 0);
    u16 c = csum_ipv6_magic(src.s6_addr, dst.s6_addr, 8 + payload, proto, sum);
    uh->check = be16{c ? c : (u16)0xffff};
  } else {
    uh->check = cpu_to_be16((u16)csum);
  }
  skb_pull(skb, 40);
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  memset(IP6CB(skb), 0, sizeof(ip6_skb_cb));
  IP6CB(skb)->iif = iif;
  return skb;
}

// Whether IPv4 can route to 127.0.0.1 in this boot.
bool ipv4_loopback_routes() {
  socket *so = nullptr;
  if (sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &so)) return false;
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = cpu_to_be16(9);
  sin.sin_addr.s_addr = cpu_to_be32(0x7f000001);
  bool ok = kernel_connect(so, (sockaddr *)&sin, sizeof sin, 0) == 0;
  sock_release(so);
  return ok;
}

int deliver(skbuff *skb) { return skb ? udpv6_receive(skb) : -ENOMEM; }
unsigned queued(const sock6 &s) { return skb_queue_len(&s.sk()->sk_receive_queue); }

int recv(sock6 &s, void *buf, size_t len, int flags, sockaddr_in6 *from = nullptr, unsigned *msg_flags = nullptr) {
  sock_msg msg = {};
  sockaddr_in6 name = {};
  msg.msg_name = &name;
  msg.msg_namelen = sizeof name;
  kvec v = {buf, len};
  int r = kernel_recvmsg(s.so, &msg, &v, 1, len, flags | MSG_DONTWAIT);
  if (from) *from = name;
  if (msg_flags) *msg_flags = msg.msg_flags;
  return r;
}

// A listing buffer from the heap: the self-test image keeps its own
// static data small.
struct text_buf {
  size_t size;
  char *p;
  explicit text_buf(size_t n) : size(n), p((char *)kmalloc(n, GFP_KERNEL)) {}
  ~text_buf() { kfree(p); }
};

constinit const in6_addr LOCAL = {.s6_addr = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
constinit const in6_addr PEER = {.s6_addr = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};

}  // namespace

SELFTEST(ipv6_sock, switch_registration_rules) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  static proto test_prot;
  test_prot = udpv6_prot;
  static sock_switch_entry bad = {.list = {}, .type = 11, .protocol = 200, .prot = &test_prot,
                                  .ops = &inet6_datagram_socket_ops, .flags = 0};
  EXPECT_EQ(inet6_register_protosw(&bad), -EINVAL);
  // UDP's entry is permanent: another for protocol 17 is refused, and
  // UDP's own cannot be unregistered.
  static sock_switch_entry over = {.list = {}, .type = SOCK_DGRAM, .protocol = IPPROTO_UDP, .prot = &test_prot,
                                   .ops = &inet6_datagram_socket_ops, .flags = 0};
  EXPECT_EQ(inet6_register_protosw(&over), -EPERM);
  // Two non-permanent entries of one protocol: the newer is found first.
  static proto prot_a, prot_b;
  prot_a = udpv6_prot;
  prot_b = udpv6_prot;
  static sock_switch_entry ea = {.list = {}, .type = SOCK_DGRAM, .protocol = 201, .prot = &prot_a,
                                 .ops = &inet6_datagram_socket_ops, .flags = 0};
  static sock_switch_entry eb = {.list = {}, .type = SOCK_DGRAM, .protocol = 201, .prot = &prot_b,
                                 .ops = &inet6_datagram_socket_ops, .flags = 0};
  ASSERT_TRUE(inet6_register_protosw(&ea) == 0);
  ASSERT_TRUE(inet6_register_protosw(&eb) == 0);
  {
    sock6 s(SOCK_DGRAM, 201);
    ASSERT_TRUE(s.so != nullptr);
    EXPECT_TRUE(s.sk()->sk_prot == &prot_b);
    EXPECT_EQ(s.sk()->sk_protocol, 201u);
    // The record is UDPv6's own, with its protocol: datagrams still work.
    (void)s.bind(sa6(in6_addr{}, 0));
  }
  inet6_unregister_protosw(&eb);
  {
    sock6 s(SOCK_DGRAM, 201);
    ASSERT_TRUE(s.so != nullptr);
    EXPECT_TRUE(s.sk()->sk_prot == &prot_a);
  }
  inet6_unregister_protosw(&ea);
}

SELFTEST(ipv6_sock, creation) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  struct row {
    int type, proto, want;
  } rows[] = {
      {SOCK_DGRAM, 0, 0},
      {SOCK_DGRAM, IPPROTO_UDP, 0},
      {SOCK_DGRAM, IPPROTO_UDPLITE, 0},
      {SOCK_DGRAM, IPPROTO_TCP, -EPROTONOSUPPORT},  // after both module requests
      {5, 0, -ESOCKTNOSUPPORT},                     // no entry of this type
      {SOCK_DGRAM, 256, -EINVAL},
      {SOCK_DGRAM, -1, -EINVAL},
  };
  for (const row &r : rows) {
    socket *so = nullptr;
    int err = sock_create_kern(&init_net, AF_INET6, r.type, r.proto, &so);
    if (err != r.want) selftest_fail(__st, __FILE__, __LINE__, "create type/proto", (u64)(r.type * 1000 + r.proto), (u64)r.want);
    if (!err) {
      // The defaults of a new socket.
      ipv6_sock_info *np = inet6_sk(so->sk);
      EXPECT_EQ(so->sk->sk_family, (u16)AF_INET6);
      EXPECT_EQ(np->hop_limit, -1);
      EXPECT_EQ(np->mcast_hops, 1);
      EXPECT_EQ(np->mc_loop, 1u);
      EXPECT_EQ(np->pmtudisc, (u16)IP_PMTUDISC_WANT);
      EXPECT_EQ(np->autoflowlabel, 1u);
      EXPECT_TRUE((u8 *)np + sizeof *np == (u8 *)so->sk + so->sk->sk_prot->obj_size);
      EXPECT_EQ(so->sk->sk_protocol, (unsigned)(r.proto ? r.proto : IPPROTO_UDP));
      sock_release(so);
    }
  }
}

SELFTEST(ipv6_sock, bind_table) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  net_device *dev = test_netdev_register("i6b%d", true);
  ASSERT_TRUE(dev != nullptr);
  int ifi = dev->ifindex;
  const in6_addr ll = a6(0xfe80, 0, 0, 0, 0, 0, 0, 1), mc = a6(0xff0e, 0, 0, 0, 0, 0, 0, 0x101);
  struct row {
    const char *what;
    sockaddr_in6 addr;
    int len;
    bool v6only;
    int want;
  } rows[] = {
      {"23 bytes", sa6(in6_addr{}, 0), 23, false, -EINVAL},
      {"24 bytes", sa6(in6_addr{}, 0), 24, false, 0},
      {"mapped on v6only", sa6(mapped(127, 0, 0, 1), 0), 28, true, -EINVAL},
      {"mapped local", sa6(mapped(127, 0, 0, 1), 0), 28, false, 0},
      // Foreign once IPv4 has its local table; before that every address
      // counts as broadcast.
      {"mapped foreign", sa6(mapped(192, 0, 2, 1), 0), 28, false,
       inet_addr_type_table(&init_net, cpu_to_be32(0xc0000201), RT_TABLE_LOCAL) == RTN_UNICAST ? -EADDRNOTAVAIL : 0},
      {"link-local, no scope", sa6(ll, 0), 28, false, -EINVAL},
      {"link-local, unknown scope", sa6(ll, 0, 999), 28, false, -ENODEV},
      {"foreign address", sa6(PEER, 0), 28, false, -EADDRNOTAVAIL},
      {"multicast", sa6(mc, 0), 28, false, 0},
  };
  for (const row &r : rows) {
    sock6 s;
    ASSERT_TRUE(s.so != nullptr);
    if (r.v6only) s.sk()->sk_ipv6only = 1;
    int err = s.bind(r.addr, r.len);
    if (err != r.want) {
      pr_info("bind case \"%s\": %d\n", r.what, err);
      selftest_fail(__st, __FILE__, __LINE__, r.what, (u64)(s64)err, (u64)(s64)r.want);
    }
  }
  {
    // Family 2 in a 28-byte buffer, and a second bind.
    sock6 s;
    sockaddr_in6 a = sa6(in6_addr{}, 0);
    a.sin6_family = AF_INET;
    EXPECT_EQ(s.bind(a), -EAFNOSUPPORT);
    EXPECT_EQ(s.bind(sa6(in6_addr{}, 0)), 0);
    EXPECT_EQ(s.bind(sa6(in6_addr{}, 0)), -EINVAL);
  }
  {
    // Scope 0 with a bound interface binds; the name carries the scope.
    sock6 s;
    s.sk()->sk_bound_dev_if = ifi;
    init_net.ipv6.sysctl.ip_nonlocal_bind = 1;
    EXPECT_EQ(s.bind(sa6(ll, 0, 0)), 0);
    init_net.ipv6.sysctl.ip_nonlocal_bind = 0;
    int err;
    sockaddr_in6 n = s.name(&err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(n.sin6_scope_id, (u32)ifi);
    EXPECT_TRUE(ipv6_addr_equal(&n.sin6_addr, &ll));
    EXPECT_EQ(s.sk()->sk_ipv6only, 1u);
  }
  {
    // Multicast: no source, and IPv6-only.
    sock6 s;
    EXPECT_EQ(s.bind(sa6(mc, 0)), 0);
    EXPECT_TRUE(ipv6_addr_any(&inet6_sk(s.sk())->saddr));
    EXPECT_EQ(s.sk()->sk_ipv6only, 1u);
  }
  {
    // A busy port leaves the name at ::, port 0.
    sock6 a, b;
    ASSERT_TRUE(a.bind(sa6(in6_addr{}, 0)) == 0);
    EXPECT_EQ(b.bind(sa6(in6_addr{}, a.port())), -EADDRINUSE);
    int err;
    sockaddr_in6 n = b.name(&err);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(ipv6_addr_any(&n.sin6_addr));
    EXPECT_EQ(n.sin6_port.raw, 0u);
    // [::]:P against 0.0.0.0:P unless IPv6-only.
    socket *v4 = nullptr;
    ASSERT_TRUE(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &v4) == 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = cpu_to_be16(a.port());
    EXPECT_EQ(kernel_bind(v4, (sockaddr *)&sin, sizeof sin), -EADDRINUSE);
    sock6 c;
    c.sk()->sk_ipv6only = 1;
    ASSERT_TRUE(c.bind(sa6(in6_addr{}, 0)) == 0);
    sin.sin_port = cpu_to_be16(c.port());
    EXPECT_EQ(kernel_bind(v4, (sockaddr *)&sin, sizeof sin), 0);
    sock_release(v4);
  }
  {
    // Names: 28 bytes, no peer while unconnected.
    sock6 s;
    int err;
    (void)s.name(&err, true);
    EXPECT_EQ(err, -ENOTCONN);
    sockaddr_in6 n = s.name(&err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(n.sin6_family, (u16)AF_INET6);
  }
  test_netdev_destroy(dev);
}

SELFTEST(ipv6_sock, datagram_connect) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  // ::1 as the source and the loopback route.
  lo_up lo;
  {
    sock6 s;
    s.sk()->sk_ipv6only = 1;
    sockaddr_in6 m = sa6(mapped(192, 0, 2, 1), 9);
    EXPECT_EQ(s.connect(&m, sizeof m), -ENETUNREACH);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = cpu_to_be16(9);
    sin.sin_addr.s_addr = cpu_to_be32(0x7f000001);
    EXPECT_EQ(s.connect(&sin, sizeof sin), -EAFNOSUPPORT);
  }
  {
    // A scope other than the bound interface.
    sock6 s;
    s.sk()->sk_bound_dev_if = 2;
    sockaddr_in6 a = sa6(a6(0xfe80, 0, 0, 0, 0, 0, 0, 1), 9, 3);
    EXPECT_EQ(s.connect(&a, sizeof a), -EINVAL);
    // Link-local without any interface.
    sock6 t;
    sockaddr_in6 b = sa6(a6(0xfe80, 0, 0, 0, 0, 0, 0, 1), 9);
    EXPECT_EQ(t.connect(&b, sizeof b), -EINVAL);
  }
  {
    // A label the socket does not hold.
    sock6 s;
    inet6_sk(s.sk())->sndflow = 1;
    sockaddr_in6 a = sa6(PEER, 9);
    a.sin6_flowinfo = cpu_to_be32(0x12345);
    EXPECT_EQ(s.connect(&a, sizeof a), -EINVAL);
  }
  if (ipv4_loopback_routes()) {
    // A mapped peer on a dual-stack socket: connected through IPv4, and
    // both names in the mapped form.
    sock6 s;
    sockaddr_in6 a = sa6(mapped(127, 0, 0, 1), 9);
    EXPECT_EQ(s.connect(&a, sizeof a), 0);
    int err;
    sockaddr_in6 peer = s.name(&err, true);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(ipv6_addr_equal(&peer.sin6_addr, &a.sin6_addr));
    EXPECT_EQ(be16_to_cpu(peer.sin6_port), 9u);
    sockaddr_in6 me = s.name(&err);
    EXPECT_TRUE(ipv6_addr_v4mapped(&me.sin6_addr));
    EXPECT_EQ(s.sk()->sk_state, (u8)TCP_ESTABLISHED);
  }
  {
    sock6 s;
    sockaddr_in6 a = sa6(in6_addr{}, 9);
    int err = s.connect(&a, sizeof a);
    // :: becomes ::1, which the loopback route reaches.
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(ipv6_addr_loopback(sk_v6_dst(s.sk())));
  }
}

namespace {

// Builds a control-message buffer from (type, data bytes, length) entries.
struct cmsg_buf {
  u8 buf[512];
  unsigned len = 0;
  void add(int level, int type, const void *data, unsigned dlen) {
    cmsghdr h = {CMSG_LEN(dlen), level, type};
    memcpy(buf + len, &h, sizeof h);
    memcpy(buf + len + sizeof h, data, dlen);
    len += CMSG_SPACE(dlen);
  }
  void add_int(int type, int v) { add(SOL_IPV6, type, &v, 4); }
};

int parse(sock6 &s, cmsg_buf &c, flow6 *fl = nullptr, int *hl = nullptr) {
  sock_msg msg = {};
  msg.msg_control = c.buf;
  msg.msg_controllen = c.len;
  flow6 f = {};
  ipv6_tx_opts opt = {};
  int h = -1, t = -1, d = -1;
  int err = ip6_datagram_send_ctl(&init_net, s.sk(), &msg, fl ? fl : &f, &opt, &h, &t, &d);
  if (hl) *hl = h;
  return err;
}

}  // namespace

SELFTEST(ipv6_sock, send_ancillary_data) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  sock6 s;
  u8 eight[8] = {};
  u8 dest_hdr[8] = {17, 0, 1, 4, 0, 0, 0, 0};  // next header, length 0, a PadN
  u8 rthdr[8] = {17, 0, 0, 0, 0, 0, 0, 0};
  {
    cmsg_buf c;
    c.add(SOL_IPV6, IPV6_HOPLIMIT, eight, 8);
    EXPECT_EQ(parse(s, c), -EINVAL);
  }
  {
    cmsg_buf c;
    c.add_int(IPV6_HOPLIMIT, 256);
    EXPECT_EQ(parse(s, c), -EINVAL);
  }
  {
    cmsg_buf c;
    c.add_int(IPV6_HOPLIMIT, -1);
    int hl = 0;
    EXPECT_EQ(parse(s, c, nullptr, &hl), 0);
    EXPECT_EQ(hl, -1);
  }
  {
    cmsg_buf c;
    c.add(SOL_IPV6, IPV6_RTHDR, rthdr, 8);
    EXPECT_EQ(parse(s, c), -EINVAL);
  }
  {
    cmsg_buf c;
    c.add(SOL_IPV6, IPV6_2292DSTOPTS, dest_hdr, 8);
    c.add(SOL_IPV6, IPV6_2292DSTOPTS, dest_hdr, 8);
    EXPECT_EQ(parse(s, c), -EINVAL);
  }
  {
    cmsg_buf c;
    c.add(SOL_IPV6, IPV6_DSTOPTS, dest_hdr, 8);
    c.add(SOL_IPV6, IPV6_DSTOPTS, dest_hdr, 8);
    EXPECT_EQ(parse(s, c), 0);
  }
  {
    // A header shorter than a control message's own.
    cmsg_buf c;
    c.add_int(IPV6_HOPLIMIT, 1);
    cmsghdr *h = (cmsghdr *)c.buf;
    h->cmsg_len = 11;
    EXPECT_EQ(parse(s, c), -EINVAL);
  }
  {
    // Packet information: a foreign source, an unknown interface, and a
    // link-local source without one.
    in6_pktinfo pi = {PEER, 0};
    cmsg_buf c;
    c.add(SOL_IPV6, IPV6_PKTINFO, &pi, sizeof pi);
    EXPECT_EQ(parse(s, c), -EINVAL);
    pi = {in6_addr{}, 999};
    cmsg_buf d;
    d.add(SOL_IPV6, IPV6_PKTINFO, &pi, sizeof pi);
    EXPECT_EQ(parse(s, d), -ENODEV);
    pi = {a6(0xfe80, 0, 0, 0, 0, 0, 0, 1), 0};
    cmsg_buf e;
    e.add(SOL_IPV6, IPV6_PKTINFO, &pi, sizeof pi);
    EXPECT_EQ(parse(s, e), -EINVAL);
  }
}

SELFTEST(ipv6_sock, checksum_vectors) {
  // The pseudo-header sum of a known datagram: ::1 to ::1, 8 bytes of
  // UDP header from port 1 to 2 with length 8.
  in6_addr one = a6(0, 0, 0, 0, 0, 0, 0, 1);
  u8 uh[8] = {0, 1, 0, 2, 0, 8, 0, 0};
  u16 c = csum_ipv6_magic(one.s6_addr, one.s6_addr, 8, IPPROTO_UDP, csum_partial(uh, 8, 0));
  // 1 + 1 (addresses) + 8 (length) + 17 + 1 + 2 + 8 = 38 = 0x26.
  EXPECT_EQ(c, (u16)~0x0026u);
  // A sum that folds to 0 is sent as 0xffff.
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  ASSERT_TRUE(skb != nullptr);
  skb_reset_transport_header(skb);
  u8 *p = (u8 *)skb_put(skb, 8);
  memset(p, 0, 8);
  udp6_set_csum(false, skb, &one, &one, 8);
  u16 got = be16_to_cpu(udp_hdr(skb)->check);
  u16 want = csum_ipv6_magic(one.s6_addr, one.s6_addr, 8, IPPROTO_UDP, 0);
  EXPECT_EQ(got, want ? want : (u16)0xffff);
  udp6_set_csum(true, skb, &one, &one, 8);
  EXPECT_EQ(udp_hdr(skb)->check.raw, 0u);
  kfree_skb(skb);
  // The secondary hash: :: is the one-word hash of 0.
  EXPECT_EQ(ipv6_port_addr_hash(&one, 0) == ipv6_port_addr_hash(&one, 0), true);
  in6_addr any = {};
  EXPECT_EQ(ipv6_port_addr_hash(&any, 0), 0x049396b8u);
}

SELFTEST(ipv6_sock, udp_receive_rules) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  sock6 s;
  ASSERT_TRUE(s.bind(sa6(in6_addr{}, 0)) == 0);
  u16 port = s.port();
  u8 buf[2048];
  // A good datagram arrives.
  deliver(udp6_packet(PEER, 5000, LOCAL, port, 100));
  EXPECT_EQ(queued(s), 1u);
  unsigned mf = 0;
  sockaddr_in6 from;
  EXPECT_EQ(recv(s, buf, 10, 0, &from, &mf), 10);
  EXPECT_TRUE(mf & MSG_TRUNC);
  EXPECT_TRUE(ipv6_addr_equal(&from.sin6_addr, &PEER));
  EXPECT_EQ(be16_to_cpu(from.sin6_port), 5000u);
  EXPECT_EQ(from.sin6_scope_id, 0u);
  deliver(udp6_packet(PEER, 5000, LOCAL, port, 100));
  EXPECT_EQ(recv(s, buf, 10, MSG_TRUNC), 100);
  // A bad checksum, a zero one, a length beyond the packet and one below
  // the header all drop.
  deliver(udp6_packet(PEER, 5000, LOCAL, port, 100, -1, 0x1234));
  deliver(udp6_packet(PEER, 5000, LOCAL, port, 100, -1, 0));
  deliver(udp6_packet(PEER, 5000, LOCAL, port, 100, 200));
  deliver(udp6_packet(PEER, 5000, LOCAL, port, 100, 7));
  // The bad sum of a long datagram is found when it is copied: the read
  // discards it and counts the drop.
  EXPECT_TRUE(queued(s) <= 1u);
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), -EAGAIN);
  EXPECT_EQ(s.sk()->sk_drops, 1);
  // Zero checksums are taken once the socket accepts them.
  EXPECT_EQ(s.setint(SOL_UDP, UDP_NO_CHECK6_RX, 1), 0);
  deliver(udp6_packet(PEER, 5000, LOCAL, port, 100, -1, 0));
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 100);
  // Length field 0 on 1000 bytes counts as the whole datagram; the
  // checksum covers the same 1008 bytes.
  {
    skbuff *skb = udp6_packet(PEER, 5000, LOCAL, port, 1000);
    udp_header *uh = udp_hdr(skb);
    // Recompute with the zero length field.
    uh->len = be16{0};
    uh->check = be16{0};
    u16 c = csum_ipv6_magic(PEER.s6_addr, LOCAL.s6_addr, 1008, IPPROTO_UDP, csum_partial(uh, 1008, 0));
    uh->check = be16{c ? c : (u16)0xffff};
    deliver(skb);
    EXPECT_EQ(recv(s, buf, sizeof buf, 0), 1000);
  }
  // A link-local source carries its scope id.
  deliver(udp6_packet(a6(0xfe80, 0, 0, 0, 0, 0, 0, 9), 5000, LOCAL, port, 4, -1, -1, 7));
  EXPECT_EQ(recv(s, buf, sizeof buf, 0, &from), 4);
  EXPECT_EQ(from.sin6_scope_id, 7u);
  EXPECT_EQ(s.sk()->sk_drops, 1);
  // A closed port: nothing queued anywhere, nothing leaks.
  deliver(udp6_packet(PEER, 5000, LOCAL, (u16)(port ^ 1), 10));
}

SELFTEST(ipv6_sock, udp_lookup_scores) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  init_net.ipv6.sysctl.ip_nonlocal_bind = 1;
  sock6 any, exact;
  ASSERT_TRUE(any.bind(sa6(in6_addr{}, 0)) == 0);
  any.sk()->sk_reuse = 1;
  exact.sk()->sk_reuse = 1;
  ASSERT_TRUE(exact.bind(sa6(LOCAL, any.port())) == 0);
  u8 buf[64];
  deliver(udp6_packet(PEER, 1, LOCAL, any.port(), 4));
  EXPECT_EQ(queued(exact), 1u);
  EXPECT_EQ(queued(any), 0u);
  deliver(udp6_packet(PEER, 1, a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 3), any.port(), 4));
  EXPECT_EQ(queued(any), 1u);
  (void)recv(exact, buf, sizeof buf, 0);
  (void)recv(any, buf, sizeof buf, 0);
  // Two reuse-port sockets split four-tuples, each tuple stably.
  sock6 r1, r2;
  r1.sk()->sk_reuseport = 1;
  r2.sk()->sk_reuseport = 1;
  ASSERT_TRUE(r1.bind(sa6(PEER, 0)) == 0);
  ASSERT_TRUE(r2.bind(sa6(PEER, r1.port())) == 0);
  unsigned first_r1 = 0;
  for (u16 sport = 1; sport <= 16; sport++) {
    for (int rep = 0; rep < 3; rep++) deliver(udp6_packet(LOCAL, sport, PEER, r1.port(), 4));
    unsigned a = queued(r1), b = queued(r2);
    EXPECT_TRUE((a == 3 && b == 0) || (a == 0 && b == 3));
    if (a) first_r1++;
    while (recv(r1, buf, sizeof buf, 0) > 0) {
    }
    while (recv(r2, buf, sizeof buf, 0) > 0) {
    }
  }
  EXPECT_TRUE(first_r1 > 0 && first_r1 < 16);
  init_net.ipv6.sysctl.ip_nonlocal_bind = 0;
}

SELFTEST(ipv6_sock, udp_group_of_70) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  constexpr unsigned N = 70;
  socket **socks = (socket **)kzalloc(N * sizeof(socket *), GFP_KERNEL);
  ASSERT_TRUE(socks != nullptr);
  u16 port = 0;
  unsigned made = 0;
  for (; made < N; made++) {
    if (sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, 0, &socks[made])) break;
    socks[made]->sk->sk_reuse = 1;
    sockaddr_in6 a = sa6(in6_addr{}, port);
    if (kernel_bind(socks[made], (sockaddr *)&a, sizeof a)) {
      sock_release(socks[made]);
      break;
    }
    port = socks[made]->sk->sk_num;
  }
  EXPECT_EQ(made, N);
  auto total = [&]() {
    unsigned got = 0;
    for (unsigned i = 0; i < made; i++) got += skb_queue_len(&socks[i]->sk->sk_receive_queue);
    return got;
  };
  // One full batch of 64 and a last one of 6.
  deliver(udp6_packet(PEER, 1, a6(0xff0e, 0, 0, 0, 0, 0, 0, 0x101), port, 8));
  EXPECT_EQ(total(), made);
  // More than 10 sockets on the port: the unicast lookup goes through the
  // secondary chain and still finds one.
  deliver(udp6_packet(PEER, 1, LOCAL, port, 8));
  EXPECT_EQ(total(), made + 1);
  for (unsigned i = 0; i < made; i++) sock_release(socks[i]);
  kfree(socks);
}

SELFTEST(ipv6_sock, flow_labels) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  sock6 s, t;
  auto req = [](u32 label, u8 action, u8 share, u16 flags, u16 linger = 0) {
    in6_flowlabel_req r = {};
    r.flr_dst = a6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 5);
    r.flr_label = cpu_to_be32(label);
    r.flr_action = action;
    r.flr_share = share;
    r.flr_flags = flags;
    r.flr_linger = linger;
    return r;
  };
  in6_flowlabel_req r = req(0, IPV6_FL_A_GET, IPV6_FL_S_PROCESS, IPV6_FL_F_CREATE, 3);
  EXPECT_EQ(s.set(SOL_IPV6, IPV6_FLOWLABEL_MGR, &r, sizeof r), 0);
  u32 label = be32_to_cpu(r.flr_label);
  EXPECT_TRUE(label != 0 && label <= 0xfffff);
  // The same process shares it; exclusive on it, a missing label without
  // create, and wide labels are refused.
  in6_flowlabel_req j = req(label, IPV6_FL_A_GET, IPV6_FL_S_PROCESS, 0);
  EXPECT_EQ(t.set(SOL_IPV6, IPV6_FLOWLABEL_MGR, &j, sizeof j), 0);
  j = req(label, IPV6_FL_A_GET, IPV6_FL_S_PROCESS, IPV6_FL_F_CREATE | IPV6_FL_F_EXCL);
  EXPECT_EQ(t.set(SOL_IPV6, IPV6_FLOWLABEL_MGR, &j, sizeof j), -EEXIST);
  j = req(label, IPV6_FL_A_GET, IPV6_FL_S_USER, 0);
  EXPECT_EQ(t.set(SOL_IPV6, IPV6_FLOWLABEL_MGR, &j, sizeof j), -EPERM);
  j = req(0x54321, IPV6_FL_A_GET, IPV6_FL_S_PROCESS, 0);
  EXPECT_EQ(t.set(SOL_IPV6, IPV6_FLOWLABEL_MGR, &j, sizeof j), -ENOENT);
  j = req(0x100000, IPV6_FL_A_GET, IPV6_FL_S_PROCESS, IPV6_FL_F_CREATE);
  EXPECT_EQ(t.set(SOL_IPV6, IPV6_FLOWLABEL_MGR, &j, sizeof j), -EINVAL);
  init_net.ipv6.sysctl.flowlabel_state_ranges = 1;
  j = req(0x80001, IPV6_FL_A_GET, IPV6_FL_S_PROCESS, IPV6_FL_F_CREATE);
  EXPECT_EQ(t.set(SOL_IPV6, IPV6_FLOWLABEL_MGR, &j, sizeof j), -ERANGE);
  init_net.ipv6.sysctl.flowlabel_state_ranges = 0;
  j = req(0, IPV6_FL_A_GET, 0, IPV6_FL_F_REFLECT);
  EXPECT_EQ(t.set(SOL_IPV6, IPV6_FLOWLABEL_MGR, &j, sizeof j), -EPERM);
  init_net.ipv6.sysctl.flowlabel_consistency = 0;
  EXPECT_EQ(t.set(SOL_IPV6, IPV6_FLOWLABEL_MGR, &j, sizeof j), -ENOPROTOOPT);
  init_net.ipv6.sysctl.flowlabel_consistency = 1;
  // Linger 3 s became 6 s: the lease read back as the sending label.
  inet6_sk(s.sk())->flow_label = cpu_to_be32(label);
  in6_flowlabel_req q = req(0, IPV6_FL_A_GET, 0, 0);
  int len = sizeof q;
  EXPECT_EQ(s.get(SOL_IPV6, IPV6_FLOWLABEL_MGR, &q, &len), 0);
  EXPECT_EQ(be32_to_cpu(q.flr_label), label);
  EXPECT_EQ(q.flr_linger, 6u);
  EXPECT_EQ(q.flr_share, IPV6_FL_S_PROCESS);
  // The file lists it.
  char text[2048];
  if (procfs_mount_once() == 0) {
    file_text("/proc/net/ip6_flowlabel", text, sizeof text);
    const char *hdr = "Label S Owner  Users  Linger Expires  Dst                              Opt\n";
    EXPECT_TRUE(strncmp(text, hdr, strlen(hdr)) == 0);
    char want[16];
    snprintf(want, sizeof want, "%05X 2 ", label);
    EXPECT_TRUE(strstr(text, want) != nullptr);
  }
  // Put of the sending label clears its bits; an unknown put is -ESRCH.
  in6_flowlabel_req p = req(label, IPV6_FL_A_PUT, 0, 0);
  EXPECT_EQ(s.set(SOL_IPV6, IPV6_FLOWLABEL_MGR, &p, sizeof p), 0);
  EXPECT_EQ(be32_to_cpu(inet6_sk(s.sk())->flow_label) & 0xfffff, 0u);
  EXPECT_EQ(s.set(SOL_IPV6, IPV6_FLOWLABEL_MGR, &p, sizeof p), -ESRCH);
  // 32 labels per socket; joining a shared one still works.
  sock6 u;
  int ok = 0, last = 0;
  for (int i = 0; i < 33; i++) {
    in6_flowlabel_req c = req(0, IPV6_FL_A_GET, IPV6_FL_S_ANY, IPV6_FL_F_CREATE);
    last = u.set(SOL_IPV6, IPV6_FLOWLABEL_MGR, &c, sizeof c);
    if (!last) ok++;
  }
  // A kernel socket may hold more: the administration capability lifts
  // the per-socket limit, so only a caller without it sees -ENOBUFS.
  EXPECT_TRUE(ok == 33 || (ok == 32 && last == -ENOBUFS));
  j = req(label, IPV6_FL_A_GET, IPV6_FL_S_PROCESS, 0);
  EXPECT_EQ(u.set(SOL_IPV6, IPV6_FLOWLABEL_MGR, &j, sizeof j), 0);
}

SELFTEST(ipv6_sock, option_table) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  sock6 s;
  int v = 0;
  EXPECT_EQ(s.setint(SOL_IPV6, IPV6_UNICAST_HOPS, -1), 0);
  EXPECT_EQ(s.getint(SOL_IPV6, IPV6_UNICAST_HOPS, &v), 0);
  EXPECT_EQ(v, 64);
  EXPECT_EQ(s.setint(SOL_IPV6, IPV6_UNICAST_HOPS, 256), -EINVAL);
  EXPECT_EQ(s.setint(SOL_IPV6, IPV6_MTU, 1000), -EINVAL);
  EXPECT_EQ(s.setint(SOL_IPV6, IPV6_MTU, 0), 0);
  EXPECT_EQ(s.setint(SOL_IPV6, IPV6_MTU, 1280), 0);
  EXPECT_EQ(s.getint(SOL_IPV6, IPV6_MTU, &v), -ENOTCONN);
  struct pref_row {
    int val, want;
    unsigned reads;
  } prefs[] = {
      {0x3, -EINVAL, 0}, {0x102, -EINVAL, 0}, {0x404, -EINVAL, 0},
      {0x2, 0, IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_HOME},
      {0x6, 0, IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_COA},
      {0x8, 0, IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_COA},
  };
  for (const pref_row &r : prefs) {
    int err = s.setint(SOL_IPV6, IPV6_ADDR_PREFERENCES, r.val);
    if (err != r.want) selftest_fail(__st, __FILE__, __LINE__, "preferences", (u64)r.val, (u64)(s64)r.want);
    if (!err) {
      EXPECT_EQ(s.getint(SOL_IPV6, IPV6_ADDR_PREFERENCES, &v), 0);
      if ((unsigned)v != r.reads) selftest_fail(__st, __FILE__, __LINE__, "preferences read", (u64)v, r.reads);
    }
  }
  // Address form: unconnected.
  EXPECT_EQ(s.setint(SOL_IPV6, IPV6_ADDRFORM, AF_INET), -ENOTCONN);
  EXPECT_EQ(s.setint(SOL_IPV6, IPV6_ADDRFORM, 3), -EINVAL);
  EXPECT_EQ(s.setint(SOL_IPV6, IPV6_ROUTER_ALERT, 0), -ENOPROTOOPT);
  EXPECT_EQ(s.setint(SOL_IPV6, IPV6_MULTICAST_IF, 999), -ENODEV);
  EXPECT_EQ(s.setint(SOL_IPV6, IPV6_UNICAST_IF, (int)cpu_to_be32(999).raw), -EADDRNOTAVAIL);
  u8 short_pkt[16] = {};
  EXPECT_EQ(s.set(SOL_IPV6, IPV6_PKTINFO, short_pkt, sizeof short_pkt), -EINVAL);
  u8 hop[12] = {17, 0, 1, 0};
  EXPECT_EQ(s.set(SOL_IPV6, IPV6_HOPOPTS, hop, sizeof hop), -EINVAL);
  // A routing header of any type, then removing one.
  u8 rt[24] = {17, 2, 0, 1};
  EXPECT_EQ(s.set(SOL_IPV6, IPV6_RTHDR, rt, sizeof rt), -EINVAL);
  EXPECT_EQ(s.set(SOL_IPV6, IPV6_RTHDR, nullptr, 0), 0);
  // Sticky destination options read back.
  u8 dst[8] = {17, 0, 1, 4, 0, 0, 0, 0};
  EXPECT_EQ(s.set(SOL_IPV6, IPV6_DSTOPTS, dst, sizeof dst), 0);
  u8 back[16];
  int len = sizeof back;
  EXPECT_EQ(s.get(SOL_IPV6, IPV6_DSTOPTS, back, &len), 0);
  EXPECT_EQ(len, 8);
  EXPECT_EQ(memcmp(back, dst, 8), 0);
  ip6_mtuinfo mi;
  len = 31;
  EXPECT_EQ(s.get(SOL_IPV6, IPV6_PATHMTU, &mi, &len), -EINVAL);
  len = sizeof mi;
  EXPECT_EQ(s.get(SOL_IPV6, IPV6_PATHMTU, &mi, &len), -ENOTCONN);
  // Receive-option flags read back as 0 or 1.
  EXPECT_EQ(s.setint(SOL_IPV6, IPV6_RECVPKTINFO, 5), 0);
  EXPECT_EQ(s.getint(SOL_IPV6, IPV6_RECVPKTINFO, &v), 0);
  EXPECT_EQ(v, 1);
  // Clearing IPV6_RECVERR empties the error queue.
  EXPECT_EQ(s.setint(SOL_IPV6, IPV6_RECVERR, 1), 0);
  flow6 fl = {};
  fl.daddr = PEER;
  ip6_queue_local_error(s.sk(), EMSGSIZE, &fl, 1280);
  EXPECT_EQ(skb_queue_len(&s.sk()->sk_error_queue), 1u);
  EXPECT_EQ(s.setint(SOL_IPV6, IPV6_RECVERR, 0), 0);
  EXPECT_EQ(skb_queue_len(&s.sk()->sk_error_queue), 0u);
  // Level 0 reaches the IPv4 options; other levels are unknown.
  EXPECT_EQ(s.setint(SOL_IP, IP_TTL, 7), 0);
  EXPECT_EQ(s.getint(SOL_IP, IP_TTL, &v), 0);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(s.setint(99, 1, 1), -ENOPROTOOPT);
  // V6ONLY after bind.
  ASSERT_TRUE(s.bind(sa6(in6_addr{}, 0)) == 0);
  EXPECT_EQ(s.setint(SOL_IPV6, IPV6_V6ONLY, 1), -EINVAL);
}

SELFTEST(ipv6_sock, error_queue) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  sock6 s;
  u8 buf[64];
  sock_msg msg = {};
  kvec v = {buf, sizeof buf};
  EXPECT_EQ(kernel_recvmsg(s.so, &msg, &v, 1, sizeof buf, MSG_ERRQUEUE), -EAGAIN);
  // Without IPV6_RECVERR nothing is queued; with it a local error carries
  // origin 1 and the MTU, read back as level 41 type 25.
  flow6 fl = {};
  fl.daddr = PEER;
  fl.fl6_dport = cpu_to_be16(9);
  ip6_queue_local_error(s.sk(), EMSGSIZE, &fl, 1280);
  EXPECT_EQ(skb_queue_len(&s.sk()->sk_error_queue), 0u);
  inet6_sk(s.sk())->recverr = 1;
  ip6_queue_local_error(s.sk(), EMSGSIZE, &fl, 1280);
  u8 ctl[128] = {};
  sockaddr_in6 from = {};
  msg = {};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_control_user = (u32)(uintptr_t)ctl;
  msg.msg_control_is_user = true;
  msg.msg_controllen = sizeof ctl;
  EXPECT_EQ(kernel_recvmsg(s.so, &msg, &v, 1, sizeof buf, MSG_ERRQUEUE), 0);
  EXPECT_TRUE(msg.msg_flags & MSG_ERRQUEUE);
  const cmsghdr *h = (const cmsghdr *)ctl;
  EXPECT_EQ(h->cmsg_level, SOL_IPV6);
  EXPECT_EQ(h->cmsg_type, IPV6_RECVERR);
  sock_extended_err ee;
  memcpy(&ee, ctl + sizeof(cmsghdr), sizeof ee);
  EXPECT_EQ(ee.ee_errno, (u32)EMSGSIZE);
  EXPECT_EQ(ee.ee_origin, SO_EE_ORIGIN_LOCAL);
  EXPECT_EQ(ee.ee_info, 1280u);
  EXPECT_TRUE(ipv6_addr_equal(&from.sin6_addr, &PEER));
  EXPECT_EQ(be16_to_cpu(from.sin6_port), 9u);
}

SELFTEST(ipv6_sock, proc_lines) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  ASSERT_TRUE(procfs_mount_once() == 0);
  sock6 s;
  init_net.ipv6.sysctl.ip_nonlocal_bind = 1;
  ASSERT_TRUE(s.bind(sa6(LOCAL, 0)) == 0);
  init_net.ipv6.sysctl.ip_nonlocal_bind = 0;
  text_buf tb(8192);
  ASSERT_TRUE(tb.p != nullptr);
  char *text = tb.p;
  file_text("/proc/net/udp6", text, tb.size);
  const char *hdr = "  sl  local_address                         remote_address                        st tx_queue "
                    "rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n";
  EXPECT_TRUE(strncmp(text, hdr, strlen(hdr)) == 0);
  char want[64];
  snprintf(want, sizeof want, "20010DB8000100000000000000000001:%04X 0000", s.port());
  EXPECT_TRUE(strstr(text, want) != nullptr);
  file_text("/proc/net/udplite6", text, tb.size);
  EXPECT_TRUE(strncmp(text, hdr, strlen(hdr)) == 0);
  file_text("/proc/net/sockstat6", text, tb.size);
  EXPECT_TRUE(strstr(text, "UDP6: inuse 1\n") != nullptr);
}

SELFTEST(ipv6_sock, startup_unwinds) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  unsigned steps = ipv6_stack_steps();
  ipv6_stack_steps_undo();
  for (unsigned k = 1; k <= steps; k++) {
    int err = ipv6_stack_steps_run(k);
    if (err != -ENOMEM) selftest_fail(__st, __FILE__, __LINE__, "failed step", k, (u64)(s64)err);
    socket *so = nullptr;
    int cerr = sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, 0, &so);
    if (!cerr) {
      selftest_fail(__st, __FILE__, __LINE__, "family 10 left registered", k, 0);
      sock_release(so);
    }
  }
  EXPECT_EQ(ipv6_stack_steps_run(0), 0);
  sock6 s;
  EXPECT_TRUE(s.so != nullptr);
}

namespace {

// An ICMPv6 (or other protocol) packet as the receive path offers it to
// raw sockets: data at the transport header.
skbuff *proto_packet(u8 proto, const u8 *payload, unsigned len, const in6_addr &src = PEER,
                     const in6_addr &dst = LOCAL) {
  skbuff *skb = alloc_skb(64 + 40 + len, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 64);
  skb_reset_network_header(skb);
  ipv6hdr *h = (ipv6hdr *)skb_put(skb, 40);
  memset(h, 0, 40);
  h->vtc_flow = cpu_to_be32(0x60000000);
  h->payload_len = cpu_to_be16((u16)len);
  h->nexthdr = proto;
  h->hop_limit = 64;
  h->saddr = src;
  h->daddr = dst;
  skb_set_transport_header(skb, 40);
  memcpy(skb_put(skb, len), payload, len);
  skb_pull(skb, 40);
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  memset(IP6CB(skb), 0, sizeof(ip6_skb_cb));
  IP6CB(skb)->iif = 1;
  return skb;
}

// An ICMPv6 message of `type` with a correct checksum.
skbuff *icmp6_packet(u8 type) {
  u8 m[8] = {type, 0, 0, 0, 0, 1, 0, 1};
  u16 c = csum_ipv6_magic(PEER.s6_addr, LOCAL.s6_addr, 8, IPPROTO_ICMPV6, csum_partial(m, 8, 0));
  m[2] = (u8)(c >> 8);
  m[3] = (u8)c;
  return proto_packet(IPPROTO_ICMPV6, m, 8);
}

bool offer(skbuff *skb, u8 proto) {
  if (!skb) return false;
  bool r = raw6_deliver(skb, proto);
  kfree_skb(skb);
  return r;
}

}  // namespace

SELFTEST(ipv6_sock, raw_options_and_filter) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  ASSERT_TRUE(procfs_mount_once() == 0);
  text_buf tb(4096);
  ASSERT_TRUE(tb.p != nullptr);
  char *text = tb.p;
  file_text("/proc/net/sockstat6", text, tb.size);
  int before = -1;
  if (const char *p = strstr(text, "RAW6: inuse ")) before = (int)simple_strtol(p + 12, nullptr, 10);
  sock6 icmp(SOCK_RAW, IPPROTO_ICMPV6), other(SOCK_RAW, 253), hdr(SOCK_RAW, IPPROTO_RAW);
  ASSERT_TRUE(icmp.so && other.so && hdr.so);
  file_text("/proc/net/sockstat6", text, tb.size);
  char want[32];
  snprintf(want, sizeof want, "RAW6: inuse %d\n", before + 3);
  EXPECT_TRUE(strstr(text, want) != nullptr);
  EXPECT_EQ(inet_sk(hdr.sk())->hdrincl, 1u);
  // The checksum option: ICMPv6 reads 2 and refuses level 41; odd
  // offsets are refused; -1 at level 255 turns it off.
  int v = 0;
  EXPECT_EQ(icmp.getint(SOL_RAW, IPV6_CHECKSUM, &v), 0);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(icmp.setint(SOL_IPV6, IPV6_CHECKSUM, 4), -EINVAL);
  EXPECT_EQ(other.setint(SOL_RAW, IPV6_CHECKSUM, 3), -EINVAL);
  EXPECT_EQ(icmp.setint(SOL_RAW, IPV6_CHECKSUM, -1), 0);
  EXPECT_EQ(icmp.getint(SOL_RAW, IPV6_CHECKSUM, &v), 0);
  EXPECT_EQ(v, -1);
  EXPECT_EQ(icmp.setint(SOL_RAW, IPV6_CHECKSUM, 2), 0);
  EXPECT_EQ(other.getint(SOL_RAW, IPV6_CHECKSUM, &v), 0);
  EXPECT_EQ(v, -1);
  EXPECT_EQ(other.setint(SOL_ICMPV6, 1, 0), -EOPNOTSUPP);
  EXPECT_EQ(icmp.setint(SOL_ICMPV6, 2, 0), -ENOPROTOOPT);
  // Router alert only for protocol 255, once.
  EXPECT_EQ(other.setint(SOL_IPV6, IPV6_ROUTER_ALERT, 0), -ENOPROTOOPT);
  EXPECT_EQ(hdr.setint(SOL_IPV6, IPV6_ROUTER_ALERT, 0), 0);
  EXPECT_EQ(hdr.setint(SOL_IPV6, IPV6_ROUTER_ALERT, 0), -EADDRINUSE);
  // The filter passes only echo requests: a reply still counts as a
  // match but is not queued.
  u32 filter[8];
  memset(filter, 0xff, sizeof filter);
  filter[128 >> 5] &= ~(1u << (128 & 31));
  EXPECT_EQ(icmp.set(SOL_ICMPV6, 1, filter, sizeof filter), 0);
  u32 back[8] = {};
  int len = sizeof back;
  EXPECT_EQ(icmp.get(SOL_ICMPV6, 1, back, &len), 0);
  EXPECT_EQ(len, 32);
  EXPECT_EQ(memcmp(back, filter, 32), 0);
  EXPECT_TRUE(offer(icmp6_packet(129), IPPROTO_ICMPV6));
  EXPECT_EQ(queued(icmp), 0u);
  EXPECT_TRUE(offer(icmp6_packet(128), IPPROTO_ICMPV6));
  EXPECT_EQ(queued(icmp), 1u);
  u8 buf[64];
  sockaddr_in6 from;
  EXPECT_EQ(recv(icmp, buf, sizeof buf, 0, &from), 8);
  EXPECT_EQ(buf[0], 128u);
  EXPECT_TRUE(ipv6_addr_equal(&from.sin6_addr, &PEER));
  // 0x467f gives the first packet's length.
  EXPECT_TRUE(offer(icmp6_packet(128), IPPROTO_ICMPV6));
  int inq = -1;
  EXPECT_EQ(kernel_sock_ioctl(icmp.so, 0x467f, (unsigned long)&inq), 0);
  EXPECT_EQ(inq, 8);
  // A wrong checksum drops at queueing with the option on and is
  // delivered with it off.
  u8 junk[12] = {1, 2, 3, 4, 0, 0, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(other.setint(SOL_RAW, IPV6_CHECKSUM, 4), 0);
  EXPECT_TRUE(offer(proto_packet(253, junk, sizeof junk), 253));
  EXPECT_EQ(queued(other), 0u);
  EXPECT_EQ(other.setint(SOL_RAW, IPV6_CHECKSUM, -1), 0);
  EXPECT_TRUE(offer(proto_packet(253, junk, sizeof junk), 253));
  EXPECT_EQ(queued(other), 1u);
  // No socket of that protocol: no match.
  EXPECT_FALSE(offer(proto_packet(252, junk, sizeof junk), 252));
  // Bind: a mapped address; send rules that come before any route.
  sockaddr_in6 m = sa6(mapped(127, 0, 0, 1), 0);
  EXPECT_EQ(other.bind(m), -EADDRNOTAVAIL);
  {
    sock_msg msg = {};
    kvec kv = {buf, 4};
    EXPECT_EQ(kernel_sendmsg(other.so, &msg, &kv, 1, 4), -EDESTADDRREQ);
    sockaddr_in6 to = sa6(PEER, 0);
    to.sin6_family = AF_INET;
    msg = {};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    EXPECT_EQ(kernel_sendmsg(other.so, &msg, &kv, 1, 4), -EAFNOSUPPORT);
    to = sa6(PEER, 0);
    msg = {};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_flags = MSG_OOB;
    EXPECT_EQ(kernel_sendmsg(other.so, &msg, &kv, 1, 4), -EOPNOTSUPP);
    to = sa6(PEER, 17);
    msg = {};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    EXPECT_EQ(kernel_sendmsg(other.so, &msg, &kv, 1, 4), -EINVAL);
  }
  // The listing: the protocol as the local port, chain number as slot.
  file_text("/proc/net/raw6", text, tb.size);
  EXPECT_TRUE(strstr(text, ":00FD 00000000000000000000000000000000:0000 07") != nullptr);
}

namespace {

// A packet in the forwarding path with a hop-by-hop router alert of value
// `sel`, as the hop-by-hop parser leaves it.
skbuff *alert_packet(u16 sel, u8 hop_limit, dst_entry *dst) {
  skbuff *skb = alloc_skb(64 + 48 + 16, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 64);
  skb_reset_network_header(skb);
  u8 *d = skb_put(skb, 48 + 16);
  memset(d, 0xab, 48 + 16);
  ipv6hdr *h = (ipv6hdr *)d;
  h->vtc_flow = cpu_to_be32(0x60000000);
  h->payload_len = cpu_to_be16(8 + 16);
  h->nexthdr = NEXTHDR_HOP;
  h->hop_limit = hop_limit;
  h->saddr = PEER;
  h->daddr = {.s6_addr = {0x20, 0x01, 0x0d, 0xb8, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  const u8 hbh[8] = {NEXTHDR_NONE, 0, 5, 2, (u8)(sel >> 8), (u8)sel, 1, 0};
  memcpy(d + 40, hbh, 8);
  skb_set_transport_header(skb, 48);
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  skb->dev = loopback_dev;
  skb->packet_class = PACKET_HOST;
  memset(IP6CB(skb), 0, sizeof(ip6_skb_cb));
  IP6CB(skb)->flags = IP6SKB_HOPBYHOP | IP6SKB_ROUTERALERT;
  IP6CB(skb)->ra = cpu_to_be16(sel);
  IP6CB(skb)->iif = (u32)loopback_dev->ifindex;
  dst_hold(dst);
  skb_dst_set(skb, dst);
  return skb;
}

}  // namespace

// A router-alert packet in the forwarding path goes to every raw socket
// registered for its value (and bound to no other device), the last one
// getting the packet itself; none forwarded. Without a taker it is
// forwarded as any other packet.
SELFTEST(ipv6_sock, router_alert_takers) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  lo_up lo;
  inet6_device_config *all = ipv6_devconf_all(&init_net);
  ASSERT_TRUE(all != nullptr);
  sock6 a(SOCK_RAW, IPPROTO_RAW), b(SOCK_RAW, IPPROTO_RAW), c(SOCK_RAW, IPPROTO_RAW), bound(SOCK_RAW, IPPROTO_RAW);
  ASSERT_TRUE(a.so && b.so && c.so && bound.so);
  EXPECT_EQ(a.setint(SOL_IPV6, IPV6_ROUTER_ALERT, 0), 0);
  EXPECT_EQ(b.setint(SOL_IPV6, IPV6_ROUTER_ALERT, 0), 0);
  EXPECT_EQ(c.setint(SOL_IPV6, IPV6_ROUTER_ALERT, 5), 0);
  EXPECT_EQ(bound.setint(SOL_IPV6, IPV6_ROUTER_ALERT, 0), 0);
  bound.sk()->sk_bound_dev_if = 9999;
  flow6 fl6 = {};
  fl6.daddr = {.s6_addr = {0x20, 0x01, 0x0d, 0xb8, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  dst_entry *dst = ip6_route_output(&init_net, nullptr, &fl6);
  const int saved = all->forwarding;
  all->forwarding = 1;
  auto queued = [](sock6 &s) { return skb_queue_len(&s.sk()->sk_receive_queue); };
  // Value 0: both takers, each a whole copy from the fixed header on.
  skbuff *skb = alert_packet(0, 64, dst);
  ASSERT_TRUE(skb);
  EXPECT_EQ(ip6_forward_packet(skb), 0);
  EXPECT_EQ(queued(a), 1u);
  EXPECT_EQ(queued(b), 1u);
  EXPECT_EQ(queued(c), 0u);
  EXPECT_EQ(queued(bound), 0u);
  if (queued(a) == 1) EXPECT_EQ(a.sk()->sk_receive_queue.next->len, 48u + 16);
  // Value 5: its one taker.
  skb = alert_packet(5, 64, dst);
  ASSERT_TRUE(skb);
  EXPECT_EQ(ip6_forward_packet(skb), 0);
  EXPECT_EQ(queued(c), 1u);
  EXPECT_EQ(queued(a), 1u);
  // Value 7: nobody asked, so it is forwarded; with hop limit 1 that ends
  // in time exceeded.
  skb = alert_packet(7, 1, dst);
  ASSERT_TRUE(skb);
  EXPECT_EQ(ip6_forward_packet(skb), -ETIMEDOUT);
  EXPECT_EQ(queued(a) + queued(b) + queued(c) + queued(bound), 3u);
  // A socket that leaves the list takes nothing more.
  EXPECT_EQ(a.setint(SOL_IPV6, IPV6_ROUTER_ALERT, -1), 0);
  skb = alert_packet(0, 64, dst);
  ASSERT_TRUE(skb);
  EXPECT_EQ(ip6_forward_packet(skb), 0);
  EXPECT_EQ(queued(a), 1u);
  EXPECT_EQ(queued(b), 2u);
  all->forwarding = saved;
  bound.sk()->sk_bound_dev_if = 0;
  dst_release(dst);
}

SELFTEST(ipv6_sock, ping_sockets) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  // Kernel sockets pass the group check only when the range admits the
  // caller; open it for the test and close it again.
  u32 saved_lo = init_net.ipv4.ping_group_range.range[0], saved_hi = init_net.ipv4.ping_group_range.range[1];
  init_net.ipv4.ping_group_range.range[0] = 0;
  init_net.ipv4.ping_group_range.range[1] = 0x7fffffff;
  {
    sock6 s(SOCK_DGRAM, IPPROTO_ICMPV6);
    ASSERT_TRUE(s.so != nullptr);
    EXPECT_EQ(s.sk()->sk_ipv6only, 1u);
    // Bind takes an identifier (a send would choose one); the listing
    // shows it.
    EXPECT_EQ(s.bind(sa6(in6_addr{}, 0x4321)), 0);
    EXPECT_EQ(s.port(), 0x4321u);
    u8 req[16] = {128, 0, 0, 0, 0x12, 0x34, 0, 1};
    auto send = [&](const void *name, int namelen, u8 type, u8 code) {
      req[0] = type;
      req[1] = code;
      sock_msg msg = {};
      msg.msg_name = (void *)name;
      msg.msg_namelen = namelen;
      kvec kv = {req, sizeof req};
      return kernel_sendmsg(s.so, &msg, &kv, 1, sizeof req);
    };
    sockaddr_in6 to = sa6(PEER, 0);
    EXPECT_EQ(send(&to, sizeof to, 129, 0), -EINVAL);
    EXPECT_EQ(send(&to, sizeof to, 128, 1), -EINVAL);
    sockaddr_in6 ll = sa6(a6(0xfe80, 0, 0, 0, 0, 0, 0, 1), 0);
    EXPECT_EQ(send(&ll, sizeof ll, 128, 0), -EINVAL);
    sockaddr_in6 m = sa6(mapped(192, 0, 2, 1), 0);
    EXPECT_EQ(send(&m, sizeof m, 128, 0), -EINVAL);
    EXPECT_EQ(send(nullptr, 0, 128, 0), -EDESTADDRREQ);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    EXPECT_EQ(s.connect(&sin, sizeof sin), -EAFNOSUPPORT);
    text_buf tb(4096);
  ASSERT_TRUE(tb.p != nullptr);
  char *text = tb.p;
    if (procfs_mount_once() == 0) {
      file_text("/proc/net/icmp6", text, tb.size);
      EXPECT_TRUE(strncmp(text, "  sl  local_address                         remote_address", 57) == 0);
      EXPECT_TRUE(strstr(text, "00000000000000000000000000000000:4321 00000000000000000000000000000000:0000 07") !=
                  nullptr);
    }
    // An echo reply to the identifier reaches the socket.
    u8 rep[8] = {129, 0, 0, 0, 0x43, 0x21, 0, 7};
    skbuff *skb = proto_packet(IPPROTO_ICMPV6, rep, sizeof rep);
    ASSERT_TRUE(skb != nullptr);
    EXPECT_TRUE(ping_rcv(skb));
    kfree_skb(skb);
    u8 buf[32];
    sockaddr_in6 from;
    EXPECT_EQ(recv(s, buf, sizeof buf, 0, &from), 8);
    EXPECT_EQ(buf[0], 129u);
    EXPECT_TRUE(ipv6_addr_equal(&from.sin6_addr, &PEER));
  }
  init_net.ipv4.ping_group_range.range[0] = saved_lo;
  init_net.ipv4.ping_group_range.range[1] = saved_hi;
  // With the group range closed, creation is refused.
  socket *so = nullptr;
  int err = sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6, &so);
  if (!err) sock_release(so);
  EXPECT_EQ(err, saved_lo <= saved_hi ? 0 : -EACCES);
}

namespace {

// A UDP-Lite datagram with the given coverage field, its checksum over
// that many bytes (all when 0).
skbuff *lite_packet(u16 dport, unsigned payload, u16 cov) {
  skbuff *skb = udp6_packet(PEER, 7, LOCAL, dport, payload, cov, 0, 1, IPPROTO_UDPLITE);
  if (!skb) return nullptr;
  udp_header *uh = udp_hdr(skb);
  unsigned n = cov ? cov : skb->len;
  if (n > skb->len) n = skb->len;
  u16 c = csum_ipv6_magic(PEER.s6_addr, LOCAL.s6_addr, skb->len, IPPROTO_UDPLITE, csum_partial(uh, n, 0));
  uh->check = be16{c ? c : (u16)0xffff};
  return skb;
}

int encap_result;
unsigned encap_calls;
int test_encap(sock *, skbuff *skb) {
  encap_calls++;
  if (encap_result <= 0) kfree_skb(skb);
  return encap_result;
}

}  // namespace

SELFTEST(ipv6_sock, udplite_coverage) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  sock6 s(SOCK_DGRAM, IPPROTO_UDPLITE);
  ASSERT_TRUE(s.so && s.bind(sa6(in6_addr{}, 0)) == 0);
  u16 port = s.port();
  u8 buf[256];
  // Coverage 0 covers everything; 4 is below the header; 20 of 108 is
  // partial and taken while the socket sets no minimum.
  (void)udplitev6_receive(lite_packet(port, 100, 0));
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 100);
  (void)udplitev6_receive(lite_packet(port, 100, 4));
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), -EAGAIN);
  (void)udplitev6_receive(lite_packet(port, 100, 20));
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 100);
  // A minimum of 40: 20 is too little, 60 enough; a minimum of 0 asks for
  // full coverage.
  EXPECT_EQ(s.setint(SOL_UDPLITE, UDPLITE_RECV_CSCOV, 40), 0);
  (void)udplitev6_receive(lite_packet(port, 100, 20));
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), -EAGAIN);
  (void)udplitev6_receive(lite_packet(port, 100, 60));
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 100);
  udp_sk(s.sk())->pcrlen = 0;
  (void)udplitev6_receive(lite_packet(port, 100, 60));
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), -EAGAIN);
  (void)udplitev6_receive(lite_packet(port, 100, 0));
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 100);
}

SELFTEST(ipv6_sock, udp_encapsulation) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  sock6 s;
  ASSERT_TRUE(s.bind(sa6(in6_addr{}, 0)) == 0);
  udpv6_encap_enable();
  udp_sock *up = udp_sk(s.sk());
  up->encap_type = UDP_ENCAP_L2TPINUDP;
  up->encap_rcv = test_encap;
  u8 buf[64];
  encap_calls = 0;
  // Consumed by the handler.
  encap_result = 0;
  EXPECT_EQ(deliver(udp6_packet(PEER, 1, LOCAL, s.port(), 8)), 0);
  EXPECT_EQ(queued(s), 0u);
  // A negative result asks for the packet to be processed again as that
  // protocol.
  encap_result = -50;
  EXPECT_EQ(deliver(udp6_packet(PEER, 1, LOCAL, s.port(), 8)), 50);
  // Positive: plain UDP after all.
  encap_result = 1;
  EXPECT_EQ(deliver(udp6_packet(PEER, 1, LOCAL, s.port(), 8)), 0);
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 8);
  EXPECT_EQ(encap_calls, 3u);
  up->encap_type = 0;
  up->encap_rcv = nullptr;
}

SELFTEST(ipv6_sock, route_rebuild_and_accepted_options) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  // A source exists (::1), so the missing route is what fails.
  lo_up lo;
  sock6 s;
  {
    // No route reaches the peer: the failure is kept as the soft error.
    memcpy(s.sk()->sk_v6_daddr, &PEER, 16);
    EXPECT_EQ(inet6_sk_rebuild_header(s.sk()), -ENETUNREACH);
    EXPECT_EQ(s.sk()->sk_err_soft, ENETUNREACH);
    EXPECT_EQ(s.sk()->sk_route_caps, 0ull);
  }
  // Only what was asked for counts.
  skbuff *skb = udp6_packet(PEER, 1, LOCAL, 9, 8);
  ASSERT_TRUE(skb != nullptr);
  ip6_skb_cb opt = {};
  ipv6_sock_info *np = inet6_sk(s.sk());
  opt.flags = IP6SKB_HOPBYHOP;
  np->rxopt = 0;
  EXPECT_FALSE(ipv6_opt_accepted(s.sk(), skb, &opt));
  np->rxopt = RXOPT_DSTOPTS;
  EXPECT_FALSE(ipv6_opt_accepted(s.sk(), skb, &opt));
  np->rxopt = RXOPT_OHOPOPTS;
  EXPECT_TRUE(ipv6_opt_accepted(s.sk(), skb, &opt));
  opt = {};
  opt.dst1 = 40;
  np->rxopt = RXOPT_DSTOPTS;
  EXPECT_TRUE(ipv6_opt_accepted(s.sk(), skb, &opt));
  np->rxopt = RXOPT_RXFLOW;
  EXPECT_FALSE(ipv6_opt_accepted(s.sk(), skb, &opt));
  ipv6_hdr(skb)->vtc_flow = cpu_to_be32(0x60012345);
  EXPECT_TRUE(ipv6_opt_accepted(s.sk(), skb, &opt));
  opt = {};
  opt.srcrt = 40;
  np->rxopt = RXOPT_OSRCRT;
  EXPECT_TRUE(ipv6_opt_accepted(s.sk(), skb, &opt));
  np->rxopt = 0;
  kfree_skb(skb);
}

// "ipv6.disable_ipv6=1 ipv6.autoconf=0": the defaults every new device's
// settings start from, and a device registered now.
SELFTEST(ipv6_sock, device_options_at_boot) {
  if (!selftest_boot_option("ipv6.disable_ipv6=1") || !selftest_boot_option("ipv6.autoconf=0"))
    SELFTEST_SKIP("needs the boot options ipv6.disable_ipv6=1 ipv6.autoconf=0");
  const inet6_device_config *dflt = ipv6_devconf_dflt(&init_net);
  EXPECT_EQ(dflt->disable_ipv6, 1);
  EXPECT_EQ(dflt->autoconf, 0);
  EXPECT_EQ(ipv6_devconf_all(&init_net)->autoconf, 1);  // "all" keeps the template
  net_device *dev = test_netdev_register("i6o%d", true);
  ASSERT_TRUE(dev);
  {
    rtnl_guard g;
    inet6_device *idev = __in6_dev_get(dev);
    EXPECT_TRUE(idev);
    if (idev) {
      EXPECT_EQ(idev->cnf.disable_ipv6, 1);
      EXPECT_EQ(idev->cnf.autoconf, 0);
    }
  }
  test_netdev_destroy(dev);
}

SELFTEST(ipv6_sock, disabled_at_boot) {
  if (!selftest_boot_option("ipv6.disable=1")) SELFTEST_SKIP("needs the boot option ipv6.disable=1");
  socket *so = nullptr;
  EXPECT_EQ(sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, 0, &so), -EAFNOSUPPORT);
  EXPECT_FALSE(stack_up());
}
