// The UDP socket tables: the hashes, the clash rules of binding, automatic
// ports within the range and outside the reserved set, moving a socket when
// its bound address changes, and the scored receive lookup through both
// tables. The cases use a table and protocol record of their own so that
// the system's sockets are not disturbed.
#include <veska/errno.h>
#include <veska/inet_sock.h>
#include <veska/net_namespace.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/udp.h>
#include <veska/udplite.h>

namespace {

constexpr unsigned TEST_SLOTS = 256;

struct udp_table test_table;
proto test_prot;
bool test_ready;

be32 ip(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

bool setup() {
  if (test_ready) return true;
  test_table.hash = (udp_hash_slot *)kzalloc(2 * TEST_SLOTS * sizeof(udp_hash_slot), GFP_KERNEL);
  if (!test_table.hash) return false;
  test_table.hash2 = test_table.hash + TEST_SLOTS;
  test_table.mask = TEST_SLOTS - 1;
  test_table.log = 8;
  for (unsigned i = 0; i < TEST_SLOTS; i++) {
    INIT_HLIST_NULLS_HEAD(&test_table.hash[i].head, i);
    INIT_HLIST_NULLS_HEAD(&test_table.hash2[i].head, i);
  }
  test_prot.obj_size = sizeof(udp_sock);
  test_prot.h = &test_table;
  test_prot.unhash = udp_lib_unhash;
  test_prot.rehash = udp_v4_rehash;
  strlcpy(test_prot.name, "UDPTEST", sizeof test_prot.name);
  if (proto_register(&test_prot, 0)) return false;
  test_ready = true;
  return true;
}

struct owner {
  socket so;
};

sock *new_sock(be32 addr = be32{0}, u8 reuse = 0, bool reuseport = false, int dev = 0) {
  sock *sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &test_prot, 1);
  if (!sk) return nullptr;
  sk->sk_refcnt = 1;
  sk->sk_rcv_saddr = addr;
  sk->sk_reuse = reuse & 0xf;
  sk->sk_reuseport = reuseport;
  sk->sk_bound_dev_if = dev;
  sk->sk_incoming_cpu = -1;
  return sk;
}

// A socket whose owner has the given user id (what reuse-port compares).
sock *owned_sock(u32 uid, be32 addr = be32{0}) {
  sock *sk = new_sock(addr, 0, true);
  owner *o = sk ? (owner *)kzalloc(sizeof(owner), GFP_KERNEL) : nullptr;
  if (!o) return sk;
  o->so.vfs_inode.i_uid = uid;
  sk->sk_socket = &o->so;
  return sk;
}

void drop_sock(sock *sk) {
  if (!sk) return;
  udp_lib_unhash(sk);
  if (sk->sk_socket) kfree(container_of(sk->sk_socket, owner, so));
  sk->sk_socket = nullptr;
  sock_put(sk);
}

sock *lookup(be32 saddr, u16 sport, be32 daddr, u16 dport, int dif = 0) {
  return __udp4_lib_lookup(&init_net, saddr, cpu_to_be16(sport), daddr, cpu_to_be16(dport), dif, &test_table);
}

}  // namespace

SELFTEST(udp_table, hashes) {
  // The any-address hash is a fixed value, XORed with the port.
  EXPECT_EQ(udp4_portaddr_hash(&init_net, be32{0}, 0), 0x049396B8u);
  EXPECT_EQ(udp4_portaddr_hash(&init_net, be32{0}, 5000), 0x049396B8u ^ 5000u);
  // One four-tuple always hashes alike; another tuple differs.
  u32 a = udp_reuseport_hash(&init_net, ip(10, 0, 0, 1), 53, ip(10, 0, 0, 2), cpu_to_be16(4000));
  EXPECT_EQ(udp_reuseport_hash(&init_net, ip(10, 0, 0, 1), 53, ip(10, 0, 0, 2), cpu_to_be16(4000)), a);
  EXPECT_NE(udp_reuseport_hash(&init_net, ip(10, 0, 0, 1), 53, ip(10, 0, 0, 2), cpu_to_be16(4001)), a);
}

