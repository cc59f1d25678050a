// The SoC Ethernet MAC's data path: descriptor rings in coherent memory,
// the interrupt handler, the NAPI poll (reclaim, receive, refill), transmit
// with chunk splitting, stall detection with its restart, and the DMA
// quiesce that parks both engines.
#include <veska/delay.h>
#include <veska/dma-mapping.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/interrupt.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/mm.h>
#include <veska/platform_device.h>
#include <veska/preempt.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/sch_generic.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <mips/addrspace.h>
#include <mips/io.h>

#include "ag71xx.h"

namespace {

using namespace ag71xx_regs;
constexpr u32 INT_WORK = 0x51, INT_TX_BE = 0x8, INT_RX_BE = 0x80;
constexpr unsigned SHINFO_SIZE = 192;
constexpr unsigned long TX_STALL_AGE = 10, RESTART_DELAY = 50, OOM_DELAY = 11;

void wr(ag71xx_port *ag, u32 reg, u32 v) {
  volatile u32 *r = (volatile u32 *)((char *)ag->regs + reg);
  *r = v;
  (void)*r;
}
u32 rr(ag71xx_port *ag, u32 reg) { return *(volatile u32 *)((char *)ag->regs + reg); }
volatile u32 *reg_at(ag71xx_port *ag, u32 reg) { return (volatile u32 *)((char *)ag->regs + reg); }

ag71xx_desc *desc(ag71xx_dma_ring *ring, u32 idx) {
  return (ag71xx_desc *)(ring->descs + AG71XX_DESC_SIZE * (idx & ((1u << ring->order) - 1)));
}
u32 ring_size(const ag71xx_dma_ring *ring) { return 1u << ring->order; }

u32 bus_addr(const void *p) { return CPHYSADDR((uintptr_t)p); }

netdev_tx_queue *txq(ag71xx_port *ag) { return netdev_get_tx_queue(ag->dev, 0); }

// A new receive area for the slot. The descriptor's address is written
// before the area's lines leave the cache: the engine reads it only once the
// caller has set the empty bit, after this returns. Built into each caller,
// so that the polling refill keeps few values across the cache routine.
__always_inline bool fill_rx_buf(ag71xx_port *ag, ag71xx_slot_info *slot, ag71xx_desc *d, bool in_napi) {
  if (unlikely(ag->refill_fail > 0)) {
    ag->refill_fail--;
    return false;
  }
  // The poll's refill carves from the polling cache inline; a cache that
  // needs a new block takes the call.
  unsigned size = ag->rx_buf_size + SHINFO_SIZE;
  void *buf;
  if (!in_napi) buf = netdev_alloc_frag(size);
  else if (unlikely(!(buf = __page_frag_carve(&napi_alloc_cache, size)))) buf = napi_alloc_frag(size);
  if (unlikely(!buf)) return false;
  u32 offset = ag->rx_offset;
  slot->rx.rx_buf = buf;
  slot->rx.dma_addr = bus_addr(buf);
  d->data = bus_addr(buf) + offset;
  // The engine stores from the receive offset to the end of the area: only
  // those lines can go stale under it.
  dma_cache_sync(&ag->pdev->dev, (u8 *)buf + offset, ag->rx_buf_size - offset, DMA_FROM_DEVICE);
  return true;
}

void ring_free(ag71xx_port *ag, ag71xx_dma_ring *ring) {
  if (ring->descs)
    dma_free_coherent(&ag->pdev->dev, ring_size(ring) * AG71XX_DESC_SIZE, ring->descs, ring->descs_dma);
  ring->descs = nullptr;
  kfree(ring->slots);
  ring->slots = nullptr;
}

int ring_alloc(ag71xx_port *ag, ag71xx_dma_ring *ring) {
  u32 size = ring_size(ring);
  ring->slots = (ag71xx_slot_info *)kzalloc(size * sizeof(ag71xx_slot_info), GFP_ATOMIC);
  if (!ring->slots) return -ENOMEM;
  dma_addr_t dma;
  ring->descs = (u8 *)dma_alloc_coherent(&ag->pdev->dev, size * AG71XX_DESC_SIZE, &dma, GFP_ATOMIC);
  if (!ring->descs) return -ENOMEM;
  ring->descs_dma = (u32)dma;
  for (u32 i = 0; i < size; i++) {
    ag71xx_desc *d = desc(ring, i);
    d->data = 0;
    d->ctrl = DESC_EMPTY;
    d->next = ring->descs_dma + AG71XX_DESC_SIZE * ((i + 1) & (size - 1));
  }
  ring->curr = ring->dirty = 0;
  return 0;
}

void rings_cleanup(ag71xx_port *ag) {
  ag71xx_dma_ring *rx = &ag->rx_ring;
  if (rx->slots) {
    for (u32 i = 0; i < ring_size(rx); i++)
      if (rx->slots[i].rx.rx_buf) __free_page_frag(rx->slots[i].rx.rx_buf);
  }
  ring_free(ag, rx);
  ag71xx_dma_ring *tx = &ag->tx_ring;
  u32 bytes = 0;
  if (tx->slots) {
    while (tx->curr != tx->dirty) {
      u32 i = tx->dirty & (ring_size(tx) - 1);
      ag71xx_desc *d = desc(tx, i);
      if (!(d->ctrl & DESC_EMPTY)) {
        d->ctrl = 0;
        ag->dev->stats.tx_errors++;
      }
      if (tx->slots[i].tx.skb) {
        bytes += tx->slots[i].tx.len;
        __dev_kfree_skb_any(tx->slots[i].tx.skb, 0);
        tx->slots[i].tx.skb = nullptr;
      }
      tx->dirty++;
    }
  }
  __sync_synchronize();
  if (bytes) dql_completed(&txq(ag)->dql, bytes);
  dql_reset(&txq(ag)->dql);
  ring_free(ag, tx);
}

void tx_start_queue(ag71xx_port *ag) { clear_bit(__QUEUE_STATE_DRV_XOFF, &txq(ag)->state); }

// A stopped queue after a reclaim: the byte limit's restart when the
// completed bytes left room, then the ring's wake below three quarters.
// The restart comes first: with both stops set, the wake is the one that
// schedules the queue. A queue the ring did not stop (the limit's stop of a
// burst, as a rule) has nothing to wake after the restart, which cannot set
// the ring's stop: the restart ends the call.
noinline void tx_queue_restart(ag71xx_port *ag, netdev_tx_queue *q, u32 bytes) {
  bool limited = bytes && test_bit(__QUEUE_STATE_STACK_XOFF, &q->state);
  if (!test_bit(__QUEUE_STATE_DRV_XOFF, &q->state)) {
    if (limited) netdev_tx_bytes_restart(q);
    return;
  }
  if (limited) netdev_tx_bytes_restart(q);
  ag71xx_dma_ring *ring = &ag->tx_ring;
  if (ring->curr - ring->dirty < ring_size(ring) * 3 / 4 && test_bit(__QUEUE_STATE_DRV_XOFF, &q->state))
    netif_tx_wake_queue(q);
}

void stall_check(ag71xx_port *ag, ag71xx_slot_info *slot) {
  if (!ag->stall_detect) return;
  if (!netif_carrier_ok(ag->dev)) return;
  if ((long)(jiffies - slot->tx.timestamp) < (long)TX_STALL_AGE) return;
  u32 rx_sm = rr(ag, RX_ENGINE_STATE), tx_sm = rr(ag, TX_ENGINE_STATE);
  bool stalled = ((rx_sm & 7) == 3 && ((rx_sm >> 4) & 7) == 6) ||
                 ((rx_sm & 7) == 0 && ((rx_sm >> 4) & 7) == 0 && ((tx_sm >> 4) & 7) == 0 &&
                  rr(ag, RX_FIFO_LEVEL) == 0);
  if (stalled) queue_delayed_work(system_wq, &ag->restart_work, RESTART_DELAY);
}

// The reclaim met a slot the engine is still sending: the stall check.
// True when this call queued the restart work.
noinline bool tx_still_sending(ag71xx_port *ag, ag71xx_slot_info *slot) {
  bool was_pending = delayed_work_pending(&ag->restart_work);
  stall_check(ag, slot);
  return !was_pending && delayed_work_pending(&ag->restart_work);
}

// Bus errors are acknowledged and logged; the engines go on.
noinline void bus_errors(ag71xx_port *ag, u32 pending) {
  if (pending & INT_TX_BE) {
    wr(ag, TX_DMA_STAT, 8);
    netdev_err(ag->dev, "TX BUS error\n");
  }
  if (pending & INT_RX_BE) {
    wr(ag, RX_DMA_STAT, 8);
    netdev_err(ag->dev, "RX BUS error\n");
  }
}

// A frame behind the built-in switch's header: a header that names another
// port drops it, else the header goes.
noinline skbuff *strip_switch_header(net_device *dev, skbuff *skb) {
  if (skb->data[1] & 0x0f) {
    dev->stats.rx_dropped++;
    kfree_skb(skb);
    return nullptr;
  }
  skb_pull(skb, 2);
  return skb;
}

// The refill ran out of memory: the work bits stay masked and the refill
// timer schedules the next poll.
noinline int refill_starved(ag71xx_port *ag) {
  if (ag->message_mask & 0x40) pr_info("%s: out of memory\n", ag->dev->name);
  mod_timer(&ag->oom_timer, jiffies + OOM_DELAY);
  napi_complete_done(&ag->napi, 0);
  return 0;
}

}  // namespace

