// The AF_INET family: the socket switch's type and protocol matching and
// permissions, switch registration rules, binding errors, raw delivery with
// the ICMP filter, and the ping group range.
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/inet_sock.h>
#include <veska/ip.h>
#include <veska/ip_fib.h>
#include <veska/net_namespace.h>
#include <veska/ping.h>
#include <veska/rtnetlink.h>
#include <veska/raw.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/udp.h>

#include "log_search.h"

namespace {

// The calling task runs with other credentials until this goes.
struct [[nodiscard]] with_creds {
  const cred *old = nullptr;
  cred *c;
  with_creds(u32 uid, u32 gid, bool keep_caps, int drop_cap = -1) {
    c = prepare_creds();
    if (!c) return;
    c->uid = c->euid = c->suid = c->fsuid = uid;
    c->gid = c->egid = c->sgid = c->fsgid = gid;
    if (!keep_caps) c->cap_effective = c->cap_permitted = CAP_EMPTY_SET;
    if (drop_cap >= 0) cap_lower(c->cap_effective, drop_cap);
    old = override_creds(c);
  }
  with_creds(const with_creds &) = delete;
  ~with_creds() {
    if (!old) return;
    revert_creds(old);
    put_cred(c);
  }
};

// Sets the ping group range for the life of the object.
struct [[nodiscard]] ping_range {
  u32 saved[2];
  ping_range(u32 low, u32 high) {
    saved[0] = init_net.ipv4.ping_group_range.range[0];
    saved[1] = init_net.ipv4.ping_group_range.range[1];
    init_net.ipv4.ping_group_range.range[0] = low;
    init_net.ipv4.ping_group_range.range[1] = high;
  }
  ping_range(const ping_range &) = delete;
  ~ping_range() {
    init_net.ipv4.ping_group_range.range[0] = saved[0];
    init_net.ipv4.ping_group_range.range[1] = saved[1];
  }
};

// A user socket (with the permission checks of user space); 0 or the error.
int user_socket(int type, int protocol, socket **out) {
  return __sock_create(&init_net, AF_INET, type, protocol, out, 0);
}

be32 addr4(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

sockaddr_in sin4(be32 a, u16 port) {
  sockaddr_in s = {};
  s.sin_family = AF_INET;
  s.sin_port = cpu_to_be16(port);
  s.sin_addr.s_addr = a;
  return s;
}

// An IPv4 packet of `protocol` from 10.9.0.2 to 10.9.0.1 with `payload`
// bytes after the header, positioned as local delivery hands it on: data at
// the transport header.
skbuff *make_ipv4(u8 protocol, const u8 *payload, unsigned n) {
  skbuff *skb = alloc_skb(64 + 20 + n, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  skb_reset_network_header(skb);
  iphdr *iph = (iphdr *)skb_put(skb, 20);
  memset(iph, 0, 20);
  iph->version_ihl = 0x45;
  iph->tot_len = cpu_to_be16((u16)(20 + n));
  iph->ttl = 64;
  iph->protocol = protocol;
  iph->saddr = addr4(10, 9, 0, 2);
  iph->daddr = addr4(10, 9, 0, 1);
  memcpy(skb_put(skb, n), payload, n);
  skb->protocol = cpu_to_be16(ETH_P_IP);
  skb_pull(skb, 20);
  skb_reset_transport_header(skb);
  return skb;
}

}  // namespace

SELFTEST(inet_sock, socket_switch_matching) {
  struct {
    int type, protocol, err, want_protocol;
    proto *prot;
  } cases[] = {
      {SOCK_DGRAM, 0, 0, IPPROTO_UDP, &udp_prot},
      {SOCK_DGRAM, IPPROTO_UDP, 0, IPPROTO_UDP, &udp_prot},
      {SOCK_RAW, IPPROTO_UDP, 0, IPPROTO_UDP, &raw_prot},
      {SOCK_RAW, IPPROTO_ICMP, 0, IPPROTO_ICMP, &raw_prot},
      {SOCK_RAW, IPPROTO_RAW, 0, IPPROTO_RAW, &raw_prot},
      // Protocol 0 adopts an entry's protocol but never matches the wildcard.
      {SOCK_RAW, 0, -EPROTONOSUPPORT, 0, nullptr},
      {SOCK_DGRAM, 256, -EINVAL, 0, nullptr},
      {SOCK_DGRAM, -1, -EINVAL, 0, nullptr},
      {SOCK_SEQPACKET, 0, -ESOCKTNOSUPPORT, 0, nullptr},
      {SOCK_DGRAM, IPPROTO_TCP, -EPROTONOSUPPORT, 0, nullptr},
  };
  for (auto &c : cases) {
    socket *so = nullptr;
    int err = sock_create_kern(&init_net, AF_INET, c.type, c.protocol, &so);
    EXPECT_EQ(err, c.err);
    if (err) continue;
    EXPECT_TRUE(so->sk->sk_prot == c.prot);
    EXPECT_EQ((int)so->sk->sk_protocol, c.want_protocol);
    EXPECT_EQ(so->state, SS_UNCONNECTED);
    inet_sock *inet = inet_sk(so->sk);
    EXPECT_EQ(inet->uc_ttl, -1);
    EXPECT_EQ((int)inet->mc_ttl, 1);
    EXPECT_EQ((int)inet->mc_loop, 1);
    if (c.type == SOCK_RAW) {
      // A raw socket's local port is its protocol, and it is hashed at once.
      EXPECT_EQ((int)inet->inet_num, c.want_protocol);
      EXPECT_EQ((int)inet->hdrincl, c.want_protocol == IPPROTO_RAW ? 1 : 0);
      EXPECT_FALSE(hlist_unhashed(&so->sk->sk_node));
    }
    sock_release(so);
  }
}

SELFTEST(inet_sock, socket_switch_permissions) {
  socket *so = nullptr;
  {
    with_creds u(1000, 1000, true, CAP_NET_RAW);
    EXPECT_EQ(user_socket(SOCK_RAW, IPPROTO_ICMP, &so), -EPERM);
  }
  ASSERT_TRUE(user_socket(SOCK_RAW, IPPROTO_ICMP, &so) == 0);
  sock_release(so);

  // Ping sockets: the default range [1, 0] lets nobody in, root included.
  EXPECT_EQ(user_socket(SOCK_DGRAM, IPPROTO_ICMP, &so), -EACCES);
  {
    ping_range r(0, 2147483647);
    with_creds u(1000, 1000, false);
    ASSERT_TRUE(user_socket(SOCK_DGRAM, IPPROTO_ICMP, &so) == 0);
    EXPECT_TRUE(so->sk->sk_prot == &ping_prot);
    sock_release(so);
  }
  {
    // Outside the range by the effective group, inside by a supplementary one.
    ping_range r(500, 600);
    with_creds u(1000, 1000, false);
    EXPECT_EQ(user_socket(SOCK_DGRAM, IPPROTO_ICMP, &so), -EACCES);
    group_set *gs = groups_alloc(2);
    ASSERT_TRUE(gs != nullptr);
    gs->small_block[0] = 100;
    gs->small_block[1] = 550;
    set_groups(u.c, gs);
    put_group_info(gs);
    ASSERT_TRUE(user_socket(SOCK_DGRAM, IPPROTO_ICMP, &so) == 0);
    sock_release(so);
  }
}

SELFTEST(inet_sock, switch_registration_rules) {
  static inet_protosw bad = {.list = {}, .type = 11, .protocol = 99, .prot = &raw_prot, .ops = &inet_sockraw_ops,
                             .flags = 0};
  u64 seq = log_seq_now();
  inet_register_protosw(&bad);
  EXPECT_EQ(logged_since(seq, "IPv4: Ignoring attempt to register invalid socket type 11"), 1);

  // UDP's entry is permanent: it can be neither overridden nor removed.
  static inet_protosw over = {.list = {}, .type = SOCK_DGRAM, .protocol = IPPROTO_UDP, .prot = &raw_prot,
                              .ops = &inet_dgram_ops, .flags = 0};
  seq = log_seq_now();
  inet_register_protosw(&over);
  EXPECT_EQ(logged_since(seq, "IPv4: Attempt to override permanent protocol 17"), 1);
  static inet_protosw perm = {.list = {}, .type = SOCK_DGRAM, .protocol = IPPROTO_UDP, .prot = &udp_prot,
                              .ops = &inet_dgram_ops, .flags = INET_PROTOSW_PERMANENT};
  seq = log_seq_now();
  inet_unregister_protosw(&perm);
  EXPECT_EQ(logged_since(seq, "IPv4: Attempt to unregister permanent protocol 17"), 1);
  socket *so = nullptr;
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &so) == 0);
  EXPECT_TRUE(so->sk->sk_prot == &udp_prot);
  sock_release(so);

