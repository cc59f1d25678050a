// The receive path: the backlog that `netif_rx` feeds, NAPI contexts and
// the receive soft interrupt that polls them, and the receive core that
// hands each frame to taps, the device's receive handler and the protocol
// handlers.
#include <veska/bug.h>
#include <veska/if_vlan.h>
#include <veska/delay.h>
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/inet.h>
#include <veska/interrupt.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/bpf_types.h>
#include <veska/netdevice.h>
#include <veska/pkt_cls.h>
#include <veska/pkt_sched.h>
#include <veska/sch_generic.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/timekeeping.h>

#undef WARN_SOURCE_FILE
#define WARN_SOURCE_FILE "net/core/dev"

int ingress_users;
static u32 napi_gen_id;
static hlist_head napi_hash[256];

static void net_timestamp_check(bool cond, skbuff *skb) {
  if (timestamp_users > 0 && cond && !skb->timestamp) skb->timestamp = ktime_get_real();
}

// Moves every buffer of from behind those of to, in one step.
static void skb_queue_move_tail(skb_queue *from, skb_queue *to) {
  if (skb_queue_empty(from)) return;
  skbuff *first = from->next, *last = from->prev;
  skbuff *to_last = to->prev;
  first->prev = to_last;
  to_last->next = first;
  last->next = (skbuff *)to;
  to->prev = last;
  to->qlen += from->qlen;
  skb_queue_head_init(from);
}

static bool napi_self_linked(const napi_context *n) { return n->poll_list.next == &n->poll_list; }

// The backlog's refusal: counted twice, the buffer freed. It takes the
// queueing's own arguments so that the queueing ends in a jump to it.
static noinline int backlog_refuse(skbuff *skb, u64 *, u64 *) {
  __atomic_add_fetch(&skb->dev->rx_dropped, 1, __ATOMIC_RELAXED);
  kfree_skb(skb);
  return 1;
}

// Whether the buffer was queued; a refusal is counted here and the buffer
// left to backlog_refuse. A driver that counts what it queues passes its
// pair, which is added to under the same mask.
static __always_inline bool backlog_queue(skbuff *skb, u64 *packets, u64 *bytes) {
  irq_save_guard g;
  u32 qlen = skb_queue_len(&softnet.input_pkt_queue);
  if (netif_running(skb->dev) && (int)qlen <= netdev_max_backlog) [[likely]] {
    // Interrupts are masked and there is one processor: the scheduled
    // bit needs no atomic update here.
    if (!qlen && !__test_and_set_bit(NAPI_STATE_SCHED, &softnet.backlog.state)) {
      list_add_tail(&softnet.backlog.poll_list, &softnet.poll_list);
      softirq_mark_pending(NET_RX_SOFTIRQ);
    }
    if (packets) {
      *packets += 1;
      *bytes += skb->len;
    }
    __skb_queue_tail(&softnet.input_pkt_queue, skb);
    return true;
  }
  softnet.dropped++;
  return false;
}

// A buffer queued while time stamps are wanted is stamped first.
static noinline int backlog_queue_stamped(skbuff *skb, u64 *packets, u64 *bytes) {
  net_timestamp_check(netdev_tstamp_prequeue, skb);
  if (backlog_queue(skb, packets, bytes)) return 0;
  [[clang::musttail]] return backlog_refuse(skb, packets, bytes);
}

// Returns 0 queued or 1 dropped. The stamp and the refusal are calls of
// their own, taken as the last step: the usual case calls nothing.
int netif_rx_count(skbuff *skb, u64 *packets, u64 *bytes) {
  if (timestamp_users > 0) [[unlikely]]
    [[clang::musttail]] return backlog_queue_stamped(skb, packets, bytes);
  if (backlog_queue(skb, packets, bytes)) [[likely]] return 0;
  [[clang::musttail]] return backlog_refuse(skb, packets, bytes);
}

// Queueing without a driver's counts is the same code.
static inline int backlog_enqueue(skbuff *skb) { return netif_rx_count(skb, nullptr, nullptr); }

