// Socket memory: pool scheduling in pages, buffer ownership and its
// destructors, send-buffer allocation with waiting, option memory, the
// per-socket page fragment and memory-reserve sockets; then the owner lock,
// the backlog and the receive entry points.
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/mm.h>
#include <veska/net.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/tcp_output.h>
#include <veska/swap.h>
#include <veska/wait.h>

namespace {

// Accounts for the memory that packets and options use, and decides who may work on a socket.
// Bytes are prepaid in sk_forward_alloc: __sk_mem_schedule buys them from the protocol's pool in
// whole quanta, rounded up here (with a quantum of 4096, 4097 bytes cost 2), and __sk_mem_reclaim
// sells them back. The skb_set_owner functions charge a buffer and install the destructor that
// undoes the charge, which is also what wakes waiting senders. A task owns the socket between
// lock_sock and release_sock; packets arriving meanwhile go to the backlog, which release_sock
// runs before it gives up ownership.
long pages_of(int size) { return (size + SK_MEM_QUANTUM - 1) / SK_MEM_QUANTUM; }

int run_filter(sock *sk, skbuff *skb, unsigned cap) {
  return sk_filter_trim_cap(sk, skb, cap);
}

}  // namespace

// Takes the quanta first and judges afterwards, so parallel callers see each other's demand.
// Returns 1 to keep them, or 0 after putting them back.
int __sk_mem_schedule(sock *sk, int size, int kind) {
  proto *prot = sk->sk_prot;
  long amt = pages_of(size);
  sk->sk_forward_alloc += (int)(amt * SK_MEM_QUANTUM);
  long allocated = __atomic_add_fetch(prot->memory_allocated, amt, __ATOMIC_RELAXED);

  // The three sysctl_mem limits rise: up to the first, pressure ends; above the second, it begins;
  // above the third, only the stream-send case below can still succeed.
  if (allocated <= prot->sysctl_mem[0]) {
    if (prot->memory_pressure && *prot->memory_pressure) *prot->memory_pressure = 0;
    return 1;
  }
  if (allocated > prot->sysctl_mem[1] && prot->enter_memory_pressure) prot->enter_memory_pressure(sk);
  if (allocated <= prot->sysctl_mem[2]) {
    // Each socket is granted its minimum even under pressure, so that it can make progress.
    if (kind == SK_MEM_RECV) {
      if (sk_rmem_alloc_get(sk) < prot->sysctl_rmem[0]) return 1;
    } else {
      int held = sk->sk_type == SOCK_STREAM ? sk->sk_wmem_queued : __atomic_load_n(&sk->sk_wmem_alloc, __ATOMIC_RELAXED);
      if (held < prot->sysctl_wmem[0]) return 1;
    }
    if (prot->memory_pressure) {
      if (!*prot->memory_pressure) return 1;
      u64 alloc = prot->sockets_allocated ? (u64)*prot->sockets_allocated : 0;
      long mine = pages_of(sk->sk_wmem_queued + sk_rmem_alloc_get(sk) + sk->sk_forward_alloc);
      // Under pressure a socket may hold about an equal share. With 1000 sockets and a limit of
      // 20000, one holding 10 quanta passes (10000) and one holding 30 does not (30000).
      if ((u64)mine * alloc < (u64)prot->sysctl_mem[2]) return 1;
    }
  }
  if (kind == SK_MEM_SEND && sk->sk_type == SOCK_STREAM) {
    if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK)) {
      // Shrinks the send buffer to half of what is queued, so the sender soon has to wait: with
      // 100000 queued, 163840 becomes 50000, provided that is above SOCK_MIN_SNDBUF. A size fixed
      // by the user is left alone.
      int half = sk->sk_wmem_queued >> 1;
      int nb = sk->sk_sndbuf < half ? sk->sk_sndbuf : half;
      sk->sk_sndbuf = nb > (int)SOCK_MIN_SNDBUF ? nb : (int)SOCK_MIN_SNDBUF;
    }
    // A stream already at its limit is let through, since its next send will block on the buffer
    // limit anyway.
    if (sk->sk_wmem_queued + size >= sk->sk_sndbuf) return 1;
  }
  sk->sk_forward_alloc -= (int)(amt * SK_MEM_QUANTUM);
  __atomic_sub_fetch(prot->memory_allocated, amt, __ATOMIC_RELAXED);
  return 0;
}

