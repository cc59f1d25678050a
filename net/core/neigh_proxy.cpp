// Proxy neighbour entries: keys a table answers for on behalf of other
// hosts, on one device or on all, and the queue that delays those answers
// by a random time so that a proxy does not win every race with the owner.
#include <veska/bottom_half.h>
#include <veska/errno.h>
#include <veska/random.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "neighbour_internal.h"

namespace {

u32 pneigh_hash(const void *pkey, int key_len) {
  u32 hash_val;
  memcpy(&hash_val, (const u8 *)pkey + key_len - 4, 4);
  hash_val = be32_to_cpu(be32{hash_val});
  hash_val ^= (hash_val >> 16);
  hash_val ^= hash_val >> 8;
  hash_val ^= hash_val >> 4;
  return hash_val & PNEIGH_HASHMASK;
}

pneigh_entry *pneigh_find(pneigh_entry *n, const void *pkey, int key_len, net_device *dev) {
  for (; n; n = n->next)
    if (!memcmp(n->key, pkey, (size_t)key_len) && (n->dev == dev || !n->dev)) return n;
  return nullptr;
}

}  // namespace

pneigh_entry *__pneigh_lookup(neigh_table *tbl, net_namespace *, const void *pkey, net_device *dev) {
  return pneigh_find(tbl->phash_buckets[pneigh_hash(pkey, tbl->key_len)], pkey, tbl->key_len, dev);
}

pneigh_entry *pneigh_lookup(neigh_table *tbl, net_namespace *, const void *pkey, net_device *dev, int creat) {
  int key_len = tbl->key_len;
  u32 h = pneigh_hash(pkey, key_len);
  {
    bh_guard bh;
    spin_lock_guard l(&tbl->lock);
    pneigh_entry *n = pneigh_find(tbl->phash_buckets[h], pkey, key_len, dev);
    if (n || !creat) return n;
  }
  ASSERT_RTNL();
  auto *n = (pneigh_entry *)kzalloc(sizeof(pneigh_entry) + (size_t)key_len, GFP_KERNEL);
  if (!n) return nullptr;
  memcpy(n->key, pkey, (size_t)key_len);
  n->dev = dev;
  if (dev) dev_hold(dev);
  if (tbl->pconstructor && tbl->pconstructor(n)) {
    if (dev) dev_put(dev);
    kfree(n);
    return nullptr;
  }
  bh_guard bh;
  spin_lock_guard l(&tbl->lock);
  n->next = tbl->phash_buckets[h];
  tbl->phash_buckets[h] = n;
  return n;
}

int pneigh_remove(neigh_table *tbl, net_namespace *, const void *pkey, net_device *dev) {
  int key_len = tbl->key_len;
  pneigh_entry *found = nullptr;
  {
    bh_guard bh;
    spin_lock_guard l(&tbl->lock);
    for (pneigh_entry **np = &tbl->phash_buckets[pneigh_hash(pkey, key_len)]; *np; np = &(*np)->next) {
      pneigh_entry *n = *np;
      if (!memcmp(n->key, pkey, (size_t)key_len) && n->dev == dev) {
        *np = n->next;
        found = n;
        break;
      }
    }
  }
  if (!found) return -ENOENT;
  if (tbl->pdestructor) tbl->pdestructor(found);
  if (found->dev) dev_put(found->dev);
  kfree(found);
  return 0;
}

// Called with the table lock held.
void pneigh_ifdown(neigh_table *tbl, net_device *dev) {
  for (u32 h = 0; h <= PNEIGH_HASHMASK; h++) {
    pneigh_entry **np = &tbl->phash_buckets[h];
    pneigh_entry *n;
    while ((n = *np) != nullptr) {
      if (!dev || n->dev == dev) {
        *np = n->next;
        if (tbl->pdestructor) tbl->pdestructor(n);
        if (n->dev) dev_put(n->dev);
        kfree(n);
        continue;
      }
      np = &n->next;
    }
  }
}

void pneigh_queue_purge(skb_queue *list) {
  skbuff *skb;
  while ((skb = skb_dequeue(list)) != nullptr) {
    dev_put(skb->dev);
    kfree_skb(skb);
  }
}

void neigh_proxy_timer_fire(unsigned long arg) {
  auto *tbl = (neigh_table *)arg;
  long sched_next = 0;
  unsigned long now = jiffies;
  bh_guard bh;
  spin_lock_guard l(&tbl->lock);
  skbuff *skb = tbl->proxy_queue.next;
  while (skb != (skbuff *)&tbl->proxy_queue) {
    skbuff *back = skb;
    long tdif = (long)(NEIGH_CB(back)->sched_next - now);
    skb = skb->next;
    if (tdif <= 0) {
      net_device *dev = back->dev;
      __skb_unlink(back, &tbl->proxy_queue);
      if (tbl->proxy_redo && netif_running(dev)) {
        rcu_read_guard g;
        tbl->proxy_redo(back);
      } else {
        kfree_skb(back);
      }
      dev_put(dev);
    } else if (!sched_next || tdif < sched_next) {
      sched_next = tdif;
    }
  }
  del_timer(&tbl->proxy_timer);
  if (sched_next) mod_timer(&tbl->proxy_timer, jiffies + (unsigned long)sched_next);
}

void pneigh_enqueue(neigh_table *tbl, neigh_parms *p, skbuff *skb) {
  unsigned long now = jiffies;
  int delay = NEIGH_VAR(p, NEIGH_VAR_PROXY_DELAY);
  unsigned long sched_next = now + (delay <= 0 ? 0 : get_random_int() % (unsigned)delay);
  if (tbl->proxy_queue.qlen > (u32)NEIGH_VAR(p, NEIGH_VAR_PROXY_QLEN)) {
    kfree_skb(skb);
    return;
  }
  NEIGH_CB(skb)->sched_next = sched_next;
  NEIGH_CB(skb)->flags |= LOCALLY_ENQUEUED;
  bh_guard bh;
  spin_lock_guard l(&tbl->lock);
  // A later packet never postpones one that is already due earlier.
  if (del_timer(&tbl->proxy_timer) && time_before(tbl->proxy_timer.expires, sched_next))
    sched_next = tbl->proxy_timer.expires;
  skb_dst_drop(skb);
  dev_hold(skb->dev);
  __skb_queue_tail(&tbl->proxy_queue, skb);
  mod_timer(&tbl->proxy_timer, sched_next);
}