void ag71xx_mac_halt(ag71xx_port *ag) {
  wr(ag, IRQ_MASK, 0);
  wr(ag, RX_DMA_RUN, 0);
  wr(ag, TX_DMA_RUN, 0);
}

void ag71xx_dma_quiesce(ag71xx_port *ag) {
  wr(ag, RX_DMA_RUN, 0);
  wr(ag, TX_DMA_RUN, 0);
  udelay(1000);
  wr(ag, TX_DMA_HEAD, ag->stop_desc_dma);
  wr(ag, RX_DMA_HEAD, ag->stop_desc_dma);
  for (int i = 0; i < 256; i++) {
    wr(ag, RX_DMA_STAT, 1);
    wr(ag, TX_DMA_STAT, 1);
  }
  wr(ag, RX_DMA_STAT, 0x0c);
  wr(ag, TX_DMA_STAT, 0x0a);
  u32 v = rr(ag, RX_DMA_STAT);
  if (v) pr_alert("%s: unable to clear DMA Rx status: %08x\n", ag->dev->name, v);
  v = rr(ag, TX_DMA_STAT) & 0xffffff;
  if (v) pr_alert("%s: unable to clear DMA Tx status: %08x\n", ag->dev->name, v);
}

namespace {

// The reclaim, built twice: into the entry point below, and without flush
// into the poll's own copy, whose walk then has no flush test to make.
__always_inline void tx_reclaim(ag71xx_port *ag, bool flush) {
  ag71xx_dma_ring *ring = &ag->tx_ring;
  // The ring in locals: the descriptor and record stores could alias it.
  u32 mask = ring_size(ring) - 1, dirty = ring->dirty, curr = ring->curr;
  u8 *descs = ring->descs;
  ag71xx_slot_info *slots = ring->slots;
  volatile u32 *tx_stat = reg_at(ag, TX_DMA_STAT);
  // The sent buffers, freed once the descriptors are counted: the loop
  // makes no call, so the ring stays in registers.
  skbuff *head = nullptr, **tail = &head;
  ag71xx_slot_info *sending = nullptr;
  u32 sent = 0, bytes = 0, n = 0;
  while (dirty + n != curr) {
    u32 i = (dirty + n) & mask;
    ag71xx_desc *d = (ag71xx_desc *)(descs + AG71XX_DESC_SIZE * i);
    if (flush) {
      d->ctrl |= DESC_EMPTY;
    } else if (!(d->ctrl & DESC_EMPTY)) {
      sending = &slots[i];
      break;
    }
    n++;
    ag71xx_slot_info *slot = &slots[i];
    skbuff *skb = slot->tx.skb;
    if (!skb) continue;
    *tail = skb;
    tail = &skb->next;
    bytes += slot->tx.len;
    sent++;
    slot->tx.skb = nullptr;
    dirty += n;
    for (; n; n--) {
      *tx_stat = 1;
      (void)*tx_stat;
    }
  }
  ring->dirty = dirty;
  *tail = nullptr;
  // A port without stall detection has nothing to check on a slot still
  // being sent, the usual case when frames queue faster than the line
  // drains them.
  if (!ag->stall_detect) sending = nullptr;
  if (!sent) {
    if (unlikely(sending)) tx_still_sending(ag, sending);
    return;
  }
  // The counters, the restart's cancel, the queue's limit and its wake come
  // before the buffers' release, which neither the engine nor the queue
  // sees: the release's loop then keeps only the list across its calls.
  net_device *dev = ag->dev;
  dev->stats.tx_packets += sent;
  dev->stats.tx_bytes += bytes;
  bool scheduled_here = unlikely(sending) && tx_still_sending(ag, sending);
  // Cancelling an idle work changes nothing: skip the grab of its state.
  if (!scheduled_here && delayed_work_pending(&ag->restart_work)) cancel_delayed_work(&ag->restart_work);
  netdev_tx_queue *q = txq(ag);
  if (bytes) dql_completed(&q->dql, bytes);
  // A queue that runs has nothing to restart or wake: one test for both.
  if (q->state & ((1ul << __QUEUE_STATE_DRV_XOFF) | (1ul << __QUEUE_STATE_STACK_XOFF))) [[unlikely]]
    tx_queue_restart(ag, q, bytes);
  // What __dev_kfree_skb_any would test for each buffer, tested once: the
  // context cannot change between the buffers of one reclaim.
  if (unlikely(in_irq() || irqs_disabled())) {
    for (skbuff *skb = head, *next; skb; skb = next) {
      next = skb->next;
      skb->next = nullptr;
      __dev_kfree_skb_irq(skb, 0);
    }
    return;
  }
  for (skbuff *skb = head, *next; skb; skb = next) {
    next = skb->next;
    skb->next = nullptr;
    consume_skb(skb);
  }
}

}  // namespace

