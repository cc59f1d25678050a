// Locked buffer queues. One processor: the lock is interrupts off for the
// length of each operation, so queues may be shared with interrupt handlers.
#include <veska/irqflags.h>
#include <veska/skbuff.h>

skbuff *skb_dequeue(skb_queue *q) {
  irq_save_guard g;
  return __skb_dequeue(q);
}

skbuff *skb_dequeue_tail(skb_queue *q) {
  irq_save_guard g;
  skbuff *skb = q->prev == (skbuff *)q ? nullptr : q->prev;
  if (skb) __skb_unlink(skb, q);
  return skb;
}

void skb_queue_head(skb_queue *q, skbuff *skb) {
  irq_save_guard g;
  __skb_queue_head(q, skb);
}

void skb_queue_tail(skb_queue *q, skbuff *skb) {
  irq_save_guard g;
  __skb_queue_tail(q, skb);
}

void skb_unlink(skbuff *skb, skb_queue *q) {
  irq_save_guard g;
  __skb_unlink(skb, q);
}

void skb_append(skbuff *old, skbuff *skb, skb_queue *q) {
  irq_save_guard g;
  __skb_insert(skb, old, old->next, q);
}

void skb_insert(skbuff *old, skbuff *skb, skb_queue *q) {
  irq_save_guard g;
  __skb_insert(skb, old->prev, old, q);
}

void skb_queue_purge(skb_queue *q) {
  skbuff *skb;
  while ((skb = skb_dequeue(q))) kfree_skb(skb);
}
