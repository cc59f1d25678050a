// TCP's start-up: the socket tables and the bind-bucket cache sized from
// the amount of memory (or the boot option), the limits that follow from
// them, the memory limits, and the per-namespace control socket that sends
// the resets and ACKs that belong to no socket.
#include <veska/tcp_listen.h>
#include <veska/errno.h>
#include <veska/inet_hashtables.h>
#include <veska/inet_sock.h>
#include <veska/inet_timewait_sock.h>
#include <veska/init.h>
#include <veska/ip.h>
#include <veska/ipv4_sysctl.h>
#include <veska/kernel.h>
#include <veska/kstrtox.h>
#include <veska/mm.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/tcp_cong.h>
#include <veska/tcp_metrics.h>
#include <veska/tcp_output.h>
#include <veska/tcp_socket.h>
#include <veska/bug.h>

unsigned long thash_entries;

int tcp_hash_entries_option(char *text) {
  unsigned long v;
  if (!text || kstrtoul(text, 0, &v)) return 0;
  thash_entries = v;
  return 1;
}

// The memory limits from the free buffer pages: TCP as a whole reaches
// pressure at 1/16 of them, one socket's buffers may grow to 1/128.
void tcp_init_mem(unsigned long pages) {
  unsigned long limit = max(pages / 16, 128ul);
  sysctl_tcp_mem[0] = limit / 4 * 3;
  sysctl_tcp_mem[1] = limit;
  sysctl_tcp_mem[2] = sysctl_tcp_mem[0] * 2;
  const unsigned long share = pages << (PAGE_SHIFT - 7);
  const int wshare = (int)min(4ul << 20, share), rshare = (int)min(6ul << 20, share);
  sysctl_tcp_wmem[0] = 4096;
  sysctl_tcp_wmem[1] = 16384;
  sysctl_tcp_wmem[2] = max(65536, wshare);
  sysctl_tcp_rmem[0] = 4096;
  sysctl_tcp_rmem[1] = 87380;
  sysctl_tcp_rmem[2] = max(87380, rshare);
}

namespace {

int tcp_sk_net_init(net_namespace *net) { return tcp_net_ctl_sock_init(net); }
void tcp_sk_net_exit(net_namespace *net) { tcp_net_ctl_sock_exit(net); }
void tcp_sk_net_exit_batch(list_head *net_exit_list) {
  inet_twsk_purge(&tcp_hashinfo, &tcp_death_row, AF_INET);
}

constinit pernet_ops tcp_sk_ops = {.list = {},
                                   .init = tcp_sk_net_init,
                                   .exit = tcp_sk_net_exit,
                                   .exit_batch = tcp_sk_net_exit_batch,
                                   .id = nullptr,
                                   .size = 0};

int tcp4_proc_net_init(net_namespace *net) { return tcp_proc_register(net, &tcp4_seq_afinfo); }

void tcp4_proc_net_exit(net_namespace *net) { tcp_proc_unregister(net, &tcp4_seq_afinfo); }

constinit pernet_ops tcp4_net_ops = {.list = {},
                                     .init = tcp4_proc_net_init,
                                     .exit = tcp4_proc_net_exit,
                                     .exit_batch = nullptr,
                                     .id = nullptr,
                                     .size = 0};

}  // namespace

int tcp4_proc_init_once() { return register_pernet_subsys(&tcp4_net_ops); }

void tcp4_proc_exit() { unregister_pernet_subsys(&tcp4_net_ops); }

// Late in start-up, once every built-in algorithm is registered.
int __init tcp_default_cc_init() { return tcp_ca_set_default("cubic"); }
late_initcall(tcp_default_cc_init);

