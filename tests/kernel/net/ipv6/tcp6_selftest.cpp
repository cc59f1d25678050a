// TCP over IPv6: the cookie arithmetic and check, the IPv6 established and
// listener lookups on the shared tables, bind conflicts, connect()'s
// argument checks, connections through IPv4-mapped addresses over the
// IPv4 loopback (both as client and as a dual-stack listener), the
// /proc/net/tcp6 and sockstat6 lines, stopping and starting the protocol,
// and handshakes from a test device's wire: the children a listener makes
// and a final ACK that finds its accept queue full.
#include <veska/bottom_half.h>
#include <veska/checksum.h>
#include <veska/errno.h>
#include <veska/fcntl.h>
#include <veska/inet_connection_sock.h>
#include <veska/inet_hashtables.h>
#include <veska/inet_sock.h>
#include <veska/ipv4_sysctl.h>
#include <veska/ipv6.h>
#include <veska/ipv6_sock.h>
#include <veska/jiffies.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/rtnetlink.h>
#include <veska/rcupdate.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/tcp.h>
#include <veska/tcp_ipv6.h>
#include <veska/tcp_output.h>
#include <veska/tcp_socket.h>
#include <veska/tcp_ipv4.h>
#include <veska/inet_timewait_sock.h>
#include <veska/timekeeping.h>
#include <veska/timer.h>

#include "file_text.h"
#include "ipv6_nd_test.h"
#include "lo_up.h"
#include "sysfs_mount.h"
#include "tcp_hash_test.h"
#include "tcp_script.h"

namespace {

constinit const in6_addr LOCAL = {.s6_addr = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
constinit const in6_addr OTHER = {.s6_addr = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}};
constinit const in6_addr PEER = {.s6_addr = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};

bool stack_up() { return tcpv6_prot.slab != nullptr; }

sockaddr_in6 sa6(const in6_addr &addr, u16 port, u32 scope = 0) {
  sockaddr_in6 s = {};
  s.sin6_family = AF_INET6;
  s.sin6_port = cpu_to_be16(port);
  s.sin6_addr = addr;
  s.sin6_scope_id = scope;
  return s;
}

in6_addr mapped(u32 v4) {
  in6_addr r;
  ipv6_addr_set_v4mapped(cpu_to_be32(v4), &r);
  return r;
}

struct stream6 {
  socket *so = nullptr;
  explicit stream6(int family = AF_INET6) {
    if (sock_create_kern(&init_net, family, SOCK_STREAM, IPPROTO_TCP, &so)) so = nullptr;
  }
  ~stream6() {
    if (so) sock_release(so);
  }
  sock *sk() const { return so->sk; }
  int bind(const void *a, int len) { return kernel_bind(so, (sockaddr *)a, len); }
  int connect(const void *a, int len, int flags = 0) { return kernel_connect(so, (sockaddr *)a, len, flags); }
  int setint(int level, int name, int v) { return kernel_setsockopt(so, level, name, (char *)&v, sizeof v); }
  sockaddr_in6 name(int *err, bool peer = false) {
    sockaddr_in6 s = {};
    int len = sizeof s;
    *err = peer ? kernel_getpeername(so, (sockaddr *)&s, &len) : kernel_getsockname(so, (sockaddr *)&s, &len);
    return s;
  }
};

// A non-blocking connect, then a wait for the handshake over "lo".
int connect_wait(socket *so, const void *a, int len) {
  int err = kernel_connect(so, (sockaddr *)a, len, O_NONBLOCK);
  if (err && err != -EINPROGRESS) return err;
  for (int i = 0; i < 20 && so->sk->sk_state != TCP_ESTABLISHED && so->sk->sk_state != TCP_CLOSE; i++)
    tcp_script_sleep(1);
  if (so->sk->sk_state == TCP_ESTABLISHED) return 0;
  return so->sk->sk_err ? -so->sk->sk_err : -ETIMEDOUT;
}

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

// The IPv6 and TCP headers of a SYN from PEER:sport to LOCAL:dport.
struct syn6 {
  ipv6hdr ip;
  tcphdr th;
};
syn6 make_syn(u16 sport, u16 dport, u32 seq) {
  syn6 s = {};
  s.ip.vtc_flow = cpu_to_be32(0x60000000);
  s.ip.nexthdr = IPPROTO_TCP;
  s.ip.hop_limit = 64;
  s.ip.saddr = PEER;
  s.ip.daddr = LOCAL;
  s.th.source = cpu_to_be16(sport);
  s.th.dest = cpu_to_be16(dport);
  s.th.seq = cpu_to_be32(seq);
  tcp_set_doff(&s.th, 5);
  s.th.flags = TCPHDR_SYN;
  return s;
}

// A segment as the IPv6 input path hands it to TCP: data at the TCP
// header, the IPv6 header before it.
skbuff *segment6(const syn6 &s, unsigned payload = 0) {
  skbuff *skb = alloc_skb(64 + sizeof(syn6) + payload, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 64);
  skb_reset_network_header(skb);
  memcpy(skb_put(skb, sizeof(syn6)), &s, sizeof(syn6));
  memset(skb_put(skb, payload), 0x5a, payload);
  skb_set_transport_header(skb, sizeof(ipv6hdr));
  skb_pull(skb, sizeof(ipv6hdr));
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  memset(skb->control_block, 0, sizeof(skb->control_block));
  return skb;
}

}  // namespace

SELFTEST(tcp6, cookie_mss_classes_and_lifetime) {
  const struct {
    u16 asked, got;
  } table[] = {{1000, 1220}, {1419, 1220}, {1420, 1420}, {1439, 1420}, {1500, 1440}, {8939, 1440}, {9000, 8940}};
  const u32 n = 1000;
  for (auto &c : table) {
    syn6 s = make_syn(40000, 80, 0x12345678);
    u16 mss = c.asked;
    u32 cookie = cookie6_sequence_at(&s.ip, &s.th, &mss, n);
    EXPECT_EQ(mss, c.got);
    // The final ACK carries the client's ISN + 1.
    syn6 ack = s;
    ack.th.seq = cpu_to_be32(0x12345679);
    EXPECT_EQ(cookie6_check_at(&ack.ip, &ack.th, cookie, n), (int)c.got);
    EXPECT_EQ(cookie6_check_at(&ack.ip, &ack.th, cookie, n + 1), (int)c.got);
    EXPECT_EQ(cookie6_check_at(&ack.ip, &ack.th, cookie, n + 2), 0);
    EXPECT_EQ(cookie6_check_at(&ack.ip, &ack.th, cookie, n - 1), 0);
    // Another tuple or another ISN is no cookie.
    syn6 other = ack;
    other.th.source = cpu_to_be16(40001);
    EXPECT_EQ(cookie6_check_at(&other.ip, &other.th, cookie, n), 0);
  }
  // An index of 4 or more names no class.
  syn6 s = make_syn(40000, 80, 7);
  u16 mss = 9000;
  u32 cookie = cookie6_sequence_at(&s.ip, &s.th, &mss, n);
  s.th.seq = cpu_to_be32(8);
  for (u32 extra = 1; extra <= 4; extra++)
    EXPECT_EQ(cookie6_check_at(&s.ip, &s.th, cookie + extra, n), 0);
}

