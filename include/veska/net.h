// The socket layer: the file-system side of a socket (`socket`, one object
// with its sockfs inode), the address-family table and the family
// operations, the kernel message record, and the socket system calls.
#pragma once
#include <veska/fs.h>
#include <veska/rcupdate.h>
#include <veska/types.h>
#include <veska/uio.h>
#include <veska/wait.h>

// Joins the file-descriptor view of a socket to the protocol family that implements it. A family
// registers a `sock_family`, whose create hook is given a `socket`; operations then go through the
// `ops` table the socket points to. Payload travels in a `sock_msg`, which sock_sendmsg and
// sock_recvmsg pass straight to the family. The system calls and user records name user memory by
// 32-bit addresses, while the kernel_* calls take kernel pointers for addresses, options and data.
struct sock;
struct socket;
struct net_namespace;
struct module;
struct page;
struct poll_table;
struct vm_area_struct;
struct fasync_struct;

// PF_TEST (40) is the highest number that fits, so a family above it needs this raised too.
constexpr int NPROTO = 41;  // families 0..40
constexpr int SOCK_MAX = 11;

constexpr int AF_UNSPEC = 0, AF_UNIX = 1, AF_INET = 2, AF_INET6 = 10, AF_NETLINK = 16, AF_PACKET = 17;
constexpr int PF_TEST = 40;  // the self-test family
// The MIPS numbering: datagram is 1 and stream 2, the reverse of most other Linux platforms.
constexpr int SOCK_DGRAM = 1, SOCK_STREAM = 2, SOCK_RAW = 3, SOCK_RDM = 4, SOCK_SEQPACKET = 5, SOCK_PACKET = 10;
// Separates the type from the flags that share its argument: 0x80082 & 0xf gives 2 (SOCK_STREAM),
// leaving SOCK_NONBLOCK (0x80) and SOCK_CLOEXEC (0x80000).
constexpr int SOCK_TYPE_MASK = 0xf;
constexpr int SOCK_NONBLOCK = 0x80, SOCK_CLOEXEC = 0x80000;
constexpr int SOL_SOCKET = 0xffff;

constexpr int SS_FREE = 0, SS_UNCONNECTED = 1, SS_CONNECTING = 2, SS_CONNECTED = 3, SS_DISCONNECTING = 4;

// `socket` flags word.
constexpr int SOCK_ASYNC_NOSPACE = 0, SOCK_ASYNC_WAITDATA = 1, SOCK_NOSPACE = 2, SOCK_PASSCRED = 3,
              SOCK_PASSSEC = 4;

// Message flags on this processor.
constexpr u32 MSG_OOB = 0x1, MSG_PEEK = 0x2, MSG_DONTROUTE = 0x4, MSG_CTRUNC = 0x8, MSG_TRUNC = 0x20,
              MSG_DONTWAIT = 0x40, MSG_EOR = 0x80, MSG_WAITALL = 0x100, MSG_NOSIGNAL = 0x4000,
              MSG_MORE = 0x8000, MSG_ERRQUEUE = 0x2000, MSG_WAITFORONE = 0x10000,
              MSG_CMSG_CLOEXEC = 0x40000000;

// Wake kinds of `sock_wake_async`.
constexpr int SOCK_WAKE_IO = 0, SOCK_WAKE_WAITD = 1, SOCK_WAKE_SPACE = 2, SOCK_WAKE_URG = 3;

// A plain `sockaddr` has only 16 bytes, so storage for an arbitrary family's address is sized by
// this instead.
constexpr int MAX_SOCK_ADDR = 128;

struct sockaddr;  // with the device definitions

// The wait record: sleepers, the asynchronous-notification list, async
// flags (bit 0 a writer waits for space, bit 1 a reader waits for data).
struct socket_wait {
  waitqueue_head wait;
  fasync_struct *fasync_list;
  unsigned long flags;
  deferred_callback rcu;
};

struct sock_msg;
struct sock_family_ops;

struct socket {
  int state;
  short type;
  // The SOCK_ASYNC_NOSPACE to SOCK_PASSSEC constants are bit numbers, not masks: SOCK_PASSCRED (3)
  // is the bit 1 << 3 = 0x8.
  unsigned long flags;
  socket_wait *wq;
  file *filp;  // the open file; null until made and after it is closed
  sock *sk;
  // Must be set before the first send or receive: sock_sendmsg and sock_recvmsg follow it without
  // a null check.
  const sock_family_ops *ops;
  inode vfs_inode;  // converted to and from the socket by a fixed displacement
};

// Subtracts the offset of `vfs_inode`, with no check. It is valid only for an inode embedded in a
// `socket`; for another inode, or null, the result is a meaningless pointer.
static inline socket *SOCKET_I(inode *ino) { return container_of(ino, socket, vfs_inode); }
static inline inode *SOCK_INODE(socket *s) { return &s->vfs_inode; }