SELFTEST(udp_table, uhash_entries_option) {
  unsigned long saved = uhash_entries;
  struct {
    const char *text;
    unsigned long want;
  } cases[] = {{"100", 256}, {"0", 0}, {"1024", 1024}, {"0x200", 512}, {"junk", 0}};
  for (auto &c : cases) {
    char buf[16];
    strlcpy(buf, c.text, sizeof buf);
    EXPECT_EQ(set_uhash_entries(buf), 1);
    EXPECT_EQ(uhash_entries, c.want);
  }
  uhash_entries = saved;
  // The system's table was made at start-up with at least 256 slots.
  if (udp_table.hash) EXPECT_TRUE(udp_table.mask + 1 >= 256);
}

// The system's tables as start-up made them: the secondary table right
// after the first, every chain of both ending in its slot's marker and
// holding as many sockets as the slot counts.
SELFTEST(udp_table, boot_tables_chains_and_counts) {
  struct udp_table *const tables[] = {&udp_table, &udplite_table};
  for (struct udp_table *t : tables) {
    if (!t->hash) continue;
    EXPECT_EQ(t->mask + 1, 1u << t->log);
    EXPECT_TRUE(t->hash2 == t->hash + t->mask + 1);
    udp_hash_slot *const sets[] = {t->hash, t->hash2};
    for (udp_hash_slot *slots : sets)
      for (unsigned i = 0; i <= t->mask; i++) {
        int n = 0;
        const hlist_nulls_node *e = slots[i].head.first;
        for (; !is_a_nulls(e); e = e->next) n++;
        EXPECT_EQ(get_nulls_value(e), i);
        EXPECT_EQ(slots[i].count, n);
      }
  }
}

SELFTEST(udp_table, bind_clash_rules) {
  ASSERT_TRUE(setup());
  struct {
    const char *what;
    be32 a1;
    u8 reuse1;
    int dev1;
    be32 a2;
    u8 reuse2;
    int dev2;
    int want;  // 0 bound, 1 in use
  } cases[] = {
      {"any then specific", be32{0}, 0, 0, ip(192, 0, 2, 1), 0, 0, 1},
      {"both reuse", be32{0}, 1, 0, ip(192, 0, 2, 1), 1, 0, 0},
      {"one reuse", be32{0}, 1, 0, ip(192, 0, 2, 1), 0, 0, 1},
      {"different addresses", ip(192, 0, 2, 1), 0, 0, ip(192, 0, 2, 2), 0, 0, 0},
      {"same address", ip(192, 0, 2, 1), 0, 0, ip(192, 0, 2, 1), 0, 0, 1},
      {"different devices", be32{0}, 0, 2, be32{0}, 0, 3, 0},
      {"device and none", be32{0}, 0, 2, be32{0}, 0, 0, 1},
  };
  for (auto &c : cases) {
    sock *s1 = new_sock(c.a1, c.reuse1, false, c.dev1);
    sock *s2 = new_sock(c.a2, c.reuse2, false, c.dev2);
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(udp_v4_get_port(s1, 7000), 0);
    EXPECT_EQ(s1->sk_num, 7000u);
    int got = udp_v4_get_port(s2, 7000);
    if (got != c.want) selftest_fail_str(__st, __FILE__, __LINE__, "clash rule", c.what, c.want ? "in use" : "bound");
    drop_sock(s2);
    drop_sock(s1);
  }
  // An IPv6-only socket never clashes with an IPv4 one.
  sock *s1 = new_sock();
  sock *s2 = new_sock();
  ASSERT_TRUE(s1 && s2);
  s1->sk_ipv6only = 1;
  EXPECT_EQ(udp_v4_get_port(s1, 7001), 0);
  EXPECT_EQ(udp_v4_get_port(s2, 7001), 0);
  drop_sock(s2);
  drop_sock(s1);
}

