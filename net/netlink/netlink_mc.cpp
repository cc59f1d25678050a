// Netlink multicast: group membership with the per-protocol listener
// bitmap, broadcast delivery with its congestion rules, lost-event errors,
// monitoring taps, and the file netlink of /proc/net.
#include <mips/uaccess.h>
#include <veska/bottom_half.h>
#include <veska/capability.h>
#include <veska/errno.h>
#include <veska/list.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/printk.h>
#include <veska/proc_fs.h>
#include <veska/read_write.h>
#include <veska/rcupdate.h>
#include <veska/sch_generic.h>
#include <veska/sched.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/vmalloc.h>

#include "../core/sock_internal.h"
#include "af_netlink.h"

namespace {

void listeners_rcu_free(deferred_callback *head) { kfree(container_of(head, listeners, rcu)); }

bool test_group(const netlink_sock *nlk, u32 group) {
  return nlk->groups && group - 1 < nlk->ngroups && ((nlk->groups[(group - 1) / 32] >> ((group - 1) % 32)) & 1);
}

}  // namespace

// --- membership --------------------------------------------------------------

int netlink_realloc_groups(sock *sk) {
  netlink_sock *nlk = nlk_sk(sk);
  int err = 0;
  netlink_table_grab();
  unsigned groups = nl_table[sk->sk_protocol].groups;
  if (!nl_table[sk->sk_protocol].registered) {
    err = -ENOENT;
  } else if (nlk->ngroups < groups) {
    auto *new_groups = (u32 *)krealloc(nlk->groups, NLGRPSZ(groups), GFP_ATOMIC);
    if (!new_groups) {
      err = -ENOMEM;
    } else {
      memset((u8 *)new_groups + NLGRPSZ(nlk->ngroups), 0, NLGRPSZ(groups) - NLGRPSZ(nlk->ngroups));
      nlk->groups = new_groups;
      nlk->ngroups = groups;
    }
  }
  netlink_table_ungrab();
  return err;
}

void netlink_update_listeners(sock *sk) {
  netlink_table *tbl = &nl_table[sk->sk_protocol];
  listeners *l = tbl->listeners;
  if (!l) return;
  for (u32 i = 0; i < NLGRPWORDS(tbl->groups); i++) {
    u32 mask = 0;
    sock *s;
    list_for_each_entry (s, &tbl->mc_list, sk_bind_node) {
      const netlink_sock *n = nlk_sk(s);
      if (n->groups && i < NLGRPWORDS(n->ngroups)) mask |= n->groups[i];
    }
    l->masks[i] = mask;
  }
}

void netlink_update_subscriptions(sock *sk, unsigned subscriptions) {
  netlink_sock *nlk = nlk_sk(sk);
  if (nlk->subscriptions && !subscriptions)
    list_del_init(&sk->sk_bind_node);
  else if (!nlk->subscriptions && subscriptions)
    list_add(&sk->sk_bind_node, &nl_table[sk->sk_protocol].mc_list);
  nlk->subscriptions = subscriptions;
}

void netlink_update_socket_mc(netlink_sock *nlk, unsigned group, int is_new) {
  u32 bit = 1u << ((group - 1) % 32);
  u32 &word = nlk->groups[(group - 1) / 32];
  int old = (word & bit) ? 1 : 0;
  int subscriptions = (int)nlk->subscriptions - old + is_new;
  if (is_new)
    word |= bit;
  else
    word &= ~bit;
  netlink_update_subscriptions(&nlk->sk, (unsigned)subscriptions);
  netlink_update_listeners(&nlk->sk);
}

int netlink_setsockopt_membership(socket *sock, int optname, u32 val) {
  struct sock *sk = sock->sk;
  netlink_sock *nlk = nlk_sk(sk);
  if (!netlink_allowed(sock, NL_CFG_F_NONROOT_RECV)) return -EPERM;
  int err = netlink_realloc_groups(sk);
  if (err) return err;
  if (!val || val - 1 >= nlk->ngroups) return -EINVAL;
  if (optname == NETLINK_ADD_MEMBERSHIP && nlk->netlink_bind) {
    err = nlk->netlink_bind(&init_net, (int)val);
    if (err) return err;
  }
  netlink_table_grab();
  netlink_update_socket_mc(nlk, val, optname == NETLINK_ADD_MEMBERSHIP);
  netlink_table_ungrab();
  if (optname == NETLINK_DROP_MEMBERSHIP && nlk->netlink_unbind) nlk->netlink_unbind(&init_net, (int)val);
  return 0;
}

