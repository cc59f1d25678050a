// Flow-label leases: a system-wide table of the labels sockets reserved,
// each exclusive to a socket or shared within a process, a user or with
// anyone, with extension headers that go with it. A label lingers after
// its last user lets it go, and a timer collects the expired ones.
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/inet.h>
#include <veska/ipv6.h>
#include <veska/ipv6_sock.h>
#include <veska/jiffies.h>
#include <veska/net_namespace.h>
#include <veska/pid.h>
#include <veska/printk.h>
#include <veska/proc_fs.h>
#include <veska/proc_net.h>
#include <veska/random.h>
#include <veska/sched.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/spinlock.h>
#include <veska/string.h>
#include <veska/timer.h>
#include <veska/uaccess.h>

// Leases 20-bit flow labels to sockets and keeps them for a while after the last release.
// ip6_fl_manage takes the request: a get builds a candidate with fl_create, then either enters it
// in the hash table with fl_intern or joins an existing entry and drops the candidate. An
// ip6_fl_sock_link ties the entry to the socket and stands for one of its users. fl_release gives
// a user back; at zero the entry lingers until ip6_fl_gc unlinks it, and call_rcu delays the
// freeing. ip6_sk_fl_lock covers changes to socket lists, ip6_fl_lock those to the table.
struct ip6_fl_entry {
  ip6_fl_entry *next;
  be32 label;
  int users;  // 0: lingering
  in6_addr dst;
  ipv6_tx_opts *opt;
  // Ticks; raised by later requests but never lowered.
  unsigned long linger;
  deferred_callback rcu;
  u8 share;
  // share tells which member is valid; for exclusive and open labels neither is set.
  union {
    struct pid *pid;
    u32 uid;
  } owner;
  unsigned long lastuse;
  unsigned long expires;
  net_namespace *fl_net;
};

struct ip6_fl_sock_link {
  ip6_fl_sock_link *next;
  ip6_fl_entry *fl;
  deferred_callback rcu;
};