SELFTEST(udp_table, reuseport_same_owner_only) {
  ASSERT_TRUE(setup());
  sock *a = owned_sock(1000), *b = owned_sock(1000), *c = owned_sock(1001);
  ASSERT_TRUE(a && b && c && a->sk_socket && b->sk_socket && c->sk_socket);
  EXPECT_EQ(udp_v4_get_port(a, 7100), 0);
  EXPECT_EQ(udp_v4_get_port(b, 7100), 0);
  EXPECT_EQ(udp_v4_get_port(c, 7100), 1);
  // With address reuse on both sides the other owner may share it too.
  c->sk_reuse = 1;
  a->sk_reuse = 1;
  b->sk_reuse = 1;
  EXPECT_EQ(udp_v4_get_port(c, 7100), 0);
  drop_sock(c);
  drop_sock(b);
  drop_sock(a);
}

SELFTEST(udp_table, automatic_ports) {
  ASSERT_TRUE(setup());
  net_namespace *net = &init_net;
  int saved[2] = {net->ipv4.ip_local_ports.range[0], net->ipv4.ip_local_ports.range[1]};
  unsigned long *saved_map = net->ipv4.sysctl_local_reserved_ports;
  unsigned long *map = (unsigned long *)kzalloc(65536 / 8, GFP_KERNEL);
  ASSERT_TRUE(map);
  // A 16-port range with half of it reserved.
  net->ipv4.ip_local_ports.range[0] = 40000;
  net->ipv4.ip_local_ports.range[1] = 40015;
  for (int p = 40000; p < 40016; p += 2) map[p / BITS_PER_LONG] |= 1ul << (p % BITS_PER_LONG);
  net->ipv4.sysctl_local_reserved_ports = map;

  sock *socks[9] = {};
  int bound = 0;
  for (int i = 0; i < 9; i++) {
    socks[i] = new_sock();
    ASSERT_TRUE(socks[i]);
    if (udp_v4_get_port(socks[i], 0) == 0) {
      bound++;
      unsigned p = socks[i]->sk_num;
      EXPECT_TRUE(p >= 40000 && p <= 40015);
      EXPECT_EQ(p & 1, 1u);
    }
  }
  // Eight free ports: the ninth automatic bind finds none.
  EXPECT_EQ(bound, 8);
  EXPECT_EQ(socks[8]->sk_num, 0u);
  for (sock *s : socks) drop_sock(s);

  net->ipv4.sysctl_local_reserved_ports = saved_map;
  net->ipv4.ip_local_ports.range[0] = saved[0];
  net->ipv4.ip_local_ports.range[1] = saved[1];
  kfree(map);
}

SELFTEST(udp_table, lookup_scores) {
  ASSERT_TRUE(setup());
  be32 local = ip(10, 0, 0, 1), peer = ip(10, 0, 0, 2);
  sock *any = new_sock(be32{0}, 1), *bound = new_sock(local, 1), *conn = new_sock(local, 1);
  ASSERT_TRUE(any && bound && conn);
  EXPECT_EQ(udp_v4_get_port(any, 7200), 0);
  EXPECT_EQ(udp_v4_get_port(bound, 7200), 0);
  EXPECT_EQ(udp_v4_get_port(conn, 7200), 0);
  conn->sk_daddr = peer;
  conn->sk_dport = cpu_to_be16(9000);

  sock *r = lookup(peer, 9000, local, 7200);
  EXPECT_EQ(r, conn);  // the peer checks add 8
  if (r) sock_put(r);
  r = lookup(peer, 9001, local, 7200);
  EXPECT_EQ(r, bound);  // another peer port: the bound socket
  if (r) sock_put(r);
  r = lookup(peer, 9001, ip(10, 0, 0, 9), 7200);
  EXPECT_EQ(r, any);
  if (r) sock_put(r);
  EXPECT_EQ(lookup(peer, 9001, local, 7201), (sock *)nullptr);
  // A socket bound to a device takes only what arrives on it.
  sock *dev = new_sock(ip(10, 0, 0, 9), 1, false, 5);
  ASSERT_TRUE(dev);
  EXPECT_EQ(udp_v4_get_port(dev, 7200), 0);
  r = lookup(peer, 9001, ip(10, 0, 0, 9), 7200, 5);
  EXPECT_EQ(r, dev);
  if (r) sock_put(r);
  r = lookup(peer, 9001, ip(10, 0, 0, 9), 7200, 6);
  EXPECT_EQ(r, any);
  if (r) sock_put(r);
  drop_sock(dev);
  drop_sock(conn);
  drop_sock(bound);
  drop_sock(any);
}

