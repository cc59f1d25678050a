// The TCP metrics store: one record per (local, remote) address pair,
// seeded into connections, updated when they end, shown and cleared over
// the generic-netlink family "tcp_metrics".
//
// Locking: insertion, reuse and deletion hold tcp_metrics_lock with bottom
// halves off; lookups walk the chains under RCU. The fast-open part of
// every record is read and written under fastopen_seqlock.
#include <veska/bottom_half.h>
#include <veska/capability.h>
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/genetlink.h>
#include <veska/inet_connection_sock.h>
#include <veska/inet_sock.h>
#include <veska/inet_timewait_sock.h>
#include <veska/ip_fib.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/kstrtox.h>
#include <veska/mm.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/netlink_attr.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/request_sock.h>
#include <veska/route.h>
#include <veska/seqlock.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/tcp.h>
#include <veska/tcp_cong.h>
#include <veska/tcp_input.h>
#include <veska/tcp_listen.h>
#include <veska/tcp_metrics.h>
#include <veska/timekeeping.h>
#include <veska/vmalloc.h>

// Records hang on hash chains picked by the remote address alone. Connections reach theirs through
// tcp_metrics_get, which finds it, refreshes it from the route when it is old, or creates it;
// tcp_metrics_init_socket copies its values into a starting socket and tcp_metrics_update_on_close
// blends the results back in. Peer timestamps and fast open state have their own readers and
// writers on the same records. A record may be used only inside an RCU read section or under the
// lock, because deletion unlinks it first and frees it through call_rcu. The netlink handlers walk
// the same chains to report or delete records.
tcpm_hash_bucket *tcp_metrics_hash;
// Base-2 logarithm of the number of buckets; bucket_of depends on the table size being a power of
// two.
unsigned tcp_metrics_hash_log;
genl_family tcp_metrics_nl_family;
// Requested number of buckets; 0 lets tcp_metrics_hash_init choose by memory size.
unsigned long tcpmhash_entries;

// Returns 1 when the number was accepted and 0 when the text is absent or does not parse, in which
// case the earlier value stays. Base 0 lets the prefix choose the radix, so "0x2000" and "8192"
// mean the same.
int tcp_metrics_entries_option(char *text) {
  unsigned long v;
  if (!text || kstrtoul(text, 0, &v)) return 0;
  tcpmhash_entries = v;
  return 1;
}