namespace {

// One less than a power of two, since it masks the label's low bits: 0x12345 goes to bucket 0x45.
constexpr unsigned FL_HASH_MASK = 255;
constexpr int FL_MAX_SIZE = 4096, FL_MAX_PER_SOCK = 32;
constexpr unsigned long FL_MIN_LINGER = 6, FL_MAX_LINGER = 150;
constexpr unsigned long FL_GC_RETRY = 150;  // ticks
constexpr int OPTMEM_LIMIT = 65536;

ip6_fl_entry *fl_ht[FL_HASH_MASK + 1];
int fl_size;
DEFINE_SPINLOCK(ip6_fl_lock);
// Readers walk the socket lists without this lock; it keeps writers apart.
DEFINE_SPINLOCK(ip6_sk_fl_lock);
wheel_timer ip6_fl_gc_timer;

unsigned fl_hash(be32 l) { return be32_to_cpu(l) & FL_HASH_MASK; }
u32 fl_label_bits(be32 l) { return be32_to_cpu(l) & IPV6_FLOWLABEL_MASK; }

ip6_fl_entry *__fl_lookup(net_namespace *net, be32 label) {
  for (ip6_fl_entry *fl = fl_ht[fl_hash(label)]; fl; fl = fl->next)
    if (fl->label == label && fl->fl_net == net) return fl;
  return nullptr;
}

// Gives no lingering entry: with users at zero it answers null, and a create request revives such
// a label through fl_intern instead.
ip6_fl_entry *fl_lookup(net_namespace *net, be32 label) {
  bh_guard g;
  ip6_fl_entry *fl = __fl_lookup(net, label);
  if (fl && fl->users) fl->users++;
  else if (fl) fl = nullptr;
  return fl;
}

void fl_free_rcu(deferred_callback *head) {
  ip6_fl_entry *fl = container_of(head, ip6_fl_entry, rcu);
  // Other kinds keep a uid or nothing in the same union, which must not go to put_pid.
  if (fl->share == IPV6_FL_S_PROCESS) put_pid(fl->owner.pid);
  kfree(fl->opt);
  kfree(fl);
}

void fl_free(ip6_fl_entry *fl) {
  if (fl) call_rcu(&fl->rcu, fl_free_rcu);
}

void link_free_rcu(deferred_callback *head) { kfree(container_of(head, ip6_fl_sock_link, rcu)); }

void fl_release(ip6_fl_entry *fl) {
  bh_guard g;
  spin_lock_guard lk(&ip6_fl_lock);
  fl->lastuse = jiffies;
  if (--fl->users == 0) {
    unsigned long ttd = fl->lastuse + fl->linger;
    // Expiry never moves back: released at tick 1000 with linger 600, an entry due at 1200 becomes
    // due at 1600, one due at 2000 stays.
    if (time_after(ttd, fl->expires)) fl->expires = ttd;
    ttd = fl->expires;
    if (fl->opt && fl->share == IPV6_FL_S_EXCL) {
      kfree(fl->opt);
      fl->opt = nullptr;
    }
    // The timer is only started or pulled forward here; the collector finds the later expiries
    // itself.
    if (!timer_pending(&ip6_fl_gc_timer) || time_after(ip6_fl_gc_timer.expires, ttd))
      mod_timer(&ip6_fl_gc_timer, ttd);
  }
}

void ip6_fl_gc(unsigned long) {
  bh_guard g;
  spin_lock_guard lk(&ip6_fl_lock);
  unsigned long now = jiffies, sched = 0;
  for (unsigned i = 0; i <= FL_HASH_MASK; i++) {
    ip6_fl_entry **flp = &fl_ht[i];
    // flp points at the link leading to the entry, so the head needs no special case, and after a
    // removal the same slot is read again.
    while (ip6_fl_entry *fl = *flp) {
      if (fl->users == 0) {
        unsigned long ttd = fl->lastuse + fl->linger;
        if (time_after(ttd, fl->expires)) fl->expires = ttd;
        ttd = fl->expires;
        if (time_after_eq(now, ttd)) {
          *flp = fl->next;
          fl_free(fl);
          fl_size--;
          continue;
        }
        if (!sched || time_before(ttd, sched)) sched = ttd;
      }
      flp = &fl->next;
    }
  }
  // sched is still 0 when no lingering entry is left; entries in use then bring the collector back
  // after FL_GC_RETRY, and an empty table lets the timer rest.
  if (!sched && fl_size) sched = now + FL_GC_RETRY;
  if (sched) mod_timer(&ip6_fl_gc_timer, sched);
}

void ip6_fl_purge(net_namespace *net) {
  bh_guard g;
  spin_lock_guard lk(&ip6_fl_lock);
  for (unsigned i = 0; i <= FL_HASH_MASK; i++) {
    ip6_fl_entry **flp = &fl_ht[i];
    while (ip6_fl_entry *fl = *flp) {
      if (fl->fl_net == net && fl->users == 0) {
        *flp = fl->next;
        fl_free(fl);
        fl_size--;
        continue;
      }
      flp = &fl->next;
    }
  }
}

// Enters a new entry; label 0 asks for a random unused one. Returns null,
// or the entry that appeared with that label meanwhile.
ip6_fl_entry *fl_intern(net_namespace *net, ip6_fl_entry *fl, be32 label) {
  fl->label = cpu_to_be32(fl_label_bits(label));
  bh_guard g;
  spin_lock_guard lk(&ip6_fl_lock);
  if (!fl_label_bits(label)) {
    // Zero is skipped because it means no label. Search and insertion share one hold of the lock,
    // so two callers cannot pick the same number.
    for (;;) {
      u32 r;
      get_random_bytes(&r, sizeof r);
      fl->label = cpu_to_be32(r & IPV6_FLOWLABEL_MASK);
      if (fl_label_bits(fl->label) && !__fl_lookup(net, fl->label)) break;
    }
  } else if (ip6_fl_entry *lfl = __fl_lookup(net, fl->label)) {
    // This user belongs to the caller, who links it or gives it back; it also revives a lingering
    // entry.
    lfl->users++;
    return lfl;
  }
  fl->lastuse = jiffies;
  unsigned h = fl_hash(fl->label);
  fl->next = fl_ht[h];
  fl_ht[h] = fl;
  fl_size++;
  return nullptr;
}

// Times come in seconds and are only raised. For a new entry, linger 10 and expires 60 give 1000
// ticks and an expiry 6000 ticks from now; 0 becomes the minimum of 6 seconds, and more than 150
// needs CAP_NET_ADMIN.
int fl_set_times(ip6_fl_entry *fl, unsigned long linger, unsigned long expires) {
  linger = linger * 100;  // seconds to ticks
  expires = expires * 100;
  if (linger < FL_MIN_LINGER * 100) linger = FL_MIN_LINGER * 100;
  if (expires < FL_MIN_LINGER * 100) expires = FL_MIN_LINGER * 100;
  if ((linger > FL_MAX_LINGER * 100 || expires > FL_MAX_LINGER * 100) && !capable(CAP_NET_ADMIN)) return -EPERM;
  bh_guard g;
  spin_lock_guard lk(&ip6_fl_lock);
  fl->lastuse = jiffies;
  if (time_before(fl->linger, linger)) fl->linger = linger;
  if (time_before(expires, fl->linger)) expires = fl->linger;
  if (time_before(fl->expires, fl->lastuse + expires)) fl->expires = fl->lastuse + expires;
  return 0;
}

// Builds a candidate, not yet in the table, from the request and the control messages behind it in
// user memory. On failure returns null with the reason in *err_p.
ip6_fl_entry *fl_create(net_namespace *net, sock *sk, in6_flowlabel_req *freq, u32 optval, int optlen, int *err_p) {
  int olen = optlen - (int)sizeof(*freq);
  int err = -EINVAL;
  if (olen > OPTMEM_LIMIT) {
    *err_p = err;
    return nullptr;
  }
  ip6_fl_entry *fl = (ip6_fl_entry *)kzalloc(sizeof *fl, GFP_KERNEL);
  if (!fl) {
    *err_p = -ENOMEM;
    return nullptr;
  }
  if (olen > 0) {
    err = -ENOMEM;
    fl->opt = (ipv6_tx_opts *)kzalloc(sizeof(ipv6_tx_opts) + (unsigned)olen, GFP_KERNEL);
    if (!fl->opt) goto done;
    fl->opt->tot_len = (int)sizeof(ipv6_tx_opts) + olen;
    fl->opt->refcnt = 1;
    err = -EFAULT;
    if (copy_from_user(fl->opt + 1, optval + sizeof(*freq), (u32)olen)) goto done;
    sock_msg msg = {};
    msg.msg_controllen = (size_t)olen;
    msg.msg_control = fl->opt + 1;
    flow6 flowi = {};
    int junk;
    err = ip6_datagram_send_ctl(net, sk, &msg, &flowi, fl->opt, &junk, &junk, &junk);
    if (err) goto done;
    err = -EINVAL;
    // A label may carry only headers that go before the fragment header; fl6_merge_options takes
    // the destination options behind it from the send.
    if (fl->opt->opt_flen) goto done;
    if (!fl->opt->opt_nflen) {
      kfree(fl->opt);
      fl->opt = nullptr;
    }
  }
  fl->fl_net = net;
  // Must be set before fl_set_times, which only moves expires later: a zero could look later than
  // now, as tick comparisons wrap.
  fl->expires = jiffies;
  err = fl_set_times(fl, freq->flr_linger, freq->flr_expires);
  if (err) goto done;
  fl->share = freq->flr_share;
  err = -EINVAL;
  if (ipv6_addr_any(&freq->flr_dst) || ipv6_addr_v4mapped(&freq->flr_dst)) goto done;
  fl->dst = freq->flr_dst;
  fl->users = 1;
  switch (fl->share) {
    case IPV6_FL_S_EXCL:
    case IPV6_FL_S_ANY:
      break;
    case IPV6_FL_S_PROCESS:
      // Takes a pid reference that fl_free_rcu drops; nothing after it can fail, so the plain
      // kfree below has none to give back.
      fl->owner.pid = get_task_pid(current, PIDTYPE_PID);
      break;
    case IPV6_FL_S_USER:
      fl->owner.uid = current_euid_val();
      break;
    default:
      goto done;
  }
  return fl;
done:
  kfree(fl->opt);
  kfree(fl);
  *err_p = err;
  return nullptr;
}

int mem_check(sock *sk) {
  int room = FL_MAX_SIZE - fl_size;
  if (room > FL_MAX_SIZE - FL_MAX_PER_SOCK) return 0;
  int count = 0;
  for (ip6_fl_sock_link *sfl = inet6_sk(sk)->ipv6_fl_list; sfl; sfl = sfl->next) count++;
  // A full table refuses everyone. Short of that, CAP_NET_ADMIN overrides the limits; for others,
  // at 2500 labels room is 1596, so a socket that already has one is refused, while a first label
  // still passes.
  if (room <= 0 || ((count >= FL_MAX_PER_SOCK || (count > 0 && room < FL_MAX_SIZE / 2) || room < FL_MAX_SIZE / 4) &&
                    !capable(CAP_NET_ADMIN)))
    return -ENOBUFS;
  return 0;
}

void fl_link(ipv6_sock_info *np, ip6_fl_sock_link *sfl, ip6_fl_entry *fl) {
  bh_guard g;
  spin_lock_guard lk(&ip6_sk_fl_lock);
  // The link is filled before the release store, as readers may reach it without the lock; it
  // takes over the caller's user of fl.
  sfl->fl = fl;
  sfl->next = np->ipv6_fl_list;
  __atomic_store_n(&np->ipv6_fl_list, sfl, __ATOMIC_RELEASE);
}

// True means the label may not be joined. cand is the request's own candidate, so its owner is the
// calling process or user.
bool fl_shared_exclusive_or_foreign(const ip6_fl_entry *fl, const in6_flowlabel_req *freq, const ip6_fl_entry *cand) {
  if (fl->share == IPV6_FL_S_EXCL || fl->share != freq->flr_share) return true;
  if (fl->share == IPV6_FL_S_PROCESS && fl->owner.pid != cand->owner.pid) return true;
  if (fl->share == IPV6_FL_S_USER && fl->owner.uid != cand->owner.uid) return true;
  return false;
}

// The candidate is built first even for a label that exists: it carries the checked times and the
// owner that joining needs.
int fl_get(sock *sk, in6_flowlabel_req *freq, u32 optval, int optlen) {
  net_namespace *net = &init_net;
  ipv6_sock_info *np = inet6_sk(sk);
  if (freq->flr_flags & IPV6_FL_F_REFLECT) {
    if (net->ipv6.sysctl.flowlabel_consistency) {
      if (net_ratelimit()) pr_info("Can not set IPV6_FL_F_REFLECT if flowlabel_consistency sysctl is enable\n");
      return -EPERM;
    }
    if (sk->sk_protocol != IPPROTO_TCP) return -ENOPROTOOPT;
    np->repflow = 1;
    return 0;
  }
  if (be32_to_cpu(freq->flr_label) & ~IPV6_FLOWLABEL_MASK) return -EINVAL;
  // 0x80000 is the top bit of a 20-bit label, so with the sysctl on only labels up to 0x7ffff can
  // be named.
  if (net->ipv6.sysctl.flowlabel_state_ranges && (be32_to_cpu(freq->flr_label) & 0x80000)) return -ERANGE;

  int err;
  ip6_fl_entry *fl = fl_create(net, sk, freq, optval, optlen, &err);
  if (!fl) return err;
  ip6_fl_sock_link *sfl1 = (ip6_fl_sock_link *)kzalloc(sizeof *sfl1, GFP_KERNEL);

  {
    ip6_fl_entry *fl1 = nullptr;
    if (fl_label_bits(freq->flr_label)) {
      err = -EEXIST;
      {
        rcu_read_guard g;
        for (ip6_fl_sock_link *sfl = np->ipv6_fl_list; sfl; sfl = sfl->next) {
          if (sfl->fl->label == freq->flr_label) {
            if (freq->flr_flags & IPV6_FL_F_EXCL) goto done;
            fl1 = sfl->fl;
            bh_guard b;
            spin_lock_guard lk(&ip6_fl_lock);
            fl1->users++;
            break;
          }
        }
      }
      if (!fl1) fl1 = fl_lookup(net, freq->flr_label);
    }
    if (!fl1) {
      err = -ENOENT;
      if (!(freq->flr_flags & IPV6_FL_F_CREATE)) goto done;
      err = -ENOMEM;
      if (!sfl1) goto done;
      err = mem_check(sk);
      if (err) goto done;
      fl1 = fl_intern(net, fl, freq->flr_label);
      // Null means fl itself is in the table now, so it must not be freed on this path.
      if (!fl1) {
        if (!fl_label_bits(freq->flr_label)) {
          // A fault here leaves the label held all the same.
          (void)copy_to_user(optval + __builtin_offsetof(in6_flowlabel_req, flr_label), &fl->label,
                             sizeof(fl->label));
        }
        fl_link(np, sfl1, fl);
        return 0;
      }
    }
    // Join the existing label, if its sharing allows.
    err = -EEXIST;
    if (freq->flr_flags & IPV6_FL_F_EXCL) goto release;
    err = -EPERM;
    if (fl_shared_exclusive_or_foreign(fl1, freq, fl)) goto release;
    err = -ENOMEM;
    if (!sfl1) goto release;
    if (fl->linger > fl1->linger) fl1->linger = fl->linger;
    if ((long)(fl->expires - fl1->expires) > 0) fl1->expires = fl->expires;
    fl_link(np, sfl1, fl1);
    fl_free(fl);
    return 0;
  release:
    fl_release(fl1);
  }
done:
  fl_free(fl);
  kfree(sfl1);
  return err;
}

}  // namespace

