// The protocol-independent socket (`sock`) that every transport protocol's
// socket record begins with, the protocol record (`proto`) it registers,
// and the core services on them: life cycle, memory accounting, the owner
// lock and backlog, socket-level options, timestamps and control messages.
#pragma once
#include <veska/bottom_half.h>
#include <veska/cred.h>
#include <veska/list.h>
#include <veska/net.h>
#include <veska/skbuff.h>
#include <veska/spinlock.h>
#include <veska/timer.h>
#include <veska/types.h>
#include <veska/wait.h>

// Values of sock::sk_reuse.
constexpr u8 SK_NO_REUSE = 0, SK_CAN_REUSE = 1, SK_FORCE_REUSE = 2;

// Just pointers to these types appear below, so naming them is enough; code that looks inside one
// still has to include its definition.
struct proto;
struct pid;
struct cred;
struct kmem_cache;
struct attached_filter;
struct dst_entry;
struct uid_record;
struct user_namespace;

// Socket flag bits (`sk_flags`).
enum : int {
  // These are bit numbers, not masks: the flag helpers shift by them, so SOCK_LINGER (4) stands
  // for the mask 0x10 in sk_flags. Testing sk_flags & SOCK_LINGER directly would look at bit 2,
  // which is SOCK_URGINLINE.
  SOCK_DEAD = 0,
  SOCK_DONE = 1,
  SOCK_URGINLINE = 2,
  SOCK_KEEPOPEN = 3,
  SOCK_LINGER = 4,
  SOCK_DESTROY = 5,
  SOCK_BROADCAST = 6,
  SOCK_TIMESTAMP = 7,
  SOCK_ZAPPED = 8,
  SOCK_USE_WRITE_QUEUE = 9,
  SOCK_DBG = 10,
  SOCK_RCVTSTAMP = 11,
  SOCK_RCVTSTAMPNS = 12,
  SOCK_LOCALROUTE = 13,
  SOCK_QUEUE_SHRUNK = 14,
  SOCK_MEMALLOC = 15,
  SOCK_TIMESTAMPING_RX_SOFTWARE = 16,
  SOCK_FASYNC = 17,
  SOCK_RXQ_OVFL = 18,
  SOCK_ZEROCOPY = 19,
  SOCK_WIFI_STATUS = 20,
  SOCK_NOFCS = 21,
  SOCK_FILTER_LOCKED = 22,
  SOCK_SELECT_ERR_QUEUE = 23,
  SOCK_CONTROL = 24,  // a protocol's own sender, answering every peer (inet_ctl_sock_create)
};

// Unlike the flag numbers above, these are masks. Both directions together make 3, which just
// fills the two bits of sk_shutdown.
constexpr int RCV_SHUTDOWN = 1, SEND_SHUTDOWN = 2, SHUTDOWN_MASK = 3;
// Masks for the four-bit sk_userlocks field: 1 + 2 + 4 + 8 = 15 uses it up, so a fifth lock bit
// needs a wider field.
constexpr int SOCK_SNDBUF_LOCK = 1, SOCK_RCVBUF_LOCK = 2, SOCK_BINDADDR_LOCK = 4, SOCK_BINDPORT_LOCK = 8;
constexpr int SK_MEM_QUANTUM = 4096;
// The kind argument of __sk_mem_schedule, passed by sk_wmem_schedule and sk_rmem_schedule.
constexpr int SK_MEM_SEND = 0, SK_MEM_RECV = 1;
constexpr u32 SOCK_MIN_SNDBUF = 4480, SOCK_MIN_RCVBUF = 2240;
// sock_intr_errno compares a timeout with exactly this value to recognise a wait without limit.
constexpr long MAX_SCHEDULE_TIMEOUT_TICKS = 0x7fffffff;
// Equal to the width of proto_inuse_idx_bitmap, a u64; raising it alone would leave indexes the
// bitmap has no bit for.
constexpr int PROTO_INUSE_NR = 64;
constexpr int SK_RECLAIM_THRESHOLD = 2097152, SK_RECLAIM_CHUNK = 1048576;

// TCP's state numbering, shared with the stream helpers.
enum : u8 {
  // Values 5 and 6 have no name here, so the numbering has a gap; a table indexed by state needs
  // twelve entries to reach TCP_CLOSING.
  TCP_ESTABLISHED = 1,
  TCP_SYN_SENT = 2,
  TCP_SYN_RECV = 3,
  TCP_FIN_WAIT1 = 4,
  TCP_CLOSE = 7,
  TCP_CLOSE_WAIT = 8,
  TCP_LAST_ACK = 9,
  TCP_LISTEN = 10,
  TCP_CLOSING = 11,
};

