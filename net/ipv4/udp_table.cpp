// The UDP socket tables: binding to a given or chosen port, moving a socket
// when its bound address changes, unbinding, the receive lookup with its
// scoring and reuse-port spreading, and the /proc/net listing.
//
// Locking: a slot is "locked" by disabling bottom halves (one processor);
// binding locks the primary slot, then touches the secondary one. Readers
// walk without locks under RCU.
#include <veska/udp.h>
#include <veska/bitmap.h>
#include <veska/bottom_half.h>
#include <veska/inet_sock.h>
#include <veska/init.h>
#include <veska/jhash.h>
#include <veska/kernel.h>
#include <veska/kstrtox.h>
#include <veska/mm.h>
#include <veska/net_namespace.h>
#include <veska/once.h>
#include <veska/prandom.h>
#include <veska/printk.h>
#include <veska/proc_net.h>
#include <veska/random.h>
#include <veska/seq_file.h>
#include <veska/string.h>
#include <veska/sys.h>

struct udp_table udp_table;
unsigned long uhash_entries;


// "uhash_entries=": a fixed slot count for both UDP tables.
int set_uhash_entries(char *str) {
  if (!str) return 0;
  unsigned long n = simple_strtoul(str, nullptr, 0);
  if (n && n < UDP_HTABLE_SIZE_MIN) n = UDP_HTABLE_SIZE_MIN;
  uhash_entries = n;
  return 1;
}

