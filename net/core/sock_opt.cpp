// Socket-level options (level 0xffff) for every family, the network-wide
// timestamp switches a socket holds, and the socket-level control messages
// of receives (timestamps, drops, Wi-Fi status, error queue) and sends
// (the packet mark).
#include <mips/uaccess.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/filter.h>
#include <veska/ktime.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/pid.h>
#include <veska/printk.h>
#include <veska/ratelimit.h>
#include <veska/sched.h>
#include <veska/sock.h>
#include <veska/tcp.h>
#include <veska/string.h>
#include <veska/sys.h>
#include <veska/tcp_timer.h>
#include <veska/timekeeping.h>


namespace {

// These numbers are part of the user-space interface in its MIPS numbering, so changing one breaks
// existing programs. Options used below but absent here, such as SO_MARK and SO_TIMESTAMP, come
// from the included headers.
constexpr int SO_DEBUG = 0x1, SO_REUSEADDR = 0x4, SO_KEEPALIVE = 0x8, SO_NO_CHECK = 0xb, SO_PRIORITY = 0xc,
              SO_BSDCOMPAT = 0xe, SO_DONTROUTE = 0x10, SO_PASSCRED = 0x11, SO_PEERCRED = 0x12,
              SO_BINDTODEVICE = 0x19, SO_ATTACH_FILTER = 0x1a, SO_DETACH_FILTER = 0x1b, SO_PEERNAME = 0x1c,
              SO_SNDBUFFORCE = 0x1f, SO_BROADCAST = 0x20, SO_RCVBUFFORCE = 0x21, SO_PASSSEC = 0x22,
              SO_PEEK_OFF = 0x2a, SO_NOFCS = 0x2b, SO_LOCK_FILTER = 0x2c, SO_SELECT_ERR_QUEUE = 0x2d,
              SO_BUSY_POLL = 0x2e, SO_MAX_PACING_RATE = 0x2f, SO_BPF_EXTENSIONS = 0x30, SO_INCOMING_CPU = 0x31,
              SO_ATTACH_BPF = 0x32, SO_LINGER = 0x80, SO_OOBINLINE = 0x100, SO_REUSEPORT = 0x200,
              SO_SNDBUF = 0x1001, SO_RCVBUF = 0x1002, SO_SNDLOWAT = 0x1003, SO_RCVLOWAT = 0x1004,
              SO_SNDTIMEO = 0x1005, SO_RCVTIMEO = 0x1006, SO_ERROR = 0x1007, SO_TYPE = 0x1008,
              SO_ACCEPTCONN = 0x1009, SO_PROTOCOL = 0x1028, SO_DOMAIN = 0x1029;
constexpr int CAP_NET_BIND = 13;  // raw network access
// Timeouts are kept in ticks, so one tick is 10 ms and one second is 100 ticks.
constexpr int HZ_TICKS = 100;

// User-space layout with two 32-bit fields, 8 bytes in all. sock_set_timeout reads it and
// sock_getsockopt writes it, so neither the field width nor the order may change.
struct user_timeval {
  s32 tv_sec;
  s32 tv_usec;
};
struct user_linger {
  s32 l_onoff;
  s32 l_linger;
};

// Converts a user timeval to ticks and stores it through timeo_p. Zero seconds and zero
// microseconds mean wait forever, while a negative second count is accepted and stored as 0 ticks.
// A failed length, copy or range check returns before *timeo_p is touched, so the old timeout
// survives.
int sock_set_timeout(long *timeo_p, u32 optval, unsigned optlen) {
  if (optlen < sizeof(user_timeval)) return -EINVAL;
  user_timeval tv;
  if (copy_from_user(&tv, optval, sizeof tv)) return -EFAULT;
  if (tv.tv_usec < 0 || tv.tv_usec >= 1000000) return -EDOM;
  if (tv.tv_sec < 0) {
    // The window is static and so shared by all callers, which keeps one process from flooding the
    // log. Rate limiting affects only the message; the call still succeeds.
    static ratelimit_window rs = RATELIMIT_WINDOW_INIT(500, 10);
    *timeo_p = 0;
    if (__ratelimit(&rs))
      pr_info("sock: %s: `%s' (pid %d) tries to set negative timeout\n", "sock_set_timeout", current->comm,
              task_pid_vnr(current));
    return 0;
  }
  *timeo_p = MAX_SCHEDULE_TIMEOUT_TICKS;
  if (tv.tv_sec == 0 && tv.tv_usec == 0) return 0;
  // Seconds too large for the tick range keep the infinite value stored above. The spare second in
  // the bound leaves room for the microsecond part, which can round up to a full 100 ticks.
  // Rounding up stops a short wait from becoming 0: 1 s and 250001 us give 100 + (250001 + 9999) /
  // 10000 = 126 ticks.
  if (tv.tv_sec < MAX_SCHEDULE_TIMEOUT_TICKS / HZ_TICKS - 1)
    *timeo_p = tv.tv_sec * HZ_TICKS + (tv.tv_usec + (1000000 / HZ_TICKS - 1)) / (1000000 / HZ_TICKS);
  return 0;
}

// Logs use of an option that has no other effect. The last reported process name is remembered, so
// repeated calls by one process log once, and the counter ends the warnings after five for the
// whole system.
void sock_warn_obsolete_bsdism(const char *name) {
  static int warned;
  static char warncomm[16];
  if (strcmp(warncomm, current->comm) && warned < 5) {
    strscpy(warncomm, current->comm, sizeof warncomm);
    pr_warn("sock: process `%s' is using obsolete %s SO_BSDCOMPAT\n", warncomm, name);
    warned++;
  }
}

// Binds the socket to the named device, or removes the binding when the name is empty or the
// length is zero. Unlike the cases in sock_setsockopt, it takes the socket lock itself, so it must
// be called without it.
int sock_setbindtodevice(sock *sk, u32 optval, int optlen) {
  if (!ns_capable(init_net.user_ns, CAP_NET_BIND)) return -EPERM;
  if (optlen < 0) return -EINVAL;
  char devname[16] = {};
  // Capping the copy at 15 bytes leaves the last byte of the zeroed buffer as the terminator, so
  // user space need not supply one. Longer input is cut, not refused.
  if (optlen > 15) optlen = 15;
  if (optlen && copy_from_user(devname, optval, (u32)optlen)) return -EFAULT;
  int index = 0;
  if (devname[0]) {
    // The device pointer is valid only inside this RCU section. Just its index is carried out, so
    // no device reference has to be taken or dropped.
    rcu_read_guard g;
    net_device *dev = dev_get_by_name_rcu(&init_net, devname);
    if (!dev) return -ENODEV;
    index = dev->ifindex;
  }
  lock_sock(sk);
  sk->sk_bound_dev_if = index;
  // The transmit queue and the cached route were chosen under the old binding. Both are dropped so
  // that later sends choose again for the new device.
  sk->sk_tx_queue_mapping = -1;
  dst_entry *old = sk->sk_dst_cache;
  sk->sk_dst_cache = nullptr;
  release_sock(sk);
  // The cache pointer is detached under the lock, so this function owns the old reference and can
  // drop it after the lock is released.
  dst_release(old);
  return 0;
}

// Stores twice the requested size, raised to at least SOCK_MIN_SNDBUF and capped at the largest
// int. The doubling is done in 64 bits so it can't wrap: 0x60000000 becomes 0xc0000000 and is
// stored as 0x7fffffff. A later SO_SNDBUF read returns this stored value, not the number
// requested.
void sock_set_sndbuf(sock *sk, u32 val) {
  sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
  u64 twice = (u64)val * 2;
  sk->sk_sndbuf = twice > SOCK_MIN_SNDBUF ? (int)(twice > 0x7fffffff ? 0x7fffffff : twice) : (int)SOCK_MIN_SNDBUF;
  // A larger limit may make room for writers that are already waiting, so they are notified now
  // and need not wait for queued data to drain.
  sk->sk_write_space(sk);
}

// Same doubling and clamping as sock_set_sndbuf, against the receive minimum. The lock bit records
// that user space chose the size.
void sock_set_rcvbuf(sock *sk, u32 val) {
  sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
  u64 twice = (u64)val * 2;
  sk->sk_rcvbuf = twice > SOCK_MIN_RCVBUF ? (int)(twice > 0x7fffffff ? 0x7fffffff : twice) : (int)SOCK_MIN_RCVBUF;
}

}  // namespace