// The owner lock: on this uniprocessor the spin lock is bottom halves off.
struct socket_lock {
  spinlock_t slock;
  int owned;
  waitqueue_head wq;
};

// Not everything here is about the backlog: rmem_alloc is the receive charge that
// sk_rmem_alloc_get reports for the socket, while len covers just the parked buffers.
struct sock_backlog {
  int rmem_alloc;  // atomic: receive memory charged
  int len;         // bytes of truesize parked
  skbuff *head;
  skbuff *tail;
};

// Offset and size are 16 bits wide, so the largest size that can be recorded is 65535; an area of
// 65536 bytes would wrap to 0.
struct page_frag {
  page *pg;
  u16 offset;
  u16 size;
};

// A transport's own record starts with this one, so a sock pointer and the pointer to the larger
// record have the same address. Two counts govern its life: sk_refcnt for holders of the pointer
// and sk_wmem_alloc for sent buffers still charged to it. Memory is released when both have run
// out.
struct sock {
  // The common head.
  be32 sk_daddr;
  be32 sk_rcv_saddr;
  u32 sk_hash;
  // Network byte order, whereas sk_num beside it is in host order. Port 80 is 0x0050 in sk_num,
  // but a little-endian processor reads it here as 0x5000, so convert before comparing the two.
  be16 sk_dport;
  u16 sk_num;
  u16 sk_family;
  u8 sk_state;
  // The four fields share one byte, so writing one rewrites its neighbours too. Writers of
  // different fields must therefore exclude each other, unlike users of sk_flags, whose helpers
  // are atomic.
  u8 sk_reuse : 4, sk_reuseport : 1, sk_ipv6only : 1, sk_net_refcnt : 1;
  int sk_bound_dev_if;
  list_head sk_bind_node;  // netlink keeps its multicast subscribers here
  // Must be set before any memory helper is used: sk_has_account reads through it without a null
  // test.
  proto *sk_prot;
  u8 sk_v6_daddr[16];
  u8 sk_v6_rcv_saddr[16];
  s64 sk_cookie;
  // Change it through sock_set_flag and sock_reset_flag; a plain read-modify-write could lose a
  // bit set by an interrupt in between.
  unsigned long sk_flags;
  // Never copied on clone: hash link, queue mapping, incoming CPU, count.
  hlist_node sk_node;
  // -1 means no queue is chosen; sock_orphan puts it back to that.
  int sk_tx_queue_mapping;
  int sk_incoming_cpu;
  int sk_refcnt;  // atomic
  u32 sk_rxhash;

  socket_lock sk_lock;
  skb_queue sk_receive_queue;
  sock_backlog sk_backlog;
  // Bytes already obtained from the protocol's total but not yet used by a buffer. sk_mem_charge
  // takes from it and sk_mem_uncharge adds to it with plain arithmetic, so callers must serialise
  // their changes.
  int sk_forward_alloc;
  u32 sk_txhash;
  u32 sk_napi_id;
  u32 sk_ll_usec;
  int sk_drops;  // atomic
  int sk_rcvbuf;
  attached_filter *sk_filter;  // read under RCU by receivers
  // Borrowed from the attached socket: sock_graft sets it and sock_orphan clears it.
  socket_wait *sk_wq;
  void *sk_policy[2];
  dst_entry *sk_rx_dst;
  dst_entry *sk_dst_cache;
  // The bias unit keeps the count above zero while the socket is in use, even with nothing in
  // flight, so a finished transmission cannot free a live socket. Use sk_wmem_alloc_get for the
  // byte count alone.
  int sk_wmem_alloc;  // atomic: sent truesize plus the bias unit
  int sk_omem_alloc;  // atomic
  int sk_sndbuf;
  skb_queue sk_write_queue;
  // These fields are packed together, so writers need mutual exclusion here as well. sk_protocol
  // has eight bits and cannot hold a protocol number above 255.
  u32 sk_shutdown : 2, sk_no_check_tx : 1, sk_no_check_rx : 1, sk_userlocks : 4, sk_protocol : 8;
  u16 sk_type;
  // Truesize of buffers held for the write queue, tested by sk_stream_memory_free. It is separate
  // from sk_wmem_alloc, which sock_writeable tests.
  int sk_wmem_queued;
  gfp_t sk_allocation;
  u32 sk_pacing_rate, sk_max_pacing_rate;
  u64 sk_route_caps, sk_route_nocaps;
  int sk_gso_type;
  u32 sk_gso_max_size;
  u16 sk_gso_max_segs;
  int sk_rcvlowat;
  unsigned long sk_lingertime;
  skb_queue sk_error_queue;
  proto *sk_prot_creator;
  spinlock_t sk_callback_lock;
  // Stored as positive error numbers; sock_error negates sk_err as it takes it.
  int sk_err, sk_err_soft;
  u32 sk_ack_backlog, sk_max_ack_backlog;
  u32 sk_priority;
  pid *sk_peer_pid;
  const cred *sk_peer_cred;
  long sk_rcvtimeo, sk_sndtimeo;
  wheel_timer sk_timer;
  s64 sk_stamp;
  u16 sk_tsflags;
  u32 sk_tskey;
  socket *sk_socket;
  void *sk_user_data;
  page_frag sk_frag;
  skbuff *sk_send_head;
  int sk_peek_off;
  int sk_write_pending;
  u32 sk_mark;
  // Hooks belong to the socket, not to its protocol record, so one socket's notifications can be
  // redirected without affecting others. The sock_def_ functions and sk_stream_write_space have
  // the signature required.
  void (*sk_state_change)(sock *sk);
  void (*sk_data_ready)(sock *sk);
  void (*sk_write_space)(sock *sk);
  void (*sk_error_report)(sock *sk);
  int (*sk_backlog_rcv)(sock *sk, skbuff *skb);
  void (*sk_destruct)(sock *sk);
};

