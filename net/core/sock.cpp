// The protocol-independent socket: protocol registration with in-use
// counters, allocation, default set-up, cloning and freeing, the default
// wake-up callbacks, timers, capability checks and the family stubs.
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/fcntl.h>
#include <veska/file.h>
#include <veska/mm.h>
#include <veska/mutex.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/pid.h>
#include <veska/poll.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/signal.h>
#include <veska/slab.h>
#include <veska/inet_sock.h>
#include <veska/sock.h>
#include <veska/xfrm.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/swap.h>

#include <veska/filter.h>
#include <veska/ipv6_sock.h>

#include "sock_internal.h"

// Builds, clones and frees sockets whose memory comes from a per-protocol slab or, where a
// protocol has none, from kmalloc. proto_register makes the slabs and hands out a counter slot, so
// it belongs before the first sk_alloc of a protocol. sk_alloc returns a zeroed record, and
// sock_init_data then fills in queues, limits and default callbacks. Two counts decide when a
// socket ends: sk_refcnt counts its holders, while sk_wmem_alloc holds one unit for the socket
// itself plus the charge of send buffers, and sk_free frees nothing until that second count is
// zero.
int sysctl_wmem_max = 163840, sysctl_rmem_max = 163840;
int sysctl_wmem_default = 163840, sysctl_rmem_default = 163840;
int sysctl_optmem_max = 10240;
unsigned sysctl_net_busy_read;
// Bit i is set while slot i of prot_inuse is assigned; changed under proto_list_mutex.
u64 proto_inuse_idx_bitmap;

namespace {

DEFINE_MUTEX(proto_list_mutex);
LIST_HEAD(proto_list);
int prot_inuse[PROTO_INUSE_NR];

// Takes the lowest clear bit: with 0b1011 in the bitmap it returns 2 and leaves 0b1111. When no
// bit is free, protocols share the last slot and their counts add up there. The caller holds
// proto_list_mutex.
unsigned assign_proto_idx(proto *prot) {
  for (unsigned i = 0; i < PROTO_INUSE_NR - 1; i++) {
    if (!(proto_inuse_idx_bitmap & (1ull << i))) {
      proto_inuse_idx_bitmap |= 1ull << i;
      return i;
    }
  }
  pr_err("sock: PROTO_INUSE_NR exhausted\n");
  (void)prot;
  return PROTO_INUSE_NR - 1;
}

void release_proto_idx(proto *prot) {
  // The shared last slot never has a bit set, so there is none to clear.
  if (prot->inuse_idx != PROTO_INUSE_NR - 1) proto_inuse_idx_bitmap &= ~(1ull << prot->inuse_idx);
}

// Zeroes a fresh record except the forward link of its hash link, which a
// lock-free lookup may still be following.
void sk_prot_clear_nulls(sock *sk, int size) {
  // With sk_node at offset 104, 8-byte pointers and a size of 1000, bytes 0 to 103 and 112 to 999
  // are cleared and 104 to 111 are kept.
  const size_t hole = offsetof(sock, sk_node);
  memset(sk, 0, hole);
  memset((u8 *)sk + hole + sizeof(void *), 0, (size_t)size - hole - sizeof(void *));
}

sock *sk_prot_alloc(proto *prot, gfp_t priority) {
  struct sock *sk;
  kmem_cache *slab = prot->slab;
  if (slab) {
    // Zeroing is withheld from the allocator, which would wipe the whole object, link included; it
    // is done by hand below.
    sk = (sock *)kmem_cache_alloc(slab, priority & ~gfp_zero);
    if (!sk) return nullptr;
    if (priority & gfp_zero) {
      // A protocol whose records sit on more than one lock-free list brings its own clearing
      // function, such as sk_prot_clear_portaddr_nulls.
      if (prot->clear_sk)
        prot->clear_sk(sk, (int)prot->obj_size);
      else
        sk_prot_clear_nulls(sk, (int)prot->obj_size);
    }
  } else {
    sk = (sock *)kmalloc(prot->obj_size, priority);
    if (!sk) return nullptr;
  }
  // Each socket holds its protocol's module, so the module cannot unload under it; sk_prot_free
  // gives the reference back. On failure the memory returns to the allocator it came from.
  if (!net_module_get(prot->owner)) {
    if (slab)
      kmem_cache_free(slab, sk);
    else
      kfree(sk);
    return nullptr;
  }
  return sk;
}

void sk_prot_free(proto *prot, sock *sk) {
  module *owner = prot->owner;
  if (prot->slab)
    kmem_cache_free(prot->slab, sk);
  else
    kfree(sk);
  // The module reference goes last, because prot may itself live in that module.
  net_module_put(owner);
}

void sock_lock_init(sock *sk) {
  sk->sk_lock.owned = 0;
  __init_waitqueue_head(&sk->sk_lock.wq, "&sk->sk_lock.wq", nullptr);
}

void sk_wake_async_sk(sock *sk, int how, int band) {
  if (sock_flag(sk, SOCK_FASYNC)) (void)sock_wake_async(sk->sk_wq, how, band);
}

}  // namespace

