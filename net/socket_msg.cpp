// The message calls: send, receive and their vector and batch forms, the
// user message header's conversion into `sock_msg`.
#include <mips/thread_info.h>
#include <mips/uaccess.h>
#include <veska/errno.h>
#include <veska/fcntl.h>
#include <veska/file.h>
#include <veska/ktime.h>
#include <veska/net.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/timekeeping.h>
#include <veska/uio.h>

// Carries messages between callers and sock_sendmsg or sock_recvmsg, for kernel buffers and for
// user memory. The user paths import the buffers into an iterator, build a sock_msg with a
// kernel-side address buffer, add MSG_DONTWAIT for non-blocking files, and copy results back after
// a receive. The batch calls loop over the single-message helpers under one file reference and
// favour the count of finished messages over a later error.
int kernel_sendmsg(socket *sock, sock_msg *m, kvec *vec, size_t num, size_t size) {
  iov_iter_kvec(&m->msg_iter, WRITE | ITER_KVEC, vec, num, size);
  return sock_sendmsg(sock, m);
}

int kernel_recvmsg(socket *sock, sock_msg *m, kvec *vec, size_t num, size_t size, int flags) {
  // Control data may be written with the user-copy routines during a receive, so the address limit
  // is raised for kernel pointers.
  addr_limit_guard g(KERNEL_ADDR_LIMIT);
  iov_iter_kvec(&m->msg_iter, READ | ITER_KVEC, vec, num, size);
  return sock_recvmsg(sock, m, size, flags);
}

namespace {

struct user_timespec {
  s32 tv_sec;
  s32 tv_nsec;
};

// Converts the user header. `uaddr` (receive) gets the user's name pointer
// instead of a copy of the name.
int msghdr_from_user(sock_msg *kmsg, u32 umsg, u32 *uaddr, iovec **iov, int dir) {
  // On entry `*iov` must point to an array of UIO_FASTIOV entries, and for a send kmsg->msg_name
  // to a buffer of MAX_SOCK_ADDR bytes. After success the caller frees `*iov` if it no longer
  // points to that array.
  user_msghdr msg;
  if (copy_from_user(&msg, umsg, sizeof msg)) return -EFAULT;
  // Done before the sign test, so a junk length beside a null name is harmless.
  if (!msg.msg_name) msg.msg_namelen = 0;
  if (msg.msg_namelen < 0) return -EINVAL;
  // A length that is too large is cut rather than refused, so sockaddr_from_user below does not
  // reject it for size.
  if (msg.msg_namelen > MAX_SOCK_ADDR) msg.msg_namelen = MAX_SOCK_ADDR;
  kmsg->msg_control_user = msg.msg_control;
  kmsg->msg_controllen = msg.msg_controllen;
  kmsg->msg_flags = (unsigned)msg.msg_flags;
  kmsg->msg_namelen = msg.msg_namelen;
  if (uaddr) {
    *uaddr = msg.msg_name;
  } else if (msg.msg_name && msg.msg_namelen) {
    int err = sockaddr_from_user(msg.msg_name, msg.msg_namelen, kmsg->msg_name);
    if (err < 0) return err;
  } else {
    kmsg->msg_name = nullptr;
    kmsg->msg_namelen = 0;
  }
  if (msg.msg_iovlen > UIO_MAXIOV) return -EMSGSIZE;
  kmsg->msg_iocb = nullptr;
  int err = import_iovec(dir, msg.msg_iov, msg.msg_iovlen, UIO_FASTIOV, iov, &kmsg->msg_iter);
  return err < 0 ? err : 0;
}

// Sends one header; `bytes_left` reports what the family did not take.
long sendmsg_one(socket *sock, u32 umsg, unsigned flags, size_t *bytes_left) {
  alignas(8) u8 address[MAX_SOCK_ADDR];
  alignas(8) u8 ctl[32];
  iovec iovstack[UIO_FASTIOV], *iov = iovstack;
  sock_msg m = {};
  m.msg_name = address;
  long err = msghdr_from_user(&m, umsg, nullptr, &iov, WRITE);
  if (err < 0) return err;
  u8 *ctl_buf = nullptr;
  size_t ctl_len = m.msg_controllen;
  // The allocator takes the size as an int, so larger values are refused before the cast.
  if (ctl_len > 0x7fffffff) {
    err = -ENOBUFS;
    goto out_iov;
  }
  if (ctl_len) {
    // Up to 32 bytes of control data use the stack buffer; 40 bytes, say, are allocated and
    // charged to the socket, and must be freed with the same length.
    if (ctl_len > sizeof ctl) {
      ctl_buf = (u8 *)sock_kmalloc(sock->sk, (int)ctl_len, GFP_KERNEL);
      if (!ctl_buf) {
        err = -ENOBUFS;
        goto out_iov;
      }
    } else {
      ctl_buf = ctl;
    }
    if (copy_from_user(ctl_buf, m.msg_control_user, (u32)ctl_len)) {
      err = -EFAULT;
      goto out_ctl;
    }
  }
  m.msg_control = ctl_buf;
  m.msg_control_is_user = false;
  // Replaces the flags copied from the user's header: on a send the call's argument is what
  // counts.
  m.msg_flags = flags;
  if (sock->filp->f_flags & O_NONBLOCK) m.msg_flags |= MSG_DONTWAIT;
  err = sock_sendmsg(sock, &m);
  if (bytes_left) *bytes_left = iov_iter_count(&m.msg_iter);
out_ctl:
  if (ctl_buf && ctl_buf != ctl) sock_kfree_s(sock->sk, ctl_buf, (int)ctl_len);
out_iov:
  if (iov != iovstack) kfree(iov);
  return err;
}

long recvmsg_one(socket *sock, u32 umsg, unsigned flags) {
  alignas(8) u8 address[MAX_SOCK_ADDR];
  iovec iovstack[UIO_FASTIOV], *iov = iovstack;
  sock_msg m = {};
  m.msg_name = address;
  u32 uaddr = 0;
  long err = msghdr_from_user(&m, umsg, &uaddr, &iov, READ);
  if (err < 0) return err;
  // From here the field collects flags to report to the user. The close-on-exec request is the one
  // input bit placed in it; the others go through the flags argument.
  m.msg_flags = flags & MSG_CMSG_CLOEXEC;
  // Starts at zero so that a protocol that supplies no address reports length 0 instead of the
  // user's buffer size.
  m.msg_namelen = 0;
  m.msg_control_is_user = true;
  u32 ctl_start = m.msg_control_user;
  if (sock->filp->f_flags & O_NONBLOCK) flags |= MSG_DONTWAIT;
  err = sock_recvmsg(sock, &m, iov_iter_count(&m.msg_iter), (int)flags);
  if (err < 0) goto out;
  if (uaddr) {
    // The header's msg_namelen serves as both the buffer size read and the address length written
    // back.
    int e = sockaddr_to_user(address, m.msg_namelen, uaddr, umsg + offsetof(user_msghdr, msg_namelen));
    if (e < 0) {
      err = e;
      goto out;
    }
  }
  {
    s32 fl = (s32)m.msg_flags;
    // The receive path advances msg_control_user as it stores control data, so the difference is
    // the number of bytes written: from 0x1000 to 0x1010 gives 16.
    u32 ctl_used = m.msg_control_user - ctl_start;
    if (copy_to_user(umsg + offsetof(user_msghdr, msg_flags), &fl, 4) ||
        copy_to_user(umsg + offsetof(user_msghdr, msg_controllen), &ctl_used, 4))
      err = -EFAULT;
  }
out:
  if (iov != iovstack) kfree(iov);
  return err;
}

}  // namespace

