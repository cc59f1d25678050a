// Local sockets: the record and its name table, creation, path, abstract
// and automatic names, connection set-up (listen, connect, accept, pairs),
// shutdown and tear-down, the per-namespace setting and the start-up.
#include <veska/af_unix.h>
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/cred.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/fcntl.h>
#include <veska/file.h>
#include <veska/fs_struct.h>
#include <veska/init.h>
#include <veska/mount.h>
#include <veska/namei.h>
#include <veska/namei_ops.h>
#include <veska/net_namespace.h>
#include <veska/net_sysctl.h>
#include <veska/pid.h>
#include <veska/poll.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/signal.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sysctl.h>

// Keeps local sockets findable through one hash table and takes them through binding, listening,
// connecting and closing by way of the operations tables put in so->ops. A new record starts in
// the table's unbound half and moves, when bound, to a chain chosen by its abstract name or its
// inode number. A stream connect builds the server's end itself and queues it on the listener, so
// accept just attaches it to a socket; a datagram connect sets a peer pointer. The table and each
// peer pointer hold a reference, which unix_close_sock gives back. Binding happens under bindlock
// and publishes the name with a release store, so it can be read without the lock.
hlist_head unix_socket_table[UNIX_TABLE_SIZE];
// Counts records, including server ends that wait in a listener's queue without a file;
// unix_sock_alloc checks it against the limit.
int unix_socket_count;
// Next number to try for an automatic name, shared by the sockets of the whole system and wrapped
// at UNIX_AUTOBIND_SPAN.
u32 unix_autobind_next = 1;

proto unix_proto = {
    .obj_size = sizeof(unix_sock),
    .name = "UNIX",
};

namespace {

int unix_net_id;

constexpr int POLL_IN_CODE = 0x20001, POLL_HUP_CODE = 0x20006;

void unix_wake_async(sock *sk, int how, int band) {
  if (sock_flag(sk, SOCK_FASYNC)) (void)sock_wake_async(sk->sk_wq, how, band);
}

// --- the name table ------------------------------------------------------------

unsigned unix_unbound_chain(const sock *sk) {
  // An unbound socket has no name to hash, so its address is folded instead. The offset puts it in
  // the upper half of the table, away from the chains that name lookups search.
  uintptr_t a = (uintptr_t)sk;
  uintptr_t h = a ^ (a >> 16);
  return UNIX_HASH_SIZE + (unsigned)((h ^ (h >> 8)) & (UNIX_HASH_SIZE - 1));
}

// Does nothing for a socket that is not in the table. __sock_put drops the table's reference
// without freeing, so the caller must hold one of its own.
void __unix_remove_socket(sock *sk) {
  if (hlist_unhashed(&sk->sk_node)) return;
  hlist_del_init(&sk->sk_node);
  __sock_put(sk);
}

// The link is a single node, so a socket can be in one chain at a time and has to be removed
// before it is inserted elsewhere.
void __unix_insert_socket(hlist_head *list, sock *sk) {
  WARN_ON(!hlist_unhashed(&sk->sk_node));
  hlist_add_head(&sk->sk_node, list);
  sock_hold(sk);
}

inode *unix_path_inode(const path *p) {
  dentry *d = p->dentry;
  // On a stacked file system the dentry can stand for an inode further down. Bind and lookup both
  // come through here, so they agree on which inode identifies the socket.
  if ((d->d_flags & DCACHE_OP_REAL) && d->d_op && d->d_op->d_real) {
    dentry *real = d->d_op->d_real(d, nullptr);
    if (real) return d_inode(real);
  }
  return d_inode(d);
}

// The result carries a reference for the caller. The inode number just selects the chain; the
// inode pointer decides, since numbers repeat across file systems.
sock *unix_find_socket_byinode(inode *ino) {
  hlist_head *chain = &unix_socket_table[ino->i_ino & (UNIX_HASH_SIZE - 1)];
  for (hlist_node *n = chain->first; n; n = n->next) {
    sock *s = container_of(n, sock, sk_node);
    unix_sock *u = unix_sk(s);
    if (u->path.dentry && unix_path_inode(&u->path) == ino) {
      sock_hold(s);
      return s;
    }
  }
  return nullptr;
}

// On a listener this stores the listener's own identity for connect to copy. On a new server end
// the caller is the connecting process, so there it is the peer's.
void unix_record_own_creds(sock *sk) {
  if (sk->sk_peer_pid) put_pid(sk->sk_peer_pid);
  if (sk->sk_peer_cred) put_cred(sk->sk_peer_cred);
  sk->sk_peer_pid = get_pid(task_pid(current->group_leader));
  sk->sk_peer_cred = get_cred(current_cred());
}

void unix_copy_peer_creds(sock *sk, const sock *from) {
  if (sk->sk_peer_pid) put_pid(sk->sk_peer_pid);
  if (sk->sk_peer_cred) put_cred(sk->sk_peer_cred);
  sk->sk_peer_pid = get_pid(from->sk_peer_pid);
  sk->sk_peer_cred = from->sk_peer_cred ? get_cred(from->sk_peer_cred) : nullptr;
}

// A listener and the server ends made from it share one name, and the last to let go frees it.
// Null stands for an unnamed socket.
void unix_address_put(unix_address *addr) {
  if (addr && __atomic_sub_fetch(&addr->refcnt, 1, __ATOMIC_ACQ_REL) == 0) kfree(addr);
}

extern const sock_family_ops unix_stream_ops, unix_dgram_ops, unix_seqpacket_ops;

}  // namespace