void __sk_mem_reclaim(sock *sk, int amount) {
  proto *prot = sk->sk_prot;
  // Rounds down: with a quantum of 4096, an amount of 10000 returns 2 quanta and the other 1808
  // bytes stay with the socket.
  int pages = amount / SK_MEM_QUANTUM;
  __atomic_sub_fetch(prot->memory_allocated, pages, __ATOMIC_RELAXED);
  sk->sk_forward_alloc -= pages * SK_MEM_QUANTUM;
  if (prot->memory_pressure && *prot->memory_pressure &&
      __atomic_load_n(prot->memory_allocated, __ATOMIC_RELAXED) < prot->sysctl_mem[0])
    *prot->memory_pressure = 0;
}

// --- ownership ---------------------------------------------------------------

void sock_wfree(skbuff *skb) {
  struct sock *sk = skb->sk;
  unsigned len = skb->truesize;
  // Protocols with this flag do without the callback, and their whole charge goes in one step.
  // Otherwise a 768-byte buffer gives back 767, runs the callback, then gives back 1.
  if (!sock_flag(sk, SOCK_USE_WRITE_QUEUE)) {
    // The bias unit stays held across the callback so the socket cannot go.
    __atomic_sub_fetch(&sk->sk_wmem_alloc, (int)len - 1, __ATOMIC_RELAXED);
    sk->sk_write_space(sk);
    len = 1;
  }
  // This may drop the last unit and with it the socket, so sk is not touched afterwards.
  sock_wmem_put(sk, len);
}

void sock_rfree(skbuff *skb) {
  struct sock *sk = skb->sk;
  unsigned len = skb->truesize;
  int left = __atomic_sub_fetch(&sk->sk_backlog.rmem_alloc, (int)len, __ATOMIC_RELAXED);
  (void)left;
  if (sk_has_account(sk)) {
    // Freed bytes stay prepaid for the next packet; past the threshold one chunk goes back to the
    // pool, so a quiet socket does not hoard memory.
    sk->sk_forward_alloc += (int)len;
    if (sk->sk_forward_alloc >= SK_RECLAIM_THRESHOLD) __sk_mem_reclaim(sk, SK_RECLAIM_CHUNK);
  }
}

void skb_set_owner_w(skbuff *skb, sock *sk) {
  // Runs the former destructor first, so the previous owner gets its charge back. From here
  // truesize must not change without adjusting sk_wmem_alloc, because sock_wfree subtracts
  // whatever it then finds. No reference is taken: the charge itself keeps the socket alive.
  skb_orphan(skb);
  skb->sk = sk;
  skb->destructor = sock_wfree;
  if (sk->sk_txhash) {
    skb->l4_hash = 1;
    skb->hash = sk->sk_txhash;
  }
  __atomic_fetch_add(&sk->sk_wmem_alloc, (int)skb->truesize, __ATOMIC_RELAXED);
}

void skb_set_owner_r(skbuff *skb, sock *sk) {
  skb_orphan(skb);
  skb->sk = sk;
  skb->destructor = sock_rfree;
  __atomic_fetch_add(&sk->sk_backlog.rmem_alloc, (int)skb->truesize, __ATOMIC_RELAXED);
  // Spends prepaid bytes, so sk_rmem_schedule has to succeed beforehand, as in sock_queue_rcv_skb.
  sk_mem_charge(sk, (int)skb->truesize);
}

void skb_orphan_partial(skbuff *skb) {
  if (skb->destructor == sock_wfree || skb->destructor == tcp_sent_buffer_free) {
    // Returns nearly all of the sender's room early but keeps one unit, so skb->sk stays valid.
    // truesize becomes 1 to match what the destructor will subtract.
    __atomic_sub_fetch(&skb->sk->sk_wmem_alloc, (int)skb->truesize - 1, __ATOMIC_RELAXED);
    skb->truesize = 1;
  } else {
    skb_orphan(skb);
  }
}

skbuff *sock_wmalloc(sock *sk, unsigned long size, int force, gfp_t priority) {
  // Compares what is already charged, not the new size, so one buffer may overshoot the limit.
  // This never waits for room.
  if (force || __atomic_load_n(&sk->sk_wmem_alloc, __ATOMIC_RELAXED) < sk->sk_sndbuf) {
    skbuff *skb = alloc_skb((unsigned)size, priority);
    if (skb) {
      skb_set_owner_w(skb, sk);
      return skb;
    }
  }
  return nullptr;
}

