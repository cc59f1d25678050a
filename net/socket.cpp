// The socket layer: the family table, socket creation and release, the
// sockfs inodes and files, socket file operations and ioctls, and the
// descriptor-level socket calls.
#include <mips/thread_info.h>
#include <mips/uaccess.h>
#include <veska/bottom_half.h>
#include <veska/busy_poll.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/dcache.h>
#include <veska/errno.h>
#include <veska/fcntl.h>
#include <veska/file.h>
#include <veska/init.h>
#include <veska/kmod.h>
#include <veska/libfs.h>
#include <veska/mount.h>
#include <veska/mutex.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/poll.h>
#include <veska/printk.h>
#include <veska/ratelimit.h>
#include <veska/read_write.h>
#include <veska/sched.h>
#include <veska/signal.h>
#include <veska/slab.h>
#include <veska/splice.h>
#include <veska/sock.h>
#include <veska/net_sysctl.h>
#include <veska/netfilter.h>
#include <veska/ptp_classify.h>
#include <veska/stat.h>
#include <veska/string.h>

#include "core/sock_internal.h"

namespace {

// Connects sockets to the file layer and routes calls on them to protocol families. A socket
// shares one allocation with its sockfs inode: sock_alloc makes the pair, a family's create fills
// in ops and sk, and sock_alloc_file wraps it in a file whose private_data leads back to it. The
// descriptor calls look up the socket, copy addresses across the user boundary, call through
// sock->ops and drop the file reference. Families sit in an RCU-protected table, and module
// references keep their code loaded while sockets use it. sock_init must have run before a socket
// can be made.
constexpr int ENOPKG = 65;
constexpr u32 SOCKFS_MAGIC = 0x534F434B;

// Indexed by family number; a null slot means the family is not registered. Readers must load a
// slot under RCU and take the owner's module reference before they leave the read section.
const sock_family *net_families[NPROTO];
kmem_cache *sock_inode_cachep;
// Supplies the superblock for new socket inodes and the mount that socket files refer to, so it
// must be set before sock_alloc runs.
mnt *sock_mnt;

// Each of these mutexes guards one hook pointer below, both while it is replaced and while it is
// being called.
DEFINE_MUTEX(br_ioctl_mutex);
DEFINE_MUTEX(vlan_ioctl_mutex);
DEFINE_MUTEX(dlci_ioctl_mutex);
int (*br_ioctl_hook)(net_namespace *, unsigned int, u32);
int (*vlan_ioctl_hook)(net_namespace *, u32);
int (*dlci_ioctl_hook)(unsigned int, u32);

// --- sockfs ------------------------------------------------------------------

void init_once(void *obj) {
  auto *s = static_cast<socket *>(obj);
  // The slab cache runs this when an object is first constructed, not on each allocation, so the
  // inode must go back to the cache in its constructed state. The other socket fields are reset in
  // sock_alloc_inode.
  inode_init_once(&s->vfs_inode);
}

// Allocates the socket and its wait structure separately and returns the inode embedded in the
// socket, from which SOCKET_I gets back to the socket. If the second allocation fails the first is
// undone, so a non-null result has a valid wq.
inode *sock_alloc_inode(super_block *) {
  auto *s = static_cast<socket *>(kmem_cache_alloc(sock_inode_cachep, GFP_KERNEL));
  if (!s) return nullptr;
  auto *wq = static_cast<socket_wait *>(kmalloc(sizeof(socket_wait), GFP_KERNEL));
  if (!wq) {
    kmem_cache_free(sock_inode_cachep, s);
    return nullptr;
  }
  __init_waitqueue_head(&wq->wait, "&wq->wait", nullptr);
  wq->fasync_list = nullptr;
  wq->flags = 0;
  s->wq = wq;
  s->state = SS_UNCONNECTED;
  s->flags = 0;
  // A null ops tells sock_release that no family has taken charge of the socket yet.
  s->ops = nullptr;
  s->sk = nullptr;
  s->filp = nullptr;
  return &s->vfs_inode;
}

void wq_free_rcu(deferred_callback *head) { kfree(container_of(head, socket_wait, rcu)); }

// Frees the two halves at different times: the socket goes back to its cache at once, while the
// wait structure outlives it by an RCU grace period, so a waker that fetched the pointer under RCU
// can finish with it. The callback must be queued first, because s->wq is read from the object
// about to be freed.
void sock_destroy_inode(inode *ino) {
  socket *s = SOCKET_I(ino);
  call_rcu_sched(&s->wq->rcu, wq_free_rcu);
  kmem_cache_free(sock_inode_cachep, s);
}

const super_operations sockfs_ops = {
    .alloc_inode = sock_alloc_inode,
    .destroy_inode = sock_destroy_inode,
    .statfs = simple_statfs,
};

// Builds the name on demand from the inode number, so inode 4021 reads as "socket:[4021]". The
// dentry's own name holds the protocol name instead, which sockfs_getxattr returns.
char *sockfs_dname(dentry *d, char *buffer, int buflen) {
  return dentry_name_format(d, buffer, buflen, "socket:[%lu]", d->d_inode->i_ino);
}

const dentry_operations sockfs_dentry_operations = {
    .d_dname = sockfs_dname,
};

dentry *sockfs_mount(file_system_type *type, int, const char *, void *) {
  return mount_pseudo(type, "socket:", &sockfs_ops, &sockfs_dentry_operations, SOCKFS_MAGIC);
}

file_system_type sock_fs_type = {
    .name = "sockfs",
    .fs_flags = 0,
    .mount = sockfs_mount,
    .kill_sb = kill_anon_super,
};

constexpr char XATTR_NAME_SOCKPROTONAME[] = "system.sockprotoname";
// Twenty characters and the terminating NUL. sockfs_listxattr reports this size, since names in an
// attribute list are NUL-terminated.
static_assert(sizeof XATTR_NAME_SOCKPROTONAME == 21);

// Answers for a single attribute, whose value is the dentry name that sock_alloc_file set. The
// size counts the NUL, so a socket named "TCP" yields 4.
ssize_t sockfs_getxattr(dentry *d, const char *name, void *value, size_t size) {
  if (strcmp(name, XATTR_NAME_SOCKPROTONAME)) return -ENODATA;
  const char *proto_name = (const char *)d->d_name.name;
  size_t proto_size = strlen(proto_name) + 1;
  // A null buffer is a size query: the length is returned and nothing is copied. With a buffer, a
  // value that does not fit fails with -ERANGE rather than being cut.
  if (value) {
    if (proto_size > size) return -ERANGE;
    memcpy(value, proto_name, proto_size);
  }
  return (ssize_t)proto_size;
}

ssize_t sockfs_listxattr(dentry *, char *buffer, size_t size) {
  size_t len = sizeof XATTR_NAME_SOCKPROTONAME;
  if (buffer) {
    if (size < len) return -ERANGE;
    memcpy(buffer, XATTR_NAME_SOCKPROTONAME, len);
  }
  return (ssize_t)len;
}

const inode_operations sockfs_inode_ops = {
    .getxattr = sockfs_getxattr,
    .listxattr = sockfs_listxattr,
};

// --- file operations ---------------------------------------------------------

// The message of a file's read or write: no name, no control, the call's
// iterator. Every field named: a cleared message would be a call to clear
// it.
inline sock_msg file_msg(const iov_iter *it, unsigned flags, bool control_is_user) {
  // The iterator is copied, so the transfer advances the copy; callers must store msg_iter back
  // for the file layer to see the progress.
  return {.msg_name = nullptr,
          .msg_namelen = 0,
          .msg_iter = *it,
          .msg_control = nullptr,
          .msg_control_user = 0,
          .msg_control_is_user = control_is_user,
          .msg_controllen = 0,
          .msg_flags = flags,
          .msg_iocb = nullptr};
}

ssize_t sock_read_iter(io_control_block *iocb, iov_iter *to) {
  file *f = iocb->ki_filp;
  auto *sock = static_cast<socket *>(f->private_data);
  // Sockets have no file position, so a positioned read at a non-zero offset is refused.
  if (iocb->ki_pos != 0) return -ESPIPE;
  // A zero-length read ends here and does not reach the family, where it could block or consume a
  // message.
  if (!iov_iter_count(to)) return 0;
  sock_msg m = file_msg(to, (f->f_flags & O_NONBLOCK) ? (unsigned)MSG_DONTWAIT : 0u, true);
  ssize_t res = sock_recvmsg(sock, &m, iov_iter_count(to), (int)m.msg_flags);
  *to = m.msg_iter;
  return res;
}

ssize_t sock_write_iter(io_control_block *iocb, iov_iter *from) {
  file *f = iocb->ki_filp;
  auto *sock = static_cast<socket *>(f->private_data);
  if (iocb->ki_pos != 0) return -ESPIPE;
  unsigned flags = (f->f_flags & O_NONBLOCK) ? (unsigned)MSG_DONTWAIT : 0u;
  // On a sequenced-packet socket one write is one record, so the end-of-record mark is added for
  // the caller.
  if (sock->type == SOCK_SEQPACKET) flags |= MSG_EOR;
  sock_msg m = file_msg(from, flags, false);
  ssize_t res = sock_sendmsg(sock, &m);
  *from = m.msg_iter;
  return res;
}

unsigned int sock_poll(file *f, poll_table *wait) {
  auto *sock = static_cast<socket *>(f->private_data);
  unsigned int busy_flag = 0;
  struct sock *sk = sock->sk;
  if (sk && sk_can_busy_loop(sk)) {
    // Reported back in the result so that the poller learns this socket can busy-poll.
    busy_flag = POLL_BUSY_WANTED;
    // A poller that asked for busy polling gets one pass of the device.
    if (wait && (wait->key & POLL_BUSY_WANTED)) (void)sk_busy_loop(sk, true);
  }
  return busy_flag | sock->ops->poll(f, sock, wait);
}

int sock_mmap(file *f, vm_area_struct *vma) {
  auto *sock = static_cast<socket *>(f->private_data);
  return sock->ops->mmap(f, sock, vma);
}

int sock_close(inode *ino, file *) {
  sock_release(SOCKET_I(ino));
  return 0;
}

// Adds or removes the file on the signal list, then makes SOCK_FASYNC mirror whether the list has
// entries. Both happen under the socket lock so the flag and the list cannot drift apart. A
// positive result from fasync_helper is turned into 0.
int sock_fasync(int fd, file *filp, int on) {
  auto *sock = static_cast<socket *>(filp->private_data);
  struct sock *sk = sock->sk;
  // Without a sock there is neither a lock to take nor a flag to keep.
  if (!sk) return -EINVAL;
  lock_sock(sk);
  socket_wait *wq = sock->wq;
  int err = fasync_helper(fd, filp, on, &wq->fasync_list);
  if (!wq->fasync_list)
    sock_reset_flag(sk, SOCK_FASYNC);
  else
    sock_set_flag(sk, SOCK_FASYNC);
  release_sock(sk);
  return err < 0 ? err : 0;
}

ssize_t sock_sendpage(file *f, page *pg, int offset, size_t size, loff_t *, int more) {
  auto *sock = static_cast<socket *>(f->private_data);
  int flags = (f->f_flags & O_NONBLOCK) ? (int)MSG_DONTWAIT : 0;
  // The caller's value is merged in as message flag bits, beside the non-blocking bit derived from
  // the file.
  flags |= more;
  return kernel_sendpage(sock, pg, offset, size, flags);
}

ssize_t sock_splice_read(file *f, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags) {
  auto *sock = static_cast<socket *>(f->private_data);
  if (!sock->ops->splice_read) return -EINVAL;
  return sock->ops->splice_read(sock, ppos, pipe, len, flags);
}

// A hook that another subsystem installs, called under its mutex; the
// module that provides it is asked for first.
template <typename Call>
long call_hook(mutex *m, bool present, const char *modname, Call call) {
  // The module is requested before the mutex is taken, because a module that installs its hook
  // while loading goes through brioctl_set or a sibling, which takes the same mutex. The caller's
  // `present` is just a hint; the callable tests the hook again under the lock, since it may have
  // changed.
  if (!present) (void)request_module("%s", modname);
  mutex_lock(m);
  long err = call();
  mutex_unlock(m);
  return err;
}

// Sorts commands into four groups: two number ranges that go straight to the device layer, owner
// get and set handled here, commands passed to installed hooks, and the rest, which the family
// sees first. The namespace used is init_net throughout.
long sock_ioctl(file *f, unsigned int cmd, unsigned long arg) {
  auto *sock = static_cast<socket *>(f->private_data);
  net_namespace *net = &init_net;
  u32 uarg = (u32)arg;
  if ((cmd >= 0x89f0 && cmd <= 0x89ff) || (cmd >= 0x8b00 && cmd <= 0x8bff))
    return netdev_ioctl(net, cmd, uarg);
  switch (cmd) {
    case 0x8004667c:
    case 0x80047308: {
      s32 pid;
      if (copy_from_user(&pid, uarg, 4)) return -EFAULT;
      // The 32-bit value is widened as a signed number, so a negative argument, which names a
      // process group, keeps its sign.
      return f_setown(f, (unsigned long)(long)pid, 1);
    }
    case 0x4004667b:
    case 0x40047309: {
      s32 pid = file_get_owner(f);
      return copy_to_user(uarg, &pid, 4) ? -EFAULT : 0;
    }
    case 0x8940:
    case 0x8941:
    case 0x89a0:
    case 0x89a1:
      // With no hook installed even after the module request, the result is -ENOPKG.
      return call_hook(&br_ioctl_mutex, br_ioctl_hook, "bridge",
                       [&]() -> long { return br_ioctl_hook ? br_ioctl_hook(net, cmd, uarg) : -ENOPKG; });
    case 0x8982:
    case 0x8983:
      return call_hook(&vlan_ioctl_mutex, vlan_ioctl_hook, "8021q",
                       [&]() -> long { return vlan_ioctl_hook ? vlan_ioctl_hook(net, uarg) : -ENOPKG; });
    case 0x8980:
    case 0x8981:
      return call_hook(&dlci_ioctl_mutex, dlci_ioctl_hook, "dlci",
                       [&]() -> long { return dlci_ioctl_hook ? dlci_ioctl_hook(cmd, uarg) : -ENOPKG; });
  }
  int err = sock->ops->ioctl(sock, cmd, arg);
  // -ENOIOCTLCMD means the family does not know the command, so the device layer gets a try. Other
  // errors from the family are final.
  if (err == -ENOIOCTLCMD) err = netdev_ioctl(net, cmd, uarg);
  return err;
}

// --- helpers -----------------------------------------------------------------

bool family_get(const sock_family *pf) { return net_module_get(pf->owner); }

// Accepts a type with nothing beyond the type bits and the two creation flags; SOCK_STREAM |
// SOCK_NONBLOCK passes, while a stray higher bit makes the calling system call return -EINVAL.
int sock_type_flags_ok(int type) { return !(type & ~(SOCK_TYPE_MASK | SOCK_NONBLOCK | SOCK_CLOEXEC)); }

}  // namespace

