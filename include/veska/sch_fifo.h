// First-in-first-out qdiscs (packet limit, byte limit, and packet limit
// dropping the oldest) and the multiqueue root that gives each transmit
// queue of a device its own child.
//
// The FIFOs keep their buffers in the qdisc's own queue and their limit in
// its limit field; they serve as default children of class-based kinds.
#pragma once
#include <veska/pkt_sched.h>

// The option record of the three FIFOs.
struct tc_fifo_qopt {
  u32 limit;  // packets, or bytes for bfifo
};
static_assert(sizeof(tc_fifo_qopt) == 4);

extern qdisc_ops pfifo_qdisc_ops;
extern qdisc_ops bfifo_qdisc_ops;
extern qdisc_ops pfifo_head_drop_qdisc_ops;
extern qdisc_ops mq_qdisc_ops;

// Sets a FIFO's limit through its change operation; other kinds are left
// alone (0).
int fifo_set_limit(qdisc *q, unsigned limit);
// A FIFO child of `sch` with parent id sch's major : 1, or an error pointer.
qdisc *fifo_create_dflt(qdisc *sch, const qdisc_ops *ops, unsigned limit);

// The plain queue operations the FIFOs are made of.
int qdisc_enqueue_tail(skbuff *skb, qdisc *sch);
int qdisc_reshape_fail(skbuff *skb, qdisc *sch);
skbuff *qdisc_dequeue_head(qdisc *sch);
skbuff *qdisc_peek_head(qdisc *sch);
unsigned qdisc_queue_drop(qdisc *sch);
unsigned qdisc_queue_drop_head(qdisc *sch);
void qdisc_reset_queue(qdisc *sch);
