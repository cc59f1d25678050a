// The AF_INET family: socket() for family 2 through the socket switch, the
// socket calls every IPv4 transport shares, kernel control sockets, and the
// start-up of the whole IPv4 stack.
#include <veska/arp.h>
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/igmp.h>
#include <veska/icmp.h>
#include <veska/inetdevice.h>
#include <veska/ip_fib.h>
#include <veska/inet_sock.h>
#include <veska/inet_connection_sock.h>
#include <veska/init.h>
#include <veska/ip.h>
#include <veska/ip_offload.h>
#include <veska/ip_options.h>
#include <veska/ip_tunnels.h>
#include <veska/ipv4_sysctl.h>
#include <veska/kmod.h>
#include <veska/mroute.h>
#include <veska/net_namespace.h>
#include <veska/net_sysctl.h>
#include <veska/netdevice.h>
#include <veska/ping.h>
#include <veska/printk.h>
#include <veska/protocol.h>
#include <veska/raw.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/snmp.h>
#include <veska/sockios.h>
#include <veska/string.h>
#include <veska/tcp_fastopen.h>
#include <veska/tcp_ipv4.h>
#include <veska/tcp_listen.h>
#include <veska/tcp_socket.h>
#include <veska/udp.h>
#include <veska/udplite.h>
#include <veska/uaccess.h>

#include "af_inet_internal.h"



// The switch: one list per socket type; permanent entries lead each list.
// Read under RCU by socket creation, changed with bottom halves off.
static list_head inetsw[SOCK_MAX];
static DEFINE_SPINLOCK(inetsw_lock);

void inet_register_protosw(inet_protosw *p) {
  if (p->type >= SOCK_MAX) {
    pr_err("IPv4: Ignoring attempt to register invalid socket type %d\n", p->type);
    return;
  }
  bh_guard g;
  spin_lock_guard lk(&inetsw_lock);
  list_head *last_perm = &inetsw[p->type];
  list_head *pos;
  list_for_each (pos, &inetsw[p->type]) {
    inet_protosw *answer = list_entry(pos, inet_protosw, list);
    if (!(answer->flags & INET_PROTOSW_PERMANENT)) break;
    if (answer->protocol == p->protocol) {
      pr_err("IPv4: Attempt to override permanent protocol %d\n", p->protocol);
      return;
    }
    last_perm = pos;
  }
  list_add_rcu(&p->list, last_perm);
}

void inet_unregister_protosw(inet_protosw *p) {
  if (p->flags & INET_PROTOSW_PERMANENT) {
    pr_err("IPv4: Attempt to unregister permanent protocol %d\n", p->protocol);
    return;
  }
  {
    bh_guard g;
    spin_lock_guard lk(&inetsw_lock);
    list_del_rcu(&p->list);
  }
  synchronize_net();
}