unix_net *unix_net_of(const net_namespace *net) { return (unix_net *)net_generic_get(net, unix_net_id); }

bool unix_is_listener(const sock *sk) { return sk->sk_state == TCP_LISTEN; }

// The one's-complement sum of the used bytes, folded and complemented,
// then folded again into a chain index.
unsigned unix_name_hash(const sockaddr_un *sunaddr, int len) {
  // On a little-endian machine, family 1 followed by a zero byte and the letter a is 01 00 00 61:
  // the sum is 0x0161, its complement 0xfe9e, and folding in the high byte gives 0xfe60 before the
  // mask.
  const u8 *p = (const u8 *)sunaddr;
  u32 sum = 0;
  int i = 0;
  for (; i + 1 < len; i += 2) sum += (u32)(p[i] << 8 | p[i + 1]);
  // An odd last byte counts as the high half of a pair whose low half is 0.
  if (i < len) sum += (u32)p[i] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  u32 x = ~sum & 0xffff;
  return (x ^ (x >> 8)) & (UNIX_HASH_SIZE - 1);
}

// The caller must drop the reference that comes with a non-null result.
sock *unix_peer_get(sock *sk) {
  sock *peer = unix_sk(sk)->peer;
  if (peer) sock_hold(peer);
  return peer;
}

// --- records -------------------------------------------------------------------

void unix_sock_final_free(sock *sk) {
  // Installed as sk_destruct, so it runs once the last reference is gone. The socket must by then
  // be out of the table and detached from its file side, which the warnings check.
  unix_sock *u = unix_sk(sk);
  skb_queue_purge(&sk->sk_receive_queue);
  WARN_ON(__atomic_load_n(&sk->sk_wmem_alloc, __ATOMIC_RELAXED) != 0);
  WARN_ON(!hlist_unhashed(&sk->sk_node));
  WARN_ON(sk->sk_socket != nullptr);
  if (!sock_flag(sk, SOCK_DEAD)) {
    pr_info("unix: Attempt to release alive unix socket: %p\n", (void *)sk);
    return;
  }
  unix_address_put(u->addr);
  u->addr = nullptr;
  __atomic_fetch_sub(&unix_socket_count, 1, __ATOMIC_RELAXED);
  bh_guard g;
  sock_prot_inuse_add(&init_net, &unix_proto, -1);
}

// so is null for the server end that a connect builds. The count is raised before it is tested, so
// parallel callers cannot pass the limit together, and the failure paths lower it again.
sock *unix_sock_alloc(net_namespace *net, socket *so) {
  int count = __atomic_add_fetch(&unix_socket_count, 1, __ATOMIC_RELAXED);
  if ((unsigned long)count > 2 * get_max_files()) {
    __atomic_fetch_sub(&unix_socket_count, 1, __ATOMIC_RELAXED);
    return nullptr;
  }
  sock *sk = sk_alloc(net, AF_UNIX, GFP_KERNEL, &unix_proto, 0);
  if (!sk) {
    __atomic_fetch_sub(&unix_socket_count, 1, __ATOMIC_RELAXED);
    return nullptr;
  }
  sock_init_data(so, sk);
  INIT_HLIST_NODE(&sk->sk_node);
  sk->sk_write_space = unix_write_space_wakeup;
  sk->sk_destruct = unix_sock_final_free;
  // Starts as the namespace's queue limit; listen later replaces it with the backlog.
  sk->sk_max_ack_backlog = (u32)unix_net_of(net)->sysctl_max_dgram_qlen;
  unix_sock *u = unix_sk(sk);
  u->path = {nullptr, nullptr};
  u->addr = nullptr;
  u->peer = nullptr;
  u->inflight = 0;
  u->recursion_level = 0;
  u->gc_flags = 0;
  INIT_LIST_HEAD(&u->link);
  __mutex_init(&u->iolock, "&u->iolock", nullptr);
  __mutex_init(&u->bindlock, "&u->bindlock", nullptr);
  __init_waitqueue_head(&u->peer_wq.wait, "&u->peer_wait", nullptr);
  u->peer_wq.fasync_list = nullptr;
  u->peer_wq.flags = 0;
  init_waitqueue_func_entry(&u->peer_wake, unix_peer_space_relay);
  u->peer_wake.sleeper = nullptr;
  INIT_LIST_HEAD(&u->peer_wake.link);
  // Names the peer on whose wait queue peer_wake is linked; null while it is on none.
  u->peer_wake_on = nullptr;
  __unix_insert_socket(&unix_socket_table[unix_unbound_chain(sk)], sk);
  bh_guard g;
  sock_prot_inuse_add(net, &unix_proto, 1);
  return sk;
}