struct sock_family {
  int family;
  int (*create)(net_namespace *net, socket *so, int protocol, int kern);
  module *owner;
};

struct sock_family_ops {
  int family;
  module *owner;
  int (*release)(socket *so);
  int (*bind)(socket *so, sockaddr *addr, int len);
  int (*connect)(socket *so, sockaddr *addr, int len, int flags);
  int (*socketpair)(socket *a, socket *b);
  // The family fills in a socket the caller already made, unlike kernel_accept, which hands a new
  // one back through its double pointer.
  int (*accept)(socket *so, socket *newsock, int flags);
  int (*getname)(socket *so, sockaddr *addr, int *len, int peer);
  unsigned int (*poll)(file *f, socket *so, poll_table *wait);
  int (*ioctl)(socket *so, unsigned int cmd, unsigned long arg);
  int (*listen)(socket *so, int backlog);
  int (*shutdown)(socket *so, int how);
  // `optval` is a user address here, not the kernel pointer kernel_setsockopt takes. The length is
  // unsigned while sys_setsockopt receives it signed, so a negative one must be refused before the
  // conversion: -1 would become 4294967295.
  int (*setsockopt)(socket *so, int level, int optname, u32 optval, unsigned int optlen);
  int (*getsockopt)(socket *so, int level, int optname, u32 optval, u32 optlen);
  int (*sendmsg)(socket *so, sock_msg *m, size_t len);
  int (*recvmsg)(socket *so, sock_msg *m, size_t len, int flags);
  int (*mmap)(file *f, socket *so, vm_area_struct *vma);
  ssize_t (*sendpage)(socket *so, page *pg, int offset, size_t size, int flags);
  ssize_t (*splice_read)(socket *so, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags);
  // The one operation that takes the `sock` itself rather than the `socket` or its file.
  int (*set_peek_off)(sock *sk, int val);
};

// The kernel message record. On send the control area is a kernel buffer
// (`msg_control`); on receive it is the user's (`msg_control_user`),
// advanced as control messages are written.
struct sock_msg {
  void *msg_name;
  int msg_namelen;
  // On send, the bytes left in this iterator are the message length, so it must be set up first:
  // segments of 100 and 28 bytes make sock_sendmsg pass 128.
  iov_iter msg_iter;
  void *msg_control;
  u32 msg_control_user;
  // Tells which of the two control fields is in use, since a user address must not be followed as
  // a kernel pointer.
  bool msg_control_is_user;
  size_t msg_controllen;
  unsigned int msg_flags;
  void *msg_iocb;
};

// User layouts (o32).
struct user_msghdr {
  u32 msg_name;
  s32 msg_namelen;
  u32 msg_iov;
  u32 msg_iovlen;
  u32 msg_control;
  u32 msg_controllen;
  s32 msg_flags;
};
// Seven four-byte fields without padding; the layout is user ABI, so no field may be added,
// widened or moved.
static_assert(sizeof(user_msghdr) == 28);
struct mmsghdr {
  user_msghdr msg_hdr;
  u32 msg_len;
};
// This size is the stride of the user's array: record i starts 32 * i bytes in, and its `msg_len`
// lies 28 bytes further.
static_assert(sizeof(mmsghdr) == 32);

struct cmsghdr {
  u32 cmsg_len;
  s32 cmsg_level;
  s32 cmsg_type;
};
static_assert(sizeof(cmsghdr) == 12);
// Wraps to 0 for lengths above 0xfffffffc, so a length from outside needs a bound before it gets
// here.
static constexpr u32 CMSG_ALIGN(u32 len) { return (len + 3) & ~3u; }
static constexpr u32 CMSG_LEN(u32 len) { return 12 + len; }
// The distance to the next header, padding included, where CMSG_LEN is the unpadded value for
// `cmsg_len`. A 5-byte payload has length 12 + 5 = 17 but takes 12 + 8 = 20 bytes.
static constexpr u32 CMSG_SPACE(u32 len) { return 12 + CMSG_ALIGN(len); }
constexpr int SCM_RIGHTS = 1, SCM_CREDENTIALS = 2;

struct ucred {
  s32 pid;
  u32 uid;
  u32 gid;
};
// As the payload of an SCM_CREDENTIALS message this gives a `cmsg_len` of 12 + 12 = 24.
static_assert(sizeof(ucred) == 12);

extern const file_operations socket_file_ops;