SELFTEST(tcp6, cookie_check_needs_a_recent_overflow) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  stream6 l;
  ASSERT_TRUE(l.so != nullptr);
  sock *sk = l.sk();
  const int saved = sysctl_tcp_syncookies;
  sysctl_tcp_syncookies = 1;
  syn6 s = make_syn(40000, 80, 99);
  u16 mss = 1460;
  u32 cookie = __cookie_v6_init_sequence(&s.ip, &s.th, &mss);
  syn6 ack = s;
  ack.th.flags = TCPHDR_ACK;
  ack.th.seq = cpu_to_be32(100);
  ack.th.ack_seq = cpu_to_be32(cookie + 1);

  // More than two minutes after the last overflow: never a cookie.
  tcp_sk(sk)->rx_opt.ts_recent_stamp = (s32)(u32)(jiffies - 12001);
  skbuff *skb = segment6(ack);
  ASSERT_TRUE(skb);
  EXPECT_TRUE(cookie6_check(sk, skb) == sk);
  // Within the window a cookie naming index 4 (class 2 + 2) is none ...
  tcp_sk(sk)->rx_opt.ts_recent_stamp = (s32)(u32)jiffies;
  EXPECT_EQ(mss, 1440);
  tcp_hdr(skb)->ack_seq = cpu_to_be32(cookie + 2 + 1);
  EXPECT_TRUE(cookie6_check(sk, skb) == sk);
  // ... a reset is never one ...
  tcp_hdr(skb)->ack_seq = cpu_to_be32(cookie + 1);
  tcp_hdr(skb)->flags = TCPHDR_ACK | TCPHDR_RST;
  EXPECT_TRUE(cookie6_check(sk, skb) == sk);
  // ... and a valid one is taken: a child in the listener's queue, or
  // nothing where no route leads back, never the listener itself.
  tcp_hdr(skb)->flags = TCPHDR_ACK;
  EXPECT_TRUE(cookie6_check(sk, skb) != sk);
  sysctl_tcp_syncookies = 0;
  EXPECT_TRUE(cookie6_check(sk, skb) == sk);
  sysctl_tcp_syncookies = saved;
  kfree_skb(skb);
}

namespace {

sock *tuple6(const in6_addr &laddr, u16 lport, const in6_addr &raddr, u16 rport, int dev = 0, u32 uid = 0) {
  sock *sk = tht_sock(be32{0}, 0, false, uid, dev);
  if (!sk) return nullptr;
  sk->sk_family = AF_INET6;
  memcpy(sk->sk_v6_rcv_saddr, &laddr, 16);
  memcpy(sk->sk_v6_daddr, &raddr, 16);
  sk->sk_num = lport;
  inet_sk(sk)->inet_sport = cpu_to_be16(lport);
  sk->sk_dport = cpu_to_be16(rport);
  return sk;
}

sock *est6(tcp_hash_test *f, const in6_addr &raddr, u16 rport, const in6_addr &laddr, u16 lport, int dif = 0) {
  rcu_read_guard g;
  return __inet6_lookup_established(&init_net, &f->table, &raddr, cpu_to_be16(rport), &laddr, lport, dif);
}

sock *lis6(tcp_hash_test *f, const in6_addr &raddr, u16 rport, const in6_addr &laddr, u16 lport, int dif = 0) {
  rcu_read_guard g;
  return inet6_lookup_listener(&init_net, &f->table, &raddr, cpu_to_be16(rport), &laddr, lport, dif);
}

// A listener in the fixture's listening chains, without the bind rules.
sock *listener6(tcp_hash_test *f, const in6_addr &addr, u16 port, bool reuseport = false, int dev = 0) {
  in6_addr any = {};
  sock *sk = tuple6(addr, port, any, 0, dev);
  if (!sk) return nullptr;
  sk->sk_reuseport = reuseport;
  sk->sk_state = TCP_LISTEN;
  bh_guard g;
  hlist_nulls_add_head_rcu(sk_nulls_node(sk), &f->table.listening_hash[inet_lhashfn(port)]);
  return sk;
}

void unlist(sock *sk) {
  {
    bh_guard g;
    if (!sk_nulls_unhashed(sk)) hlist_nulls_del_init_rcu(sk_nulls_node(sk));
  }
  sk->sk_state = TCP_CLOSE;
  tht_drop(sk);
}

}  // namespace

SELFTEST(tcp6, established_lookup) {
  tcp_hash_test *f = tcp_hash_fixture();
  ASSERT_TRUE(f);
  sock *a = tuple6(LOCAL, 80, PEER, 3000), *b = tuple6(LOCAL, 80, PEER, 3001, 2);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(inet_ehash_nolisten(a, nullptr));
  EXPECT_TRUE(inet_ehash_nolisten(b, nullptr));
  EXPECT_EQ(a->sk_hash, inet6_established_hash(&init_net, &LOCAL, 80, &PEER, cpu_to_be16(3000)));
  sock *sk = est6(f, PEER, 3000, LOCAL, 80);
  EXPECT_TRUE(sk == a);
  if (sk) sock_put(sk);
  EXPECT_TRUE(est6(f, PEER, 3000, LOCAL, 81) == nullptr);
  EXPECT_TRUE(est6(f, OTHER, 3000, LOCAL, 80) == nullptr);
  EXPECT_TRUE(est6(f, PEER, 3000, OTHER, 80) == nullptr);
  EXPECT_TRUE(est6(f, PEER, 3001, LOCAL, 80, 3) == nullptr);
  sk = est6(f, PEER, 3001, LOCAL, 80, 2);
  EXPECT_TRUE(sk == b);
  if (sk) sock_put(sk);
  // A hit whose count already reached 0 gives none.
  a->sk_refcnt = 0;
  EXPECT_TRUE(est6(f, PEER, 3000, LOCAL, 80) == nullptr);
  a->sk_refcnt = 1;
  inet_unhash(a);

  // A walk that ends on another chain's marker starts again.
  const u32 slot = a->sk_hash & f->table.ehash_mask;
  sock *stray = tuple6(LOCAL, 81, PEER, 1);
  ASSERT_TRUE(stray);
  tht_mover m = {};
  m.stray = sk_nulls_node(stray);
  m.target = sk_nulls_node(a);
  m.slot = slot;
  {
    bh_guard g;
    hlist_nulls_node *n = sk_nulls_node(stray);
    n->next = nulls_marker((slot + 1) & f->table.ehash_mask);
    n->pprev = &f->table.ehash[slot].first;
    f->table.ehash[slot].first = n;
  }
  tht_mover_arm(&m);
  sk = est6(f, PEER, 3000, LOCAL, 80);
  EXPECT_TRUE(m.fired);
  EXPECT_TRUE(sk == a);
  if (sk) sock_put(sk);
  {
    bh_guard g;
    f->table.ehash[slot].first = nulls_marker(slot);
    m.stray->pprev = nullptr;
    m.target->pprev = nullptr;
  }
  tht_drop(stray);
  tht_drop(a);
  tht_drop(b);
}