namespace {
long sock_wait_for_wmem(sock *sk, long timeo) {
  DEFINE_WAIT(wait);
  __atomic_fetch_and(&sk->sk_wq->flags, ~(1ul << SOCK_ASYNC_NOSPACE), __ATOMIC_RELAXED);
  for (;;) {
    if (!timeo) break;
    if (signal_pending(current)) break;
    __atomic_fetch_or(&sk->sk_socket->flags, 1ul << SOCK_NOSPACE, __ATOMIC_RELAXED);
    // Queued before the tests below: a wake-up that comes between a test and the sleep makes the
    // task runnable again instead of being lost.
    prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    if (sk_wmem_alloc_get(sk) < sk->sk_sndbuf) break;
    if (sk->sk_shutdown & SEND_SHUTDOWN) break;
    if (sk->sk_err) break;
    timeo = schedule_timeout(timeo);
  }
  finish_wait(sk_sleep(sk), &wait);
  // Returns the time left without saying why the wait ended; the caller's loop checks again.
  return timeo;
}

// The send that must first wait for room, or fails.
noinline skbuff *sock_alloc_send_waiting(sock *sk, unsigned long header_len, unsigned long data_len, int noblock,
                                         int *errcode, int max_page_order) {
  long timeo = sock_sndtimeo(sk, noblock);
  int err;
  for (;;) {
    // The order decides what the caller sees: a pending error, then shutdown, then room, and only
    // then the timeout and signals.
    err = sock_error(sk);
    if (err != 0) goto failure;
    err = -EPIPE;
    if (sk->sk_shutdown & SEND_SHUTDOWN) goto failure;
    if (sk_wmem_alloc_get(sk) < sk->sk_sndbuf) break;
    // Set before a nonblocking sender leaves too, as a note that somebody wants to hear about free
    // space.
    __atomic_fetch_or(&sk->sk_wq->flags, 1ul << SOCK_ASYNC_NOSPACE, __ATOMIC_RELAXED);
    __atomic_fetch_or(&sk->sk_socket->flags, 1ul << SOCK_NOSPACE, __ATOMIC_RELAXED);
    err = -EAGAIN;
    if (!timeo) goto failure;
    if (signal_pending(current)) {
      err = sock_intr_errno(timeo);
      goto failure;
    }
    timeo = sock_wait_for_wmem(sk, timeo);
  }
  {
    skbuff *skb = alloc_skb_with_frags(header_len, data_len, max_page_order, errcode, sk->sk_allocation);
    if (skb) skb_set_owner_w(skb, sk);
    return skb;
  }
failure:
  *errcode = err;
  return nullptr;
}
}  // namespace

// Puts header_len bytes in the linear head and data_len in pages. On null, *errcode tells why.
skbuff *sock_alloc_send_pskb(sock *sk, unsigned long header_len, unsigned long data_len, int noblock, int *errcode,
                             int max_page_order) {
  // No error, no shutdown and room: the buffer now, as the loop's first
  // round would find.
  if (__atomic_load_n(&sk->sk_err, __ATOMIC_RELAXED) || (sk->sk_shutdown & SEND_SHUTDOWN) ||
      sk_wmem_alloc_get(sk) >= sk->sk_sndbuf) [[unlikely]]
    return sock_alloc_send_waiting(sk, header_len, data_len, noblock, errcode, max_page_order);
  skbuff *skb;
  if (data_len) [[unlikely]] {
    skb = alloc_skb_with_frags(header_len, data_len, max_page_order, errcode, sk->sk_allocation);
  } else {
    // A linear buffer, as small sends are: the head at once.
    *errcode = -ENOBUFS;
    gfp_t flags = sk->sk_allocation;
    // Callers that can sleep let the allocator try harder.
    skb = __alloc_skb((unsigned)header_len, gfpflags_allow_blocking(flags) ? flags | gfp_repeat : flags, 0, -1);
  }
  // *errcode may hold an error even on success, so callers must go by the pointer.
  if (skb) skb_set_owner_w(skb, sk);
  return skb;
}

skbuff *sock_alloc_send_skb(sock *sk, unsigned long size, int noblock, int *errcode) {
  return sock_alloc_send_pskb(sk, size, 0, noblock, errcode, 0);
}