  // A non-permanent entry goes in after the permanent ones and can leave.
  static inet_protosw extra = {.list = {}, .type = SOCK_DGRAM, .protocol = 77, .prot = &raw_prot,
                               .ops = &inet_sockraw_ops, .flags = 0};
  inet_register_protosw(&extra);
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 77, &so) == 0);
  EXPECT_TRUE(so->sk->sk_prot == &raw_prot);
  sock_release(so);
  inet_unregister_protosw(&extra);
  EXPECT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 77, &so), -EPROTONOSUPPORT);
}

SELFTEST(inet_sock, bind_errors) {
  ping_range r(0, 0);
  socket *so = nullptr;
  // Addresses classify through the local table; without it every address
  // counts as broadcast.
  {
    rtnl_guard g;
    ASSERT_TRUE(fib_table_get_or_create(&init_net, RT_TABLE_LOCAL) != nullptr);
  }
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_ICMP, &so) == 0);
  sockaddr_in a = sin4(addr4(192, 0, 2, 77), 0);
  // Not one of this host's addresses.
  EXPECT_EQ(so->ops->bind(so, (sockaddr *)&a, sizeof a), -EADDRNOTAVAIL);
  a = sin4(addr4(224, 0, 0, 1), 0);
  inet_sk(so->sk)->freebind = 1;
  EXPECT_EQ(so->ops->bind(so, (sockaddr *)&a, sizeof a), -EADDRNOTAVAIL);
  inet_sk(so->sk)->freebind = 0;
  a = sin4(be32{}, 77);
  EXPECT_EQ(so->ops->bind(so, (sockaddr *)&a, 15), -EINVAL);
  a.sin_family = AF_INET6;
  EXPECT_EQ(so->ops->bind(so, (sockaddr *)&a, sizeof a), -EAFNOSUPPORT);
  a.sin_family = AF_UNSPEC;
  EXPECT_EQ(so->ops->bind(so, (sockaddr *)&a, sizeof a), 0);
  EXPECT_EQ((int)inet_sk(so->sk)->inet_num, 77);
  EXPECT_EQ(be16_to_cpu(inet_sk(so->sk)->inet_sport), 77);
  // Bound already.
  EXPECT_EQ(so->ops->bind(so, (sockaddr *)&a, sizeof a), -EINVAL);

  // The identifier is in use unless both sockets allow address reuse.
  socket *so2 = nullptr;
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_ICMP, &so2) == 0);
  so->sk->sk_reuse = 0;
  so2->sk->sk_reuse = 0;
  a.sin_family = AF_INET;
  EXPECT_EQ(so2->ops->bind(so2, (sockaddr *)&a, sizeof a), -EADDRINUSE);
  so->sk->sk_reuse = 1;
  so2->sk->sk_reuse = 1;
  EXPECT_EQ(so2->ops->bind(so2, (sockaddr *)&a, sizeof a), 0);
  sock_release(so2);

  // getname: no peer yet.
  sockaddr_in got = {};
  int len = 0;
  EXPECT_EQ(so->ops->getname(so, (sockaddr *)&got, &len, 1), -ENOTCONN);
  EXPECT_EQ(so->ops->getname(so, (sockaddr *)&got, &len, 0), 0);
  EXPECT_EQ(len, 16);
  EXPECT_EQ(be16_to_cpu(got.sin_port), 77);
  EXPECT_EQ(so->ops->shutdown(so, 3), -EINVAL);
  sock_release(so);

  // A privileged port needs CAP_NET_BIND_SERVICE (UDP has no bind of its
  // own, so this is the family's check).
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &so) == 0);
  a = sin4(be32{}, 80);
  {
    with_creds u(1000, 1000, false);
    EXPECT_EQ(so->ops->bind(so, (sockaddr *)&a, sizeof a), -EACCES);
  }
  a = sin4(addr4(192, 0, 2, 77), 5000);
  EXPECT_EQ((int)inet_addr_type_table(&init_net, a.sin_addr.s_addr, RT_TABLE_LOCAL), (int)RTN_UNICAST);
  EXPECT_EQ(so->ops->bind(so, (sockaddr *)&a, sizeof a), -EADDRNOTAVAIL);
  inet_sk(so->sk)->freebind = 1;
  EXPECT_EQ(so->ops->bind(so, (sockaddr *)&a, sizeof a), 0);
  EXPECT_EQ(so->ops->bind(so, (sockaddr *)&a, sizeof a), -EINVAL);
  sock_release(so);

  // A port in use: the protocol's get-port refuses, and both addresses are
  // left clear.
  socket *first = nullptr;
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &first) == 0);
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &so) == 0);
  a = sin4(be32{}, 5002);
  EXPECT_EQ(first->ops->bind(first, (sockaddr *)&a, sizeof a), 0);
  EXPECT_TRUE((first->sk->sk_userlocks & SOCK_BINDPORT_LOCK) != 0);
  EXPECT_EQ(so->ops->bind(so, (sockaddr *)&a, sizeof a), -EADDRINUSE);
  EXPECT_EQ((int)inet_sk(so->sk)->inet_num, 0);
  EXPECT_EQ(inet_sk(so->sk)->inet_rcv_saddr.raw, 0u);
  sock_release(so);
  sock_release(first);

  // With "bind address without port", binding 0.0.0.0:0 takes no port.
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &so) == 0);
  inet_sk(so->sk)->bind_address_no_port = 1;
  a = sin4(be32{}, 0);
  EXPECT_EQ(so->ops->bind(so, (sockaddr *)&a, sizeof a), 0);
  EXPECT_EQ((int)inet_sk(so->sk)->inet_num, 0);
  sock_release(so);
}