int netif_rx(skbuff *skb) { return backlog_enqueue(skb); }

int netif_rx_ni(skbuff *skb) {
  int err = backlog_enqueue(skb);
  if (local_softirq_pending()) softirq_run_pending();
  return err;
}

// Hands the frame to the pending handler with a reference of its own.
static int deliver_skb(skbuff *skb, packet_handler *pt, net_device *orig_dev) {
  if ((skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY) && skb_copy_ubufs(skb, GFP_ATOMIC)) return -ENOMEM;
  __atomic_add_fetch(&skb->users, 1, __ATOMIC_RELAXED);
  return pt->func(skb, skb->dev, pt, orig_dev);
}

static void deliver_ptype_list(skbuff *skb, packet_handler **pt_prev, net_device *orig_dev, be16 type,
                               list_head *head) {
  packet_handler *pt;
  list_for_each_entry (pt, head, list) {
    if (pt->type != type) continue;
    if (*pt_prev) deliver_skb(skb, *pt_prev, orig_dev);
    *pt_prev = pt;
  }
}

static bool protocol_may_use_reserve(be16 protocol) {
  u16 p = be16_to_cpu(protocol);
  return p == 0x0800 || p == 0x0806 || p == 0x86dd || p == 0x8100 || p == 0x88a8;
}

// Ingress classification: the device's classifier chain runs on the frame
// and its verdict may keep, drop, take or redirect it. Null when the frame
// was consumed.
static noinline skbuff *sch_handle_ingress(skbuff *skb, packet_handler **pt_prev, net_device *orig_dev) {
  const tcf_proto *chain = (const tcf_proto *)rcu_dereference(skb->dev->ingress_cl_list);
  if (!chain) return skb;
  if (*pt_prev) {
    deliver_skb(skb, *pt_prev, orig_dev);
    *pt_prev = nullptr;
  }
  qdisc_skb_cb_of(skb)->pkt_len = skb->len;
  // Where the frame is classified: bits 12-13 of the verdict word, 1 ingress.
  skb->tc_verdict = (u16)((skb->tc_verdict & ~0x3000) | 0x1000);
  qdisc *q = skb->dev->ingress_queue ? skb->dev->ingress_queue->qdisc : nullptr;
  if (q) {
    gnet_stats_basic_packed *b = q->cpu_bstats ? &q->cpu_bstats->bstats : &q->bstats;
    b->bytes += skb->len;
    b->packets += skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_segs : 1;
  }
  tcf_result res;
  switch (tc_classify(skb, chain, &res, false)) {
    case TC_ACT_OK:
    case TC_ACT_RECLASSIFY: skb->tc_index = (u16)TC_H_MIN(res.classid); break;
    case TC_ACT_SHOT:
      if (q) {
        if (q->cpu_qstats) q->cpu_qstats->drops++;
        else q->qstats.drops++;
      }
      kfree_skb(skb);
      return nullptr;
    case TC_ACT_STOLEN:
    case TC_ACT_QUEUED: kfree_skb(skb); return nullptr;
    case TC_ACT_REDIRECT:
      // The link header goes back on before the frame leaves for the
      // recorded device.
      __skb_push(skb, skb->mac_len);
      (void)tc_redirect_finish(skb);
      return nullptr;
    default: break;
  }
  skb->tc_verdict = 0;
  return skb;
}

enum : int { RX_TO_PROTOCOLS = -1, RX_TO_DROP = -2 };

