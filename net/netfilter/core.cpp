// The netfilter hook core: per-namespace hook lists ordered by priority, the
// traversal that acts on verdicts, and the per-namespace set-up. Lists are
// read under RCU without locks; changes serialise on the hook mutex and
// removal waits for traversals to finish before the entry is freed.
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/mutex.h>
#include <veska/netdevice.h>
#include <veska/netfilter.h>
#include <veska/printk.h>
#include <veska/proc_fs.h>
#include <veska/rtnetlink.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>
#include "nf_internals.h"

void (*nf_ct_destroy)(void *ct);
void (*ip_ct_attach)(skbuff *nskb, const skbuff *skb);
const void *nfnl_ct_hook;
const void *nf_ipv6_ops;
void (*nf_nat_decode_session_hook)(skbuff *skb, flowi *fl);
const nf_conntrack_zone nf_ct_zone_dflt = {0, 0, 0};
bool nf_skb_duplicated;

const nf_afinfo *nf_afinfo_table[NFPROTO_NUMPROTO];
static DEFINE_MUTEX(afinfo_mutex);
static DEFINE_MUTEX(nf_hook_mutex);
// Registrations made for every namespace (under the routing-netlink lock).
static LIST_HEAD(nf_hook_list);


void nf_register_afinfo(const nf_afinfo *afinfo) {
  mutex_guard g(&afinfo_mutex);
  __atomic_store_n(&nf_afinfo_table[afinfo->family], afinfo, __ATOMIC_RELEASE);
}

void nf_unregister_afinfo(const nf_afinfo *afinfo) {
  {
    mutex_guard g(&afinfo_mutex);
    __atomic_store_n(&nf_afinfo_table[afinfo->family], nullptr, __ATOMIC_RELEASE);
  }
  synchronize_rcu();
}

static list_head *nf_find_hook_list(net_namespace *net, const nf_hook_ops *reg) {
  // The device-ingress family keeps no lists in this system.
  if (reg->pf == NFPROTO_NETDEV || reg->pf >= NFPROTO_NUMPROTO || reg->hooknum >= NF_MAX_HOOKS) return nullptr;
  return &net->nf.hooks[reg->pf][reg->hooknum];
}

int nf_register_net_hook(net_namespace *net, const nf_hook_ops *reg) {
  if (reg->pf >= NFPROTO_NUMPROTO || reg->hooknum >= NF_MAX_HOOKS) return -EINVAL;
  auto *entry = (nf_hook_list_entry *)kmalloc(sizeof(nf_hook_list_entry), GFP_KERNEL);
  if (!entry) return -ENOMEM;
  entry->orig_ops = reg;
  entry->ops = *reg;
  list_head *hook_list = nf_find_hook_list(net, reg);
  if (!hook_list) {
    kfree(entry);
    return -ENOENT;
  }
  mutex_guard g(&nf_hook_mutex);
  list_head *pos = hook_list->next;
  // Equal priorities run in registration order: insert before the first
  // entry that runs strictly later.
  while (pos != hook_list && container_of(pos, nf_hook_ops, list)->priority <= reg->priority) pos = pos->next;
  __list_add_rcu(&entry->ops.list, pos->prev, pos);
  return 0;
}

void nf_unregister_net_hook(net_namespace *net, const nf_hook_ops *reg) {
  if (reg->pf >= NFPROTO_NUMPROTO || reg->hooknum >= NF_MAX_HOOKS) return;
  list_head *hook_list = nf_find_hook_list(net, reg);
  if (!hook_list) return;
  nf_hook_list_entry *found = nullptr;
  {
    mutex_guard g(&nf_hook_mutex);
    nf_hook_ops *ops;
    list_for_each_entry (ops, hook_list, list) {
      auto *e = container_of(ops, nf_hook_list_entry, ops);
      if (e->orig_ops == reg) {
        list_del_rcu(&ops->list);
        found = e;
        break;
      }
    }
  }
  if (!found) {
    WARN(1, "nf_unregister_net_hook: hook not found!\n");
    return;
  }
  synchronize_net();
  // Queued packets still point at the entry: the handler drops them first.
  nf_queue_nf_hook_drop(net, &found->ops);
  synchronize_net();
  kfree(found);
}