SELFTEST(inet_sock, raw_delivery_and_icmp_filter) {
  socket *a = nullptr, *b = nullptr, *other = nullptr;
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET, SOCK_RAW, IPPROTO_ICMP, &a) == 0);
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET, SOCK_RAW, IPPROTO_ICMP, &b) == 0);
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET, SOCK_RAW, 200, &other) == 0);
  const u8 echo[8] = {8, 0, 0, 0, 0, 1, 0, 1};

  // Both ICMP sockets get the echo request, header included.
  skbuff *skb = make_ipv4(IPPROTO_ICMP, echo, sizeof echo);
  ASSERT_TRUE(skb != nullptr);
  EXPECT_TRUE(raw_deliver_to_sockets(skb, IPPROTO_ICMP));
  kfree_skb(skb);
  EXPECT_EQ(skb_queue_len(&a->sk->sk_receive_queue), 1u);
  EXPECT_EQ(skb_queue_len(&b->sk->sk_receive_queue), 1u);
  EXPECT_EQ(skb_queue_len(&other->sk->sk_receive_queue), 0u);
  skbuff *got = skb_peek(&a->sk->sk_receive_queue);
  ASSERT_TRUE(got != nullptr);
  EXPECT_EQ(got->len, 28u);
  EXPECT_EQ((int)got->data[0], 0x45);

  // Filter bit 8 keeps echo requests from b; a still matches, so the
  // packet counts as taken.
  raw_sk(b->sk)->filter.data = 1u << 8;
  skb = make_ipv4(IPPROTO_ICMP, echo, sizeof echo);
  ASSERT_TRUE(skb != nullptr);
  EXPECT_TRUE(raw_deliver_to_sockets(skb, IPPROTO_ICMP));
  kfree_skb(skb);
  EXPECT_EQ(skb_queue_len(&a->sk->sk_receive_queue), 2u);
  EXPECT_EQ(skb_queue_len(&b->sk->sk_receive_queue), 1u);
  // Types from 32 up always pass.
  const u8 type40[8] = {40, 0, 0, 0, 0, 0, 0, 0};
  raw_sk(b->sk)->filter.data = 0xffffffffu;
  skb = make_ipv4(IPPROTO_ICMP, type40, sizeof type40);
  ASSERT_TRUE(skb != nullptr);
  EXPECT_TRUE(raw_deliver_to_sockets(skb, IPPROTO_ICMP));
  kfree_skb(skb);
  EXPECT_EQ(skb_queue_len(&b->sk->sk_receive_queue), 2u);

  // Protocol 200: the socket matches unless it is bound to another device.
  skb = make_ipv4(200, echo, sizeof echo);
  ASSERT_TRUE(skb != nullptr);
  EXPECT_TRUE(raw_deliver_to_sockets(skb, 200));
  EXPECT_EQ(skb_queue_len(&other->sk->sk_receive_queue), 1u);
  other->sk->sk_bound_dev_if = 999;
  EXPECT_FALSE(raw_deliver_to_sockets(skb, 200));
  other->sk->sk_bound_dev_if = 0;
  // A socket connected elsewhere does not match either.
  inet_sk(other->sk)->inet_daddr = addr4(10, 9, 0, 99);
  EXPECT_FALSE(raw_deliver_to_sockets(skb, 200));
  kfree_skb(skb);

  sock_release(a);
  sock_release(b);
  sock_release(other);
}