struct request_sock;
struct inet_timewait_sock;
// Reached through proto::rsk_prot. It carries its own cache and object size, so connection
// requests need not take the space of a full socket.
struct request_sock_ops {
  int family;
  unsigned obj_size;
  kmem_cache *slab;
  char *slab_name;
  int (*rtx_syn_ack)(const sock *sk, request_sock *req);
  void (*send_ack)(const sock *sk, skbuff *skb, request_sock *req);
  void (*send_reset)(const sock *sk, skbuff *skb);
  void (*destructor)(request_sock *req);
  void (*syn_ack_timeout)(const request_sock *req);
};
struct timewait_sock_ops {
  kmem_cache *twsk_slab;
  char *twsk_slab_name;
  unsigned twsk_obj_size;
  bool (*twsk_unique)(sock *sk, sock *sktw, void *twp);
  void (*twsk_destructor)(sock *sk);
};

// One record serves all sockets of a protocol, so a change to it affects them together. The
// counters are held by pointer, which lets several records share one total. Some members may be
// null, and callers must test those: the helpers below do so for memory_allocated and
// stream_memory_free.
struct proto {
  void (*close)(sock *sk, long timeout);
  int (*connect)(sock *sk, sockaddr *uaddr, int addr_len);
  int (*disconnect)(sock *sk, int flags);
  sock *(*accept)(sock *sk, int flags, int *err);
  int (*ioctl)(sock *sk, int cmd, unsigned long arg);
  int (*init)(sock *sk);
  void (*destroy)(sock *sk);
  void (*shutdown)(sock *sk, int how);
  int (*setsockopt)(sock *sk, int level, int optname, u32 optval, unsigned int optlen);
  int (*getsockopt)(sock *sk, int level, int optname, u32 optval, u32 option);
  int (*sendmsg)(sock *sk, sock_msg *m, size_t len);
  int (*recvmsg)(sock *sk, sock_msg *m, size_t len, int noblock, int flags, int *addr_len);
  int (*sendpage)(sock *sk, page *pg, int offset, size_t size, int flags);
  int (*bind)(sock *sk, sockaddr *uaddr, int addr_len);
  int (*backlog_rcv)(sock *sk, skbuff *skb);
  void (*release_cb)(sock *sk);
  void (*hash)(sock *sk);
  void (*unhash)(sock *sk);
  void (*rehash)(sock *sk);
  int (*get_port)(sock *sk, unsigned short snum);
  void (*clear_sk)(sock *sk, int size);
  unsigned inuse_idx;
  // Optional extra test after the sk_sndbuf limit; null means the limit alone decides.
  bool (*stream_memory_free)(const sock *sk);
  void (*enter_memory_pressure)(sock *sk);
  // Null means the protocol does no memory accounting, and the sk_mem helpers then do nothing or
  // grant every request. Pages here, bytes in sk_forward_alloc: a reserve of 8192 bytes
  // corresponds to 2 with 4096-byte pages.
  long *memory_allocated;  // atomic, pages
  s64 *sockets_allocated;
  int *memory_pressure;
  long *sysctl_mem;  // minimum, pressure, maximum (pages)
  int *sysctl_wmem;  // minimum, default, maximum
  int *sysctl_rmem;
  int max_header;
  bool no_autobind;
  kmem_cache *slab;
  // Size of the whole protocol record, including the sock at its start, so it must not be smaller
  // than sizeof(sock).
  unsigned obj_size;
  int slab_flags;
  s64 *orphan_count;
  request_sock_ops *rsk_prot;
  timewait_sock_ops *twsk_prot;
  void *h;
  module *owner;
  // Room for 31 characters and the terminating zero.
  char name[32];
  list_head node;
};