// The address of this table also identifies a socket file: sock_from_file compares f_op against
// it, so a socket file must not be given another table.
const file_operations socket_file_ops = {
    .llseek = no_llseek,
    .read_iter = sock_read_iter,
    .write_iter = sock_write_iter,
    .poll = sock_poll,
    .unlocked_ioctl = sock_ioctl,
    .mmap = sock_mmap,
    .release = sock_close,
    .fasync = sock_fasync,
    .sendpage = sock_sendpage,
    .splice_write = generic_splice_sendpage,
    .splice_read = sock_splice_read,
};

// Raised in sock_alloc and lowered in sock_release. The updates are atomic but relaxed, so the
// value serves as a statistic and orders nothing else.
int sockets_in_use;

// --- families ----------------------------------------------------------------

int sock_register(const sock_family *ops) {
  if (ops->family >= NPROTO) {
    pr_crit("protocol %d >= NPROTO(%d)\n", ops->family, NPROTO);
    return -ENOBUFS;
  }
  int err;
  {
    bh_guard g;
    // A family number has one owner at a time. A second registration gets -EEXIST and leaves the
    // first in place.
    if (net_families[ops->family]) {
      err = -EEXIST;
    } else {
      // Publishes the pointer with release ordering, so a reader that sees it also sees the
      // completed structure. The structure is not copied and must stay valid until sock_unregister
      // returns.
      rcu_assign_pointer(net_families[ops->family], ops);
      err = 0;
    }
  }
  pr_info("NET: Registered protocol family %d\n", ops->family);
  return err;
}