int inet_socket_create(net_namespace *net, socket *so, int protocol, int kern) {
  if (protocol < 0 || protocol >= (int)MAX_INET_PROTOS) return -EINVAL;
  so->state = SS_UNCONNECTED;

  inet_protosw *answer = nullptr;
  int err;
  for (int try_loading = 0;; try_loading++) {
    err = -ESOCKTNOSUPPORT;
    {
      rcu_read_guard g;
      inet_protosw *p;
      list_for_each_entry_rcu (p, &inetsw[so->type], list) {
        err = 0;
        if (protocol == p->protocol) {
          if (protocol != IPPROTO_IP) {
            answer = p;
            break;
          }
        } else {
          if (protocol == IPPROTO_IP) {
            protocol = p->protocol;
            answer = p;
            break;
          }
          if (p->protocol == IPPROTO_IP) {
            answer = p;
            break;
          }
        }
        err = -EPROTONOSUPPORT;
      }
    }
    if (answer) break;
    if (try_loading == 0)
      (void)request_module("net-pf-%d-proto-%d-type-%d", AF_INET, protocol, so->type);
    else if (try_loading == 1)
      (void)request_module("net-pf-%d-proto-%d", AF_INET, protocol);
    else
      return err;
  }

  if (so->type == SOCK_RAW && !kern && !ns_capable(net->user_ns, CAP_NET_RAW)) return -EPERM;

  so->ops = answer->ops;
  proto *answer_prot = answer->prot;
  u8 answer_flags = answer->flags;
  WARN_ON_AT(!answer_prot->slab, "net/ipv4/af_inet", 320);

  sock *sk = sk_alloc(net, AF_INET, GFP_KERNEL, answer_prot, kern);
  if (!sk) return -ENOBUFS;

  inet_sock *inet = inet_sk(sk);
  if (answer_flags & INET_PROTOSW_REUSE) sk->sk_reuse = 1;
  inet->is_icsk = (answer_flags & INET_PROTOSW_ICSK) != 0;
  inet->nodefrag = 0;
  if (so->type == SOCK_RAW) {
    inet->inet_num = (u16)protocol;
    if (protocol == IPPROTO_RAW) inet->hdrincl = 1;
  }
  inet->pmtudisc = net->ipv4.sysctl_ip_no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;
  inet->inet_id = 0;

  sock_init_data(so, sk);
  sk->sk_destruct = inet_sock_destruct;
  sk->sk_protocol = (u8)protocol;
  sk->sk_backlog_rcv = sk->sk_prot->backlog_rcv;

  inet->uc_ttl = -1;
  inet->mc_loop = 1;
  inet->mc_ttl = 1;
  inet->mc_all = 1;
  inet->mc_index = 0;
  inet->mc_list = nullptr;
  inet->rcv_tos = 0;

  if (inet->inet_num) {
    // Raw sockets are hashed at creation: their "port" is the protocol.
    inet->inet_sport = cpu_to_be16(inet->inet_num);
    sk->sk_prot->hash(sk);
  }
  if (sk->sk_prot->init) {
    err = sk->sk_prot->init(sk);
    if (err) {
      sk_common_release(sk);
      return err;
    }
  }
  return 0;
}

void inet_sock_destruct(sock *sk) {
  inet_sock *inet = inet_sk(sk);
  skb_queue_purge(&sk->sk_receive_queue);
  skb_queue_purge(&sk->sk_error_queue);
  sk_mem_reclaim(sk);
  if (sk->sk_type == SOCK_STREAM && sk->sk_state != TCP_CLOSE) {
    pr_err("IPv4: Attempt to release TCP socket in state %d %p\n", sk->sk_state, (void *)sk);
    return;
  }
  if (!sock_flag(sk, SOCK_DEAD)) {
    pr_err("IPv4: Attempt to release alive inet socket %p\n", (void *)sk);
    return;
  }
  WARN_ON_AT(sk_rmem_alloc_get(sk), "net/ipv4/af_inet", 152);
  WARN_ON_AT(__atomic_load_n(&sk->sk_wmem_alloc, __ATOMIC_RELAXED), "net/ipv4/af_inet", 153);
  WARN_ON_AT(sk->sk_wmem_queued, "net/ipv4/af_inet", 154);
  WARN_ON_AT(sk->sk_forward_alloc, "net/ipv4/af_inet", 155);
  if (inet->inet_opt) ip_options_free_rcu(inet->inet_opt);
  inet->inet_opt = nullptr;
  kfree(inet->cork.opt);
  inet->cork.opt = nullptr;
  dst_release(sk->sk_dst_cache);
  sk->sk_dst_cache = nullptr;
  dst_release(sk->sk_rx_dst);
  sk->sk_rx_dst = nullptr;
}

int inet_release(socket *so) {
  sock *sk = so->sk;
  if (!sk) return 0;
  ip_mc_socket_leave_all(sk);
  long timeout = 0;
  if (sock_flag(sk, SOCK_LINGER) && !(current->task_flags & PF_EXITING)) timeout = (long)sk->sk_lingertime;
  so->sk = nullptr;
  sk->sk_prot->close(sk, timeout);
  return 0;
}

static void inet_sk_dst_reset(sock *sk) {
  dst_entry *old = sk->sk_dst_cache;
  sk->sk_tx_queue_mapping = -1;
  sk->sk_dst_cache = nullptr;
  dst_release(old);
}

