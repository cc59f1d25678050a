// The control sockets' packets that wait on incomplete entries: one total
// a table, the oldest dropped past it (see neigh_wait_queue). A waiting
// packet is on its entry's queue and in one slot of the ring at once; it
// leaves the ring when it leaves the queue, through neigh_wait_free, the
// destructor it carries while it waits.
#include <veska/bottom_half.h>
#include <veska/neighbour.h>
#include <veska/sock.h>

#include "neighbour_internal.h"

namespace {

neigh_waiting *wait_slot(neigh_wait_queue *q, u32 i) { return &q->slot[(q->head + i) % NEIGH_WAIT_SLOTS]; }

// Holes at either end go, so the head is always the oldest packet.
void wait_trim(neigh_wait_queue *q) {
  while (q->span && !wait_slot(q, 0)->skb) {
    q->head = (q->head + 1) % NEIGH_WAIT_SLOTS;
    q->span--;
  }
  while (q->span && !wait_slot(q, q->span - 1)->skb) q->span--;
}

// Closes the holes, in order, when the ring has no slot past the newest.
void wait_compact(neigh_wait_queue *q) {
  u32 kept = 0;
  for (u32 i = 0; i < q->span; i++) {
    neigh_waiting w = *wait_slot(q, i);
    if (w.skb) *wait_slot(q, kept++) = w;
  }
  q->span = kept;
}

bool wait_forget(neigh_wait_queue *q, skbuff *skb) {
  // Packets mostly leave oldest first (their entries fail in the order
  // they were made), so the search from the head is short.
  for (u32 i = 0; i < q->span; i++) {
    neigh_waiting *w = wait_slot(q, i);
    if (w->skb != skb) continue;
    w->skb = nullptr;
    w->n = nullptr;
    q->count--;
    q->bytes -= skb->truesize;
    wait_trim(q);
    return true;
  }
  return false;
}

}  // namespace

void neigh_wait_free(skbuff *skb) {
  for (neigh_table *tbl : neigh_tables)
    if (tbl && tbl->waiting && wait_forget(tbl->waiting, skb)) return;
}

bool neigh_wait_take(neighbour *n, skbuff *skb) {
  neigh_wait_queue *q = n->tbl->waiting;
  sock *sk = skb->sk;
  if (!q || skb->destructor != sock_wfree || !sock_flag(sk, SOCK_CONTROL)) return false;
  if (q->span == NEIGH_WAIT_SLOTS) wait_compact(q);
  // Every slot live: only a send from inside a shed can find the ring so;
  // that packet waits on its socket's buffer as any other.
  if (q->span == NEIGH_WAIT_SLOTS) return false;
  skb_orphan(skb);
  skb->destructor = neigh_wait_free;
  *wait_slot(q, q->span++) = {skb, n};
  q->count++;
  q->bytes += skb->truesize;
  return true;
}

void neigh_wait_shed(neigh_table *tbl) {
  neigh_wait_queue *q = tbl->waiting;
  bh_guard bh;
  // The newest stays: it alone cannot be over the total, which is above
  // an entry's own limit.
  while (q->count > 1 && (q->bytes > NEIGH_WAIT_BYTES || q->count >= NEIGH_WAIT_SLOTS)) {
    neigh_waiting oldest = *wait_slot(q, 0);
    {
      spin_lock_guard l(&oldest.n->lock);
      __skb_unlink(oldest.skb, &oldest.n->arp_queue);
      oldest.n->arp_queue_len_bytes -= oldest.skb->truesize;
    }
    // Out of the ring here, not by the destructor: a buffer someone else
    // still holds is not freed yet.
    wait_forget(q, oldest.skb);
    oldest.skb->destructor = nullptr;
    kfree_skb(oldest.skb);
    NEIGH_CACHE_STAT_INC(tbl, unres_discards);
  }
}