int unix_family_create(net_namespace *net, socket *so, int protocol, int kern) {
  if (protocol && protocol != 1) return -EPROTONOSUPPORT;
  so->state = SS_UNCONNECTED;
  switch (so->type) {
    case SOCK_STREAM:
      so->ops = &unix_stream_ops;
      break;
    case SOCK_RAW:
      // Rewriting the type lets later checks and lookups treat raw and datagram sockets as one
      // type.
      so->type = SOCK_DGRAM;
      [[fallthrough]];
    case SOCK_DGRAM:
      so->ops = &unix_dgram_ops;
      break;
    case SOCK_SEQPACKET:
      so->ops = &unix_seqpacket_ops;
      break;
    default:
      return -ESOCKTNOSUPPORT;
  }
  return unix_sock_alloc(net, so) ? 0 : -ENOMEM;
}

// --- tear-down -----------------------------------------------------------------

void unix_close_sock(sock *sk, int embryo) {
  // Uses up the caller's reference. embryo is non-zero for a server end that was still waiting to
  // be accepted.
  unix_sock *u = unix_sk(sk);
  // Leaves the table first, so no new lookup finds a socket that is being taken apart.
  __unix_remove_socket(sk);
  sock_orphan(sk);
  sk->sk_shutdown = SHUTDOWN_MASK;
  path p = u->path;
  u->path = {nullptr, nullptr};
  // Saved before it is overwritten, because the queue loop below must know whether this was a
  // listener.
  u8 state = sk->sk_state;
  sk->sk_state = TCP_CLOSE;
  // Connectors sleeping in unix_wait_for_room have to wake and see that the listener is dead.
  wake_up_interruptible_all(&u->peer_wq.wait);

  sock *skpair = u->peer;
  if (skpair) {
    if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
      skpair->sk_shutdown = SHUTDOWN_MASK;
      // Unread data or a connection that was not accepted means that something the peer sent or
      // set up is lost, so it gets a reset; otherwise it sees an ordinary end.
      if (!skb_queue_empty(&sk->sk_receive_queue) || embryo) skpair->sk_err = ECONNRESET;
      skpair->sk_state_change(skpair);
      unix_wake_async(skpair, SOCK_WAKE_WAITD, POLL_HUP_CODE);
    }
    // The wake entry lies in this record but is linked on the peer's queue, so it has to come off
    // before the record can be freed.
    if (u->peer_wake_on == skpair) {
      list_del_init(&u->peer_wake.link);
      u->peer_wake_on = nullptr;
    }
    sock_put(skpair);
    u->peer = nullptr;
  }

  while (skbuff *skb = skb_dequeue(&sk->sk_receive_queue)) {
    // Each buffer in a listener's queue stands for a server end nobody accepted; closing it as an
    // embryo resets its client. A server end is not itself a listener, so the recursion goes one
    // level deep.
    if (state == TCP_LISTEN) unix_close_sock(skb->sk, 1);
    UNIXCB(skb)->consumed = skb->len;
    kfree_skb(skb);
  }
  if (p.dentry) path_put(&p);
  // May free the record, so sk and u must not be used after this.
  sock_put(sk);
  // Closing can leave sockets that are reachable just through messages in flight; with none in
  // flight there is nothing to collect.
  if (__atomic_load_n(&unix_inflight_total, __ATOMIC_RELAXED)) unix_collect_garbage();
}

int unix_sock_release(socket *so) {
  sock *sk = so->sk;
  if (!sk) return 0;
  unix_close_sock(sk, 0);
  so->sk = nullptr;
  return 0;
}

// --- names ---------------------------------------------------------------------

int unix_check_name(sockaddr_un *sunaddr, int len, unsigned *hashp) {
  // Needs at least one byte after the family and no more than a whole sockaddr_un.
  if (len <= (int)sizeof(u16) || len > (int)sizeof(sockaddr_un) || !sunaddr || sunaddr->sun_family != AF_UNIX)
    return -EINVAL;
  if (sunaddr->sun_path[0]) {
    // The caller's copy has room behind the address for the terminator.
    ((char *)sunaddr)[len] = 0;
    // The length of a path is recounted up to its terminator, so bytes behind it are dropped:
    // /tmp/s gives 6 + 1 + 2 = 9. An abstract name keeps the length it came with, zero bytes
    // included, and gets a hash.
    return (int)strlen(sunaddr->sun_path) + 1 + (int)sizeof(u16);
  }
  *hashp = unix_name_hash(sunaddr, len);
  return len;
}