namespace {

// A reference that is taken only while the socket is alive: a lookup may
// meet a record that was freed and reused, whose count is zero meanwhile.
bool sock_hold_not_zero(sock *sk) {
  int c = __atomic_load_n(&sk->sk_refcnt, __ATOMIC_RELAXED);
  while (c != 0)
    if (__atomic_compare_exchange_n(&sk->sk_refcnt, &c, c + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return true;
  return false;
}

udp_hash_slot *udp_hashslot(struct udp_table *t, unsigned num) { return &t->hash[num & t->mask]; }
udp_hash_slot *udp_hashslot2(struct udp_table *t, unsigned hash) { return &t->hash2[hash & t->mask]; }

sock *sk_of_node(hlist_nulls_node *n) { return container_of((hlist_node *)n, sock, sk_node); }
sock *sk_of_node2(hlist_nulls_node *n) { return container_of((list_head *)n, sock, sk_bind_node); }

bool reserved_port(net_namespace *net, int port) {
  const unsigned long *map = net->ipv4.sysctl_local_reserved_ports;
  return map && test_bit(port, map);
}

// The clash rule of binding; `port` 0 leaves the port out (automatic choice).
bool udp_clashes(const sock *sk, const sock *other, unsigned port,
                 bool (*saddr_comp)(const sock *sk1, const sock *sk2)) {
  if (other == sk) return false;
  if (port && other->sk_num != port) return false;
  if (other->sk_reuse && sk->sk_reuse) return false;
  if (other->sk_bound_dev_if && sk->sk_bound_dev_if && other->sk_bound_dev_if != sk->sk_bound_dev_if) return false;
  if (other->sk_reuseport && sk->sk_reuseport && sock_i_uid((sock *)other) == sock_i_uid((sock *)sk)) return false;
  return saddr_comp(sk, other);
}

bool udp_lib_lport_inuse(const sock *sk, unsigned port, udp_hash_slot *slot, unsigned long *bitmap, unsigned log,
                         bool (*saddr_comp)(const sock *sk1, const sock *sk2)) {
  for (hlist_nulls_node *n = slot->head.first; !is_a_nulls(n); n = n->next) {
    sock *o = sk_of_node(n);
    if (!udp_clashes(sk, o, bitmap ? 0 : port, saddr_comp)) continue;
    if (!bitmap) return true;
    __set_bit(o->sk_num >> log, bitmap);
  }
  return false;
}

bool udp_lib_lport_inuse2(const sock *sk, unsigned port, udp_hash_slot *slot2,
                          bool (*saddr_comp)(const sock *sk1, const sock *sk2)) {
  for (hlist_nulls_node *n = slot2->head.first; !is_a_nulls(n); n = n->next)
    if (udp_clashes(sk, sk_of_node2(n), port, saddr_comp)) return true;
  return false;
}

}  // namespace

u32 udp_reuseport_hash(const net_namespace *, be32 laddr, u16 lport, be32 raddr, be16 rport) {
  static u32 secret;
  static bool made;
  if (!made) {
    get_random_bytes(&secret, sizeof secret);
    made = true;
  }
  return jhash_3words(laddr.raw, raddr.raw, (u32)lport << 16 | (u32)be16_to_cpu(rport), secret);
}

u32 udp_flow_hashrnd() {
  static u32 rnd;
  static bool made;
  if (!made) {
    get_random_bytes(&rnd, sizeof rnd);
    made = true;
  }
  return rnd;
}

bool ipv4_bound_addresses_clash(const sock *sk1, const sock *sk2) {
  if (sk2->sk_ipv6only) return false;
  return !sk1->sk_rcv_saddr.raw || !sk2->sk_rcv_saddr.raw || sk1->sk_rcv_saddr == sk2->sk_rcv_saddr;
}

int udp_lib_get_port(sock *sk, unsigned short snum, bool (*saddr_comp)(const sock *sk1, const sock *sk2),
                     unsigned hash2_nulladdr) {
  struct udp_table *t = (struct udp_table *)sk->sk_prot->h;
  net_namespace *net = &init_net;
  udp_hash_slot *slot;

  if (!snum) {
    int low, high;
    inet_get_local_port_range(net, &low, &high);
    unsigned remaining = (unsigned)(high - low) + 1;
    u32 r = prandom_u32();
    u16 first = (u16)(low + (u16)(((u64)r * remaining) >> 32));
    u16 step = (u16)((r | 1) * (t->mask + 1));
    u16 last = (u16)(first + t->mask + 1);
    unsigned long bitmap[BITS_TO_LONGS(UDP_HTABLE_SIZE_MIN)];
    for (; first != last; first++) {
      slot = udp_hashslot(t, first);
      bitmap_zero(bitmap, UDP_HTABLE_SIZE_MIN);
      local_bh_disable();
      udp_lib_lport_inuse(sk, 0, slot, bitmap, t->log, saddr_comp);
      u16 p = first;
      do {
        if (low <= p && p <= high && !test_bit(p >> t->log, bitmap) && !reserved_port(net, p)) {
          snum = p;
          goto found;
        }
        p = (u16)(p + step);
      } while (p != first);
      local_bh_enable();
    }
    return 1;
  }

  slot = udp_hashslot(t, snum);
  local_bh_disable();
  if (slot->count > UDP_SECONDARY_THRESHOLD) {
    unsigned s2 = ((unsigned)udp_sk_hash_portaddr(sk) ^ snum) & t->mask;
    unsigned s0 = hash2_nulladdr & t->mask;
    udp_hash_slot *slot2 = &t->hash2[s2];
    if (slot->count < slot2->count) goto scan_primary;
    if (udp_lib_lport_inuse2(sk, snum, slot2, saddr_comp) ||
        (s0 != s2 && udp_lib_lport_inuse2(sk, snum, &t->hash2[s0], saddr_comp))) {
      local_bh_enable();
      return 1;
    }
    goto found;
  }
scan_primary:
  if (udp_lib_lport_inuse(sk, snum, slot, nullptr, 0, saddr_comp)) {
    local_bh_enable();
    return 1;
  }

found:
  sk->sk_num = snum;
  udp_sk_set_hash_port(sk, snum);
  udp_sk_set_hash_portaddr(sk, (u16)(udp_sk_hash_portaddr(sk) ^ snum));
  if (hlist_nulls_unhashed(udp_sk_node(sk))) {
    hlist_nulls_add_head_rcu(udp_sk_node(sk), &slot->head);
    slot->count++;
    sock_hold(sk);
    sock_prot_inuse_add(net, sk->sk_prot, 1);
    udp_hash_slot *slot2 = udp_hashslot2(t, udp_sk_hash_portaddr(sk));
    hlist_nulls_add_head_rcu(udp_sk_node2(sk), &slot2->head);
    slot2->count++;
  }
  local_bh_enable();
  return 0;
}

int udp_v4_get_port(sock *sk, unsigned short snum) {
  net_namespace *net = &init_net;
  unsigned hash2_nulladdr = udp4_portaddr_hash(net, be32{0}, snum);
  unsigned hash2_partial = udp4_portaddr_hash(net, sk->sk_rcv_saddr, 0);
  udp_sk_set_hash_portaddr(sk, hash2_partial);
  return udp_lib_get_port(sk, snum, ipv4_bound_addresses_clash, hash2_nulladdr);
}

void udp_lib_unhash(sock *sk) {
  if (hlist_nulls_unhashed(udp_sk_node(sk))) return;
  struct udp_table *t = (struct udp_table *)sk->sk_prot->h;
  udp_hash_slot *slot = udp_hashslot(t, udp_sk_hash_port(sk));
  udp_hash_slot *slot2 = udp_hashslot2(t, udp_sk_hash_portaddr(sk));
  bh_guard g;
  if (hlist_nulls_unhashed(udp_sk_node(sk))) return;
  hlist_nulls_del_init_rcu(udp_sk_node(sk));
  slot->count--;
  sk->sk_num = 0;
  sock_prot_inuse_add(&init_net, sk->sk_prot, -1);
  hlist_nulls_del_init_rcu(udp_sk_node2(sk));
  slot2->count--;
  // The table's reference: the caller still holds its own.
  __sock_put(sk);
}

void udp_lib_rehash(sock *sk, u16 newhash) {
  if (hlist_nulls_unhashed(udp_sk_node(sk))) {
    udp_sk_set_hash_portaddr(sk, newhash);
    return;
  }
  struct udp_table *t = (struct udp_table *)sk->sk_prot->h;
  udp_hash_slot *hslot2 = udp_hashslot2(t, udp_sk_hash_portaddr(sk));
  udp_hash_slot *nhslot2 = udp_hashslot2(t, newhash);
  udp_sk_set_hash_portaddr(sk, newhash);
  if (hslot2 == nhslot2) return;
  bh_guard g;
  hlist_nulls_del_init_rcu(udp_sk_node2(sk));
  hslot2->count--;
  hlist_nulls_add_head_rcu(udp_sk_node2(sk), &nhslot2->head);
  nhslot2->count++;
}

void udp_v4_rehash(sock *sk) {
  u16 h = (u16)udp4_portaddr_hash(&init_net, sk->sk_rcv_saddr, sk->sk_num);
  udp_lib_rehash(sk, h);
}

void udp_lib_hash(sock *) { BUG(); }

namespace {

// The score of a socket for a datagram, or -1 when it cannot take it. On
// a secondary chain the socket must be bound to exactly the searched
// address (which may be 0.0.0.0).
int compute_score(sock *sk, be32 saddr, be16 sport, be32 daddr, unsigned hnum, int dif, bool secondary) {
  if (sk->sk_num != hnum || sk->sk_ipv6only) return -1;
  if (secondary && sk->sk_rcv_saddr != daddr) return -1;
  int score = sk->sk_family == AF_INET ? 2 : 1;
  if (!secondary && sk->sk_rcv_saddr.raw) {
    if (sk->sk_rcv_saddr != daddr) return -1;
    score += 4;
  }
  if (sk->sk_daddr.raw) {
    if (sk->sk_daddr != saddr) return -1;
    score += 4;
  }
  if (sk->sk_dport.raw) {
    if (sk->sk_dport != sport) return -1;
    score += 4;
  }
  if (sk->sk_bound_dev_if) {
    if (sk->sk_bound_dev_if != dif) return -1;
    score += 4;
  }
  if (sk->sk_incoming_cpu == (int)smp_processor_id()) score++;
  return score;
}

// One scored walk of a chain, restarted when it was carried away or when
// the socket it chose changed before its reference was taken.
template <bool Secondary>
sock *udp_lookup_chain(net_namespace *net, be32 saddr, be16 sport, be32 daddr, unsigned hnum, int dif,
                       udp_hash_slot *slot, unsigned slot_nr) {
begin:
  sock *result = nullptr;
  int badness = 0;
  u32 hash = 0;
  int matches = 0;
  hlist_nulls_node *n;
  for (n = hlist_nulls_first_rcu(&slot->head); !is_a_nulls(n); n = hlist_nulls_next_rcu(n)) {
    sock *sk = Secondary ? sk_of_node2(n) : sk_of_node(n);
    int score = compute_score(sk, saddr, sport, daddr, hnum, dif, Secondary);
    if (score > badness) {
      result = sk;
      badness = score;
      if (sk->sk_reuseport) {
        hash = udp_reuseport_hash(net, daddr, (u16)hnum, saddr, sport);
        matches = 1;
      }
    } else if (score == badness && result && result->sk_reuseport && score > 0) {
      matches++;
      if ((((u64)hash * (u32)matches) >> 32) == 0) result = sk;
      hash = hash * 1664525u + 1013904223u;
    }
  }
  if (get_nulls_value(n) != slot_nr) goto begin;
  if (result) {
    if (!sock_hold_not_zero(result)) {
      result = nullptr;
    } else if (compute_score(result, saddr, sport, daddr, hnum, dif, Secondary) < badness) {
      sock_put(result);
      goto begin;
    }
  }
  return result;
}

}  // namespace

sock *__udp4_lib_lookup(net_namespace *net, be32 saddr, be16 sport, be32 daddr, be16 dport, int dif,
                        struct udp_table *t) {
  unsigned hnum = be16_to_cpu(dport);
  unsigned slot_nr = hnum & t->mask;
  udp_hash_slot *slot = &t->hash[slot_nr];
  rcu_read_guard g;
  if (slot->count > UDP_SECONDARY_THRESHOLD) {
    unsigned slot2 = udp4_portaddr_hash(net, daddr, hnum) & t->mask;
    udp_hash_slot *hs2 = &t->hash2[slot2];
    if (slot->count >= hs2->count) {
      sock *r = udp_lookup_chain<true>(net, saddr, sport, daddr, hnum, dif, hs2, slot2);
      if (r) return r;
      unsigned slot0 = udp4_portaddr_hash(net, be32{0}, hnum) & t->mask;
      hs2 = &t->hash2[slot0];
      if (slot->count >= hs2->count)
        return udp_lookup_chain<true>(net, saddr, sport, be32{0}, hnum, dif, hs2, slot0);
    }
  }
  return udp_lookup_chain<false>(net, saddr, sport, daddr, hnum, dif, slot, slot_nr);
}

sock *udp4_lib_lookup(net_namespace *net, be32 saddr, be16 sport, be32 daddr, be16 dport, int dif) {
  return __udp4_lib_lookup(net, saddr, sport, daddr, dport, dif, &udp_table);
}

void __init udp_table_init(struct udp_table *table, const char *name) {
  unsigned log = 0, mask = 0;
  table->hash = (udp_hash_slot *)large_hash_table_alloc(name, 2 * sizeof(udp_hash_slot), uhash_entries, 21, 0, &log,
                                                        &mask, UDP_HTABLE_SIZE_MIN, 64 * 1024);
  table->log = log;
  table->mask = mask;
  udp_hash_slot *const hash = table->hash, *const hash2 = hash + (mask + 1);
  table->hash2 = hash2;
  // The slots through local pointers: a store into a slot could otherwise
  // be taken to change the table record, which would be read again for
  // every slot.
  for (unsigned i = 0; i <= mask; i++) {
    INIT_HLIST_NULLS_HEAD(&hash[i].head, i);
    hash[i].count = 0;
    INIT_HLIST_NULLS_HEAD(&hash2[i].head, i);
    hash2[i].count = 0;
  }
}

// ---------------------------------------------------------------------------
// /proc/net/udp.

namespace {

constexpr int UDP_SEQ_NO_BUCKET = 65536;

udp_iter_state *udp_state(seq_file *seq) { return (udp_iter_state *)seq->private_; }

sock *udp_get_first(seq_file *seq, int start) {
  udp_iter_state *state = udp_state(seq);
  struct udp_table *t = state->udp_table;
  for (state->bucket = start; state->bucket <= (int)t->mask; ++state->bucket) {
    udp_hash_slot *slot = &t->hash[state->bucket];
    if (hlist_nulls_empty(&slot->head)) continue;
    local_bh_disable();
    for (hlist_nulls_node *n = slot->head.first; !is_a_nulls(n); n = n->next) {
      sock *sk = sk_of_node(n);
      if (sk->sk_family == state->family) return sk;
    }
    local_bh_enable();
  }
  return nullptr;
}

sock *udp_get_next(seq_file *seq, sock *sk) {
  udp_iter_state *state = udp_state(seq);
  for (hlist_nulls_node *n = udp_sk_node(sk)->next; !is_a_nulls(n); n = n->next) {
    sock *o = sk_of_node(n);
    if (o->sk_family == state->family) return o;
  }
  if (state->bucket <= (int)state->udp_table->mask) local_bh_enable();
  return udp_get_first(seq, state->bucket + 1);
}

sock *udp_get_idx(seq_file *seq, loff_t pos) {
  sock *sk = udp_get_first(seq, 0);
  if (sk)
    while (pos && (sk = udp_get_next(seq, sk)) != nullptr) --pos;
  return pos ? nullptr : sk;
}

void *udp_seq_start(seq_file *seq, loff_t *pos) {
  udp_state(seq)->bucket = UDP_SEQ_NO_BUCKET;
  return *pos ? udp_get_idx(seq, *pos - 1) : seq_header_token;
}

void *udp_seq_next(seq_file *seq, void *v, loff_t *pos) {
  sock *sk = v == seq_header_token ? udp_get_idx(seq, 0) : udp_get_next(seq, (sock *)v);
  ++*pos;
  return sk;
}

void udp_seq_stop(seq_file *seq, void *) {
  udp_iter_state *state = udp_state(seq);
  if (state->bucket <= (int)state->udp_table->mask) local_bh_enable();
}

}  // namespace

int udp4_seq_show(seq_file *seq, void *v) {
  seq_set_pad_width(seq, 127);
  if (v == seq_header_token) {
    seq_puts(seq,
             "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
             "pointer drops");
  } else {
    sock *sp = (sock *)v;
    int bucket = udp_state(seq)->bucket;
    be32 dest = sp->sk_daddr, src = sp->sk_rcv_saddr;
    u16 destp = be16_to_cpu(sp->sk_dport), srcp = sp->sk_num;
    seq_printf(seq, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %d", bucket,
               src.raw, srcp, dest.raw, destp, sp->sk_state, sk_wmem_alloc_get(sp), sk_rmem_alloc_get(sp), 0, 0ul,
               0, sock_i_uid(sp), 0, sock_i_ino(sp), __atomic_load_n(&sp->sk_refcnt, __ATOMIC_RELAXED), sp,
               __atomic_load_n(&sp->sk_drops, __ATOMIC_RELAXED));
  }
  seq_pad(seq, '\n');
  return 0;
}

constinit const file_operations udp_afinfo_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = udp_seq_open,
    .release = seq_release_net,
};

namespace {

udp_seq_afinfo udp4_seq_afinfo = {
    .name = "udp",
    .family = AF_INET,
    .udp_table = &udp_table,
    .seq_fops = &udp_afinfo_seq_fops,
    .seq_ops = {.show = udp4_seq_show},
};

int udp4_proc_init_net(net_namespace *net) { return udp_proc_register(net, &udp4_seq_afinfo); }
void udp4_proc_exit_net(net_namespace *net) { udp_proc_unregister(net, &udp4_seq_afinfo); }

pernet_ops udp4_net_ops = {
    .init = udp4_proc_init_net,
    .exit = udp4_proc_exit_net,
};

}  // namespace

int udp_seq_open(inode *ino, file *f) {
  udp_seq_afinfo *afinfo = (udp_seq_afinfo *)PDE_DATA(ino);
  int err = seq_open_net(ino, f, &afinfo->seq_ops, sizeof(udp_iter_state));
  if (err < 0) return err;
  udp_iter_state *s = udp_state((seq_file *)f->private_data);
  s->family = afinfo->family;
  s->udp_table = afinfo->udp_table;
  return 0;
}

int udp_proc_register(net_namespace *net, udp_seq_afinfo *afinfo) {
  afinfo->seq_ops.start = udp_seq_start;
  afinfo->seq_ops.next = udp_seq_next;
  afinfo->seq_ops.stop = udp_seq_stop;
  if (!proc_create_data(afinfo->name, 0444, net->proc_net, afinfo->seq_fops, afinfo)) return -ENOMEM;
  return 0;
}

void udp_proc_unregister(net_namespace *net, udp_seq_afinfo *afinfo) { remove_proc_entry(afinfo->name, net->proc_net); }

int __init udp4_proc_init() { return register_pernet_subsys(&udp4_net_ops); }
void udp4_proc_exit() { unregister_pernet_subsys(&udp4_net_ops); }
