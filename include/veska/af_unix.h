// Local sockets (family 1): the socket record, its shared name, the part of
// a queued buffer's control area they use, the name table, and what the
// naming, data and collector files share.
#pragma once
#include <veska/fs.h>
#include <veska/list.h>
#include <veska/mutex.h>
#include <veska/net.h>
#include <veska/pid.h>
#include <veska/sock.h>
#include <veska/types.h>
#include <veska/wait.h>

struct pid;
struct uid_record;
struct seq_file;
struct sysctl_table_header;

constexpr int UNIX_PATH_MAX = 108;
constexpr int UNIX_HASH_SIZE = 256;
constexpr int UNIX_TABLE_SIZE = 2 * UNIX_HASH_SIZE;
constexpr unsigned UNIX_PATH_HASH = UNIX_HASH_SIZE;  // the hash value of a path name
constexpr u32 UNIX_AUTOBIND_SPAN = 0x100000;

struct sockaddr_un {
  u16 sun_family;
  char sun_path[UNIX_PATH_MAX];
};
static_assert(sizeof(sockaddr_un) == 110);

// A bound name, shared by a bound socket and the sockets accepted from it.
// Freed when the count reaches zero.
struct unix_address {
  int refcnt;  // atomic
  int len;     // bytes of `name` in use, the family included
  unsigned hash;
  sockaddr_un name[];
};

// The collector flags.
constexpr u32 UNIX_GC_CANDIDATE = 1, UNIX_GC_MAYBE_CYCLE = 2;

struct unix_sock {
  sock sk;
  unix_address *addr;  // null while unbound; set once under bindlock
  path path;           // the socket node of a path-bound socket (counted)
  // Held by a reader for a whole receive, by the peek-offset setter and by
  // a page sender appending to the peer's tail buffer.
  mutex iolock;
  // Serialises binding and automatic binding (taken after the node exists).
  mutex bindlock;
  sock *peer;      // counted
  list_head link;  // collector lists; self-linked while on none
  int inflight;    // this socket's file references inside queued messages
  u8 recursion_level;
  u32 gc_flags;
  // Writers waiting for room in this socket's receive queue, and hooked
  // peer-wake entries of datagram senders. An embryo uses the whole record
  // as its socket wait record until it is accepted.
  socket_wait peer_wq;
  wait_queue_entry peer_wake;
  sock *peer_wake_on;  // whose peer wait queue the entry is hooked on, or null
};
static_assert(offsetof(unix_sock, sk) == 0);

static inline unix_sock *unix_sk(const sock *sk) { return (unix_sock *)sk; }
// The system has one network namespace; sockets keep no pointer to it.
extern net_namespace init_net;
static inline net_namespace *sock_net_of(const sock *) { return &init_net; }
static inline bool test_bit_ul(unsigned long word, int bit) { return (word >> bit) & 1; }
static inline bool unix_passcred(const socket *so) { return so && test_bit_ul(so->flags, SOCK_PASSCRED); }

// The AF_UNIX part of a queued buffer's control area.
struct unix_skb_cb {
  pid *pid_;
  u32 uid;
  u32 gid;
  scm_file_list *fp;
  u32 consumed;  // bytes a stream reader has already taken
};
static_assert(sizeof(unix_skb_cb) <= sizeof(skbuff::control_block));
static inline unix_skb_cb *UNIXCB(const skbuff *skb) { return (unix_skb_cb *)skb->control_block; }

// The name table: chains 0-255 bound sockets, 256-511 unbound ones.
extern hlist_head unix_socket_table[UNIX_TABLE_SIZE];
extern int unix_socket_count;   // live records (atomic)
extern u32 unix_autobind_next;  // 20-bit counter
extern proto unix_proto;

// Per-namespace state (the namespace's generic slot).
struct unix_net {
  int sysctl_max_dgram_qlen;
  sysctl_table_header *ctl;
};
unix_net *unix_net_of(const net_namespace *net);

// Naming, connection set-up and tear-down (af_unix.cpp).
[[nodiscard]] int unix_family_create(net_namespace *net, socket *so, int protocol, int kern);
sock *unix_sock_alloc(net_namespace *net, socket *so);
[[nodiscard]] int unix_check_name(sockaddr_un *sunaddr, int len, unsigned *hashp);
sock *unix_lookup_peer(net_namespace *net, sockaddr_un *sunname, int len, int type, unsigned hash,
                       int *error);
sock *unix_lookup_abstract(net_namespace *net, sockaddr_un *sunname, int len, int type, unsigned hash);
[[nodiscard]] int unix_auto_bind(socket *so);
void unix_close_sock(sock *sk, int embryo);
sock *unix_peer_get(sock *sk);
void unix_dgram_lost_peer(sock *sk, sock *other);
void unix_sock_final_free(sock *sk);
unsigned unix_name_hash(const sockaddr_un *sunaddr, int len);
bool unix_is_listener(const sock *sk);
int unix_sock_release(socket *so);
int unix_sock_bind(socket *so, sockaddr *addr, int len);
int unix_connect_stream(socket *so, sockaddr *addr, int len, int flags);
int unix_connect_dgram(socket *so, sockaddr *addr, int len, int flags);
int unix_make_pair(socket *a, socket *b);
int unix_sock_accept(socket *so, socket *newsock, int flags);
int unix_get_name(socket *so, sockaddr *addr, int *len, int peer);
int unix_sock_listen(socket *so, int backlog);
int unix_sock_shutdown(socket *so, int how);
long unix_wait_for_room(sock *other, long timeo);
// Tells who is next when a waiter of `sk`'s queue must look again.
static inline bool unix_recvq_full(const sock *sk) {
  return skb_queue_len(&sk->sk_receive_queue) > sk->sk_max_ack_backlog;
}