sock *unix_lookup_abstract(net_namespace *, sockaddr_un *sunname, int len, int type, unsigned hash) {
  // Mixing in the type sends one name to different chains for different types, so a stream and a
  // datagram socket can both use it. Path sockets may share the chain but do not match, as their
  // names do not begin with a zero byte.
  hlist_head *chain = &unix_socket_table[(hash ^ (unsigned)type) & (UNIX_HASH_SIZE - 1)];
  for (hlist_node *n = chain->first; n; n = n->next) {
    sock *s = container_of(n, sock, sk_node);
    unix_address *a = unix_sk(s)->addr;
    // Returned without a reference: unix_lookup_peer adds one, while bind just asks whether the
    // name is taken.
    if (a && a->len == len && !memcmp(a->name, sunname, (size_t)len)) return s;
  }
  return nullptr;
}

sock *unix_lookup_peer(net_namespace *net, sockaddr_un *sunname, int len, int type, unsigned hash,
                       int *error) {
  if (sunname->sun_path[0]) {
    path p;
    int err = kern_path(sunname->sun_path, LOOKUP_FOLLOW, &p);
    if (err) {
      *error = err;
      return nullptr;
    }
    inode *ino = unix_path_inode(&p);
    // Reaching a socket by path takes write permission on its file.
    err = inode_permission(ino, MAY_WRITE);
    sock *u = nullptr;
    if (!err) {
      err = -ECONNREFUSED;
      // The file can outlive the socket bound to it, so finding no socket gives -ECONNREFUSED, as
      // does a file that is not a socket.
      if (S_ISSOCK(ino->i_mode)) u = unix_find_socket_byinode(ino);
      if (u) {
        if (u->sk_type != type) {
          sock_put(u);
          u = nullptr;
          err = -EPROTOTYPE;
        } else {
          touch_atime(&p);
        }
      }
    }
    path_put(&p);
    if (!u) *error = err;
    return u;
  }
  sock *u = unix_lookup_abstract(net, sunname, len, type, hash);
  if (!u) {
    *error = -ECONNREFUSED;
    return nullptr;
  }
  sock_hold(u);
  return u;
}

// Gives an unnamed socket an abstract name of five hex digits. A socket that already has a name
// keeps it, and the call succeeds.
int unix_auto_bind(socket *so) {
  sock *sk = so->sk;
  unix_sock *u = unix_sk(sk);
  int err = mutex_lock_interruptible(&u->bindlock);
  if (err) return err;
  if (u->addr) {
    mutex_unlock(&u->bindlock);
    return 0;
  }
  // Zeroed memory supplies the zero byte in front of the digits that makes the name abstract.
  auto *addr = (unix_address *)kzalloc(sizeof(unix_address) + sizeof(u16) + 1 + 16, GFP_KERNEL);
  if (!addr) {
    mutex_unlock(&u->bindlock);
    return -ENOMEM;
  }
  addr->name->sun_family = AF_UNIX;
  addr->refcnt = 1;
  for (u32 tries = 0; tries < UNIX_AUTOBIND_SPAN; tries++) {
    int n = snprintf(addr->name->sun_path + 1, 16, "%05x", unix_autobind_next);
    // Five digits, the zero byte and the family make 5 + 1 + 2 = 8; the terminator from snprintf
    // is not part of the name.
    addr->len = n + 1 + (int)sizeof(u16);
    unsigned h = unix_name_hash(addr->name, addr->len);
    // Moves on whether or not this name is free, so the next try starts from a fresh number.
    unix_autobind_next = (unix_autobind_next + 1) & (UNIX_AUTOBIND_SPAN - 1);
    if (!unix_lookup_abstract(sock_net_of(sk), addr->name, addr->len, so->type, h)) {
      addr->hash = h ^ (unsigned)sk->sk_type;
      __unix_remove_socket(sk);
      // The release store comes after the name, length and hash are filled in, so a reader that
      // sees the pointer sees a finished name.
      __atomic_store_n(&u->addr, addr, __ATOMIC_RELEASE);
      __unix_insert_socket(&unix_socket_table[addr->hash], sk);
      mutex_unlock(&u->bindlock);
      return 0;
    }
    // With most names taken the search can run for UNIX_AUTOBIND_SPAN rounds, so it gives other
    // tasks a turn.
    cond_resched();
  }
  kfree(addr);
  mutex_unlock(&u->bindlock);
  return -ENOSPC;
}