SELFTEST(tcp6, listener_scores_and_reuseport) {
  tcp_hash_test *f = tcp_hash_fixture();
  ASSERT_TRUE(f);
  const in6_addr any = {};
  sock *wild = listener6(f, any, 80), *exact = listener6(f, LOCAL, 80);
  ASSERT_TRUE(wild && exact);
  sock *sk = lis6(f, PEER, 1234, LOCAL, 80);
  EXPECT_TRUE(sk == exact);
  if (sk) sock_put(sk);
  sk = lis6(f, PEER, 1234, OTHER, 80);
  EXPECT_TRUE(sk == wild);
  if (sk) sock_put(sk);
  EXPECT_TRUE(lis6(f, PEER, 1234, LOCAL, 81) == nullptr);
  unlist(wild);
  unlist(exact);

  // A listener bound to interface 2 never takes a SYN from interface 3.
  sock *dev2 = listener6(f, any, 81, false, 2);
  ASSERT_TRUE(dev2);
  EXPECT_TRUE(lis6(f, PEER, 1, LOCAL, 81, 3) == nullptr);
  sk = lis6(f, PEER, 1, LOCAL, 81, 2);
  EXPECT_TRUE(sk == dev2);
  if (sk) sock_put(sk);
  unlist(dev2);

  // An IPv4 listener on the port is not a candidate.
  sock *v4 = listener6(f, any, 82);
  ASSERT_TRUE(v4);
  v4->sk_family = AF_INET;
  EXPECT_TRUE(lis6(f, PEER, 1, LOCAL, 82) == nullptr);
  unlist(v4);

  // Three reuse-port listeners: one four-tuple always picks the same one,
  // and tuples spread over the group.
  sock *group[3];
  for (auto &g : group) {
    g = listener6(f, any, 8080, true);
    ASSERT_TRUE(g);
  }
  bool picked[3] = {};
  for (u16 port = 1000; port < 1048; port++) {
    sock *first = lis6(f, PEER, port, LOCAL, 8080);
    ASSERT_TRUE(first);
    for (int i = 0; i < 3; i++) {
      sock *again = lis6(f, PEER, port, LOCAL, 8080);
      EXPECT_TRUE(again == first);
      if (again) sock_put(again);
    }
    for (int i = 0; i < 3; i++) picked[i] |= first == group[i];
    sock_put(first);
  }
  EXPECT_TRUE(picked[0] && picked[1] && picked[2]);
  for (sock *g : group) unlist(g);
}

SELFTEST(tcp6, bind_conflict_rules) {
  tcp_hash_test *f = tcp_hash_fixture();
  ASSERT_TRUE(f);
  const in6_addr any = {};
  struct {
    bool o_v4, sk_v6only, sk_reuse, o_reuse, o_listen, reuseport, same_uid, relax;
    const in6_addr *o_addr;
    bool conflict;
  } table[] = {
      // [::] against 0.0.0.0 unless IPv6-only
      {true, false, false, false, false, false, true, true, &any, true},
      {true, true, false, false, false, false, true, true, &any, false},
      // both reuse addresses, neither listens: only without the relax flag
      {false, false, true, true, false, false, true, true, &any, false},
      {false, false, true, true, false, false, true, false, &any, true},
      // the other listens
      {false, false, true, true, true, false, true, true, &any, true},
      // reuse-port of one user shares, of two users does not
      {false, false, false, false, true, true, true, true, &any, false},
      {false, false, false, false, true, true, false, true, &any, true},
      // reuse-port against another user's time-wait socket shares
      {false, false, false, false, false, true, false, true, &any, false},
      // distinct specific addresses never conflict
      {false, false, false, false, true, false, true, true, &OTHER, false},
  };
  for (auto &c : table) {
    sock *sk = tuple6(any, 0, any, 0, 0, 1000), *o = tuple6(*c.o_addr, 0, any, 0, 0, c.same_uid ? 1000 : 1001);
    ASSERT_TRUE(sk && o);
    if (c.o_v4) o->sk_family = AF_INET;
    memcpy(sk->sk_v6_rcv_saddr, c.o_addr == &OTHER ? &LOCAL : &any, 16);
    sk->sk_reuse = c.sk_reuse;
    o->sk_reuse = c.o_reuse;
    sk->sk_ipv6only = c.sk_v6only;
    sk->sk_reuseport = o->sk_reuseport = c.reuseport;
    if (c.o_listen) o->sk_state = TCP_LISTEN;
    if (!c.o_listen && c.reuseport && !c.same_uid) o->sk_state = TCP_TIME_WAIT;
    inet_bind_bucket tb = {};
    hlist_add_head(sk_bind_link(o), &tb.owners);
    hlist_add_head(sk_bind_link(sk), &tb.owners);
    bool got = inet6_csk_bind_conflict(sk, &tb, c.relax);
    if (got != c.conflict) selftest_fail(__st, __FILE__, __LINE__, "conflict", got, c.conflict);
    sk_bind_link(o)->pprev = nullptr;
    sk_bind_link(sk)->pprev = nullptr;
    o->sk_state = TCP_CLOSE;
    tht_drop(sk);
    tht_drop(o);
  }
}