void *sock_kmalloc(sock *sk, int size, gfp_t priority) {
  // The unsigned comparison also rejects negative sizes. With a limit of 10240 and 10000 in use,
  // 239 bytes fit and 240 do not.
  if ((unsigned)size <= (unsigned)sysctl_optmem_max &&
      __atomic_load_n(&sk->sk_omem_alloc, __ATOMIC_RELAXED) + size < sysctl_optmem_max) {
    // Charged before kmalloc, which may sleep, so that others meanwhile count these bytes; taken
    // back if it fails.
    __atomic_fetch_add(&sk->sk_omem_alloc, size, __ATOMIC_RELAXED);
    void *mem = kmalloc((size_t)size, priority);
    if (mem) return mem;
    __atomic_fetch_sub(&sk->sk_omem_alloc, size, __ATOMIC_RELAXED);
  }
  return nullptr;
}

void sock_kfree_s(sock *sk, void *mem, int size) {
  if (WARN_ON_ONCE_AT(!mem, "net/core/sock", __LINE__)) return;
  kfree(mem);
  // The size is not stored anywhere: it must equal the one given to sock_kmalloc, or the count
  // drifts.
  __atomic_fetch_sub(&sk->sk_omem_alloc, size, __ATOMIC_RELAXED);
}

void sock_kzfree_s(sock *sk, void *mem, int size) {
  if (WARN_ON_ONCE_AT(!mem, "net/core/sock", __LINE__)) return;
  // Wipes the memory before freeing it, for contents such as keys.
  kzfree(mem);
  __atomic_fetch_sub(&sk->sk_omem_alloc, size, __ATOMIC_RELAXED);
}

bool skb_page_frag_refill(unsigned size, page_frag *pfrag, gfp_t gfp) {
  if (pfrag->pg) {
    // A count of 1 means that every lent piece has been returned, so the page is filled again from
    // its start. The size is not compared here, so callers must ask for no more than the 4096
    // bytes of the smallest page.
    if (page_count(pfrag->pg) == 1) {
      pfrag->offset = 0;
      return true;
    }
    if (pfrag->offset + size <= pfrag->size) return true;
    // Drops only our reference; pieces still in use hold their own.
    put_page(pfrag->pg);
  }
  pfrag->offset = 0;
  // Tries cheaply for 8 pages (8 * 4096 = 32768), without reclaim, retry or warning, and falls
  // back to a single page with the caller's full flags.
  pfrag->pg = alloc_pages((gfp & ~gfp_direct_reclaim) | gfp_comp | gfp_nowarn | gfp_noretry, 3);
  if (pfrag->pg) {
    pfrag->size = 32768;
    return true;
  }
  pfrag->pg = alloc_page(gfp);
  if (pfrag->pg) {
    pfrag->size = 4096;
    return true;
  }
  return false;
}

bool sk_page_frag_refill(sock *sk, page_frag *pfrag) {
  // Guarantees just 32 bytes, so callers must limit each copy to size minus offset.
  if (skb_page_frag_refill(32, pfrag, sk->sk_allocation)) return true;
  if (sk->sk_prot->enter_memory_pressure) sk->sk_prot->enter_memory_pressure(sk);
  if (sk->sk_type == SOCK_STREAM && !(sk->sk_userlocks & SOCK_SNDBUF_LOCK)) {
    int half = sk->sk_wmem_queued >> 1;
    int nb = sk->sk_sndbuf < half ? sk->sk_sndbuf : half;
    sk->sk_sndbuf = nb > (int)SOCK_MIN_SNDBUF ? nb : (int)SOCK_MIN_SNDBUF;
  }
  return false;
}

sk_frag_source::sk_frag_source(sock *sk) : pf{}, used(&sk->sk_frag), task(false) {
  // An allocation mode that may reclaim implies task context, so the current task's page is
  // borrowed; otherwise the socket's own is used. The destructor writes the position back, so two
  // of these must not overlap in one task.
  if (sk->sk_allocation & __GFP_DIRECT_RECLAIM) {
    pf.pg = current->task_frag_page;
    pf.offset = (u16)current->task_frag_offset;
    pf.size = (u16)current->task_frag_size;
    used = &pf;
    task = true;
  }
}

sk_frag_source::~sk_frag_source() {
  if (!task) return;
  current->task_frag_page = pf.pg;
  current->task_frag_offset = pf.offset;
  current->task_frag_size = pf.size;
}