int nf_register_net_hooks(net_namespace *net, const nf_hook_ops *reg, unsigned n) {
  for (unsigned i = 0; i < n; i++) {
    int err = nf_register_net_hook(net, &reg[i]);
    if (err) {
      while (i-- > 0) nf_unregister_net_hook(net, &reg[i]);
      return err;
    }
  }
  return 0;
}

void nf_unregister_net_hooks(net_namespace *net, const nf_hook_ops *reg, unsigned n) {
  while (n-- > 0) nf_unregister_net_hook(net, &reg[n]);
}

int nf_register_hook(nf_hook_ops *reg) {
  rtnl_guard g;
  net_namespace *net, *last;
  for_each_net(net) {
    int err = nf_register_net_hook(net, reg);
    if (err && err != -ENOENT) {
      last = net;
      for_each_net(net) {
        if (net == last) break;
        nf_unregister_net_hook(net, reg);
      }
      return err;
    }
  }
  list_add_tail(&reg->list, &nf_hook_list);
  return 0;
}

void nf_unregister_hook(nf_hook_ops *reg) {
  rtnl_guard g;
  list_del(&reg->list);
  net_namespace *net;
  for_each_net(net) nf_unregister_net_hook(net, reg);
}

int nf_register_hooks(nf_hook_ops *reg, unsigned n) {
  for (unsigned i = 0; i < n; i++) {
    int err = nf_register_hook(&reg[i]);
    if (err) {
      while (i-- > 0) nf_unregister_hook(&reg[i]);
      return err;
    }
  }
  return 0;
}

void nf_unregister_hooks(nf_hook_ops *reg, unsigned n) {
  while (n-- > 0) nf_unregister_hook(&reg[n]);
}

// Runs the hooks after *elemp; on a verdict other than accept *elemp stays
// on the hook that gave it, so queueing and bypass resume from there.
static inline __attribute__((always_inline)) unsigned nf_iterate_inline(list_head *head, skbuff *skb,
                                                                       nf_hook_point_state *state,
                                                                       nf_hook_ops **elemp) {
  // One processor: the publisher's release ordering is all a reader needs,
  // so plain single loads suffice here.
  for (list_head *pos = READ_ONCE((*elemp)->list.next); pos != head; pos = READ_ONCE(pos->next)) {
    nf_hook_ops *elem = container_of(pos, nf_hook_ops, list);
    *elemp = elem;
    if (state->thresh > elem->priority) continue;
    unsigned verdict;
    do {
      verdict = elem->hook(elem->priv, skb, state);
    } while (verdict == NF_REPEAT);
    if (verdict != NF_ACCEPT) return verdict;
  }
  return NF_ACCEPT;
}

unsigned nf_iterate(list_head *head, skbuff *skb, nf_hook_point_state *state, nf_hook_ops **elemp) {
  return nf_iterate_inline(head, skb, state, elemp);
}

// What a verdict other than accept means, from the hook that gave it on
// (queueing that fails with the bypass flag goes on with the next hook).
static noinline int nf_hook_verdict(skbuff *skb, nf_hook_point_state *state, nf_hook_ops *elem, unsigned verdict) {
  rcu_read_guard g;
  for (;; verdict = nf_iterate(state->hook_list, skb, state, &elem)) {
    if (verdict == NF_ACCEPT || verdict == NF_STOP) return 1;
    switch (verdict & NF_VERDICT_MASK) {
      case NF_DROP: {
        kfree_skb(skb);
        int err = -(int)(verdict >> NF_VERDICT_QBITS);
        return err ? err : -EPERM;
      }
      case NF_QUEUE: {
        int err = nf_queue(skb, elem, state, verdict >> NF_VERDICT_QBITS);
        if (err >= 0) return 0;
        if (err == -ESRCH && (verdict & NF_VERDICT_FLAG_QUEUE_BYPASS)) continue;
        kfree_skb(skb);
        return 0;
      }
      default:
        return 0;
    }
  }
}