SELFTEST(tcp6, connect_argument_checks) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  const in6_addr all_nodes = {.s6_addr = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  const in6_addr ll = {.s6_addr = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
  stream6 s;
  ASSERT_TRUE(s.so != nullptr);
  sockaddr_in6 a = sa6(all_nodes, 80);
  EXPECT_EQ(s.connect(&a, sizeof a), -ENETUNREACH);
  // A failed connect leaves the socket closed and usable.
  EXPECT_EQ(s.sk()->sk_state, TCP_CLOSE);
  EXPECT_EQ(s.connect(&a, sizeof a), -ENETUNREACH);
  a = sa6(PEER, 80);
  EXPECT_EQ(s.connect(&a, 23), -EINVAL);
  a.sin6_family = AF_INET;
  EXPECT_EQ(s.connect(&a, sizeof a), -EAFNOSUPPORT);
  a = sa6(ll, 80);
  EXPECT_EQ(s.connect(&a, sizeof a), -EINVAL);
  s.sk()->sk_bound_dev_if = 2;
  a = sa6(ll, 80, 3);
  EXPECT_EQ(s.connect(&a, sizeof a), -EINVAL);
  s.sk()->sk_bound_dev_if = 0;
  // An unheld label with flow information sending on.
  EXPECT_EQ(s.setint(SOL_IPV6, IPV6_FLOWINFO_SEND, 1), 0);
  a = sa6(PEER, 80);
  a.sin6_flowinfo = cpu_to_be32(0x12345);
  EXPECT_EQ(s.connect(&a, sizeof a), -EINVAL);
  EXPECT_EQ(s.sk()->sk_state, TCP_CLOSE);
}

SELFTEST(tcp6, mapped_connections_over_ipv4) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  lo_up up;
  if (!ipv4_loopback_routes()) SELFTEST_SKIP("no IPv4 loopback route");
  ASSERT_TRUE(procfs_mount_once() == 0);
  const in6_addr any = {};
  const in6_addr lo4 = mapped(0x7f000001);
  int err;

  // A dual-stack [::] listener takes an IPv4 connection as a mapped child.
  stream6 l;
  ASSERT_TRUE(l.so != nullptr);
  sockaddr_in6 la = sa6(any, 0);
  ASSERT_TRUE(l.bind(&la, sizeof la) == 0);
  ASSERT_TRUE(kernel_listen(l.so, 4) == 0);
  const u16 port = l.sk()->sk_num;
  {
    stream6 c4(AF_INET);
    ASSERT_TRUE(c4.so != nullptr);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = cpu_to_be16(port);
    sin.sin_addr.s_addr = cpu_to_be32(0x7f000001);
    EXPECT_EQ(connect_wait(c4.so, &sin, sizeof sin), 0);
    socket *child = nullptr;
    EXPECT_EQ(kernel_accept(l.so, &child, O_NONBLOCK), 0);
    if (child) {
      sockaddr_in6 peer = {}, self = {};
      int len = sizeof peer;
      EXPECT_EQ(kernel_getpeername(child, (sockaddr *)&peer, &len), 0);
      EXPECT_EQ(len, (int)sizeof(sockaddr_in6));
      EXPECT_TRUE(ipv6_addr_equal(&peer.sin6_addr, &lo4));
      len = sizeof self;
      EXPECT_EQ(kernel_getsockname(child, (sockaddr *)&self, &len), 0);
      EXPECT_TRUE(ipv6_addr_equal(&self.sin6_addr, &lo4));
      EXPECT_EQ(be16_to_cpu(self.sin6_port), port);
      EXPECT_TRUE(inet_csk(child->sk)->icsk_af_ops == &tcp6_mapped_af_ops);
      EXPECT_TRUE(inet6_sk(child->sk) != inet6_sk(l.sk()));
      sock_release(child);
    }
  }

  // An AF_INET6 client reaches an IPv4 listener through the mapped form.
  {
    stream6 c;
    ASSERT_TRUE(c.so != nullptr);
    sockaddr_in6 to = sa6(lo4, port);
    EXPECT_EQ(connect_wait(c.so, &to, sizeof to), 0);
    EXPECT_TRUE(inet_csk(c.sk())->icsk_af_ops == &tcp6_mapped_af_ops);
    sockaddr_in6 self = c.name(&err);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(ipv6_addr_equal(&self.sin6_addr, &lo4));
    sockaddr_in6 peer = c.name(&err, true);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(ipv6_addr_equal(&peer.sin6_addr, &lo4));
    EXPECT_EQ(peer.sin6_scope_id, 0u);

    // /proc/net/tcp6 lists the listener and both ends.
    size_t size = 16384;
    char *text = (char *)kmalloc(size, GFP_KERNEL);
    ASSERT_TRUE(text);
    file_text("/proc/net/tcp6", text, size);
    const char *hdr = "  sl  local_address                         remote_address                        st tx_queue "
                      "rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    EXPECT_TRUE(strncmp(text, hdr, strlen(hdr)) == 0);
    char want[96];
    snprintf(want, sizeof want, "00000000000000000000000000000000:%04X 00000000000000000000000000000000:0000 0A",
             port);
    EXPECT_TRUE(strstr(text, want) != nullptr);
    snprintf(want, sizeof want, "00000000000000000000FFFF7F000001:%04X 00000000000000000000FFFF7F000001:%04X 01",
             c.sk()->sk_num, port);
    EXPECT_TRUE(strstr(text, want) != nullptr);
    file_text("/proc/net/sockstat6", text, size);
    EXPECT_TRUE(strstr(text, "TCP6: inuse ") != nullptr);
    kfree(text);
    socket *child = nullptr;
    if (kernel_accept(l.so, &child, O_NONBLOCK) == 0) sock_release(child);
  }

  // An IPv6-only socket may not use the mapped form, and an IPv6-only
  // listener refuses IPv4.
  {
    stream6 c;
    ASSERT_TRUE(c.so != nullptr);
    EXPECT_EQ(c.setint(SOL_IPV6, IPV6_V6ONLY, 1), 0);
    sockaddr_in6 to = sa6(lo4, port);
    EXPECT_EQ(c.connect(&to, sizeof to), -ENETUNREACH);
    EXPECT_EQ(c.sk()->sk_state, TCP_CLOSE);
  }
  {
    stream6 l6;
    ASSERT_TRUE(l6.so != nullptr);
    EXPECT_EQ(l6.setint(SOL_IPV6, IPV6_V6ONLY, 1), 0);
    sockaddr_in6 a = sa6(any, 0);
    ASSERT_TRUE(l6.bind(&a, sizeof a) == 0);
    ASSERT_TRUE(kernel_listen(l6.so, 4) == 0);
    stream6 c4(AF_INET);
    ASSERT_TRUE(c4.so != nullptr);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = cpu_to_be16(l6.sk()->sk_num);
    sin.sin_addr.s_addr = cpu_to_be32(0x7f000001);
    EXPECT_EQ(connect_wait(c4.so, &sin, sizeof sin), -ECONNREFUSED);
  }
}

SELFTEST(tcp6, stop_and_start) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  ASSERT_TRUE(procfs_mount_once() == 0);
  // A mapped connection left in time-wait by the case before is purged by
  // the stop; IPv4's own time-wait cache is untouched by IPv6's steps.
  kmem_cache *v4_tw = tcp_prot.twsk_prot->twsk_slab;
  // Started already: the handler slot is taken and nothing changes.
  EXPECT_NE(tcpv6_start(), 0);
  {
    stream6 s;
    EXPECT_TRUE(s.so != nullptr);
  }
  tcpv6_stop();
  EXPECT_TRUE(inet6_protocol_get(IPPROTO_TCP) == nullptr);
  {
    stream6 s;
    EXPECT_TRUE(s.so == nullptr);
  }
  char buf[64];
  EXPECT_TRUE(strncmp(file_text("/proc/net/tcp6", buf, sizeof buf), "error", 5) == 0);
  EXPECT_EQ(tcpv6_start(), 0);
  EXPECT_TRUE(inet6_protocol_get(IPPROTO_TCP) != nullptr);
  {
    stream6 s;
    EXPECT_TRUE(s.so != nullptr);
  }
  EXPECT_TRUE(strncmp(file_text("/proc/net/tcp6", buf, sizeof buf), "  sl", 4) == 0);
  // The whole IPv6 start-up undone and run again.
  ipv6_stack_steps_undo();
  EXPECT_TRUE(tcp_prot.twsk_prot->twsk_slab == v4_tw);
  EXPECT_EQ(ipv6_stack_steps_run(0), 0);
  EXPECT_TRUE(tcp_prot.twsk_prot->twsk_slab == v4_tw);
  stream6 again;
  EXPECT_TRUE(again.so != nullptr);
}