int unix_sock_bind(socket *so, sockaddr *uaddr, int addr_len) {
  sock *sk = so->sk;
  unix_sock *u = unix_sk(sk);
  auto *sunaddr = (sockaddr_un *)uaddr;
  if (addr_len < (int)sizeof(u16) || sunaddr->sun_family != AF_UNIX) return -EINVAL;
  // An address that is just the family asks for an automatic name.
  if (addr_len == (int)sizeof(u16)) return unix_auto_bind(so);
  unsigned hash = 0;
  int err = unix_check_name(sunaddr, addr_len, &hash);
  if (err < 0) return err;
  addr_len = err;

  path p = {nullptr, nullptr};
  if (sunaddr->sun_path[0]) {
    umode_t mode = (umode_t)(S_IFSOCK | (SOCK_INODE(so)->i_mode & ~(unsigned)current_umask() & 0777));
    path parent;
    // The file is made before bindlock is taken, so path creation does not run under it. A path
    // that already exists, even a socket file left behind, gives -EADDRINUSE.
    dentry *d = kern_path_create(AT_FDCWD, sunaddr->sun_path, &parent, 0);
    if (IS_ERR(d)) {
      err = (int)PTR_ERR(d);
      return err == -EEXIST ? -EADDRINUSE : err;
    }
    err = vfs_mknod(d_inode(parent.dentry), d, mode, 0);
    if (!err) {
      // Takes references of its own, since done_path_create gives up those on the parent and the
      // new entry.
      p.mnt = mntget(parent.mnt);
      p.dentry = dget(d);
    }
    done_path_create(&parent, d);
    if (err) return err == -EEXIST ? -EADDRINUSE : err;
  }

  err = mutex_lock_interruptible(&u->bindlock);
  if (err) goto out_path;
  {
    err = -EINVAL;
    // Tested under bindlock, because another bind or an automatic name may have come first.
    if (u->addr) goto out_unlock;
    err = -ENOMEM;
    auto *addr = (unix_address *)kmalloc(sizeof(unix_address) + (size_t)addr_len, GFP_KERNEL);
    if (!addr) goto out_unlock;
    memcpy(addr->name, sunaddr, (size_t)addr_len);
    addr->len = addr_len;
    addr->hash = hash ^ (unsigned)sk->sk_type;
    addr->refcnt = 1;
    unsigned chain;
    if (!sunaddr->sun_path[0]) {
      err = -EADDRINUSE;
      if (unix_lookup_abstract(sock_net_of(sk), sunaddr, addr_len, so->type, hash)) {
        unix_address_put(addr);
        goto out_unlock;
      }
      chain = addr->hash;
    } else {
      // UNIX_PATH_HASH marks the name as a path. The chain comes from the inode number, computed
      // just as unix_find_socket_byinode does.
      addr->hash = UNIX_PATH_HASH;
      chain = (unsigned)(unix_path_inode(&p)->i_ino & (UNIX_HASH_SIZE - 1));
      u->path = p;
      // The socket owns the path reference now; clearing p keeps the exit code from dropping it.
      p = {nullptr, nullptr};
    }
    __unix_remove_socket(sk);
    __atomic_store_n(&u->addr, addr, __ATOMIC_RELEASE);
    __unix_insert_socket(&unix_socket_table[chain], sk);
    err = 0;
  }
out_unlock:
  mutex_unlock(&u->bindlock);
out_path:
  if (p.dentry) path_put(&p);
  return err;
}

int unix_get_name(socket *so, sockaddr *uaddr, int *uaddr_len, int peer) {
  sock *sk = so->sk;
  if (peer) {
    sk = unix_peer_get(sk);
    if (!sk) return -ENOTCONN;
  } else {
    // Taken for the socket itself too, so the same sock_put serves both cases.
    sock_hold(sk);
  }
  auto *sunaddr = (sockaddr_un *)uaddr;
  // Pairs with the release stores in the two bind functions, so no lock is needed to copy the
  // name.
  unix_address *addr = __atomic_load_n(&unix_sk(sk)->addr, __ATOMIC_ACQUIRE);
  if (!addr) {
    // An unnamed socket reports its family alone, with a length of 2.
    sunaddr->sun_family = AF_UNIX;
    sunaddr->sun_path[0] = 0;
    *uaddr_len = (int)sizeof(u16);
  } else {
    *uaddr_len = addr->len;
    memcpy(sunaddr, addr->name, (size_t)addr->len);
  }
  sock_put(sk);
  return 0;
}

// --- connections ---------------------------------------------------------------

int unix_sock_listen(socket *so, int backlog) {
  sock *sk = so->sk;
  unix_sock *u = unix_sk(sk);
  if (so->type != SOCK_STREAM && so->type != SOCK_SEQPACKET) return -EOPNOTSUPP;
  // Connect finds a listener by its name, so an unnamed socket cannot listen.
  if (!u->addr) return -EINVAL;
  if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN) return -EINVAL;
  // A larger backlog may make room for connectors already asleep on a full queue.
  if ((u32)backlog > sk->sk_max_ack_backlog) wake_up_interruptible_all(&u->peer_wq.wait);
  sk->sk_max_ack_backlog = (u32)backlog;
  sk->sk_state = TCP_LISTEN;
  unix_record_own_creds(sk);
  return 0;
}

// Returns the time left. The listener may have closed meanwhile, so the caller looks the name up
// again instead of going on with other.
long unix_wait_for_room(sock *other, long timeo) {
  unix_sock *u = unix_sk(other);
  DEFINE_WAIT(wait);
  // Joining the queue before testing the condition means a wake-up between the test and the sleep
  // is not lost. Waiting exclusively lets one accept wake one connector.
  prepare_to_wait_exclusive(&u->peer_wq.wait, &wait, TASK_INTERRUPTIBLE);
  bool sleep = !sock_flag(other, SOCK_DEAD) && !(other->sk_shutdown & RCV_SHUTDOWN) && unix_recvq_full(other);
  if (sleep) timeo = schedule_timeout(timeo);
  finish_wait(&u->peer_wq.wait, &wait);
  return timeo;
}