SELFTEST(inet_sock, router_alert_list) {
  socket *raw = nullptr, *rawip = nullptr, *udp = nullptr;
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET, SOCK_RAW, 200, &raw) == 0);
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET, SOCK_RAW, IPPROTO_RAW, &rawip) == 0);
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &udp) == 0);
  EXPECT_EQ(ip_router_alert_control(rawip->sk, 1, nullptr), -EINVAL);
  EXPECT_EQ(ip_router_alert_control(udp->sk, 1, nullptr), -EINVAL);
  EXPECT_EQ(ip_router_alert_control(raw->sk, 0, nullptr), -ENOBUFS);
  EXPECT_EQ(ip_router_alert_control(raw->sk, 1, nullptr), 0);
  EXPECT_EQ(ip_router_alert_control(raw->sk, 1, nullptr), -EADDRINUSE);
  bool listed = false;
  for (router_alert_entry *ra = ip_ra_chain; ra; ra = ra->next) listed |= ra->sk == raw->sk;
  EXPECT_TRUE(listed);
  // Closing the socket takes it off the list.
  sock_release(raw);
  listed = false;
  for (router_alert_entry *ra = ip_ra_chain; ra; ra = ra->next) listed |= ra->sk != nullptr && ra->sk == raw->sk;
  EXPECT_FALSE(listed);
  sock_release(rawip);
  sock_release(udp);
}