SELFTEST(tcp6, reset_and_reply_segments) {
  const struct {
    u8 flags;
    unsigned payload;
    bool answered;
    u32 seq, ack;
    u8 reply_flags;
  } table[] = {
      // A SYN: sequence 0, acknowledgement its sequence + 1.
      {TCPHDR_SYN, 0, true, 0, 1001, TCPHDR_RST | TCPHDR_ACK},
      // Data with FIN: acknowledgement past the data and the FIN.
      {TCPHDR_FIN, 5, true, 0, 1006, TCPHDR_RST | TCPHDR_ACK},
      // An ACK: sequence = its acknowledgement, no ACK flag.
      {TCPHDR_ACK, 0, true, 0x55667788, 0, TCPHDR_RST},
      // A reset is never answered.
      {TCPHDR_RST, 0, false, 0, 0, 0},
      {TCPHDR_RST | TCPHDR_ACK, 0, false, 0, 0, 0},
  };
  for (auto &c : table) {
    syn6 s = make_syn(40000, 80, 1000);
    s.th.flags = c.flags;
    s.th.ack_seq = cpu_to_be32(0x55667788);
    skbuff *skb = segment6(s, c.payload);
    ASSERT_TRUE(skb);
    flow6 fl6;
    skbuff *r = tcp6_make_reset(nullptr, skb, &fl6);
    EXPECT_EQ(r != nullptr, c.answered);
    if (r) {
      const tcphdr *t = tcp_hdr(r);
      EXPECT_EQ(r->len, 20u);
      EXPECT_EQ(be32_to_cpu(t->seq), c.seq);
      EXPECT_EQ(be32_to_cpu(t->ack_seq), c.ack);
      EXPECT_EQ(t->flags, c.reply_flags);
      EXPECT_EQ(be16_to_cpu(t->source), 80);
      EXPECT_EQ(be16_to_cpu(t->dest), 40000);
      EXPECT_EQ(tcp_doff(t), 5u);
      EXPECT_TRUE(ipv6_addr_equal(&fl6.daddr, &PEER) && ipv6_addr_equal(&fl6.saddr, &LOCAL));
      EXPECT_EQ(fl6.flowi6_proto, IPPROTO_TCP);
      EXPECT_EQ(fl6.flowi6_oif, 0);
      // The sum over the pseudo-header and the segment folds to zero.
      EXPECT_EQ(csum_ipv6_magic(LOCAL.s6_addr, PEER.s6_addr, r->len, IPPROTO_TCP, csum_partial(r->data, r->len, 0)),
                0);
      kfree_skb(r);
    }
    kfree_skb(skb);
  }

  // A time-wait style ACK with timestamps; a link-local peer is answered on
  // the segment's input interface.
  syn6 s = make_syn(40000, 80, 1000);
  s.ip.saddr = in6_addr{.s6_addr = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}};
  s.th.flags = TCPHDR_ACK;
  skbuff *skb = segment6(s);
  ASSERT_TRUE(skb);
  ((ip6_skb_cb *)TCP_SKB_CB(skb)->header.header_room)->iif = 4;
  flow6 fl6;
  skbuff *r = tcp6_make_reply(skb, 7, 8, 512, 0x1111, 0x2222, 0, false, cpu_to_be32(0x12345), &fl6);
  ASSERT_TRUE(r);
  const tcphdr *t = tcp_hdr(r);
  EXPECT_EQ(r->len, 32u);
  EXPECT_EQ(tcp_doff(t), 8u);
  EXPECT_EQ(t->flags, TCPHDR_ACK);
  EXPECT_EQ(be16_to_cpu(t->window), 512);
  const u8 *o = (const u8 *)(t + 1);
  const u8 want[12] = {1, 1, 8, 10, 0, 0, 0x11, 0x11, 0, 0, 0x22, 0x22};
  EXPECT_TRUE(memcmp(o, want, 12) == 0);
  EXPECT_EQ(fl6.flowi6_oif, 4);
  EXPECT_EQ(be32_to_cpu(fl6.flowlabel), 0x12345u);
  EXPECT_EQ(csum_ipv6_magic(LOCAL.s6_addr, s.ip.saddr.s6_addr, r->len, IPPROTO_TCP, csum_partial(r->data, r->len, 0)),
            0);
  kfree_skb(r);
  kfree_skb(skb);
}

SELFTEST(tcp6, connect_ports_and_time_wait_takeover) {
  tcp_hash_test *f = tcp_hash_fixture();
  ASSERT_TRUE(f);
  tht_port_range range(41000, 41001);
  const in6_addr me = LOCAL;
  sock *c1 = tuple6(me, 0, PEER, 80), *c2 = tuple6(me, 0, PEER, 80), *c3 = tuple6(me, 0, PEER, 80);
  ASSERT_TRUE(c1 && c2 && c3);
  sock *cs[] = {c1, c2, c3};
  for (sock *c : cs) {
    c->sk_num = 0;
    inet_sk(c)->inet_sport = be16{0};
  }
  // Each connect takes a port whose four-tuple is free; the third finds none.
  EXPECT_EQ(inet6_hash_connect(&f->death_row, c1), 0);
  EXPECT_EQ(inet6_hash_connect(&f->death_row, c2), 0);
  EXPECT_TRUE(c1->sk_num >= 41000 && c1->sk_num <= 41001);
  EXPECT_TRUE(c2->sk_num >= 41000 && c2->sk_num <= 41001);
  EXPECT_NE(c1->sk_num, c2->sk_num);
  EXPECT_EQ(inet6_hash_connect(&f->death_row, c3), -EADDRNOTAVAIL);
  EXPECT_TRUE(sk_nulls_unhashed(c3));
  EXPECT_EQ(c1->sk_hash, inet6_established_hash(&init_net, &me, c1->sk_num, &PEER, cpu_to_be16(80)));
  sock *hit = est6(f, PEER, 80, me, c1->sk_num);
  EXPECT_TRUE(hit == c1);
  if (hit) sock_put(hit);

  // c1's tuple goes into time-wait.
  c1->sk_state = TCP_FIN_WAIT2;
  inet_timewait_sock *tw = inet_twsk_alloc(c1, &f->death_row, TCP_TIME_WAIT);
  ASSERT_TRUE(tw);
  inet_twsk_schedule(tw, 6000);
  __inet_twsk_hashdance(tw, c1, &f->table);
  tcp_timewait_sock *tcptw = tcp_twsk(tw_to_sk(tw));
  tw->tw_snd_nxt = 1000;
  const int saved_reuse = sysctl_tcp_tw_reuse;
  sysctl_tcp_tw_reuse = 1;
  // Without timestamps the tuple stays taken.
  tcptw->tw_ts_recent_stamp = 0;
  EXPECT_EQ(inet6_hash_connect(&f->death_row, c3), -EADDRNOTAVAIL);
  // With timestamps old enough it is taken over.
  tcptw->tw_ts_recent_stamp = (long)get_seconds() - 2;
  EXPECT_EQ(inet6_hash_connect(&f->death_row, c3), 0);
  EXPECT_EQ(c3->sk_num, c1->sk_num);
  EXPECT_TRUE(sk_nulls_unhashed(tw_to_sk(tw)));
  hit = est6(f, PEER, 80, me, c3->sk_num);
  EXPECT_TRUE(hit == c3);
  if (hit) sock_put(hit);
  sysctl_tcp_tw_reuse = saved_reuse;
  inet_twsk_put(tw);
  c1->sk_state = TCP_CLOSE;
  tht_drop(c3);
  tht_drop(c2);
  tht_drop(c1);
}

namespace {

// An ICMPv6 error from PEER quoting a segment LOCAL:sport -> PEER:80 with
// sequence `seq`: data at the quoted IPv6 header, as ICMPv6 hands it over.
skbuff *icmp6_about(u16 sport, u32 seq, u8 hop_limit = 64) {
  skbuff *skb = alloc_skb(64 + 40 + 8 + 40 + 8, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 64);
  skb_reset_network_header(skb);
  ipv6hdr *outer = (ipv6hdr *)skb_put(skb, 40);
  memset(outer, 0, 40);
  outer->vtc_flow = cpu_to_be32(0x60000000);
  outer->nexthdr = IPPROTO_ICMPV6;
  outer->hop_limit = hop_limit;
  outer->saddr = PEER;
  outer->daddr = LOCAL;
  skb_set_transport_header(skb, 40);
  memset(skb_put(skb, 8), 0, 8);
  ipv6hdr *q = (ipv6hdr *)skb_put(skb, 40);
  memset(q, 0, 40);
  q->vtc_flow = cpu_to_be32(0x60000000);
  q->nexthdr = IPPROTO_TCP;
  q->hop_limit = 64;
  q->saddr = LOCAL;
  q->daddr = PEER;
  u8 *th = skb_put(skb, 8);
  be16 ports[2] = {cpu_to_be16(sport), cpu_to_be16(80)};
  memcpy(th, ports, 4);
  be32 s = cpu_to_be32(seq);
  memcpy(th + 4, &s, 4);
  skb_pull(skb, 48);
  return skb;
}

void deliver_err(skbuff *skb, u8 type, u32 info) {
  if (!skb) return;
  {
    rcu_read_guard g;
    bh_guard b;
    tcp6_error_handler(skb, IP6CB(skb), type, 0, 40, cpu_to_be32(info));
  }
  kfree_skb(skb);
}

}  // namespace