void ag71xx_tx_reclaim(ag71xx_port *ag, bool flush) { tx_reclaim(ag, flush); }

namespace {

// The poll's reclaim of the frames sent. Out of line: built into the poll
// it shifted when a burst's completions come, and more frames of a burst
// through the three hook chains then waited in the transmit queue.
noinline void tx_reclaim_sent(ag71xx_port *ag) { tx_reclaim(ag, false); }

// The work bits masked and the poll scheduled, with interrupts off.
__always_inline void irq_schedule_work(ag71xx_port *ag, u32 pending) {
  if (pending & INT_WORK) {
    volatile u32 *m = reg_at(ag, IRQ_MASK);
    *m = *m & ~INT_WORK;
    (void)*m;
    napi_schedule_irqoff(&ag->napi);
  }
}

// An interrupt with a bus error: out of line and entered by a tail call (so
// with the handler's own signature, the pending bits in place of the line),
// so that the usual interrupt makes no call.
noinline irq_return_t irq_bus_errors(int pending_bits, void *dev_id) {
  ag71xx_port *ag = (ag71xx_port *)netdev_priv((net_device *)dev_id);
  u32 pending = (u32)pending_bits;
  bus_errors(ag, pending);
  irq_schedule_work(ag, pending);
  return IRQ_RET_HANDLED;
}

}  // namespace