SELFTEST(inet_sock, ping_identifiers) {
  ping_range r(0, 0);
  socket *a = nullptr, *b = nullptr;
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_ICMP, &a) == 0);
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_ICMP, &b) == 0);
  // Automatic identifiers follow the rover and skip 0.
  u16 saved = ping_port_rover;
  ping_port_rover = 0xffff;
  EXPECT_EQ(ping_get_port(a->sk, 0), 0);
  EXPECT_EQ((int)inet_sk(a->sk)->inet_num, 1);
  EXPECT_EQ(ping_get_port(b->sk, 0), 0);
  EXPECT_EQ((int)inet_sk(b->sk)->inet_num, 2);
  ping_port_rover = saved;

  // An echo reply reaches the socket with its identifier, and only that one.
  u8 reply[8] = {0, 0, 0, 0, 0, 2, 0, 9};
  skbuff *skb = make_ipv4(IPPROTO_ICMP, reply, sizeof reply);
  ASSERT_TRUE(skb != nullptr);
  skb_pull(skb, 8);  // ICMP hands the packet on past its header
  EXPECT_TRUE(ping_rcv(skb));
  kfree_skb(skb);
  EXPECT_EQ(skb_queue_len(&b->sk->sk_receive_queue), 1u);
  EXPECT_EQ(skb_queue_len(&a->sk->sk_receive_queue), 0u);
  skbuff *got = skb_peek(&b->sk->sk_receive_queue);
  ASSERT_TRUE(got != nullptr);
  EXPECT_EQ(got->len, 8u);  // from the ICMP header on
  reply[5] = 77;
  skb = make_ipv4(IPPROTO_ICMP, reply, sizeof reply);
  ASSERT_TRUE(skb != nullptr);
  skb_pull(skb, 8);
  EXPECT_FALSE(ping_rcv(skb));
  kfree_skb(skb);

  // Closing unhashes: the identifier is free again.
  sock_release(a);
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_ICMP, &a) == 0);
  a->sk->sk_reuse = 0;
  EXPECT_EQ(ping_get_port(a->sk, 1), 0);
  sock_release(a);
  sock_release(b);
}