int inet_bind(socket *so, sockaddr *uaddr, int addr_len) {
  sock *sk = so->sk;
  inet_sock *inet = inet_sk(sk);
  net_namespace *net = &init_net;
  if (sk->sk_prot->bind) return sk->sk_prot->bind(sk, uaddr, addr_len);
  if (addr_len < (int)sizeof(sockaddr_in)) return -EINVAL;
  sockaddr_in *addr = (sockaddr_in *)uaddr;
  if (addr->sin_family != AF_INET) {
    if (addr->sin_family != AF_UNSPEC || addr->sin_addr.s_addr.raw != 0) return -EAFNOSUPPORT;
  }
  u8 chk_addr_ret = inet_addr_type_table(net, addr->sin_addr.s_addr, RT_TABLE_LOCAL);
  if (!net->ipv4.sysctl_ip_nonlocal_bind && !(inet->freebind || inet->transparent) &&
      addr->sin_addr.s_addr.raw != 0 && chk_addr_ret != RTN_LOCAL && chk_addr_ret != RTN_MULTICAST &&
      chk_addr_ret != RTN_BROADCAST)
    return -EADDRNOTAVAIL;

  unsigned short snum = be16_to_cpu(addr->sin_port);
  if (snum && snum < 1024 && !ns_capable(net->user_ns, CAP_NET_BIND_SERVICE)) return -EACCES;

  lock_sock(sk);
  int err = -EINVAL;
  if (sk->sk_state == TCP_CLOSE && inet->inet_num == 0) {
    inet->inet_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
    if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST) inet->inet_saddr = be32{};
    err = 0;
    if ((snum || !inet->bind_address_no_port) && sk->sk_prot->get_port(sk, snum)) {
      inet->inet_saddr = inet->inet_rcv_saddr = be32{};
      err = -EADDRINUSE;
    }
    if (!err) {
      if (inet->inet_rcv_saddr.raw) sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
      if (snum) sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
      inet->inet_sport = cpu_to_be16(inet->inet_num);
      inet->inet_daddr = be32{};
      inet->inet_dport = be16{};
      inet_sk_dst_reset(sk);
    }
  }
  release_sock(sk);
  return err;
}

int inet_auto_bind(sock *sk) {
  lock_sock(sk);
  inet_sock *inet = inet_sk(sk);
  int err = 0;
  if (!inet->inet_num) {
    if (!sk->sk_prot->get_port || sk->sk_prot->get_port(sk, 0))
      err = -EAGAIN;
    else
      inet->inet_sport = cpu_to_be16(inet->inet_num);
  }
  release_sock(sk);
  return err;
}

int inet_dgram_connect(socket *so, sockaddr *uaddr, int addr_len, int flags) {
  sock *sk = so->sk;
  if (addr_len < (int)sizeof(uaddr->sa_family)) return -EINVAL;
  if (uaddr->sa_family == AF_UNSPEC) return sk->sk_prot->disconnect(sk, flags);
  if (!inet_sk(sk)->inet_num && inet_auto_bind(sk)) return -EAGAIN;
  return sk->sk_prot->connect(sk, uaddr, addr_len);
}

int inet_listen(socket *so, int backlog) {
  sock *sk = so->sk;
  lock_sock(sk);
  int err = -EINVAL;
  if (so->state == SS_UNCONNECTED && so->type == SOCK_STREAM &&
      ((1u << sk->sk_state) & ((1u << TCP_CLOSE) | (1u << TCP_LISTEN)))) {
    err = 0;
    if (sk->sk_state != TCP_LISTEN) {
      // Fast open on every listener, or only where the option asked for
      // it: the key exists before the first SYN needs a cookie.
      fastopen_queue *fq = &inet_csk(sk)->icsk_accept_queue.fastopenq;
      if ((sysctl_tcp_fastopen & TFO_SERVER_ENABLE) && !fq->max_qlen) {
        if (sysctl_tcp_fastopen & TFO_SERVER_WO_SOCKOPT1)
          fq->max_qlen = min(backlog, sysctl_somaxconn_get());
        else if (sysctl_tcp_fastopen & 0x800)
          fq->max_qlen = min((int)((unsigned)sysctl_tcp_fastopen >> 16), sysctl_somaxconn_get());
        tcp_fastopen_key_init_once(true);
      }
      err = inet_csk_listen_start(sk, backlog);
    }
    if (!err) sk->sk_max_ack_backlog = (u32)backlog;
  }
  release_sock(sk);
  return err;
}

static long inet_wait_for_connect(sock *sk, long timeo) {
  // The socket lock is dropped while sleeping, as everywhere a socket waits.
  while ((1u << sk->sk_state) & ((1u << TCP_SYN_SENT) | (1u << TCP_SYN_RECV))) {
    release_sock(sk);
    timeo = wait_event_interruptible_timeout(
        *sk_sleep(sk), !((1u << sk->sk_state) & ((1u << TCP_SYN_SENT) | (1u << TCP_SYN_RECV))), timeo);
    lock_sock(sk);
    if (signal_pending(current) || !timeo) break;
  }
  return timeo;
}