irq_return_t ag71xx_irq_handler(int irq, void *dev_id) {
  net_device *dev = (net_device *)dev_id;
  ag71xx_port *ag = (ag71xx_port *)netdev_priv(dev);
  u32 pending = rr(ag, IRQ_PENDING);
  if (!pending) return IRQ_RET_NONE;
  if (unlikely(pending & (INT_TX_BE | INT_RX_BE))) [[clang::musttail]] return irq_bus_errors((int)pending, dev_id);
  irq_schedule_work(ag, pending);
  return IRQ_RET_HANDLED;
}

namespace {

// The end of a poll: a receive overflow restarts the engine; with budget
// left and neither status register showing a packet, the poll completes and
// the work bits are unmasked again.
__always_inline int poll_end(ag71xx_port *ag, int done, int budget) {
  u32 rx_stat = rr(ag, RX_DMA_STAT);
  if (unlikely(rx_stat & 4)) {
    wr(ag, RX_DMA_STAT, 4);
    ag->dev->stats.rx_fifo_errors++;
    wr(ag, RX_DMA_RUN, 1);
  }
  u32 tx_stat = rr(ag, TX_DMA_STAT);
  if (done < budget && !((rx_stat | tx_stat) & 1)) {
    napi_complete_done(&ag->napi, 0);
    irq_save_guard g;
    wr(ag, IRQ_MASK, rr(ag, IRQ_MASK) | INT_WORK);
    return done;
  }
  return budget;
}

// The receive loop, the refill, the hand-over of what was taken and the
// poll's end. Few values live across the calls: what the loops need of the
// port is read again after each, as a frame or two a poll is the usual
// case. Entered by the poll's tail call, so with its signature.
noinline int rx_poll(napi_context *napi, int budget) {
  ag71xx_port *ag = container_of(napi, ag71xx_port, napi);
  ag71xx_dma_ring *ring = &ag->rx_ring;
  // The budget counts down as slots are taken, so that it and the frames
  // taken (the first slot's index is read again once the loop is done)
  // give back the budget at the end.
  u32 curr = ring->curr, mask = ring_size(ring) - 1;
  int left = budget;
  // The taken buffers in arrival order, linked through their next field.
  skbuff *head = nullptr, **tail = &head;
  // Every frame taken counts as received, the ones dropped below too: the
  // counters are added once the loop is done.
  u32 bytes = 0;
  while (left > 0) {
    u32 i = curr & mask;
    ag71xx_desc *d = (ag71xx_desc *)(ring->descs + AG71XX_DESC_SIZE * i);
    ag71xx_slot_info *slot = &ring->slots[i];
    u32 ctrl = d->ctrl;
    void *buf = slot->rx.rx_buf;
    // A slot the refill could not fill is an empty slot too. This one test
    // also keeps the loop from taking a slot twice: every slot from dirty
    // to curr has no area (taking clears it, a failed refill leaves it so),
    // and curr reaching dirty + size would be the slot at dirty.
    if ((ctrl & DESC_EMPTY) || !buf) break;
    wr(ag, RX_DMA_STAT, 1);
    u32 len = (ctrl & ag->desc_pktlen_mask) - 4;
    bytes += len;
    slot->rx.rx_buf = nullptr;
    curr++;
    left--;
    // The head is fresh: no checksum state; eth_type_trans sets its device.
    skbuff *skb = build_skb(buf, ag->rx_buf_size + SHINFO_SIZE);
    if (unlikely(!skb)) {
      __free_page_frag(buf);
      continue;
    }
    // The fresh head's data and tail are the area's start and its length
    // 0: the receive offset reserved and the frame put in three stores.
    // The engine never writes past the area; a length that would is left
    // to skb_put's own check.
    u32 offset = ag->rx_offset;
    u8 *data = (u8 *)buf + offset;
    skb->data = data;
    if (likely(len <= ag->rx_buf_size - offset)) {
      skb->tail = data + len;
      skb->len = len;
    } else {
      skb->tail = data;
      skb_put(skb, len);
    }
    if (unlikely(ag->switch_header)) {
      skb = strip_switch_header(ag->dev, skb);
      if (!skb) continue;
    }
    *tail = skb;
    tail = &skb->next;
  }
  *tail = nullptr;
  int done = (int)(curr - ring->curr);
  ring->curr = curr;
  net_device *dev = ag->dev;
  dev->stats.rx_packets += (u32)done;
  dev->stats.rx_bytes += bytes;
  // The refill reads the ring's end again after each call.
  u32 dirty = ring->dirty;
  while (dirty != ring->curr) {
    u32 i = dirty & mask;
    ag71xx_slot_info *slot = &ring->slots[i];
    ag71xx_desc *d = (ag71xx_desc *)(ring->descs + AG71XX_DESC_SIZE * i);
    if (!slot->rx.rx_buf && !fill_rx_buf(ag, slot, d, true)) break;
    d->ctrl = DESC_EMPTY;
    dirty++;
  }
  // The refill stops only at a slot it could not fill.
  bool starved = dirty != ring->curr;
  ring->dirty = dirty;
  __sync_synchronize();
  for (skbuff *skb = head, *next; skb; skb = next) {
    next = skb->next;
    skb->next = nullptr;
    skb->protocol = eth_type_trans(skb, ag->dev);
    netif_receive_skb(skb);
  }
  if (unlikely(starved)) return refill_starved(ag);
  return poll_end(ag, done, done + left);
}

}  // namespace