int nf_hook_resume(skbuff *skb, nf_hook_point_state *state, nf_hook_ops *elem, unsigned verdict) {
  rcu_read_guard g;
  while (verdict == NF_REPEAT) verdict = elem->hook(elem->priv, skb, state);
  if (verdict == NF_ACCEPT) verdict = nf_iterate(state->hook_list, skb, state, &elem);
  if (verdict == NF_ACCEPT) return 1;
  return nf_hook_verdict(skb, state, elem, verdict);
}

// The walk of hooks that accept, as they do but for the one that decides,
// keeps only the list, its place, the packet and the state at hand; the
// first other verdict goes to nf_hook_verdict.
int nf_hook_slow(skbuff *skb, nf_hook_point_state *state) {
  rcu_read_guard g;
  // The list head stands in for the element before the first.
  nf_hook_ops *elem = container_of(state->hook_list, nf_hook_ops, list);
  unsigned verdict = nf_iterate_inline(state->hook_list, skb, state, &elem);
  if (verdict == NF_ACCEPT) return 1;
  return nf_hook_verdict(skb, state, elem, verdict);
}

void nf_ct_attach(skbuff *nskb, const skbuff *skb) {
  auto attach = __atomic_load_n(&ip_ct_attach, __ATOMIC_ACQUIRE);
  if (skb->conntrack && attach) attach(nskb, skb);
}

void nf_conntrack_destroy(void *ct) {
  auto destroy = __atomic_load_n(&nf_ct_destroy, __ATOMIC_ACQUIRE);
  BUG_ON(!destroy);
  destroy(ct);
}

static bool skb_header_cloned(const skbuff *skb) {
  if (!skb->cloned) return false;
  int dataref = __atomic_load_n(&skb_shinfo(skb)->data_ref, __ATOMIC_RELAXED);
  return (dataref & SKB_DATAREF_MASK) - (dataref >> SKB_DATAREF_SHIFT) != 1;
}

int skb_make_writable(skbuff *skb, unsigned writable_len) {
  if (writable_len > skb->len) return 0;
  if (!skb_cloned(skb)) {
    if (writable_len <= skb_headlen(skb)) return 1;
  } else if (!skb_header_cloned(skb) && skb_headroom(skb) + writable_len <= skb->header_len) {
    return 1;
  }
  unsigned pull = writable_len <= skb_headlen(skb) ? 0 : writable_len - skb_headlen(skb);
  return __pskb_pull_tail(skb, (int)pull) != nullptr;
}

static int netfilter_net_init(net_namespace *net) {
  for (auto &family : net->nf.hooks)
    for (auto &h : family) INIT_LIST_HEAD(&h);
  // /proc/net belongs to the device services; without it the directory
  // waits, and the hook lists work the same.
  if (net->proc_net) {
    net->nf.proc_netfilter = proc_mkdir("netfilter", net->proc_net);
    if (!net->nf.proc_netfilter) return -ENOMEM;
  }
  rtnl_guard g;
  nf_hook_ops *ops;
  list_for_each_entry (ops, &nf_hook_list, list) {
    int err = nf_register_net_hook(net, ops);
    if (err && err != -ENOENT) {
      for (ops = list_prev_entry(ops, list); &ops->list != &nf_hook_list; ops = list_prev_entry(ops, list))
        nf_unregister_net_hook(net, ops);
      if (net->nf.proc_netfilter) remove_proc_entry("netfilter", net->proc_net);
      net->nf.proc_netfilter = nullptr;
      return err;
    }
  }
  return 0;
}

static void netfilter_net_exit(net_namespace *net) {
  {
    rtnl_guard g;
    nf_hook_ops *ops;
    list_for_each_entry (ops, &nf_hook_list, list) nf_unregister_net_hook(net, ops);
  }
  if (net->nf.proc_netfilter) remove_proc_entry("netfilter", net->proc_net);
  net->nf.proc_netfilter = nullptr;
}

static pernet_ops netfilter_net_ops = {
    .list = {},
    .init = netfilter_net_init,
    .exit = netfilter_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

int netfilter_init() {
  int err = register_pernet_subsys(&netfilter_net_ops);
  if (err) return err;
  err = netfilter_log_init();
  if (err) unregister_pernet_subsys(&netfilter_net_ops);
  return err;
}
