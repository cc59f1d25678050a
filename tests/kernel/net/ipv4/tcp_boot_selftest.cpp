// TCP's start-up: the tables' sizes and the limits that follow from them,
// the memory limits for a given amount of buffer memory, the boot option's
// parser, and the per-namespace control socket and settings.
#include <veska/inet_hashtables.h>
#include <veska/inet_timewait_sock.h>
#include <veska/ip.h>
#include <veska/ipv4_sysctl.h>
#include <veska/kernel.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/selftest.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/tcp_listen.h>

SELFTEST(tcp_boot, limits_follow_the_tables) {
  const u32 cnt = tcp_hashinfo.ehash_mask + 1;
  EXPECT_TRUE(cnt && !(cnt & (cnt - 1)));
  EXPECT_TRUE(tcp_hashinfo.bhash_size == min(cnt, 65536u));
  EXPECT_EQ(sysctl_tcp_max_orphans, (int)(cnt / 2));
  EXPECT_EQ(tcp_death_row.sysctl_max_tw_buckets, (int)(cnt / 2));
  EXPECT_EQ(sysctl_tcp_max_syn_backlog, max(128, (int)(cnt / 256)));
  EXPECT_TRUE(tcp_death_row.hashinfo == &tcp_hashinfo);
  // Every established chain ends in its own marker, and every bind chain
  // is a well-linked list (empty at start-up).
  for (u32 i = 0; i <= tcp_hashinfo.ehash_mask; i++) {
    const hlist_nulls_node *n = tcp_hashinfo.ehash[i].first;
    while (!is_a_nulls(n)) n = n->next;
    EXPECT_EQ(get_nulls_value(n), i);
  }
  for (u32 i = 0; i < tcp_hashinfo.bhash_size; i++) {
    hlist_node *const *link = &tcp_hashinfo.bhash[i].chain.first;
    for (hlist_node *n = *link; n; link = &n->next, n = n->next) EXPECT_TRUE(n->pprev == link);
  }
  EXPECT_EQ(get_nulls_value(tcp_hashinfo.listening_hash[5].first) & ~0x1fu, 0x20000000u);
  if (!selftest_boot_option("thash_entries=1024")) return;
  EXPECT_EQ(cnt, 1024u);
  EXPECT_EQ(tcp_hashinfo.bhash_size, 1024u);
  EXPECT_EQ(sysctl_tcp_max_orphans, 512);
  EXPECT_EQ(tcp_death_row.sysctl_max_tw_buckets, 512);
  EXPECT_EQ(sysctl_tcp_max_syn_backlog, 128);
}

// Each count, with and without a remainder to the rounds of four, over
// heads that held something else.
SELFTEST(tcp_boot, ehash_heads_init_every_count) {
  hlist_nulls_head heads[11];
  for (u32 count = 0; count <= 10; count++) {
    memset(heads, 0xa5, sizeof heads);
    inet_ehash_heads_init(heads, count);
    for (u32 i = 0; i < count; i++) {
      EXPECT_TRUE(hlist_nulls_empty(&heads[i]));
      EXPECT_EQ(get_nulls_value(heads[i].first), i);
    }
    for (u32 i = count; i < 11; i++) EXPECT_EQ((unsigned long)heads[i].first, 0xa5a5a5a5ul);
  }
}

SELFTEST(tcp_boot, memory_limits) {
  unsigned long mem[3];
  int wmem[3], rmem[3];
  memcpy(mem, sysctl_tcp_mem, sizeof mem);
  memcpy(wmem, sysctl_tcp_wmem, sizeof wmem);
  memcpy(rmem, sysctl_tcp_rmem, sizeof rmem);
  struct row {
    unsigned long pages;
    unsigned long mem[3];
    int wmax, rmax;
  } rows[] = {
      {8192, {384, 512, 768}, 262144, 262144},  // 32 MiB of buffer memory
      {1024, {96, 128, 192}, 65536, 87380},     // the floors
      {262144, {12288, 16384, 24576}, 4 << 20, 6 << 20},  // the ceilings
  };
  for (const row &r : rows) {
    tcp_init_mem(r.pages);
    EXPECT_EQ(sysctl_tcp_mem[0], r.mem[0]);
    EXPECT_EQ(sysctl_tcp_mem[1], r.mem[1]);
    EXPECT_EQ(sysctl_tcp_mem[2], r.mem[2]);
    EXPECT_EQ(sysctl_tcp_wmem[0], 4096);
    EXPECT_EQ(sysctl_tcp_wmem[1], 16384);
    EXPECT_EQ(sysctl_tcp_wmem[2], r.wmax);
    EXPECT_EQ(sysctl_tcp_rmem[0], 4096);
    EXPECT_EQ(sysctl_tcp_rmem[1], 87380);
    EXPECT_EQ(sysctl_tcp_rmem[2], r.rmax);
  }
  memcpy(sysctl_tcp_mem, mem, sizeof mem);
  memcpy(sysctl_tcp_wmem, wmem, sizeof wmem);
  memcpy(sysctl_tcp_rmem, rmem, sizeof rmem);
}