// --- registry ----------------------------------------------------------------

int proto_register(proto *prot, int alloc_slab) {
  // With alloc_slab zero no cache is made and sockets come from kmalloc. The caches are built
  // before the protocol is listed, so a failure up to then has nothing to unlist.
  if (alloc_slab) {
    prot->slab = kmem_cache_create(prot->name, prot->obj_size, 0, SLAB_HWCACHE_ALIGN | (unsigned)prot->slab_flags,
                                   nullptr);
    if (!prot->slab) {
      pr_crit("sock: %s: Can't create sock SLAB cache!\n", prot->name);
      return -ENOBUFS;
    }
    if (prot->rsk_prot) {
      // The name is a heap string kept in rsk_prot so that it can be freed after its cache. A
      // protocol named "TCP" gets "request_sock_TCP".
      prot->rsk_prot->slab_name = kasprintf(GFP_KERNEL, "request_sock_%s", prot->name);
      if (!prot->rsk_prot->slab_name) goto out_free_sock_slab;
      prot->rsk_prot->slab = kmem_cache_create(prot->rsk_prot->slab_name, prot->rsk_prot->obj_size, 0,
                                               (unsigned)prot->slab_flags, nullptr);
      if (!prot->rsk_prot->slab) {
        pr_crit("sock: %s: Can't create request sock SLAB cache!\n", prot->name);
        goto out_free_request_sock_slab;
      }
    }
    if (prot->twsk_prot) {
      prot->twsk_prot->twsk_slab_name = kasprintf(GFP_KERNEL, "tw_sock_%s", prot->name);
      if (!prot->twsk_prot->twsk_slab_name) goto out_free_request_sock_slab;
      prot->twsk_prot->twsk_slab = kmem_cache_create(prot->twsk_prot->twsk_slab_name,
                                                     prot->twsk_prot->twsk_obj_size, 0,
                                                     (unsigned)prot->slab_flags, nullptr);
      if (!prot->twsk_prot->twsk_slab) goto out_free_timewait_sock_slab_name;
    }
  }
  mutex_lock(&proto_list_mutex);
  list_add(&prot->node, &proto_list);
  prot->inuse_idx = assign_proto_idx(prot);
  mutex_unlock(&proto_list_mutex);
  return 0;

// The labels fall through, so each one undoes its own step and then the earlier ones.
out_free_timewait_sock_slab_name:
  kfree(prot->twsk_prot->twsk_slab_name);
  prot->twsk_prot->twsk_slab_name = nullptr;
out_free_request_sock_slab:
  // Reached also when a protocol has no rsk_prot, or when only the name was made; hence both
  // tests.
  if (prot->rsk_prot) {
    if (prot->rsk_prot->slab) kmem_cache_destroy(prot->rsk_prot->slab);
    prot->rsk_prot->slab = nullptr;
    kfree(prot->rsk_prot->slab_name);
    prot->rsk_prot->slab_name = nullptr;
  }
out_free_sock_slab:
  kmem_cache_destroy(prot->slab);
  prot->slab = nullptr;
  return -ENOBUFS;
}

void proto_unregister(proto *prot) {
  // Listing and slot go first, then the caches. Every socket of the protocol must be gone by now,
  // since a cache can only be destroyed when empty.
  mutex_lock(&proto_list_mutex);
  release_proto_idx(prot);
  list_del(&prot->node);
  mutex_unlock(&proto_list_mutex);
  if (prot->slab) {
    kmem_cache_destroy(prot->slab);
    prot->slab = nullptr;
  }
  if (prot->rsk_prot && prot->rsk_prot->slab) {
    kmem_cache_destroy(prot->rsk_prot->slab);
    kfree(prot->rsk_prot->slab_name);
    prot->rsk_prot->slab = nullptr;
    prot->rsk_prot->slab_name = nullptr;
  }
  if (prot->twsk_prot && prot->twsk_prot->twsk_slab) {
    kmem_cache_destroy(prot->twsk_prot->twsk_slab);
    kfree(prot->twsk_prot->twsk_slab_name);
    prot->twsk_prot->twsk_slab = nullptr;
    prot->twsk_prot->twsk_slab_name = nullptr;
  }
}