int ag71xx_napi_poll(napi_context *napi, int budget) {
  ag71xx_port *ag = container_of(napi, ag71xx_port, napi);
  ag->ddr_flush();
  // Nothing in flight: nothing to reclaim.
  if (ag->tx_ring.dirty != ag->tx_ring.curr) tx_reclaim_sent(ag);
  ag71xx_dma_ring *ring = &ag->rx_ring;
  // No frame stored and no slot waiting for a buffer: the receive loop
  // would stop at once and the refill would have nothing to do.
  u32 curr = ring->curr;
  if (ring->dirty != curr || budget <= 0 || !(desc(ring, curr)->ctrl & DESC_EMPTY)) [[clang::musttail]] return rx_poll(napi, budget);
  __sync_synchronize();
  return poll_end(ag, 0, budget);
}

namespace {

// The slot's record, the byte-queue accounting, the chain's hand-over to
// the engine (its first descriptor's empty bit cleared last), the ring's
// stop threshold and the engine's start.
__always_inline netdev_tx_t tx_publish(ag71xx_port *ag, skbuff *skb, u32 skb_len, ag71xx_desc *first_desc, u32 last,
                                       u32 n) {
  ag71xx_dma_ring *ring = &ag->tx_ring;
  ag71xx_slot_info *slot = &ring->slots[last];
  slot->tx.skb = skb;
  slot->tx.timestamp = jiffies;
  slot->tx.len = skb_len;
  netdev_tx_queue *q = txq(ag);
  dql_queued(&q->dql, skb_len);
  __sync_synchronize();
  first_desc->ctrl &= ~DESC_EMPTY;
  u32 curr = ring->curr + n;
  ring->curr = curr;
  __sync_synchronize();
  u32 size = ring_size(ring);
  u32 stop_at = ring->split ? size - 8 : size - 2;
  if (curr - ring->dirty >= stop_at) netif_tx_stop_queue(q);
  wr(ag, TX_DMA_RUN, 1);
  // The byte limit's stop: tested once the engine runs, which changes
  // nothing, as the core sends no more before this returns.
  if (dql_avail(&q->dql) < 0) [[unlikely]] netdev_tx_bytes_stop(q);
  return NETDEV_TX_OK;
}

// A frame the driver does not send: counted as dropped and freed.
noinline netdev_tx_t tx_drop(net_device *dev, skbuff *skb, bool sent_nothing) {
  dev->stats.tx_dropped++;
  if (sent_nothing) consume_skb(skb);
  else kfree_skb(skb);
  return NETDEV_TX_OK;
}

// A frame longer than one chunk, chained over the slots from curr on: the
// more bit on all but the last, the first slot's empty bit kept until the
// chain is whole. When the engine still owns one of the slots, those filled
// so far are handed back empty and the frame is dropped.
noinline netdev_tx_t tx_chain(ag71xx_port *ag, skbuff *skb, u32 addr, u32 len) {
  ag71xx_dma_ring *ring = &ag->tx_ring;
  u32 split = ring->split ? ring->split : len;
  u32 mask = ring_size(ring) - 1;
  u8 *descs = ring->descs;
  u32 curr = ring->curr;
  u32 n = 0, last = curr & mask;
  u32 remain = len;
  // The loop makes no call: the drop is after it.
  bool busy = false;
  while (remain) {
    u32 i = (curr + n) & mask;
    ag71xx_desc *d = (ag71xx_desc *)(descs + AG71XX_DESC_SIZE * i);
    if (!(d->ctrl & DESC_EMPTY)) {
      busy = true;
      break;
    }
    u32 chunk = remain <= split ? remain : remain > split + 4 ? split : split - 4;
    d->data = addr;
    u32 ctrl = chunk;
    remain -= chunk;
    addr += chunk;
    if (remain) ctrl |= DESC_MORE;
    if (n == 0) ctrl |= DESC_EMPTY;
    d->ctrl = ctrl;
    last = i;
    n++;
  }
  if (unlikely(busy)) {
    for (u32 k = 0; k < n; k++) desc(ring, curr + k)->ctrl = DESC_EMPTY;
    return tx_drop(ag->dev, skb, false);
  }
  ag71xx_desc *first_desc = (ag71xx_desc *)(descs + AG71XX_DESC_SIZE * (curr & mask));
  return tx_publish(ag, skb, skb->len, first_desc, last, n);
}

// A frame behind the built-in switch's header: false when there is no room
// for it (the frame is dropped).
noinline bool tx_switch_header(net_device *dev, skbuff *skb) {
  if (skb_headroom(skb) < 2) {
    tx_drop(dev, skb, true);
    return false;
  }
  u8 *h = skb_push(skb, 2);
  h[0] = 0x10;
  h[1] = 0x80;
  return true;
}

}  // namespace

