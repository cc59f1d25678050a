// Sockets: families, types with their creation flags, the socket option
// level and options, protocols, message flags and shutdown directions, as
// the MIPS interface numbers them.
#pragma once

constexpr int AF_UNSPEC = 0, AF_UNIX = 1, AF_INET = 2, AF_INET6 = 10, AF_NETLINK = 16, AF_PACKET = 17;

constexpr int SOCK_DGRAM = 1, SOCK_STREAM = 2, SOCK_RAW = 3, SOCK_RDM = 4, SOCK_SEQPACKET = 5;
constexpr int SOCK_NONBLOCK = 0x80, SOCK_CLOEXEC = 0x80000;

constexpr int SOL_SOCKET = 0xffff;
constexpr int SO_DEBUG = 0x1, SO_REUSEADDR = 0x4, SO_KEEPALIVE = 0x8, SO_DONTROUTE = 0x10,
              SO_BROADCAST = 0x20, SO_LINGER = 0x80, SO_OOBINLINE = 0x100, SO_REUSEPORT = 0x200,
              SO_SNDBUF = 0x1001, SO_RCVBUF = 0x1002, SO_SNDLOWAT = 0x1003, SO_RCVLOWAT = 0x1004,
              SO_SNDTIMEO = 0x1005, SO_RCVTIMEO = 0x1006, SO_ERROR = 0x1007, SO_TYPE = 0x1008;

constexpr int IPPROTO_IP = 0, IPPROTO_ICMP = 1, IPPROTO_TCP = 6, IPPROTO_UDP = 17, IPPROTO_IPV6 = 41,
              IPPROTO_ICMPV6 = 58, IPPROTO_UDPLITE = 136, IPPROTO_RAW = 255;

constexpr int MSG_OOB = 0x1, MSG_PEEK = 0x2, MSG_DONTROUTE = 0x4, MSG_TRUNC = 0x20, MSG_DONTWAIT = 0x40,
              MSG_WAITALL = 0x100, MSG_NOSIGNAL = 0x4000;

constexpr int SHUT_RD = 0, SHUT_WR = 1, SHUT_RDWR = 2;

// The message and address records, the netlink header and the socket calls.
#include <vu/syscall.h>

constexpr int SOL_NETLINK = 270;
constexpr int NETLINK_ROUTE = 0, NETLINK_USERSOCK = 2, NETLINK_KOBJECT_UEVENT = 15, NETLINK_GENERIC = 16;
constexpr int NETLINK_ADD_MEMBERSHIP = 1, NETLINK_DROP_MEMBERSHIP = 2, NETLINK_PKTINFO = 3,
              NETLINK_BROADCAST_ERROR = 4, NETLINK_NO_ENOBUFS = 5, NETLINK_LIST_MEMBERSHIPS = 9,
              NETLINK_CAP_ACK = 10;
constexpr int SO_PRIORITY = 0xc, SO_PASSCRED = 0x11, SO_PEERCRED = 0x12, SO_RCVBUFFORCE = 0x21, SO_ACCEPTCONN = 0x1009,
              SO_PROTOCOL = 0x1028, SO_DOMAIN = 0x1029;
constexpr int SCM_RIGHTS = 1, SCM_CREDENTIALS = 2;
constexpr int MSG_CTRUNC = 0x8, MSG_WAITFORONE = 0x10000;

struct vu_iovec {
  void *base;
  unsigned len;
};
struct vu_msghdr {
  void *name;
  int namelen;
  vu_iovec *iov;
  unsigned iovlen;
  void *control;
  unsigned controllen;
  int flags;
};
static_assert(sizeof(vu_msghdr) == 28);
struct vu_mmsghdr {
  vu_msghdr hdr;
  unsigned len;
};
static_assert(sizeof(vu_mmsghdr) == 32);
struct vu_cmsghdr {
  unsigned len;
  int level;
  int type;
};
struct sockaddr_nl {
  unsigned short family;
  unsigned short pad;
  unsigned pid;
  unsigned groups;
};
static_assert(sizeof(sockaddr_nl) == 12);
struct nlmsghdr {
  unsigned len;
  unsigned short type;
  unsigned short flags;
  unsigned seq;
  unsigned pid;
};
static_assert(sizeof(nlmsghdr) == 16);
// Message flags and the control message types every netlink client uses.
constexpr unsigned short NLM_F_REQUEST = 1, NLM_F_MULTI = 2, NLM_F_ACK = 4, NLM_F_ECHO = 8, NLM_F_DUMP = 0x300,
                         NLM_F_REPLACE = 0x100, NLM_F_EXCL = 0x200, NLM_F_CREATE = 0x400, NLM_F_APPEND = 0x800;