void sock_prot_inuse_add(net_namespace *, proto *prot, int val) { prot_inuse[prot->inuse_idx] += val; }

int sock_prot_inuse_get(net_namespace *, proto *prot) {
  int res = prot_inuse[prot->inuse_idx];
  // A negative balance is reported as 0.
  return res >= 0 ? res : 0;
}

// --- life cycle --------------------------------------------------------------

sock *sk_alloc(net_namespace *, int family, gfp_t priority, proto *prot, int kern) {
  // Zeroing is forced here because later code relies on unset fields being null or 0.
  struct sock *sk = sk_prot_alloc(prot, priority | gfp_zero);
  if (!sk) return nullptr;
  if (!prot->slab) memset(sk, 0, prot->obj_size);
  sk->sk_tx_queue_mapping = -1;
  sk->sk_family = (u16)family;
  // sk_prot_creator records whose allocator supplied the memory; sk_free goes by it, so a later
  // change of sk_prot cannot send the record to the wrong slab.
  sk->sk_prot = sk->sk_prot_creator = prot;
  sock_lock_init(sk);
  sk->sk_net_refcnt = kern ? 0 : 1;
  // The socket's own unit. With one 768-byte buffer in flight the count is 769; sk_free lowers it
  // to 768, and the record lasts until that buffer's charge is gone too.
  sk->sk_wmem_alloc = 1;
  return sk;
}

void sk_free(sock *sk) {
  // Drops one unit; while send buffers are still charged the socket stays and nothing below runs.
  if (__atomic_sub_fetch(&sk->sk_wmem_alloc, 1, __ATOMIC_ACQ_REL) != 0) return;
  // The destructor runs first, while the filter, credentials and other fields are still in place.
  if (sk->sk_destruct) sk->sk_destruct(sk);
  // Released here, with the record, whichever way the socket was closed:
  // stream sockets never pass through the common release.
  if (sk->sk_frag.pg) {
    put_page(sk->sk_frag.pg);
    sk->sk_frag.pg = nullptr;
  }
  if (sk->sk_filter) sk_filter_uncharge_mem(sk, sk->sk_filter);
  sk->sk_filter = nullptr;
  // Uses the same family and flag test as sk_clone_lock does when it calls net_enable_timestamp.
  if (sk->sk_family != AF_UNSPEC && sk->sk_family != AF_UNIX &&
      (sk->sk_flags & ((1ul << SOCK_TIMESTAMP) | (1ul << SOCK_TIMESTAMPING_RX_SOFTWARE)))) {
    sk->sk_flags &= ~((1ul << SOCK_TIMESTAMP) | (1ul << SOCK_TIMESTAMPING_RX_SOFTWARE));
    net_disable_timestamp();
  }
  if (sk->sk_peer_cred) put_cred(sk->sk_peer_cred);
  if (sk->sk_peer_pid) put_pid(sk->sk_peer_pid);
  sk_prot_free(sk->sk_prot_creator, sk);
}

// Destructor for buffers that hold a plain socket reference rather than a memory charge, as
// skb_clone_sk sets up.
void sock_efree(skbuff *skb) { sock_put(skb->sk); }

void sock_def_wakeup(sock *sk) {
  rcu_read_guard g;
  // The read section keeps the wait queue from being freed between the load and the wake-up. It is
  // null for a socket without a struct socket, such as a fresh clone.
  socket_wait *wq = rcu_dereference(sk->sk_wq);
  if (wq && waitqueue_active(&wq->wait)) wake_up_interruptible_all(&wq->wait);
}

void sock_def_readable(sock *sk) {
  rcu_read_guard g;
  socket_wait *wq = rcu_dereference(sk->sk_wq);
  if (wq && waitqueue_active(&wq->wait))
    wake_up_interruptible_sync_poll(&wq->wait, POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND);
  sk_wake_async_sk(sk, SOCK_WAKE_WAITD, 1);
}