namespace {

constexpr unsigned long TCP_METRICS_RECLAIM_DEPTH = 5;
constexpr unsigned long TCP_METRICS_TIMEOUT = 60 * 60 * HZ;  // a record this old is refreshed from the route
constexpr unsigned TCP_TIMEOUT_FALLBACK = 300;                // ticks: 3 s

DEFINE_SPINLOCK(tcp_metrics_lock);
DEFINE_SEQLOCK(fastopen_seqlock);

// Members are built in order and destroyed in reverse, so bottom halves go off before the lock is
// taken and come back on only after it is released. Swapping the two members would let a bottom
// half on this CPU spin on a lock its own CPU holds.
struct [[nodiscard]] metrics_lock_guard {
  bh_guard bh;
  spin_lock_guard l{&tcp_metrics_lock};
};

// The bh member is built before the constructor body and destroyed after the destructor body, so
// the whole write runs with bottom halves off. A bottom-half reader that interrupted a write on
// the same CPU would otherwise retry forever.
struct [[nodiscard]] fastopen_write_guard {
  bh_guard bh;
  fastopen_write_guard() { write_seqlock(&fastopen_seqlock); }
  ~fastopen_write_guard() { write_sequnlock(&fastopen_seqlock); }
};

// The route metric whose value n of a record takes (index = value).
constexpr int route_metric[TCP_METRIC_MAX] = {RTAX_RTT, RTAX_RTTVAR, RTAX_SSTHRESH, RTAX_CWND, RTAX_REORDERING};

// Compares all four words even for IPv4, which works because addr_v4 zeroes the unused ones. An
// address filled in any other way must clear them too.
bool addr_eq(const inet_peer_addr &a, const inet_peer_addr &b) {
  return a.family == b.family && a.a4[0].raw == b.a4[0].raw && a.a4[1].raw == b.a4[1].raw &&
         a.a4[2].raw == b.a4[2].raw && a.a4[3].raw == b.a4[3].raw;
}

void addr_v4(inet_peer_addr *a, be32 v) {
  memset(a, 0, sizeof(*a));
  a->a4[0] = v;
  a->family = AF_INET;
}

// The top bits of a 32-bit product choose the slot: with 8192 buckets the log is 13 and the shift
// 19, giving 0 to 8191. A table of one bucket is handled apart, since shifting a 32-bit value by
// 32 is undefined.
tcpm_hash_bucket *bucket_of(u32 hash) {
  // The namespace mixes in 0: there is one.
  u32 slot = tcp_metrics_hash_log ? (hash * 0x9e370001u) >> (32 - tcp_metrics_hash_log) : 0;
  return &tcp_metrics_hash[slot];
}

// The acquire load pairs with the release store that links a record in, so a reader that sees the
// pointer also sees the record filled in.
tcp_metrics_entry *chain_first(tcpm_hash_bucket *b) { return __atomic_load_n(&b->chain, __ATOMIC_ACQUIRE); }
tcp_metrics_entry *chain_next(tcp_metrics_entry *tm) { return __atomic_load_n(&tm->tcpm_next, __ATOMIC_ACQUIRE); }

// A locked value was fixed by the route; code that learns from connections tests this first and
// leaves such a value alone.
bool locked(const tcp_metrics_entry *tm, unsigned idx) { return tm->tcpm_lock & (1u << idx); }
u32 val(const tcp_metrics_entry *tm, unsigned idx) { return __atomic_load_n(&tm->tcpm_vals[idx], __ATOMIC_RELAXED); }
void set_val(tcp_metrics_entry *tm, unsigned idx, u32 v) { __atomic_store_n(&tm->tcpm_vals[idx], v, __ATOMIC_RELAXED); }

u32 route_val(const dst_entry *dst, unsigned idx) { return dst_metric(dst, route_metric[idx]); }

// Accepts a null record, so callers can pass a lookup result straight in. The fast open part
// survives the refresh, because the route has nothing to replace it with.
void refresh_if_old(tcp_metrics_entry *tm, const dst_entry *dst) {
  if (tm && unlikely(time_after(jiffies, tm->tcpm_stamp + TCP_METRICS_TIMEOUT)))
    tcp_metrics_load_from_route(tm, dst, false);
}

tcp_metrics_entry *lookup(const inet_peer_addr &saddr, const inet_peer_addr &daddr, tcpm_hash_bucket *b) {
  for (tcp_metrics_entry *tm = chain_first(b); tm; tm = chain_next(tm))
    if (addr_eq(tm->tcpm_saddr, saddr) && addr_eq(tm->tcpm_daddr, daddr)) return tm;
  return nullptr;
}

// The oldest record of an overlong chain, or none when it is short.
tcp_metrics_entry *reclaim_candidate(tcpm_hash_bucket *b) {
  // The first record is the initial candidate and is not counted in depth, which therefore ends as
  // the chain length minus one.
  tcp_metrics_entry *oldest = chain_first(b);
  unsigned long depth = 0;
  if (!oldest) return nullptr;
  for (tcp_metrics_entry *tm = chain_next(oldest); tm; tm = chain_next(tm)) {
    if (time_before(tm->tcpm_stamp, oldest->tcpm_stamp)) oldest = tm;
    depth++;
  }
  // With a limit of 5, a chain of six records gives depth 5 and yields its oldest; five records
  // give depth 4 and the chain may still grow. Chains thus stop growing at six.
  return depth >= TCP_METRICS_RECLAIM_DEPTH ? oldest : nullptr;
}

tcp_metrics_entry *create(const dst_entry *dst, const inet_peer_addr &saddr, const inet_peer_addr &daddr,
                          tcpm_hash_bucket *b) {
  // Held across the second lookup and the insertion, so two paths that both missed the record
  // cannot each add one for the same pair.
  metrics_lock_guard g;
  // Another path may have made it meanwhile.
  tcp_metrics_entry *tm = lookup(saddr, daddr, b);
  if (tm) {
    refresh_if_old(tm, dst);
    return tm;
  }
  tm = reclaim_candidate(b);
  if (!tm) {
    // Atomic allocation, because a spinlock is held and sleeping is not allowed.
    tm = (tcp_metrics_entry *)kmalloc(sizeof(*tm), GFP_ATOMIC);
    if (!tm) return nullptr;
    tm->tcpm_saddr = saddr;
    tm->tcpm_daddr = daddr;
    tcp_metrics_load_from_route(tm, dst, true);
    // The record is complete and points at the old head before the release store publishes it; a
    // lockless reader that meets it can carry on down the chain.
    tm->tcpm_next = b->chain;
    __atomic_store_n(&b->chain, tm, __ATOMIC_RELEASE);
    return tm;
  }
  // A reclaimed record keeps its place in the chain and only its contents change. It belongs to a
  // different peer from here on, so its fast open state is cleared along with the rest.
  tm->tcpm_saddr = saddr;
  tm->tcpm_daddr = daddr;
  tcp_metrics_load_from_route(tm, dst, true);
  return tm;
}

// A socket's pair. Only IPv4 sockets exist here.
bool sock_pair(const sock *sk, inet_peer_addr *saddr, inet_peer_addr *daddr, u32 *hash) {
  if (sk->sk_family != AF_INET) return false;
  addr_v4(saddr, inet_sk(sk)->inet_saddr);
  addr_v4(daddr, sk->sk_daddr);
  *hash = daddr->a4[0].raw;
  return true;
}

// Finds but never creates: a SYN from an unknown peer leaves no record behind.
tcp_metrics_entry *get_req(request_sock *req, const dst_entry *dst) {
  if (req->req_common.sk_family != AF_INET) return nullptr;
  inet_peer_addr saddr, daddr;
  addr_v4(&saddr, inet_rsk(req)->ir_loc_addr);
  addr_v4(&daddr, inet_rsk(req)->ir_rmt_addr);
  tcp_metrics_entry *tm = lookup(saddr, daddr, bucket_of(daddr.a4[0].raw));
  refresh_if_old(tm, dst);
  return tm;
}

// A time-wait socket offers no route here, so an old record is returned without a refresh.
tcp_metrics_entry *get_tw(inet_timewait_sock *tw) {
  if (tw->tw_family != AF_INET) return nullptr;
  inet_peer_addr saddr, daddr;
  addr_v4(&saddr, tw->tw_rcv_saddr);
  addr_v4(&daddr, tw->tw_daddr);
  return lookup(saddr, daddr, bucket_of(daddr.a4[0].raw));
}


}  // namespace