// Sets one timestamp flag and takes the network-wide switch only if neither timestamp flag was set
// before. A socket therefore holds the switch at most once, however many flags it has. AF_UNSPEC
// and AF_UNIX sockets get the flag but never touch the switch.
void sock_enable_timestamp(sock *sk, int flag) {
  if (sock_flag(sk, flag)) return;
  // Must be read before the flag is set, or the socket would always look like an existing holder
  // and the switch would never be taken.
  unsigned long previous = sk->sk_flags & ((1ul << SOCK_TIMESTAMP) | (1ul << SOCK_TIMESTAMPING_RX_SOFTWARE));
  sock_set_flag(sk, flag);
  if (sk->sk_family != AF_UNSPEC && sk->sk_family != AF_UNIX && !previous) net_enable_timestamp();
}

// Takes a mask of bits, unlike sock_enable_timestamp, which takes a bit number. The switch is
// released only when the last timestamp flag goes: with both set, clearing one keeps the hold. The
// early return prevents a second release for a flag that is already clear.
void sock_disable_timestamp(sock *sk, unsigned long flags) {
  if (!(sk->sk_flags & flags)) return;
  sk->sk_flags &= ~flags;
  if (sk->sk_family != AF_UNSPEC && sk->sk_family != AF_UNIX &&
      !(sk->sk_flags & ((1ul << SOCK_TIMESTAMP) | (1ul << SOCK_TIMESTAMPING_RX_SOFTWARE))))
    net_disable_timestamp();
}