// The steps a frame meets before the protocol handlers: VLAN untagging, the
// taps, the ingress classifier, the VLAN devices and the device's receive
// handler, round after round while a handler asks for another. Returns
// RX_TO_PROTOCOLS with *skbp, *pt_prevp and *exact_onlyp set for the
// protocol handlers, RX_TO_DROP for a frame to drop, or the receive result
// of a frame a step consumed.
static noinline int receive_before_protocols(skbuff **skbp, packet_handler **pt_prevp, bool *exact_onlyp,
                                             bool pfmemalloc, net_device *orig_dev) {
  skbuff *skb = *skbp;
  packet_handler *pt_prev;
  bool exact_only;
another_round:
  pt_prev = nullptr;
  exact_only = false;
  skb->input_ifindex = skb->dev->ifindex;
  softnet.processed++;

  if (skb->protocol == cpu_to_be16(0x8100) || skb->protocol == cpu_to_be16(0x88a8)) {
    skb = skb_vlan_untag(skb);
    if (!skb) return 1;
  }

  if (skb->tc_verdict & TC_NCLS) {
    skb->tc_verdict &= ~TC_NCLS;
  } else {
    if (!pfmemalloc) {
      packet_handler *pt;
      list_for_each_entry (pt, &ptype_all, list) {
        if (pt_prev) deliver_skb(skb, pt_prev, orig_dev);
        pt_prev = pt;
      }
      list_for_each_entry (pt, &skb->dev->ptype_all, list) {
        if (pt_prev) deliver_skb(skb, pt_prev, orig_dev);
        pt_prev = pt;
      }
    }
    if (__atomic_load_n(&ingress_users, __ATOMIC_RELAXED) > 0) {
      skb = sch_handle_ingress(skb, &pt_prev, orig_dev);
      if (!skb) return 1;
    }
  }
  if (pfmemalloc && !protocol_may_use_reserve(skb->protocol)) {
    *skbp = skb;
    return RX_TO_DROP;
  }

  if (skb->vlan_tci & VLAN_TAG_PRESENT) {
    if (pt_prev) {
      deliver_skb(skb, pt_prev, orig_dev);
      pt_prev = nullptr;
    }
    if (vlan_rx_to_device(&skb)) goto another_round;
    if (!skb) return 1;
  }

  if (auto handler = (int (*)(skbuff **))skb->dev->rx_handler) {
    if (pt_prev) {
      deliver_skb(skb, pt_prev, orig_dev);
      pt_prev = nullptr;
    }
    switch (handler(&skb)) {
      case RX_HANDLER_CONSUMED: return 0;
      case RX_HANDLER_ANOTHER: goto another_round;
      case RX_HANDLER_EXACT: exact_only = true; break;
      case RX_HANDLER_PASS: break;
      default: BUG();
    }
  }

  if (skb->vlan_tci & VLAN_TAG_PRESENT) {
    // Nothing took the tag: the frame was for a VLAN this host is not on.
    if (skb->vlan_tci & VLAN_VID_MASK) skb->packet_class = PACKET_OTHERHOST;
    skb->vlan_tci = 0;
  }
  *skbp = skb;
  *pt_prevp = pt_prev;
  *exact_onlyp = exact_only;
  return RX_TO_PROTOCOLS;
}

static inline __attribute__((always_inline)) void netif_receive_set_headers(skbuff *skb) {
  skb_reset_network_header(skb);
  if (skb->transport_header == 0xffff) skb->transport_header = skb->network_header;
  skb->mac_len = (u16)(skb->network_header - skb->mac_header);
}

// Most frames meet none of the steps before the protocol handlers: no
// tag, no tap, no classifier, no receive handler.
static inline __attribute__((always_inline)) bool netif_receive_plain(const skbuff *skb, bool pfmemalloc,
                                                                     const net_device *dev) {
  return !pfmemalloc && skb->protocol != cpu_to_be16(0x8100) && skb->protocol != cpu_to_be16(0x88a8) &&
         !(skb->tc_verdict & TC_NCLS) && list_empty(&ptype_all) && list_empty(&dev->ptype_all) &&
         __atomic_load_n(&ingress_users, __ATOMIC_RELAXED) <= 0 && !(skb->vlan_tci & VLAN_TAG_PRESENT) &&
         !dev->rx_handler;
}

static noinline int netif_receive_drop(skbuff *skb) {
  __atomic_add_fetch(&skb->dev->rx_dropped, 1, __ATOMIC_RELAXED);
  kfree_skb(skb);
  return 1;
}