SELFTEST(tcp6, packet_too_big_for_a_held_socket_waits_for_its_release) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  stream6 s;
  ASSERT_TRUE(s.so != nullptr);
  sock *sk = s.sk();
  tcp_sock *tp = tcp_sk(sk);
  // An established connection LOCAL:47300 -> PEER:80, hashed by hand.
  memcpy(sk->sk_v6_rcv_saddr, &LOCAL, 16);
  memcpy(sk->sk_v6_daddr, &PEER, 16);
  inet6_sk(sk)->saddr = LOCAL;
  sk->sk_num = 47300;
  inet_sk(sk)->inet_sport = cpu_to_be16(47300);
  sk->sk_dport = cpu_to_be16(80);
  tp->snd_una = 5000;
  tp->snd_nxt = 6000;
  sk->sk_state = TCP_ESTABLISHED;
  EXPECT_TRUE(inet_ehash_nolisten(sk, nullptr));
  const int refs = sk->sk_refcnt;

  lock_sock(sk);
  // A quote outside SND.UNA..SND.NXT is ignored.
  deliver_err(icmp6_about(47300, 7000), 2, 1280);
  EXPECT_EQ(tp->mtu_info, 0u);
  // A hop limit below the socket's minimum is ignored.
  inet6_sk(sk)->min_hopcount = 255;
  deliver_err(icmp6_about(47300, 5500, 64), 2, 1280);
  EXPECT_EQ(tp->mtu_info, 0u);
  inet6_sk(sk)->min_hopcount = 0;
  deliver_err(icmp6_about(47300, 5500), 2, 1280);
  EXPECT_EQ(tp->mtu_info, 1280u);
  EXPECT_TRUE(((tp->tsq_flags >> TCP_MTU_REDUCED_DEFERRED) & 1));
  EXPECT_EQ(sk->sk_refcnt, refs + 1);
  // A second one before the release takes no second reference.
  deliver_err(icmp6_about(47300, 5500), 2, 1300);
  EXPECT_EQ(tp->mtu_info, 1300u);
  EXPECT_EQ(sk->sk_refcnt, refs + 1);
  release_sock(sk);
  EXPECT_FALSE(((tp->tsq_flags >> TCP_MTU_REDUCED_DEFERRED) & 1));
  EXPECT_EQ(sk->sk_refcnt, refs);

  // Not held: at once, no reference kept.
  deliver_err(icmp6_about(47300, 5500), 2, 1400);
  EXPECT_EQ(tp->mtu_info, 1400u);
  EXPECT_FALSE(((tp->tsq_flags >> TCP_MTU_REDUCED_DEFERRED) & 1));
  EXPECT_EQ(sk->sk_refcnt, refs);

  // A listener ignores it.
  sk->sk_state = TCP_LISTEN;
  deliver_err(icmp6_about(47300, 5500), 2, 1350);
  EXPECT_EQ(tp->mtu_info, 1400u);
  sk->sk_state = TCP_ESTABLISHED;
  inet_unhash(sk);
  sk->sk_state = TCP_CLOSE;
  sk->sk_num = 0;  // never bound: no port to give back
}

namespace {

// A data segment PEER:80 -> LOCAL:lport as the IPv6 input path hands it
// over; `doff` and `bad_sum` spoil it.
skbuff *data6(u16 lport, u32 seq, u32 ack, unsigned payload, u8 hop_limit, unsigned doff = 5, bool bad_sum = false) {
  syn6 s = make_syn(80, lport, seq);
  s.ip.saddr = PEER;
  s.ip.daddr = LOCAL;
  s.ip.hop_limit = hop_limit;
  s.ip.payload_len = cpu_to_be16((u16)(20 + payload));
  s.th.ack_seq = cpu_to_be32(ack);
  s.th.flags = TCPHDR_ACK | TCPHDR_PSH;
  s.th.window = cpu_to_be16(65535);
  tcp_set_doff(&s.th, doff);
  skbuff *skb = segment6(s, payload);
  if (!skb) return nullptr;
  tcphdr *th = tcp_hdr(skb);
  u16 c = csum_ipv6_magic(PEER.s6_addr, LOCAL.s6_addr, skb->len, IPPROTO_TCP, csum_partial(th, skb->len, 0));
  th->check = cpu_to_be16(bad_sum ? (u16)(c ^ 0x0101) : c);
  IP6CB(skb)->iif = 1;
  skb->input_ifindex = 1;
  return skb;
}

// An established connection LOCAL:port <- PEER:80 (ISS 5000, IRS 9000), as
// connect() leaves it, hashed in the system's tables; 0 or the error.
int establish6(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  lock_sock(sk);
  memcpy(sk->sk_v6_rcv_saddr, &LOCAL, 16);
  memcpy(sk->sk_v6_daddr, &PEER, 16);
  inet6_sk(sk)->saddr = LOCAL;
  // A native IPv6 connection's IPv4 fields name 127.0.0.6, which matches
  // nothing: left at 0 they read as a wildcard, and the orphan this socket
  // leaves after its close would keep IPv4 binds off its port.
  inet_sk(sk)->inet_rcv_saddr = inet_sk(sk)->inet_saddr = inet_sk(sk)->inet_daddr = cpu_to_be32(0x7f000006);
  sk->sk_dport = cpu_to_be16(80);
  tp->write_seq = tp->snd_una = tp->snd_nxt = 5000;
  tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = 9000;
  tp->snd_wnd = tp->max_window = tp->rcv_wnd = 65535;
  tp->snd_wl1 = 9000;
  tcp_set_state(sk, TCP_SYN_SENT);
  int err = inet6_hash_connect(&tcp_death_row, sk);
  tcp_set_state(sk, err ? TCP_CLOSE : TCP_ESTABLISHED);
  release_sock(sk);
  return err;
}

int receive6(skbuff *skb) {
  if (!skb) return -ENOMEM;
  rcu_read_guard g;
  bh_guard b;
  return tcp6_receive(skb);
}

}  // namespace