int sock_setsockopt(socket *sock, int, int optname, u32 optval, unsigned int optlen) {
  struct sock *sk = sock->sk;
  // Handled ahead of the common path because its value is a name that may be shorter than an int,
  // and because the helper takes the socket lock itself.
  if (optname == SO_BINDTODEVICE) return sock_setbindtodevice(sk, optval, (int)optlen);
  if (optlen < sizeof(int)) return -EINVAL;
  int val;
  if (copy_from_user(&val, optval, 4)) return -EFAULT;
  int valbool = val ? 1 : 0;
  int ret = 0;
  // Held for the whole switch, including the further user copies some cases make. Cases must leave
  // with break, not return, so that release_sock runs.
  lock_sock(sk);
  switch (optname) {
    case SO_DEBUG:
      if (val && !ns_capable(nullptr, CAP_NET_ADMIN))
        ret = -EACCES;
      else
        sock_valbool_flag(sk, SOCK_DBG, valbool);
      break;
    case SO_REUSEADDR: sk->sk_reuse = valbool ? 1 : 0; break;
    case SO_REUSEPORT: sk->sk_reuseport = (u8)valbool; break;
    // These can be read through sock_getsockopt but not set.
    case SO_TYPE:
    case SO_PROTOCOL:
    case SO_DOMAIN:
    case SO_ERROR: ret = -ENOPROTOOPT; break;
    case SO_DONTROUTE: sock_valbool_flag(sk, SOCK_LOCALROUTE, valbool); break;
    case SO_BROADCAST: sock_valbool_flag(sk, SOCK_BROADCAST, valbool); break;
    // The unsigned comparison means a negative request counts as huge and is limited to the sysctl
    // maximum instead of failing. The FORCE variant skips this limit but needs CAP_NET_ADMIN.
    case SO_SNDBUF: sock_set_sndbuf(sk, (u32)val > (u32)sysctl_wmem_max ? (u32)sysctl_wmem_max : (u32)val); break;
    case SO_SNDBUFFORCE:
      if (!ns_capable(nullptr, CAP_NET_ADMIN)) {
        ret = -EPERM;
        break;
      }
      sock_set_sndbuf(sk, (u32)val);
      break;
    case SO_RCVBUF: sock_set_rcvbuf(sk, (u32)val > (u32)sysctl_rmem_max ? (u32)sysctl_rmem_max : (u32)val); break;
    case SO_RCVBUFFORCE:
      if (!ns_capable(nullptr, CAP_NET_ADMIN)) {
        ret = -EPERM;
        break;
      }
      sock_set_rcvbuf(sk, (u32)val);
      break;
    case SO_KEEPALIVE:
      // TCP is told first so its keepalive timer can follow the setting; the generic flag is then
      // recorded for every protocol.
      if (sk->sk_protocol == 6 && sk->sk_type == SOCK_STREAM) tcp_keepalive_set(sk, valbool);
      sock_valbool_flag(sk, SOCK_KEEPOPEN, valbool);
      break;
    case SO_OOBINLINE: sock_valbool_flag(sk, SOCK_URGINLINE, valbool); break;
    case SO_NO_CHECK: sk->sk_no_check_tx = (u32)valbool; break;
    case SO_PRIORITY:
      // Priorities 0 to 6 are open to everyone; other values, negative ones included, need the
      // capability.
      if ((val >= 0 && val <= 6) || ns_capable(init_net.user_ns, CAP_NET_ADMIN))
        sk->sk_priority = (u32)val;
      else
        ret = -EPERM;
      break;
    case SO_LINGER: {
      if (optlen < sizeof(user_linger)) {
        ret = -EINVAL;
        break;
      }
      user_linger ling;
      if (copy_from_user(&ling, optval, sizeof ling)) {
        ret = -EFAULT;
        break;
      }
      if (!ling.l_onoff) {
        sock_reset_flag(sk, SOCK_LINGER);
      } else {
        // Casting to unsigned sends a negative linger time down the same path as an oversized one,
        // so both become the maximum wait and the multiplication below can't overflow.
        if ((u32)ling.l_linger >= MAX_SCHEDULE_TIMEOUT_TICKS / HZ_TICKS)
          sk->sk_lingertime = MAX_SCHEDULE_TIMEOUT_TICKS;
        else
          sk->sk_lingertime = (unsigned long)(u32)ling.l_linger * HZ_TICKS;
        sock_set_flag(sk, SOCK_LINGER);
      }
      break;
    }
    case SO_BSDCOMPAT: sock_warn_obsolete_bsdism("setsockopt"); break;
    case SO_PASSCRED:
      // These bits live in the socket's flags word, not in sk_flags, and are changed atomically so
      // that concurrent updates of other bits in that word aren't lost.
      if (valbool)
        __atomic_fetch_or(&sock->flags, 1ul << SOCK_PASSCRED, __ATOMIC_RELAXED);
      else
        __atomic_fetch_and(&sock->flags, ~(1ul << SOCK_PASSCRED), __ATOMIC_RELAXED);
      break;
    case SO_TIMESTAMP:
    case SO_TIMESTAMPNS:
      // Both options share one delivery flag, and SOCK_RCVTSTAMPNS picks the format, so the most
      // recent option wins. Switching off clears only the delivery flags; SOCK_TIMESTAMP stays
      // set, and with it any hold on the network-wide switch.
      if (valbool) {
        if (optname == SO_TIMESTAMP)
          sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
        else
          sock_set_flag(sk, SOCK_RCVTSTAMPNS);
        sock_set_flag(sk, SOCK_RCVTSTAMP);
        sock_enable_timestamp(sk, SOCK_TIMESTAMP);
      } else {
        sock_reset_flag(sk, SOCK_RCVTSTAMP);
        sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
      }
      break;
    case SO_TIMESTAMPING:
      if ((unsigned)val & ~(unsigned)SOF_TIMESTAMPING_MASK) {
        ret = -EINVAL;
        break;
      }
      // The id counter is initialised only when OPT_ID goes from off to on, so repeating the call
      // doesn't restart the numbering. TCP numbers from its oldest unacknowledged byte and so must
      // be established; others start at 0. A failure here leaves sk_tsflags unchanged.
      if ((val & SOF_TIMESTAMPING_OPT_ID) && !(sk->sk_tsflags & SOF_TIMESTAMPING_OPT_ID)) {
        if (sk->sk_protocol == 6 && sk->sk_type == SOCK_STREAM) {
          if (sk->sk_state != TCP_ESTABLISHED) {
            ret = -EINVAL;
            break;
          }
          sk->sk_tskey = tcp_snd_una(sk);
        } else {
          sk->sk_tskey = 0;
        }
      }
      sk->sk_tsflags = (u16)val;
      if (val & SOF_TIMESTAMPING_RX_SOFTWARE)
        sock_enable_timestamp(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
      else
        sock_disable_timestamp(sk, 1ul << SOCK_TIMESTAMPING_RX_SOFTWARE);
      break;
    case SO_RCVLOWAT:
      // A negative mark becomes the largest int and zero becomes 1, so the stored value is always
      // positive.
      if (val < 0) val = 0x7fffffff;
      sk->sk_rcvlowat = val ? val : 1;
      break;
    case SO_RCVTIMEO: ret = sock_set_timeout(&sk->sk_rcvtimeo, optval, optlen); break;
    case SO_SNDTIMEO: ret = sock_set_timeout(&sk->sk_sndtimeo, optval, optlen); break;
    case SO_ATTACH_FILTER: {
      ret = -EINVAL;
      if (optlen != sizeof(sock_fprog)) break;
      sock_fprog fprog;
      ret = -EFAULT;
      if (copy_from_user(&fprog, optval, sizeof(fprog))) break;
      ret = sk_attach_classic(&fprog, sk);
      break;
    }
    case SO_ATTACH_BPF:
      ret = -EINVAL;
      if (optlen == sizeof(u32)) ret = sk_attach_prog_fd((u32)val, sk);
      break;
    case SO_DETACH_FILTER: ret = sk_detach_filter_opt(sk); break;
    case SO_LOCK_FILTER:
      // The lock works one way: once set, a request to clear it fails with -EPERM, while setting
      // it again succeeds.
      if (sock_flag(sk, SOCK_FILTER_LOCKED) && !valbool)
        ret = -EPERM;
      else
        sock_valbool_flag(sk, SOCK_FILTER_LOCKED, valbool);
      break;
    case SO_PASSSEC:
      if (valbool)
        __atomic_fetch_or(&sock->flags, 1ul << SOCK_PASSSEC, __ATOMIC_RELAXED);
      else
        __atomic_fetch_and(&sock->flags, ~(1ul << SOCK_PASSSEC), __ATOMIC_RELAXED);
      break;
    case SO_MARK:
      if (!ns_capable(init_net.user_ns, CAP_NET_ADMIN))
        ret = -EPERM;
      else
        sk->sk_mark = (u32)val;
      break;
    case SO_RXQ_OVFL: sock_valbool_flag(sk, SOCK_RXQ_OVFL, valbool); break;
    case SO_WIFI_STATUS: sock_valbool_flag(sk, SOCK_WIFI_STATUS, valbool); break;
    case SO_PEEK_OFF:
      if (sock->ops->set_peek_off)
        ret = sock->ops->set_peek_off(sk, val);
      else
        ret = -EOPNOTSUPP;
      break;
    case SO_NOFCS: sock_valbool_flag(sk, SOCK_NOFCS, valbool); break;
    case SO_SELECT_ERR_QUEUE: sock_valbool_flag(sk, SOCK_SELECT_ERR_QUEUE, valbool); break;
    case SO_BUSY_POLL:
      // Lowering the value is open to everyone and raising it needs CAP_NET_ADMIN. A negative
      // value looks huge when unsigned, so without the capability it gives -EPERM, and with it
      // -EINVAL.
      if ((u32)val > sk->sk_ll_usec && !ns_capable(nullptr, CAP_NET_ADMIN)) {
        ret = -EPERM;
      } else if (val < 0) {
        ret = -EINVAL;
      } else {
        sk->sk_ll_usec = (u32)val;
      }
      break;
    case SO_MAX_PACING_RATE:
      sk->sk_max_pacing_rate = (u32)val;
      // The current rate is lowered at once if it exceeds the new ceiling, but raising the ceiling
      // leaves the current rate alone.
      if (sk->sk_pacing_rate > (u32)val) sk->sk_pacing_rate = (u32)val;
      break;
    case SO_INCOMING_CPU: sk->sk_incoming_cpu = val; break;
    default: ret = -ENOPROTOOPT; break;
  }
  release_sock(sk);
  return ret;
}

// Most cases fill the union and fall through to a shared copy that cuts the result to the caller's
// length. Cases with results of another shape copy for themselves and jump to lenout, which only
// reports the length.
int sock_getsockopt(socket *sock, int, int optname, u32 optval, u32 optlen) {
  struct sock *sk = sock->sk;
  union {
    int val;
    user_linger ling;
    user_timeval tm;
    u8 raw[16];
  } v = {};
  int lv = sizeof(int);
  int len;
  if (copy_from_user(&len, optlen, 4)) return -EFAULT;
  if (len < 0) return -EINVAL;
  switch (optname) {
    case SO_DEBUG: v.val = sock_flag(sk, SOCK_DBG); break;
    case SO_DONTROUTE: v.val = sock_flag(sk, SOCK_LOCALROUTE); break;
    case SO_BROADCAST: v.val = sock_flag(sk, SOCK_BROADCAST); break;
    case SO_SNDBUF: v.val = sk->sk_sndbuf; break;
    case SO_RCVBUF: v.val = sk->sk_rcvbuf; break;
    case SO_REUSEADDR: v.val = sk->sk_reuse; break;
    case SO_REUSEPORT: v.val = sk->sk_reuseport; break;
    case SO_KEEPALIVE: v.val = sock_flag(sk, SOCK_KEEPOPEN); break;
    case SO_TYPE: v.val = sk->sk_type; break;
    case SO_PROTOCOL: v.val = (int)sk->sk_protocol; break;
    case SO_DOMAIN: v.val = sk->sk_family; break;
    case SO_ERROR:
      // Reading consumes the error. The pending error is reported first, and the soft error is
      // fetched and cleared only when there was none, so it remains for a later call otherwise.
      v.val = -sock_error(sk);
      if (v.val == 0) v.val = __atomic_exchange_n(&sk->sk_err_soft, 0, __ATOMIC_RELAXED);
      break;
    case SO_OOBINLINE: v.val = sock_flag(sk, SOCK_URGINLINE); break;
    case SO_NO_CHECK: v.val = (int)sk->sk_no_check_tx; break;
    case SO_PRIORITY: v.val = (int)sk->sk_priority; break;
    case SO_LINGER:
      lv = sizeof(v.ling);
      v.ling.l_onoff = sock_flag(sk, SOCK_LINGER);
      v.ling.l_linger = (s32)(sk->sk_lingertime / HZ_TICKS);
      break;
    case SO_BSDCOMPAT: sock_warn_obsolete_bsdism("getsockopt"); break;
    case SO_TIMESTAMP: v.val = sock_flag(sk, SOCK_RCVTSTAMP) && !sock_flag(sk, SOCK_RCVTSTAMPNS); break;
    case SO_TIMESTAMPNS: v.val = sock_flag(sk, SOCK_RCVTSTAMPNS); break;
    case SO_TIMESTAMPING: v.val = sk->sk_tsflags; break;
    case SO_RCVTIMEO:
    case SO_SNDTIMEO: {
      long t = optname == SO_RCVTIMEO ? sk->sk_rcvtimeo : sk->sk_sndtimeo;
      lv = sizeof(v.tm);
      // An infinite timeout is reported as zero, matching what sock_set_timeout accepts for it.
      // Otherwise 126 ticks read back as 1 s and 260000 us, so a value rounded up when set isn't
      // returned exactly.
      if (t != MAX_SCHEDULE_TIMEOUT_TICKS) {
        v.tm.tv_sec = (s32)(t / HZ_TICKS);
        v.tm.tv_usec = (s32)(((t % HZ_TICKS) * 1000000) / HZ_TICKS);
      }
      break;
    }
    case SO_RCVLOWAT: v.val = sk->sk_rcvlowat; break;
    case SO_SNDLOWAT: v.val = 1; break;
    case SO_PASSCRED: v.val = (sock->flags >> SOCK_PASSCRED) & 1; break;
    case SO_PEERCRED: {
      // These defaults, pid -1 and all-ones ids, are what the caller sees when no peer is
      // recorded.
      ucred cr = {-1, 0xffffffffu, 0xffffffffu};
      if (sk->sk_peer_pid) cr.pid = pid_vnr(sk->sk_peer_pid);
      if (sk->sk_peer_cred) {
        cr.uid = sk->sk_peer_cred->euid;
        cr.gid = sk->sk_peer_cred->egid;
      }
      if ((unsigned)len > sizeof cr) len = sizeof cr;
      if (copy_to_user(optval, &cr, (u32)len)) return -EFAULT;
      goto lenout;
    }
    case SO_BINDTODEVICE: {
      if (!sk->sk_bound_dev_if) {
        len = 0;
        goto lenout;
      }
      // The full 16 bytes are demanded even for a short name. The length returned is the name plus
      // its terminator, so "eth0" reports 5.
      if (len < 16) return -EINVAL;
      char devname[16];
      {
        rcu_read_guard g;
        net_device *dev = dev_get_by_index_rcu(&init_net, sk->sk_bound_dev_if);
        if (!dev) return -ENODEV;
        // Copied to the stack because the device may vanish after the RCU section, and the user
        // copy, which may sleep, has to happen outside it.
        strscpy(devname, dev->name, sizeof devname);
      }
      len = (int)strlen(devname) + 1;
      if (copy_to_user(optval, devname, (u32)len)) return -EFAULT;
      goto lenout;
    }
    case SO_PEERNAME: {
      alignas(8) u8 address[MAX_SOCK_ADDR];
      int alen;
      if (sock->ops->getname(sock, (sockaddr *)address, &alen, 2)) return -ENOTCONN;
      // Asking for more bytes than the address has is an error, so bytes of the buffer that
      // getname didn't fill are not copied out.
      if (alen < len) return -EINVAL;
      if (copy_to_user(optval, address, (u32)len)) return -EFAULT;
      goto lenout;
    }
    case SO_ACCEPTCONN: v.val = sk->sk_state == TCP_LISTEN; break;
    case SO_PASSSEC: v.val = (sock->flags >> SOCK_PASSSEC) & 1; break;
    case SO_MARK: v.val = (int)sk->sk_mark; break;
    case SO_RXQ_OVFL: v.val = sock_flag(sk, SOCK_RXQ_OVFL); break;
    case SO_WIFI_STATUS: v.val = sock_flag(sk, SOCK_WIFI_STATUS); break;
    case SO_PEEK_OFF:
      if (!sock->ops->set_peek_off) return -EOPNOTSUPP;
      v.val = sk->sk_peek_off;
      break;
    case SO_NOFCS: v.val = sock_flag(sk, SOCK_NOFCS); break;
    case SO_ATTACH_FILTER: {
      int r = sk_get_classic_filter(sk, optval, (unsigned)len);
      if (r < 0) return r;
      len = r;
      goto lenout;
    }
    case SO_LOCK_FILTER: v.val = sock_flag(sk, SOCK_FILTER_LOCKED); break;
    case SO_BPF_EXTENSIONS: v.val = 64; break;
    case SO_SELECT_ERR_QUEUE: v.val = sock_flag(sk, SOCK_SELECT_ERR_QUEUE); break;
    case SO_BUSY_POLL: v.val = (int)sk->sk_ll_usec; break;
    case SO_MAX_PACING_RATE: v.val = (int)sk->sk_max_pacing_rate; break;
    case SO_INCOMING_CPU: v.val = sk->sk_incoming_cpu; break;
    default: return -ENOPROTOOPT;
  }
  if (len > lv) len = lv;
  if (copy_to_user(optval, &v, (u32)len)) return -EFAULT;
lenout:
  if (copy_to_user(optlen, &len, 4)) return -EFAULT;
  return 0;
}

namespace {
s64 now_real_ns() { return ktime_get_real(); }

// Returns the socket's last receive stamp and turns stamping on for later packets. A stamp of
// exactly minus one second means there is none and gives -ENOENT. One below a full second counts
// as unset, so the current time is used and stored for the next call. 1500000999 ns yields 1 s
// with 500000999 ns, or 500000 us.
int get_stamp(sock *sk, u32 userstamp, bool ns) {
  if (!sock_flag(sk, SOCK_TIMESTAMP)) sock_enable_timestamp(sk, SOCK_TIMESTAMP);
  s64 stamp = sk->sk_stamp;
  if (stamp == -1000000000ll) return -ENOENT;
  if (stamp / 1000000000 == 0) {
    stamp = now_real_ns();
    sk->sk_stamp = stamp;
  }
  s32 out[2] = {(s32)(stamp / 1000000000), (s32)(stamp % 1000000000)};
  if (!ns) out[1] /= 1000;
  return copy_to_user(userstamp, out, sizeof out) ? -EFAULT : 0;
}
}  // namespace

int sock_get_timestamp(sock *sk, u32 userstamp) { return get_stamp(sk, userstamp, false); }
int sock_get_timestampns(sock *sk, u32 userstamp) { return get_stamp(sk, userstamp, true); }

// --- control messages --------------------------------------------------------

void __sock_tx_timestamp(const sock *sk, u8 *tx_flags) {
  u8 flags = *tx_flags;
  if (sk->sk_tsflags & SOF_TIMESTAMPING_TX_HARDWARE) flags |= SKBTX_HW_TSTAMP;
  if (sk->sk_tsflags & SOF_TIMESTAMPING_TX_SOFTWARE) flags |= SKBTX_SW_TSTAMP;
  if (sk->sk_tsflags & SOF_TIMESTAMPING_TX_SCHED) flags |= SKBTX_SCHED_TSTAMP;
  if (sk->sk_tsflags & SOF_TIMESTAMPING_TX_ACK) flags |= SKBTX_ACK_TSTAMP;
  *tx_flags = flags;
}

void __sock_recv_timestamp(sock_msg *m, sock *sk, skbuff *skb) {
  bool need_software_tstamp = sock_flag(sk, SOCK_RCVTSTAMP);
  // A packet may have arrived before stamping was enabled and carry no time. It is given the
  // current time, which the SO_TIMESTAMPING block below then sees as well.
  if (need_software_tstamp && skb->timestamp == 0) skb->timestamp = now_real_ns();
  if (need_software_tstamp) {
    s64 t = skb->timestamp;
    if (sock_flag(sk, SOCK_RCVTSTAMPNS)) {
      s32 ts[2] = {(s32)(t / 1000000000), (s32)(t % 1000000000)};
      (void)put_cmsg(m, SOL_SOCKET, SO_TIMESTAMPNS, sizeof ts, ts);
    } else {
      s32 tv[2] = {(s32)(t / 1000000000), (s32)((t % 1000000000) / 1000)};
      (void)put_cmsg(m, SOL_SOCKET, SO_TIMESTAMP, sizeof tv, tv);
    }
  }
  // Three seconds-and-nanoseconds pairs: software time in slots 0 and 1, raw hardware time in 4
  // and 5. Slots 2 and 3 stay zero but must remain, since user space finds the pairs by position.
  s32 tss[6] = {};
  bool empty = true;
  if ((sk->sk_tsflags & SOF_TIMESTAMPING_SOFTWARE) && skb->timestamp) {
    tss[0] = (s32)(skb->timestamp / 1000000000);
    tss[1] = (s32)(skb->timestamp % 1000000000);
    empty = false;
  }
  s64 hw = skb_shinfo(skb)->hw_timestamp;
  if ((sk->sk_tsflags & SOF_TIMESTAMPING_RAW_HARDWARE) && hw) {
    tss[4] = (s32)(hw / 1000000000);
    tss[5] = (s32)(hw % 1000000000);
    empty = false;
  }
  if (!empty) (void)put_cmsg(m, SOL_SOCKET, SO_TIMESTAMPING, sizeof tss, tss);
}

void __sock_recv_wifi_status(sock_msg *m, sock *sk, skbuff *skb) {
  if (!sock_flag(sk, SOCK_WIFI_STATUS) || !skb->wifi_acked_valid) return;
  int ack = skb->wifi_acked;
  (void)put_cmsg(m, SOL_SOCKET, SO_WIFI_STATUS, sizeof ack, &ack);
}

namespace {
// The first two tests hold whether or not the packet has a stamp; the last two also need a stamp
// of the matching kind.
bool wants_timestamps(const sock *sk, const skbuff *skb) {
  return sock_flag(sk, SOCK_RCVTSTAMP) || (sk->sk_tsflags & SOF_TIMESTAMPING_RX_SOFTWARE) ||
         (skb->timestamp && (sk->sk_tsflags & SOF_TIMESTAMPING_SOFTWARE)) ||
         (skb_shinfo(skb)->hw_timestamp && (sk->sk_tsflags & SOF_TIMESTAMPING_RAW_HARDWARE));
}

void recv_ts(sock_msg *m, sock *sk, skbuff *skb) {
  if (wants_timestamps(sk, skb))
    __sock_recv_timestamp(m, sk, skb);
  else
    sk->sk_stamp = skb->timestamp;
}
}  // namespace

void __sock_recv_ts_and_drops(sock_msg *m, sock *sk, skbuff *skb) {
  recv_ts(m, sk, skb);
  __sock_recv_wifi_status(m, sk, skb);
  if (sock_flag(sk, SOCK_RXQ_OVFL) && SOCK_SKB_CB_dropcount(skb)) {
    u32 drops = SOCK_SKB_CB_dropcount(skb);
    (void)put_cmsg(m, SOL_SOCKET, SO_RXQ_OVFL, sizeof drops, &drops);
  }
}

// Takes one packet off the error queue and returns the number of payload bytes copied, or -EAGAIN
// when the queue is empty. The packet is owned here from the dequeue on, so both later exits free
// it; a failed copy loses it.
int sock_recv_errqueue(sock *sk, sock_msg *m, int len, int level, int type) {
  skbuff *skb = sock_dequeue_err_skb(sk);
  if (!skb) return -EAGAIN;
  int copied = (int)skb->len;
  if (copied > len) {
    m->msg_flags |= MSG_TRUNC;
    copied = len;
  }
  int err = skb_copy_datagram_msg(skb, 0, m, copied);
  if (err) {
    kfree_skb(skb);
    return err;
  }
  recv_ts(m, sk, skb);
  __sock_recv_wifi_status(m, sk, skb);
  (void)put_cmsg(m, level, type, sizeof(sock_extended_err), &SKB_EXT_ERR(skb)->ee);
  m->msg_flags |= MSG_ERRQUEUE;
  kfree_skb(skb);
  return copied;
}

// Walks the control buffer and stores a packet mark in sockc. Messages of other levels are
// skipped, while an unknown socket-level type fails the send. If several marks are given, the last
// one wins.
int sock_cmsg_send(sock *, sock_msg *m, sockcm_cookie *sockc) {
  if (m->msg_controllen < sizeof(cmsghdr)) return 0;
  const u8 *base = (const u8 *)m->msg_control;
  size_t total = m->msg_controllen, off = 0;
  while (off + sizeof(cmsghdr) <= total) {
    const cmsghdr *c = (const cmsghdr *)(base + off);
    // The lower bound guarantees that the walk advances, and the upper bound keeps each message
    // inside the buffer. Subtracting from total avoids the overflow that adding a huge cmsg_len to
    // off could cause.
    if (c->cmsg_len < sizeof(cmsghdr) || c->cmsg_len > total - off) return -EINVAL;
    if (c->cmsg_level == SOL_SOCKET) {
      if (c->cmsg_type != SO_MARK) return -EINVAL;
      if (!ns_capable(init_net.user_ns, CAP_NET_ADMIN)) return -EPERM;
      if (c->cmsg_len != CMSG_LEN(4)) return -EINVAL;
      memcpy(&sockc->mark, c + 1, 4);
    }
    // Alignment padding may carry off past total on the last message; the loop condition then
    // simply ends the walk. Leftover bytes too few for a header are ignored.
    off += CMSG_ALIGN(c->cmsg_len);
  }
  return 0;
}