long sys_sendto(int fd, u32 buff, size_t len, unsigned int flags, u32 addr, int addr_len) {
  iovec iov;
  sock_msg m = {};
  int err = iov_import_single(WRITE, buff, len, &iov, &m.msg_iter);
  if (err) return err;
  socket *sock = sockfd_lookup(fd, &err);
  if (!sock) return err;
  alignas(8) u8 address[MAX_SOCK_ADDR];
  // A zero address means no destination: msg_name stays null from the initializer. sys_send relies
  // on this.
  if (addr) {
    err = sockaddr_from_user(addr, addr_len, address);
    if (err < 0) goto out;
    m.msg_name = address;
    m.msg_namelen = addr_len;
  }
  m.msg_flags = flags;
  if (sock->filp->f_flags & O_NONBLOCK) m.msg_flags |= MSG_DONTWAIT;
  err = sock_sendmsg(sock, &m);
out:
  fput(sock->filp);
  return err;
}

long sys_send(int fd, u32 buff, size_t len, unsigned int flags) { return sys_sendto(fd, buff, len, flags, 0, 0); }

long sys_recvfrom(int fd, u32 ubuf, size_t size, unsigned int flags, u32 addr, u32 addr_len) {
  iovec iov;
  sock_msg m = {};
  int err = iov_import_single(READ, ubuf, size, &iov, &m.msg_iter);
  if (err) return err;
  socket *sock = sockfd_lookup(fd, &err);
  if (!sock) return err;
  alignas(8) u8 address[MAX_SOCK_ADDR];
  // A null name tells the protocol that the sender's address is not wanted.
  m.msg_name = addr ? address : nullptr;
  m.msg_namelen = 0;
  m.msg_control_is_user = true;
  if (sock->filp->f_flags & O_NONBLOCK) flags |= MSG_DONTWAIT;
  err = sock_recvmsg(sock, &m, iov_iter_count(&m.msg_iter), (int)flags);
  if (err >= 0 && addr) {
    int e = sockaddr_to_user(address, m.msg_namelen, addr, addr_len);
    if (e < 0) err = e;
  }
  fput(sock->filp);
  return err;
}

long sys_recv(int fd, u32 ubuf, size_t size, unsigned int flags) { return sys_recvfrom(fd, ubuf, size, flags, 0, 0); }