void sk_set_memalloc(sock *sk) {
  sock_set_flag(sk, SOCK_MEMALLOC);
  sk->sk_allocation |= gfp_memalloc;
  // A global count, so each set needs exactly one clear.
  memalloc_socks++;
}

void sk_clear_memalloc(sock *sk) {
  sock_reset_flag(sk, SOCK_MEMALLOC);
  sk->sk_allocation &= ~gfp_memalloc;
  memalloc_socks--;
  if (sk_has_account(sk)) sk_mem_reclaim(sk);
}

// --- owner lock and backlog --------------------------------------------------

void lock_sock_nested(sock *sk, int) {
  local_bh_disable();
  // Bottom halves are off from the last test of owned until it is set, so the receive path cannot
  // slip in between; they are on only while sleeping. Waiters are exclusive, so a release wakes
  // one, and the outer loop tests again in case another task got there first.
  while (sk->sk_lock.owned) {
    DEFINE_WAIT(wait);
    for (;;) {
      prepare_to_wait_exclusive(&sk->sk_lock.wq, &wait, TASK_UNINTERRUPTIBLE);
      local_bh_enable();
      schedule();
      local_bh_disable();
      if (!sk->sk_lock.owned) break;
    }
    finish_wait(&sk->sk_lock.wq, &wait);
  }
  sk->sk_lock.owned = 1;
  local_bh_enable();
}

namespace {
int sk_backlog_rcv(sock *sk, skbuff *skb) {
  // Packets from the memory reserve are handled with PF_MEMALLOC set, so that processing them can
  // allocate from it too.
  if (memalloc_socks && skb->from_reserve) return __sk_backlog_rcv(sk, skb);
  return sk->sk_backlog_rcv(sk, skb);
}

void __release_sock(sock *sk) {
  skbuff *skb = sk->sk_backlog.head;
  do {
    // Detaches the whole chain before running it; packets arriving meanwhile start a new one,
    // which the outer loop picks up.
    sk->sk_backlog.head = sk->sk_backlog.tail = nullptr;
    do {
      skbuff *next = skb->next;
      // The handler may free or requeue the packet, so the link is read and cut beforehand.
      skb->next = nullptr;
      WARN_ON_ONCE_AT(skb->route_ref & 1, "net/core/sock", __LINE__);
      (void)sk_backlog_rcv(sk, skb);
      // Yields only when bottom halves are disabled exactly once; deeper nesting would leave them
      // off after the enable.
      if (need_resched() && (preempt_count() & SOFTIRQ_MASK) == SOFTIRQ_DISABLE_OFFSET) {
        local_bh_enable();
        (void)_cond_resched();
        local_bh_disable();
      }
      skb = next;
    } while (skb);
    skb = sk->sk_backlog.head;
  } while (skb);
  // Cleared only at the end: packets already run still count against the limit, so a steady flood
  // is refused sooner or later and the loop ends.
  sk->sk_backlog.len = 0;
}
}  // namespace

void release_sock(sock *sk) {
  local_bh_disable();
  if (sk->sk_backlog.tail) __release_sock(sk);
  // The backlog and the protocol's callback both run while the socket is still owned; only then
  // are waiters let in.
  if (sk->sk_prot->release_cb) sk->sk_prot->release_cb(sk);
  sk->sk_lock.owned = 0;
  if (waitqueue_active(&sk->sk_lock.wq)) wake_up(&sk->sk_lock.wq);
  local_bh_enable();
}

bool lock_sock_fast(sock *sk) {
  local_bh_disable();
  // On false the socket is not marked owned and bottom halves remain off: the caller must not
  // sleep and ends with local_bh_enable. On true it is a normal lock, ended by release_sock.
  if (!sk->sk_lock.owned) return false;
  local_bh_enable();
  lock_sock(sk);
  return true;
}

int __sk_backlog_rcv(sock *sk, skbuff *skb) {
  unsigned noreclaim = current->task_flags & PF_MEMALLOC;
  current->task_flags |= PF_MEMALLOC;
  int ret = sk->sk_backlog_rcv(sk, skb);
  // Puts back the earlier state of the bit, so a caller that already had it set keeps it.
  current->task_flags = (current->task_flags & ~PF_MEMALLOC) | noreclaim;
  return ret;
}