netdev_tx_t ag71xx_xmit_frame(skbuff *skb, net_device *dev) {
  ag71xx_port *ag = (ag71xx_port *)netdev_priv(dev);
  if (unlikely(ag->switch_header) && !tx_switch_header(dev, skb)) return NETDEV_TX_OK;
  if (unlikely(skb->len <= 4)) return tx_drop(dev, skb, true);
  // Only the buffer and the port stay live across the cache routine: the
  // frame's address and length are read again after it.
  dma_cache_sync(&ag->pdev->dev, skb->data, skb->len, DMA_TO_DEVICE);
  u32 skb_len = skb->len;
  u32 addr = bus_addr(skb->data);
  u32 len = skb_len & ag->desc_pktlen_mask;
  ag71xx_dma_ring *ring = &ag->tx_ring;
  if (unlikely(!len || (ring->split && len > ring->split))) return tx_chain(ag, skb, addr, len);
  // One chunk: the first slot is the last, with no more bit.
  u32 last = ring->curr & (ring_size(ring) - 1);
  ag71xx_desc *first_desc = (ag71xx_desc *)(ring->descs + AG71XX_DESC_SIZE * last);
  // The engine still owns the slot: drop.
  if (unlikely(!(first_desc->ctrl & DESC_EMPTY))) return tx_drop(dev, skb, false);
  first_desc->data = addr;
  first_desc->ctrl = len | DESC_EMPTY;
  return tx_publish(ag, skb, skb_len, first_desc, last, 1);
}