void sock_def_write_space(sock *sk) {
  rcu_read_guard g;
  // Wakes writers only once at most half the send buffer is in use, so they are not woken for
  // every freed packet: with sk_sndbuf at 163840 the count must be 81920 or less.
  if ((__atomic_load_n(&sk->sk_wmem_alloc, __ATOMIC_RELAXED) << 1) <= sk->sk_sndbuf) {
    socket_wait *wq = rcu_dereference(sk->sk_wq);
    if (wq && waitqueue_active(&wq->wait)) wake_up_interruptible_sync_poll(&wq->wait, POLLOUT | POLLWRNORM | POLLWRBAND);
    if (sock_writeable(sk)) sk_wake_async_sk(sk, SOCK_WAKE_SPACE, 2);
  }
}

void sock_def_error_report(sock *sk) {
  rcu_read_guard g;
  socket_wait *wq = rcu_dereference(sk->sk_wq);
  if (wq && waitqueue_active(&wq->wait)) wake_up_interruptible_poll(&wq->wait, POLLERR);
  sk_wake_async_sk(sk, SOCK_WAKE_IO, 4);
}

namespace {
void sock_def_destruct(sock *) {}
}  // namespace

// Runs after sk_alloc; a protocol must install its own callbacks and limits after this call, or
// they are overwritten. A null so makes a socket with no wait queue.
void sock_init_data(socket *so, struct sock *sk) {
  skb_queue_head_init(&sk->sk_receive_queue);
  skb_queue_head_init(&sk->sk_write_queue);
  skb_queue_head_init(&sk->sk_error_queue);
  sk->sk_send_head = nullptr;
  init_timer(&sk->sk_timer);
  sk->sk_allocation = GFP_KERNEL;
  sk->sk_rcvbuf = sysctl_rmem_default;
  sk->sk_sndbuf = sysctl_wmem_default;
  sk->sk_state = TCP_CLOSE;
  sk->sk_socket = so;
  sock_set_flag(sk, SOCK_ZAPPED);
  if (so) {
    sk->sk_type = (u16)so->type;
    // The wait queue is borrowed from the struct socket, not owned by the sock.
    sk->sk_wq = so->wq;
    so->sk = sk;
  } else {
    sk->sk_wq = nullptr;
  }
  sk->sk_tx_queue_mapping = -1;
  sk->sk_state_change = sock_def_wakeup;
  sk->sk_data_ready = sock_def_readable;
  sk->sk_write_space = sock_def_write_space;
  sk->sk_error_report = sock_def_error_report;
  sk->sk_destruct = sock_def_destruct;
  sk->sk_frag = {nullptr, 0, 0};
  sk->sk_peek_off = -1;
  sk->sk_peer_pid = nullptr;
  sk->sk_peer_cred = nullptr;
  sk->sk_write_pending = 0;
  sk->sk_rcvlowat = 1;
  // The largest timeout means waiting without a limit.
  sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT_TICKS;
  sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT_TICKS;
  sk->sk_stamp = -1000000000ll;
  sk->sk_napi_id = 0;
  sk->sk_ll_usec = sysctl_net_busy_read;
  sk->sk_max_pacing_rate = ~0u;
  sk->sk_pacing_rate = ~0u;
  sk->sk_incoming_cpu = -1;
  // Stored with release order, so a lock-free lookup that sees the count also sees the fields set
  // above.
  __atomic_store_n(&sk->sk_refcnt, 1, __ATOMIC_RELEASE);
  __atomic_store_n(&sk->sk_drops, 0, __ATOMIC_RELAXED);
}