constexpr unsigned short NLMSG_ERROR = 2, NLMSG_DONE = 3;
struct vu_ucred {
  int pid;
  unsigned uid, gid;
};
struct vu_timespec32 {
  int sec, nsec;
};

inline long sys_socket(int family, int type, int proto) { return vu_syscall(NR_socket, family, type, proto); }
inline long sys_bind(int fd, const void *addr, int len) { return vu_syscall(NR_bind, fd, (long)addr, len); }
inline long sys_connect(int fd, const void *addr, int len) { return vu_syscall(NR_connect, fd, (long)addr, len); }
inline long sys_getsockname(int fd, void *addr, int *len) {
  return vu_syscall(NR_getsockname, fd, (long)addr, (long)len);
}
inline long sys_getpeername(int fd, void *addr, int *len) {
  return vu_syscall(NR_getpeername, fd, (long)addr, (long)len);
}
inline long sys_sendto(int fd, const void *buf, unsigned len, int flags, const void *addr, int alen) {
  return vu_syscall(NR_sendto, fd, (long)buf, len, flags, (long)addr, alen);
}
inline long sys_recvfrom(int fd, void *buf, unsigned len, int flags, void *addr, int *alen) {
  return vu_syscall(NR_recvfrom, fd, (long)buf, len, flags, (long)addr, (long)alen);
}
inline long sys_send(int fd, const void *buf, unsigned len, int flags) {
  return vu_syscall(NR_send, fd, (long)buf, len, flags);
}
inline long sys_recv(int fd, void *buf, unsigned len, int flags) { return vu_syscall(NR_recv, fd, (long)buf, len, flags); }
inline long sys_sendmsg(int fd, const vu_msghdr *m, int flags) { return vu_syscall(NR_sendmsg, fd, (long)m, flags); }
inline long sys_recvmsg(int fd, vu_msghdr *m, int flags) { return vu_syscall(NR_recvmsg, fd, (long)m, flags); }
inline long sys_sendmmsg(int fd, vu_mmsghdr *m, unsigned n, int flags) {
  return vu_syscall(NR_sendmmsg, fd, (long)m, n, flags);
}
inline long sys_recvmmsg(int fd, vu_mmsghdr *m, unsigned n, int flags, vu_timespec32 *t) {
  return vu_syscall(NR_recvmmsg, fd, (long)m, n, flags, (long)t);
}
inline long sys_setsockopt(int fd, int level, int name, const void *val, int len) {
  return vu_syscall(NR_setsockopt, fd, level, name, (long)val, len);
}
inline long sys_getsockopt(int fd, int level, int name, void *val, int *len) {
  return vu_syscall(NR_getsockopt, fd, level, name, (long)val, (long)len);
}
inline long sys_socketpair(int family, int type, int proto, int *fds) {
  return vu_syscall(NR_socketpair, family, type, proto, (long)fds);
}
inline long sys_listen(int fd, int backlog) { return vu_syscall(NR_listen, fd, backlog); }
inline long sys_accept4(int fd, void *addr, int *len, int flags) {
  return vu_syscall(NR_accept4, fd, (long)addr, (long)len, flags);
}
inline long sys_shutdown(int fd, int how) { return vu_syscall(NR_shutdown, fd, how); }
inline long sys_socketcall(int call, const long *args) { return vu_syscall(NR_socketcall, call, (long)args); }

// Local sockets: the family-1 address record, and building and reading the
// rights and credentials control messages.
constexpr int UNIX_PATH_MAX = 108;
struct sockaddr_un {
  unsigned short family;
  char path[UNIX_PATH_MAX];
};
static_assert(sizeof(sockaddr_un) == 110);
static_assert(sizeof(vu_ucred) == 12);  // SO_PEERCRED's record and SCM_CREDENTIALS' payload

// Fills `a` with a path name (or, with a leading '\0' in `name` of length
// `n`, an abstract one); the address length to pass.
int unix_addr(sockaddr_un *a, const char *name, int n);
int unix_path_addr(sockaddr_un *a, const char *path);
// Writes a control message into `buf` (room `space`); the bytes used, or 0
// when it does not fit. The second form appends after `used` bytes.
unsigned cmsg_put_rights(void *buf, unsigned space, const int *fds, int n);
unsigned cmsg_put_creds(void *buf, unsigned space, const vu_ucred *c);
// The first control message of (level, type) a received header holds, or null.
const vu_cmsghdr *cmsg_find(const vu_msghdr *m, int level, int type);
// The descriptors of the first rights message (at most max); their count.
int cmsg_get_rights(const vu_msghdr *m, int *fds, int max);
// The credentials of the first credentials message; false when none.
bool cmsg_get_creds(const vu_msghdr *m, vu_ucred *c);