void ag71xx_watchdog_expired(net_device *dev) {
  ag71xx_port *ag = (ag71xx_port *)netdev_priv(dev);
  if (ag->message_mask & 0x80) pr_info("%s: tx timeout\n", dev->name);
  queue_delayed_work(system_wq, &ag->restart_work, 1);
}

void ag71xx_rebuild_work(work_item *work) {
  ag71xx_port *ag = container_of(to_delayed_work(work), ag71xx_port, restart_work);
  rtnl_lock();
  ag71xx_datapath_down(ag);
  if (ag71xx_datapath_up(ag) == 0) {
    if (ag->link) {
      u32 saved = ag->message_mask;
      ag->message_mask &= ~0x04u;
      ag71xx_apply_link(ag, false);
      ag->message_mask = saved;
    }
  } else {
    // No memory for the rings: stay quiet until the next open or restart.
    rings_cleanup(ag);
    netif_tx_stop_queue(txq(ag));
    netif_carrier_off(ag->dev);
  }
  rtnl_unlock();
}

void ag71xx_refill_timer(unsigned long data) {
  ag71xx_port *ag = (ag71xx_port *)data;
  napi_schedule(&ag->napi);
}

int ag71xx_datapath_up(ag71xx_port *ag) {
  int err = ring_alloc(ag, &ag->tx_ring);
  if (err) return err;
  for (u32 i = 0; i < ring_size(&ag->tx_ring); i++) ag->tx_ring.slots[i].tx = {};
  netdev_tx_bytes_reset(txq(ag));
  err = ring_alloc(ag, &ag->rx_ring);
  if (err) return err;
  for (u32 i = 0; i < ring_size(&ag->rx_ring); i++) {
    if (!fill_rx_buf(ag, &ag->rx_ring.slots[i], desc(&ag->rx_ring, i), false)) return -ENOMEM;
    desc(&ag->rx_ring, i)->ctrl = DESC_EMPTY;
  }
  __sync_synchronize();
  ag->rx_ring.curr = ag->rx_ring.dirty = 0;
  napi_enable(&ag->napi);
  wr(ag, TX_DMA_HEAD, ag->tx_ring.descs_dma);
  wr(ag, RX_DMA_HEAD, ag->rx_ring.descs_dma);
  tx_start_queue(ag);
  return 0;
}

void ag71xx_datapath_down(ag71xx_port *ag) {
  {
    irq_save_guard g;
    netif_tx_stop_queue(txq(ag));
    ag71xx_mac_halt(ag);
    ag71xx_dma_quiesce(ag);
  }
  napi_disable(&ag->napi);
  del_timer_sync(&ag->oom_timer);
  rings_cleanup(ag);
}
