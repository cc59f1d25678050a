// IPv6 entries into the shared TCP tables: the established hash of an
// IPv6 four-tuple, the lockless established and listener lookups, the
// four-tuple claim of connect(), and the connection-socket helpers of the
// IPv6 address-family table (bind conflicts, request and socket routes,
// path MTU, transmit, peer address).
//
// Lookups run under RCU without locks. Socket objects are freed only after
// a grace period and cleared for reuse without touching their chain link,
// so a walker may land on a reused object: every hit is checked again
// once its reference is held, and chain-end markers show a walk that was
// carried onto another chain.
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/dst.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/inet_connection_sock.h>
#include <veska/inet_hashtables.h>
#include <veska/inet_sock.h>
#include <veska/inet_timewait_sock.h>
#include <veska/ipv6.h>
#include <veska/ipv6_sock.h>
#include <veska/jhash.h>
#include <veska/list_nulls.h>
#include <veska/net_namespace.h>
#include <veska/once.h>
#include <veska/random.h>
#include <veska/rcupdate.h>
#include <veska/request_sock.h>
#include <veska/route.h>
#include <veska/secure_seq.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/tcp_ipv6.h>

namespace {

// Keys for the hash below, filled once on first use. Changing them later would leave hashed
// sockets on chains that no lookup computes any more.
u32 inet6_addr_secret, inet6_ehash_secret;

void inet6_hash_secrets_init() {
  get_random_bytes(&inet6_addr_secret, sizeof(inet6_addr_secret));
  get_random_bytes(&inet6_ehash_secret, sizeof(inet6_ehash_secret));
}

// Takes a reference unless the count has already dropped to 0, which marks an object on its way to
// being freed. A failed exchange reloads c, so the loop retries with the current count.
bool sk_hold_live(sock *sk) {
  int c = __atomic_load_n(&sk->sk_refcnt, __ATOMIC_RELAXED);
  while (c != 0)
    if (__atomic_compare_exchange_n(&sk->sk_refcnt, &c, c + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return true;
  return false;
}

// Addresses are named from an incoming packet's side: saddr is the socket's remote address and
// daddr its local one. A socket not bound to a device matches any dif. The full hash goes first as
// the cheapest way to reject.
bool inet6_match(const sock *sk, u32 hash, const in6_addr *saddr, const in6_addr *daddr, u32 ports, int dif) {
  return sk->sk_hash == hash && sk_port_pair(sk) == ports && sk->sk_family == AF_INET6 &&
         ipv6_addr_equal(sk_v6_dst(sk), saddr) && ipv6_addr_equal(sk_v6_rcv(sk), daddr) &&
         (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif);
}

// Returns -1 for no match, otherwise at least 1, with a point for each more specific property. A
// wildcard listener starts at 1, and one bound to both this address and this device starts at 3.
int inet6_listener_score(sock *sk, u16 hnum, const in6_addr *daddr, int dif) {
  if (sk->sk_num != hnum || sk->sk_family != AF_INET6) return -1;
  int score = 1;
  if (!ipv6_addr_any(sk_v6_rcv(sk))) {
    if (!ipv6_addr_equal(sk_v6_rcv(sk), daddr)) return -1;
    score++;
  }
  if (sk->sk_bound_dev_if) {
    if (sk->sk_bound_dev_if != dif) return -1;
    score++;
  }
  if (sk->sk_incoming_cpu == 0) score++;
  return score;
}

}  // namespace

u32 inet6_established_hash(net_namespace *net, const in6_addr *laddr, u16 lport, const in6_addr *faddr,
                           be16 fport) {
  DO_ONCE(inet6_hash_secrets_init);
  // The remote address goes in whole, its first two words folded by xor, while the local one
  // contributes just its last word. Different four-tuples can therefore share a hash, and
  // inet6_match has to compare everything.
  u32 fhash = jhash_3words(faddr->s6_addr32[0].raw ^ faddr->s6_addr32[1].raw, faddr->s6_addr32[2].raw,
                           faddr->s6_addr32[3].raw, inet6_addr_secret);
  // The ports share one word, both in host order: local 443 and remote 50000 give 0x01BBC350.
  return jhash_3words(laddr->s6_addr32[3].raw, fhash, ((u32)lport << 16) | be16_to_cpu(fport), inet6_ehash_secret);
}

// Must yield the value a lookup computes for the peer's packets, so the socket's own address and
// port go in as the local side. The namespace takes no part in the mix.
u32 inet6_sock_ehash(const sock *sk) {
  return inet6_established_hash(&init_net, sk_v6_rcv(sk), sk->sk_num, sk_v6_dst(sk), sk->sk_dport);
}

// The caller must be in an RCU read section. A socket that is returned carries a reference the
// caller has to drop.
sock *__inet6_lookup_established(net_namespace *net, inet_hashinfo *h, const in6_addr *saddr, be16 sport,
                                 const in6_addr *daddr, u16 hnum, int dif) {
  const u32 ports = inet_port_pair(sport, hnum);
  const u32 hash = inet6_established_hash(net, daddr, hnum, saddr, sport);
  const u32 slot = hash & h->ehash_mask;
  hlist_nulls_head *head = &h->ehash[slot];
  hlist_nulls_node *n;
begin:
  for (n = hlist_nulls_first_rcu(head); !is_a_nulls(n); n = hlist_nulls_next_rcu(n)) {
    sock *sk = sk_of_nulls_node(n);
    if (sk->sk_hash != hash) continue;
    if (!inet6_match(sk, hash, saddr, daddr, ports, dif)) continue;
    // The matching socket is being freed. The walk ends with no result, and inet6_lookup goes on
    // to the listeners.
    if (unlikely(!sk_hold_live(sk))) return nullptr;
    // Between the first match and the reference the object may have been freed and reused for
    // another connection. Once the reference is held its identity can be trusted, so a mismatch
    // now restarts the walk.
    if (unlikely(!inet6_match(sk, hash, saddr, daddr, ports, dif))) {
      sock_gen_put(sk);
      goto begin;
    }
    return sk;
  }
  // Each chain ends in a marker holding its slot number. Another number means that the walk
  // followed a reused object onto a different chain and may have skipped entries of this one.
  if (get_nulls_value(n) != slot) goto begin;
  return nullptr;
}

sock *inet6_lookup_listener(net_namespace *net, inet_hashinfo *h, const in6_addr *saddr, be16 sport,
                            const in6_addr *daddr, u16 hnum, int dif) {
  const u32 slot = inet_lhashfn(hnum);
  hlist_nulls_head *head = &h->listening_hash[slot];
  sock *result;
  int hiscore;
  hlist_nulls_node *n;
begin:
  result = nullptr;
  // Starting at 0 keeps out sockets scored -1, as real matches score at least 1.
  hiscore = 0;
  {
    u32 phash = 0, matches = 0;
    bool reuseport = false;
    for (n = hlist_nulls_first_rcu(head); !is_a_nulls(n); n = hlist_nulls_next_rcu(n)) {
      sock *sk = sk_of_nulls_node(n);
      int score = inet6_listener_score(sk, hnum, daddr, dif);
      if (score > hiscore) {
        result = sk;
        hiscore = score;
        reuseport = sk->sk_reuseport;
        if (reuseport) {
          phash = inet6_established_hash(net, daddr, hnum, saddr, sport);
          matches = 1;
        }
      } else if (score == hiscore && reuseport) {
        matches++;
        // Picks evenly among equal listeners in a single pass: the nth candidate replaces the
        // choice with probability 1/n. With matches 2 it wins if phash is below 0x80000000. Since
        // phash starts from the four-tuple, a flow finds the same listener while the chain is
        // unchanged.
        if ((u32)(((u64)phash * matches) >> 32) == 0) result = sk;
        phash = phash * 1664525u + 1013904223u;
      }
    }
  }
  // Listener markers are offset by a base, so a walk that strays onto an established chain is
  // noticed even when the slot numbers agree.
  if (get_nulls_value(n) != LISTENING_NULLS_BASE + slot) goto begin;
  if (result) {
    if (unlikely(!sk_hold_live(result))) return nullptr;
    // Same check as in the established lookup: if the socket now scores lower than when it was
    // chosen, it was reused or altered, and the search starts over.
    if (unlikely(inet6_listener_score(result, hnum, daddr, dif) < hiscore)) {
      sock_put(result);
      goto begin;
    }
  }
  return result;
}

sock *inet6_lookup(net_namespace *net, inet_hashinfo *h, const in6_addr *saddr, be16 sport, const in6_addr *daddr,
                   be16 dport, int dif) {
  bh_guard g;
  const u16 hnum = be16_to_cpu(dport);
  sock *sk = __inet6_lookup_established(net, h, saddr, sport, daddr, hnum, dif);
  // Established sockets come first, so a segment of an existing connection doesn't end up at the
  // listener on the same port.
  return sk ? sk : inet6_lookup_listener(net, h, saddr, sport, daddr, hnum, dif);
}

// ---------------------------------------------------------------------------
// connect()'s four-tuple.

int inet6_check_established(inet_timewait_death_row *death_row, sock *sk, u16 lport, inet_timewait_sock **twp) {
  inet_hashinfo *h = death_row->hashinfo;
  // Names follow the incoming packet again, so daddr is this socket's own address. Swapping them
  // would hash to a chain that lookups never search.
  const in6_addr *daddr = sk_v6_rcv(sk), *saddr = sk_v6_dst(sk);
  const int dif = sk->sk_bound_dev_if;
  const u32 ports = inet_port_pair(sk->sk_dport, lport);
  const u32 hash = inet6_established_hash(&init_net, daddr, lport, saddr, sk->sk_dport);
  hlist_nulls_head *head = &h->ehash[hash & h->ehash_mask];
  inet_timewait_sock *tw = nullptr;
  {
    bh_guard g;
    for (hlist_nulls_node *n = head->first; !is_a_nulls(n); n = n->next) {
      sock *sk2 = sk_of_nulls_node(n);
      if (!inet6_match(sk2, hash, saddr, daddr, ports, dif)) continue;
      if (sk2->sk_state == TCP_TIME_WAIT) {
        timewait_sock_ops *ops = sk2->sk_prot->twsk_prot;
        // A time-wait socket blocks the tuple unless its protocol agrees that the new connection
        // can take over. A live socket with the same tuple always blocks.
        if (ops && ops->twsk_unique && ops->twsk_unique(sk, sk2, twp)) {
          tw = inet_twsk(sk2);
          break;
        }
      }
      return -EADDRNOTAVAIL;
    }
    sk->sk_num = lport;
    inet_sk(sk)->inet_sport = cpu_to_be16(lport);
    // Port and hash must be in place before the socket is linked, because lockless readers compare
    // them as soon as they can see it.
    sk->sk_hash = hash;
    WARN_ON(!sk_nulls_unhashed(sk));
    hlist_nulls_add_head_rcu(sk_nulls_node(sk), head);
    // The new socket goes in at the head before the old one is unlinked, so a concurrent lookup
    // finds one of the two and never a gap. The put drops the reference the chain held.
    if (tw && !sk_nulls_unhashed(tw_to_sk(tw))) {
      hlist_nulls_del_init_rcu(sk_nulls_node(tw_to_sk(tw)));
      __sock_put(tw_to_sk(tw));
    }
    sock_prot_inuse_add(&init_net, sk->sk_prot, 1);
  }
  // With twp the caller receives the displaced time-wait socket, or null, and has to dispose of
  // it. Otherwise its timer is cancelled and it is released here, after the guarded block has
  // ended.
  if (twp)
    *twp = tw;
  else if (tw)
    inet_twsk_deschedule_put(tw);
  return 0;
}

int inet6_hash_connect(inet_timewait_death_row *death_row, sock *sk) {
  u32 port_offset = 0;
  // A socket already bound to a port needs no starting point for a search, so the offset stays 0.
  // Otherwise it is derived from the addresses and the remote port.
  if (!sk->sk_num)
    port_offset = secure_ipv6_port_ephemeral(sk_v6_rcv(sk)->s6_addr32, sk_v6_dst(sk)->s6_addr32, sk->sk_dport);
  return inet_hash_connect_port(death_row, sk, port_offset, inet6_check_established);
}

// ---------------------------------------------------------------------------
// Connection-socket helpers.

bool inet6_csk_bind_conflict(const sock *sk, const inet_bind_bucket *tb, bool relax) {
  const bool reuse = sk->sk_reuse, reuseport = sk->sk_reuseport;
  const u32 uid = sock_i_uid((sock *)sk);
  for (hlist_node *n = tb->owners.first; n; n = n->next) {
    sock *o = sk_of_bind_link(n);
    if (o == sk) continue;
    // Sockets bound to two different devices can share a port; if either one is unbound, the
    // addresses still have to be compared.
    if (sk->sk_bound_dev_if && o->sk_bound_dev_if && sk->sk_bound_dev_if != o->sk_bound_dev_if) continue;
    // Address reuse needs consent from both sides and an owner that isn't listening. Two sockets
    // with reuse but no port reuse therefore still conflict if the owner listens on an overlapping
    // address.
    if (!reuse || !o->sk_reuse || o->sk_state == TCP_LISTEN) {
      // Port reuse shares with a time-wait socket or one of the same user.
      if (!reuseport || !o->sk_reuseport || (o->sk_state != TCP_TIME_WAIT && sock_i_uid(o) != uid)) {
        if (ipv6_rcv_saddr_conflict(sk, o)) return true;
      }
    } else if (!relax && ipv6_rcv_saddr_conflict(sk, o)) {
      return true;
    }
  }
  return false;
}

dst_entry *inet6_csk_route_req(const sock *sk, flow6 *fl6, const request_sock *req, u8 proto) {
  const inet_request_sock *ireq = inet_rsk(req);
  const ipv6_sock_info *np = inet6_sk(sk);
  memset(fl6, 0, sizeof(*fl6));
  fl6->flowi6_proto = proto;
  memcpy(&fl6->daddr, req->req_common.sk_v6_daddr, 16);
  in6_addr final;
  in6_addr *final_p;
  {
    rcu_read_guard g;
    // With a routing header, the flow's destination becomes the first hop and the real one is kept
    // in final. final is declared outside the block because final_p may point to it after the read
    // section ends.
    final_p = fl6_update_dst(fl6, rcu_dereference(np->opt), &final);
  }
  memcpy(&fl6->saddr, req->req_common.sk_v6_rcv_saddr, 16);
  fl6->flowi6_oif = ireq->ir_iif;
  fl6->flowi6_mark = ireq->ir_mark;
  fl6->fl6_dport = ireq->ir_rmt_port;
  fl6->fl6_sport = cpu_to_be16(ireq->ir_num);
  dst_entry *dst = ip6_dst_lookup_flow(sk, fl6, final_p);
  // Lookup errors are reduced to null, so callers test for null and not with IS_ERR.
  return IS_ERR(dst) ? nullptr : dst;
}

namespace {

// Returns the cached route if it is still valid, otherwise looks one up and stores it on the
// socket. Failure comes back as an error pointer, not null.
dst_entry *inet6_csk_socket_route(sock *sk, flow6 *fl6) {
  inet_sock *inet = inet_sk(sk);
  ipv6_sock_info *np = inet6_sk(sk);
  memset(fl6, 0, sizeof(*fl6));
  fl6->flowi6_proto = sk->sk_protocol;
  fl6->daddr = *sk_v6_dst(sk);
  fl6->saddr = np->saddr;
  u32 label = be32_to_cpu(np->flow_label) & IPV6_FLOWLABEL_MASK;
  // The low two bits of tclass are the ECN field. Values 1 and 2 mean capable and set the bit in
  // the flow word; 0 means not capable, and 3 is a congestion mark.
  if ((np->tclass & 0x3) && (np->tclass & 0x3) != 0x3) label |= 0x00200000;  // ECN capable
  fl6->flowlabel = cpu_to_be32(label);
  fl6->flowi6_oif = sk->sk_bound_dev_if;
  fl6->flowi6_mark = sk->sk_mark;
  fl6->fl6_sport = inet->inet_sport;
  fl6->fl6_dport = inet->inet_dport;
  in6_addr final;
  in6_addr *final_p;
  {
    rcu_read_guard g;
    final_p = fl6_update_dst(fl6, rcu_dereference(np->opt), &final);
  }
  // The cache is tried after the flow has been filled in, because inet6_csk_xmit sends with that
  // flow even on a hit.
  dst_entry *dst = __sk_dst_check(sk, np->dst_cookie);
  if (dst) return dst;
  dst = ip6_dst_lookup_flow(sk, fl6, final_p);
  if (!IS_ERR(dst)) ip6_dst_store(sk, dst, nullptr, nullptr);
  return dst;
}

}  // namespace

dst_entry *inet6_csk_update_pmtu(sock *sk, u32 mtu) {
  flow6 fl6;
  dst_entry *dst = inet6_csk_socket_route(sk, &fl6);
  if (IS_ERR(dst)) return nullptr;
  if (dst->ops->update_pmtu) dst->ops->update_pmtu(dst, sk, nullptr, mtu);
  // Recording the new MTU can make the cached route obsolete, so the route is fetched again to
  // give the caller one that reflects the change.
  dst = inet6_csk_socket_route(sk, &fl6);
  return IS_ERR(dst) ? nullptr : dst;
}

// Consumes skb whether or not a route is found.
int inet6_csk_xmit(sock *sk, skbuff *skb, flowi *fl) {
  ipv6_sock_info *np = inet6_sk(sk);
  flow6 fl6;
  dst_entry *dst = inet6_csk_socket_route(sk, &fl6);
  if (IS_ERR(dst)) {
    int err = (int)PTR_ERR(dst);
    // The soft error is stored as a positive number: a returned -113 is kept as 113.
    sk->sk_err_soft = -err;
    sk->sk_route_caps = 0;
    kfree_skb(skb);
    return err;
  }
  skb_dst_set_noref(skb, dst);
  // The routing header's first hop served the lookup only.
  fl6.daddr = *sk_v6_dst(sk);
  (void)fl;
  // The read section lasts through ip6_xmit, since the options could otherwise be freed while the
  // headers are being built from them.
  rcu_read_guard g;
  return ip6_xmit(sk, skb, &fl6, rcu_dereference(np->opt), np->tclass);
}

// uaddr must have room for a full sockaddr_in6. The port is copied as stored, in network order.
void inet6_csk_addr2sockaddr(sock *sk, sockaddr *uaddr) {
  sockaddr_in6 *sin6 = (sockaddr_in6 *)uaddr;
  sin6->sin6_family = AF_INET6;
  sin6->sin6_addr = *sk_v6_dst(sk);
  sin6->sin6_port = inet_sk(sk)->inet_dport;
  sin6->sin6_flowinfo = be32{};
  // A link-local peer such as fe80::1 is ambiguous without its interface: bound to device 2, it
  // reports scope 2. A global address reports 0 even on a bound socket.
  sin6->sin6_scope_id = ipv6_addr_needs_scope(&sin6->sin6_addr) ? (u32)sk->sk_bound_dev_if : 0;
}