int __inet_stream_connect(socket *so, sockaddr *uaddr, int addr_len, int flags) {
  sock *sk = so->sk;
  int err;
  if (addr_len < (int)sizeof(uaddr->sa_family)) return -EINVAL;
  if (uaddr->sa_family == AF_UNSPEC) {
    err = sk->sk_prot->disconnect(sk, flags);
    so->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
    return err;
  }
  switch (so->state) {
    case SS_CONNECTED:
      return -EISCONN;
    case SS_CONNECTING:
      err = -EALREADY;
      break;
    case SS_UNCONNECTED:
      if (sk->sk_state != TCP_CLOSE) return -EISCONN;
      err = sk->sk_prot->connect(sk, uaddr, addr_len);
      if (err < 0) return err;
      so->state = SS_CONNECTING;
      err = -EINPROGRESS;
      break;
    default:
      return -EINVAL;
  }
  long timeo = sock_sndtimeo(sk, flags & SOCK_NONBLOCK);
  if ((1u << sk->sk_state) & ((1u << TCP_SYN_SENT) | (1u << TCP_SYN_RECV))) {
    if (!timeo) return err;
    long left = inet_wait_for_connect(sk, timeo);
    if ((1u << sk->sk_state) & ((1u << TCP_SYN_SENT) | (1u << TCP_SYN_RECV))) {
      if (!left) return err;
      if (signal_pending(current)) return sock_intr_errno(timeo);
    }
  }
  if (sk->sk_state == TCP_CLOSE) {
    err = sock_error(sk);
    if (!err) err = -ECONNABORTED;
    so->state = SS_UNCONNECTED;
    if (sk->sk_prot->disconnect(sk, flags)) so->state = SS_DISCONNECTING;
    return err;
  }
  so->state = SS_CONNECTED;
  return 0;
}

int inet_stream_connect(socket *so, sockaddr *uaddr, int addr_len, int flags) {
  lock_sock(so->sk);
  int err = __inet_stream_connect(so, uaddr, addr_len, flags);
  release_sock(so->sk);
  return err;
}

int inet_accept(socket *so, socket *newsock, int flags) {
  sock *sk1 = so->sk;
  int err = -EINVAL;
  sock *sk2 = sk1->sk_prot->accept(sk1, flags, &err);
  if (!sk2) return err;
  lock_sock(sk2);
  WARN_ON_AT(!((1u << sk2->sk_state) & ((1u << TCP_ESTABLISHED) | (1u << TCP_SYN_RECV) |
                                        (1u << TCP_CLOSE_WAIT) | (1u << TCP_CLOSE))),
             "net/ipv4/af_inet", 681);
  sock_graft(sk2, newsock);
  sk2->sk_tx_queue_mapping = -1;
  newsock->state = SS_CONNECTED;
  release_sock(sk2);
  return 0;
}

int inet_getname(socket *so, sockaddr *uaddr, int *uaddr_len, int peer) {
  sock *sk = so->sk;
  inet_sock *inet = inet_sk(sk);
  sockaddr_in *sin = (sockaddr_in *)uaddr;
  sin->sin_family = AF_INET;
  if (peer) {
    if (!inet->inet_dport.raw || (((1u << sk->sk_state) & ((1u << TCP_CLOSE) | (1u << TCP_SYN_SENT))) && peer == 1))
      return -ENOTCONN;
    sin->sin_port = inet->inet_dport;
    sin->sin_addr.s_addr = inet->inet_daddr;
  } else {
    be32 addr = inet->inet_rcv_saddr;
    if (!addr.raw) addr = inet->inet_saddr;
    sin->sin_port = inet->inet_sport;
    sin->sin_addr.s_addr = addr;
  }
  memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
  *uaddr_len = sizeof(*sin);
  return 0;
}