SELFTEST(tcp6, receive_rules_and_the_hop_limit_latch) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  stream6 s;
  ASSERT_TRUE(s.so != nullptr);
  ASSERT_TRUE(s.setint(SOL_IPV6, IPV6_RECVHOPLIMIT, 1) == 0);
  sock *sk = s.sk();
  tcp_sock *tp = tcp_sk(sk);
  ASSERT_TRUE(establish6(sk) == 0);
  const u16 port = sk->sk_num;

  // Dropped without effect: a bad sum, a data offset of 4, a hop limit below
  // the socket's minimum.
  EXPECT_EQ(receive6(data6(port, 9000, 5000, 100, 33, 5, true)), 0);
  EXPECT_EQ(receive6(data6(port, 9000, 5000, 100, 33, 4)), 0);
  inet6_sk(sk)->min_hopcount = 34;
  EXPECT_EQ(receive6(data6(port, 9000, 5000, 100, 33)), 0);
  EXPECT_EQ(tp->rcv_nxt, 9000u);
  EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 0u);
  inet6_sk(sk)->min_hopcount = 0;

  // In order: queued, and its hop limit latched.
  EXPECT_EQ(receive6(data6(port, 9000, 5000, 100, 33)), 0);
  EXPECT_EQ(tp->rcv_nxt, 9100u);
  EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 1u);
  EXPECT_EQ(inet6_sk(sk)->mcast_hops, 33);
  // Out of order: kept aside, latches nothing.
  EXPECT_EQ(receive6(data6(port, 9300, 5000, 100, 20)), 0);
  EXPECT_EQ(tp->rcv_nxt, 9100u);
  EXPECT_EQ(inet6_sk(sk)->mcast_hops, 33);

  // Option 6 reports it.
  struct {
    u32 len;
    int level, type;
    int value;
  } cm = {};
  int len = sizeof cm;
  EXPECT_EQ(kernel_getsockopt(s.so, SOL_IPV6, IPV6_2292PKTOPTIONS, (char *)&cm, &len), 0);
  EXPECT_EQ(len, (int)sizeof cm);
  EXPECT_EQ(cm.level, SOL_IPV6);
  EXPECT_EQ(cm.type, IPV6_HOPLIMIT);
  EXPECT_EQ(cm.value, 33);

  // A segment for no socket is not answered (no local route) and freed.
  EXPECT_EQ(receive6(data6((u16)(port + 1), 1, 1, 10, 64)), 0);
}

namespace {

// A segment from the answer device's peer as the link layer hands it over
// (data at the IPv6 header, the sum right), with an MSS option unless
// `mss` is 0.
skbuff *wire6(net_device *dev, const in6_addr &src, const in6_addr &dst, u16 sport, u16 dport, u32 seq, u32 ack,
              u8 flags, u8 hop, u16 mss, unsigned payload = 0) {
  const unsigned tlen = 20 + (mss ? 4 : 0) + payload;
  skbuff *skb = alloc_skb(64 + 40 + tlen, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 64);
  skb_reset_network_header(skb);
  auto *ip = (ipv6hdr *)skb_put(skb, 40);
  memset(ip, 0, 40);
  ip->vtc_flow = cpu_to_be32(0x60000000);
  ip->payload_len = cpu_to_be16((u16)tlen);
  ip->nexthdr = IPPROTO_TCP;
  ip->hop_limit = hop;
  ip->saddr = src;
  ip->daddr = dst;
  auto *th = (tcphdr *)skb_put(skb, tlen);
  memset(th, 0x5a, tlen);
  memset(th, 0, 20);
  th->source = cpu_to_be16(sport);
  th->dest = cpu_to_be16(dport);
  th->seq = cpu_to_be32(seq);
  th->ack_seq = cpu_to_be32(ack);
  tcp_set_doff(th, mss ? 6 : 5);
  th->flags = flags;
  th->window = cpu_to_be16(65535);
  if (mss) {
    const u8 opt[4] = {2, 4, (u8)(mss >> 8), (u8)mss};
    memcpy(th + 1, opt, 4);
  }
  th->check = cpu_to_be16(csum_ipv6_magic(src.s6_addr, dst.s6_addr, tlen, IPPROTO_TCP, csum_partial(th, tlen, 0)));
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  skb->packet_class = PACKET_HOST;
  at_network_header(skb, dev);
  return skb;
}

void deliver6(net_device *dev, skbuff *skb) {
  if (!skb) return;
  bh_guard g;
  (void)ipv6_packet_receive(skb, dev, &ipv6_packet_handler, dev);
}

// The TCP header of the device's n-th sent frame, or none.
const tcphdr *sent_tcp(answer_dev &d, int n) {
  if (n >= d.sent() || n >= 64) return nullptr;
  const ipv6hdr *h = ipv6_hdr(test_priv(d.dev)->sent[n]);
  return h->nexthdr == IPPROTO_TCP ? (const tcphdr *)(h + 1) : nullptr;
}

int hop_option(socket *so) {
  struct {
    u32 len;
    int level, type;
    int value;
  } cm = {};
  int len = sizeof cm;
  int err = kernel_getsockopt(so, SOL_IPV6, IPV6_2292PKTOPTIONS, (char *)&cm, &len);
  if (err) return err;
  return len == (int)sizeof cm && cm.level == SOL_IPV6 && cm.type == IPV6_HOPLIMIT ? cm.value : -1;
}

// Closed with a reset, so that nothing of the connection outlives the
// device.
void abort_release(socket *so) {
  sock_set_flag(so->sk, SOCK_LINGER);
  so->sk->sk_lingertime = 0;
  sock_release(so);
}

}  // namespace