// Returns the entry with a user added, which the caller must hand to fl6_sock_release; traffic
// class bits in label are ignored.
ip6_fl_entry *fl6_sock_lookup(sock *sk, be32 label) {
  ipv6_sock_info *np = inet6_sk(sk);
  u32 l = fl_label_bits(label);
  rcu_read_guard g;
  for (ip6_fl_sock_link *sfl = np->ipv6_fl_list; sfl; sfl = sfl->next) {
    ip6_fl_entry *fl = sfl->fl;
    if (fl_label_bits(fl->label) == l) {
      bh_guard b;
      spin_lock_guard lk(&ip6_fl_lock);
      fl->lastuse = jiffies;
      fl->users++;
      return fl;
    }
  }
  return nullptr;
}

void fl6_sock_release(ip6_fl_entry *fl) {
  if (fl) fl_release(fl);
}

// Adds no user: the block stays the entry's, so the caller keeps its own user while reading it.
ipv6_tx_opts *fl6_entry_opts(ip6_fl_entry *fl) { return fl ? fl->opt : nullptr; }

// The label supplies the headers before the fragment header, the send only dst1opt. The result may
// be the label's block, fopt, opt_space or null; opt_space borrows its header pointers and must
// not outlive their owners.
ipv6_tx_opts *fl6_merge_options(ipv6_tx_opts *opt_space, ip6_fl_entry *fl, ipv6_tx_opts *fopt) {
  ipv6_tx_opts *fl_opt = fl->opt;
  if (!fopt || fopt->opt_flen == 0) return fl_opt;
  if (fl_opt) {
    opt_space->hopopt = fl_opt->hopopt;
    opt_space->dst0opt = fl_opt->dst0opt;
    opt_space->srcrt = fl_opt->srcrt;
    opt_space->opt_nflen = fl_opt->opt_nflen;
  } else {
    if (fopt->opt_nflen == 0) return fopt;
    opt_space->hopopt = nullptr;
    opt_space->dst0opt = nullptr;
    opt_space->srcrt = nullptr;
    opt_space->opt_nflen = 0;
  }
  opt_space->dst1opt = fopt->dst1opt;
  opt_space->opt_flen = fopt->opt_flen;
  opt_space->tot_len = fopt->tot_len;
  return opt_space;
}