// System settings (their files belong to the net.core sysctls).
extern int sysctl_wmem_max, sysctl_rmem_max, sysctl_wmem_default, sysctl_rmem_default, sysctl_optmem_max;
extern unsigned sysctl_net_busy_read;

// A plain read, with no ordering against other fields; the answer may be out of date at once
// unless the caller excludes writers.
static inline bool sock_flag(const sock *sk, int bit) { return (sk->sk_flags >> bit) & 1; }
// Atomic so that simultaneous changes to other bits survive. Relaxed order publishes nothing else:
// data that must be seen along with the flag needs its own lock or barrier.
static inline void sock_set_flag(sock *sk, int bit) { __atomic_fetch_or(&sk->sk_flags, 1ul << bit, __ATOMIC_RELAXED); }
static inline void sock_reset_flag(sock *sk, int bit) {
  __atomic_fetch_and(&sk->sk_flags, ~(1ul << bit), __ATOMIC_RELAXED);
}
// Any nonzero valbool sets the bit, so an option value of 5 works like 1.
static inline void sock_valbool_flag(sock *sk, int bit, int valbool) {
  if (valbool)
    sock_set_flag(sk, bit);
  else
    sock_reset_flag(sk, bit);
}
// The caller must already have a reference, or a lock that keeps the socket alive. Raising a count
// that has reached zero does not stop the free already under way.
static inline void sock_hold(sock *sk) { __atomic_fetch_add(&sk->sk_refcnt, 1, __ATOMIC_RELAXED); }
void sk_free(sock *sk);
// Runs the socket's filter over a received buffer, keeping at least `cap`
// bytes (include/veska/filter.h).
[[nodiscard]] int sk_filter_trim_cap(sock *sk, skbuff *skb, unsigned cap);
// The last reference frees the record (once its sent buffers are gone).
static inline void sock_put(sock *sk) {
  // Acquire-release order makes the writes of earlier holders visible before sk_free runs. Unless
  // the caller has another reference, sk must not be touched afterwards.
  if (__atomic_sub_fetch(&sk->sk_refcnt, 1, __ATOMIC_ACQ_REL) == 0) sk_free(sk);
}
// Drops a reference without the zero test, so it is right only where another reference is known to
// remain; dropping the last one here would leave the socket unfreed.
static inline void __sock_put(sock *sk) { __atomic_sub_fetch(&sk->sk_refcnt, 1, __ATOMIC_RELAXED); }
static inline int sk_rmem_alloc_get(const sock *sk) { return __atomic_load_n(&sk->sk_backlog.rmem_alloc, __ATOMIC_RELAXED); }
// Takes off the bias unit: with 2304 bytes in flight the counter holds 2305 and this returns 2304.
static inline int sk_wmem_alloc_get(const sock *sk) { return __atomic_load_n(&sk->sk_wmem_alloc, __ATOMIC_RELAXED) - 1; }
static inline bool sk_has_account(const sock *sk) { return sk->sk_prot->memory_allocated != nullptr; }
static inline int sock_error(sock *sk) {
  // The plain load spares the usual no-error case an atomic write.
  if (!__atomic_load_n(&sk->sk_err, __ATOMIC_RELAXED)) return 0;
  // Reading and clearing in one step delivers an error once: with 32 pending the first caller gets
  // -32 and the next gets 0. A caller that loses the race after the load above also gets 0.
  return -__atomic_exchange_n(&sk->sk_err, 0, __ATOMIC_RELAXED);
}
// A zero timeout tells the wait code not to sleep; otherwise the socket's own limit applies, in
// ticks.
static inline long sock_rcvtimeo(const sock *sk, bool noblock) { return noblock ? 0 : sk->sk_rcvtimeo; }
static inline long sock_sndtimeo(const sock *sk, bool noblock) { return noblock ? 0 : sk->sk_sndtimeo; }
// Result for a wait cut short by a signal: unlimited waits give -512, limited ones -4. The test is
// for equality, so a timeout with 250 ticks left takes the second.
static inline int sock_intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT_TICKS ? -512 : -4; }
// Valid only while a socket is attached: after sock_orphan sk_wq is null and the address computed
// here would be meaningless.
static inline waitqueue_head *sk_sleep(sock *sk) { return &sk->sk_wq->wait; }
static inline bool sk_fullsock(const sock *sk) { return true; }
static inline void sk_drops_add(sock *sk) { __atomic_fetch_add(&sk->sk_drops, 1, __ATOMIC_RELAXED); }
static inline void sock_orphan(sock *sk);
dst_entry *__sk_dst_check(sock *sk, u32 cookie);
dst_entry *sk_dst_check(sock *sk, u32 cookie);
void sk_setup_caps(sock *sk, dst_entry *dst);
// Writable while less than half the send buffer is in flight: with sk_sndbuf at 4480, 2239 bytes
// pass and 2240 do not. Stopping at half keeps a writer from being woken for each small release.
static inline bool sock_writeable(const sock *sk) { return sk_wmem_alloc_get(sk) < (sk->sk_sndbuf >> 1); }
static inline bool sk_stream_memory_free(const sock *sk) {
  // A full buffer refuses before the protocol is asked, so its hook can only tighten the limit,
  // not lift it.
  if (sk->sk_wmem_queued >= sk->sk_sndbuf) return false;
  return sk->sk_prot->stream_memory_free ? sk->sk_prot->stream_memory_free(sk) : true;
}

