// Nexthop exceptions: per-destination knowledge on a shared nexthop (a
// path MTU from a fragmentation-needed report, a first hop from a
// redirect), each with its own cached routes; the PMTU and redirect
// operations that fill them; and the router's own redirects with their
// per-host back-off.
//
// One lock, bottom halves off, serialises every exception change on every
// nexthop; lookups walk the chains under RCU. A new exception kills the
// nexthop's cached entries so their users look again and find it.
#include <veska/bottom_half.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/icmp.h>
#include <veska/inet.h>
#include <veska/inet_sock.h>
#include <veska/inetdevice.h>
#include <veska/inetpeer.h>
#include <veska/ip.h>
#include <veska/ip_fib.h>
#include <veska/jiffies.h>
#include <veska/neighbour.h>
#include <veska/printk.h>
#include <veska/random.h>
#include <veska/rhashtable.h>
#include <veska/route.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/spinlock.h>

#include "route_internal.h"

namespace {

// Holders read chains and route slots with plain loads, since no one else can change them
// meanwhile. Nothing under it may sleep, which is why nh_exception_update allocates with
// GFP_ATOMIC.
DEFINE_SPINLOCK(fnhe_lock);
// Drawn on first use, never 0 once drawn.
u32 fnhe_hashrnd;

// Zero marks the secret as not yet drawn, so a zero draw is repeated. The value must not change
// once used: records are filed by it, and a second secret would make existing ones unfindable.
u32 fnhe_secret() {
  u32 s = __atomic_load_n(&fnhe_hashrnd, __ATOMIC_ACQUIRE);
  if (likely(s)) return s;
  u32 r;
  do r = get_random_int();
  while (!r);
  u32 expected = 0;
  if (__atomic_compare_exchange_n(&fnhe_hashrnd, &expected, r, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return r;
  // Another CPU stored its secret first. The failed exchange left that value in expected, so both
  // callers hash alike.
  return expected;
}

// Empties the slot before queueing the free, so no new reader can pick the route up, while readers
// that already hold the pointer keep it valid until the grace period ends.
void free_route_slot(ip_dst **slot) {
  ip_dst *rt = *slot;
  if (!rt) return;
  rcu_assign_pointer(*slot, (ip_dst *)nullptr);
  call_rcu(&rt->dst.rcu_head, ip_route_free_deferred);
}

// time_before compares by signed difference, so the order survives a wrap of jiffies. The chain
// must not be empty, or the result is null; the caller asks only when the chain is over its limit.
nh_exception *oldest_in_chain(nh_exception *chain) {
  nh_exception *oldest = chain;
  for (nh_exception *f = chain; f; f = f->next)
    if (time_before(f->stamp, oldest->stamp)) oldest = f;
  return oldest;
}

// Only marks the route. It stays in its slot and is not freed here; holders notice the mark when
// they next check the route.
void kill_route(ip_dst *rt) {
  if (rt) rt->dst.obsolete = DST_OBSOLETE_KILL;
}

}  // namespace

u32 nh_exception_hash(be32 daddr) {
  u32 w = daddr.raw;
  u32 hval = rhashtable_hash_words(&w, 1, fnhe_secret());
  // The multiplication pushes the mixing into the high bits, so the index is taken from the top.
  // It is always below 1 << NH_EXCEPTION_HASH_SHIFT.
  return (hval * 0x9e370001u) >> (32 - NH_EXCEPTION_HASH_SHIFT);
}

// The caller must hold the RCU read side for as long as it uses the result, because
// nh_exception_delete frees records after a grace period. A record may also be recycled for
// another destination meanwhile, which nh_exception_bind checks for again under the lock.
nh_exception *nh_exception_find(fib_nexthop *nh, be32 daddr) {
  nh_exception_bucket *table = rcu_dereference(nh->nh_exceptions);
  if (!table) return nullptr;
  for (nh_exception *f = rcu_dereference(table[nh_exception_hash(daddr)].chain); f; f = rcu_dereference(f->next))
    if (f->daddr == daddr) return f;
  return nullptr;
}

// Copies the MTU and expiry even when they are zero, which clears older values in the route. A
// zero gateway means none was learned, so the route keeps the one it has.
void nh_exception_fill_route(ip_dst *rt, nh_exception *fnhe) {
  rt->pmtu = fnhe->pmtu;
  rt->dst.expires = fnhe->expires;
  if (fnhe->gateway.raw) {
    rt->flags |= RTCF_REDIRECTED;
    rt->gateway = fnhe->gateway;
    rt->uses_gateway = 1;
  }
}

void nh_exception_flush_routes(nh_exception *fnhe) {
  free_route_slot(&fnhe->input_route);
  free_route_slot(&fnhe->output_route);
}

// Learns or refreshes what is known about daddr on this nexthop. A zero gw or pmtu means no news:
// on an existing record, a redirect leaves the MTU and its expiry alone, and an MTU report leaves
// the gateway alone. If an allocation fails, nothing is recorded and the caller is not told.
void nh_exception_update(fib_nexthop *nh, be32 daddr, be32 gw, u32 pmtu, unsigned long expires) {
  bh_guard bh;
  spin_lock_guard g(&fnhe_lock);
  nh_exception_bucket *table = nh->nh_exceptions;
  if (!table) {
    table = (nh_exception_bucket *)kzalloc(NH_EXCEPTION_HASH_SIZE * sizeof(*table), GFP_ATOMIC);
    if (!table) return;
    // Published only after kzalloc has zeroed it, so a lookup without the lock sees either no
    // table or one with empty chains.
    rcu_assign_pointer(nh->nh_exceptions, table);
  }
  nh_exception_bucket *hb = &table[nh_exception_hash(daddr)];
  int depth = 0;
  nh_exception *fnhe;
  for (fnhe = hb->chain; fnhe; fnhe = fnhe->next) {
    if (fnhe->daddr == daddr) break;
    depth++;
  }
  if (fnhe) {
    if (gw.raw) fnhe->gateway = gw;
    if (pmtu) {
      fnhe->pmtu = pmtu;
      // Zero in expires means no expiry, so a computed deadline that happens to be zero is stored
      // as 1.
      fnhe->expires = expires ? expires : 1;
    }
    // Routes already cached in the record are rewritten in place, so their users see the new
    // values without another lookup.
    if (fnhe->input_route) nh_exception_fill_route(fnhe->input_route, fnhe);
    if (fnhe->output_route) nh_exception_fill_route(fnhe->output_route, fnhe);
  } else {
    // With no match, depth is the length of the chain. If the limit were 5, a chain of five would
    // still grow to six, and the next new destination would take over the oldest of those six. A
    // chain therefore never holds more than the limit plus one.
    bool reuse = depth > NH_EXCEPTION_RECLAIM_DEPTH;
    if (reuse) {
      // An overlong chain recycles its least recently used record.
      fnhe = oldest_in_chain(hb->chain);
      // The cached routes belong to the old destination and must go before the record is given a
      // new one.
      nh_exception_flush_routes(fnhe);
    } else {
      fnhe = (nh_exception *)kzalloc(sizeof(*fnhe), GFP_ATOMIC);
      if (!fnhe) return;
    }
    fnhe->generation = ip_exception_generation(&init_net);
    fnhe->daddr = daddr;
    fnhe->gateway = gw;
    fnhe->pmtu = pmtu;
    fnhe->expires = expires;
    // A recycled record is already linked in this chain; linking it again would make the chain
    // loop. A fresh one is filled in first and published last, so lookups never meet it half
    // written.
    if (!reuse) {
      fnhe->next = hb->chain;
      rcu_assign_pointer(hb->chain, fnhe);
    }
    kill_route(nh->nh_rth_input);
    kill_route(nh->nh_pcpu_rth_output);
  }
  // Set on refresh as well as on creation, and by nh_exception_bind on use, so the oldest stamp
  // marks the record least recently needed.
  fnhe->stamp = jiffies;
}

void nh_exception_delete(fib_nexthop *nh, be32 daddr) {
  bh_guard bh;
  spin_lock_guard g(&fnhe_lock);
  nh_exception_bucket *table = nh->nh_exceptions;
  if (!table) return;
  nh_exception **pp = &table[nh_exception_hash(daddr)].chain;
  // pp is the link that points at f, either the chain head or the previous record's next, so
  // unlinking needs no special case for the first record.
  for (nh_exception *f = *pp; f; pp = &f->next, f = *pp) {
    if (f->daddr != daddr) continue;
    rcu_assign_pointer(*pp, f->next);
    nh_exception_flush_routes(f);
    // A lookup may be standing on f. Its next pointer is left intact and its memory kept for a
    // grace period, so that walk can finish.
    kfree_rcu(f, rcu);
    return;
  }
}

// Fills rt from the exception and tries to cache it there. True means the record's slot now holds
// rt; false means it does not, though rt may still have been filled in, as happens for a
// DST_NOCACHE route.
bool nh_exception_bind(ip_dst *rt, nh_exception *fnhe, be32 daddr) {
  bool ret = false;
  bh_guard bh;
  spin_lock_guard g(&fnhe_lock);
  // The caller found the record without the lock, so it may since have been recycled for another
  // destination. Without this check rt would take that destination's MTU and gateway.
  if (daddr == fnhe->daddr) {
    ip_dst **slot = rt->is_input ? &fnhe->input_route : &fnhe->output_route;
    ip_dst *orig = *slot;
    int genid = ip_exception_generation(&init_net);
    if (fnhe->generation != genid) {
      // A flush since it was learned: what it knew no longer holds.
      fnhe->generation = genid;
      fnhe->gateway = be32{0};
      fnhe->pmtu = 0;
      fnhe->expires = 0;
      nh_exception_flush_routes(fnhe);
      // The flush has already queued the old route for freeing; keeping orig would queue it a
      // second time below.
      orig = nullptr;
    }
    nh_exception_fill_route(rt, fnhe);
    // No gateway means the destination is on the link, so it is its own next hop.
    if (!rt->gateway.raw) rt->gateway = daddr;
    if (!(rt->dst.flags & DST_NOCACHE)) {
      rcu_assign_pointer(*slot, rt);
      if (orig) call_rcu(&orig->dst.rcu_head, ip_route_free_deferred);
      ret = true;
    }
    fnhe->stamp = jiffies;
  }
  return ret;
}

// Takes no lock and frees the records and table at once, without a grace period, so the caller
// must ensure that no lookup or update can still reach this nexthop's table.
void nh_exception_free_table(fib_nexthop *nh) {
  nh_exception_bucket *table = nh->nh_exceptions;
  if (!table) return;
  nh->nh_exceptions = nullptr;
  for (unsigned i = 0; i < NH_EXCEPTION_HASH_SIZE; i++) {
    nh_exception *f = table[i].chain;
    while (f) {
      nh_exception *next = f->next;
      nh_exception_flush_routes(f);
      kfree(f);
      f = next;
    }
  }
  kfree(table);
}

// ---------------------------------------------------------------------------
// Flow keys from packets and sockets.

namespace {

u8 sock_conn_tos(const sock *sk) {
  return (u8)(RT_TOS(inet_sk(sk)->tos) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
}
u8 sock_flow_proto(const sock *sk) { return inet_sk(sk)->hdrincl ? IPPROTO_RAW : (u8)sk->sk_protocol; }

void init_output_flow(flow4 *fl4, int oif, u32 mark, u8 tos, u8 proto, u8 flags, be32 daddr, be32 saddr) {
  *fl4 = flow4{};
  fl4->flowi4_oif = oif;
  fl4->flowi4_iif = LOOPBACK_IFINDEX;
  fl4->flowi4_mark = mark;
  fl4->flowi4_tos = tos;
  fl4->flowi4_scope = RT_SCOPE_UNIVERSE;
  fl4->flowi4_proto = proto;
  fl4->flowi4_flags = flags;
  fl4->daddr = daddr;
  fl4->saddr = saddr;
}

// A reply takes the mark of what it answers when the namespace says so.
u32 reply_mark(const net_namespace *net, u32 mark) { return net->ipv4.sysctl_fwmark_reflect ? mark : 0; }

}  // namespace

// With a socket, its own device, mark, TOS and protocol replace the arguments, so callers that
// have one can pass zeros. The addresses are taken from iph as they stand, so iph must be a header
// in the sending direction, such as the one quoted in an ICMP error.
void ip_route_flow_from_header(flow4 *fl4, const sock *sk, const iphdr *iph, int oif, u8 tos, u8 prot, u32 mark) {
  if (sk) {
    oif = sk->sk_bound_dev_if;
    mark = sk->sk_mark;
    tos = sock_conn_tos(sk);
    prot = sock_flow_proto(sk);
  }
  init_output_flow(fl4, oif, mark, tos, prot, 0, iph->daddr, iph->saddr);
}

void ip_route_flow_from_packet(flow4 *fl4, const sock *sk, const skbuff *skb) {
  const iphdr *iph = ip_hdr(skb);
  ip_route_flow_from_header(fl4, sk, iph, skb->dev->ifindex, RT_TOS(iph->tos), iph->protocol, skb->mark);
}

void ip_route_flow_from_socket(flow4 *fl4, const sock *sk) {
  const inet_sock *inet = inet_sk(sk);
  be32 daddr = sk->sk_daddr;
  rcu_read_guard rcu;
  const ip_options_info *opt = rcu_dereference(inet->inet_opt);
  // Under a source route packets first go to the option's first hop, so the route in use is the
  // one to that address and not to the peer.
  if (opt && opt->srr) daddr = opt->faddr;
  u8 flags = (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0;
  init_output_flow(fl4, sk->sk_bound_dev_if, sk->sk_mark, sock_conn_tos(sk), sock_flow_proto(sk), flags, daddr,
                   inet->inet_saddr);
}

// ---------------------------------------------------------------------------
// Path MTU.

void ip_route_apply_pmtu(ip_dst *rt, flow4 *fl4, u32 mtu) {
  dst_entry *dst = &rt->dst;
  // Metrics are numbered from 1 but stored from 0, hence the minus one. A locked MTU is never
  // overridden by a report.
  if (dst_metrics_ptr(dst)[RTAX_LOCK - 1] & (1u << RTAX_MTU)) return;
  // The path MTU only shrinks.
  if (ip_route_mtu(dst) < mtu) return;
  // A report below the floor is raised to it. With a floor of 552, a report of 300 is recorded as
  // 552.
  if (mtu < (u32)ip_rt_min_pmtu) mtu = (u32)ip_rt_min_pmtu;
  // Repeats of a known MTU are ignored during the first half of its life, which spares the lookup
  // and the lock. With a lifetime of 600 seconds, a repeat after 200 changes nothing, while one
  // after 400 renews the full 600.
  if (rt->pmtu == mtu && time_before(jiffies, dst->expires - (unsigned long)ip_rt_mtu_expires / 2)) return;
  rcu_read_guard rcu;
  fib_result res = {};
  if (ip_route_fib_lookup(&init_net, fl4, &res) == 0 && res.fi)
    nh_exception_update(fib_result_nexthop(&res), fl4->daddr, be32{0}, mtu, jiffies + (unsigned long)ip_rt_mtu_expires);
}

void ipv4_update_pmtu(skbuff *skb, net_namespace *net, u32 mtu, int oif, u32 mark, u8 protocol, int flow_flags) {
  const iphdr *iph = (const iphdr *)skb->data;
  if (!mark) mark = reply_mark(net, skb->mark);
  flow4 fl4;
  ip_route_flow_from_header(&fl4, nullptr, iph, oif, RT_TOS(iph->tos), protocol, mark);
  // The helper sets the flags to zero, so the caller's flags go in afterwards and before the
  // lookup.
  fl4.flowi4_flags = (u8)flow_flags;
  ip_dst *rt = __ip_route_output_key_hash(net, &fl4, -1);
  if (IS_ERR(rt)) return;
  ip_route_apply_pmtu(rt, &fl4, mtu);
  dst_release(&rt->dst);
}

void ip_route_update_pmtu_op(dst_entry *dst, sock *sk, skbuff *skb, u32 mtu) {
  flow4 fl4;
  if (skb)
    ip_route_flow_from_packet(&fl4, sk, skb);
  else
    ip_route_flow_from_socket(&fl4, sk);
  ip_route_apply_pmtu(dst_to_ip_dst(dst), &fl4, mtu);
}

namespace {

// Records the MTU on the nexthop through a route looked up for the purpose, and leaves the
// socket's cached route untouched.
void sk_update_pmtu_unowned(skbuff *skb, sock *sk, u32 mtu) {
  const iphdr *iph = (const iphdr *)skb->data;
  flow4 fl4;
  ip_route_flow_from_header(&fl4, sk, iph, 0, 0, 0, 0);
  if (!fl4.flowi4_mark) fl4.flowi4_mark = reply_mark(&init_net, skb->mark);
  ip_dst *rt = __ip_route_output_key_hash(&init_net, &fl4, -1);
  if (IS_ERR(rt)) return;
  ip_route_apply_pmtu(rt, &fl4, mtu);
  dst_release(&rt->dst);
}

// The socket's cached route with a count, unless it is already going.
dst_entry *sk_route_get(sock *sk) {
  dst_entry *dst = sk->sk_dst_cache;
  if (!dst) return nullptr;
  // A count of zero means the route is being freed and must not be revived. A failed exchange
  // reloads c, so the zero test is repeated on the current value.
  int c = __atomic_load_n(&dst->__refcnt, __ATOMIC_RELAXED);
  do {
    if (!c) return nullptr;
  } while (!__atomic_compare_exchange_n(&dst->__refcnt, &c, c + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
  return dst;
}

// Takes over the caller's count on dst and drops the one the cache held on the old route. The
// transmit queue choice is reset because it was made for the old route.
void sk_route_replace(sock *sk, dst_entry *dst) {
  dst_entry *old = sk->sk_dst_cache;
  sk->sk_tx_queue_mapping = -1;
  sk->sk_dst_cache = dst;
  dst_release(old);
}

}  // namespace

void ipv4_sk_update_pmtu(skbuff *skb, sock *sk, u32 mtu) {
  u8 pmtudisc = inet_sk(sk)->pmtudisc;
  if (pmtudisc == IP_PMTUDISC_INTERFACE || pmtudisc == IP_PMTUDISC_OMIT) return;
  bh_guard bh;
  spin_lock_guard g(&sk->sk_lock.slock);
  dst_entry *odst = sk_route_get(sk);
  // While a user context owns the socket, its cached route must not be swapped from here, so only
  // the nexthop learns the MTU. The same is done when there is no usable cached route.
  if (sock_owned_by_user(sk) || !odst) {
    sk_update_pmtu_unowned(skb, sk, mtu);
    dst_release(odst);
    return;
  }
  const iphdr *iph = (const iphdr *)skb->data;
  flow4 fl4;
  ip_route_flow_from_header(&fl4, sk, iph, 0, 0, 0, 0);
  ip_dst *rt = dst_to_ip_dst(odst);
  bool new_route = false;
  // The cached route is already stale, so the MTU is applied to a fresh one, which carries a count
  // of its own.
  if (odst->obsolete && !odst->ops->check(odst, 0)) {
    rt = ip_route_output_flow(&init_net, &fl4, sk);
    if (IS_ERR(rt)) {
      dst_release(odst);
      return;
    }
    new_route = true;
  }
  ip_route_apply_pmtu(dst_to_ip_dst(rt->dst.path), &fl4, mtu);
  // Learning the MTU made an exception and killed the route: take the
  // one that now carries it.
  if (rt->dst.obsolete && !rt->dst.ops->check(&rt->dst, 0)) {
    if (new_route) dst_release(&rt->dst);
    rt = ip_route_output_flow(&init_net, &fl4, sk);
    if (IS_ERR(rt)) {
      dst_release(odst);
      return;
    }
    new_route = true;
  }
  // The count on the new route passes to the socket. If the cached route stayed good, rt is odst
  // itself, and only the count taken at the start is dropped below.
  if (new_route) sk_route_replace(sk, &rt->dst);
  dst_release(odst);
}

// ---------------------------------------------------------------------------
// Redirects received.

namespace {

// Callers hold the RCU read side, which in_dev and the lookup result need. Here skb->data is the
// quoted header, the transport header is the redirect itself, and the outer IP source is the
// router that sent it.
void apply_redirect(ip_dst *rt, skbuff *skb, flow4 *fl4, bool kill) {
  const icmphdr *icmph = (const icmphdr *)skb_transport_header(skb);
  be32 new_gw = icmph->un.gateway;
  be32 old_gw = ip_hdr(skb)->saddr;
  net_device *dev = skb->dev;
  if ((icmph->code & 7) > ICMP_REDIR_HOSTTOS) return;
  // Only the first hop this route currently uses may redirect it.
  if (rt->gateway != old_gw) return;
  in_device *in_dev = __in_dev_get_rcu(dev);
  if (!in_dev) return;
  net_namespace *net = dev_net(dev);

  bool refuse = new_gw == old_gw || !in_dev_rx_redirects(in_dev) || ipv4_is_multicast(new_gw) ||
                ipv4_is_lbcast(new_gw) || ipv4_is_zeronet(new_gw);
  if (!refuse) {
    // Without shared media the new gateway must be on the same subnet as the old one and, with
    // secure redirects on, must pass the default gateway check. With shared media subnets say
    // nothing about reachability, so any unicast address will do.
    if (!in_dev_shared_media(in_dev)) {
      if (!inet_addr_on_link(in_dev, new_gw, old_gw))
        refuse = true;
      else if (in_dev_sec_redirects(in_dev) && fib_gateway_check_default(new_gw, dev))
        refuse = true;
    } else if (inet_addr_type(net, new_gw) != RTN_UNICAST) {
      refuse = true;
    }
  }
  if (refuse) {
    if (in_dev_log_martians(in_dev) && net_ratelimit()) {
      const iphdr *quoted = (const iphdr *)skb->data;
      be32 from = quoted->saddr, to = quoted->daddr;
      printk(KERN_INFO "IPv4: Redirect from %pI4 on %s about %pI4 ignored\n  Advised path = %pI4 -> %pI4\n",
             &old_gw, dev->name, &new_gw, &from, &to);
    }
    return;
  }

  neigh_table *tbl = neigh_tables[NEIGH_ARP_TABLE];
  if (!tbl) return;
  neighbour *n = neigh_lookup(tbl, &new_gw, rt->dst.dev);
  if (!n) n = __neigh_create(tbl, &new_gw, rt->dst.dev, true);
  if (IS_ERR_OR_NULL(n)) return;
  if (!(READ_ONCE(n->nud_state) & NUD_VALID)) {
    // Not yet resolved: only start resolving; the redirect is acted on
    // when the host sends another one.
    neigh_event_send(n, nullptr);
  } else {
    fib_result res = {};
    if (ip_route_fib_lookup(net, fl4, &res) == 0 && res.fi)
      nh_exception_update(fib_result_nexthop(&res), fl4->daddr, new_gw, 0, jiffies + (unsigned long)ip_rt_gc_timeout);
    // Set when rt is the route the caller is really using, so that its holder looks again and
    // finds the exception. The other callers pass a route looked up just for this and release it.
    if (kill) rt->dst.obsolete = DST_OBSOLETE_KILL;
    call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
  }
  // Balances the count from the lookup or the creation, on both branches.
  neigh_release(n);
}

}  // namespace

void ip_route_redirect_op(dst_entry *dst, sock *sk, skbuff *skb) {
  const iphdr *iph = (const iphdr *)skb->data;
  flow4 fl4;
  ip_route_flow_from_header(&fl4, sk, iph, skb->dev->ifindex, RT_TOS(iph->tos), iph->protocol, skb->mark);
  rcu_read_guard rcu;
  apply_redirect(dst_to_ip_dst(dst), skb, &fl4, true);
}

void ipv4_redirect(skbuff *skb, net_namespace *net, int oif, u32 mark, u8 protocol, int flow_flags) {
  const iphdr *iph = (const iphdr *)skb->data;
  flow4 fl4;
  ip_route_flow_from_header(&fl4, nullptr, iph, oif, RT_TOS(iph->tos), protocol, mark);
  fl4.flowi4_flags = (u8)flow_flags;
  ip_dst *rt = __ip_route_output_key_hash(net, &fl4, -1);
  if (IS_ERR(rt)) return;
  {
    rcu_read_guard rcu;
    apply_redirect(rt, skb, &fl4, false);
  }
  dst_release(&rt->dst);
}

void ipv4_sk_redirect(skbuff *skb, sock *sk) {
  const iphdr *iph = (const iphdr *)skb->data;
  flow4 fl4;
  ip_route_flow_from_header(&fl4, sk, iph, 0, 0, 0, 0);
  ip_dst *rt = __ip_route_output_key_hash(&init_net, &fl4, -1);
  if (IS_ERR(rt)) return;
  {
    rcu_read_guard rcu;
    apply_redirect(rt, skb, &fl4, false);
  }
  dst_release(&rt->dst);
}

// ---------------------------------------------------------------------------
// Advice from transports and links.

dst_entry *ip_route_negative_advice(dst_entry *dst) {
  if (!dst) return nullptr;
  ip_dst *rt = dst_to_ip_dst(dst);
  // Only positive values count as obsolete here; a negative one does not cause the route to be
  // given up.
  if (dst->obsolete > 0 || (rt->flags & RTCF_REDIRECTED) || dst->expires) {
    dst_release(dst);
    return nullptr;
  }
  return dst;
}

void ip_route_link_failure(skbuff *skb) {
  icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, be32{0});
  dst_entry *dst = skb_dst(skb);
  if (!dst) return;
  unsigned long now = jiffies;
  // Zero would mean no expiry at all, so it is replaced by 1.
  if (!now) now = 1;
  // The expiry is only ever brought forward. At time 100 a route due at 500 becomes due now, while
  // one due at 50 keeps its 50.
  if (!dst->expires || time_before(now, dst->expires)) dst->expires = now;
}

// ---------------------------------------------------------------------------
// Redirects sent.

void ip_route_send_redirect(skbuff *skb) {
  ip_dst *rt = skb_ip_dst(skb);
  bool log_martians;
  {
    rcu_read_guard rcu;
    in_device *in_dev = __in_dev_get_rcu(rt->dst.dev);
    if (!in_dev || !in_dev_tx_redirects(in_dev)) return;
    // Copied out because in_dev may not be used once the RCU read side ends.
    log_martians = in_dev_log_martians(in_dev);
  }
  net_namespace *net = dev_net(rt->dst.dev);
  const iphdr *iph = ip_hdr(skb);
  // For a destination on the link, the better first hop is the destination itself.
  be32 gw = rt->gateway.raw ? rt->gateway : iph->daddr;
  inet_peer *peer = inet_getpeer_v4(net->ipv4.peers, iph->saddr, 1);
  if (!peer) {
    // Without a peer record there is nowhere to keep the back-off, so the redirect goes out
    // without this per-host limit.
    icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, gw);
    return;
  }
  // A host that stayed quiet long enough gets a fresh start.
  if (time_after(jiffies, peer->rate_last + (unsigned long)ip_rt_redirect_silence)) peer->rate_tokens = 0;
  // rate_tokens counts the redirects sent since the last silence, and the wait doubles with each.
  // With a load of 20 ms, the first goes at once, the second after more than 40 ms and the third
  // after more than 80. At ip_rt_redirect_number sending stops.
  if (peer->rate_tokens >= (u32)ip_rt_redirect_number) {
    // It ignores us: every packet that would trigger one keeps the silence going.
    peer->rate_last = jiffies;
  } else if (peer->rate_tokens == 0 ||
             time_after(jiffies, peer->rate_last + ((unsigned long)ip_rt_redirect_load << peer->rate_tokens))) {
    icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, gw);
    peer->rate_last = jiffies;
    ++peer->rate_tokens;
    // The count equals the limit only just after the last permitted redirect, so the warning comes
    // at most once per round of back-off.
    if (log_martians && peer->rate_tokens == (u32)ip_rt_redirect_number && net_ratelimit()) {
      int iif = rt->input_ifindex ? rt->input_ifindex : skb->input_ifindex;
      be32 from = iph->saddr, to = iph->daddr;
      printk(KERN_WARNING "IPv4: host %pI4/if%d ignores redirects for %pI4 to %pI4\n", &from, iif, &to, &gw);
    }
  }
  inet_putpeer(peer);
}