int sk_add_backlog(sock *sk, skbuff *skb, unsigned limit) {
  unsigned qsize = (unsigned)sk->sk_backlog.len + (unsigned)sk_rmem_alloc_get(sk);
  // On any error the packet still belongs to the caller. The limit is tested before adding, so one
  // packet may exceed it.
  if (qsize > limit) return -ENOBUFS;
  if (skb->from_reserve && !sock_flag(sk, SOCK_MEMALLOC)) return -ENOMEM;
  // The packet will outlive the current receive step, so it needs a counted reference on its
  // route.
  skb_dst_force(skb);
  // The tail alone tells whether the backlog is empty.
  if (!sk->sk_backlog.tail)
    sk->sk_backlog.head = skb;
  else
    sk->sk_backlog.tail->next = skb;
  sk->sk_backlog.tail = skb;
  skb->next = nullptr;
  sk->sk_backlog.len += (int)skb->truesize;
  return 0;
}

int sk_receive_skb(sock *sk, skbuff *skb, const int nested) {
  int rc = 0;
  // Uses up both the packet and the caller's socket reference on every path. Drops return 0; only
  // the handler's result is passed on.
  if (run_filter(sk, skb, 1)) {
    kfree_skb(skb);
    goto out;
  }
  skb->dev = nullptr;
  if ((unsigned)sk_rmem_alloc_get(sk) + (unsigned)sk->sk_backlog.len > (unsigned)sk->sk_rcvbuf) {
    sk_drops_add(sk);
    kfree_skb(skb);
    goto out;
  }
  if (nested)
    local_bh_disable();
  else
    local_bh_disable();
  // Bottom halves are off, so ownership cannot change between this test and the handler or the
  // backlog append.
  if (!sock_owned_by_user(sk)) {
    rc = sk_backlog_rcv(sk, skb);
  } else if (sk_add_backlog(sk, skb, (unsigned)sk->sk_rcvbuf)) {
    sk_drops_add(sk);
    kfree_skb(skb);
  }
  local_bh_enable();
out:
  sock_put(sk);
  return rc;
}

int sock_queue_rcv_skb(sock *sk, skbuff *skb) {
  // On any nonzero result the caller keeps the packet and must free it.
  if (sk_rmem_alloc_get(sk) >= sk->sk_rcvbuf) {
    sk_drops_add(sk);
    return -ENOMEM;
  }
  int err = run_filter(sk, skb, 1);
  if (err) return err;
  // Pool memory is reserved only after the filter has accepted the packet, so rejected ones cost
  // none.
  if (!sk_rmem_schedule(sk, skb, (int)skb->truesize)) {
    sk_drops_add(sk);
    return -ENOBUFS;
  }
  skb->dev = nullptr;
  skb_set_owner_r(skb, sk);
  skb_dst_force(skb);
  // Stored before queueing, because a reader may take and free the packet as soon as it is on the
  // queue.
  SOCK_SKB_CB_dropcount(skb) = (u32)__atomic_load_n(&sk->sk_drops, __ATOMIC_RELAXED);
  skb_queue_tail(&sk->sk_receive_queue, skb);
  if (!sock_flag(sk, SOCK_DEAD)) sk->sk_data_ready(sk);
  return 0;
}

// Waits for the queue's tail to differ from skb, the last packet the caller has seen, or for any
// packet when skb is null. It sleeps at most once, so false does not mean the time ran out;
// callers loop on *timeo.
bool sk_wait_data(sock *sk, long *timeo, const skbuff *skb) {
  DEFINE_WAIT(wait);
  prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
  __atomic_fetch_or(&sk->sk_wq->flags, 1ul << SOCK_ASYNC_WAITDATA, __ATOMIC_RELAXED);
  // Releasing runs the backlog, which may deliver the awaited data, so the queue is tested only
  // afterwards. The task is already on the wait queue and misses no wake-up.
  release_sock(sk);
  if (sk->sk_receive_queue.prev == (skbuff *)skb || (!skb && skb_queue_empty(&sk->sk_receive_queue)))
    *timeo = schedule_timeout(*timeo);
  lock_sock(sk);
  bool rc = skb ? sk->sk_receive_queue.prev != (skbuff *)skb : !skb_queue_empty(&sk->sk_receive_queue);
  __atomic_fetch_and(&sk->sk_wq->flags, ~(1ul << SOCK_ASYNC_WAITDATA), __ATOMIC_RELAXED);
  finish_wait(sk_sleep(sk), &wait);
  return rc;
}