namespace {

// An ICMP error of `type`/`code` from 10.9.0.2 quoting a packet of
// `protocol` this host sent (10.9.0.1 to 10.9.0.2) with `quoted` bytes after
// its header, positioned as ICMP hands errors on: data at the quoted header.
skbuff *make_icmp_error(u8 type, u8 code, u8 protocol, const u8 *quoted, unsigned n) {
  u8 body[8 + 20 + 16] = {};
  body[0] = type;
  body[1] = code;
  iphdr *q = (iphdr *)(body + 8);
  q->version_ihl = 0x45;
  q->tot_len = cpu_to_be16((u16)(20 + n));
  q->ttl = 64;
  q->protocol = protocol;
  q->saddr = addr4(10, 9, 0, 1);
  q->daddr = addr4(10, 9, 0, 2);
  memcpy(body + 28, quoted, n);
  skbuff *skb = make_ipv4(IPPROTO_ICMP, body, 28 + n);
  if (skb) skb_pull(skb, 8);
  return skb;
}

}  // namespace

SELFTEST(inet_sock, icmp_errors_reach_ping_and_raw_sockets) {
  ping_range r(0, 0);
  socket *p = nullptr, *raw = nullptr;
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_ICMP, &p) == 0);
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET, SOCK_RAW, 200, &raw) == 0);
  ASSERT_TRUE(ping_get_port(p->sk, 4242) == 0);
  const u8 echo[8] = {8, 0, 0, 0, 4242 >> 8, 4242 & 0xff, 0, 1};

  // A source quench about our request: EREMOTEIO, soft, so only a socket
  // asking for errors hears of it, on its error queue.
  skbuff *skb = make_icmp_error(4, 0, IPPROTO_ICMP, echo, sizeof echo);
  ASSERT_TRUE(skb != nullptr);
  ping_err(skb, 20, 0);
  EXPECT_EQ(p->sk->sk_err, 0);
  inet_sk(p->sk)->recverr = 1;
  ping_err(skb, 20, 0);
  kfree_skb(skb);
  EXPECT_EQ(p->sk->sk_err, EREMOTEIO);
  EXPECT_EQ(skb_queue_len(&p->sk->sk_error_queue), 1u);
  // An error about another identifier finds no socket.
  p->sk->sk_err = 0;
  const u8 other[8] = {8, 0, 0, 0, 0, 9, 0, 1};
  skb = make_icmp_error(12, 0, IPPROTO_ICMP, other, sizeof other);
  ASSERT_TRUE(skb != nullptr);
  ping_err(skb, 20, 0);
  kfree_skb(skb);
  EXPECT_EQ(p->sk->sk_err, 0);

  // Raw: a protocol unreachable about protocol 200 reaches the raw socket
  // of that protocol when it asked for errors.
  const u8 payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  skb = make_icmp_error(3, 2, 200, payload, sizeof payload);
  ASSERT_TRUE(skb != nullptr);
  raw_icmp_error(skb, 200, 0);
  EXPECT_EQ(raw->sk->sk_err, 0);
  inet_sk(raw->sk)->recverr = 1;
  raw_icmp_error(skb, 200, 0);
  kfree_skb(skb);
  EXPECT_EQ(raw->sk->sk_err, ENOPROTOOPT);
  EXPECT_EQ(skb_queue_len(&raw->sk->sk_error_queue), 1u);
  sock_release(p);
  sock_release(raw);
}
