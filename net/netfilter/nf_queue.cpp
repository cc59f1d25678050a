// Hand-off of packets to the user-space queue handler and their
// re-injection. A queue entry holds references on everything the packet's
// hook state names, so the devices and socket outlive the wait.
#include <veska/dst.h>
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/netdevice.h>
#include <veska/netfilter.h>
#include <veska/printk.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/string.h>
#include "nf_internals.h"

// The route cache is the device services'.

static const nf_queue_ops *queue_handler;


void nf_register_queue_handler(const nf_queue_ops *qh) {
  WARN_ON(__atomic_load_n(&queue_handler, __ATOMIC_RELAXED) != nullptr);
  __atomic_store_n(&queue_handler, qh, __ATOMIC_RELEASE);
}

void nf_unregister_queue_handler() {
  __atomic_store_n(&queue_handler, nullptr, __ATOMIC_RELEASE);
  synchronize_rcu();
}

void nf_queue_entry_release_refs(nf_queue_entry *entry) {
  nf_hook_point_state *s = &entry->state;
  if (s->in) dev_put(s->in);
  if (s->out) dev_put(s->out);
  if (s->sk) sock_put(s->sk);
}

void nf_queue_entry_get_refs(nf_queue_entry *entry) {
  nf_hook_point_state *s = &entry->state;
  if (s->in) dev_hold(s->in);
  if (s->out) dev_hold(s->out);
  if (s->sk) sock_hold(s->sk);
}

void nf_queue_nf_hook_drop(net_namespace *net, const nf_hook_ops *ops) {
  rcu_read_guard g;
  const nf_queue_ops *qh = __atomic_load_n(&queue_handler, __ATOMIC_ACQUIRE);
  if (qh) qh->nf_hook_drop(net, ops);
}

int nf_queue(skbuff *skb, nf_hook_ops *elem, nf_hook_point_state *state, unsigned queuenum) {
  const nf_queue_ops *qh = __atomic_load_n(&queue_handler, __ATOMIC_ACQUIRE);
  if (!qh) return -ESRCH;
  const nf_afinfo *afinfo = nf_get_afinfo(state->pf);
  if (!afinfo) return -ENOENT;
  size_t size = sizeof(nf_queue_entry) + (size_t)afinfo->route_key_size;
  auto *entry = (nf_queue_entry *)kmalloc(size, GFP_ATOMIC);
  if (!entry) return -ENOMEM;
  memset(entry, 0, sizeof(*entry));
  entry->skb = skb;
  entry->elem = elem;
  entry->state = *state;
  entry->size = (u16)size;
  nf_queue_entry_get_refs(entry);
  skb_dst_force(skb);
  if (afinfo->saveroute) afinfo->saveroute(skb, entry);
  int err = qh->outfn(entry, queuenum);
  if (err < 0) {
    nf_queue_entry_release_refs(entry);
    kfree(entry);
    return err;
  }
  return 0;
}

void nf_reinject(nf_queue_entry *entry, unsigned verdict) {
  skbuff *skb = entry->skb;
  nf_hook_ops *elem = entry->elem;
  nf_queue_entry_release_refs(entry);
  rcu_read_guard g;
  if (verdict == NF_REPEAT) verdict = elem->hook(elem->priv, skb, &entry->state);
  if (verdict == NF_ACCEPT) {
    // A hook may have changed the addresses the packet was routed by.
    const nf_afinfo *afinfo = nf_get_afinfo(entry->state.pf);
    if (!afinfo || (afinfo->reroute && afinfo->reroute(entry->state.net, skb, entry) < 0)) verdict = NF_DROP;
  }
  entry->state.thresh = NF_HOOK_THRESH_NONE;
  for (;;) {
    if (verdict == NF_ACCEPT) verdict = nf_iterate(entry->state.hook_list, skb, &entry->state, &elem);
    switch (verdict & NF_VERDICT_MASK) {
      case NF_ACCEPT:
      case NF_STOP: {
        bh_guard bh;
        entry->state.okfn(entry->state.net, entry->state.sk, skb);
        break;
      }
      case NF_QUEUE: {
        int err = nf_queue(skb, elem, &entry->state, verdict >> NF_VERDICT_QBITS);
        if (err < 0) {
          if (err == -ESRCH && (verdict & NF_VERDICT_FLAG_QUEUE_BYPASS)) {
            verdict = NF_ACCEPT;
            continue;
          }
          kfree_skb(skb);
        }
        break;
      }
      case NF_STOLEN:
        break;
      default:
        kfree_skb(skb);
    }
    break;
  }
  kfree(entry);
}