// Handshakes from the wire with an unbound [::] listener of backlog 2 that
// asked for hop limits: each child carries the SYN's MSS under the 1220
// clamp, the SYN's hop limit through option 6, and a link-local peer's
// interface; a final ACK that finds the accept queue full makes no child
// and no answer, and the request waits for the peer's next ACK.
SELFTEST(tcp6, passive_open_children) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  answer_dev d("tpo%d", "2001:db8:1::2");
  ASSERT_TRUE(d.ok());
  const in6_addr ll_own = A6("fe80::10"), ll_peer = A6("fe80::ab");
  ASSERT_TRUE(d.own("fe80::10", IFA_LINK) && d.resolve("fe80::ab"));
  test_netdev_sent_free(d.dev);
  const int ifindex = d.dev->ifindex;
  const int saved = sysctl_tcp_syncookies;
  sysctl_tcp_syncookies = 1;
  constexpr u16 PORT = 8080;

  stream6 l;
  ASSERT_TRUE(l.so != nullptr);
  in6_addr any = {};
  sockaddr_in6 at = sa6(any, PORT);
  ASSERT_TRUE(l.bind(&at, sizeof at) == 0);
  ASSERT_TRUE(l.setint(SOL_IPV6, IPV6_RECVHOPLIMIT, 1) == 0);
  ASSERT_TRUE(kernel_listen(l.so, 2) == 0);

  struct handshake {
    const in6_addr *src, *dst;
    u8 hop;
    u16 mss, child_mss;
    int scope;
    u32 isn;
  } hs[] = {
      {&PEER, &LOCAL, 42, 1000, 1000, 0, 0},
      {&PEER, &LOCAL, 50, 0, 1220, 0, 0},  // no option: the clamp
      {&ll_peer, &ll_own, 255, 1460, 1440, ifindex, 0},
      {&PEER, &LOCAL, 64, 1460, 1440, 0, 0},  // its ACK finds the queue full
  };
  auto syn = [&](unsigned i) {
    const int before = d.sent();
    deliver6(d.dev, wire6(d.dev, *hs[i].src, *hs[i].dst, (u16)(41000 + i), PORT, 1000 * (i + 1), 0, TCPHDR_SYN,
                          hs[i].hop, hs[i].mss));
    const tcphdr *t = sent_tcp(d, before);
    if (!t || d.sent() != before + 1 || t->flags != (TCPHDR_SYN | TCPHDR_ACK) ||
        be32_to_cpu(t->ack_seq) != 1000 * (i + 1) + 1)
      return false;
    hs[i].isn = be32_to_cpu(t->seq);
    return true;
  };
  auto ack = [&](unsigned i) {
    const int before = d.sent();
    deliver6(d.dev, wire6(d.dev, *hs[i].src, *hs[i].dst, (u16)(41000 + i), PORT, 1000 * (i + 1) + 1, hs[i].isn + 1,
                          TCPHDR_ACK, hs[i].hop, 0));
    return d.sent() - before;  // segments sent in answer
  };
  // Two children queued, then two requests pending at once; the third
  // child fills the queue (more than the backlog) and the fourth ACK
  // finds it full.
  ASSERT_TRUE(syn(0));
  EXPECT_EQ(ack(0), 0);
  ASSERT_TRUE(syn(1));
  EXPECT_EQ(ack(1), 0);
  ASSERT_TRUE(syn(2));
  ASSERT_TRUE(syn(3));
  EXPECT_EQ(inet_csk_reqsk_queue_len(l.sk()), 2);
  EXPECT_EQ(ack(2), 0);
  EXPECT_EQ((int)l.sk()->sk_ack_backlog, 3);
  EXPECT_EQ(ack(3), 0);
  EXPECT_EQ((int)l.sk()->sk_ack_backlog, 3);
  EXPECT_EQ(inet_csk_reqsk_queue_len(l.sk()), 1);

  socket *child[4] = {};
  for (unsigned i = 0; i < 3; i++) {
    ASSERT_TRUE(kernel_accept(l.so, &child[i], O_NONBLOCK) == 0);
    int mss = 0, len = sizeof mss;
    EXPECT_EQ(kernel_getsockopt(child[i], SOL_TCP, TCP_MAXSEG, (char *)&mss, &len), 0);
    EXPECT_EQ(mss, (int)hs[i].child_mss);
    EXPECT_EQ(child[i]->sk->sk_bound_dev_if, hs[i].scope);
    sockaddr_in6 me = {}, peer = {};
    int mlen = sizeof me, plen = sizeof peer;
    EXPECT_EQ(kernel_getsockname(child[i], (sockaddr *)&me, &mlen), 0);
    EXPECT_EQ(kernel_getpeername(child[i], (sockaddr *)&peer, &plen), 0);
    EXPECT_TRUE(ipv6_addr_equal(&me.sin6_addr, hs[i].dst) && ipv6_addr_equal(&peer.sin6_addr, hs[i].src));
    EXPECT_EQ((int)me.sin6_scope_id, hs[i].scope);
    EXPECT_EQ((int)peer.sin6_scope_id, hs[i].scope);
    // The latched SYN's hop limit.
    EXPECT_EQ(hop_option(child[i]), (int)hs[i].hop);
  }
  EXPECT_EQ(kernel_accept(l.so, &child[3], O_NONBLOCK), -EAGAIN);
  // With room again, the peer's next ACK completes the pending request.
  EXPECT_EQ(ack(3), 0);
  EXPECT_EQ(inet_csk_reqsk_queue_len(l.sk()), 0);
  ASSERT_TRUE(kernel_accept(l.so, &child[3], O_NONBLOCK) == 0);
  EXPECT_EQ(hop_option(child[3]), 64);

  // Established, option 6 follows the last in-order segment; one out of
  // order changes nothing.
  deliver6(d.dev, wire6(d.dev, PEER, LOCAL, 41000, PORT, 1001, hs[0].isn + 1, TCPHDR_ACK | TCPHDR_PSH, 33, 0, 100));
  EXPECT_EQ(tcp_sk(child[0]->sk)->rcv_nxt, 1101u);
  EXPECT_EQ(hop_option(child[0]), 33);
  deliver6(d.dev, wire6(d.dev, PEER, LOCAL, 41000, PORT, 1301, hs[0].isn + 1, TCPHDR_ACK | TCPHDR_PSH, 20, 0, 100));
  EXPECT_EQ(hop_option(child[0]), 33);

  for (socket *c : child)
    if (c) abort_release(c);
  sysctl_tcp_syncookies = saved;
}

// ---------------------------------------------------------------------------
// Costs in emulated instructions (Count ticks once per two).

#include <mips/mipsregs.h>

#include "bench_window.h"
#include "netdev_test_dev.h"

namespace {

// The socket's cached input route: local delivery, always valid.
dst_entry *bench_route_check(dst_entry *dst, u32) { return dst; }
dst_ops bench_route_ops = {};
dst_entry bench_route;

}  // namespace

SELFTEST(tcp6_bench, tcp6_rx_segment) {
  if (!stack_up()) SELFTEST_SKIP("IPv6 was not started");
  // The device's own IPv6 state lets the receive handler take the packets.
  net_device *dev = test_netdev_register("t6rx%d", true);
  ASSERT_TRUE(dev);
  ASSERT_TRUE(__in6_dev_get(dev) != nullptr);
  stream6 s;
  ASSERT_TRUE(s.so != nullptr);
  sock *sk = s.sk();
  tcp_sock *tp = tcp_sk(sk);
  ASSERT_TRUE(establish6(sk) == 0);
  const u16 port = sk->sk_num;
  bench_route_ops.check = bench_route_check;
  bench_route.ops = &bench_route_ops;
  bench_route.input = ip6_deliver_local;
  bench_route.dev = dev;
  bench_route.flags = DST_NOCOUNT;
  bench_route.__refcnt = 1 << 20;
  lock_sock(sk);
  sk->sk_rx_dst = &bench_route;
  inet_sk(sk)->rx_dst_ifindex = dev->ifindex;
  tp->tcp_header_len = sizeof(tcphdr);
  __tcp_fast_path_on(tp, tp->snd_wnd);
  release_sock(sk);

  constexpr unsigned SEGS = 400, MSS = 1440, DRAIN_EVERY = 8;
  u8 *sink = (u8 *)kmalloc(DRAIN_EVERY * MSS, GFP_KERNEL);
  ASSERT_TRUE(sink);
  u32 ticks = 0, seq = 9000;
  unsigned measured = 0;
  for (unsigned i = 0; i < SEGS; i++) {
    skbuff *skb = data6(port, seq, 5000, MSS, 64);
    ASSERT_TRUE(skb);
    skb_push(skb, sizeof(ipv6hdr));  // the receive handler starts at the IPv6 header
    skb->dev = dev;
    skb->input_ifindex = dev->ifindex;
    memset(skb->control_block, 0, sizeof(skb->control_block));
    {
      bh_guard g;
      selftest_bench_begin();
      u32 start = read_c0_count();
      (void)ipv6_packet_receive(skb, dev, &ipv6_packet_handler, dev);
      ticks += read_c0_count() - start;
      selftest_bench_end();
    }
    ASSERT_TRUE(tp->rcv_nxt == seq + MSS);
    seq += MSS;
    measured++;
    if (i % DRAIN_EVERY == DRAIN_EVERY - 1) {
      sock_msg m = {};
      kvec v = {sink, DRAIN_EVERY * MSS};
      EXPECT_EQ(kernel_recvmsg(s.so, &m, &v, 1, DRAIN_EVERY * MSS, 0x40), (int)(DRAIN_EVERY * MSS));
      // The window update the ACKs would have carried: without the IPv6
      // output path they are not sent, and the window would close.
      lock_sock(sk);
      tp->rcv_wup = tp->rcv_nxt;
      tp->rcv_wnd = 65535;
      release_sock(sk);
    }
  }
  kfree(sink);
  lock_sock(sk);
  sk->sk_rx_dst = nullptr;
  release_sock(sk);
  u32 per = ticks * 2 / measured;
  printk("tcp6_rx_segment %u instructions\n", per);
  EXPECT_TRUE(per > 0);
  test_netdev_sent_free(dev);
  test_netdev_destroy(dev);
}