int netlink_getsockopt_memberships(sock *sk, u32 optval, u32 optlen, int len) {
  netlink_sock *nlk = nlk_sk(sk);
  int err = 0;
  netlink_lock_table();
  u32 words = NLGRPWORDS(nlk->ngroups);
  for (u32 pos = 0; pos * 4 + 4 <= (u32)len && pos < words; pos++) {
    if (copy_to_user(optval + pos * 4, &nlk->groups[pos], 4)) {
      err = -EFAULT;
      break;
    }
  }
  u32 need = NLGRPSZ(nlk->ngroups);
  if (!err && copy_to_user(optlen, &need, 4)) err = -EFAULT;
  netlink_unlock_table();
  return err;
}

int __netlink_change_ngroups(sock *sk, unsigned int groups) {
  netlink_table *tbl = &nl_table[sk->sk_protocol];
  if (groups < 32) groups = 32;
  if (NLGRPSZ(tbl->groups) < NLGRPSZ(groups)) {
    auto *n = (listeners *)kzalloc(sizeof(listeners) + NLGRPSZ(groups), GFP_ATOMIC);
    if (!n) return -ENOMEM;
    listeners *old = tbl->listeners;
    if (old) memcpy(n->masks, old->masks, NLGRPSZ(tbl->groups));
    rcu_assign_pointer(tbl->listeners, n);
    if (old) call_rcu_sched(&old->rcu, listeners_rcu_free);
  }
  tbl->groups = groups;
  return 0;
}

int netlink_change_ngroups(sock *sk, unsigned int groups) {
  netlink_table_grab();
  int err = __netlink_change_ngroups(sk, groups);
  netlink_table_ungrab();
  return err;
}

void __netlink_clear_multicast_users(sock *ksk, unsigned int group) {
  netlink_table *tbl = &nl_table[ksk->sk_protocol];
  sock *s, *tmp;
  list_for_each_entry_safe (s, tmp, &tbl->mc_list, sk_bind_node) {
    if (test_group(nlk_sk(s), group)) netlink_update_socket_mc(nlk_sk(s), group, 0);
  }
}

namespace {

__always_inline int netlink_listeners_of(sock *sk, unsigned int group) {
  rcu_read_guard g;
  netlink_table *tbl = &nl_table[sk->sk_protocol];
  listeners *l = rcu_dereference(tbl->listeners);
  if (!l || group == 0 || group > tbl->groups) return 0;
  return (l->masks[(group - 1) / 32] >> ((group - 1) % 32)) & 1;
}

// Only a kernel socket has listeners to ask about: another is warned of,
// then answered as one. Out of line, so the test itself is a leaf.
noinline int netlink_has_listeners_warned(sock *sk, unsigned int group) {
  WARN_ON(true);
  return netlink_listeners_of(sk, group);
}

}  // namespace

int netlink_has_listeners(sock *sk, unsigned int group) {
  if (unlikely(!(nlk_sk(sk)->flags & NETLINK_F_KERNEL_SOCKET))) return netlink_has_listeners_warned(sk, group);
  return netlink_listeners_of(sk, group);
}

// --- broadcast ---------------------------------------------------------------