void sock_unregister(int family) {
  if (family < 0 || family >= NPROTO) return;
  {
    bh_guard g;
    rcu_assign_pointer(net_families[family], nullptr);
  }
  // Waits for readers that may have loaded the old pointer. By then __sock_create has either taken
  // a module reference or given up, so the caller may let the structure go.
  synchronize_rcu();
  pr_info("NET: Unregistered protocol family %d\n", family);
}

// --- creation and release ----------------------------------------------------

socket *sock_alloc() {
  inode *ino = new_inode_unlisted(sock_mnt->mnt_sb);
  if (!ino) return nullptr;
  socket *sock = SOCKET_I(ino);
  // This number shows up in the "socket:[...]" name, so it is assigned before a file can exist.
  ino->i_ino = get_next_ino();
  ino->i_mode = S_IFSOCK | S_IRWXUGO;
  // Ownership follows the filesystem ids of the creating task.
  ino->i_uid = current_cred()->fsuid;
  ino->i_gid = current_cred()->fsgid;
  ino->i_op = &sockfs_inode_ops;
  __atomic_fetch_add(&sockets_in_use, 1, __ATOMIC_RELAXED);
  return sock;
}

// Detaches the family, then gives up the inode if no file owns it. It serves both error paths,
// where no file was made, and sock_close, where one was.
void sock_release(socket *sock) {
  if (sock->ops) {
    // Saved first because ops is cleared below. The module reference is dropped last, since the
    // release code and the ops table may live in that module.
    module *owner = sock->ops->owner;
    sock->ops->release(sock);
    sock->ops = nullptr;
    net_module_put(owner);
  }
  if (sock->wq->fasync_list) pr_err("%s: fasync list not empty!\n", "sock_release");
  __atomic_fetch_sub(&sockets_in_use, 1, __ATOMIC_RELAXED);
  // With no file, the inode reference from sock_alloc is still held here and iput frees the socket
  // with it. With a file, the dentry holds that reference and the file layer drops it after
  // sock_close, so an iput here would be one too many.
  if (!sock->filp) {
    iput(SOCK_INODE(sock));
    return;
  }
  sock->filp = nullptr;
}