// Overwrites everything learned with the route's values and restarts the record's age. The create
// path passes fastopen_clear as true, a refresh passes false.
void tcp_metrics_load_from_route(tcp_metrics_entry *tm, const dst_entry *dst, bool fastopen_clear) {
  tm->tcpm_stamp = jiffies;
  u32 msval = dst_metric(dst, RTAX_LOCK);
  u32 lock = 0;
  // Translates the route's lock bits, numbered by route metric, into bits numbered by record
  // value. A route that locks RTAX_CWND sets bit TCP_METRIC_CWND.
  for (unsigned i = 0; i < TCP_METRIC_MAX; i++)
    if (msval & (1u << route_metric[i])) lock |= 1u << i;
  tm->tcpm_lock = lock;
  // The route keeps RTT and variance in milliseconds.
  set_val(tm, TCP_METRIC_RTT, route_val(dst, TCP_METRIC_RTT) * 1000);
  set_val(tm, TCP_METRIC_RTTVAR, route_val(dst, TCP_METRIC_RTTVAR) * 1000);
  set_val(tm, TCP_METRIC_SSTHRESH, route_val(dst, TCP_METRIC_SSTHRESH));
  set_val(tm, TCP_METRIC_CWND, route_val(dst, TCP_METRIC_CWND));
  set_val(tm, TCP_METRIC_REORDERING, route_val(dst, TCP_METRIC_REORDERING));
  // A zero stamp marks that no peer timestamp is known; tcp_peer_is_proven and put_attrs both test
  // for it.
  tm->tcpm_ts = 0;
  tm->tcpm_ts_stamp = 0;
  // On the create path this lock nests inside tcp_metrics_lock, so code holding fastopen_seqlock
  // must not go on to take tcp_metrics_lock. Zero lengths and counts are enough to void the cookie
  // bytes and the time of the last loss.
  if (fastopen_clear) {
    fastopen_write_guard g;
    tm->tcpm_fastopen.mss = 0;
    tm->tcpm_fastopen.syn_loss = 0;
    tm->tcpm_fastopen.try_exp = 0;
    tm->tcpm_fastopen.cookie.exp = 0;
    tm->tcpm_fastopen.cookie.len = 0;
  }
}

// The caller must be in an RCU read section and stay there while it uses the result. Null means a
// socket that is not IPv4, no record when create_it is false, or a failed allocation.
tcp_metrics_entry *tcp_metrics_get(sock *sk, dst_entry *dst, bool create_it) {
  inet_peer_addr saddr, daddr;
  u32 hash;
  if (!sock_pair(sk, &saddr, &daddr, &hash)) return nullptr;
  tcpm_hash_bucket *b = bucket_of(hash);
  tcp_metrics_entry *tm = lookup(saddr, daddr, b);
  if (!tm && create_it) return create(dst, saddr, daddr, b);
  refresh_if_old(tm, dst);
  return tm;
}