// Registry.
[[nodiscard]] int proto_register(proto *prot, int alloc_slab);
void proto_unregister(proto *prot);
// val is signed, so the same call counts sockets in and out.
void sock_prot_inuse_add(net_namespace *net, proto *prot, int val);
int sock_prot_inuse_get(net_namespace *net, proto *prot);
extern u64 proto_inuse_idx_bitmap;

// Life cycle.
sock *sk_alloc(net_namespace *net, int family, gfp_t priority, proto *prot, int kern);
void sock_init_data(socket *so, sock *sk);
sock *sk_clone_lock(const sock *sk, gfp_t priority);
void sock_efree(skbuff *skb);
void sk_common_release(sock *sk);
void sk_prot_clear_portaddr_nulls(sock *sk, int size);
bool sk_ns_capable(const sock *sk, user_namespace *user_ns, int cap);
bool sk_capable(const sock *sk, int cap);
bool sk_net_capable(const sock *sk, int cap);
void sk_reset_timer(sock *sk, wheel_timer *timer, unsigned long expires);
void sk_stop_timer(sock *sk, wheel_timer *timer);
void sk_send_sigurg(sock *sk);
bool sk_mc_loop(sock *sk);
u32 sock_i_uid(sock *sk);
unsigned long sock_i_ino(sock *sk);
void sock_def_wakeup(sock *sk);
void sock_def_readable(sock *sk);
void sock_def_write_space(sock *sk);
void sock_def_error_report(sock *sk);
// Cuts the link to the user-visible socket while the sock itself lives on, for instance to finish
// sending. It drops no reference; that remains the caller's job.
static inline void sock_orphan(sock *sk) {
  // With one processor, disabling bottom halves is enough to keep packet processing from seeing
  // the flag set but the pointers still in place.
  local_bh_disable();
  sock_set_flag(sk, SOCK_DEAD);
  sk->sk_socket = nullptr;
  sk->sk_tx_queue_mapping = -1;
  sk->sk_wq = nullptr;
  local_bh_enable();
}
// Ties sk and parent to each other, the wait queue included. SOCK_DEAD and the queue mapping are
// left as they were, so this is not a full reversal of sock_orphan.
static inline void sock_graft(sock *sk, socket *parent) {
  local_bh_disable();
  sk->sk_wq = parent->wq;
  parent->sk = sk;
  sk->sk_socket = parent;
  local_bh_enable();
}

// Family stubs.
int sock_no_bind(socket *so, sockaddr *addr, int len);
int sock_no_connect(socket *so, sockaddr *addr, int len, int flags);
int sock_no_socketpair(socket *a, socket *b);
int sock_no_accept(socket *so, socket *newsock, int flags);
int sock_no_getname(socket *so, sockaddr *addr, int *len, int peer);
unsigned int sock_no_poll(file *f, socket *so, poll_table *pt);
int sock_no_ioctl(socket *so, unsigned int cmd, unsigned long arg);
int sock_no_listen(socket *so, int backlog);
int sock_no_shutdown(socket *so, int how);
int sock_no_setsockopt(socket *so, int level, int optname, u32 optval, unsigned int optlen);
int sock_no_getsockopt(socket *so, int level, int optname, u32 optval, u32 optlen);
int sock_no_sendmsg(socket *so, sock_msg *m, size_t len);
int sock_no_recvmsg(socket *so, sock_msg *m, size_t len, int flags);
int sock_no_mmap(file *f, socket *so, vm_area_struct *vma);
ssize_t sock_no_sendpage(socket *so, page *pg, int offset, size_t size, int flags);
int sock_common_getsockopt(socket *so, int level, int optname, u32 optval, u32 optlen);
int sock_common_setsockopt(socket *so, int level, int optname, u32 optval, unsigned int optlen);
int sock_common_recvmsg(socket *so, sock_msg *m, size_t size, int flags);