int inet_shutdown(socket *so, int how) {
  sock *sk = so->sk;
  how++;  // receive 1, send 2, both 3
  if ((how & ~SHUTDOWN_MASK) || !how) return -EINVAL;
  lock_sock(sk);
  if (so->state == SS_CONNECTING) {
    if ((1u << sk->sk_state) & ((1u << TCP_SYN_SENT) | (1u << TCP_SYN_RECV) | (1u << TCP_CLOSE)))
      so->state = SS_DISCONNECTING;
    else
      so->state = SS_CONNECTED;
  }
  int err = 0;
  switch (sk->sk_state) {
    case TCP_CLOSE:
      err = -ENOTCONN;
      [[fallthrough]];
    default:
      sk->sk_shutdown |= how;
      if (sk->sk_prot->shutdown) sk->sk_prot->shutdown(sk, how);
      break;
    case TCP_LISTEN:
      if (!(how & RCV_SHUTDOWN)) break;
      [[fallthrough]];
    case TCP_SYN_SENT:
      err = sk->sk_prot->disconnect(sk, SOCK_NONBLOCK);
      so->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
      break;
  }
  sk->sk_state_change(sk);
  release_sock(sk);
  return err;
}

int inet_ioctl(socket *so, unsigned int cmd, unsigned long arg) {
  sock *sk = so->sk;
  net_namespace *net = &init_net;
  if (cmd == SIOCGSTAMP) return sock_get_timestamp(sk, (u32)arg);
  if (cmd == SIOCGSTAMPNS) return sock_get_timestampns(sk, (u32)arg);
  if (cmd >= SIOCADDRT && cmd <= SIOCRTMSG) return fib_route_ioctl(net, cmd, (u32)arg);
  if (cmd >= SIOCDARP && cmd <= SIOCSARP) return arp_ioctl_request(net, cmd, (u32)arg);
  if ((cmd >= SIOCSIFFLAGS && cmd <= SIOCSIFNETMASK) || cmd == SIOCSIFPFLAGS ||
      cmd == SIOCGIFPFLAGS)
    return devinet_ifreq_ioctl(net, cmd, (u32)arg);
  if (sk->sk_prot->ioctl) return sk->sk_prot->ioctl(sk, (int)cmd, arg);
  return -ENOIOCTLCMD;
}

int inet_sendmsg(socket *so, sock_msg *m, size_t size) {
  sock *sk = so->sk;
  if (!inet_sk(sk)->inet_num && !sk->sk_prot->no_autobind && inet_auto_bind(sk)) return -EAGAIN;
  return sk->sk_prot->sendmsg(sk, m, size);
}

ssize_t inet_sendpage(socket *so, page *pg, int offset, size_t size, int flags) {
  sock *sk = so->sk;
  if (!inet_sk(sk)->inet_num && !sk->sk_prot->no_autobind && inet_auto_bind(sk)) return -EAGAIN;
  if (sk->sk_prot->sendpage) return sk->sk_prot->sendpage(sk, pg, offset, size, flags);
  return sock_no_sendpage(so, pg, offset, size, flags);
}

int inet_recvmsg(socket *so, sock_msg *m, size_t size, int flags) {
  sock *sk = so->sk;
  int addr_len = 0;
  int err = sk->sk_prot->recvmsg(sk, m, size, flags & (int)MSG_DONTWAIT, flags & ~(int)MSG_DONTWAIT, &addr_len);
  if (err >= 0) m->msg_namelen = addr_len;
  return err;
}

int inet_read_error_queue(sock *sk, sock_msg *m, int len, int *addr_len) {
  if (sk->sk_family == AF_INET) return ip_read_error_queue(sk, m, len, addr_len);
  return -EINVAL;
}

int inet_ctl_sock_create(sock **skp, unsigned short family, unsigned short type, unsigned char protocol,
                         net_namespace *net) {
  socket *so;
  int rc = sock_create_kern(net, family, type, protocol, &so);
  if (rc == 0) {
    *skp = so->sk;
    (*skp)->sk_allocation = GFP_ATOMIC;
    sock_set_flag(*skp, SOCK_CONTROL);
    // Never found by a lookup: it only sends.
    (*skp)->sk_prot->unhash(*skp);
  }
  return rc;
}