void tcp_metrics_update_on_close(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  dst_entry *dst = sk->sk_dst_cache;
  if (sysctl_tcp_nometrics_save || !dst) return;
  if (dst->flags & DST_HOST) dst->pending_confirm = 1;

  rcu_read_guard r;
  // A pending backoff means the last timeouts went unanswered, and a zero smoothed RTT means no
  // sample was taken.
  if (icsk->icsk_backoff || !tp->srtt_us) {
    // Nothing worth keeping was measured: forget the stored RTT so that
    // the next connection does not trust it.
    tcp_metrics_entry *tm = tcp_metrics_get(sk, dst, false);
    if (tm && !locked(tm, TCP_METRIC_RTT)) set_val(tm, TCP_METRIC_RTT, 0);
    return;
  }
  tcp_metrics_entry *tm = tcp_metrics_get(sk, dst, true);
  if (!tm) return;

  u32 rtt = val(tm, TCP_METRIC_RTT);
  s32 m = (s32)(rtt - tp->srtt_us);
  // A longer RTT is adopted at once, a shorter one only by an eighth of the gap. Stored 80000 and
  // measured 40000 gives m = 40000 and a new value of 75000; stored 40000 and measured 80000 gives
  // 80000.
  if (!locked(tm, TCP_METRIC_RTT)) {
    if (m <= 0) rtt = tp->srtt_us;
    else rtt -= (u32)(m >> 3);
    set_val(tm, TCP_METRIC_RTT, rtt);
  }
  if (!locked(tm, TCP_METRIC_RTTVAR)) {
    // m still holds the gap to the RTT stored before this update. Half of it, or the socket's own
    // deviation if larger, is the new sample: a larger sample replaces the variance, a smaller one
    // pulls it down by a quarter. Stored 30000 with a sample of 20000 becomes 27500.
    if (m < 0) m = -m;
    m >>= 1;
    if ((u32)m < tp->mdev_us) m = (s32)tp->mdev_us;
    u32 var = val(tm, TCP_METRIC_RTTVAR);
    if ((u32)m >= var) var = (u32)m;
    else var -= (var - (u32)m) >> 2;
    set_val(tm, TCP_METRIC_RTTVAR, var);
  }

  u32 cwnd = tp->snd_cwnd, ssth = tp->snd_ssthresh;
  if (ssth >= TCP_INFINITE_SSTHRESH) {
    // Still in the first slow start: half the window is a sound threshold.
    if (!locked(tm, TCP_METRIC_SSTHRESH)) {
      u32 v = val(tm, TCP_METRIC_SSTHRESH);
      // Zero means no threshold is known, and it stays so: a connection that never left slow start
      // can raise a stored threshold but not introduce one.
      if (v && (cwnd >> 1) > v) set_val(tm, TCP_METRIC_SSTHRESH, cwnd >> 1);
    }
    if (!locked(tm, TCP_METRIC_CWND)) {
      if (cwnd > val(tm, TCP_METRIC_CWND)) set_val(tm, TCP_METRIC_CWND, cwnd);
    }
  } else if (cwnd >= ssth && icsk->icsk_ca_state == TCP_CA_OPEN) {
    // Past slow start with no recovery under way, the window reflects the path, so it is averaged
    // in: stored 10 and current 30 give 20.
    if (!locked(tm, TCP_METRIC_SSTHRESH)) set_val(tm, TCP_METRIC_SSTHRESH, max(cwnd >> 1, ssth));
    if (!locked(tm, TCP_METRIC_CWND)) set_val(tm, TCP_METRIC_CWND, (val(tm, TCP_METRIC_CWND) + cwnd) >> 1);
  } else {
    // The window is below the threshold or recovery is in progress, so the threshold stands in for
    // it: stored 20 and threshold 10 give 15.
    if (!locked(tm, TCP_METRIC_CWND)) set_val(tm, TCP_METRIC_CWND, (val(tm, TCP_METRIC_CWND) + ssth) >> 1);
    if (!locked(tm, TCP_METRIC_SSTHRESH)) {
      u32 v = val(tm, TCP_METRIC_SSTHRESH);
      if (v && ssth > v) set_val(tm, TCP_METRIC_SSTHRESH, ssth);
    }
    if (!locked(tm, TCP_METRIC_REORDERING)) {
      u32 v = val(tm, TCP_METRIC_REORDERING);
      // Only a degree of reordering above the stored one is kept, and not one equal to the system
      // default, which says nothing about this path.
      if (v < tp->reordering && tp->reordering != (u32)sysctl_tcp_reordering)
        set_val(tm, TCP_METRIC_REORDERING, tp->reordering);
    }
  }
  // Counts as fresh use: the hour until the next refresh starts again and the record becomes a
  // late choice for reclaim.
  tm->tcpm_stamp = jiffies;
}

void tcp_metrics_init_socket(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  dst_entry *dst = sk->sk_dst_cache;
  u32 crtt = 0;
  if (dst) {
    dst->pending_confirm = 1;
    rcu_read_guard r;
    tcp_metrics_entry *tm = tcp_metrics_get(sk, dst, true);
    if (tm) {
      // A locked window acts as a ceiling, not a starting value. It has to be set before the
      // threshold below, which is capped by it.
      if (locked(tm, TCP_METRIC_CWND)) tp->snd_cwnd_clamp = val(tm, TCP_METRIC_CWND);
      u32 v = val(tm, TCP_METRIC_SSTHRESH);
      if (v) {
        tp->snd_ssthresh = v;
        if (tp->snd_ssthresh > tp->snd_cwnd_clamp) tp->snd_ssthresh = tp->snd_cwnd_clamp;
      } else {
        tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
      }
      v = val(tm, TCP_METRIC_REORDERING);
      if (v && tp->reordering != v) {
        // The path reorders: trust neither forward acknowledgment nor
        // early retransmit on it.
        tp->rx_opt.sack_ok &= (u8)~TCP_FACK_ENABLED;
        tp->do_early_retrans = 0;
        tp->reordering = v;
      }
      crtt = val(tm, TCP_METRIC_RTT);
    }
  }
  if (crtt > tp->srtt_us) {
    // A cached RTT longer than what this connection has seen sets the
    // first timeout: the route's locked minimum, else 200 ms.
    crtt /= 8 * 10000;  // to ticks
    u32 rto_min = TCP_RTO_MIN;
    if (dst && dst_metric_locked(dst, RTAX_RTO_MIN)) rto_min = (u32)msecs_to_jiffies(dst_metric(dst, RTAX_RTO_MIN));
    // Scaled microseconds become 10 ms ticks first. A stored 3200000 is 400 ms times 8, or 40
    // ticks, and gives 40 + 80 = 120 ticks, 1.2 s. For short RTTs the minimum takes over: 5 ticks
    // with a minimum of 20 give 25.
    icsk->icsk_rto = crtt + max(2 * crtt, rto_min);
  } else if (tp->srtt_us == 0) {
    // No sample at all (the SYN-ACK was resent): the 3 s fallback.
    tp->rttvar_us = tp->mdev_us = tp->mdev_max_us = jiffies_to_usecs(TCP_TIMEOUT_FALLBACK);
    icsk->icsk_rto = TCP_TIMEOUT_FALLBACK;
  }
  // A single resend during setup still allows the normal initial window; from the second on, the
  // connection starts with one segment.
  tp->snd_cwnd = tp->total_retrans > 1 ? 1 : tcp_initial_cwnd(tp, dst);
  tp->snd_cwnd_stamp = tcp_time_stamp();
}