int unix_connect_stream(socket *so, sockaddr *uaddr, int addr_len, int flags) {
  auto *sunaddr = (sockaddr_un *)uaddr;
  sock *sk = so->sk;
  net_namespace *net = sock_net_of(sk);
  unix_sock *u = unix_sk(sk);
  unsigned hash = 0;
  int err = unix_check_name(sunaddr, addr_len, &hash);
  if (err < 0) return err;
  addr_len = err;
  if (test_bit_ul(so->flags, SOCK_PASSCRED) && !u->addr) {
    err = unix_auto_bind(so);
    if (err) return err;
  }
  long timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);

  // The server end and its buffer are allocated before the lookup, so nothing can fail for lack of
  // memory once a listener is found. The buffer belongs to newsk, and accept gets back to it
  // through skb->sk.
  sock *newsk = unix_sock_alloc(net, nullptr);
  if (!newsk) return -ENOMEM;
  skbuff *skb = sock_wmalloc(newsk, 1, 0, GFP_KERNEL);
  sock *other = nullptr;
  if (!skb) {
    err = -ENOMEM;
    goto out;
  }
restart:
  other = unix_lookup_peer(net, sunaddr, addr_len, sk->sk_type, hash, &err);
  if (!other) goto out;
  // The socket died after the lookup found it; the name may have a new owner by now, so it is
  // looked up again.
  if (sock_flag(other, SOCK_DEAD)) {
    sock_put(other);
    other = nullptr;
    goto restart;
  }
  err = -ECONNREFUSED;
  if (other->sk_state != TCP_LISTEN || (other->sk_shutdown & RCV_SHUTDOWN)) goto out;
  if (unix_recvq_full(other)) {
    err = -EAGAIN;
    // Ends a non-blocking call, and also a blocking one whose time ran out in an earlier round.
    if (!timeo) goto out;
    timeo = unix_wait_for_room(other, timeo);
    err = sock_intr_errno(timeo);
    // other is still set here, so the exit code drops its reference.
    if (signal_pending(current)) goto out;
    sock_put(other);
    other = nullptr;
    goto restart;
  }
  // Tested after the wait, since another thread may have connected this socket or made it listen
  // in the meantime.
  switch (sk->sk_state) {
    case TCP_CLOSE:
      break;
    case TCP_ESTABLISHED:
      err = -EISCONN;
      goto out;
    default:
      err = -EINVAL;
      goto out;
  }
  {
    unix_sock *newu = unix_sk(newsk), *otheru = unix_sk(other);
    // The two ends refer to each other, so each peer pointer needs a reference: this one is for
    // newu->peer, the one on newsk for u->peer.
    sock_hold(sk);
    newu->peer = sk;
    newsk->sk_state = TCP_ESTABLISHED;
    newsk->sk_type = sk->sk_type;
    unix_record_own_creds(newsk);
    // There is no socket to supply a wait queue until accept, so the record uses its own in the
    // meantime.
    newsk->sk_wq = &newu->peer_wq;
    if (otheru->addr) {
      // The server end shares the listener's name, so the client sees the listener's address as
      // its peer's.
      __atomic_fetch_add(&otheru->addr->refcnt, 1, __ATOMIC_RELAXED);
      newu->addr = otheru->addr;
    }
    if (otheru->path.dentry) {
      path_get(&otheru->path);
      newu->path = otheru->path;
    }
    unix_copy_peer_creds(sk, other);
    so->state = SS_CONNECTED;
    sk->sk_state = TCP_ESTABLISHED;
    sock_hold(newsk);
    u->peer = newsk;
    // The connection can be accepted from here on, so peers, states and credentials must be in
    // place before. The buffer carries no data; it just stands for the connection.
    skb_queue_tail(&other->sk_receive_queue, skb);
    other->sk_data_ready(other);
    sock_put(other);
    return 0;
  }
out:
  if (skb) kfree_skb(skb);
  // newsk has no peer yet on this path, so closing it disturbs nobody.
  unix_close_sock(newsk, 0);
  if (other) sock_put(other);
  return err;
}