SELFTEST(tcp_boot, hash_entries_option) {
  const unsigned long saved = thash_entries;
  struct row {
    const char *text;
    int handled;
    unsigned long value;
  } rows[] = {{"1024", 1, 1024}, {"0x800", 1, 2048}, {"010", 1, 8}, {"12k", 0, 8}, {"", 0, 8}, {"-1", 0, 8}};
  for (const row &r : rows) {
    char buf[16];
    strlcpy(buf, r.text, sizeof buf);
    EXPECT_EQ(tcp_hash_entries_option(buf), r.handled);
    EXPECT_EQ(thash_entries, r.value);
  }
  thash_entries = saved;
}

SELFTEST(tcp_boot, control_socket_and_settings) {
  sock *sk = init_net.ipv4.tcp_sk;
  ASSERT_TRUE(sk);
  EXPECT_EQ(sk->sk_family, AF_INET);
  EXPECT_EQ(sk->sk_type, SOCK_RAW);
  EXPECT_EQ(sk->sk_protocol, (u32)IPPROTO_TCP);
  EXPECT_TRUE(sk_nulls_unhashed(sk));  // it only sends
  EXPECT_EQ(init_net.ipv4.sysctl_tcp_ecn, 2);
  EXPECT_EQ(init_net.ipv4.sysctl_tcp_ecn_fallback, 1);
  EXPECT_EQ(init_net.ipv4.sysctl_tcp_base_mss, 1024);
  EXPECT_EQ(init_net.ipv4.sysctl_tcp_probe_threshold, 8);
  EXPECT_EQ(init_net.ipv4.sysctl_tcp_probe_interval, 600);
  EXPECT_EQ(init_net.ipv4.sysctl_tcp_mtu_probing, 0);
  EXPECT_EQ(init_net.ipv4.sysctl_tcp_fwmark_accept, 0);
}

SELFTEST(tcp_boot, control_socket_set_up_and_teardown) {
  // The namespace's own record is kept aside while a second set-up and its
  // teardown run on it.
  sock *saved = init_net.ipv4.tcp_sk;
  const int ecn = init_net.ipv4.sysctl_tcp_ecn;
  init_net.ipv4.tcp_sk = nullptr;
  init_net.ipv4.sysctl_tcp_ecn = 0;
  ASSERT_TRUE(tcp_net_ctl_sock_init(&init_net) == 0);
  sock *sk = init_net.ipv4.tcp_sk;
  EXPECT_TRUE(sk && sk != saved);
  EXPECT_EQ(init_net.ipv4.sysctl_tcp_ecn, 2);
  EXPECT_TRUE(sk && sk->sk_socket && sk->sk_protocol == (u32)IPPROTO_TCP);
  tcp_net_ctl_sock_exit(&init_net);
  EXPECT_TRUE(init_net.ipv4.tcp_sk == nullptr);
  // A second teardown finds nothing to release.
  tcp_net_ctl_sock_exit(&init_net);
  init_net.ipv4.tcp_sk = saved;
  init_net.ipv4.sysctl_tcp_ecn = ecn;
  // The time-wait sockets of a namespace still in use are never purged.
  const int tw = tcp_death_row.tw_count;
  inet_twsk_purge(&tcp_hashinfo, &tcp_death_row, AF_INET);
  EXPECT_EQ(tcp_death_row.tw_count, tw);
}
