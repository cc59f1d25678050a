// The congestion-control registry and the per-socket assignment. Reno's
// window rules and the helpers other algorithms reuse are in
// tcp_cong_reno.cpp.
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/gfp.h>
#include <veska/inet_connection_sock.h>
#include <veska/inet_sock.h>
#include <veska/jhash.h>
#include <veska/module.h>
#include <veska/net_namespace.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/spinlock.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/tcp_cong.h>
#include <veska/umh.h>

// A user's buffer: may sleep, kept to the caller's memory policy.
constexpr gfp_t TCP_CA_GFP_USER = gfp_kernel | gfp_hardwall;

// Serialises every change of the list and of the records' flags.
static DEFINE_SPINLOCK(tcp_cong_list_lock);
list_head tcp_ca_list = LIST_HEAD_INIT(tcp_ca_list);

// Lookup3 over the whole 16-byte name field, seeded with the name's length:
// the key only has to be unique among the registered names, and hashing the
// padded field keeps it independent of where the name ends.
static u32 tcp_ca_key_of(const char name[TCP_CA_NAME_MAX]) {
  const u8 *k = (const u8 *)name;
  u32 a, b, c;
  a = b = c = JHASH_INITVAL + TCP_CA_NAME_MAX + (u32)strnlen(name, TCP_CA_NAME_MAX);
  auto word = [&](int i) { return (u32)k[i] << 24 | (u32)k[i + 1] << 16 | (u32)k[i + 2] << 8 | k[i + 3]; };
  a += word(0);
  b += word(4);
  c += word(8);
  __jhash_mix(a, b, c);
  a += (u32)k[12] + ((u32)k[13] << 8) + ((u32)k[14] << 16) + ((u32)k[15] << 24);
  return __jhash_nwords(a, b, c, 0);  // the final mix
}

tcp_congestion_ops *tcp_ca_lookup(const char *name) {
  tcp_congestion_ops *e;
  list_for_each_entry_rcu(e, &tcp_ca_list, list) {
    if (strcmp(e->name, name) == 0) return e;
  }
  return nullptr;
}

tcp_congestion_ops *tcp_ca_lookup_load(const char *name) {
  tcp_congestion_ops *ca = tcp_ca_lookup(name);
  if (!ca && capable(CAP_NET_ADMIN)) {
    rcu_read_unlock();
    (void)request_module("tcp_%s", name);
    rcu_read_lock();
    ca = tcp_ca_lookup(name);
  }
  return ca;
}

tcp_congestion_ops *tcp_ca_lookup_key(u32 key) {
  tcp_congestion_ops *e;
  list_for_each_entry_rcu(e, &tcp_ca_list, list) {
    if (e->key == key) return e;
  }
  return nullptr;
}

int tcp_register_congestion_control(tcp_congestion_ops *ops) {
  if (!ops->ssthresh || !ops->cong_avoid) {
    pr_err("TCP: %s does not implement required ops\n", ops->name);
    return -EINVAL;
  }
  ops->key = tcp_ca_key_of(ops->name);
  spin_lock_guard g(&tcp_cong_list_lock);
  if (ops->key == 0 || tcp_ca_lookup_key(ops->key)) {
    pr_notice("TCP: %s already registered or non-unique key\n", ops->name);
    return -EEXIST;
  }
  list_add_tail_rcu(&ops->list, &tcp_ca_list);
  return 0;
}

void tcp_unregister_congestion_control(tcp_congestion_ops *ops) {
  {
    spin_lock_guard g(&tcp_cong_list_lock);
    list_del_rcu(&ops->list);
  }
  // Sockets hold module references, so only lookups can still be walking
  // over the record.
  synchronize_sched();
}

u32 tcp_ca_get_key_by_name(const char *name, bool *ecn_ca) {
  rcu_read_guard g;
  const tcp_congestion_ops *ca = tcp_ca_lookup_load(name);
  if (!ca) return 0;
  *ecn_ca = ca->flags & TCP_CONG_NEEDS_ECN;
  return ca->key;
}

char *tcp_ca_get_name_by_key(u32 key, char *buf) {
  rcu_read_guard g;
  const tcp_congestion_ops *ca = tcp_ca_lookup_key(key);
  if (!ca) return nullptr;
  strscpy(buf, ca->name, TCP_CA_NAME_MAX);
  return buf;
}

// ECT(0) on the socket's packets when the algorithm relies on ECN, plain
// not-ECT otherwise. There are no IPv6 sockets, so only the IPv4 TOS moves.
static void tcp_ca_ecn_mark(sock *sk, const tcp_congestion_ops *ca) {
  inet_sock *inet = inet_sk(sk);
  if (ca->flags & TCP_CONG_NEEDS_ECN)
    inet->tos |= 0x2;
  else
    inet->tos &= ~0x3;
}

void tcp_ca_assign(sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  const tcp_congestion_ops *chosen = &tcp_reno;
  {
    rcu_read_guard g;
    tcp_congestion_ops *ca;
    list_for_each_entry_rcu(ca, &tcp_ca_list, list) {
      if (try_module_get(ca->owner)) {
        chosen = ca;
        break;
      }
      // A module on its way out: fall through to the next record.
    }
  }
  icsk->icsk_ca_ops = chosen;
  if (chosen->get_info) memset(icsk->icsk_ca_priv, 0, sizeof(icsk->icsk_ca_priv));
  tcp_ca_ecn_mark(sk, chosen);
}

void tcp_ca_start(sock *sk) {
  const tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
  if (ca->init) ca->init(sk);
  tcp_ca_ecn_mark(sk, ca);
}

void tcp_ca_release(sock *sk) {
  const tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
  if (ca->release) ca->release(sk);
  module_put(ca->owner);
}