int unix_sock_accept(socket *so, socket *newsock, int flags) {
  sock *sk = so->sk;
  if (so->type != SOCK_STREAM && so->type != SOCK_SEQPACKET) return -EOPNOTSUPP;
  if (sk->sk_state != TCP_LISTEN) return -EINVAL;
  int err = 0;
  skbuff *skb = skb_recv_datagram(sk, 0, flags & O_NONBLOCK, &err);
  // No buffer and no error means the listener was shut down for receiving.
  if (!skb) return err ? err : -EINVAL;
  // Read before the buffer is freed, as it is the one link from the queue entry to the new
  // connection.
  sock *tsk = skb->sk;
  skb_free_datagram(sk, skb);
  // One place in the queue is free again, so one waiting connector can go on.
  wake_up_interruptible(&unix_sk(sk)->peer_wq.wait);
  newsock->state = SS_CONNECTED;
  constexpr unsigned long inherit = (1ul << SOCK_PASSCRED) | (1ul << SOCK_PASSSEC);
  newsock->flags = (newsock->flags & ~inherit) | (so->flags & inherit);
  sock_graft(tsk, newsock);
  return 0;
}

// Links two fresh sockets, with a reference for each direction. Datagram pairs get the peer
// pointers but keep their unconnected state.
int unix_make_pair(socket *socka, socket *sockb) {
  sock *ska = socka->sk, *skb = sockb->sk;
  sock_hold(ska);
  sock_hold(skb);
  unix_sk(ska)->peer = skb;
  unix_sk(skb)->peer = ska;
  unix_record_own_creds(ska);
  unix_record_own_creds(skb);
  if (ska->sk_type != SOCK_DGRAM) {
    ska->sk_state = TCP_ESTABLISHED;
    skb->sk_state = TCP_ESTABLISHED;
    socka->state = SS_CONNECTED;
    sockb->state = SS_CONNECTED;
  }
  return 0;
}

// Drops what is still queued on sk after it changed peers and wakes senders waiting for room. The
// old peer gets an error if it is still connected to sk, because its messages may be among those
// lost.
void unix_dgram_lost_peer(sock *sk, sock *other) {
  if (skb_queue_empty(&sk->sk_receive_queue)) return;
  skb_queue_purge(&sk->sk_receive_queue);
  wake_up_interruptible_all(&unix_sk(sk)->peer_wq.wait);
  if (!sock_flag(other, SOCK_DEAD) && unix_sk(other)->peer == sk) {
    other->sk_err = ECONNRESET;
    other->sk_error_report(other);
  }
}

int unix_connect_dgram(socket *so, sockaddr *addr, int alen, int flags) {
  sock *sk = so->sk;
  net_namespace *net = sock_net_of(sk);
  auto *sunaddr = (sockaddr_un *)addr;
  sock *other = nullptr;
  int err;
  if (alen < (int)sizeof(u16)) return -EINVAL;
  // AF_UNSPEC skips the lookup, so other stays null and the socket is disconnected.
  if (sunaddr->sun_family != AF_UNSPEC) {
    unsigned hash = 0;
    err = unix_check_name(sunaddr, alen, &hash);
    if (err < 0) return err;
    alen = err;
    if (test_bit_ul(so->flags, SOCK_PASSCRED) && !unix_sk(sk)->addr) {
      err = unix_auto_bind(so);
      if (err) return err;
    }
  restart:
    other = unix_lookup_peer(net, sunaddr, alen, sk->sk_type, hash, &err);
    if (!other) return err;
    if (sock_flag(other, SOCK_DEAD)) {
      sock_put(other);
      goto restart;
    }
    sock *op = unix_sk(other)->peer;
    // A socket connected to a third one takes no datagrams from this one, so it cannot be chosen
    // as peer.
    if (op && op != sk) {
      sock_put(other);
      return -EPERM;
    }
  }
  unix_sock *u = unix_sk(sk);
  sock *old = u->peer;
  // The reference from the lookup passes to u->peer. When the peer stays the same, the sock_put
  // below drops the one held before.
  u->peer = other;
  if (old) {
    unix_peer_wake_cancel(sk, old);
    if (other != old) unix_dgram_lost_peer(sk, old);
    sock_put(old);
  }
  return 0;
}

int unix_sock_shutdown(socket *so, int mode) {
  sock *sk = so->sk;
  if ((unsigned)mode > 2) return -EINVAL;
  // Turns the mode into bits: 0 gives 1 for receiving, 1 gives 2 for sending, and 2 gives 3 for
  // both.
  mode = (mode + 1) & SHUTDOWN_MASK;
  sk->sk_shutdown |= (u32)mode;
  sk->sk_state_change(sk);
  sock *other = unix_sk(sk)->peer;
  if (other && (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET)) {
    int peer_mode = 0;
    // Directions cross over: when this side stops receiving, the other can no longer send, and the
    // reverse.
    if (mode & RCV_SHUTDOWN) peer_mode |= SEND_SHUTDOWN;
    if (mode & SEND_SHUTDOWN) peer_mode |= RCV_SHUTDOWN;
    sock_hold(other);
    other->sk_shutdown |= (u32)peer_mode;
    other->sk_state_change(other);
    if (other->sk_shutdown == SHUTDOWN_MASK)
      unix_wake_async(other, SOCK_WAKE_WAITD, POLL_HUP_CODE);
    else if (peer_mode & RCV_SHUTDOWN)
      unix_wake_async(other, SOCK_WAKE_WAITD, POLL_IN_CODE);
    sock_put(other);
  }
  return 0;
}