// Copies the parent and then resets whatever belongs to the parent alone: queues, charges, route,
// page and links. The child comes back owned, so the caller must release it; null means that no
// child exists.
sock *sk_clone_lock(const sock *sk, gfp_t priority) {
  sock *newsk = sk_prot_alloc(sk->sk_prot, priority);
  if (!newsk) return nullptr;
  // Everything but the hash link, queue mapping, incoming CPU and count.
  const size_t from = offsetof(sock, sk_node), to = offsetof(sock, sk_rxhash);
  memcpy(newsk, sk, from);
  memcpy((u8 *)newsk + to, (const u8 *)sk + to, sk->sk_prot->obj_size - to);
  // A null pprev marks the child as not hashed.
  newsk->sk_node.pprev = nullptr;
  sock_lock_init(newsk);
  newsk->sk_lock.owned = 1;  // returned owned, as the caller expects
  // The copied backlog would point at packets the parent still has to process.
  newsk->sk_backlog = {0, 0, nullptr, nullptr};
  newsk->sk_wmem_alloc = 1;
  newsk->sk_omem_alloc = 0;
  skb_queue_head_init(&newsk->sk_receive_queue);
  skb_queue_head_init(&newsk->sk_write_queue);
  newsk->sk_dst_cache = nullptr;
  newsk->sk_wmem_queued = 0;
  newsk->sk_forward_alloc = 0;
  newsk->sk_send_head = nullptr;
  // The parent's explicit port binding is not the child's; the other user locks, such as a fixed
  // buffer size, carry over.
  newsk->sk_userlocks = sk->sk_userlocks & ~SOCK_BINDPORT_LOCK;
  // The parent's send page is its own: the child holds no reference on it.
  newsk->sk_frag = {nullptr, 0, 0};
  sock_reset_flag(newsk, SOCK_DONE);
  skb_queue_head_init(&newsk->sk_error_queue);

  // The filter pointer came with the copy, so the child needs a charge of its own, which sk_free
  // later gives back.
  if (newsk->sk_filter && !sk_filter_charge_mem(newsk, newsk->sk_filter)) {
    // The child does not own the parent's filter charge.
    newsk->sk_filter = nullptr;
    goto fail;
  }
  // The copied pointers carry no reference for the child, so they are cleared before the clone
  // call fills in its own.
  newsk->sk_policy[0] = newsk->sk_policy[1] = nullptr;
  if ((sk->sk_policy[0] || sk->sk_policy[1]) && xfrm_sk_policies_clone(newsk, sk))
    goto fail;
  newsk->sk_err = newsk->sk_err_soft = 0;
  newsk->sk_priority = 0;
  newsk->sk_incoming_cpu = 0;
  newsk->sk_cookie = 0;
  // The child starts with two references, and both have to be dropped before it can go.
  __atomic_store_n(&newsk->sk_refcnt, 2, __ATOMIC_RELEASE);
  newsk->sk_socket = nullptr;
  newsk->sk_tx_queue_mapping = -1;
  newsk->sk_wq = nullptr;
  if (newsk->sk_prot->sockets_allocated) {
    // The increment is a plain one, so bottom halves are kept off while it runs.
    bh_guard g;
    (*newsk->sk_prot->sockets_allocated)++;
  }
  if (sk->sk_family != AF_UNSPEC && sk->sk_family != AF_UNIX &&
      (newsk->sk_flags & ((1ul << SOCK_TIMESTAMP) | (1ul << SOCK_TIMESTAMPING_RX_SOFTWARE))))
    net_enable_timestamp();
  return newsk;

fail:
  // The copied destructor must not run on a half-built child. sk_wmem_alloc is already 1, so
  // sk_free releases the record at once.
  newsk->sk_destruct = nullptr;
  newsk->sk_lock.owned = 0;
  sk_free(newsk);
  return nullptr;
}

void sk_common_release(sock *sk) {
  // Teardown goes from protocol state to lookup tables to the struct socket, so no new packet can
  // find the socket when its reference is dropped. Others may still hold references, and the
  // record then outlives this call.
  if (sk->sk_prot->destroy) sk->sk_prot->destroy(sk);
  if (sk->sk_prot->unhash) sk->sk_prot->unhash(sk);
  sock_orphan(sk);
  xfrm_sk_free_policy(sk);
  if (sk->sk_frag.pg) {
    put_page(sk->sk_frag.pg);
    // Cleared so that sk_free does not put the page a second time.
    sk->sk_frag.pg = nullptr;
  }
  sock_put(sk);
}

// Keeps two forward links. With sk_bind_node at 72, sk_node at 104, 8-byte pointers and size 1000,
// it clears 0 to 71, 80 to 103 and 112 to 999. If the bind link did not come first, the middle
// length would wrap.
void sk_prot_clear_portaddr_nulls(sock *sk, int size) {
  const size_t nulls1 = offsetof(sock, sk_node), nulls2 = offsetof(sock, sk_bind_node);
  // The bind link comes first in this record.
  memset(sk, 0, nulls2);
  memset((u8 *)sk + nulls2 + sizeof(void *), 0, nulls1 - nulls2 - sizeof(void *));
  memset((u8 *)sk + nulls1 + sizeof(void *), 0, (size_t)size - nulls1 - sizeof(void *));
}