namespace {

struct broadcast_state {
  sock *exclude_sk;
  u32 portid;
  u32 group;
  int failure;
  int delivery_failure;
  int congested;
  int delivered;
  gfp_t allocation;
  skbuff *skb, *skb2;
  int (*tx_filter)(sock *dsk, skbuff *skb, void *data);
  void *tx_data;
};

int netlink_broadcast_deliver(sock *sk, skbuff *skb) {
  netlink_sock *nlk = nlk_sk(sk);
  if (sk_rmem_alloc_get(sk) <= sk->sk_rcvbuf && !(nlk->state & (1ul << NETLINK_S_CONGESTED))) {
    netlink_set_owner_r(skb, sk);
    netlink_queue_skb(sk, skb);
    return sk_rmem_alloc_get(sk) > (sk->sk_rcvbuf >> 1);
  }
  return -1;
}

void do_one_broadcast(sock *sk, broadcast_state *p) {
  netlink_sock *nlk = nlk_sk(sk);
  if (p->exclude_sk == sk) return;
  if (nlk->portid == p->portid || !test_group(nlk, p->group)) return;
  if (p->failure) {
    netlink_overrun(sk);
    return;
  }
  sock_hold(sk);
  if (!p->skb2) {
    if (__atomic_load_n(&p->skb->users, __ATOMIC_RELAXED) == 1) {
      p->skb2 = skb_get(p->skb);
    } else {
      p->skb2 = skb_clone(p->skb, p->allocation);
      if (p->skb2) p->skb2->sk = nullptr, p->skb2->destructor = nullptr;
    }
    if (p->skb2 && p->skb2 == p->skb) skb_orphan(p->skb2);
  }
  if (!p->skb2) {
    netlink_overrun(sk);
    p->failure = 1;
    if (nlk->flags & NETLINK_F_BROADCAST_SEND_ERROR) p->delivery_failure = 1;
    goto out;
  }
  if (p->tx_filter && p->tx_filter(sk, p->skb2, p->tx_data)) {
    kfree_skb(p->skb2);
    p->skb2 = nullptr;
    goto out;
  }
  if (netlink_run_filter(sk, p->skb2)) {
    kfree_skb(p->skb2);
    p->skb2 = nullptr;
    goto out;
  }
  NETLINK_CB(p->skb2).nsid = 0;
  NETLINK_CB(p->skb2).nsid_is_set = true;
  {
    int val = netlink_broadcast_deliver(sk, p->skb2);
    if (val < 0) {
      netlink_overrun(sk);
      if (nlk->flags & NETLINK_F_BROADCAST_SEND_ERROR) p->delivery_failure = 1;
    } else {
      p->congested |= val;
      p->delivered = 1;
      p->skb2 = nullptr;
    }
  }
out:
  sock_put(sk);
}

}  // namespace

int netlink_broadcast_filtered(sock *ssk, skbuff *skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(sock *dsk, skbuff *skb, void *data), void *filter_data) {
  WARN_ON(skb->sk != nullptr);
  broadcast_state info = {};
  info.exclude_sk = ssk;
  info.portid = portid;
  info.group = group;
  info.allocation = allocation;
  info.skb = skb;
  info.tx_filter = filter;
  info.tx_data = filter_data;
  netlink_lock_table();
  struct sock *sk;
  list_for_each_entry (sk, &nl_table[ssk->sk_protocol].mc_list, sk_bind_node) do_one_broadcast(sk, &info);
  consume_skb(skb);
  netlink_unlock_table();
  if (info.delivery_failure) {
    kfree_skb(info.skb2);
    return -ENOBUFS;
  }
  consume_skb(info.skb2);
  if (info.delivered) {
    if (info.congested && (allocation & gfp_direct_reclaim)) (void)_cond_resched();
    return 0;
  }
  return -ESRCH;
}

int netlink_broadcast(sock *ssk, skbuff *skb, u32 portid, u32 group, gfp_t allocation) {
  return netlink_broadcast_filtered(ssk, skb, portid, group, allocation, nullptr, nullptr);
}

int netlink_set_err(sock *ssk, u32 portid, u32 group, int code) {
  int ret = 0;
  bh_guard g;
  struct sock *sk;
  list_for_each_entry (sk, &nl_table[ssk->sk_protocol].mc_list, sk_bind_node) {
    netlink_sock *nlk = nlk_sk(sk);
    if (sk == ssk || nlk->portid == portid || !test_group(nlk, group)) continue;
    if (code == -ENOBUFS && (nlk->flags & NETLINK_F_RECV_NO_ENOBUFS)) {
      ret++;
      continue;
    }
    sk->sk_err = -code;
    sk->sk_error_report(sk);
  }
  return ret;
}

// --- taps --------------------------------------------------------------------