// Two different questions. With paws_check an unknown peer passes and only evidence against it
// fails the request; without it the peer must have a record with both an RTT and a timestamp.
bool tcp_peer_is_proven(request_sock *req, dst_entry *dst, bool paws_check, bool timestamps) {
  if (!dst) return false;
  rcu_read_guard r;
  tcp_metrics_entry *tm = get_req(req, dst);
  if (paws_check) {
    // Refuses when the stored timestamp is younger than TCP_PAWS_MSL and the request is either too
    // far behind it or carries no timestamp. The signed difference keeps the comparison right when
    // the 32-bit timestamp wraps.
    if (tm && (u32)get_seconds() - tm->tcpm_ts_stamp < TCP_PAWS_MSL &&
        ((s32)(tm->tcpm_ts - req->ts_recent) > (s32)TCP_PAWS_WINDOW || !timestamps))
      return false;
    return true;
  }
  return tm && val(tm, TCP_METRIC_RTT) && tm->tcpm_ts_stamp;
}

void tcp_fetch_timewait_stamp(sock *sk, dst_entry *dst) {
  tcp_sock *tp = tcp_sk(sk);
  rcu_read_guard r;
  tcp_metrics_entry *tm = tcp_metrics_get(sk, dst, true);
  if (!tm) return;
  u32 ts_stamp = tm->tcpm_ts_stamp, ts = tm->tcpm_ts;
  // An older stamp is not handed to the socket, which then keeps the values it had.
  if ((u32)get_seconds() <= ts_stamp + TCP_PAWS_MSL) {
    tp->rx_opt.ts_recent_stamp = (s32)ts_stamp;
    tp->rx_opt.ts_recent = ts;
  }
}

bool tcp_metrics_remember_stamp(sock *sk) {
  dst_entry *dst = sk->sk_dst_cache;
  if (!dst) return false;
  const tcp_sock *tp = tcp_sk(sk);
  rcu_read_guard r;
  tcp_metrics_entry *tm = tcp_metrics_get(sk, dst, true);
  if (!tm) return false;
  // A timestamp at or past the stored one replaces it. One that is behind does so only when the
  // stored one has aged out and was not noted later than the socket's. The result is true in
  // either case: it says that a record exists, not that it changed.
  if ((s32)(tm->tcpm_ts - tp->rx_opt.ts_recent) <= 0 ||
      ((u32)get_seconds() >= tm->tcpm_ts_stamp + TCP_PAWS_MSL &&
       tm->tcpm_ts_stamp <= (u32)tp->rx_opt.ts_recent_stamp)) {
    tm->tcpm_ts_stamp = (u32)tp->rx_opt.ts_recent_stamp;
    tm->tcpm_ts = tp->rx_opt.ts_recent;
  }
  return true;
}

// Follows the rule of tcp_metrics_remember_stamp but creates nothing, so false means that the pair
// has no record.
bool tcp_metrics_tw_remember_stamp(inet_timewait_sock *tw) {
  const tcp_timewait_sock *tcptw = (const tcp_timewait_sock *)tw;
  rcu_read_guard r;
  tcp_metrics_entry *tm = get_tw(tw);
  if (!tm) return false;
  if ((s32)(tm->tcpm_ts - tcptw->tw_ts_recent) <= 0 ||
      ((u32)get_seconds() >= tm->tcpm_ts_stamp + TCP_PAWS_MSL &&
       tm->tcpm_ts_stamp <= (u32)tcptw->tw_ts_recent_stamp)) {
    tm->tcpm_ts_stamp = (u32)tcptw->tw_ts_recent_stamp;
    tm->tcpm_ts = tcptw->tw_ts_recent;
  }
  return true;
}

// Without a record no output is written, and mss is written only when one is stored, so the caller
// must set its defaults beforehand.
void tcp_metrics_fastopen_get(sock *sk, u16 *mss, tfo_cookie *cookie, int *syn_loss, unsigned long *last_syn_loss) {
  rcu_read_guard r;
  tcp_metrics_entry *tm = tcp_metrics_get(sk, sk->sk_dst_cache, false);
  if (!tm) return;
  tcp_fastopen_metrics *tfom = &tm->tcpm_fastopen;
  unsigned seq;
  do {
    // The copy is repeated whenever a writer was active meanwhile, so that cookie bytes, length
    // and kind come from the same update.
    seq = read_seqbegin(&fastopen_seqlock);
    if (tfom->mss) *mss = tfom->mss;
    memcpy(cookie->val, tfom->cookie.val, sizeof(cookie->val));
    cookie->len = tfom->cookie.len;
    cookie->exp = tfom->cookie.exp;
    // With no cookie stored, a try_exp of exactly 1 asks for the experimental option. Once it has
    // been raised to 2 this no longer applies.
    if (cookie->len <= 0 && tfom->try_exp == 1) cookie->exp = 1;
    *syn_loss = tfom->syn_loss;
    *last_syn_loss = *syn_loss ? tfom->last_syn_loss : 0;
  } while (read_seqretry(&fastopen_seqlock, seq));
}