// Makes a bare socket with just its type set and no ops, for a caller such as kernel_accept that
// attaches a family itself. The family and protocol arguments are ignored.
int sock_create_lite(int, int type, int, socket **res) {
  socket *sock = sock_alloc();
  if (!sock) {
    *res = nullptr;
    return -ENOMEM;
  }
  sock->type = (short)type;
  *res = sock;
  return 0;
}

// Allocates the socket, finds and pins the family, then lets its create set ops and sk. On success
// the socket holds one reference on the module that owns its ops, which sock_release drops. `*res`
// is written on success alone, so callers must not read it after an error.
int __sock_create(net_namespace *net, int family, int type, int protocol, socket **res, int kern) {
  static bool packet_warned;
  if (family < 0 || family >= NPROTO) return -EAFNOSUPPORT;
  if (type < 0 || type >= SOCK_MAX) return -EINVAL;
  if (family == AF_INET && type == SOCK_PACKET) {
    if (!packet_warned) {
      packet_warned = true;
      pr_info("%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->comm);
    }
    // The old way of asking for packet sockets is served by the packet family, with one log line
    // for the first use.
    family = AF_PACKET;
  }
  socket *sock = sock_alloc();
  if (!sock) {
    static ratelimit_window rs = RATELIMIT_WINDOW_INIT(500, 10);
    if (__ratelimit(&rs)) pr_warn("socket: no more sockets\n");
    return -ENFILE;
  }
  sock->type = (short)type;
  // Loading a module can sleep, so it is done outside the read section. For family 10 the name
  // asked for is "net-pf-10". The outcome is ignored because the lookup below decides.
  if (!rcu_access_pointer(net_families[family])) (void)request_module("net-pf-%d", family);

  const sock_family *pf;
  {
    rcu_read_guard g;
    pf = rcu_dereference(net_families[family]);
    // The reference has to be taken inside the read section; after it, sock_unregister could
    // complete and the module could go away. A module that can't be pinned counts as an absent
    // family.
    if (!pf || !family_get(pf)) pf = nullptr;
  }
  if (!pf) {
    sock_release(sock);
    return -EAFNOSUPPORT;
  }
  int err = pf->create(net, sock, protocol, kern);
  if (err < 0) {
    // Clearing ops keeps sock_release from calling into a family whose create failed, and from
    // dropping a module reference that was not yet taken.
    sock->ops = nullptr;
    net_module_put(pf->owner);
    sock_release(sock);
    return err;
  }
  // The ops may belong to a different module from the family entry, so their owner gets a
  // reference of its own. The family's reference was needed just for the create call and is
  // dropped below.
  if (!net_module_get(sock->ops->owner)) {
    sock->ops = nullptr;
    net_module_put(pf->owner);
    sock_release(sock);
    return -EAFNOSUPPORT;
  }
  net_module_put(pf->owner);
  *res = sock;
  return 0;
}

int sock_create(int family, int type, int protocol, socket **res) {
  return __sock_create(&init_net, family, type, protocol, res, 0);
}

int sock_create_kern(net_namespace *net, int family, int type, int protocol, socket **res) {
  return __sock_create(net, family, type, protocol, res, 1);
}

// Builds a pseudo dentry and a read-write file around the socket. On success the file owns the
// socket, and dropping the last file reference releases it. On error the caller still owns the
// socket and must release it.
file *sock_alloc_file(socket *sock, int flags, const char *dname) {
  // The default name is that of the protocol that created the sock, or empty if there is no sock.
  if (!dname) dname = sock->sk ? sock->sk->sk_prot_creator->name : "";
  hashed_name name = {(u32)strlen(dname), 0, (const unsigned char *)dname};
  path p;
  p.dentry = d_alloc_pseudo(sock_mnt->mnt_sb, &name);
  if (!p.dentry) return ERR_PTR(-ENOMEM);
  p.mnt = mntget(sock_mnt);
  // From here the dentry owns the inode reference that sock_alloc obtained.
  d_instantiate(p.dentry, SOCK_INODE(sock));
  file *f = alloc_file(&p, FMODE_READ | FMODE_WRITE, &socket_file_ops);
  if (IS_ERR(f)) {
    // The socket keeps its inode: the dentry lets go of it first.
    ihold(SOCK_INODE(sock));
    path_put(&p);
    return f;
  }
  // Setting filp moves ownership to the file; sock_release tests this field to decide who drops
  // the inode.
  sock->filp = f;
  // The SOCK_NONBLOCK bit is tested as O_NONBLOCK with no translation, so the two constants must
  // have the same value.
  f->f_flags = O_RDWR | (flags & O_NONBLOCK);
  f->private_data = sock;
  return f;
}

socket *sock_from_file(file *f, int *err) {
  if (f->f_op == &socket_file_ops) return static_cast<socket *>(f->private_data);
  *err = -ENOTSOCK;
  return nullptr;
}

// Returns with a counted file reference that the caller drops through sock->filp. On failure
// nothing is held and `*err` is -EBADF for an unused descriptor or -ENOTSOCK for another kind of
// file; on success `*err` is left untouched.
socket *sockfd_lookup(int fd, int *err) {
  file *f = fget((unsigned)fd);
  if (!f) {
    *err = -EBADF;
    return nullptr;
  }
  socket *sock = sock_from_file(f, err);
  if (!sock) fput(f);
  return sock;
}

// This kernel's descriptor table always hands out a counted reference, so
// the caller always drops one.
socket *sockfd_lookup_fast(int fd, int *err, int *fput_needed) {
  socket *sock = sockfd_lookup(fd, err);
  *fput_needed = sock != nullptr;
  return sock;
}

static inline void fput_light(file *f, int needed) {
  if (needed) fput(f);
}

// Sends SIGIO or SIGURG to the tasks on the signal list. It returns -1 when there is nobody to
// signal, and 0 otherwise, even if a flag suppressed the signal.
int sock_wake_async(socket_wait *wq, int how, int band) {
  if (!wq || !wq->fasync_list) return -1;
  switch (how) {
    case SOCK_WAKE_WAITD:
      // The flag marks a task that is already waiting for data in a call, so the signal is left
      // out.
      if (wq->flags & (1ul << SOCK_ASYNC_WAITDATA)) break;
      kill_fasync(&wq->fasync_list, SIGIO, band);
      break;
    case SOCK_WAKE_SPACE:
      // Tests and clears the flag in one atomic step, so of several wakers racing here just one
      // sends the signal for each time the flag was set.
      if (!(__atomic_fetch_and(&wq->flags, ~(1ul << SOCK_ASYNC_NOSPACE), __ATOMIC_RELAXED) &
            (1ul << SOCK_ASYNC_NOSPACE)))
        break;
      kill_fasync(&wq->fasync_list, SIGIO, band);
      break;
    case SOCK_WAKE_IO:
      kill_fasync(&wq->fasync_list, SIGIO, band);
      break;
    case SOCK_WAKE_URG:
      kill_fasync(&wq->fasync_list, SIGURG, band);
      break;
  }
  return 0;
}

// Copies at most MAX_SOCK_ADDR bytes, which is the size kaddr must have. Zero length succeeds
// without touching either buffer.
int sockaddr_from_user(u32 uaddr, int ulen, void *kaddr) {
  if (ulen < 0 || ulen > MAX_SOCK_ADDR) return -EINVAL;
  if (ulen == 0) return 0;
  return copy_from_user(kaddr, uaddr, (u32)ulen) ? -EFAULT : 0;
}

// The word at ulen is read as the size of the user's buffer and then overwritten with the
// address's full length. For a 16-byte address and a user size of 8, 8 bytes are copied and 16 is
// stored, which tells the caller the address was cut.
int sockaddr_to_user(void *kaddr, int klen, u32 uaddr, u32 ulen) {
  if (klen > MAX_SOCK_ADDR) klen = MAX_SOCK_ADDR;
  s32 len;
  if (copy_from_user(&len, ulen, 4)) return -EFAULT;
  if (len > klen) len = klen;
  if (len < 0) return -EINVAL;
  if (len && copy_to_user(uaddr, kaddr, (u32)len)) return -EFAULT;
  s32 full = klen;
  return copy_to_user(ulen, &full, 4) ? -EFAULT : 0;
}

// --- kernel API --------------------------------------------------------------

int kernel_bind(socket *sock, sockaddr *addr, int len) { return sock->ops->bind(sock, addr, len); }
int kernel_listen(socket *sock, int backlog) { return sock->ops->listen(sock, backlog); }

int kernel_accept(socket *sock, socket **newsock, int flags) {
  struct sock *sk = sock->sk;
  // The new socket has no ops yet, so if accept fails sock_release frees it without calling the
  // family.
  int err = sock_create_lite(sk->sk_family, sk->sk_type, sk->sk_protocol, newsock);
  if (err < 0) return err;
  err = sock->ops->accept(sock, *newsock, flags);
  if (err < 0) {
    sock_release(*newsock);
    *newsock = nullptr;
    return err;
  }
  (*newsock)->ops = sock->ops;
  (void)net_module_get((*newsock)->ops->owner);
  return 0;
}

int kernel_connect(socket *sock, sockaddr *addr, int len, int flags) {
  return sock->ops->connect(sock, addr, len, flags);
}
int kernel_getsockname(socket *sock, sockaddr *addr, int *len) { return sock->ops->getname(sock, addr, len, 0); }
int kernel_getpeername(socket *sock, sockaddr *addr, int *len) { return sock->ops->getname(sock, addr, len, 1); }
int kernel_sock_shutdown(socket *sock, int how) { return sock->ops->shutdown(sock, how); }

int kernel_sock_ioctl(socket *sock, int cmd, unsigned long arg) {
  // The family's handler uses the user-copy routines on arg. Raising the address limit for this
  // scope lets them accept a kernel pointer.
  addr_limit_guard g(KERNEL_ADDR_LIMIT);
  return sock->ops->ioctl(sock, (unsigned)cmd, arg);
}

int kernel_setsockopt(socket *sock, int level, int optname, char *optval, unsigned int optlen) {
  addr_limit_guard g(KERNEL_ADDR_LIMIT);
  u32 uval = (u32)(uintptr_t)optval;
  // Socket-level options are handled by common code and other levels by the family; the system
  // calls split them the same way.
  if (level == SOL_SOCKET) return sock_setsockopt(sock, level, optname, uval, optlen);
  return sock->ops->setsockopt(sock, level, optname, uval, optlen);
}

int kernel_getsockopt(socket *sock, int level, int optname, char *optval, int *optlen) {
  addr_limit_guard g(KERNEL_ADDR_LIMIT);
  u32 uval = (u32)(uintptr_t)optval, ulen = (u32)(uintptr_t)optlen;
  if (level == SOL_SOCKET) return sock_getsockopt(sock, level, optname, uval, ulen);
  return sock->ops->getsockopt(sock, level, optname, uval, ulen);
}

ssize_t kernel_sendpage(socket *sock, page *pg, int offset, size_t size, int flags) {
  // A family without sendpage falls back to sock_no_sendpage, so callers need not test for the
  // operation.
  if (sock->ops->sendpage) return sock->ops->sendpage(sock, pg, offset, size, flags);
  return sock_no_sendpage(sock, pg, offset, size, flags);
}

void brioctl_set(int (*hook)(net_namespace *, unsigned int, u32)) {
  // Since call_hook holds this mutex during the call, once the function returns no earlier hook is
  // still running, and a module may clear its hook and unload. A null hook uninstalls.
  mutex_lock(&br_ioctl_mutex);
  br_ioctl_hook = hook;
  mutex_unlock(&br_ioctl_mutex);
}
void vlan_ioctl_set(int (*hook)(net_namespace *, u32)) {
  mutex_lock(&vlan_ioctl_mutex);
  vlan_ioctl_hook = hook;
  mutex_unlock(&vlan_ioctl_mutex);
}
void dlci_ioctl_set(int (*hook)(unsigned int, u32)) {
  mutex_lock(&dlci_ioctl_mutex);
  dlci_ioctl_hook = hook;
  mutex_unlock(&dlci_ioctl_mutex);
}

// --- system calls ------------------------------------------------------------

long sys_socket(int family, int type, int protocol) {
  if (!sock_type_flags_ok(type)) return -EINVAL;
  int flags = type & ~SOCK_TYPE_MASK;
  type &= SOCK_TYPE_MASK;
  socket *sock;
  int err = sock_create(family, type, protocol, &sock);
  if (err < 0) return err;
  // The flags were split from the type argument and are used here as O_ flags, which relies on
  // SOCK_CLOEXEC and O_CLOEXEC sharing a value.
  int fd = get_unused_fd_flags((unsigned)flags & (O_CLOEXEC | O_NONBLOCK));
  if (fd < 0) {
    sock_release(sock);
    return fd;
  }
  file *f = sock_alloc_file(sock, flags, nullptr);
  if (IS_ERR(f)) {
    put_unused_fd((unsigned)fd);
    sock_release(sock);
    return PTR_ERR(f);
  }
  // Installed last, as the descriptor becomes visible to other threads here and nothing after this
  // point may fail.
  fd_install((unsigned)fd, f);
  return fd;
}

// Creates both sockets, joins them, reserves both descriptors, builds both files, reports the
// numbers and then installs. Each error path undoes exactly the steps that were done, and what
// releases a socket changes once it has a file.
long sys_socketpair(int family, int type, int protocol, u32 usockvec) {
  if (!sock_type_flags_ok(type)) return -EINVAL;
  int flags = type & ~SOCK_TYPE_MASK;
  type &= SOCK_TYPE_MASK;
  socket *sock1, *sock2;
  int err = sock_create(family, type, protocol, &sock1);
  if (err < 0) return err;
  err = sock_create(family, type, protocol, &sock2);
  if (err < 0) {
    sock_release(sock1);
    return err;
  }
  err = sock1->ops->socketpair(sock1, sock2);
  if (err < 0) {
    sock_release(sock2);
    sock_release(sock1);
    return err;
  }
  unsigned fdflags = (unsigned)flags & (O_CLOEXEC | O_NONBLOCK);
  int fd1 = get_unused_fd_flags(fdflags);
  if (fd1 < 0) {
    sock_release(sock2);
    sock_release(sock1);
    return fd1;
  }
  int fd2 = get_unused_fd_flags(fdflags);
  if (fd2 < 0) {
    put_unused_fd((unsigned)fd1);
    sock_release(sock2);
    sock_release(sock1);
    return fd2;
  }
  file *f1 = sock_alloc_file(sock1, flags, nullptr);
  if (IS_ERR(f1)) {
    err = (int)PTR_ERR(f1);
    put_unused_fd((unsigned)fd1);
    put_unused_fd((unsigned)fd2);
    sock_release(sock2);
    sock_release(sock1);
    return err;
  }
  file *f2 = sock_alloc_file(sock2, flags, nullptr);
  if (IS_ERR(f2)) {
    err = (int)PTR_ERR(f2);
    // f1 already owns sock1, so dropping the file releases that socket and a sock_release as well
    // would be a second one. sock2 has no file yet and is released directly.
    fput(f1);
    put_unused_fd((unsigned)fd1);
    put_unused_fd((unsigned)fd2);
    sock_release(sock2);
    return err;
  }
  s32 fds[2] = {fd1, fd2};
  // The numbers are written before either descriptor is installed, so a bad user address can still
  // be undone without closing descriptors that other threads could be using.
  if (copy_to_user(usockvec, fds, sizeof fds)) {
    fput(f1);
    fput(f2);
    put_unused_fd((unsigned)fd1);
    put_unused_fd((unsigned)fd2);
    return -EFAULT;
  }
  fd_install((unsigned)fd1, f1);
  fd_install((unsigned)fd2, f2);
  return 0;
}

long sys_bind(int fd, u32 umyaddr, int addrlen) {
  int err, fput_needed;
  socket *sock = sockfd_lookup_fast(fd, &err, &fput_needed);
  if (!sock) return err;
  alignas(8) u8 address[MAX_SOCK_ADDR];
  err = sockaddr_from_user(umyaddr, addrlen, address);
  if (err >= 0) err = sock->ops->bind(sock, (sockaddr *)address, addrlen);
  // The reference taken by the lookup keeps the file open across the family's call, so sock->filp
  // is still set here. The socket must not be touched afterwards.
  fput_light(sock->filp, fput_needed);
  return err;
}

long sys_listen(int fd, int backlog) {
  int err, fput_needed;
  socket *sock = sockfd_lookup_fast(fd, &err, &fput_needed);
  if (!sock) return err;
  unsigned somaxconn = (unsigned)sysctl_somaxconn_get();
  // Compared as unsigned, so a negative backlog also becomes the maximum: -1 turns into 4294967295
  // and is cut to somaxconn.
  if ((unsigned)backlog > somaxconn) backlog = (int)somaxconn;
  err = sock->ops->listen(sock, backlog);
  fput_light(sock->filp, fput_needed);
  return err;
}

// Prepares the new socket, descriptor and file before calling accept, so that lack of one of them
// is noticed before a connection is taken off the queue.
long sys_accept4(int fd, u32 upeer_sockaddr, u32 upeer_addrlen, int flags) {
  if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK)) return -EINVAL;
  int err, fput_needed;
  socket *sock = sockfd_lookup_fast(fd, &err, &fput_needed);
  if (!sock) return err;
  file *lfile = sock->filp;
  socket *newsock = sock_alloc();
  if (!newsock) {
    fput_light(lfile, fput_needed);
    return -ENFILE;
  }
  newsock->type = sock->type;
  // The new socket shares the listener's ops and needs its own module reference, which
  // sock_release gives back.
  newsock->ops = sock->ops;
  (void)net_module_get(newsock->ops->owner);
  int newfd = get_unused_fd_flags((unsigned)flags & (O_CLOEXEC | O_NONBLOCK));
  if (newfd < 0) {
    sock_release(newsock);
    fput_light(lfile, fput_needed);
    return newfd;
  }
  file *newfile = sock_alloc_file(newsock, flags, sock->sk ? sock->sk->sk_prot_creator->name : nullptr);
  if (IS_ERR(newfile)) {
    put_unused_fd((unsigned)newfd);
    sock_release(newsock);
    fput_light(lfile, fput_needed);
    return PTR_ERR(newfile);
  }
  // Whether accept waits depends on the listener's file flags. The flags argument affects just the
  // new descriptor and file.
  err = sock->ops->accept(sock, newsock, (int)lfile->f_flags);
  if (err < 0) goto out_fd;
  if (upeer_sockaddr) {
    alignas(8) u8 address[MAX_SOCK_ADDR];
    int len;
    if (newsock->ops->getname(newsock, (sockaddr *)address, &len, 2) < 0) {
      err = -ECONNABORTED;
      goto out_fd;
    }
    err = sockaddr_to_user(address, len, upeer_sockaddr, upeer_addrlen);
    if (err < 0) goto out_fd;
  }
  fd_install((unsigned)newfd, newfile);
  fput_light(lfile, fput_needed);
  return newfd;