// Takes one link at a time and releases it after ip6_sk_fl_lock is dropped, so ip6_fl_lock is not
// taken inside it. The link itself waits for RCU, as a reader may still stand on it.
void ip6_fl_sock_release_all(sock *sk) {
  ipv6_sock_info *np = inet6_sk(sk);
  for (;;) {
    ip6_fl_sock_link *sfl;
    {
      bh_guard g;
      spin_lock_guard lk(&ip6_sk_fl_lock);
      sfl = np->ipv6_fl_list;
      if (!sfl) return;
      np->ipv6_fl_list = sfl->next;
    }
    fl_release(sfl->fl);
    call_rcu(&sfl->rcu, link_free_rcu);
  }
}

int ip6_fl_query(sock *sk, in6_flowlabel_req *freq, int flags) {
  ipv6_sock_info *np = inet6_sk(sk);
  if (flags & IPV6_FL_F_REMOTE) {
    freq->flr_label = cpu_to_be32(be32_to_cpu(np->rcv_flowinfo) & IPV6_FLOWLABEL_MASK);
    return 0;
  }
  if (np->repflow) {
    freq->flr_label = np->flow_label;
    return 0;
  }
  rcu_read_guard g;
  for (ip6_fl_sock_link *sfl = np->ipv6_fl_list; sfl; sfl = sfl->next) {
    ip6_fl_entry *fl = sfl->fl;
    if (fl->label.raw == cpu_to_be32(fl_label_bits(np->flow_label)).raw) {
      bh_guard b;
      spin_lock_guard lk(&ip6_fl_lock);
      freq->flr_label = fl->label;
      freq->flr_dst = fl->dst;
      freq->flr_share = fl->share;
      freq->flr_expires = (u16)((fl->expires - jiffies) / 100);
      freq->flr_linger = (u16)(fl->linger / 100);
      return 0;
    }
  }
  return -ENOENT;
}