long sys_sendmsg(int fd, u32 msg, unsigned int flags) {
  int err;
  socket *sock = sockfd_lookup(fd, &err);
  if (!sock) return err;
  long ret = sendmsg_one(sock, msg, flags, nullptr);
  fput(sock->filp);
  return ret;
}

long sys_recvmsg(int fd, u32 msg, unsigned int flags) {
  int err;
  socket *sock = sockfd_lookup(fd, &err);
  if (!sock) return err;
  long ret = recvmsg_one(sock, msg, flags);
  fput(sock->filp);
  return ret;
}

// The return value is the number of messages sent. An error is returned if it hits the first
// message; when the third of three fails, the result is 2 and the error is dropped.
long sys_sendmmsg(int fd, u32 mmsg, unsigned int vlen, unsigned int flags) {
  if (vlen > UIO_MAXIOV) vlen = UIO_MAXIOV;
  int err;
  socket *sock = sockfd_lookup(fd, &err);
  if (!sock) return err;
  unsigned datagrams = 0;
  long ret = 0;
  while (datagrams < vlen) {
    u32 entry = mmsg + datagrams * (u32)sizeof(mmsghdr);
    size_t left = 0;
    ret = sendmsg_one(sock, entry, flags, &left);
    if (ret < 0) break;
    u32 n = (u32)ret;
    if (copy_to_user(entry + offsetof(mmsghdr, msg_len), &n, 4)) {
      ret = -EFAULT;
      break;
    }
    datagrams++;
    // Bytes left over mean a partial send, so the batch ends there instead of sending the next
    // message after a truncated one.
    if (left) break;
  }
  fput(sock->filp);
  return datagrams ? (long)datagrams : ret;
}

// Receives until vlen messages, an error, the deadline or out-of-band data ends the loop. The time
// left is written back to utimeout if at least one message arrived.
long sys_recvmmsg(int fd, u32 mmsg, unsigned int vlen, unsigned int flags, u32 utimeout) {
  timespec64 end_time = {}, now;
  user_timespec uts;
  if (utimeout) {
    if (copy_from_user(&uts, utimeout, sizeof uts)) return -EFAULT;
    if (uts.tv_sec < 0 || uts.tv_nsec < 0 || uts.tv_nsec >= 1000000000) return -EINVAL;
    ktime_get_ts64(&now);
    // Normalizing carries surplus nanoseconds: 5 s 800000000 ns plus 1 s 500000000 ns becomes 7 s
    // 300000000 ns.
    set_normalized_timespec64(&end_time, now.tv_sec + uts.tv_sec, (s64)now.tv_nsec + uts.tv_nsec);
  }
  int err;
  socket *sock = sockfd_lookup(fd, &err);
  if (!sock) return err;
  if (sock->sk) {
    // Reports an error left pending on the socket, including one stored by an earlier batch at the
    // end of this function.
    err = sock_error(sock->sk);
    if (err) {
      fput(sock->filp);
      return err;
    }
  }
  unsigned datagrams = 0;
  long ret = 0;
  while (datagrams < vlen) {
    u32 entry = mmsg + datagrams * (u32)sizeof(mmsghdr);
    // MSG_WAITFORONE has meaning for this loop alone and is removed before the single receive.
    ret = recvmsg_one(sock, entry, flags & ~MSG_WAITFORONE);
    if (ret < 0) break;
    u32 n = (u32)ret;
    if (copy_to_user(entry + offsetof(mmsghdr, msg_len), &n, 4)) {
      ret = -EFAULT;
      break;
    }
    datagrams++;
    // The first message may be waited for; later ones are taken just if they are already there.
    if (flags & MSG_WAITFORONE) flags |= MSG_DONTWAIT;
    if (utimeout) {
      ktime_get_ts64(&now);
      timespec64 left = timespec64_sub(end_time, now);
      // The difference is normalized, so the sign of the seconds is enough: a deadline of 10.2 s
      // seen at 10.5 s gives -1 s and 700000000 ns.
      if (left.tv_sec < 0) {
        uts = {0, 0};
        break;
      }
      uts = {(s32)left.tv_sec, (s32)left.tv_nsec};
      if (left.tv_sec == 0 && left.tv_nsec == 0) break;
    }
    user_msghdr h;
    // recvmsg_one stored the resulting flags in the user's header, so they are read back from
    // there. Out-of-band data ends the batch so the caller can handle it promptly.
    if (!copy_from_user(&h, entry, sizeof h) && (h.msg_flags & (s32)MSG_OOB)) break;
  }
  if (ret < 0 && datagrams) {
    // What went wrong after some messages is left for the next call.
    if (ret != -EAGAIN && sock->sk) sock->sk->sk_err = (int)-ret;
    ret = 0;
  }
  fput(sock->filp);
  if (ret < 0) return ret;
  if (utimeout && datagrams && copy_to_user(utimeout, &uts, sizeof uts)) return -EFAULT;
  return datagrams;
}