out_fd:
  // The file owns newsock by now, so dropping it also closes a connection that was accepted but
  // could not be reported. The descriptor was not installed and is simply returned.
  fput(newfile);
  put_unused_fd((unsigned)newfd);
  fput_light(lfile, fput_needed);
  return err;
}

long sys_accept(int fd, u32 upeer_sockaddr, u32 upeer_addrlen) { return sys_accept4(fd, upeer_sockaddr, upeer_addrlen, 0); }

long sys_connect(int fd, u32 uservaddr, int addrlen) {
  int err, fput_needed;
  socket *sock = sockfd_lookup_fast(fd, &err, &fput_needed);
  if (!sock) return err;
  alignas(8) u8 address[MAX_SOCK_ADDR];
  err = sockaddr_from_user(uservaddr, addrlen, address);
  // The file's flags go along so that the family can see O_NONBLOCK.
  if (err >= 0) err = sock->ops->connect(sock, (sockaddr *)address, addrlen, (int)sock->filp->f_flags);
  fput_light(sock->filp, fput_needed);
  return err;
}

namespace {
// Shared by the two name calls; peer is 0 for the local address and 1 for the remote one. The
// address is built in a kernel buffer and copied out if the family returns 0.
long getname_call(int fd, u32 usockaddr, u32 usockaddr_len, int peer) {
  int err, fput_needed;
  socket *sock = sockfd_lookup_fast(fd, &err, &fput_needed);
  if (!sock) return err;
  alignas(8) u8 address[MAX_SOCK_ADDR];
  int len = 0;
  err = sock->ops->getname(sock, (sockaddr *)address, &len, peer);
  if (!err) err = sockaddr_to_user(address, len, usockaddr, usockaddr_len);
  fput_light(sock->filp, fput_needed);
  return err;
}
}  // namespace