// --- operations tables ---------------------------------------------------------

namespace {

constinit const sock_family_ops unix_stream_ops = {
    .family = AF_UNIX,
    .owner = nullptr,
    .release = unix_sock_release,
    .bind = unix_sock_bind,
    .connect = unix_connect_stream,
    .socketpair = unix_make_pair,
    .accept = unix_sock_accept,
    .getname = unix_get_name,
    .poll = unix_poll_stream,
    .ioctl = unix_sock_ioctl,
    .listen = unix_sock_listen,
    .shutdown = unix_sock_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = unix_stream_send,
    .recvmsg = unix_stream_recv,
    .mmap = sock_no_mmap,
    .sendpage = unix_stream_send_page,
    .splice_read = unix_stream_splice,
    .set_peek_off = unix_set_peek_offset,
};

// Datagram sockets neither listen nor accept; connect just chooses the default peer.
constinit const sock_family_ops unix_dgram_ops = {
    .family = AF_UNIX,
    .owner = nullptr,
    .release = unix_sock_release,
    .bind = unix_sock_bind,
    .connect = unix_connect_dgram,
    .socketpair = unix_make_pair,
    .accept = sock_no_accept,
    .getname = unix_get_name,
    .poll = unix_poll_datagram,
    .ioctl = unix_sock_ioctl,
    .listen = sock_no_listen,
    .shutdown = unix_sock_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = unix_dgram_send,
    .recvmsg = unix_dgram_recv,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = unix_set_peek_offset,
};

// Sets up connections as streams do, but polls as datagrams do and has its own send and receive.
constinit const sock_family_ops unix_seqpacket_ops = {
    .family = AF_UNIX,
    .owner = nullptr,
    .release = unix_sock_release,
    .bind = unix_sock_bind,
    .connect = unix_connect_stream,
    .socketpair = unix_make_pair,
    .accept = unix_sock_accept,
    .getname = unix_get_name,
    .poll = unix_poll_datagram,
    .ioctl = unix_sock_ioctl,
    .listen = unix_sock_listen,
    .shutdown = unix_sock_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = unix_seqpacket_send,
    .recvmsg = unix_seqpacket_recv,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = unix_set_peek_offset,
};

constinit const sock_family unix_family_ops = {
    .family = AF_UNIX,
    .create = unix_family_create,
    .owner = nullptr,
};

// --- per namespace -------------------------------------------------------------

sysctl_table unix_table_template[] = {
    {.procname = "max_dgram_qlen",
     .data = nullptr,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec},
    {},
};

// Each namespace registers a copy of the template, because the entry points at that namespace's
// own setting.
int unix_sysctl_setup(net_namespace *net) {
  unix_net *un = unix_net_of(net);
  auto *table = (sysctl_table *)kmemdup(unix_table_template, sizeof unix_table_template, GFP_KERNEL);
  if (!table) return -ENOMEM;
  table[0].data = &un->sysctl_max_dgram_qlen;
  // A null name ends the table, so a namespace owned by another user namespace does not show the
  // setting.
  if (net->user_ns != init_net.user_ns) table[0].procname = nullptr;
  un->ctl = register_net_sysctl(net, "net/unix", table);
  if (!un->ctl) {
    kfree(table);
    return -ENOMEM;
  }
  return 0;
}

void unix_sysctl_teardown(net_namespace *net) {
  unix_net *un = unix_net_of(net);
  // Fetched before unregistering, after which un->ctl must no longer be used.
  sysctl_table *table = un->ctl->ctl_table_arg;
  unregister_net_sysctl_table(un->ctl);
  kfree(table);
}

}  // namespace

int unix_net_setup(net_namespace *net) {
  // Set before the sysctl exists, so a reader does not find it at zero.
  unix_net_of(net)->sysctl_max_dgram_qlen = 10;
  int err = unix_sysctl_setup(net);
  if (err) return err;
  if (unix_proc_setup(net)) {
    unix_sysctl_teardown(net);
    return -ENOMEM;
  }
  return 0;
}

void unix_net_teardown(net_namespace *net) {
  unix_sysctl_teardown(net);
  unix_proc_teardown(net);
}

namespace {

// The core allocates a unix_net for each namespace and stores the id that unix_net_of looks it up
// with.
pernet_ops unix_net_ops = {
    .init = unix_net_setup,
    .exit = unix_net_teardown,
    .id = &unix_net_id,
    .size = sizeof(unix_net),
};

}  // namespace

int __init af_unix_init() {
  // Comes first, because sk_alloc takes its records from the cache set up here.
  int err = proto_register(&unix_proto, 1);
  if (err) {
    pr_crit("unix: %s: Cannot create unix_sock SLAB cache!\n", "af_unix_init");
    return err;
  }
  (void)sock_register(&unix_family_ops);
  return register_pernet_subsys(&unix_net_ops);
}
// After the IPv4 start-up and before the IPv6 offloads at the same level.
fs_initcall(af_unix_init);