void tcp_metrics_fastopen_set(sock *sk, u16 mss, tfo_cookie *cookie, bool syn_lost, u16 try_exp) {
  dst_entry *dst = sk->sk_dst_cache;
  if (!dst) return;
  rcu_read_guard r;
  tcp_metrics_entry *tm = tcp_metrics_get(sk, dst, true);
  if (!tm) return;
  tcp_fastopen_metrics *tfom = &tm->tcpm_fastopen;
  // Taken after tcp_metrics_get, which may itself take tcp_metrics_lock and this seqlock while
  // creating the record.
  fastopen_write_guard g;
  if (mss) tfom->mss = mss;
  if (cookie && cookie->len > 0) {
    memcpy(tfom->cookie.val, cookie->val, sizeof(tfom->cookie.val));
    tfom->cookie.len = cookie->len;
    // try_exp only moves upwards, and only while no cookie is known; a received cookie already
    // settles which option kind to use.
    tfom->cookie.exp = cookie->exp;
  } else if (try_exp > tfom->try_exp && tfom->cookie.len <= 0 && !tfom->cookie.exp) {
    tfom->try_exp = try_exp & 3;
  }
  // Counts losses in a row: one call without a loss sets the count back to zero, and the time of
  // the last loss then no longer matters.
  if (syn_lost) {
    tfom->syn_loss = (u16)(tfom->syn_loss + 1);
    tfom->last_syn_loss = jiffies;
  } else {
    tfom->syn_loss = 0;
  }
}

namespace {

// The callback gets the address of the embedded rcu member, so its offset is subtracted to recover
// the start of the allocation.
void metrics_free(deferred_callback *head) {
  kfree((u8 *)head - offsetof(tcp_metrics_entry, rcu));
}

}  // namespace

void tcp_metrics_flush_all(net_namespace *) {
  unsigned n = 1u << tcp_metrics_hash_log;
  for (unsigned i = 0; i < n; i++) {
    tcp_metrics_entry *tm;
    {
      // The lock covers only detaching one chain. Readers already on it can walk on, since the
      // links are left as they are and the records outlive their read sections.
      metrics_lock_guard g;
      tm = tcp_metrics_hash[i].chain;
      __atomic_store_n(&tcp_metrics_hash[i].chain, (tcp_metrics_entry *)nullptr, __ATOMIC_RELEASE);
    }
    while (tm) {
      // Read before call_rcu, after which the record may be freed at any time.
      tcp_metrics_entry *next = tm->tcpm_next;
      call_rcu(&tm->rcu, metrics_free);
      tm = next;
    }
  }
}

// ---------------------------------------------------------------------------
// The generic-netlink family.

namespace {

// The entries are placed by position, so the eight blanks between the destination and source
// attributes must stay in step with the attribute numbers. For binary data the length is an upper
// limit, which is why parse_addr checks for exactly 16 bytes itself.
const netlink_attr_policy tcp_metrics_nl_policy[TCP_METRICS_ATTR_MAX + 1] = {
    {},
    [TCP_METRICS_ATTR_ADDR_IPV4] = {.type = NLA_U32, .len = 0},
    [TCP_METRICS_ATTR_ADDR_IPV6] = {.type = NLA_BINARY, .len = 16},
    {}, {}, {}, {}, {}, {}, {}, {},
    [TCP_METRICS_ATTR_SADDR_IPV4] = {.type = NLA_U32, .len = 0},
    [TCP_METRICS_ATTR_SADDR_IPV6] = {.type = NLA_BINARY, .len = 16},
};

u64 age_ms(unsigned long stamp) { return jiffies_to_msecs(jiffies - stamp); }

int put_addr(skbuff *msg, const inet_peer_addr &a, int v4, int v6) {
  if (a.family == AF_INET) return nla_put(msg, v4, 4, &a.a4[0]) ? -EMSGSIZE : 0;
  if (a.family == AF_INET6) return nla_put(msg, v6, 16, a.a4) ? -EMSGSIZE : 0;
  return -EAFNOSUPPORT;
}

// Stops at the first attribute that does not fit and leaves a partial message; callers must cancel
// or free it on error.
int put_attrs(skbuff *msg, tcp_metrics_entry *tm) {
  int err = put_addr(msg, tm->tcpm_daddr, TCP_METRICS_ATTR_ADDR_IPV4, TCP_METRICS_ATTR_ADDR_IPV6);
  if (!err) err = put_addr(msg, tm->tcpm_saddr, TCP_METRICS_ATTR_SADDR_IPV4, TCP_METRICS_ATTR_SADDR_IPV6);
  if (err) return err;
  if (nla_put_u64(msg, TCP_METRICS_ATTR_AGE, age_ms(tm->tcpm_stamp))) return -EMSGSIZE;
  if (tm->tcpm_ts_stamp) {
    if (nla_put_s32(msg, TCP_METRICS_ATTR_TW_TS_STAMP, (s32)((u32)get_seconds() - tm->tcpm_ts_stamp)) ||
        nla_put_u32(msg, TCP_METRICS_ATTR_TW_TSVAL, tm->tcpm_ts))
      return -EMSGSIZE;
  }
  {
    netlink_attr *nest = nla_nest_start(msg, TCP_METRICS_ATTR_VALS);
    if (!nest) return -EMSGSIZE;
    int n = 0;
    for (unsigned i = 0; i < TCP_METRIC_MAX; i++) {
      u32 v = val(tm, i);
      if (!v) continue;
      if (i == TCP_METRIC_RTT || i == TCP_METRIC_RTTVAR) {
        // The raw value in microseconds (x 8 or x 4), then milliseconds.
        if (nla_put_u32(msg, i == TCP_METRIC_RTT ? TCP_METRIC_ATTR_RTT_US : TCP_METRIC_ATTR_RTTVAR_US, v))
          return -EMSGSIZE;
        // Keeps a tiny but known value from looking absent: 800 would divide to 0 and is sent as
        // 1.
        v = max(v / 1000, 1u);
      }
      // Nested attribute numbers start at 1, one above the value's index.
      if (nla_put_u32(msg, (int)i + 1, v)) return -EMSGSIZE;
      n++;
    }
    if (n) nla_nest_end(msg, nest);
    else nla_nest_cancel(msg, nest);
  }
  tcp_fastopen_metrics tfom_copy;
  unsigned seq;
  // Takes a private copy first, so a retry never repeats attributes already written to the
  // message.
  do {
    seq = read_seqbegin(&fastopen_seqlock);
    tfom_copy = tm->tcpm_fastopen;
  } while (read_seqretry(&fastopen_seqlock, seq));
  if (tfom_copy.mss && nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_MSS, tfom_copy.mss)) return -EMSGSIZE;
  if (tfom_copy.syn_loss && (nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROPS, tfom_copy.syn_loss) ||
                             nla_put_u64(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS, age_ms(tfom_copy.last_syn_loss))))
    return -EMSGSIZE;
  if (tfom_copy.cookie.len > 0 &&
      nla_put(msg, TCP_METRICS_ATTR_FOPEN_COOKIE, tfom_copy.cookie.len, tfom_copy.cookie.val))
    return -EMSGSIZE;
  return 0;
}