long sys_getsockname(int fd, u32 usockaddr, u32 usockaddr_len) { return getname_call(fd, usockaddr, usockaddr_len, 0); }
long sys_getpeername(int fd, u32 usockaddr, u32 usockaddr_len) { return getname_call(fd, usockaddr, usockaddr_len, 1); }

long sys_setsockopt(int fd, int level, int optname, u32 optval, int optlen) {
  // Checked while still signed, because the handlers take an unsigned length and a negative one
  // would turn into a huge size.
  if (optlen < 0) return -EINVAL;
  int err, fput_needed;
  socket *sock = sockfd_lookup_fast(fd, &err, &fput_needed);
  if (!sock) return err;
  if (level == SOL_SOCKET)
    err = sock_setsockopt(sock, level, optname, optval, (unsigned)optlen);
  else
    err = sock->ops->setsockopt(sock, level, optname, optval, (unsigned)optlen);
  fput_light(sock->filp, fput_needed);
  return err;
}

long sys_getsockopt(int fd, int level, int optname, u32 optval, u32 optlen) {
  int err, fput_needed;
  socket *sock = sockfd_lookup_fast(fd, &err, &fput_needed);
  if (!sock) return err;
  if (level == SOL_SOCKET)
    err = sock_getsockopt(sock, level, optname, optval, optlen);
  else
    err = sock->ops->getsockopt(sock, level, optname, optval, optlen);
  fput_light(sock->filp, fput_needed);
  return err;
}