int ip6_fl_manage(sock *sk, u32 optval, int optlen) {
  net_namespace *net = &init_net;
  ipv6_sock_info *np = inet6_sk(sk);
  in6_flowlabel_req freq;
  if (optlen < (int)sizeof freq) return -EINVAL;
  if (copy_from_user(&freq, optval, sizeof freq)) return -EFAULT;

  switch (freq.flr_action) {
    case IPV6_FL_A_PUT: {
      if (freq.flr_flags & IPV6_FL_F_REFLECT) {
        if (sk->sk_protocol != IPPROTO_TCP) return -ENOPROTOOPT;
        if (!np->repflow) return -ESRCH;
        np->flow_label = be32{};
        np->repflow = 0;
        return 0;
      }
      ip6_fl_sock_link *sfl;
      {
        bh_guard g;
        spin_lock_guard lk(&ip6_sk_fl_lock);
        ip6_fl_sock_link **sflp = &np->ipv6_fl_list;
        for (; (sfl = *sflp) != nullptr; sflp = &sfl->next) {
          if (sfl->fl->label == freq.flr_label) {
            // Giving up the label the socket sends with clears it there too; the mask keeps the
            // traffic class bits.
            if (fl_label_bits(freq.flr_label) == fl_label_bits(np->flow_label))
              np->flow_label = cpu_to_be32(be32_to_cpu(np->flow_label) & ~IPV6_FLOWLABEL_MASK);
            *sflp = sfl->next;
            break;
          }
        }
      }
      if (!sfl) return -ESRCH;
      fl_release(sfl->fl);
      call_rcu(&sfl->rcu, link_free_rcu);
      return 0;
    }
    case IPV6_FL_A_RENEW: {
      {
        rcu_read_guard g;
        for (ip6_fl_sock_link *sfl = np->ipv6_fl_list; sfl; sfl = sfl->next)
          if (sfl->fl->label == freq.flr_label) return fl_set_times(sfl->fl, freq.flr_linger, freq.flr_expires);
      }
      // A privileged caller may renew a label it does not hold, but only one in use, as fl_lookup
      // passes over lingering entries. The user added there is given back once the times are set.
      if (freq.flr_share == IPV6_FL_S_NONE && ns_capable(net->user_ns, CAP_NET_ADMIN)) {
        if (ip6_fl_entry *fl = fl_lookup(net, freq.flr_label)) {
          int err = fl_set_times(fl, freq.flr_linger, freq.flr_expires);
          fl_release(fl);
          return err;
        }
      }
      return -ESRCH;
    }
    case IPV6_FL_A_GET:
      return fl_get(sk, &freq, optval, optlen);
    default:
      return -EINVAL;
  }
}