int dump_info(skbuff *skb, netlink_dump_state *cb, tcp_metrics_entry *tm) {
  void *hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &tcp_metrics_nl_family, NLM_F_MULTI,
                          TCP_METRICS_CMD_GET);
  if (!hdr) return -EMSGSIZE;
  // Cancelling trims the half-written record off, leaving the buffer with whole messages only.
  if (put_attrs(skb, tm) < 0) {
    genlmsg_cancel(skb, hdr);
    return -EMSGSIZE;
  }
  genlmsg_end(skb, hdr);
  return 0;
}

int tcp_metrics_nl_dumpit(skbuff *skb, netlink_dump_state *cb) {
  unsigned max_rows = 1u << tcp_metrics_hash_log;
  // args carry the bucket and the position in its chain from one call to the next. If the buffer
  // fills at bucket 7, position 2, the next call skips two records there and starts later buckets
  // from position 0.
  unsigned row = (unsigned)cb->args[0], s_col = (unsigned)cb->args[1], col = s_col;
  for (; row < max_rows; row++, s_col = 0) {
    rcu_read_guard r;
    col = 0;
    for (tcp_metrics_entry *tm = chain_first(&tcp_metrics_hash[row]); tm; tm = chain_next(tm), col++) {
      if (col < s_col) continue;
      if (dump_info(skb, cb, tm) < 0) {
        // Saves the position of the record that did not fit, so it is the first one sent next
        // time.
        cb->args[0] = row;
        cb->args[1] = col;
        return (int)skb->len;
      }
    }
  }
  // The row now equals the table size, so the following call adds nothing and returns the length
  // of an empty buffer, which ends the dump.
  cb->args[0] = row;
  cb->args[1] = col;
  return (int)skb->len;
}

// 0 with a key and its hash word, -22 for a malformed IPv6 address,
// -124 when none is given and one is required, 1 when an optional one is
// absent.
int parse_addr(genl_info *info, inet_peer_addr *addr, u32 *hash, int v4, int v6, bool optional) {
  netlink_attr *a = info->attrs[v4];
  if (a) {
    be32 v;
    memcpy(&v, nla_data(a), 4);
    addr_v4(addr, v);
    // Must be the same word sock_pair yields for this address, or records made by sockets would be
    // sought in the wrong bucket.
    if (hash) *hash = v.raw;
    return 0;
  }
  a = info->attrs[v6];
  if (a) {
    if (nla_len(a) != 16) return -EINVAL;
    memset(addr, 0, sizeof(*addr));
    memcpy(addr->a4, nla_data(a), 16);
    addr->family = AF_INET6;
    if (hash) *hash = addr->a4[0].raw ^ addr->a4[1].raw ^ addr->a4[2].raw ^ addr->a4[3].raw;
    return 0;
  }
  return optional ? 1 : -EAFNOSUPPORT;
}

int tcp_metrics_nl_get(skbuff *skb, genl_info *info) {
  inet_peer_addr saddr, daddr;
  u32 hash;
  int ret = parse_addr(info, &daddr, &hash, TCP_METRICS_ATTR_ADDR_IPV4, TCP_METRICS_ATTR_ADDR_IPV6, false);
  if (ret < 0) return ret;
  bool src = parse_addr(info, &saddr, nullptr, TCP_METRICS_ATTR_SADDR_IPV4, TCP_METRICS_ATTR_SADDR_IPV6, true) == 0;

  // May sleep, so the message is allocated before the RCU read section begins.
  skbuff *msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
  if (!msg) return -ENOMEM;
  void *reply = genlmsg_put(msg, info->snd_portid, info->snd_seq, &tcp_metrics_nl_family, 0,
                            info->genlhdr->cmd);
  if (!reply) {
    nlmsg_free(msg);
    return -EMSGSIZE;
  }
  ret = -ESRCH;
  {
    rcu_read_guard r;
    for (tcp_metrics_entry *tm = chain_first(bucket_of(hash)); tm; tm = chain_next(tm)) {
      // Without a source address the first record for the destination answers.
      if (addr_eq(tm->tcpm_daddr, daddr) && (!src || addr_eq(tm->tcpm_saddr, saddr))) {
        ret = put_attrs(msg, tm);
        break;
      }
    }
  }
  if (ret < 0) {
    nlmsg_free(msg);
    return ret;
  }
  genlmsg_end(msg, reply);
  // Takes over the message whether or not delivery succeeds, so it is not freed afterwards.
  int n = netlink_unicast(init_net.genl_sock, msg, info->snd_portid, 1);
  return n > 0 ? 0 : n;
}