long sys_shutdown(int fd, int how) {
  int err, fput_needed;
  socket *sock = sockfd_lookup_fast(fd, &err, &fput_needed);
  if (!sock) return err;
  err = sock->ops->shutdown(sock, how);
  fput_light(sock->filp, fput_needed);
  return err;
}

// Multiplexes the socket calls through one entry point: the arguments sit in a user array of
// 32-bit words and are cast to the types of the chosen call.
long sys_socketcall(int call, u32 args) {
  // Number of argument words by call number, with slot 0 unused. An entry must cover the words its
  // case below reads and may not exceed the 6 that `a` holds.
  static constexpr u8 nargs[21] = {0, 3, 3, 3, 2, 3, 3, 3, 4, 4, 4, 6, 6, 2, 5, 5, 3, 3, 4, 5, 4};
  if (call < 1 || call > 20) return -EINVAL;
  u32 a[6];
  // Copies as much as the call needs: 2 words, or 8 bytes, for call 4, and 24 bytes for call 11.
  // The remaining words of `a` stay uninitialized.
  if (copy_from_user(a, args, nargs[call] * 4u)) return -EFAULT;
  switch (call) {
    case 1: return sys_socket((int)a[0], (int)a[1], (int)a[2]);
    case 2: return sys_bind((int)a[0], a[1], (int)a[2]);
    case 3: return sys_connect((int)a[0], a[1], (int)a[2]);
    case 4: return sys_listen((int)a[0], (int)a[1]);
    case 5: return sys_accept4((int)a[0], a[1], a[2], 0);
    case 6: return sys_getsockname((int)a[0], a[1], a[2]);
    case 7: return sys_getpeername((int)a[0], a[1], a[2]);
    case 8: return sys_socketpair((int)a[0], (int)a[1], (int)a[2], a[3]);
    case 9: return sys_send((int)a[0], a[1], a[2], a[3]);
    case 10: return sys_recv((int)a[0], a[1], a[2], a[3]);
    case 11: return sys_sendto((int)a[0], a[1], a[2], a[3], a[4], (int)a[5]);
    case 12: return sys_recvfrom((int)a[0], a[1], a[2], a[3], a[4], a[5]);
    case 13: return sys_shutdown((int)a[0], (int)a[1]);
    case 14: return sys_setsockopt((int)a[0], (int)a[1], (int)a[2], a[3], (int)a[4]);
    case 15: return sys_getsockopt((int)a[0], (int)a[1], (int)a[2], a[3], a[4]);
    case 16: return sys_sendmsg((int)a[0], a[1], a[2]);
    case 17: return sys_recvmsg((int)a[0], a[1], a[2]);
    case 18: return sys_accept4((int)a[0], a[1], a[2], (int)a[3]);
    case 19: return sys_recvmmsg((int)a[0], a[1], a[2], a[3], a[4]);
    default: return sys_sendmmsg((int)a[0], a[1], a[2], a[3]);
  }
}

// --- start-up ----------------------------------------------------------------

namespace {
// Order matters: the inode cache has to exist before sockfs is mounted, since sock_alloc_inode
// draws from it, and the mount has to exist before sock_alloc is used.
int __init sock_init() {
  int err = net_sysctl_init();
  if (err) return err;
  skb_init();
  sock_inode_cachep = kmem_cache_create("sock_inode_cache", sizeof(socket), 0,
                                        SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT, init_once);
  if (!sock_inode_cachep) return -ENOMEM;
  err = register_filesystem(&sock_fs_type);
  if (err) return err;
  sock_mnt = kern_mount(&sock_fs_type);
  if (IS_ERR(sock_mnt)) {
    err = (int)PTR_ERR(sock_mnt);
    (void)unregister_filesystem(&sock_fs_type);
    return err;
  }
  // The packet classifier is set up if netfilter starts. Failure of either does not fail socket
  // start-up.
  if (netfilter_init() == 0) (void)ptp_classifier_init();
  return 0;
}
core_initcall(sock_init);
}  // namespace