void tcp_ca_event(sock *sk, u32 ev) {
  const tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
  if (ca->cwnd_event) ca->cwnd_event(sk, ev);
}

int tcp_ca_set_for_socket(sock *sk, const char *name) {
  inet_connection_sock *icsk = inet_csk(sk);
  if (icsk->icsk_ca_dst_locked) return -EPERM;
  rcu_read_guard g;
  const tcp_congestion_ops *ca = tcp_ca_lookup_load(name);
  if (ca == icsk->icsk_ca_ops) {
    icsk->icsk_ca_setsockopt = 1;
    return 0;
  }
  if (!ca) return -ENOENT;
  if (!(ca->flags & TCP_CONG_ALLOWED) && !ns_capable(init_net.user_ns, CAP_NET_ADMIN)) return -EPERM;
  if (!try_module_get(ca->owner)) return -EBUSY;
  tcp_ca_release(sk);
  icsk->icsk_ca_setsockopt = 1;
  icsk->icsk_ca_ops = ca;
  if (sk->sk_state != TCP_CLOSE) tcp_ca_start(sk);
  return 0;
}

int tcp_ca_set_default(const char *name) {
  spin_lock(&tcp_cong_list_lock);
  tcp_congestion_ops *ca = tcp_ca_lookup(name);
  if (!ca && capable(CAP_NET_ADMIN)) {
    spin_unlock(&tcp_cong_list_lock);
    (void)request_module("tcp_%s", name);
    spin_lock(&tcp_cong_list_lock);
    ca = tcp_ca_lookup(name);
  }
  int ret = -ENOENT;
  if (ca) {
    ca->flags |= TCP_CONG_ALLOWED;
    list_move(&ca->list, &tcp_ca_list);
    ret = 0;
  }
  spin_unlock(&tcp_cong_list_lock);
  return ret;
}

void tcp_ca_get_default(char *buf) {
  rcu_read_guard g;
  const tcp_congestion_ops *ca = list_entry(tcp_ca_list.next, tcp_congestion_ops, list);
  strscpy(buf, ca->name, TCP_CA_NAME_MAX);
}

static void tcp_ca_list_names(char *buf, size_t size, bool allowed_only) {
  size_t offs = 0;
  rcu_read_guard g;
  const tcp_congestion_ops *ca;
  list_for_each_entry_rcu(ca, &tcp_ca_list, list) {
    if (allowed_only && !(ca->flags & TCP_CONG_ALLOWED)) continue;
    offs += scnprintf(buf + offs, size - offs, "%s%s", offs == 0 ? "" : " ", ca->name);
  }
}

void tcp_ca_list_available(char *buf, size_t size) {
  if (size) *buf = 0;
  tcp_ca_list_names(buf, size, false);
}

void tcp_ca_list_allowed(char *buf, size_t size) {
  *buf = 0;
  tcp_ca_list_names(buf, size, true);
}

int tcp_ca_set_allowed(char *names) {
  char *saved = kstrdup(names, TCP_CA_GFP_USER);
  if (!saved) return -ENOMEM;
  int ret = 0;
  {
    spin_lock_guard g(&tcp_cong_list_lock);
    // Every name must exist before any flag changes.
    char *clone = saved, *name;
    while ((name = strsep(&clone, " ")) && *name) {
      if (!tcp_ca_lookup(name)) {
        ret = -ENOENT;
        break;
      }
    }
    if (ret == 0) {
      tcp_congestion_ops *ca;
      list_for_each_entry_rcu(ca, &tcp_ca_list, list) ca->flags &= ~TCP_CONG_ALLOWED;
      clone = names;
      while ((name = strsep(&clone, " ")) && *name) {
        ca = tcp_ca_lookup(name);
        if (WARN_ON_AT(!ca, "net/ipv4/tcp_cong", 326)) continue;
        ca->flags |= TCP_CONG_ALLOWED;
      }
    }
  }
  kfree(saved);
  return ret;
}

static sysctl_table tcp_ca_buf_table(char *buf, int len) {
  return {.procname = nullptr, .data = buf, .maxlen = len, .mode = 0, .child = nullptr,
          .proc_handler = nullptr, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr};
}

int proc_tcp_congestion_control(sysctl_table *, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  char name[TCP_CA_NAME_MAX];
  sysctl_table tbl = tcp_ca_buf_table(name, sizeof(name));
  tcp_ca_get_default(name);
  int ret = proc_dostring(&tbl, write, ubuf, lenp, ppos);
  if (write && ret == 0) ret = tcp_ca_set_default(name);
  return ret;
}

constexpr int TCP_CA_LIST_BUF = 2048;

// The two lists share one handler; only the allowed one can be written.
static int tcp_ca_list_handler(bool allowed, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  char *buf = (char *)kmalloc(TCP_CA_LIST_BUF, TCP_CA_GFP_USER);
  if (!buf) return -ENOMEM;
  sysctl_table tbl = tcp_ca_buf_table(buf, TCP_CA_LIST_BUF);
  if (allowed)
    tcp_ca_list_allowed(buf, TCP_CA_LIST_BUF);
  else
    tcp_ca_list_available(buf, TCP_CA_LIST_BUF);
  int ret = proc_dostring(&tbl, write, ubuf, lenp, ppos);
  if (allowed && write && ret == 0) ret = tcp_ca_set_allowed(buf);
  kfree(buf);
  return ret;
}

int proc_tcp_available_congestion_control(sysctl_table *, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  return tcp_ca_list_handler(false, write, ubuf, lenp, ppos);
}

int proc_tcp_allowed_congestion_control(sysctl_table *, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  return tcp_ca_list_handler(true, write, ubuf, lenp, ppos);
}