// Four heads a round, the table in a register: stores through the table
// could otherwise be taken to change the hash information that points to it.
void inet_ehash_heads_init(hlist_nulls_head *heads, u32 count) {
  u32 i = 0;
  for (; i + 4 <= count; i += 4) {
    INIT_HLIST_NULLS_HEAD(&heads[i], i);
    INIT_HLIST_NULLS_HEAD(&heads[i + 1], i + 1);
    INIT_HLIST_NULLS_HEAD(&heads[i + 2], i + 2);
    INIT_HLIST_NULLS_HEAD(&heads[i + 3], i + 3);
  }
  for (; i < count; i++) INIT_HLIST_NULLS_HEAD(&heads[i], i);
}

void __init tcp_boot_init() {
  tcp_hashinfo.bind_bucket_cachep = kmem_cache_create("tcp_bind_bucket", sizeof(inet_bind_bucket), 0,
                                                      SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  if (!tcp_hashinfo.bind_bucket_cachep) panic("tcp_init: Cannot alloc tcp_bind_bucket cache.\n");

  unsigned mask = 0;
  tcp_hashinfo.ehash = (hlist_nulls_head *)large_hash_table_alloc(
      "TCP established", sizeof(hlist_nulls_head), thash_entries, 17, 0, nullptr, &mask, 0,
      thash_entries ? 0 : 512 * 1024);
  tcp_hashinfo.ehash_mask = mask;
  inet_ehash_heads_init(tcp_hashinfo.ehash, mask + 1);
  if (inet_ehash_locks_alloc(&tcp_hashinfo)) panic("TCP: failed to alloc ehash_locks");

  unsigned shift = 0;
  tcp_hashinfo.bhash = (inet_bind_hashbucket *)large_hash_table_alloc(
      "TCP bind", sizeof(inet_bind_hashbucket), tcp_hashinfo.ehash_mask + 1, 17, 0, &shift, nullptr, 0, 64 * 1024);
  tcp_hashinfo.bhash_size = 1u << shift;
  // A bucket is its chain's head alone, and an empty head is all zero.
  static_assert(sizeof(inet_bind_hashbucket) == sizeof(hlist_head));
  memset(tcp_hashinfo.bhash, 0, tcp_hashinfo.bhash_size * sizeof(inet_bind_hashbucket));

  const u32 cnt = tcp_hashinfo.ehash_mask + 1;
  tcp_death_row.sysctl_max_tw_buckets = (int)(cnt / 2);
  sysctl_tcp_max_orphans = (int)(cnt / 2);
  sysctl_tcp_max_syn_backlog = max(128, (int)(cnt / 256));

  tcp_init_mem(nr_free_buffer_pages());
  printk(KERN_INFO "TCP: Hash tables configured (established %u bind %u)\n", cnt, tcp_hashinfo.bhash_size);

  tcp_metrics_boot_init();
  BUG_ON(tcp_register_congestion_control(&tcp_reno) != 0);
  tcp_tsq_tasklet_init();
}

void __init tcp_v4_boot_init() {
  inet_hashinfo_init(&tcp_hashinfo);
  if (register_pernet_subsys(&tcp_sk_ops)) panic("Failed to create the TCP control socket.\n");
}

int tcp_net_ctl_sock_init(net_namespace *net) {
  int err = inet_ctl_sock_create(&net->ipv4.tcp_sk, AF_INET, SOCK_RAW, IPPROTO_TCP, net);
  if (err) {
    tcp_net_ctl_sock_exit(net);
    return err;
  }
  net->ipv4.sysctl_tcp_ecn = 2;
  net->ipv4.sysctl_tcp_ecn_fallback = 1;
  net->ipv4.sysctl_tcp_base_mss = 1024;
  net->ipv4.sysctl_tcp_probe_threshold = 8;
  net->ipv4.sysctl_tcp_probe_interval = 600;
  return 0;
}

void tcp_net_ctl_sock_exit(net_namespace *net) {
  if (net->ipv4.tcp_sk) sock_release(net->ipv4.tcp_sk->sk_socket);
  net->ipv4.tcp_sk = nullptr;
}