namespace {

LIST_HEAD(netlink_tap_all);

bool netlink_filter_tap(const skbuff *skb) {
  switch (skb->sk->sk_protocol) {
    case NETLINK_ROUTE:
    case NETLINK_USERSOCK:
    case NETLINK_SOCK_DIAG:
    case NETLINK_NFLOG:
    case NETLINK_XFRM:
    case NETLINK_FIB_LOOKUP:
    case NETLINK_NETFILTER:
    case NETLINK_GENERIC:
      return true;
  }
  return false;
}

int __netlink_deliver_tap_skb(skbuff *skb, net_device *dev) {
  struct sock *sk = skb->sk;
  dev_hold(dev);
  skbuff *nskb = is_vmalloc_addr(skb->head) ? skb_copy(skb, GFP_ATOMIC) : skb_clone(skb, GFP_ATOMIC);
  int ret = -ENOMEM;
  if (nskb) {
    nskb->dev = dev;
    nskb->protocol = cpu_to_be16((u16)sk->sk_protocol);
    nskb->packet_class = netlink_is_kernel(sk) ? PACKET_KERNEL : PACKET_USER;
    skb_reset_network_header(nskb);
    nskb->sk = nullptr;
    nskb->destructor = nullptr;
    ret = dev_queue_xmit(nskb);
    if (ret > 0) ret = ret == NET_XMIT_CN ? 0 : -ENOBUFS;
  }
  dev_put(dev);
  return ret;
}

}  // namespace

void netlink_deliver_tap(skbuff *skb) {
  if (list_empty(&netlink_tap_all)) return;
  rcu_read_guard g;
  if (!skb->sk || !netlink_filter_tap(skb)) return;
  netlink_tap *tmp;
  list_for_each_entry_rcu (tmp, &netlink_tap_all, list) {
    if (__netlink_deliver_tap_skb(skb, tmp->dev)) break;
  }
}

int netlink_add_tap(netlink_tap *nt) {
  if (nt->dev->type != ARPHRD_NETLINK) return -EINVAL;
  bh_guard g;
  list_add_rcu(&nt->list, &netlink_tap_all);
  (void)net_module_get(nt->module);
  return 0;
}

int netlink_remove_tap(netlink_tap *nt) {
  bool found = false;
  {
    bh_guard g;
    netlink_tap *tmp;
    list_for_each_entry (tmp, &netlink_tap_all, list) {
      if (nt == tmp) {
        list_del_rcu(&nt->list);
        found = true;
        break;
      }
    }
  }
  if (!found) {
    pr_warn("__netlink_remove_tap: %p not found\n", (void *)nt);
    return -ENODEV;
  }
  net_module_put(nt->module);
  synchronize_rcu();
  return 0;
}

// --- /proc/net/netlink -------------------------------------------------------

namespace {

int netlink_seq_show(seq_file *m, void *) {
  seq_puts(m, "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks     Drops     Inode\n");
  for (int i = 0; i < MAX_LINKS; i++) {
    rhashtable_cursor it;
    if (rhashtable_walk_init(&nl_table[i].hash, &it)) continue;
    (void)rhashtable_walk_start(&it);
    for (;;) {
      void *obj = rhashtable_walk_next(&it);
      if (!obj) break;
      if (IS_ERR(obj)) continue;  // resized under the walk: go on in the new table
      auto *nlk = (netlink_sock *)obj;
      sock *s = &nlk->sk;
      seq_printf(m, "%pK %-3d %-6u %08x %-8d %-8d %d %-8d %-8d %-8lu\n", (void *)s, (int)s->sk_protocol,
                 nlk->portid, nlk->groups ? nlk->groups[0] : 0, sk_rmem_alloc_get(s), sk_wmem_alloc_get(s),
                 nlk->cb_running ? 1 : 0, __atomic_load_n(&s->sk_refcnt, __ATOMIC_RELAXED),
                 __atomic_load_n(&s->sk_drops, __ATOMIC_RELAXED), sock_i_ino(s));
    }
    rhashtable_walk_stop(&it);
    rhashtable_walk_exit(&it);
  }
  return 0;
}

int netlink_seq_open(inode *, file *f) { return single_open(f, netlink_seq_show, nullptr); }

constinit const file_operations netlink_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = netlink_seq_open,
    .release = single_release,
};

int netlink_net_init(net_namespace *net) {
  // Without the namespace's /proc/net directory there is nowhere to put
  // the file; the directory comes with the device files of /proc/net.
  if (!net->proc_net) return 0;
  if (!proc_create_data("netlink", 0444, net->proc_net, &netlink_seq_fops, nullptr)) return -ENOMEM;
  return 0;
}

void netlink_net_exit(net_namespace *net) {
  if (net->proc_net) remove_proc_entry("netlink", net->proc_net);
}

pernet_ops netlink_net_ops = {
    .init = netlink_net_init,
    .exit = netlink_net_exit,
};

}  // namespace

int netlink_proc_init() { return register_pernet_subsys(&netlink_net_ops); }