bool sk_ns_capable(const sock *sk, user_namespace *user_ns, int cap) {
  // Both the opener of the file and the current task need the capability, so passing a descriptor
  // to a more privileged task grants nothing. A socket without a file is refused.
  return sk->sk_socket && sk->sk_socket->filp && file_ns_capable(sk->sk_socket->filp, user_ns, cap) &&
         ns_capable(user_ns, cap);
}
bool sk_capable(const sock *sk, int cap) { return sk_ns_capable(sk, nullptr, cap); }
bool sk_net_capable(const sock *sk, int cap) { return sk_ns_capable(sk, init_net.user_ns, cap); }

void sk_reset_timer(sock *sk, wheel_timer *timer, unsigned long expires) {
  // A pending timer owns one socket reference. mod_timer returns 0 when the timer was idle, and
  // only then is a new one taken; re-arming reuses the old one.
  if (!mod_timer(timer, expires)) sock_hold(sk);
}

void sk_stop_timer(sock *sk, wheel_timer *timer) {
  // Only a timer that was really pending gives its reference back. __sock_put does not free, so
  // the caller must hold a reference of its own.
  if (del_timer(timer)) __sock_put(sk);
}

void sk_send_sigurg(sock *sk) {
  if (sk->sk_socket && sk->sk_socket->filp && file_owner_send_sigurg(&sk->sk_socket->filp->f_owner))
    sk_wake_async_sk(sk, SOCK_WAKE_URG, 5);
}

bool sk_mc_loop(sock *sk) {
  // Packets without a socket are looped back, as are those of unknown families after one warning.
  if (!sk) return true;
  switch (sk->sk_family) {
    case AF_INET:
      return inet_sk(sk)->mc_loop;
    case AF_INET6:
      return sk_mc_loop_inet6(sk);
  }
  WARN_ON_ONCE_AT(1, "net/core/sock", __LINE__);
  return true;
}

u32 sock_i_uid(sock *sk) {
  bh_guard g;
  // An orphaned socket reports 0, here and in sock_i_ino.
  return sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_uid : 0;
}

unsigned long sock_i_ino(sock *sk) {
  bh_guard g;
  return sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_ino : 0;
}

// --- the cached route --------------------------------------------------------

dst_entry *__sk_dst_check(sock *sk, u32 cookie) {
  // Takes no reference: the result is good only as long as the socket keeps this route, so the
  // caller must own the socket.
  dst_entry *dst = sk->sk_dst_cache;
  // A set obsolete mark only asks for a check; the route is dropped when ops->check returns null.
  if (dst && dst->obsolete && dst->ops->check(dst, cookie) == nullptr) {
    sk->sk_tx_queue_mapping = -1;
    sk->sk_dst_cache = nullptr;
    dst_release(dst);
    return nullptr;
  }
  return dst;
}