[[nodiscard]] int sock_register(const sock_family *fam);
void sock_unregister(int family);
[[nodiscard]] int __sock_create(net_namespace *net, int family, int type, int protocol, socket **res, int kern);
[[nodiscard]] int sock_create(int family, int type, int protocol, socket **res);
[[nodiscard]] int sock_create_kern(net_namespace *net, int family, int type, int protocol, socket **res);
[[nodiscard]] int sock_create_lite(int family, int type, int protocol, socket **res);
socket *sock_alloc();
void sock_release(socket *so);
file *sock_alloc_file(socket *so, int flags, const char *dname);
socket *sock_from_file(file *f, int *err);
socket *sockfd_lookup(int fd, int *err);
// `fput_needed` tells the caller whether it has a file reference to drop when done.
socket *sockfd_lookup_fast(int fd, int *err, int *fput_needed);
int sock_wake_async(socket_wait *wq, int how, int band);
// No size is passed for `kaddr`, so the buffer must have room for `len` bytes.
[[nodiscard]] int sockaddr_from_user(u32 uaddr, int len, void *kaddr);
[[nodiscard]] int sockaddr_to_user(void *kaddr, int klen, u32 uaddr, u32 ulen);
extern int sockets_in_use;

// Kernel API on kernel sockets.
int kernel_bind(socket *so, sockaddr *addr, int len);
int kernel_listen(socket *so, int backlog);
int kernel_accept(socket *so, socket **newsock, int flags);
int kernel_connect(socket *so, sockaddr *addr, int len, int flags);
int kernel_getsockname(socket *so, sockaddr *addr, int *len);
int kernel_getpeername(socket *so, sockaddr *addr, int *len);
int kernel_sock_shutdown(socket *so, int how);
int kernel_sock_ioctl(socket *so, int cmd, unsigned long arg);
int kernel_setsockopt(socket *so, int level, int optname, char *optval, unsigned int optlen);
int kernel_getsockopt(socket *so, int level, int optname, char *optval, int *optlen);
ssize_t kernel_sendpage(socket *so, page *pg, int offset, size_t size, int flags);
// The two entries through which every send and receive reaches a family.
static inline int sock_sendmsg(socket *so, sock_msg *m) { return so->ops->sendmsg(so, m, iov_iter_count(&m->msg_iter)); }
// The caller states the size here, whereas sock_sendmsg derives it from the iterator; both return
// the family's result unchanged.
static inline int sock_recvmsg(socket *so, sock_msg *m, size_t size, int flags) {
  return so->ops->recvmsg(so, m, size, flags);
}
int kernel_sendmsg(socket *so, sock_msg *m, kvec *vec, size_t num, size_t size);
int kernel_recvmsg(socket *so, sock_msg *m, kvec *vec, size_t num, size_t size, int flags);

// The three hooks differ in what they are told: this one gets namespace and command, the VLAN one
// no command, the DLCI one no namespace.
void brioctl_set(int (*hook)(net_namespace *, unsigned int, u32));
void vlan_ioctl_set(int (*hook)(net_namespace *, u32));
void dlci_ioctl_set(int (*hook)(unsigned int, u32));

// Control messages (the receive side writes to user memory).
[[nodiscard]] int put_cmsg(sock_msg *m, int level, int type, int len, const void *data);

extern "C" {
// C linkage keeps these names unmangled, so that code outside C++ can refer to them.
long sys_socket(int family, int type, int protocol);
long sys_socketpair(int family, int type, int protocol, u32 usockvec);
long sys_bind(int fd, u32 umyaddr, int addrlen);
long sys_listen(int fd, int backlog);
// Where an address is returned, the length argument is itself a user address, read as the buffer
// size and written back; bind and connect take the length by value.
long sys_accept(int fd, u32 upeer_sockaddr, u32 upeer_addrlen);
long sys_accept4(int fd, u32 upeer_sockaddr, u32 upeer_addrlen, int flags);
long sys_connect(int fd, u32 uservaddr, int addrlen);
long sys_getsockname(int fd, u32 usockaddr, u32 usockaddr_len);
long sys_getpeername(int fd, u32 usockaddr, u32 usockaddr_len);
long sys_setsockopt(int fd, int level, int optname, u32 optval, int optlen);
long sys_getsockopt(int fd, int level, int optname, u32 optval, u32 optlen);
long sys_shutdown(int fd, int how);
// One entry for many calls: `call` selects the operation and `args` is the user address of its
// argument array.
long sys_socketcall(int call, u32 args);
long sys_send(int fd, u32 buff, size_t len, unsigned int flags);
long sys_sendto(int fd, u32 buff, size_t len, unsigned int flags, u32 addr, int addr_len);
long sys_recv(int fd, u32 ubuf, size_t size, unsigned int flags);
long sys_recvfrom(int fd, u32 ubuf, size_t size, unsigned int flags, u32 addr, u32 addr_len);
long sys_sendmsg(int fd, u32 msg, unsigned int flags);
long sys_recvmsg(int fd, u32 msg, unsigned int flags);
// `vlen` counts 32-byte `mmsghdr` records, not bytes.
long sys_sendmmsg(int fd, u32 mmsg, unsigned int vlen, unsigned int flags);
long sys_recvmmsg(int fd, u32 mmsg, unsigned int vlen, unsigned int flags, u32 timeout);
}