// Data (unix_data.cpp, unix_stream.cpp, unix_page.cpp).
int unix_stream_send(socket *so, sock_msg *m, size_t len);
int unix_dgram_send(socket *so, sock_msg *m, size_t len);
int unix_seqpacket_send(socket *so, sock_msg *m, size_t len);
int unix_stream_recv(socket *so, sock_msg *m, size_t size, int flags);
int unix_dgram_recv(socket *so, sock_msg *m, size_t size, int flags);
int unix_seqpacket_recv(socket *so, sock_msg *m, size_t size, int flags);
ssize_t unix_stream_send_page(socket *so, page *pg, int offset, size_t size, int flags);
ssize_t unix_stream_splice(socket *so, loff_t *ppos, pipe_info *pipe, size_t len, unsigned flags);
unsigned int unix_poll_stream(file *f, socket *so, poll_table *wait);
unsigned int unix_poll_datagram(file *f, socket *so, poll_table *wait);
int unix_sock_ioctl(socket *so, unsigned int cmd, unsigned long arg);
int unix_set_peek_offset(sock *sk, int val);
int unix_inq_len(sock *sk);
int unix_outq_len(sock *sk);
void unix_write_space_wakeup(sock *sk);
int unix_peer_space_relay(wait_queue_entry *q, unsigned mode, int flags, void *key);
void unix_peer_wake_cancel(sock *sk, sock *other);
int unix_peer_wake_arm(sock *sk, sock *other);
bool unix_sock_writable(const sock *sk);
void unix_skb_destructor(skbuff *skb);
void unix_skb_release_read(skbuff *skb);
int unix_attach_fds(scm_record *scm, skbuff *skb);
void unix_record_sender_creds(skbuff *skb);

// The sender's identity (when there is one) and, once a message, its
// descriptors into a fresh buffer, whose release then gives back what
// the buffer holds. Returns the descriptors' nesting level, or an error.
// Inline: a send without either sets five fields.
__always_inline int unix_creds_to_skb(scm_record *scm, skbuff *skb, bool send_fds) {
  unix_skb_cb *cb = UNIXCB(skb);
  cb->pid_ = get_pid(scm->pid_);
  cb->uid = scm->creds.uid;
  cb->gid = scm->creds.gid;
  cb->fp = nullptr;
  cb->consumed = 0;
  skb->destructor = unix_skb_destructor;
  if (scm->fp && send_fds) [[unlikely]]
    return unix_attach_fds(scm, skb);
  return 0;
}

// The sending process's identity on a buffer that has none, when either
// end asks for credentials (a peer without a socket is taken to ask).
__always_inline void unix_attach_sender_creds(skbuff *skb, const sock *sk, const sock *other) {
  if (UNIXCB(skb)->pid_) return;
  if (unix_passcred(sk->sk_socket) || !other->sk_socket || unix_passcred(other->sk_socket)) [[unlikely]]
    unix_record_sender_creds(skb);
}
void unix_take_passed_fds(scm_record *scm, skbuff *skb);
void unix_copy_name_to_msg(sock_msg *m, sock *sk);
void unix_deliver_scm(socket *so, sock_msg *m, scm_record *scm, int flags);

// Descriptors in flight and the collector (garbage.cpp).
// Above this many socket files in flight a send collects first.
constexpr unsigned UNIX_GC_THROTTLE = 16000;
constexpr unsigned UNIX_GC_THROTTLE_LIMIT = UNIX_GC_THROTTLE;
extern list_head unix_inflight_list;
extern list_head unix_gc_candidates;
extern unsigned unix_inflight_total;
extern bool unix_gc_running;
extern waitqueue_head unix_gc_waitq;
sock *unix_socket_of_file(file *f);
void unix_mark_inflight(uid_record *user, file *f);
void unix_unmark_inflight(uid_record *user, file *f);
void unix_collect_garbage();
void __unix_gc_throttle();
// Every send passes here: only a collection due or running costs a call.
static inline void unix_gc_throttle() {
  if (__builtin_expect(unix_inflight_total > UNIX_GC_THROTTLE_LIMIT || unix_gc_running, 0))
    __unix_gc_throttle();
}
// Releases what a send or receive record still holds, when it holds anything.
static inline void unix_scm_release(scm_record *scm) {
  if (scm->fp || scm->pid_) __scm_destroy(scm);
}

// /proc/net/unix (unix_proc.cpp).
[[nodiscard]] int unix_proc_setup(net_namespace *net);
void unix_proc_teardown(net_namespace *net);