// Memory accounting.
int __sk_mem_schedule(sock *sk, int size, int kind);
void __sk_mem_reclaim(sock *sk, int amount);
static inline void sk_mem_reclaim_partial(sock *sk) {
  if (!sk_has_account(sk)) return;
  // Asking for one byte less holds back the last quantum of an exact multiple: a reserve of 8192
  // asks for 8191, which contains one whole quantum, where sk_mem_reclaim asks for two. At exactly
  // 4096 nothing is asked.
  if (sk->sk_forward_alloc > SK_MEM_QUANTUM) __sk_mem_reclaim(sk, sk->sk_forward_alloc - 1);
}
static inline void sk_mem_reclaim(sock *sk) {
  if (!sk_has_account(sk)) return;
  // Below one quantum there is no whole unit to hand back, so the call is skipped.
  if (sk->sk_forward_alloc >= SK_MEM_QUANTUM) __sk_mem_reclaim(sk, sk->sk_forward_alloc);
}
static inline bool sk_rmem_schedule(sock *sk, skbuff *skb, int size) {
  if (!sk_has_account(sk)) return true;
  // Cheapest test first: a sufficient reserve needs no call. The from_reserve test comes last, so
  // such a buffer is admitted even when the protocol refuses memory, but only after the normal way
  // was tried.
  return size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_RECV) || skb->from_reserve;
}
static inline bool sk_wmem_schedule(sock *sk, int size) {
  if (!sk_has_account(sk)) return true;
  // No from_reserve exception here: a refused send must wait or fail.
  return size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_SEND);
}
static inline void sk_mem_charge(sock *sk, int size) {
  // No check for a sufficient reserve, so a successful schedule call for the same size must come
  // first. A reserve of 4096 charged with 2304 leaves 1792.
  if (sk_has_account(sk)) sk->sk_forward_alloc -= size;
}
// Gives memory back to the socket's reserve; a reserve grown past 2 MiB
// returns 1 MiB to the protocol at once, so one socket cannot hoard it.
static inline void sk_mem_uncharge(sock *sk, int size) {
  if (!sk_has_account(sk)) return;
  sk->sk_forward_alloc += size;
  // The comparison is strict: a reserve of exactly 2097152 stays. From 2000000, giving back 200000
  // makes 2200000 and triggers the return, leaving 1151424.
  if (sk->sk_forward_alloc > SK_RECLAIM_THRESHOLD) __sk_mem_reclaim(sk, SK_RECLAIM_CHUNK);
}
// Frees a buffer of the write queue, uncharging it.
static inline void sk_wmem_free_skb(sock *sk, skbuff *skb) {
  sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
  // truesize must be the value charged when the buffer was queued, or both counters drift. It is
  // read again on the next line, so the free has to come last. Nothing here unlinks the buffer;
  // the caller takes it off the queue first.
  sk->sk_wmem_queued -= (int)skb->truesize;
  sk_mem_uncharge(sk, (int)skb->truesize);
  __kfree_skb(skb);
}
// Gives back len units of sk's send room; when they were the last, the
// socket is released as sk_free's last unit would release it (the count
// is set back to that unit first, since it already reached zero).
static inline void sock_wmem_put(sock *sk, unsigned len) {
  // While the bias unit stands, returning 2304 of 2305 leaves 1 and nothing is freed. Once sk_free
  // has removed the bias, returning the last 2304 reaches 0, and this caller must finish the
  // release.
  if (__atomic_sub_fetch(&sk->sk_wmem_alloc, (int)len, __ATOMIC_ACQ_REL) == 0) {
    // A relaxed store is enough: at zero no other holder of units is left to race with.
    __atomic_store_n(&sk->sk_wmem_alloc, 1, __ATOMIC_RELAXED);
    sk_free(sk);
  }
}
void sock_wfree(skbuff *skb);
void sock_rfree(skbuff *skb);
void skb_set_owner_w(skbuff *skb, sock *sk);
void skb_set_owner_r(skbuff *skb, sock *sk);
void skb_orphan_partial(skbuff *skb);
skbuff *sock_wmalloc(sock *sk, unsigned long size, int force, gfp_t priority);
skbuff *sock_alloc_send_pskb(sock *sk, unsigned long header_len, unsigned long data_len, int noblock,
                             int *errcode, int max_page_order);