int inet_sk_rebuild_header(sock *sk) {
  inet_sock *inet = inet_sk(sk);
  if (__sk_dst_check(sk, 0)) return 0;
  be32 daddr = inet->inet_daddr;
  flow4 *fl4 = &inet->cork.fl;
  memset(fl4, 0, sizeof(*fl4));
  fl4->daddr = daddr;
  fl4->saddr = inet->inet_saddr;
  fl4->fl4_dport = inet->inet_dport;
  fl4->fl4_sport = inet->inet_sport;
  fl4->flowi4_proto = sk->sk_protocol;
  fl4->flowi4_tos = (u8)((inet->tos & 0x1e) | (sock_flag(sk, SOCK_LOCALROUTE) ? 1 : 0));
  fl4->flowi4_oif = sk->sk_bound_dev_if;
  fl4->flowi4_mark = sk->sk_mark;
  fl4->flowi4_flags = (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0;
  ip_dst *rt = ip_route_output_flow(&init_net, fl4, sk);
  if (!IS_ERR(rt)) {
    sk_setup_caps(sk, &rt->dst);
    return 0;
  }
  int err = (int)PTR_ERR(rt);
  sk->sk_route_caps = 0;
  if (!sysctl_ip_dynaddr || sk->sk_state != TCP_SYN_SENT || (sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
    sk->sk_err_soft = -err;
    return err;
  }
  // Re-select the source: the address the socket was using may be gone.
  flow4 fl;
  rt = ip_route_connect_lookup(&fl, daddr, be32{}, (u8)(inet->tos & 0x1e), sk->sk_bound_dev_if, sk->sk_protocol,
                               inet->inet_sport, inet->inet_dport, sk);
  if (IS_ERR(rt)) {
    err = (int)PTR_ERR(rt);
    sk->sk_err_soft = -err;
    return err;
  }
  sk_setup_caps(sk, &rt->dst);
  be32 new_saddr = fl.saddr;
  if (new_saddr != inet->inet_saddr) {
    if (sysctl_ip_dynaddr > 1)
      pr_info("IPv4: %s(): shifting inet->saddr from %pI4 to %pI4\n", "inet_sk_reselect_saddr", &inet->inet_saddr,
              &new_saddr);
    inet->inet_saddr = inet->inet_rcv_saddr = new_saddr;
    if (sk->sk_prot->unhash) sk->sk_prot->unhash(sk);
    if (sk->sk_prot->hash) sk->sk_prot->hash(sk);
  }
  return 0;
}

// Socket operation tables.

constinit const sock_family_ops inet_stream_ops = {
    .family = AF_INET,
    .owner = nullptr,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_stream_connect,
    .socketpair = sock_no_socketpair,
    .accept = inet_accept,
    .getname = inet_getname,
    .poll = tcp_poll,
    .ioctl = inet_ioctl,
    .listen = inet_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
    .splice_read = tcp_splice_read,
    .set_peek_off = nullptr,
};

constinit const sock_family_ops inet_dgram_ops = {
    .family = AF_INET,
    .owner = nullptr,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_getname,
    .poll = udp_poll,
    .ioctl = inet_ioctl,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
};

constinit const sock_family_ops inet_sockraw_ops = {
    .family = AF_INET,
    .owner = nullptr,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_getname,
    .poll = datagram_poll,
    .ioctl = inet_ioctl,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
};

constinit const sock_family inet_family_ops = {
    .family = AF_INET,
    .create = inet_socket_create,
    .owner = nullptr,
};

// The switch entries of start-up.
static inet_protosw inetsw_array[] = {
    {.list = {}, .type = SOCK_STREAM, .protocol = IPPROTO_TCP, .prot = &tcp_prot, .ops = &inet_stream_ops,
     .flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK},
    {.list = {}, .type = SOCK_DGRAM, .protocol = IPPROTO_UDP, .prot = &udp_prot, .ops = &inet_dgram_ops,
     .flags = INET_PROTOSW_PERMANENT},
    {.list = {}, .type = SOCK_DGRAM, .protocol = IPPROTO_ICMP, .prot = &ping_prot, .ops = &inet_dgram_ops,
     .flags = INET_PROTOSW_REUSE},
    {.list = {}, .type = SOCK_RAW, .protocol = IPPROTO_IP, .prot = &raw_prot, .ops = &inet_sockraw_ops,
     .flags = INET_PROTOSW_REUSE},
};

int inet_net_defaults_init(net_namespace *net) {
  net->ipv4.ip_local_ports.range[0] = 32768;
  net->ipv4.ip_local_ports.range[1] = 60999;
  net->ipv4.ping_group_range.range[0] = 1;
  net->ipv4.ping_group_range.range[1] = 0;
  return 0;
}

void inet_get_local_port_range(net_namespace *net, int *low, int *high) {
  unsigned seq;
  do {
    seq = read_seqbegin(&net->ipv4.ip_local_ports.lock);
    *low = net->ipv4.ip_local_ports.range[0];
    *high = net->ipv4.ip_local_ports.range[1];
  } while (read_seqretry(&net->ipv4.ip_local_ports.lock, seq));
}

void inet_get_ping_group_range_net(net_namespace *net, u32 *low, u32 *high) {
  unsigned seq;
  do {
    seq = read_seqbegin(&net->ipv4.ping_group_range.lock);
    *low = net->ipv4.ping_group_range.range[0];
    *high = net->ipv4.ping_group_range.range[1];
  } while (read_seqretry(&net->ipv4.ping_group_range.lock, seq));
}

static pernet_ops af_inet_ops = {
    .list = {}, .init = inet_net_defaults_init, .exit = nullptr, .exit_batch = nullptr, .id = nullptr, .size = 0};

static packet_handler ip_packet_type = {
    .type = cpu_to_be16(ETH_P_IP),
    .dev = nullptr,
    .func = ip_receive,
    .id_match = nullptr,
    .af_packet_priv = nullptr,
    .list = {},
};

// Later layers of the stack: each start-up step runs once its layer exists.

static int ipv4_proc_init() {
  int rc = raw_proc_init();
  if (rc) return rc;
  rc = tcp4_proc_init_once();
  if (rc) {
    raw_proc_exit();
    return rc;
  }
  rc = udp4_proc_init();
  if (rc) {
    tcp4_proc_exit();
    raw_proc_exit();
    return rc;
  }
  rc = ping_proc_init();
  if (rc) {
    udp4_proc_exit();
    tcp4_proc_exit();
    raw_proc_exit();
    return rc;
  }
  rc = ip_misc_proc_init();
  if (rc) {
    ping_proc_exit();
    udp4_proc_exit();
    tcp4_proc_exit();
    raw_proc_exit();
  }
  return rc;
}

int inet_init() {
  int rc;
  rc = proto_register(&tcp_prot, 1);
  if (rc) return rc;
  rc = proto_register(&udp_prot, 1);
  if (rc) goto out_unregister_tcp;
  rc = proto_register(&raw_prot, 1);
  if (rc) goto out_unregister_udp;
  rc = proto_register(&ping_prot, 1);
  if (rc) goto out_unregister_raw;

  (void)sock_register(&inet_family_ops);
  ip_route_sysctl_register();

  if (inet_add_protocol(&icmp_protocol, IPPROTO_ICMP) < 0)
    pr_crit("IPv4: %s: Cannot add ICMP protocol\n", __func__);
  if (inet_add_protocol(&udp_protocol, IPPROTO_UDP) < 0) pr_crit("IPv4: %s: Cannot add UDP protocol\n", __func__);
  if (inet_add_protocol(&tcp_protocol, IPPROTO_TCP) < 0)
    pr_crit("IPv4: %s: Cannot add TCP protocol\n", __func__);
  if (inet_add_protocol(&igmp_protocol, IPPROTO_IGMP) < 0)
    pr_crit("IPv4: %s: Cannot add IGMP protocol\n", __func__);

  for (auto &head : inetsw) INIT_LIST_HEAD(&head);
  for (auto &entry : inetsw_array) inet_register_protosw(&entry);

  arp_subsys_init();
  (void)ip_layer_init();
  tcp_v4_boot_init();
  tcp_boot_init();
  udp_init();
  udplite4_register();
  ping_init();
  if (icmp_init() < 0) panic("Failed to create the ICMP control socket.\n");
  if (ipmr_init()) pr_crit("IPv4: %s: Cannot init ipv4 mroute\n", __func__);
  if (register_pernet_subsys(&af_inet_ops)) pr_crit("IPv4: %s: Cannot init ipv4 inet pernet ops\n", __func__);
  if (init_ipv4_mibs()) pr_crit("IPv4: %s: Cannot init ipv4 mibs\n", __func__);
  (void)ipv4_proc_init();
  ip_frag_init();
  dev_add_pack(&ip_packet_type);
  ip_tunnel_lwt_init();
  return 0;

out_unregister_raw:
  proto_unregister(&raw_prot);
out_unregister_udp:
  proto_unregister(&udp_prot);
out_unregister_tcp:
  proto_unregister(&tcp_prot);
  return rc;
}
fs_initcall(inet_init);
// Right after the family, in the same level.
fs_initcall(ipv4_offload_init);