namespace {

int ip6_fl_seq_show(seq_file *seq, void *) {
  net_namespace *net = seq_file_net(seq);
  seq_puts(seq, "Label S Owner  Users  Linger Expires  Dst                              Opt\n");
  bh_guard g;
  spin_lock_guard lk(&ip6_fl_lock);
  for (unsigned i = 0; i <= FL_HASH_MASK; i++) {
    for (ip6_fl_entry *fl = fl_ht[i]; fl; fl = fl->next) {
      if (fl->fl_net != net) continue;
      int owner = 0;
      if (fl->share == IPV6_FL_S_PROCESS)
        owner = pid_vnr(fl->owner.pid);
      else if (fl->share == IPV6_FL_S_USER)
        owner = (int)fl->owner.uid;
      // The remaining time is signed, so an overdue entry not yet collected prints as zero or
      // negative.
      seq_printf(seq, "%05X %-1d %-6d %-6d %-6ld %-8ld ", (unsigned)be32_to_cpu(fl->label), fl->share, owner,
                 fl->users, (long)(fl->linger / 100), (long)((long)(fl->expires - jiffies) / 100));
      for (unsigned b = 0; b < 16; b++) seq_printf(seq, "%02x", fl->dst.s6_addr[b]);
      seq_printf(seq, " %-4d\n", fl->opt ? fl->opt->opt_nflen : 0);
    }
  }
  return 0;
}

int ip6_fl_open(inode *ino, file *f) { return single_open_net(ino, f, ip6_fl_seq_show); }

constinit const file_operations ip6_fl_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ip6_fl_open,
    .release = single_release_net,
};

int ip6_flowlabel_proc_init(net_namespace *net) {
  return proc_create("ip6_flowlabel", 0444, net->proc_net, &ip6_fl_fops) ? 0 : -ENOMEM;
}

void ip6_flowlabel_net_exit(net_namespace *net) {
  ip6_fl_purge(net);
  remove_proc_entry("ip6_flowlabel", net->proc_net);
}

pernet_ops ip6_flowlabel_net_ops = {.list = {}, .init = ip6_flowlabel_proc_init, .exit = ip6_flowlabel_net_exit,
                                    .exit_batch = nullptr, .id = nullptr, .size = 0};

}  // namespace

int ip6_flowlabel_setup() {
  // Only prepared here; fl_release arms the timer when a label loses its last user.
  setup_timer(&ip6_fl_gc_timer, ip6_fl_gc, 0);
  return register_pernet_subsys(&ip6_flowlabel_net_ops);
}

void ip6_flowlabel_teardown() {
  del_timer(&ip6_fl_gc_timer);
  unregister_pernet_subsys(&ip6_flowlabel_net_ops);
}