skbuff *sock_alloc_send_skb(sock *sk, unsigned long size, int noblock, int *errcode);
void *sock_kmalloc(sock *sk, int size, gfp_t priority);
void sock_kfree_s(sock *sk, void *mem, int size);
void sock_kzfree_s(sock *sk, void *mem, int size);
bool skb_page_frag_refill(unsigned size, page_frag *pfrag, gfp_t gfp);
bool sk_page_frag_refill(sock *sk, page_frag *pfrag);
// The page fragment a send copies into: the task's while the socket may
// sleep for memory, else the socket's own. The task's is written back when
// the source goes out of scope.
struct sk_frag_source {
  page_frag pf;
  page_frag *used;
  bool task;
  explicit sk_frag_source(sock *sk);
  ~sk_frag_source();
  // Copying is forbidden because each copy's destructor would write the task's fragment back
  // again, possibly with an outdated offset.
  sk_frag_source(const sk_frag_source &) = delete;
  sk_frag_source &operator=(const sk_frag_source &) = delete;
};
void sk_set_memalloc(sock *sk);
void sk_clear_memalloc(sock *sk);

// Owner lock, backlog, receive queueing.
void lock_sock_nested(sock *sk, int subclass);
static inline void lock_sock(sock *sk) { lock_sock_nested(sk, 0); }
void release_sock(sock *sk);
bool lock_sock_fast(sock *sk);
// slow must be the value lock_sock_fast returned for this socket. False means that bottom halves
// are merely off, so code between the two calls must not sleep; passing the wrong value would
// leave them off or release a lock that was not taken.
static inline void unlock_sock_fast(sock *sk, bool slow) {
  if (slow)
    release_sock(sk);
  else
    local_bh_enable();
}
static inline bool sock_owned_by_user(const sock *sk) { return sk->sk_lock.owned; }
int __sk_backlog_rcv(sock *sk, skbuff *skb);
int sk_receive_skb(sock *sk, skbuff *skb, const int nested);
int sock_queue_rcv_skb(sock *sk, skbuff *skb);
bool sk_wait_data(sock *sk, long *timeo, const skbuff *skb);
int sk_add_backlog(sock *sk, skbuff *skb, unsigned limit);
// Takes the socket early demultiplexing attached to a packet, with its
// reference.
static inline sock *skb_steal_sock(skbuff *skb) {
  sock *sk = skb->sk;
  if (!sk) return nullptr;
  // Clearing the destructor keeps the buffer's release from dropping the reference that now
  // belongs to the caller, who must end with sock_put.
  skb->destructor = nullptr;
  skb->sk = nullptr;
  return sk;
}
// The buffer's control block records the socket's drop count at queueing.
static inline u32 &SOCK_SKB_CB_dropcount(skbuff *skb) { return *(u32 *)(skb->control_block + 44); }

// The error queue: transmit time stamps and Wi-Fi status reports. A queued
// report keeps its extended error after the network layer's part of the
// control block.
struct sock_extended_err {
  u32 ee_errno;
  u8 ee_origin;
  u8 ee_type;
  u8 ee_code;
  u8 ee_pad;
  u32 ee_info;
  u32 ee_data;
};
// The four single bytes fill one word between the 32-bit fields, so there is no padding: 4 + 4 + 4
// + 4 = 16.
static_assert(sizeof(sock_extended_err) == 16);
// Takes 24 + 16 + 2 + 2 = 44 bytes, so it ends just before the drop count that
// SOCK_SKB_CB_dropcount keeps at offset 44. Any growth would make the two overlap.
struct sock_exterr_skb {
  u8 header[24];  // the network layer's part
  sock_extended_err ee;
  u16 addr_offset;
  be16 port;
};
static_assert(sizeof(sock_exterr_skb) <= sizeof(skbuff::control_block));
// A view of the control block, not separate storage: writing through it overwrites whatever
// another layer kept in those bytes.
static inline sock_exterr_skb *SKB_EXT_ERR(skbuff *skb) { return (sock_exterr_skb *)skb->control_block; }
constexpr u32 ENOMSG_ERRNO = 35;
constexpr u8 SO_EE_ORIGIN_TIMESTAMPING = 4;
constexpr int SCM_TSTAMP_SND = 0, SCM_TSTAMP_SCHED = 1, SCM_TSTAMP_ACK = 2;
constexpr u16 SOF_TIMESTAMPING_OPT_TSONLY = 0x800;
extern int sysctl_tstamp_allow_data;
int sock_queue_err_skb(sock *sk, skbuff *skb);
skbuff *sock_dequeue_err_skb(sock *sk);
// `hwtstamps` is the hardware time in nanoseconds (an s64), or null.
void __skb_tstamp_tx(skbuff *orig, void *hwtstamps, sock *sk, int tstype);
void skb_tstamp_tx(skbuff *orig, void *hwtstamps);
void skb_complete_tx_timestamp(skbuff *skb, void *hwtstamps);
void skb_complete_wifi_ack(skbuff *skb, bool acked);
skbuff *skb_clone_sk(skbuff *skb);