// The protocol handlers: the type's list, then the exact-device lists.
static noinline int netif_receive_protocols(skbuff *skb, packet_handler *pt_prev, bool exact_only,
                                            net_device *orig_dev) {
  if (!exact_only) deliver_ptype_list(skb, &pt_prev, orig_dev, skb->protocol, &ptype_base[be16_to_cpu(skb->protocol) & 15]);
  deliver_ptype_list(skb, &pt_prev, orig_dev, skb->protocol, &orig_dev->ptype_specific);
  if (skb->dev != orig_dev) deliver_ptype_list(skb, &pt_prev, orig_dev, skb->protocol, &skb->dev->ptype_specific);

  if (pt_prev) {
    if ((skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY) && skb_copy_ubufs(skb, GFP_ATOMIC)) return netif_receive_drop(skb);
    return pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
  }
  return netif_receive_drop(skb);
}

// Built into both entries below: the driver's call reaches it directly.
// `stamp`: whether the time stamp not taken before queueing is taken here
// (a caller that queues nothing takes either one itself, in one check).
static inline __attribute__((always_inline)) int netif_receive_core(skbuff *skb, bool pfmemalloc, bool stamp = true) {
  if (stamp) net_timestamp_check(!netdev_tstamp_prequeue, skb);
  net_device *orig_dev = skb->dev;
  netif_receive_set_headers(skb);

  packet_handler *pt_prev = nullptr;
  bool exact_only = false;
  if (netif_receive_plain(skb, pfmemalloc, orig_dev)) {
    skb->input_ifindex = orig_dev->ifindex;
    softnet.processed++;
  } else {
    int r = receive_before_protocols(&skb, &pt_prev, &exact_only, pfmemalloc, orig_dev);
    if (r == RX_TO_DROP) return netif_receive_drop(skb);
    if (r != RX_TO_PROTOCOLS) return r;
  }
  return netif_receive_protocols(skb, pt_prev, exact_only, orig_dev);
}

// The one handler of the type when it is the only entry of its list (the
// usual list), or null: the general walk then finds whatever handlers the
// list holds.
static inline __attribute__((always_inline)) packet_handler *ptype_sole_handler(be16 type) {
  list_head *head = &ptype_base[be16_to_cpu(type) & 15];
  list_head *first = head->next;
  packet_handler *pt = list_entry(first, packet_handler, list);
  return first != head && first->next == head && pt->type == type ? pt : nullptr;
}

// No socket draws on the emergency reserve here, so no buffer comes from it.
// Built into its callers: the backlog's loop delivers without a call.
static __always_inline int netif_receive_with_reserve(skbuff *skb) { return netif_receive_core(skb, false); }

int netif_receive_now(skbuff *skb) {
  net_timestamp_check(netdev_tstamp_prequeue, skb);
  return netif_receive_with_reserve(skb);
}

static noinline int netif_receive_skb_protocols(skbuff *skb) {
  return netif_receive_protocols(skb, nullptr, false, skb->dev);
}

static noinline int netif_receive_skb_general(skbuff *skb) {
  net_timestamp_check(true, skb);
  return netif_receive_core(skb, false, false);
}

// Nothing is queued between the two time-stamp points: the frame is stamped
// now whichever of them the setting names. A plain frame for a type with
// one handler goes to it without a frame of its own here: the general
// path would make that handler pending and hand it the caller's reference.
int netif_receive_skb(skbuff *skb) {
  net_device *dev = skb->dev;
  if (unlikely(timestamp_users > 0) || !netif_receive_plain(skb, false, dev) || !list_empty(&dev->ptype_specific))
    [[clang::musttail]] return netif_receive_skb_general(skb);
  netif_receive_set_headers(skb);
  skb->input_ifindex = dev->ifindex;
  softnet.processed++;
  packet_handler *pt = ptype_sole_handler(skb->protocol);
  if (unlikely(!pt || (skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY)))
    [[clang::musttail]] return netif_receive_skb_protocols(skb);
  return pt->func(skb, dev, pt, dev);
}

static noinline int netif_receive_plain_walk(skbuff *skb, net_device *dev) {
  return netif_receive_protocols(skb, nullptr, false, dev);
}