dst_entry *sk_dst_check(sock *sk, u32 cookie) {
  // The result carries its own reference, which the caller must release.
  dst_entry *dst = sk->sk_dst_cache;
  if (!dst) return nullptr;
  // A route whose count already reached zero is on its way out.
  int old = __atomic_load_n(&dst->__refcnt, __ATOMIC_RELAXED);
  do {
    // A failed exchange reloads old: if the count went from 3 to 4 meanwhile, the next round tries
    // to store 5.
    if (old == 0) return nullptr;
  } while (!__atomic_compare_exchange_n(&dst->__refcnt, &old, old + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
  if (dst->obsolete && dst->ops->check(dst, cookie) == nullptr) {
    sk->sk_tx_queue_mapping = -1;
    sk->sk_dst_cache = nullptr;
    dst_release(dst);  // the socket's reference
    dst_release(dst);  // the one just taken
    return nullptr;
  }
  return dst;
}

// Takes over the caller's reference on dst and releases the one on the previous route.
void sk_setup_caps(sock *sk, dst_entry *dst) {
  constexpr u64 GSO_BIT = 1ull << 11, GSO_SOFTWARE = (1ull << 16) | (1ull << 17) | (1ull << 19) | (1ull << 20);
  constexpr u64 GSO_MASK = ((1ull << 29) - 1) & ~((1ull << 16) - 1);
  dst_entry *old = sk->sk_dst_cache;
  sk->sk_tx_queue_mapping = -1;
  sk->sk_dst_cache = dst;
  dst_release(old);
  sk->sk_route_caps = dst->dev->features;
  if (sk->sk_route_caps & GSO_BIT) sk->sk_route_caps |= GSO_SOFTWARE;
  sk->sk_route_caps &= ~sk->sk_route_nocaps;
  // Segmentation types map to feature bits 16 places higher: type 1 becomes 0x10000, which
  // GSO_SOFTWARE contains, so a device with GSO_BIT passes unless sk_route_nocaps masks it. Type 0
  // never passes, because want is then 0.
  u64 want = (u64)(u32)sk->sk_gso_type << 16;
  if ((sk->sk_route_caps & want) == want && want) {
    // A route that adds headers of its own gets no segmentation offload: bits 16 to 28 are cleared
    // and one segment remains the limit.
    if (dst->header_len) {
      sk->sk_route_caps &= ~GSO_MASK;
    } else {
      sk->sk_route_caps |= 1ull << 0 | 1ull << 3;
      sk->sk_gso_max_size = dst->dev->gso_max_size;
      u16 segs = (u16)dst->dev->gso_max_segs;
      // A device limit of 0 would allow no segment at all, so it becomes 1.
      sk->sk_gso_max_segs = segs ? segs : 1;
      return;
    }
  }
  sk->sk_gso_max_segs = 1;
}

// --- family stubs ------------------------------------------------------------

int sock_no_bind(socket *, sockaddr *, int) { return -EOPNOTSUPP; }
int sock_no_connect(socket *, sockaddr *, int, int) { return -EOPNOTSUPP; }
int sock_no_socketpair(socket *, socket *) { return -EOPNOTSUPP; }
int sock_no_accept(socket *, socket *, int) { return -EOPNOTSUPP; }
int sock_no_getname(socket *, sockaddr *, int *, int) { return -EOPNOTSUPP; }
// The result is an event mask, not an error code, so 0 says that nothing is ready.
unsigned int sock_no_poll(file *, socket *, poll_table *) { return 0; }
int sock_no_ioctl(socket *, unsigned int, unsigned long) { return -EOPNOTSUPP; }
int sock_no_listen(socket *, int) { return -EOPNOTSUPP; }
int sock_no_shutdown(socket *, int) { return -EOPNOTSUPP; }
int sock_no_setsockopt(socket *, int, int, u32, unsigned int) { return -EOPNOTSUPP; }
int sock_no_getsockopt(socket *, int, int, u32, u32) { return -EOPNOTSUPP; }
int sock_no_sendmsg(socket *, sock_msg *, size_t) { return -EOPNOTSUPP; }
int sock_no_recvmsg(socket *, sock_msg *, size_t, int) { return -EOPNOTSUPP; }
int sock_no_mmap(file *, socket *, vm_area_struct *) { return -ENODEV; }

// Sends the page's bytes as an ordinary message through their kernel address, for protocols
// without a page path.
ssize_t sock_no_sendpage(socket *sock, page *pg, int offset, size_t size, int flags) {
  sock_msg m = {};
  m.msg_flags = (unsigned)flags;
  kvec iov;
  iov.iov_base = (u8 *)page_address(pg) + offset;
  iov.iov_len = size;
  return kernel_sendmsg(sock, &m, &iov, 1, size);
}

int sock_common_getsockopt(socket *sock, int level, int optname, u32 optval, u32 optlen) {
  struct sock *sk = sock->sk;
  return sk->sk_prot->getsockopt(sk, level, optname, optval, optlen);
}

int sock_common_setsockopt(socket *sock, int level, int optname, u32 optval, unsigned int optlen) {
  struct sock *sk = sock->sk;
  return sk->sk_prot->setsockopt(sk, level, optname, optval, optlen);
}

int sock_common_recvmsg(socket *sock, sock_msg *m, size_t size, int flags) {
  struct sock *sk = sock->sk;
  int addr_len = 0;
  // Splits the flags: MSG_DONTWAIT with MSG_PEEK is passed as a nonblocking argument plus MSG_PEEK
  // alone.
  int err = sk->sk_prot->recvmsg(sk, m, size, flags & (int)MSG_DONTWAIT, flags & ~(int)MSG_DONTWAIT, &addr_len);
  // On failure the message's name length is left as it was.
  if (err >= 0) m->msg_namelen = addr_len;
  return err;
}