// Options.
int sock_setsockopt(socket *so, int level, int optname, u32 optval, unsigned int optlen);
int sock_getsockopt(socket *so, int level, int optname, u32 optval, u32 optlen);
void sock_enable_timestamp(sock *sk, int flag);
void sock_disable_timestamp(sock *sk, unsigned long flags);
int sock_get_timestamp(sock *sk, u32 userstamp);
int sock_get_timestampns(sock *sk, u32 userstamp);

// Timestamps and socket-level control messages.
struct sockcm_cookie {
  u32 mark;
};
constexpr int SO_TIMESTAMP = 29, SO_TIMESTAMPNS = 35, SO_TIMESTAMPING = 37, SO_MARK = 36, SO_RXQ_OVFL = 40,
              SO_WIFI_STATUS = 41;
// Masks, unlike the SOCK_ bit numbers. Each one named in this header lies within
// SOF_TIMESTAMPING_MASK, and the mask fits the 16-bit sk_tsflags.
constexpr u16 SOF_TIMESTAMPING_TX_HARDWARE = 0x1, SOF_TIMESTAMPING_TX_SOFTWARE = 0x2,
              SOF_TIMESTAMPING_RX_SOFTWARE = 0x8, SOF_TIMESTAMPING_SOFTWARE = 0x10,
              SOF_TIMESTAMPING_RAW_HARDWARE = 0x40, SOF_TIMESTAMPING_OPT_ID = 0x80,
              SOF_TIMESTAMPING_TX_SCHED = 0x100, SOF_TIMESTAMPING_TX_ACK = 0x200, SOF_TIMESTAMPING_MASK = 0xfff;
void __sock_tx_timestamp(const sock *sk, u8 *tx_flags);
void __sock_recv_timestamp(sock_msg *m, sock *sk, skbuff *skb);
void __sock_recv_wifi_status(sock_msg *m, sock *sk, skbuff *skb);
void __sock_recv_ts_and_drops(sock_msg *m, sock *sk, skbuff *skb);
int sock_recv_errqueue(sock *sk, sock_msg *m, int len, int level, int type);
int sock_cmsg_send(sock *sk, sock_msg *m, sockcm_cookie *cookie);

// Datagram receive and copies.
skbuff *__skb_recv_datagram(sock *sk, unsigned flags, int *peeked, int *off, int *err);
skbuff *skb_recv_datagram(sock *sk, unsigned flags, int noblock, int *err);
void skb_free_datagram(sock *sk, skbuff *skb);
void skb_free_datagram_locked(sock *sk, skbuff *skb);
int skb_kill_datagram(sock *sk, skbuff *skb, unsigned flags);
unsigned int datagram_poll(file *f, socket *so, poll_table *wait);
int skb_copy_datagram_iter(const skbuff *skb, int offset, iov_iter *to, int len);
int skb_copy_datagram_from_iter(skbuff *skb, int offset, iov_iter *from, int len);
int skb_copy_and_csum_datagram_msg(skbuff *skb, int hlen, sock_msg *m);
int zerocopy_sg_from_iter(skbuff *skb, iov_iter *from);
static inline int skb_copy_datagram_msg(const skbuff *from, int offset, sock_msg *m, int size) {
  // Passes the message's own iterator, not a copy, so progress recorded in it carries over to the
  // next copy into the same message.
  return skb_copy_datagram_iter(from, offset, &m->msg_iter, size);
}

// Stream waits.
int sk_stream_wait_connect(sock *sk, long *timeo_p);
// The timeout goes by address, so the wait can store the time left for the caller to continue
// with; sk_stream_wait_close takes it by value and cannot.
int sk_stream_wait_memory(sock *sk, long *timeo_p);
void sk_stream_wait_close(sock *sk, long timeo);
void sk_stream_write_space(sock *sk);
void sk_stream_kill_queues(sock *sk);
int sk_stream_error(sock *sk, int flags, int err);

// Control messages of a send: passed descriptors and credentials.
constexpr int SCM_MAX_FD = 253;
// The array has a fixed size whatever count says: at four bytes a pointer it takes 1012 bytes, too
// much to place lightly on a kernel stack. count must not exceed SCM_MAX_FD.
struct scm_file_list {
  short count;
  short max;
  uid_record *user;
  file *fp[SCM_MAX_FD];
};
// Carries one message's passed files and credentials between the calls below. creds is held by
// value, while pid_ and fp point to objects that __scm_destroy is there to let go.
struct scm_record {
  pid *pid_;
  scm_file_list *fp;
  ucred creds;
};
int __scm_send(socket *so, sock_msg *m, scm_record *scm);
void __scm_destroy(scm_record *scm);
void scm_detach_fds(sock_msg *m, scm_record *scm);
scm_file_list *scm_fp_dup(scm_file_list *fpl);
