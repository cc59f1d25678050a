// The IPv6 socket family: the switch from (type, protocol) to a transport,
// socket creation, bind, release, names and ioctls shared by every IPv6
// transport, the IPv6 part's teardown and route rebuilding, the boot
// parameters, the per-namespace defaults and the start-up of the whole
// stack. "ipv6.disable" set at boot keeps the family from registering at
// all: a reboot is needed to enable it.
#include <veska/addrconf.h>
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/icmpv6.h>
#include <veska/init.h>
#include <veska/ip6_route.h>
#include <veska/ip_fib.h>
#include <veska/ipv6.h>
#include <veska/ipv6_sock.h>
#include <veska/jiffies.h>
#include <veska/kmod.h>
#include <veska/mcast6.h>
#include <veska/mroute6.h>
#include <veska/moduleparam.h>
#include <veska/ndisc.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/printk.h>
#include <veska/proc_net.h>
#include <veska/route.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/sockios.h>
#include <veska/spinlock.h>
#include <veska/string.h>
#include <veska/tcp.h>
#include <veska/tcp_socket.h>
#include <veska/tcp_ipv6.h>
#include <veska/uaccess.h>
#include <veska/xfrm6.h>

int ipv6_disable;
MODULE_PARAM("ipv6.disable", ipv6_disable, int, 0444);
// Copied into each namespace's "default" interface configuration when the
// configuration is made, so devices created afterwards start with them.
int ipv6_disable_ipv6_param;
MODULE_PARAM("ipv6.disable_ipv6", ipv6_disable_ipv6_param, int, 0444);
int ipv6_autoconf_param = 1;
MODULE_PARAM("ipv6.autoconf", ipv6_autoconf_param, int, 0444);

const ipv6_stub_ops *ipv6_stub;

namespace {

// One list per socket type; permanent entries lead each list. Read under
// RCU by socket creation, changed with bottom halves off.
list_head inet6_switch[SOCK_SWITCH_TYPES];
DEFINE_SPINLOCK(inet6_switch_lock);

}  // namespace

int inet6_register_protosw(sock_switch_entry *p) {
  if (p->type >= SOCK_SWITCH_TYPES) {
    pr_err("IPv6: Ignoring attempt to register invalid socket type %d\n", p->type);
    return -EINVAL;
  }
  bh_guard g;
  spin_lock_guard lk(&inet6_switch_lock);
  list_head *last_perm = &inet6_switch[p->type];
  list_head *pos;
  list_for_each (pos, &inet6_switch[p->type]) {
    sock_switch_entry *answer = list_entry(pos, sock_switch_entry, list);
    if (!(answer->flags & SOCK_SWITCH_PERMANENT)) break;
    if (answer->protocol == p->protocol) {
      pr_err("IPv6: Attempt to override permanent protocol %d\n", p->protocol);
      return -EPERM;
    }
    last_perm = pos;
  }
  list_add_rcu(&p->list, last_perm);
  return 0;
}

void inet6_unregister_protosw(sock_switch_entry *p) {
  if (p->flags & SOCK_SWITCH_PERMANENT) {
    pr_err("IPv6: Attempt to unregister permanent protocol %d\n", p->protocol);
    return;
  }
  {
    bh_guard g;
    spin_lock_guard lk(&inet6_switch_lock);
    list_del_rcu(&p->list);
  }
  synchronize_net();
}

void inet6_protosw_teardown(sock_switch_entry *p) {
  {
    bh_guard g;
    spin_lock_guard lk(&inet6_switch_lock);
    list_del_rcu(&p->list);
  }
  synchronize_net();
}

