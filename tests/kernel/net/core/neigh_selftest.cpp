// The neighbour layer on a self-test table in registry slot 2 with 4-byte
// keys and Ethernet test devices: resolution with queued packets and the
// header cache, the update rules, collection and table overflow, hash
// growth, the probe timeline, the link table of neigh_xmit, and proxy
// entries with their delayed queue.
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/neighbour.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/string.h>

#include <veska/netlink.h>
#include <veska/inet_sock.h>
#include <veska/sock.h>

#include <veska/bottom_half.h>
#include <veska/irqflags.h>
#include <veska/printk.h>
#include <mips/mipsregs.h>

#include "bench_window.h"
#include <veska/file.h>
#include <veska/sprintf.h>

#include "log_search.h"
#include "slab_trim.h"
#include "sysfs_mount.h"
#include "vfs_test.h"
#include "netdev_test_dev.h"
#include "tick_wait.h"
#include "tc_test_kinds.h"
#include <veska/rtnl_bridge.h>

namespace {

int freed;
void count_free(skbuff *) { freed++; }

constexpr int MAX_EVENTS = 16;
unsigned long solicit_at[MAX_EVENTS];
int solicits;
skbuff *reported[MAX_EVENTS];
unsigned long reported_at[MAX_EVENTS];
int reports;

void test_solicit(neighbour *, skbuff *) {
  if (solicits < MAX_EVENTS) solicit_at[solicits] = jiffies;
  solicits++;
}
void test_error_report(neighbour *, skbuff *skb) {
  if (reports < MAX_EVENTS) {
    reported[reports] = skb;
    reported_at[reports] = jiffies;
  } else {
    kfree_skb(skb);
  }
  reports++;
}

constinit const neigh_ops test_neigh_ops = {
    .family = 12,
    .solicit = test_solicit,
    .error_report = test_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_connected_output,
};

// Keys are 4-byte words, compared and hashed as such, as a 4-byte protocol
// address would be.
u32 test_hash(const void *pkey, const net_device *dev, u32 *rnd) {
  return (*(const u32 *)pkey ^ (u32)(uintptr_t)dev) * rnd[0];
}
bool test_key_eq(const neighbour *n, const void *pkey) { return *(const u32 *)n->primary_key == *(const u32 *)pkey; }
int test_constructor(neighbour *n) {
  n->ops = &test_neigh_ops;
  n->output = n->ops->output;
  return 0;
}

int proxied;
void test_proxy_redo(skbuff *skb) {
  proxied++;
  kfree_skb(skb);
}

neigh_table test_tbl;

// A fresh table in slot 2 for one case, with the defaults of the IPv4 one.
struct table_scope {
  neigh_table *tbl = &test_tbl;
  int slot;
  explicit table_scope(int slot_ = NEIGH_DN_TABLE, int family = 12) : slot(slot_) {
    memset(&test_tbl, 0, sizeof(test_tbl));
    test_tbl.family = family;
    test_tbl.key_len = 4;
    test_tbl.protocol = cpu_to_be16(0x0800);
    test_tbl.hash = test_hash;
    test_tbl.key_eq = test_key_eq;
    test_tbl.constructor = test_constructor;
    test_tbl.proxy_redo = test_proxy_redo;
    test_tbl.id = "test_cache";
    static const int defaults[NEIGH_VAR_DATA_MAX] = {3, 3, 0, 0, 100, 3000, 500, 6000, 65536, 64, 100, 80, 100};
    memcpy(test_tbl.parms.data, defaults, sizeof(defaults));
    test_tbl.gc_interval = 3000;
    test_tbl.gc_thresh1 = 128;
    test_tbl.gc_thresh2 = 512;
    test_tbl.gc_thresh3 = 1024;
    neigh_table_init(slot, &test_tbl);
    solicits = reports = freed = proxied = 0;
  }
  // Declared after the test devices: the entries go before their devices.
  ~table_scope() {
    for (int i = 0; i < reports && i < MAX_EVENTS; i++) kfree_skb(reported[i]);
    (void)neigh_table_clear(slot, &test_tbl);
    selftest_slab_trim();
  }
};

const u8 mac_a[6] = {0x02, 0, 0, 0, 0, 0xaa};
const u8 mac_b[6] = {0x02, 0, 0, 0, 0, 0xbb};

long put(const char *path, const char *text) {
  long fd = sys_open(U(path), O_WRONLY, 0);
  if (fd < 0) return fd;
  long n = sys_write((unsigned)fd, U(text), strlen(text));
  (void)sys_close((unsigned)fd);
  fput_flush_delayed();
  return n;
}

const char *get(const char *path, char *buf, size_t size) {
  long fd = sys_open(U(path), O_RDONLY, 0);
  if (fd < 0) {
    snprintf(buf, size, "error %ld", fd);
    return buf;
  }
  long n = sys_read((unsigned)fd, U(buf), size - 1);
  (void)sys_close((unsigned)fd);
  fput_flush_delayed();
  buf[n < 0 ? 0 : n] = 0;
  return buf;
}

// Where test packets are sent from: the last device made.
net_device *packet_dev;

struct eth_dev {
  net_device *dev;
  explicit eth_dev(const char *name = "nb%d") {
    dev = test_netdev_register(name, true);
    if (!dev) return;
    dev->header_ops = &eth_header_ops;
    dev->addr_len = ETH_ALEN;
    dev->hard_header_len = ETH_HLEN;
    dev->type = ARPHRD_ETHER;
    static const u8 own[6] = {0x02, 0, 0, 0, 0, 0x01};
    memcpy(dev->dev_addr, own, 6);
    packet_dev = dev;
  }
  ~eth_dev() {
    if (!dev) return;
    test_netdev_sent_free(dev);
    test_netdev_destroy(dev);
  }
};

// A packet with a network header and `tag` as its first payload byte.
skbuff *packet(u8 tag) {
  skbuff *skb = alloc_skb(128, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  skb_reset_network_header(skb);
  *skb_put(skb, 20) = tag;
  skb->protocol = cpu_to_be16(0x0800);
  skb->destructor = count_free;
  skb->dev = packet_dev;
  return skb;
}

const u8 *key(u32 k) {
  static u32 buf[4];
  static int next;
  u32 *b = &buf[next++ & 3];
  memcpy(b, &k, 4);
  return (const u8 *)b;
}

}  // namespace

SELFTEST(neigh, queued_packets_go_out_with_the_cached_header) {
  eth_dev d;
  table_scope t;
  ASSERT_TRUE(d.dev);
  neighbour *n = neigh_create(t.tbl, key(0x0a000002), d.dev);
  ASSERT_TRUE(!IS_ERR(n));
  EXPECT_EQ(n->nud_state, NUD_NONE);
  for (u8 tag = 1; tag <= 3; tag++) EXPECT_EQ(n->output(n, packet(tag)), 0);
  EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
  EXPECT_EQ(skb_queue_len(&n->arp_queue), 3u);
  EXPECT_EQ(solicits, 1);
  test_netdev_priv *p = test_priv(d.dev);
  EXPECT_EQ(p->nsent, 0);

  EXPECT_EQ(neigh_update(n, mac_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
  EXPECT_EQ(n->nud_state, NUD_REACHABLE);
  EXPECT_EQ(n->output, &neigh_connected_output);
  EXPECT_EQ(skb_queue_len(&n->arp_queue), 0u);
  ASSERT_TRUE(p->nsent == 3);
  for (int i = 0; i < 3; i++) {
    const u8 *f = p->sent[i]->data;
    EXPECT_EQ(memcmp(f, mac_a, 6), 0);
    EXPECT_EQ(f[12] == 0x08 && f[13] == 0x00, true);
    EXPECT_EQ(f[14], i + 1);
  }
  // Connected output builds headers without the cache; the first packet
  // through the resolving output while the entry is stale fills it once.
  EXPECT_EQ(n->hh.hh_len, 0);
  EXPECT_EQ(n->output(n, packet(4)), 0);
  EXPECT_EQ(n->hh.hh_len, 0);
  EXPECT_EQ(neigh_update(n, mac_b, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE), 0);
  EXPECT_EQ(n->nud_state, NUD_STALE);
  EXPECT_EQ(n->output, &neigh_resolve_output);
  EXPECT_EQ(n->output(n, packet(5)), 0);
  EXPECT_EQ(n->nud_state, NUD_DELAY);
  EXPECT_EQ(p->nsent, 5);
  EXPECT_EQ(n->hh.hh_len, ETH_HLEN);
  const u8 *cached = n->hh.hh_data + HH_DATA_OFF(ETH_HLEN);
  EXPECT_EQ(memcmp(cached, mac_b, 6), 0);
  EXPECT_EQ(memcmp(cached + 6, d.dev->dev_addr, 6), 0);
  EXPECT_EQ(memcmp(p->sent[4]->data, mac_b, 6), 0);

  // A new address rewrites the cached header.
  EXPECT_EQ(neigh_update(n, mac_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
  EXPECT_EQ(memcmp(cached, mac_a, 6), 0);
  EXPECT_EQ(memcmp(n->ha, mac_a, 6), 0);
  neigh_release(n);
}

SELFTEST(neigh, update_rules) {
  eth_dev d;
  table_scope t;
  ASSERT_TRUE(d.dev);
  neighbour *n = neigh_create(t.tbl, key(0x0a000003), d.dev);
  ASSERT_TRUE(!IS_ERR(n));
  // No address for an entry without one.
  EXPECT_EQ(neigh_update(n, nullptr, NUD_REACHABLE, 0), -EINVAL);
  EXPECT_EQ(neigh_update(n, mac_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
  // A different address without override: nothing changes.
  EXPECT_EQ(neigh_update(n, mac_b, NUD_REACHABLE, 0), 0);
  EXPECT_EQ(memcmp(n->ha, mac_a, 6), 0);
  EXPECT_EQ(n->nud_state, NUD_REACHABLE);
  // Weak override: the old address stays and the entry turns stale.
  EXPECT_EQ(neigh_update(n, mac_b, NUD_REACHABLE, NEIGH_UPDATE_F_WEAK_OVERRIDE), 0);
  EXPECT_EQ(memcmp(n->ha, mac_a, 6), 0);
  EXPECT_EQ(n->nud_state, NUD_STALE);
  // The router flag follows the is-router flag when asked.
  EXPECT_EQ(neigh_update(n, mac_a, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER), 0);
  EXPECT_TRUE(n->flags & NTF_ROUTER);
  EXPECT_EQ(neigh_update(n, mac_a, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN), 0);
  EXPECT_EQ(neigh_update(n, mac_b, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), -EPERM);
  EXPECT_EQ(neigh_update(n, nullptr, NUD_FAILED, 0), -EPERM);
  EXPECT_EQ(neigh_update(n, mac_b, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE), 0);
  EXPECT_EQ(memcmp(n->ha, mac_b, 6), 0);
  neigh_release(n);
}

// A change of state reaches a routing-netlink listener of the neighbour
// group as one message; the message is built only when someone listens.
SELFTEST(neigh_netlink, state_changes_reach_listeners) {
  eth_dev d;
  table_scope t;
  ASSERT_TRUE(d.dev);
  neighbour *n = neigh_create(t.tbl, key(0x0a000004), d.dev);
  ASSERT_TRUE(!IS_ERR(n));
  {
    tc_nl_client l(0x7c121, 1u << (RTNLGRP_NEIGH - 1));
    ASSERT_TRUE(l.s);
    (void)l.drain();
    EXPECT_EQ(neigh_update(n, mac_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
    int len = l.recv(l.in, tc_nl_client::BUF);
    ASSERT_TRUE(len > 0);
    auto *h = (nlmsghdr *)l.in;
    EXPECT_EQ(h->nlmsg_type, RTM_NEWNEIGH);
    auto *nd = (ndmsg *)nlmsg_data(h);
    EXPECT_EQ(nd->ndm_state, NUD_REACHABLE);
    EXPECT_EQ(nd->ndm_ifindex, d.dev->ifindex);
    EXPECT_EQ(l.drain(), 0);
  }
  // With the listener gone the update still takes effect.
  EXPECT_EQ(neigh_update(n, mac_b, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
  EXPECT_EQ(memcmp(n->ha, mac_b, 6), 0);
  neigh_release(n);
}

SELFTEST(neigh, overflow_and_hash_growth) {
  eth_dev d;
  table_scope t;
  ASSERT_TRUE(d.dev);
  neighbour *held[20];
  int nheld = 0;
  EXPECT_EQ(t.tbl->nht->hash_shift, 3u);
  for (u32 i = 0; i < 17; i++) {
    held[nheld] = neigh_create(t.tbl, key(0x0b000000 + i), d.dev);
    ASSERT_TRUE(!IS_ERR(held[nheld]));
    nheld++;
    if (i == 7) EXPECT_EQ(t.tbl->nht->hash_shift, 3u);
    if (i == 8) EXPECT_EQ(t.tbl->nht->hash_shift, 4u);
    if (i == 15) EXPECT_EQ(t.tbl->nht->hash_shift, 4u);
  }
  EXPECT_EQ(t.tbl->nht->hash_shift, 5u);
  EXPECT_EQ(t.tbl->stats->hash_grows, 2u);
  // Every entry is still found after the moves.
  for (u32 i = 0; i < 17; i++) {
    neighbour *n = neigh_lookup(t.tbl, key(0x0b000000 + i), d.dev);
    EXPECT_EQ(n, held[i]);
    if (n) neigh_release(n);
  }

  // One below the hard limit goes in without collection; at the limit with
  // every entry held, creation fails.
  t.tbl->gc_thresh2 = t.tbl->gc_thresh3 = 18;
  held[nheld] = neigh_create(t.tbl, key(0x0c000001), d.dev);
  ASSERT_TRUE(!IS_ERR(held[nheld]));
  nheld++;
  EXPECT_EQ(t.tbl->stats->forced_gc_runs, 0u);
  u64 seq = log_seq_now();
  neighbour *n = neigh_create(t.tbl, key(0x0c000002), d.dev);
  EXPECT_EQ(PTR_ERR(n), -ENOBUFS);
  EXPECT_EQ(t.tbl->stats->forced_gc_runs, 1u);
  EXPECT_EQ(t.tbl->stats->table_fulls, 1u);
  EXPECT_EQ(logged_since(seq, "neighbour: test_cache: neighbor table overflow!"), 1);
  EXPECT_EQ(t.tbl->entries, 18);
  // Let one go: the next creation collects it and succeeds.
  neigh_release(held[--nheld]);
  n = neigh_create(t.tbl, key(0x0c000003), d.dev);
  EXPECT_TRUE(!IS_ERR(n));
  if (!IS_ERR(n)) neigh_release(n);
  EXPECT_EQ(t.tbl->stats->forced_gc_runs, 2u);
  while (nheld) neigh_release(held[--nheld]);
}

SELFTEST(neigh, unresolved_probes_then_fails) {
  eth_dev d;
  table_scope t;
  ASSERT_TRUE(d.dev);
  neighbour *n = neigh_create(t.tbl, key(0x0a000009), d.dev);
  ASSERT_TRUE(!IS_ERR(n));
  unsigned long t0 = jiffies;
  EXPECT_EQ(n->output(n, packet(1)), 0);
  EXPECT_EQ(n->output(n, packet(2)), 0);
  bool failed = selftest_idle_until([&] { return n->nud_state == NUD_FAILED; }, 500);
  local_irq_enable();
  EXPECT_TRUE(failed);
  ASSERT_TRUE(solicits == 3);
  for (int i = 0; i < 3; i++) {
    long at = (long)(solicit_at[i] - t0);
    EXPECT_TRUE(at >= i * 100 - 1 && at <= i * 100 + 2);
  }
  ASSERT_TRUE(reports == 2);
  long at = (long)(reported_at[0] - t0);
  EXPECT_TRUE(at >= 299 && at <= 302);
  EXPECT_EQ(reported[0]->data[0], 1);
  EXPECT_EQ(reported[1]->data[0], 2);
  EXPECT_EQ(t.tbl->stats->res_failed, 1u);
  // Using a failed entry starts resolution over.
  EXPECT_EQ(n->output(n, packet(3)), 0);
  EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
  EXPECT_EQ(skb_queue_len(&n->arp_queue), 1u);
  EXPECT_EQ(solicits, 4);
  neigh_release(n);
}

SELFTEST(neigh, queue_limit_replaces_the_pending_packet) {
  eth_dev d;
  table_scope t;
  ASSERT_TRUE(d.dev);
  NEIGH_VAR_SET(&t.tbl->parms, NEIGH_VAR_QUEUE_LEN_BYTES, 64);
  neighbour *n = neigh_create(t.tbl, key(0x0a00000a), d.dev);
  ASSERT_TRUE(!IS_ERR(n));
  for (u8 tag = 1; tag <= 3; tag++) EXPECT_EQ(n->output(n, packet(tag)), 0);
  EXPECT_EQ(skb_queue_len(&n->arp_queue), 1u);
  EXPECT_EQ(skb_peek(&n->arp_queue)->data[0], 3);
  EXPECT_EQ(t.tbl->stats->unres_discards, 2u);
  EXPECT_EQ(freed, 2);
  EXPECT_EQ(n->arp_queue_len_bytes, skb_peek(&n->arp_queue)->truesize);
  neigh_release(n);
}

namespace {

// A packet of `size` data bytes charged to sk, as its sends are.
skbuff *owned_packet(sock *sk, unsigned size, u8 tag) {
  skbuff *skb = sock_wmalloc(sk, size + 64, 1, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  skb_reset_network_header(skb);
  *skb_put(skb, size) = tag;
  skb->protocol = cpu_to_be16(0x0800);
  skb->dev = packet_dev;
  return skb;
}

neighbour *waiters[300];

}  // namespace

// A control socket answers every peer: its packets on incomplete entries
// leave its send buffer for the table's one total, the oldest dropped past
// it (by bytes for large packets, by slots for small ones). A resolved
// entry's packet leaves the total as it goes out, a flushed entry's with
// it; an entry's own limit still holds; a user socket's packets stay on
// that socket's buffer.
SELFTEST(neigh, control_packets_wait_on_one_total) {
  eth_dev d;
  table_scope t;
  ASSERT_TRUE(d.dev);
  sock *ctl = nullptr;
  ASSERT_TRUE(inet_ctl_sock_create(&ctl, AF_INET, SOCK_RAW, IPPROTO_ICMP, &init_net) == 0);
  socket *user = nullptr;
  if (sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &user)) {
    sock_release(ctl->sk_socket);
    ASSERT_TRUE(false);
  }
  neigh_wait_queue *q = t.tbl->waiting;
  const int idle = ctl->sk_wmem_alloc;
  test_netdev_priv *p = test_priv(d.dev);
  const struct {
    unsigned size;
    int packets;
  } cases[] = {{1400, 120}, {16, 300}};
  u32 key_base = 0x0a100000;
  for (auto c : cases) {
    u32 discards = t.tbl->stats->unres_discards;
    bool charged = false, over = false;
    for (int i = 0; i < c.packets; i++) {
      waiters[i] = neigh_create(t.tbl, key(key_base + (u32)i), d.dev);
      ASSERT_TRUE(!IS_ERR(waiters[i]));
      skbuff *skb = owned_packet(ctl, c.size, (u8)i);
      ASSERT_TRUE(skb);
      EXPECT_EQ(waiters[i]->output(waiters[i], skb), 0);
      charged |= ctl->sk_wmem_alloc != idle;
      over |= q->bytes > NEIGH_WAIT_BYTES || q->count >= NEIGH_WAIT_SLOTS;
    }
    key_base += 0x1000;
    EXPECT_FALSE(charged);
    EXPECT_FALSE(over);
    int kept = (int)q->count;
    EXPECT_TRUE(kept > 0 && kept < c.packets);
    EXPECT_EQ(t.tbl->stats->unres_discards - discards, (u32)(c.packets - kept));
    // The newest kept their packets.
    int misplaced = 0;
    u32 bytes = 0;
    for (int i = 0; i < c.packets; i++) {
      misplaced += skb_queue_len(&waiters[i]->arp_queue) != (i >= c.packets - kept ? 1u : 0u);
      bytes += waiters[i]->arp_queue_len_bytes;
    }
    EXPECT_EQ(misplaced, 0);
    EXPECT_EQ(bytes, q->bytes);

    int sent = p->nsent;
    neighbour *last = waiters[c.packets - 1];
    EXPECT_EQ(neigh_update(last, mac_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
    EXPECT_EQ(p->nsent, sent + 1);
    EXPECT_EQ((int)q->count, kept - 1);
    EXPECT_EQ(q->bytes, bytes - (u32)(p->nsent > sent ? p->sent[sent]->truesize : 0));
    test_netdev_sent_free(d.dev);
    EXPECT_EQ(neigh_ifdown(t.tbl, d.dev), 0);
    EXPECT_EQ(q->count, 0u);
    EXPECT_EQ(q->bytes, 0u);
    EXPECT_EQ(q->span, 0u);
    for (int i = 0; i < c.packets; i++) neigh_release(waiters[i]);
  }

  // An entry's own limit: one of these packets at a time.
  skbuff *probe = owned_packet(ctl, 1400, 0);
  ASSERT_TRUE(probe);
  NEIGH_VAR_SET(&t.tbl->parms, NEIGH_VAR_QUEUE_LEN_BYTES, (int)probe->truesize);
  kfree_skb(probe);
  neighbour *n = neigh_create(t.tbl, key(0x0a200001), d.dev);
  ASSERT_TRUE(!IS_ERR(n));
  for (u8 tag = 1; tag <= 3; tag++) EXPECT_EQ(n->output(n, owned_packet(ctl, 1400, tag)), 0);
  EXPECT_EQ(skb_queue_len(&n->arp_queue), 1u);
  EXPECT_EQ(skb_peek(&n->arp_queue)->data[0], 3);
  EXPECT_EQ(q->count, 1u);
  EXPECT_EQ(q->bytes, n->arp_queue_len_bytes);
  EXPECT_EQ(ctl->sk_wmem_alloc, idle);

  // A user socket's packet is that socket's to wait for.
  int user_idle = user->sk->sk_wmem_alloc;
  neighbour *m = neigh_create(t.tbl, key(0x0a200002), d.dev);
  ASSERT_TRUE(!IS_ERR(m));
  skbuff *skb = owned_packet(user->sk, 100, 9);
  ASSERT_TRUE(skb);
  u32 size = skb->truesize;
  EXPECT_EQ(m->output(m, skb), 0);
  EXPECT_EQ(user->sk->sk_wmem_alloc, user_idle + (int)size);
  EXPECT_EQ(q->count, 1u);
  EXPECT_EQ(neigh_ifdown(t.tbl, d.dev), 0);
  EXPECT_EQ(user->sk->sk_wmem_alloc, user_idle);
  EXPECT_EQ(q->count, 0u);
  neigh_release(n);
  neigh_release(m);
  sock_release(user);
  sock_release(ctl->sk_socket);
}

SELFTEST(neigh, timer_and_destruction_edges) {
  eth_dev d;
  table_scope t;
  ASSERT_TRUE(d.dev);
  neighbour *n = neigh_create(t.tbl, key(0x0a00000b), d.dev);
  ASSERT_TRUE(!IS_ERR(n));
  EXPECT_EQ(n->output(n, packet(1)), 0);
  EXPECT_TRUE(timer_pending(&n->timer));
  int refs = n->refcnt;
  // The entry leaves the timer states behind the timer's back: when it
  // fires it only drops its reference.
  {
    irq_save_guard g;
    n->nud_state = NUD_NOARP;
  }
  int probes = solicits;
  bool fired = selftest_idle_until([&] { return !timer_pending(&n->timer); }, 200);
  local_irq_enable();
  EXPECT_TRUE(fired);
  EXPECT_EQ(n->refcnt, refs - 1);
  EXPECT_EQ(solicits, probes);
  EXPECT_EQ(n->nud_state, NUD_NOARP);

  // The last reference of an entry still in the hash: a warning, and the
  // entry stays allocated.
  u64 seq = log_seq_now();
  __atomic_store_n(&n->refcnt, 1, __ATOMIC_RELAXED);
  neigh_release(n);
  EXPECT_EQ(logged_since(seq, "neighbour: Destroying alive neighbour"), 1);
  EXPECT_EQ(n->dead, 0);
  EXPECT_EQ(t.tbl->entries, 1);
  // Give the hash its reference back so the table's teardown retires it.
  __atomic_store_n(&n->refcnt, 1, __ATOMIC_RELAXED);
}

SELFTEST(neigh, xmit_through_the_link_table) {
  eth_dev d;
  table_scope t;
  ASSERT_TRUE(d.dev);
  test_netdev_priv *p = test_priv(d.dev);
  EXPECT_EQ(neigh_xmit(NEIGH_LINK_TABLE, d.dev, mac_b, packet(7)), 0);
  ASSERT_TRUE(p->nsent == 1);
  EXPECT_EQ(memcmp(p->sent[0]->data, mac_b, 6), 0);
  EXPECT_EQ(p->sent[0]->data[14], 7);
  EXPECT_EQ(neigh_xmit(4, d.dev, mac_b, packet(8)), -EAFNOSUPPORT);
  EXPECT_EQ(freed, 1);
  // The neighbour-discovery table refuses a device without IPv6 state,
  // which a device below the IPv6 minimum MTU loses.
  const unsigned mtu = d.dev->mtu;
  {
    rtnl_guard lock;
    EXPECT_EQ(dev_set_mtu(d.dev, 1000), 0);
  }
  EXPECT_TRUE(d.dev->ip6_ptr == nullptr);
  EXPECT_EQ(neigh_xmit(NEIGH_ND_TABLE, d.dev, key(1), packet(9)), -EINVAL);
  EXPECT_EQ(freed, 2);
  {
    rtnl_guard lock;
    EXPECT_EQ(dev_set_mtu(d.dev, (int)mtu), 0);
  }
  // Through the table: the entry is made and resolution starts.
  EXPECT_EQ(neigh_xmit(NEIGH_DN_TABLE, d.dev, key(0x0a00000c), packet(10)), 0);
  neighbour *n = neigh_lookup(t.tbl, key(0x0a00000c), d.dev);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
  EXPECT_EQ(skb_queue_len(&n->arp_queue), 1u);
  neigh_release(n);
}

SELFTEST(neigh, flush_and_periodic_collection) {
  eth_dev d;
  table_scope t;
  ASSERT_TRUE(d.dev);
  neighbour *kept = neigh_create(t.tbl, key(0x0a00000d), d.dev);
  ASSERT_TRUE(!IS_ERR(kept));
  EXPECT_EQ(neigh_update(kept, mac_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
  neighbour *n = __neigh_create(t.tbl, key(0x0a00000e), d.dev, false);
  ASSERT_TRUE(!IS_ERR(n));
  EXPECT_EQ(t.tbl->entries, 2);
  // A flush retires both; the held one is made harmless until let go.
  neigh_changeaddr(t.tbl, d.dev);
  EXPECT_EQ(t.tbl->entries, 1);
  EXPECT_EQ(kept->dead, 1);
  EXPECT_EQ(kept->nud_state, NUD_NOARP);
  int before = freed;
  EXPECT_EQ(kept->output(kept, packet(1)), -ENETDOWN);
  EXPECT_EQ(freed, before + 1);
  neigh_release(kept);
  EXPECT_EQ(t.tbl->entries, 0);

  // The collection runs every 15 s once started.
  unsigned runs = t.tbl->stats->periodic_gc_runs;
  ASSERT_TRUE(selftest_idle_until([&] { return t.tbl->stats->periodic_gc_runs > runs; }, 4600));
  unsigned long first = jiffies;
  runs = t.tbl->stats->periodic_gc_runs;
  bool again = selftest_idle_until([&] { return t.tbl->stats->periodic_gc_runs > runs; }, 1600);
  unsigned long second = jiffies;
  local_irq_enable();
  EXPECT_TRUE(again);
  // Timer slack lets the work run a few ticks late, never early.
  EXPECT_TRUE(second - first >= 1500 && second - first <= 1510);
}

SELFTEST(neigh, proxy_entries_and_queue) {
  eth_dev d1, d2;
  table_scope t;
  ASSERT_TRUE(d1.dev && d2.dev);
  {
    rtnl_guard g;
    EXPECT_TRUE(pneigh_lookup(t.tbl, &init_net, key(0x0a000064), nullptr, 1) != nullptr);
  }
  // A device-less entry answers on every device.
  EXPECT_TRUE(pneigh_lookup(t.tbl, &init_net, key(0x0a000064), d1.dev, 0) != nullptr);
  EXPECT_TRUE(pneigh_lookup(t.tbl, &init_net, key(0x0a000064), d2.dev, 0) != nullptr);
  EXPECT_EQ(pneigh_lookup(t.tbl, &init_net, key(0x0a000065), d2.dev, 0), (pneigh_entry *)nullptr);
  EXPECT_EQ(pneigh_remove(t.tbl, &init_net, key(0x0a000064), d1.dev), -ENOENT);
  EXPECT_EQ(pneigh_remove(t.tbl, &init_net, key(0x0a000064), nullptr), 0);
  EXPECT_EQ(pneigh_lookup(t.tbl, &init_net, key(0x0a000064), d1.dev, 0), (pneigh_entry *)nullptr);

  // 64 queued: a 65th is taken and a 66th dropped. The random delays may
  // make one due at once, so the timer is kept from running (bottom halves
  // off) until the queue is counted and purged.
  neigh_parms *p = &t.tbl->parms;
  NEIGH_VAR_SET(p, NEIGH_VAR_PROXY_DELAY, 10000);
  skbuff *burst[66];
  bool made = true;
  for (int i = 0; i < 66; i++) {
    burst[i] = packet((u8)i);
    if (burst[i]) burst[i]->dev = d1.dev;
    made = made && burst[i];
  }
  if (!made)
    for (skbuff *skb : burst) kfree_skb(skb);
  ASSERT_TRUE(made);
  {
    bh_guard bh;
    for (skbuff *skb : burst) pneigh_enqueue(t.tbl, p, skb);
    EXPECT_EQ(skb_queue_len(&t.tbl->proxy_queue), 65u);
    EXPECT_EQ(freed, 1);
    (void)neigh_ifdown(t.tbl, d1.dev);
  }
  EXPECT_EQ(skb_queue_len(&t.tbl->proxy_queue), 0u);
  EXPECT_EQ(freed, 66);
  EXPECT_EQ(proxied, 0);

  // A delay of 0 is served at the next timer run; a later packet never
  // postpones the timer set for an earlier one. Both are queued with the
  // timer kept from running, so a tick between them cannot serve the first
  // before the second is queued.
  freed = 0;
  skbuff *first = packet(1), *second = packet(2);
  if (!first || !second) {
    kfree_skb(first);
    kfree_skb(second);
  }
  ASSERT_TRUE(first && second);
  first->dev = d1.dev;
  second->dev = d2.dev;
  {
    bh_guard bh;
    NEIGH_VAR_SET(p, NEIGH_VAR_PROXY_DELAY, 0);
    unsigned long due = jiffies;
    pneigh_enqueue(t.tbl, p, first);
    NEIGH_VAR_SET(p, NEIGH_VAR_PROXY_DELAY, 10000);
    pneigh_enqueue(t.tbl, p, second);
    EXPECT_TRUE(time_before_eq(t.tbl->proxy_timer.expires, due + 1));
    // Its random delay may be 0 too; the steps below want it still queued.
    NEIGH_CB(second)->sched_next = due + 10000;
  }
  bool served = selftest_idle_until([&] { return proxied == 1; }, 10);
  local_irq_enable();
  ASSERT_TRUE(served);
  ASSERT_TRUE(skb_queue_len(&t.tbl->proxy_queue) == 1u);
  // The second one's device stops before it is due: freed, not handed on.
  {
    rtnl_guard g;
    (void)dev_close(d2.dev);
  }
  NEIGH_CB(skb_peek(&t.tbl->proxy_queue))->sched_next = jiffies;
  mod_timer(&t.tbl->proxy_timer, jiffies + 1);
  bool emptied = selftest_idle_until([&] { return skb_queue_empty(&t.tbl->proxy_queue); }, 10);
  local_irq_enable();
  ASSERT_TRUE(emptied);
  EXPECT_EQ(proxied, 1);
  EXPECT_EQ(freed, 2);
}

namespace {

// A neighbour request of the self-test family.
struct nd_msg {
  skbuff *skb;
  nlmsghdr *nlh;
  nd_msg(int type, u16 flags, int ifindex, u16 state, u8 ndflags = 0, u8 family = 12) {
    skb = alloc_skb(512, GFP_KERNEL);
    nlh = nlmsg_put(skb, 0, 1, type, 12, NLM_F_REQUEST | flags);
    u8 *h = (u8 *)nlmsg_data(nlh);
    memset(h, 0, 12);
    h[0] = family;
    memcpy(h + 4, &ifindex, 4);
    memcpy(h + 8, &state, 2);
    h[10] = ndflags;
  }
  ~nd_msg() { kfree_skb(skb); }
  nd_msg &attr(int type, const void *p, int len) {
    (void)nla_put(skb, type, len, p);
    return *this;
  }
  int send() {
    nlmsg_end(skb, nlh);
    rtnl_guard g;
    return rtnl_get_doit(0, nlh->nlmsg_type)(skb, nlh);
  }
};

// Runs one dump pass of `type` with the request's header bytes and
// attributes; the messages land in `out`.
struct dump_pass {
  skbuff *req, *out;
  netlink_dump_state cb = {};
  dump_pass(int type, const u8 *hdr, int hdrlen, u32 ifindex_filter = 0) {
    req = alloc_skb(128, GFP_KERNEL);
    nlmsghdr *rh = nlmsg_put(req, 0, 9, type, hdrlen, NLM_F_REQUEST | NLM_F_DUMP);
    memcpy(nlmsg_data(rh), hdr, (size_t)hdrlen);
    if (ifindex_filter) (void)nla_put_u32(req, 8, ifindex_filter);
    nlmsg_end(req, rh);
    cb.skb = req;
    cb.nlh = rh;
    out = alloc_skb(4096, GFP_KERNEL);
    rtnl_guard g;
    (void)rtnl_get_dumpit(0, type)(out, &cb);
  }
  ~dump_pass() {
    kfree_skb(out);
    kfree_skb(req);
  }
  // The n-th message, or null.
  nlmsghdr *msg(int n) {
    int rem = (int)out->len;
    for (nlmsghdr *h = (nlmsghdr *)out->data; nlmsg_ok(h, rem); h = nlmsg_next(h, &rem))
      if (n-- == 0) return h;
    return nullptr;
  }
};

u32 key_be(u32 v) { return v; }

}  // namespace

SELFTEST(neigh_netlink, add_delete_and_dumps) {
  eth_dev d;
  table_scope t;
  ASSERT_TRUE(d.dev);
  int ifx = d.dev->ifindex;
  u32 k = key_be(0x0a000101);
  u16 two = 7;
  EXPECT_EQ(nd_msg(RTM_NEWNEIGH, NLM_F_CREATE, ifx, NUD_REACHABLE, 0, 7).attr(1, &k, 4).send(), -EAFNOSUPPORT);
  EXPECT_EQ(nd_msg(RTM_NEWNEIGH, NLM_F_CREATE, ifx, NUD_REACHABLE).attr(1, &two, 2).send(), -EINVAL);
  EXPECT_EQ(nd_msg(RTM_NEWNEIGH, NLM_F_CREATE, ifx, NUD_REACHABLE).send(), -EINVAL);
  EXPECT_EQ(nd_msg(RTM_NEWNEIGH, NLM_F_CREATE, 0, NUD_REACHABLE).attr(1, &k, 4).send(), -EINVAL);
  EXPECT_EQ(nd_msg(RTM_NEWNEIGH, NLM_F_CREATE, 9999, NUD_REACHABLE).attr(1, &k, 4).send(), -ENODEV);
  EXPECT_EQ(nd_msg(RTM_NEWNEIGH, 0, ifx, NUD_REACHABLE).attr(1, &k, 4).attr(2, mac_a, 6).send(), -ENOENT);
  EXPECT_EQ(nd_msg(RTM_NEWNEIGH, NLM_F_CREATE, ifx, NUD_REACHABLE).attr(1, &k, 4).attr(2, mac_a, 3).send(), -EINVAL);
  EXPECT_EQ(nd_msg(RTM_NEWNEIGH, NLM_F_CREATE, ifx, NUD_REACHABLE).attr(1, &k, 4).attr(2, mac_a, 6).send(), 0);
  neighbour *n = neigh_lookup(t.tbl, &k, d.dev);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->nud_state, NUD_REACHABLE);
  // Existing: exclusive refuses; without replace the address stays.
  EXPECT_EQ(nd_msg(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL, ifx, NUD_REACHABLE).attr(1, &k, 4).attr(2, mac_b, 6).send(),
            -EEXIST);
  EXPECT_EQ(nd_msg(RTM_NEWNEIGH, NLM_F_CREATE, ifx, NUD_REACHABLE).attr(1, &k, 4).attr(2, mac_b, 6).send(), 0);
  EXPECT_EQ(memcmp(n->ha, mac_a, 6), 0);
  EXPECT_EQ(nd_msg(RTM_NEWNEIGH, NLM_F_REPLACE, ifx, NUD_REACHABLE).attr(1, &k, 4).attr(2, mac_b, 6).send(), 0);
  EXPECT_EQ(memcmp(n->ha, mac_b, 6), 0);

  // The entry in a dump: header, key, address, probes and cache information.
  const u8 all[12] = {12};
  {
    dump_pass p(RTM_GETNEIGH, all, 12);
    nlmsghdr *h = p.msg(0);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->nlmsg_type, RTM_NEWNEIGH);
    EXPECT_EQ(h->nlmsg_flags, NLM_F_MULTI);
    const u8 *nd = (const u8 *)nlmsg_data(h);
    EXPECT_EQ(nd[0], 12);
    int got_if;
    memcpy(&got_if, nd + 4, 4);
    EXPECT_EQ(got_if, ifx);
    u16 st;
    memcpy(&st, nd + 8, 2);
    EXPECT_EQ(st, NUD_REACHABLE);
    netlink_attr *a = nla_find(nlmsg_attrdata(h, 12), nlmsg_attrlen(h, 12), 2);
    EXPECT_TRUE(a && nla_len(a) == 6 && !memcmp(nla_data(a), mac_b, 6));
    EXPECT_TRUE(nla_find(nlmsg_attrdata(h, 12), nlmsg_attrlen(h, 12), 3) != nullptr);
    EXPECT_EQ(p.msg(1), (nlmsghdr *)nullptr);
  }
  // Filtered by device: the flag says so.
  {
    dump_pass p(RTM_GETNEIGH, all, 12, (u32)ifx);
    nlmsghdr *h = p.msg(0);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->nlmsg_flags, NLM_F_MULTI | 0x20);
    dump_pass q(RTM_GETNEIGH, all, 12, (u32)ifx + 100);
    EXPECT_EQ(q.msg(0), (nlmsghdr *)nullptr);
  }
  // Delete leaves a failed entry visible until collected.
  EXPECT_EQ(nd_msg(RTM_DELNEIGH, 0, ifx, 0).attr(1, &k, 4).send(), 0);
  EXPECT_EQ(n->nud_state, NUD_FAILED);
  {
    dump_pass p(RTM_GETNEIGH, all, 12);
    nlmsghdr *h = p.msg(0);
    ASSERT_TRUE(h);
    u16 st;
    memcpy(&st, (const u8 *)nlmsg_data(h) + 8, 2);
    EXPECT_EQ(st, NUD_FAILED);
    EXPECT_EQ(nla_find(nlmsg_attrdata(h, 12), nlmsg_attrlen(h, 12), 2), (netlink_attr *)nullptr);
  }
  neigh_release(n);
  u32 absent = 0x0a0001ff;
  EXPECT_EQ(nd_msg(RTM_DELNEIGH, 0, ifx, 0).attr(1, &absent, 4).send(), -ENOENT);

  // Proxy entries: added and listed on their own with flags 0x08.
  u32 pk = 0x0a000150;
  EXPECT_EQ(nd_msg(RTM_NEWNEIGH, NLM_F_CREATE, 0, 0, NTF_PROXY).attr(1, &pk, 4).send(), 0);
  const u8 proxy_only[12] = {12, 0, 0, 0, 0, 0, 0, 0, 0, 0, NTF_PROXY, 0};
  {
    dump_pass p(RTM_GETNEIGH, proxy_only, 12);
    nlmsghdr *h = p.msg(0);
    ASSERT_TRUE(h);
    const u8 *nd = (const u8 *)nlmsg_data(h);
    EXPECT_EQ(nd[10], NTF_PROXY);
    EXPECT_EQ(nd[11], 1);
    netlink_attr *a = nla_find(nlmsg_attrdata(h, 12), nlmsg_attrlen(h, 12), 1);
    EXPECT_TRUE(a && !memcmp(nla_data(a), &pk, 4));
    EXPECT_EQ(p.msg(1), (nlmsghdr *)nullptr);
  }
  EXPECT_EQ(nd_msg(RTM_DELNEIGH, 0, ifx, 0, NTF_PROXY).attr(1, &pk, 4).send(), -ENOENT);
  EXPECT_EQ(nd_msg(RTM_DELNEIGH, 0, 0, 0, NTF_PROXY).attr(1, &pk, 4).send(), 0);
}

SELFTEST(neigh_netlink, table_dump_and_change) {
  eth_dev d;
  table_scope t;
  ASSERT_TRUE(d.dev);
  const u8 fam[4] = {12};
  {
    dump_pass p(RTM_GETNEIGHTBL, fam, 4);
    nlmsghdr *h = p.msg(0);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->nlmsg_type, RTM_NEWNEIGHTBL);
    netlink_attr *name = nla_find(nlmsg_attrdata(h, 4), nlmsg_attrlen(h, 4), 1);
    EXPECT_TRUE(name && !strcmp((const char *)nla_data(name), "test_cache"));
    netlink_attr *parms = nla_find(nlmsg_attrdata(h, 4), nlmsg_attrlen(h, 4), 6);
    ASSERT_TRUE(parms);
    netlink_attr *ql = nla_find((netlink_attr *)nla_data(parms), nla_len(parms), 8);
    ASSERT_TRUE(ql);
    EXPECT_EQ(nla_get_u32(ql), 34u);
    netlink_attr *stats = nla_find(nlmsg_attrdata(h, 4), nlmsg_attrlen(h, 4), 7);
    EXPECT_TRUE(stats && nla_len(stats) == 88);
    netlink_attr *cfg = nla_find(nlmsg_attrdata(h, 4), nlmsg_attrlen(h, 4), 5);
    ASSERT_TRUE(cfg && nla_len(cfg) == 32);
    u32 mask;
    memcpy(&mask, (u8 *)nla_data(cfg) + 20, 4);
    EXPECT_EQ(mask, 7u);
  }
  // Change by name: stored and marked explicit.
  skbuff *skb = alloc_skb(256, GFP_KERNEL);
  nlmsghdr *nlh = nlmsg_put(skb, 0, 3, RTM_SETNEIGHTBL, 4, NLM_F_REQUEST);
  memset(nlmsg_data(nlh), 0, 4);
  (void)nla_put_string(skb, 1, "test_cache");
  (void)nla_put_u32(skb, 3, 700);
  netlink_attr *nest = nla_nest_start(skb, 6);
  (void)nla_put_u32(skb, 8, 10);
  (void)nla_put_u64(skb, 5, 2000);
  nla_nest_end(skb, nest);
  nlmsg_end(skb, nlh);
  {
    rtnl_guard g;
    EXPECT_EQ(rtnl_get_doit(0, RTM_SETNEIGHTBL)(skb, nlh), 0);
  }
  EXPECT_EQ(NEIGH_VAR(&t.tbl->parms, NEIGH_VAR_QUEUE_LEN_BYTES), 18980);
  EXPECT_EQ(NEIGH_VAR(&t.tbl->parms, NEIGH_VAR_RETRANS_TIME), 200);
  EXPECT_TRUE(t.tbl->parms.data_state & (1u << NEIGH_VAR_QUEUE_LEN_BYTES));
  EXPECT_TRUE(t.tbl->parms.data_state & (1u << NEIGH_VAR_RETRANS_TIME));
  EXPECT_FALSE(t.tbl->parms.data_state & (1u << NEIGH_VAR_PROXY_QLEN));
  EXPECT_EQ(t.tbl->gc_thresh2, 700);
  kfree_skb(skb);

  skb = alloc_skb(128, GFP_KERNEL);
  nlh = nlmsg_put(skb, 0, 4, RTM_SETNEIGHTBL, 4, NLM_F_REQUEST);
  memset(nlmsg_data(nlh), 0, 4);
  (void)nla_put_string(skb, 1, "no_such_cache");
  nlmsg_end(skb, nlh);
  {
    rtnl_guard g;
    EXPECT_EQ(rtnl_get_doit(0, RTM_SETNEIGHTBL)(skb, nlh), -ENOENT);
  }
  kfree_skb(skb);
}

// The cost of finding an entry that is there, in a table of 256.
SELFTEST(neigh_bench, lookup_hit) {
  eth_dev d;
  table_scope t;
  ASSERT_TRUE(d.dev);
  for (u32 i = 0; i < 256; i++) {
    u32 k = 0x0a010000 + i;
    ASSERT_TRUE(!IS_ERR(__neigh_create(t.tbl, &k, d.dev, false)));
  }
  // Every key once: the hash seed changes with each boot, so one key's
  // chain would make the figure vary.
  u32 keys[256];
  for (u32 i = 0; i < 256; i++) keys[i] = 0x0a010000 + i;
  constexpr u32 N = 256;
  u32 ticks;
  {
    // Lookups run with interrupts on; bottom halves stay off around the
    // loop as they are in the receive path that does them.
    bh_guard bh;
    selftest_bench_begin();
    u32 start = read_c0_count();
    for (u32 i = 0; i < N; i++) neigh_release(neigh_lookup(t.tbl, &keys[i], d.dev));
    ticks = read_c0_count() - start;
    selftest_bench_end();
  }
  // The release is part of every lookup's use; it is two instructions.
  u32 per = ticks * 2 / N;
  printk("neigh_lookup_hit %u instructions\n", per);
  EXPECT_TRUE(per > 0);
  EXPECT_EQ(t.tbl->stats->hits, N);
}

SELFTEST(neigh_sysctl, default_reaches_unset_devices) {
  if (neigh_tables[NEIGH_ARP_TABLE]) {
    __st->skip = "the IPv4 table holds its own directories";
    return;
  }
  eth_dev d1("ns%d"), d2("ns%d");
  // A family-2 table where the IPv4 one would be: only those families
  // have neighbour directories.
  table_scope t(NEIGH_ARP_TABLE, 2);
  ASSERT_TRUE(d1.dev && d2.dev);
  neigh_parms *p1 = neigh_parms_alloc(d1.dev, t.tbl), *p2 = neigh_parms_alloc(d2.dev, t.tbl);
  ASSERT_TRUE(p1 && p2);
  ASSERT_TRUE(neigh_sysctl_register(nullptr, &t.tbl->parms, nullptr) == 0);
  ASSERT_TRUE(neigh_sysctl_register(d1.dev, p1, nullptr) == 0);
  ASSERT_TRUE(neigh_sysctl_register(d2.dev, p2, nullptr) == 0);
  ASSERT_TRUE(procfs_mount_once() == 0);
  {
    kernel_buffers kb;
    char buf[40], path[64];
    snprintf(path, sizeof path, "/proc/sys/net/ipv4/neigh/%s/unres_qlen_bytes", d2.dev->name);
    EXPECT_EQ(put(path, "1000"), 4);
    EXPECT_EQ(put("/proc/sys/net/ipv4/neigh/default/unres_qlen", "10"), 2);
    EXPECT_STREQ(get("/proc/sys/net/ipv4/neigh/default/unres_qlen_bytes", buf, sizeof buf), "18980\n");
    EXPECT_STREQ(get("/proc/sys/net/ipv4/neigh/default/unres_qlen", buf, sizeof buf), "10\n");
    EXPECT_EQ(NEIGH_VAR(p1, NEIGH_VAR_QUEUE_LEN_BYTES), 18980);
    EXPECT_EQ(NEIGH_VAR(p2, NEIGH_VAR_QUEUE_LEN_BYTES), 1000);
    EXPECT_EQ(put("/proc/sys/net/ipv4/neigh/default/unres_qlen_bytes", "-1"), -EINVAL);
    EXPECT_EQ(put("/proc/sys/net/ipv4/neigh/default/base_reachable_time", "10"), 2);
    EXPECT_EQ(NEIGH_VAR(p1, NEIGH_VAR_BASE_REACHABLE_TIME), 1000);
    EXPECT_TRUE(t.tbl->parms.reachable_time >= 500 && t.tbl->parms.reachable_time < 1500);
    EXPECT_STREQ(get("/proc/sys/net/ipv4/neigh/default/base_reachable_time_ms", buf, sizeof buf), "10000\n");
    EXPECT_STREQ(get("/proc/sys/net/ipv4/neigh/default/retrans_time", buf, sizeof buf), "100\n");
    EXPECT_STREQ(get("/proc/sys/net/ipv4/neigh/default/gc_thresh3", buf, sizeof buf), "1024\n");
    snprintf(path, sizeof path, "/proc/sys/net/ipv4/neigh/%s/gc_thresh3", d1.dev->name);
    EXPECT_EQ(sys_open(U(path), O_RDONLY, 0), -ENOENT);
  }
  neigh_sysctl_unregister(p2);
  neigh_sysctl_unregister(p1);
  neigh_sysctl_unregister(&t.tbl->parms);
  neigh_parms_release(t.tbl, p2);
  neigh_parms_release(t.tbl, p1);
  rcu_barrier_sched();
}