// The protocol handlers of a plain frame (nothing before them changed its
// device or made a handler pending): a type with one handler and a device
// without exact-device handlers reach that handler directly, with the
// caller's reference, as the general walk would hand it over. Built into the
// backlog's poll.
static __always_inline int netif_receive_plain_protocols(skbuff *skb, net_device *dev) {
  packet_handler *pt;
  if (!list_empty(&dev->ptype_specific) || !(pt = ptype_sole_handler(skb->protocol)) ||
      (skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY)) [[unlikely]]
    return netif_receive_plain_walk(skb, dev);
  return pt->func(skb, dev, pt, dev);
}

// A frame of the backlog that meets a step before the protocol handlers, or
// a time stamp: the whole receive core.
static noinline int backlog_receive_general(skbuff *skb) { return netif_receive_with_reserve(skb); }

// The receive core for a frame of the backlog, the plain frame without a
// stamp in line: what is live across it in the poll's loop is the loop's own.
static __always_inline void backlog_receive(skbuff *skb) {
  net_device *dev = skb->dev;
  if (unlikely(timestamp_users > 0) || !netif_receive_plain(skb, false, dev)) {
    backlog_receive_general(skb);
    return;
  }
  netif_receive_set_headers(skb);
  skb->input_ifindex = dev->ifindex;
  softnet.processed++;
  netif_receive_plain_protocols(skb, dev);
}

// The head of a queue its count says is not empty.
static __always_inline skbuff *backlog_unlink_head(skb_queue *q) {
  skbuff *skb = q->next;
  __skb_unlink(skb, q);
  return skb;
}

// The backlog's next buffer, with interrupts masked, or none, and then the
// backlog is idle again: it is already off the poll list, so only its state
// says so.
static __always_inline skbuff *backlog_take(napi_context *napi) {
  // The counts stand for the lists: one word each to look at.
  if (skb_queue_len(&softnet.process_queue)) [[unlikely]] return backlog_unlink_head(&softnet.process_queue);
  u32 waiting = skb_queue_len(&softnet.input_pkt_queue);
  if (!waiting) {
    napi->state = 0;
    return nullptr;
  }
  // The usual case, one buffer waiting: moving the whole input queue behind
  // the empty process queue and taking its head is taking that buffer
  // directly.
  if (waiting > 1) {
    skb_queue_move_tail(&softnet.input_pkt_queue, &softnet.process_queue);
    return backlog_unlink_head(&softnet.process_queue);
  }
  return backlog_unlink_head(&softnet.input_pkt_queue);
}

// The backlog is polled only by the receive softirq, whose handlers run with
// interrupts on: the queues are taken with interrupts masked and unmasked
// again, without a saved state to restore.

// The poll's buffers from the `work`-th on, up to the quota, as long as
// any wait; entered with interrupts masked.
static noinline int backlog_poll_rest(napi_context *napi, int quota, int work) {
  while (skbuff *skb = backlog_take(napi)) {
    local_irq_enable();
    backlog_receive(skb);
    local_irq_disable();
    if (++work >= quota) break;
  }
  local_irq_enable();
  return work;
}

// The usual poll finds the process queue empty and one buffer in the input
// queue, and its code has no loop; any other poll is the general one.
static int backlog_poll(napi_context *napi, int quota) {
  napi->weight = dev_weight;
  local_irq_disable();
  if (skb_queue_len(&softnet.process_queue) || skb_queue_len(&softnet.input_pkt_queue) != 1) [[unlikely]]
    return backlog_poll_rest(napi, quota, 0);
  skbuff *skb = backlog_unlink_head(&softnet.input_pkt_queue);
  local_irq_enable();
  backlog_receive(skb);
  local_irq_disable();
  if (quota > 1) {
    // Only this poll fills the process queue, so it is still empty: a
    // buffer queued meanwhile is in the input queue.
    if (skb_queue_len(&softnet.input_pkt_queue)) return backlog_poll_rest(napi, quota, 1);
    napi->state = 0;
  }
  local_irq_enable();
  return 1;
}