int inet6_socket_create(net_namespace *net, socket *so, int protocol, int kern) {
  if (protocol < 0 || protocol >= IPPROTO_MAX) return -EINVAL;
  if (so->type < 0 || so->type >= (int)SOCK_SWITCH_TYPES) return -ESOCKTNOSUPPORT;
  so->state = SS_UNCONNECTED;

  sock_switch_entry *answer = nullptr;
  int err;
  for (int try_loading = 0;; try_loading++) {
    err = -ESOCKTNOSUPPORT;
    {
      rcu_read_guard g;
      sock_switch_entry *p;
      list_for_each_entry_rcu (p, &inet6_switch[so->type], list) {
        err = 0;
        if (protocol == p->protocol) {
          if (protocol != 0) {
            answer = p;
            break;
          }
        } else {
          if (protocol == 0) {
            protocol = p->protocol;
            answer = p;
            break;
          }
          if (p->protocol == 0) {
            answer = p;
            break;
          }
        }
        err = -EPROTONOSUPPORT;
      }
    }
    if (answer) break;
    if (try_loading == 0)
      (void)request_module("net-pf-%d-proto-%d-type-%d", AF_INET6, protocol, so->type);
    else if (try_loading == 1)
      (void)request_module("net-pf-%d-proto-%d", AF_INET6, protocol);
    else
      return err;
  }

  if (so->type == SOCK_RAW && !kern && !ns_capable(net->user_ns, CAP_NET_RAW)) return -EPERM;

  so->ops = answer->ops;
  proto *answer_prot = answer->prot;
  u8 answer_flags = answer->flags;
  WARN_ON_AT(!answer_prot->slab, "net/ipv6/af_inet6", __LINE__);

  sock *sk = sk_alloc(net, AF_INET6, GFP_KERNEL, answer_prot, kern);
  if (!sk) return -ENOBUFS;
  sock_init_data(so, sk);

  inet_sock *inet = inet_sk(sk);
  if (answer_flags & SOCK_SWITCH_REUSE) sk->sk_reuse = 1;
  inet->is_icsk = (answer_flags & SOCK_SWITCH_ICSK) != 0;
  if (so->type == SOCK_RAW) {
    inet->inet_num = (u16)protocol;
    if (protocol == IPPROTO_RAW) inet->hdrincl = 1;
  }

  sk->sk_destruct = inet_sock_destruct;
  sk->sk_family = AF_INET6;
  sk->sk_protocol = (u8)protocol;
  sk->sk_backlog_rcv = answer_prot->backlog_rcv;

  ipv6_sock_info *np = (ipv6_sock_info *)((u8 *)sk + answer_prot->obj_size - sizeof(ipv6_sock_info));
  inet->pinet6 = np;
  np->hop_limit = -1;
  np->mcast_hops = 1;
  np->mc_loop = 1;
  np->pmtudisc = IP_PMTUDISC_WANT;
  int afl = net->ipv6.sysctl.auto_flowlabels;
  np->autoflowlabel = afl == 1 || afl == 3;
  sk->sk_ipv6only = net->ipv6.sysctl.bindv6only != 0;

  // The IPv4 part, for use through mapped addresses.
  inet->uc_ttl = -1;
  inet->mc_loop = 1;
  inet->mc_ttl = 1;
  inet->mc_index = 0;
  inet->mc_list = nullptr;
  inet->rcv_tos = 0;
  inet->pmtudisc = net->ipv4.sysctl_ip_no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;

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

namespace {

bool ipv4_addr_bindable(net_namespace *net, const inet_sock *inet, be32 v4addr) {
  if (!v4addr.raw) return true;
  if (net->ipv4.sysctl_ip_nonlocal_bind || inet->freebind || inet->transparent) return true;
  unsigned t = inet_addr_type_table(net, v4addr, RT_TABLE_LOCAL);
  return t == RTN_LOCAL || t == RTN_MULTICAST || t == RTN_BROADCAST;
}

bool host_has_addr(net_namespace *net, const in6_addr *addr, net_device *dev) {
  return ipv6_chk_addr(net, addr, dev, 0);
}

}  // namespace

int inet6_bind(socket *so, sockaddr *uaddr, int addr_len) {
  sock *sk = so->sk;
  if (sk->sk_prot->bind) return sk->sk_prot->bind(sk, uaddr, addr_len);
  inet_sock *inet = inet_sk(sk);
  ipv6_sock_info *np = inet6_sk(sk);
  net_namespace *net = &init_net;
  const sockaddr_in6 *addr = (const sockaddr_in6 *)uaddr;

  if (addr_len < SIN6_LEN_RFC2133) return -EINVAL;
  if (addr->sin6_family != AF_INET6) return -EAFNOSUPPORT;
  bool mapped = ipv6_addr_v4mapped(&addr->sin6_addr);
  bool mcast = ipv6_addr_is_multicast(&addr->sin6_addr);
  bool any = ipv6_addr_any(&addr->sin6_addr);
  if (mcast && sk->sk_type == SOCK_STREAM) return -EINVAL;
  unsigned short snum = be16_to_cpu(addr->sin6_port);
  if (snum && snum < 1024 && !ns_capable(net->user_ns, CAP_NET_BIND_SERVICE)) return -EACCES;

  lock_sock(sk);
  int err = 0;
  be32 v4addr{};
  if (sk->sk_state != TCP_CLOSE || inet->inet_num) {
    err = -EINVAL;
    goto out;
  }
  if (mapped) {
    if (sk->sk_ipv6only) {
      err = -EINVAL;
      goto out;
    }
    v4addr = addr->sin6_addr.s6_addr32[3];
    if (!ipv4_addr_bindable(net, inet, v4addr)) {
      err = -EADDRNOTAVAIL;
      goto out;
    }
  } else if (!any) {
    net_device *dev = nullptr;
    rcu_read_guard g;
    if (ipv6_addr_needs_scope(&addr->sin6_addr)) {
      if (addr_len >= (int)sizeof(sockaddr_in6) && addr->sin6_scope_id)
        sk->sk_bound_dev_if = (int)addr->sin6_scope_id;
      if (!sk->sk_bound_dev_if) {
        err = -EINVAL;
        goto out;
      }
      dev = dev_get_by_index_rcu(net, sk->sk_bound_dev_if);
      if (!dev) {
        err = -ENODEV;
        goto out;
      }
    }
    if (!mcast && !net->ipv6.sysctl.ip_nonlocal_bind && !inet->freebind && !inet->transparent &&
        !host_has_addr(net, &addr->sin6_addr, dev)) {
      err = -EADDRNOTAVAIL;
      goto out;
    }
    // Matches nothing: the socket takes no IPv4 traffic.
    v4addr = cpu_to_be32(0x7f000006);
  }
  inet->inet_rcv_saddr = v4addr;
  inet->inet_saddr = v4addr;
  memcpy(sk->sk_v6_rcv_saddr, &addr->sin6_addr, 16);
  if (!mcast) np->saddr = addr->sin6_addr;

  if ((snum || !inet->bind_address_no_port) && sk->sk_prot->get_port(sk, snum)) {
    inet->inet_rcv_saddr = inet->inet_saddr = be32{};
    memset(sk->sk_v6_rcv_saddr, 0, 16);
    memset(&np->saddr, 0, sizeof np->saddr);
    err = -EADDRINUSE;
    goto out;
  }
  if (!any) {
    sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
    if (!mapped) sk->sk_ipv6only = 1;
  }
  if (snum) sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
  inet->inet_sport = cpu_to_be16(inet->inet_num);
  inet->inet_dport = be16{};
  inet->inet_daddr = be32{};
out:
  release_sock(sk);
  return err;
}

int inet6_release(socket *so) {
  sock *sk = so->sk;
  if (!sk) return -EINVAL;
  ipv6_mc_socket_leave_all(sk);
  anycast_socket_close(sk);
  return inet_release(so);
}

void inet6_destroy_sock(sock *sk) {
  ipv6_sock_info *np = inet6_sk(sk);
  if (skbuff *skb = __atomic_exchange_n(&np->pktoptions, nullptr, __ATOMIC_ACQ_REL)) kfree_skb(skb);
  if (skbuff *skb = __atomic_exchange_n(&np->rxpmtu, nullptr, __ATOMIC_ACQ_REL)) kfree_skb(skb);
  ip6_fl_sock_release_all(sk);
  ipv6_tx_opts *opt = __atomic_exchange_n(&np->opt, nullptr, __ATOMIC_ACQ_REL);
  if (opt) {
    __atomic_fetch_sub(&sk->sk_omem_alloc, opt->tot_len, __ATOMIC_RELAXED);
    ipv6_tx_opts_put(opt);
  }
}

int inet6_getname(socket *so, sockaddr *uaddr, int *uaddr_len, int peer) {
  sock *sk = so->sk;
  inet_sock *inet = inet_sk(sk);
  ipv6_sock_info *np = inet6_sk(sk);
  sockaddr_in6 *sin = (sockaddr_in6 *)uaddr;
  sin->sin6_family = AF_INET6;
  sin->sin6_flowinfo = be32{};
  sin->sin6_scope_id = 0;
  if (peer) {
    if (!inet->inet_dport.raw) return -ENOTCONN;
    if (((1u << sk->sk_state) & ((1u << TCP_CLOSE) | (1u << TCP_SYN_SENT))) && peer == 1) return -ENOTCONN;
    sin->sin6_port = inet->inet_dport;
    memcpy(&sin->sin6_addr, sk->sk_v6_daddr, 16);
    if (np->sndflow) sin->sin6_flowinfo = np->flow_label;
  } else {
    if (ipv6_addr_any(sk_v6_rcv(sk)))
      sin->sin6_addr = np->saddr;
    else
      memcpy(&sin->sin6_addr, sk->sk_v6_rcv_saddr, 16);
    sin->sin6_port = inet->inet_sport;
  }
  if (ipv6_addr_needs_scope(&sin->sin6_addr)) sin->sin6_scope_id = (u32)sk->sk_bound_dev_if;
  *uaddr_len = sizeof(*sin);
  return 0;
}

int inet6_ioctl(socket *so, unsigned int cmd, unsigned long arg) {
  sock *sk = so->sk;
  net_namespace *net = &init_net;
  switch (cmd) {
    case SIOCGSTAMP:
      return sock_get_timestamp(sk, (u32)arg);
    case SIOCGSTAMPNS:
      return sock_get_timestampns(sk, (u32)arg);
    case SIOCADDRT:
    case SIOCDELRT:
      return ip6_route_ioctl(net, cmd, (u32)arg);
    case SIOCSIFADDR:
      return addrconf_ioctl_add(net, (u32)arg);
    case SIOCDIFADDR:
      return addrconf_ioctl_del(net, (u32)arg);
    case SIOCSIFDSTADDR:
      return addrconf_ioctl_set_dstaddr(net, (u32)arg);
    default:
      if (!sk->sk_prot->ioctl) return -ENOIOCTLCMD;
      return sk->sk_prot->ioctl(sk, (int)cmd, arg);
  }
}

void ip6_dst_store(sock *sk, dst_entry *dst, const in6_addr *daddr, const in6_addr *saddr) {
  ipv6_sock_info *np = inet6_sk(sk);
  np->dst_cookie = ip6_route_cookie(to_ip6_dst(dst));
  sk_setup_caps(sk, dst);
  np->daddr_cache = daddr;
  np->saddr_cache = saddr;
}

int inet6_sk_rebuild_header(sock *sk) {
  ipv6_sock_info *np = inet6_sk(sk);
  if (__sk_dst_check(sk, np->dst_cookie)) return 0;
  inet_sock *inet = inet_sk(sk);
  flow6 fl6 = {};
  fl6.flowi6_proto = sk->sk_protocol;
  memcpy(&fl6.daddr, sk->sk_v6_daddr, 16);
  fl6.saddr = np->saddr;
  fl6.flowlabel = cpu_to_be32(be32_to_cpu(np->flow_label) & IPV6_FLOWINFO_MASK);
  fl6.flowi6_oif = sk->sk_bound_dev_if;
  fl6.flowi6_mark = sk->sk_mark;
  fl6.fl6_dport = inet->inet_dport;
  fl6.fl6_sport = inet->inet_sport;
  in6_addr final;
  in6_addr *final_p;
  {
    rcu_read_guard g;
    final_p = fl6_update_dst(&fl6, rcu_dereference(np->opt), &final);
  }
  dst_entry *dst = ip6_dst_lookup_flow(sk, &fl6, final_p);
  if (IS_ERR(dst)) {
    sk->sk_route_caps = 0;
    sk->sk_err_soft = (int)-PTR_ERR(dst);
    return (int)PTR_ERR(dst);
  }
  ip6_dst_store(sk, dst, nullptr, nullptr);
  return 0;
}

bool ipv6_opt_accepted(const sock *sk, const skbuff *skb, const ip6_skb_cb *opt) {
  const ipv6_sock_info *np = inet6_sk(sk);
  u16 rx = np->rxopt;
  if (!rx) return false;
  if (opt->flags & IP6SKB_HOPBYHOP && (rx & (RXOPT_HOPOPTS | RXOPT_OHOPOPTS))) return true;
  if ((be32_to_cpu(*(const be32 *)skb_network_header(skb)) & IPV6_FLOWINFO_MASK) && (rx & RXOPT_RXFLOW))
    return true;
  if (opt->srcrt && (rx & (RXOPT_SRCRT | RXOPT_OSRCRT))) return true;
  if ((opt->dst0 || opt->dst1) && (rx & (RXOPT_DSTOPTS | RXOPT_ODSTOPTS))) return true;
  return false;
}

constinit const sock_family_ops inet6_datagram_socket_ops = {
    .family = AF_INET6,
    .owner = nullptr,
    .release = inet6_release,
    .bind = inet6_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet6_getname,
    .poll = udp_poll,
    .ioctl = inet6_ioctl,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
};

constinit const sock_family_ops inet6_stream_socket_ops = {
    .family = AF_INET6,
    .owner = nullptr,
    .release = inet6_release,
    .bind = inet6_bind,
    .connect = inet_stream_connect,
    .socketpair = sock_no_socketpair,
    .accept = inet_accept,
    .getname = inet6_getname,
    .poll = tcp_poll,
    .ioctl = inet6_ioctl,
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

constinit const sock_family inet6_family = {.family = AF_INET6, .create = inet6_socket_create, .owner = nullptr};

namespace {

pernet_ops inet6_net_ops = {.list = {}, .init = inet6_namespace_init, .exit = inet6_namespace_exit,
                            .exit_batch = nullptr, .id = nullptr, .size = 0};

const ipv6_stub_ops ipv6_stub_impl = {
    .ipv6_sock_mc_join = ipv6_sock_mc_join,
    .ipv6_sock_mc_drop = ipv6_sock_mc_drop,
    .ipv6_dst_lookup = ip6_dst_lookup,
    .udpv6_encap_enable = udpv6_encap_enable,
    .ndisc_na_send = ndisc_na_send,
    .nd_tbl = &nd_tbl,
};

}  // namespace

// Defaults, the counter blocks, then "udp6" (and "tcp6", "anycast6" once
// their owners exist); a failure removes what was made before it.
int inet6_namespace_init(net_namespace *net) {
  netns_sysctl_ipv6 *s = &net->ipv6.sysctl;
  s->bindv6only = 0;
  s->icmpv6_time = 1 * HZ;
  s->flowlabel_consistency = 1;
  s->auto_flowlabels = 1;
  s->idgen_retries = 3;
  s->idgen_delay = 100;
  s->flowlabel_state_ranges = 0;
  s->anycast_src_echo_reply = 0;
  s->fwmark_reflect = 0;
  s->ip_nonlocal_bind = 0;
  net->ipv6.mib = (ipv6_mib *)kzalloc(sizeof(ipv6_mib), GFP_KERNEL);
  if (!net->ipv6.mib) return -ENOMEM;
  int err = udp6_proc_net_init(net);
  if (err) goto out_mib;
  err = anycast6_proc_net_init(net);
  if (err) goto out_udp;
  return 0;
out_udp:
  udp6_proc_net_exit(net);
out_mib:
  kfree(net->ipv6.mib);
  net->ipv6.mib = nullptr;
  return err;
}

void inet6_namespace_exit(net_namespace *net) {
  anycast6_proc_net_exit(net);
  udp6_proc_net_exit(net);
  kfree(net->ipv6.mib);
  net->ipv6.mib = nullptr;
}

namespace {

// The start-up steps in their order; each one's undo runs in reverse when a
// later one fails. A step's `fail_at` test hook makes it fail as an
// allocation would.
struct stack_step {
  int (*init)();
  void (*exit)();
};

int protos_register();
void protos_unregister();
int family_register() { return sock_register(&inet6_family); }
void family_unregister() { sock_unregister(AF_INET6); }
int pernet_register() { return register_pernet_subsys(&inet6_net_ops); }
void pernet_unregister() { unregister_pernet_subsys(&inet6_net_ops); }
// The stub, then the netfilter glue.
int stub_glue_init() {
  __atomic_store_n(&ipv6_stub, &ipv6_stub_impl, __ATOMIC_RELEASE);
  int err = ipv6_nf_glue_init();
  if (err) __atomic_store_n(&ipv6_stub, nullptr, __ATOMIC_RELEASE);
  return err;
}
void stub_glue_exit() {
  ipv6_nf_glue_exit();
  __atomic_store_n(&ipv6_stub, nullptr, __ATOMIC_RELEASE);
}
// raw6, udplite6, the statistics files and if_inet6: each reports only
// success or failure, so a failure here is -ENOMEM.
int proc_steps_init() {
  if (raw6_proc_init()) return -ENOMEM;
  if (udplite6_proc_init()) goto out_raw;
  if (ipv6_stats_proc_init()) goto out_udplite;
  if (if_inet6_init()) goto out_stats;
  return 0;
out_stats:
  ipv6_stats_proc_exit();
out_udplite:
  udplite6_proc_exit();
out_raw:
  raw6_proc_exit();
  return -ENOMEM;
}
void proc_steps_exit() {
  if_inet6_cleanup();
  ipv6_stats_proc_exit();
  udplite6_proc_exit();
  raw6_proc_exit();
}
int exthdrs_init() { return ipv6_exthdr_handlers_init(); }
int udp_steps_init() {
  int err = udp6_protocol_init();
  if (err) return err;
  err = udplite6_protocol_init();
  if (err) udp6_protocol_exit();
  return err;
}
void udp_steps_exit() {
  udplite6_protocol_exit();
  udp6_protocol_exit();
}
int packet_handler_add() {
  dev_add_pack(&ipv6_packet_handler);
  return 0;
}
void packet_handler_remove() { dev_remove_pack(&ipv6_packet_handler); }

const stack_step stack_steps[] = {
    {protos_register, protos_unregister},
    {raw6_protocol_init, raw6_protocol_exit},
    {family_register, family_unregister},
    {pernet_register, pernet_unregister},
    {icmpv6_start, icmpv6_shutdown},
    {ip6mr_init, ip6mr_cleanup},
    {ndisc_start, ndisc_shutdown},
    {mld_init, mld_namespace_ops_unregister},
    {stub_glue_init, stub_glue_exit},
    {proc_steps_init, proc_steps_exit},
    {ip6_route_init, ip6_route_cleanup},
    {ndisc_notifier_register, ndisc_notifier_unregister},
    {ip6_flowlabel_setup, ip6_flowlabel_teardown},
    {addrconf_init, addrconf_shutdown},
    {exthdrs_init, ipv6_exthdr_handlers_exit},
    {ipv6_frag_setup, ipv6_frag_teardown},
    {udp_steps_init, udp_steps_exit},
    {tcpv6_start, tcpv6_stop},
    {packet_handler_add, packet_handler_remove},
    {pingv6_start, pingv6_stop},
    {ipv6_sysctl_setup, ipv6_sysctl_unregister},
};
constexpr unsigned STACK_STEPS = sizeof(stack_steps) / sizeof(stack_steps[0]);

// The transport records, each with its own object cache.
proto *const stack_protos[] = {&tcpv6_prot, &udpv6_prot, &udplitev6_prot, &rawv6_prot, &pingv6_prot};
constexpr unsigned STACK_PROTOS = sizeof(stack_protos) / sizeof(stack_protos[0]);

int protos_register() {
  for (unsigned i = 0; i < STACK_PROTOS; i++) {
    int err = proto_register(stack_protos[i], 1);
    if (err) {
      while (i--) proto_unregister(stack_protos[i]);
      return err;
    }
  }
  return 0;
}
void protos_unregister() {
  for (unsigned i = STACK_PROTOS; i--;) proto_unregister(stack_protos[i]);
}

}  // namespace

unsigned ipv6_stack_steps() { return STACK_STEPS; }

// Runs the steps from the first; `fail_at` (1-based, 0 for none) makes that
// step fail with -ENOMEM instead of running.
int ipv6_stack_steps_run(unsigned fail_at) {
  for (unsigned i = 0; i < STACK_STEPS; i++) {
    int err = fail_at == i + 1 ? -ENOMEM : stack_steps[i].init();
    if (err) {
      while (i--) stack_steps[i].exit();
      return err;
    }
  }
  return 0;
}

void ipv6_stack_steps_undo() {
  for (unsigned i = STACK_STEPS; i--;) stack_steps[i].exit();
}

int ipv6_stack_init() {
  for (unsigned i = 0; i < SOCK_SWITCH_TYPES; i++) INIT_LIST_HEAD(&inet6_switch[i]);
  if (ipv6_disable) {
    pr_info("IPv6: Loaded, but administratively disabled, reboot required to enable\n");
    return 0;
  }
  return ipv6_stack_steps_run(0);
}
device_initcall(ipv6_stack_init);