int tcp_metrics_nl_del(skbuff *skb, genl_info *info) {
  inet_peer_addr saddr, daddr;
  u32 hash;
  int ret = parse_addr(info, &daddr, &hash, TCP_METRICS_ATTR_ADDR_IPV4, TCP_METRICS_ATTR_ADDR_IPV6, true);
  if (ret < 0) return ret;
  // A request without a destination clears the whole table. This comes before the guard below
  // because tcp_metrics_flush_all takes the same lock.
  if (ret > 0) {
    tcp_metrics_flush_all(&init_net);
    return 0;
  }
  bool src = parse_addr(info, &saddr, nullptr, TCP_METRICS_ATTR_SADDR_IPV4, TCP_METRICS_ATTR_SADDR_IPV6, true) == 0;
  bool found = false;
  tcpm_hash_bucket *b = bucket_of(hash);
  metrics_lock_guard g;
  // pp points at the link that leads to the current record, so the head needs no special case.
  // After a removal it stays put, as the link already names the next record; without a source
  // address the walk removes every match.
  tcp_metrics_entry **pp = &b->chain;
  for (tcp_metrics_entry *tm = *pp; tm; tm = *pp) {
    if (addr_eq(tm->tcpm_daddr, daddr) && (!src || addr_eq(tm->tcpm_saddr, saddr))) {
      __atomic_store_n(pp, tm->tcpm_next, __ATOMIC_RELEASE);
      call_rcu(&tm->rcu, metrics_free);
      found = true;
    } else {
      pp = &tm->tcpm_next;
    }
  }
  return found ? 0 : -ESRCH;
}

// Anyone may read records, but deleting them needs administrator rights.
constinit const genl_ops tcp_metrics_nl_ops[] = {
    {.policy = tcp_metrics_nl_policy, .doit = tcp_metrics_nl_get, .dumpit = tcp_metrics_nl_dumpit, .done = nullptr,
     .cmd = TCP_METRICS_CMD_GET, .internal_flags = 0, .flags = 0},
    {.policy = tcp_metrics_nl_policy, .doit = tcp_metrics_nl_del, .dumpit = nullptr, .done = nullptr,
     .cmd = TCP_METRICS_CMD_DEL, .internal_flags = 0, .flags = GENL_ADMIN_PERM},
};

pernet_ops tcp_net_metrics_ops = {
    .list = {}, .init = tcp_metrics_hash_init, .exit = tcp_metrics_net_exit, .exit_batch = nullptr, .id = nullptr,
    .size = 0};

}  // namespace

int tcp_metrics_hash_init(net_namespace *net) {
  // All namespaces share one table, so only the initial one allocates it.
  if (net != &init_net) return 0;
  unsigned long slots = tcpmhash_entries;
  if (!slots) slots = totalram_pages >= 128 * 1024 ? 16 * 1024 : 8 * 1024;
  unsigned log = 0;
  while ((1ul << log) < slots) log++;
  // The size was rounded up to a power of two: a request for 10000 buckets gives log 14 and 16384
  // buckets, a request for 1 gives log 0.
  size_t size = sizeof(tcpm_hash_bucket) << log;
  // A large contiguous block may be unavailable, so failure is kept quiet and vzalloc tries next.
  // Both return zeroed memory, which makes every chain start out empty.
  auto *h = (tcpm_hash_bucket *)kzalloc(size, GFP_KERNEL | __GFP_NOWARN);
  if (!h) h = (tcpm_hash_bucket *)vzalloc(size);
  if (!h) return -ENOMEM;
  tcp_metrics_hash = h;
  tcp_metrics_hash_log = log;
  return 0;
}

void tcp_metrics_net_exit(net_namespace *net) { tcp_metrics_flush_all(net); }

void tcp_metrics_boot_init() {
  // Comes before the family is registered, because registration lets requests in and their
  // handlers use the table without checking that it exists.
  if (register_pernet_subsys(&tcp_net_metrics_ops) < 0) panic("Could not allocate the tcp_metrics hash table\n");
  tcp_metrics_nl_family = {};
  tcp_metrics_nl_family.id = GENL_ID_GENERATE;
  strcpy(tcp_metrics_nl_family.name, "tcp_metrics");
  tcp_metrics_nl_family.version = 1;
  tcp_metrics_nl_family.maxattr = TCP_METRICS_ATTR_MAX;
  tcp_metrics_nl_family.netnsok = true;
  tcp_metrics_nl_family.ops = tcp_metrics_nl_ops;
  tcp_metrics_nl_family.n_ops = sizeof(tcp_metrics_nl_ops) / sizeof(tcp_metrics_nl_ops[0]);
  if (__genl_register_family(&tcp_metrics_nl_family) < 0) panic("Could not register tcp_metrics generic netlink\n");
}