int netdev_rx_core_init() {
  softnet.backlog.poll = backlog_poll;
  softnet.backlog.weight = dev_weight;
  INIT_LIST_HEAD(&softnet.backlog.poll_list);
  return 0;
}

// A poll that used its whole weight stays scheduled: it goes on the
// repoll list, or completes when the context is being disabled.
static noinline void napi_poll_used_weight(napi_context *n, int work, int weight, list_head *repoll) {
  WARN_ONCE(work > weight, "%pF exceeded napi budget (%d/%d)\n", n->poll, work, weight);
  if (test_bit(NAPI_STATE_DISABLE, &n->state)) {
    napi_complete_done(n, 0);
    return;
  }
  if (n->gro_list) napi_gro_flush(n, false);
  if (!napi_self_linked(n)) {
    static bool warned;
    if (!warned) {
      warned = true;
      pr_warn("%s: Budget exhausted after napi rescheduled\n", n->dev ? n->dev->name : "backlog");
    }
  } else {
    list_add_tail(&n->poll_list, repoll);
  }
}

// The general round: an empty poll list or several contexts.
static noinline void netdev_rx_softirq_list(unsigned long time_limit, int budget) {
  LIST_HEAD(list);
  LIST_HEAD(repoll);
  {
    irq_save_guard g;
    list_splice_init(&softnet.poll_list, &list);
  }
  for (;;) {
    if (list_empty(&list)) {
      if (list_empty(&repoll)) return;
      break;
    }
    napi_context *n = list_first_entry(&list, napi_context, poll_list);
    list_del_init(&n->poll_list);
    int weight = n->weight;
    int work = test_bit(NAPI_STATE_SCHED, &n->state) ? n->poll(n, weight) : 0;
    if (unlikely(work >= weight)) napi_poll_used_weight(n, work, weight, &repoll);
    budget -= work;
    if (budget <= 0 || time_after_eq(jiffies, time_limit)) {
      softnet.time_squeeze++;
      break;
    }
  }
  irq_save_guard g;
  list_splice_tail_init(&softnet.poll_list, &list);
  list_splice_tail_init(&repoll, &list);
  list_splice(&list, &softnet.poll_list);
  if (!list_empty(&softnet.poll_list)) softirq_mark_pending(NET_RX_SOFTIRQ);
}

// The end of a round that polled its one context, when that poll used its
// whole weight or the round ran out of budget or time: what the general
// round does with an otherwise empty work list.
static noinline void netdev_rx_softirq_one_end(napi_context *n, int work, int weight, unsigned long time_limit,
                                               int budget) {
  LIST_HEAD(repoll);
  if (work >= weight) napi_poll_used_weight(n, work, weight, &repoll);
  bool squeezed = budget - work <= 0 || time_after_eq(jiffies, time_limit);
  if (squeezed) softnet.time_squeeze++;
  else if (list_empty(&repoll)) return;
  irq_save_guard g;
  // Those scheduled meanwhile first, then the one that goes round again.
  list_splice_tail_init(&repoll, &softnet.poll_list);
  if (!list_empty(&softnet.poll_list)) softirq_mark_pending(NET_RX_SOFTIRQ);
}

void netdev_rx_softirq(softirq_action *) {
  unsigned long time_limit = jiffies + 2;
  // The usual round has one context to poll (a frame's interrupt scheduled
  // it): it is taken off the poll list directly, as the general round's
  // private list would hold it alone. A softirq handler runs with
  // interrupts on: they are masked and unmasked again without a saved state.
  local_irq_disable();
  list_head *first = softnet.poll_list.next;
  if (first == &softnet.poll_list || first->next != &softnet.poll_list) {
    local_irq_enable();
    return netdev_rx_softirq_list(time_limit, netdev_budget);
  }
  INIT_LIST_HEAD(&softnet.poll_list);
  INIT_LIST_HEAD(first);
  local_irq_enable();
  napi_context *n = list_entry(first, napi_context, poll_list);
  int weight = n->weight;
  int work = test_bit(NAPI_STATE_SCHED, &n->state) ? n->poll(n, weight) : 0;
  // The budget is read after the poll: the setting cannot change while the
  // round runs (its writers are tasks, which the soft interrupt excludes).
  int budget = netdev_budget;
  if (likely(work < weight) && budget - work > 0 && time_before(jiffies, time_limit)) return;
  netdev_rx_softirq_one_end(n, work, weight, time_limit, budget);
}