SELFTEST(udp_table, secondary_table_and_rehash) {
  ASSERT_TRUE(setup());
  // Eleven sockets on one port: lookups go through the secondary table.
  sock *socks[11] = {};
  for (int i = 0; i < 10; i++) {
    socks[i] = new_sock(ip(10, 1, 0, (u8)(i + 1)), 1);
    ASSERT_TRUE(socks[i]);
    EXPECT_EQ(udp_v4_get_port(socks[i], 7300), 0);
  }
  socks[10] = new_sock(be32{0}, 1);
  ASSERT_TRUE(socks[10]);
  EXPECT_EQ(udp_v4_get_port(socks[10], 7300), 0);
  EXPECT_EQ(test_table.hash[7300 & test_table.mask].count, 11);

  sock *r = lookup(ip(10, 9, 9, 9), 1, ip(10, 1, 0, 4), 7300);
  EXPECT_EQ(r, socks[3]);
  if (r) sock_put(r);
  r = lookup(ip(10, 9, 9, 9), 1, ip(10, 1, 0, 99), 7300);
  EXPECT_EQ(r, socks[10]);
  if (r) sock_put(r);

  // The any-bound socket takes an address: it moves to that chain.
  socks[10]->sk_rcv_saddr = ip(10, 1, 0, 99);
  udp_v4_rehash(socks[10]);
  r = lookup(ip(10, 9, 9, 9), 1, ip(10, 1, 0, 99), 7300);
  EXPECT_EQ(r, socks[10]);
  if (r) sock_put(r);
  EXPECT_EQ(lookup(ip(10, 9, 9, 9), 1, ip(10, 1, 0, 98), 7300), (sock *)nullptr);

  // An explicit bind on a long chain is checked through the secondary table.
  sock *dup = new_sock(ip(10, 1, 0, 4));
  ASSERT_TRUE(dup);
  EXPECT_EQ(udp_v4_get_port(dup, 7300), 1);
  drop_sock(dup);
  for (sock *s : socks) drop_sock(s);
  EXPECT_EQ(test_table.hash[7300 & test_table.mask].count, 0);
}

SELFTEST(udp_table, reuseport_spreads_tuples) {
  ASSERT_TRUE(setup());
  sock *socks[4];
  for (sock *&s : socks) {
    s = owned_sock(0);
    ASSERT_TRUE(s && s->sk_socket);
    EXPECT_EQ(udp_v4_get_port(s, 7400), 0);
  }
  be32 local = ip(10, 0, 0, 1);
  int hits[4] = {};
  for (u16 port = 1000; port < 1200; port++) {
    sock *first = lookup(ip(10, 0, 0, 2), port, local, 7400);
    ASSERT_TRUE(first);
    for (int i = 0; i < 4; i++)
      if (first == socks[i]) hits[i]++;
    // One four-tuple always lands on the same socket.
    sock *again = lookup(ip(10, 0, 0, 2), port, local, 7400);
    EXPECT_EQ(again, first);
    sock_put(first);
    if (again) sock_put(again);
  }
  for (int h : hits) EXPECT_TRUE(h > 20);
  for (sock *s : socks) drop_sock(s);
}