static hrtimer_restart napi_flush_timer_fire(hrtimer *timer) {
  napi_context *napi = container_of(timer, napi_context, timer);
  if (napi->gro_list && !test_bit(NAPI_STATE_DISABLE, &napi->state) &&
      !test_and_set_bit(NAPI_STATE_SCHED, &napi->state))
    __napi_schedule(napi);
  return HRTIMER_NORESTART;
}

void netif_napi_add(net_device *dev, napi_context *napi, int (*poll)(napi_context *, int), int weight) {
  INIT_LIST_HEAD(&napi->poll_list);
  hrtimer_init(&napi->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  napi->timer.function = napi_flush_timer_fire;
  napi->gro_count = 0;
  napi->gro_list = nullptr;
  napi->skb = nullptr;
  napi->poll = poll;
  static bool warned;
  if (weight > 64 && !warned) {
    warned = true;
    pr_err("netif_napi_add() called with weight %d on device %s\n", weight, dev->name);
  }
  napi->weight = weight;
  list_add(&napi->dev_list, &dev->napi_list);
  napi->dev = dev;
  set_bit(NAPI_STATE_SCHED, &napi->state);
}

void netif_napi_del(napi_context *napi) {
  list_del_init(&napi->dev_list);
  kfree_skb(napi->skb);
  napi->skb = nullptr;
  kfree_skb_list(napi->gro_list);
  napi->gro_list = nullptr;
  napi->gro_count = 0;
}

void napi_disable(napi_context *n) {
  set_bit(NAPI_STATE_DISABLE, &n->state);
  while (test_and_set_bit(NAPI_STATE_SCHED, &n->state)) msleep(1);
  while (test_and_set_bit(NAPI_STATE_NPSVC, &n->state)) msleep(1);
  hrtimer_cancel(&n->timer);
  clear_bit(NAPI_STATE_DISABLE, &n->state);
}

void __napi_schedule(napi_context *n) {
  irq_save_guard g;
  __napi_schedule_irqoff(n);
}

void __napi_complete(napi_context *n) {
  BUG_ON(!test_bit(NAPI_STATE_SCHED, &n->state));
  list_del_init(&n->poll_list);
  clear_bit(NAPI_STATE_SCHED, &n->state);
}

void napi_complete_done_slow(napi_context *n, int work_done) {
  if (test_bit(NAPI_STATE_NPSVC, &n->state)) return;
  if (n->gro_list) {
    u32 timeout = n->dev ? n->dev->gro_flush_timeout : 0;
    if (work_done && timeout) hrtimer_start(&n->timer, (ktime_t)timeout, HRTIMER_MODE_REL);
    else napi_gro_flush(n, false);
  }
  if (napi_self_linked(n)) {
    WARN_ON_ONCE(!test_and_clear_bit(NAPI_STATE_SCHED, &n->state));
  } else {
    irq_save_guard g;
    __napi_complete(n);
  }
}

napi_context *napi_by_id(u32 id) {
  napi_context *n;
  hlist_for_each_entry_rcu (n, &napi_hash[id & 255], napi_hash_node)
    if (n->napi_id == id) return n;
  return nullptr;
}

void napi_hash_add(napi_context *n) {
  if (test_and_set_bit(NAPI_STATE_HASHED, &n->state)) return;
  n->napi_id = 0;
  do {
    n->napi_id = ++napi_gen_id;
    if (napi_by_id(n->napi_id)) n->napi_id = 0;
  } while (!n->napi_id);
  hlist_add_head_rcu(&n->napi_hash_node, &napi_hash[n->napi_id & 255]);
}

void napi_hash_del(napi_context *n) {
  if (test_and_clear_bit(NAPI_STATE_HASHED, &n->state)) hlist_del_rcu(&n->napi_hash_node);
}

int netdev_rx_handler_register(net_device *dev, int (*handler)(skbuff **), void *data) {
  ASSERT_RTNL();
  if (netdev_is_rx_handler_busy(dev)) return -EBUSY;
  dev->rx_handler_data = data;
  WRITE_ONCE(dev->rx_handler, (void *)handler);
  return 0;
}

void netdev_rx_handler_unregister(net_device *dev) {
  ASSERT_RTNL();
  WRITE_ONCE(dev->rx_handler, nullptr);
  synchronize_net();
  dev->rx_handler_data = nullptr;
}

bool netdev_is_rx_handler_busy(net_device *dev) {
  ASSERT_RTNL();
  return dev && dev->rx_handler;
}

bool is_skb_forwardable(const net_device *dev, const skbuff *skb) {
  if (!(dev->flags & IFF_UP)) return false;
  // One VLAN tag on top of a full frame still fits.
  if (skb->len <= dev->mtu + dev->hard_header_len + VLAN_HLEN) return true;
  return skb_shinfo(skb)->gso_size != 0;
}

int __dev_forward_skb(net_device *dev, skbuff *skb) {
  if (((skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY) && skb_copy_ubufs(skb, GFP_ATOMIC)) ||
      !is_skb_forwardable(dev, skb)) {
    __atomic_add_fetch(&dev->rx_dropped, 1, __ATOMIC_RELAXED);
    kfree_skb(skb);
    return 1;
  }
  skb_scrub_packet(skb, true);
  skb->priority = 0;
  skb->protocol = eth_type_trans(skb, dev);
  // The pulled link header leaves the sum, or a partial one that started in it.
  if (skb->ip_summed == CHECKSUM_COMPLETE)
    skb->csum = csum_sub(skb->csum, csum_partial(skb->data - ETH_HLEN, ETH_HLEN, 0));
  else if (skb->ip_summed == CHECKSUM_PARTIAL && skb->head + skb->csum_start < skb->data)
    skb->ip_summed = CHECKSUM_NONE;
  return 0;
}

int dev_forward_skb(net_device *dev, skbuff *skb) {
  int ret = __dev_forward_skb(dev, skb);
  return ret ? ret : backlog_enqueue(skb);
}

int dev_loopback_xmit(net_namespace *, sock *, skbuff *skb) {
  skb->mac_header = (u16)(skb->data - skb->head);
  __skb_pull(skb, (unsigned)skb_network_offset(skb));
  skb->packet_class = PACKET_LOOPBACK;
  skb->ip_summed = CHECKSUM_UNNECESSARY;
  WARN_ON(!skb->route_ref);
  skb_dst_force(skb);
  netif_rx_ni(skb);
  return 0;
}

void backlog_flush_device(net_device *dev) {
  irq_save_guard g;
  skb_queue *queues[2] = {&softnet.input_pkt_queue, &softnet.process_queue};
  for (skb_queue *q : queues) {
    for (skbuff *skb = q->next, *tmp; skb != (skbuff *)q; skb = tmp) {
      tmp = skb->next;
      if (skb->dev != dev) continue;
      __skb_unlink(skb, q);
      kfree_skb(skb);
    }
  }
}

void netdev_rx_csum_fault(net_device *dev) {
  if (net_ratelimit()) {
    pr_err("%s: hw csum failure\n", dev ? dev->name : "<unknown>");
    dump_stack();
  }
}

void net_enable_timestamp() { __atomic_add_fetch(&timestamp_users, 1, __ATOMIC_RELAXED); }
void net_disable_timestamp() { __atomic_sub_fetch(&timestamp_users, 1, __ATOMIC_RELAXED); }
void net_inc_ingress_queue() { __atomic_add_fetch(&ingress_users, 1, __ATOMIC_RELAXED); }
void net_dec_ingress_queue() { __atomic_sub_fetch(&ingress_users, 1, __ATOMIC_RELAXED); }
