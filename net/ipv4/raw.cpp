// Raw IPv4 sockets: every packet for this host is offered to the raw
// sockets of its protocol before the transport sees it; sends either build
// the IPv4 header here or take the caller's (IP_HDRINCL).
#include <veska/errno.h>
#include <veska/icmp.h>
#include <veska/ip_fib.h>
#include <veska/inet_sock.h>
#include <veska/ip.h>
#include <veska/ip_datagram.h>
#include <veska/ip_ident.h>
#include <veska/ip_output.h>
#include <veska/mroute.h>
#include <veska/netdevice.h>
#include <veska/netfilter.h>
#include <veska/printk.h>
#include <veska/proc_net.h>
#include <veska/raw.h>
#include <veska/route.h>
#include <veska/sch_generic.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/sockios.h>
#include <veska/string.h>
#include <veska/sys.h>
#include <veska/uaccess.h>
#include <veska/udp.h>

#include "af_inet_internal.h"

// Drops a packet's counted reference (its first word counts).
static void raw_put_counted(void *obj, void (*last)(void *)) {
  if (obj && __atomic_sub_fetch((int *)obj, 1, __ATOMIC_ACQ_REL) == 0) last(obj);
}
static void raw_bridge_info_free(void *obj) { kfree(obj); }

static void *const RAW_HEADER_TOKEN = (void *)1;

raw_hashinfo raw_v4_hashinfo;

// The table is the protocol record's: IPv4's or IPv6's.
void raw_hash_sk(sock *sk) {
  raw_hashinfo *h = (raw_hashinfo *)sk->sk_prot->h;
  hlist_head *head = &h->ht[inet_sk(sk)->inet_num & (RAW_HTABLE_SIZE - 1)];
  bh_guard g;
  spin_lock_guard lk(&h->lock);
  sock_hold(sk);
  hlist_add_head_rcu(&sk->sk_node, head);
  sock_prot_inuse_add(&init_net, sk->sk_prot, 1);
}

void raw_unhash_sk(sock *sk) {
  raw_hashinfo *h = (raw_hashinfo *)sk->sk_prot->h;
  bh_guard g;
  spin_lock_guard lk(&h->lock);
  if (hlist_unhashed(&sk->sk_node)) return;
  hlist_del_init_rcu(&sk->sk_node);
  sock_prot_inuse_add(&init_net, sk->sk_prot, -1);
  __sock_put(sk);
}

// Does socket `sk` take a packet of protocol `num` from `raddr` to `laddr`
// arriving on `dif`?
static bool raw_v4_match(const sock *sk, unsigned short num, be32 raddr, be32 laddr, int dif) {
  const inet_sock *inet = inet_sk(sk);
  return inet->inet_num == num && (!inet->inet_daddr.raw || inet->inet_daddr == raddr) &&
         (!inet->inet_rcv_saddr.raw || inet->inet_rcv_saddr == laddr) &&
         (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif);
}

// True when the ICMP filter keeps this message away from the socket.
static bool icmp_filter_rejects(const sock *sk, const skbuff *skb) {
  u8 type_buf;
  const u8 *type = (const u8 *)skb_header_pointer(skb, skb_transport_offset(skb), 1, &type_buf);
  if (!type) return true;
  if (*type < 32) return (raw_sk(sk)->filter.data >> *type) & 1;
  return false;
}

bool raw_deliver_to_sockets(skbuff *skb, int protocol) {
  raw_hashinfo *h = &raw_v4_hashinfo;
  int hash = protocol & (RAW_HTABLE_SIZE - 1);
  if (hlist_empty(&h->ht[hash])) return false;
  const iphdr *iph = ip_hdr(skb);
  int dif = skb->input_ifindex ? skb->input_ifindex : (skb->dev ? skb->dev->ifindex : 0);
  bool delivered = false;
  spin_lock_guard lk(&h->lock);
  sock *sk;
  hlist_for_each_entry (sk, &h->ht[hash], sk_node) {
    if (!raw_v4_match(sk, iph->protocol, iph->saddr, iph->daddr, dif)) continue;
    delivered = true;
    if (iph->protocol == IPPROTO_ICMP && icmp_filter_rejects(sk, skb)) continue;
    if (!ip_mc_source_allowed(sk, iph->daddr, iph->saddr, dif)) continue;
    skbuff *clone = skb_clone(skb, GFP_ATOMIC);
    if (clone) (void)raw_socket_receive(sk, clone);
  }
  return delivered;
}

int raw_queue_datagram(sock *sk, skbuff *skb) {
  ip_pktinfo_prepare(sk, skb);
  if (sock_queue_rcv_skb(sk, skb) < 0) {
    kfree_skb(skb);
    return 1;
  }
  return 0;
}

int raw_socket_receive(sock *sk, skbuff *skb) {
  // No IPsec policy exists, so every packet passes the inbound check.
  raw_put_counted(skb->conntrack, nf_conntrack_destroy);
  skb->conntrack = nullptr;
  raw_put_counted(skb->bridge_info, raw_bridge_info_free);
  skb->bridge_info = nullptr;
  skb_push(skb, (unsigned)(skb->data - skb_network_header(skb)));
  (void)raw_queue_datagram(sk, skb);
  return 0;
}

void raw_icmp_error(skbuff *skb, int protocol, u32 info) {
  raw_hashinfo *h = &raw_v4_hashinfo;
  int hash = protocol & (RAW_HTABLE_SIZE - 1);
  const iphdr *iph = (const iphdr *)skb->data;
  int dif = skb->dev ? skb->dev->ifindex : 0;
  spin_lock_guard lk(&h->lock);
  sock *sk;
  hlist_for_each_entry (sk, &h->ht[hash], sk_node) {
    // The quoted header is ours: its destination is our peer.
    if (!raw_v4_match(sk, (unsigned short)protocol, iph->daddr, iph->saddr, dif)) continue;
    inet_sock *inet = inet_sk(sk);
    const icmphdr *icmph = (const icmphdr *)skb_transport_header(skb);
    u8 type = icmph->type, code = icmph->code;
    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED) {
      ipv4_sk_update_pmtu(skb, sk, info);
    } else if (type == ICMP_REDIRECT) {
      ipv4_sk_redirect(skb, sk);
      continue;
    }
    if (!inet->recverr && sk->sk_state != TCP_ESTABLISHED) continue;
    int err;
    bool harderr = false;
    switch (type) {
      default:
      case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
      case ICMP_SOURCE_QUENCH:
        continue;
      case ICMP_PARAMETERPROB:
        err = EPROTO;
        harderr = true;
        break;
      case ICMP_DEST_UNREACH:
        err = EHOSTUNREACH;
        if (code > NR_ICMP_UNREACH) break;
        if (code == ICMP_FRAG_NEEDED) {
          err = EMSGSIZE;
          harderr = inet->pmtudisc != IP_PMTUDISC_DONT;
        } else {
          err = icmp_err_convert[code].errno_value;
          harderr = icmp_err_convert[code].fatal;
        }
        break;
    }
    if (inet->recverr) {
      u8 *payload = inet->hdrincl ? skb->data : skb->data + ip_hdr_len(iph);
      ip_queue_icmp_error(sk, skb, err, be16{}, info, payload);
    }
    if (inet->recverr || harderr) {
      sk->sk_err = err;
      sk->sk_error_report(sk);
    }
  }
}

// Sends a datagram whose IPv4 header the caller wrote.
static int raw_send_hdrinc(sock *sk, flow4 *fl4, sock_msg *m, size_t length, ip_dst **rtp, unsigned flags) {
  inet_sock *inet = inet_sk(sk);
  net_namespace *net = &init_net;
  ip_dst *rt = *rtp;
  net_device *dev = rt->dst.dev;
  unsigned mtu = dev->mtu;
  if (length > mtu) {
    ip_queue_local_error(sk, EMSGSIZE, fl4->daddr, inet->inet_dport, mtu);
    return -EMSGSIZE;
  }
  // A header needs at least its first bytes: an empty send has none to check.
  if (length < 1) return -EINVAL;
  if (flags & MSG_PROBE) return 0;

  unsigned hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
  unsigned tlen = dev->needed_tailroom;
  int err;
  skbuff *skb = sock_alloc_send_skb(sk, length + hlen + tlen + 15, flags & MSG_DONTWAIT, &err);
  if (!skb) return err;
  skb_reserve(skb, (int)hlen);
  skb->priority = sk->sk_priority;
  skb->mark = sk->sk_mark;
  skb_dst_set(skb, &rt->dst);
  *rtp = nullptr;
  skb_reset_network_header(skb);
  iphdr *iph = (iphdr *)skb_put(skb, (unsigned)length);
  skb->ip_summed = CHECKSUM_NONE;
  skb->transport_header = skb->network_header;
  if (copy_from_iter(iph, length, &m->msg_iter) != length) {
    kfree_skb(skb);
    return -EFAULT;
  }
  unsigned iphlen = ip_hdr_len(iph);
  if (iphlen > length) {
    kfree_skb(skb);
    return -EINVAL;
  }
  if (iphlen >= sizeof(iphdr)) {
    if (!iph->saddr.raw) iph->saddr = fl4->saddr;
    iph->check = be16{};
    iph->tot_len = cpu_to_be16((u16)length);
    if (!iph->id.raw && (!(be16_to_cpu(iph->frag_off) & IP_DF) || skb->ignore_df)) __ip_select_ident(net, iph, 1);
    iph->check.raw = ip_fast_csum(iph, ip_hdr_ihl(iph));
    skb->transport_header = (u16)(skb->network_header + iphlen);
    if (iph->protocol == IPPROTO_ICMP && length >= iphlen + 8) icmp_count_output(((u8 *)iph)[iphlen]);
  }
  err = ip_local_out(net, sk, skb);
  // A queueing discipline's verdict: congestion notified counts as sent.
  if (err > 0) err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
  if (err == -ENOBUFS && !inet->recverr) err = 0;
  return err;
}

// The copy function of sends that build the header: the bytes read for the
// flow key come from the saved copy.
static int raw_copy_fragment(void *from, char *to, int offset, int len, int odd, skbuff *skb) {
  raw_frag_vec *rfv = (raw_frag_vec *)from;
  if (offset < rfv->hlen) {
    int copy = min(rfv->hlen - offset, len);
    if (skb->ip_summed == CHECKSUM_PARTIAL)
      memcpy(to, rfv->hdr.c + offset, (size_t)copy);
    else
      skb->csum = csum_block_add(skb->csum, csum_partial_copy_nocheck(rfv->hdr.c + offset, to, copy, 0), odd);
    odd = 0;
    offset += copy;
    to += copy;
    len -= copy;
    if (!len) return 0;
  }
  offset -= rfv->hlen;
  return ip_generic_getfrag(rfv->msg, to, offset, len, odd, skb);
}

static int raw_sendmsg(sock *sk, sock_msg *m, size_t len) {
  inet_sock *inet = inet_sk(sk);
  net_namespace *net = &init_net;
  if (len > 0xFFFF) return -EMSGSIZE;
  if (m->msg_flags & MSG_OOB) return -EOPNOTSUPP;

  be32 daddr;
  if (m->msg_namelen) {
    sockaddr_in *usin = (sockaddr_in *)m->msg_name;
    if (m->msg_namelen < (int)sizeof(*usin)) return -EINVAL;
    if (usin->sin_family != AF_INET) {
      static bool warned;
      if (!warned) {
        warned = true;
        pr_info("%s: %s forgot to set AF_INET. Fix it!\n", "raw_sendmsg", current->comm);
      }
      if (usin->sin_family) return -EAFNOSUPPORT;
    }
    daddr = usin->sin_addr.s_addr;
  } else {
    if (sk->sk_state != TCP_ESTABLISHED) return -EDESTADDRREQ;
    daddr = inet->inet_daddr;
  }

  ip_send_params ipc = {};
  ipc.addr = inet->inet_saddr;
  ipc.oif = sk->sk_bound_dev_if;
  ipc.ttl = 0;
  ipc.tos = -1;
  ip_options_info *free_opt = nullptr;
  int err;
  if (m->msg_controllen) {
    err = ip_cmsg_parse_send(net, m, &ipc, false);
    if (err) {
      ip_send_opt_free(ipc.opt);
      return err;
    }
    if (ipc.opt) free_opt = ipc.opt;
  }
  be32 saddr = ipc.addr;
  ipc.addr = daddr;
  if (!ipc.opt) ipc.opt = inet->inet_opt;
  if (ipc.opt) {
    err = -EINVAL;
    // Options and a header the caller built do not mix.
    if (inet->hdrincl) goto done;
    if (ipc.opt->srr) {
      if (!daddr.raw) goto done;
      daddr = ipc.opt->faddr;
    }
  }
  {
    u8 tos = (u8)((ipc.tos >= 0 ? ipc.tos : inet->tos) & 0x1e);
    if (sock_flag(sk, SOCK_LOCALROUTE) || (m->msg_flags & MSG_DONTROUTE) || (ipc.opt && (ipc.opt->flags & IPOPT_F_STRICTROUTE)))
      tos |= 1;
    if (ipv4_is_multicast(daddr)) {
      if (!ipc.oif) ipc.oif = inet->mc_index;
      if (!saddr.raw) saddr = inet->mc_addr;
    } else if (!ipc.oif) {
      ipc.oif = inet->uc_index;
    }

    flow4 fl4 = {};
    fl4.flowi4_oif = ipc.oif;
    fl4.flowi4_mark = sk->sk_mark;
    fl4.flowi4_tos = tos;
    fl4.flowi4_scope = 0;
    fl4.flowi4_proto = (u8)(inet->hdrincl ? IPPROTO_RAW : sk->sk_protocol);
    fl4.flowi4_flags = (u8)(((inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0) |
                            (inet->hdrincl ? FLOWI_FLAG_KNOWN_NH : 0));
    fl4.daddr = daddr;
    fl4.saddr = saddr;

    raw_frag_vec rfv = {};
    rfv.msg = m;
    if (!inet->hdrincl && sk->sk_protocol == IPPROTO_ICMP) {
      // The ICMP type and code are part of the flow; read them now and
      // replay them during the copy.
      rfv.hlen = 2;
      iov_iter peek = m->msg_iter;
      if (copy_from_iter(rfv.hdr.c, 2, &peek) != 2) {
        err = -EFAULT;
        goto done;
      }
      fl4.fl4_icmp_type = rfv.hdr.icmph.type;
      fl4.fl4_icmp_code = rfv.hdr.icmph.code;
    }

    ip_dst *rt = ip_route_output_flow(net, &fl4, sk);
    if (IS_ERR(rt)) {
      err = (int)PTR_ERR(rt);
      goto done;
    }
    err = -EACCES;
    if ((rt->flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
      dst_release(&rt->dst);
      goto done;
    }
    if ((m->msg_flags & MSG_PROBE) && len == 0) {
      dst_release(&rt->dst);
      err = 0;
      goto done;
    }
    if (inet->hdrincl) {
      err = raw_send_hdrinc(sk, &fl4, m, len, &rt, m->msg_flags);
    } else {
      if (rfv.hlen) {
        // The saved bytes are replayed by the copy function.
        iov_iter_advance(&m->msg_iter, 2);
      }
      if (!ipc.addr.raw) ipc.addr = fl4.daddr;
      lock_sock(sk);
      err = ip_append_user_data(sk, &fl4, raw_copy_fragment, &rfv, (int)len, 0, &ipc, &rt, m->msg_flags);
      if (err)
        ip_pending_frames_flush(sk);
      else if (!(m->msg_flags & MSG_MORE)) {
        err = ip_pending_frames_push(sk, &fl4);
        if (err == -ENOBUFS && !inet->recverr) err = 0;
      }
      release_sock(sk);
    }
    if (rt) dst_release(&rt->dst);
  }
done:
  ip_send_opt_free(free_opt);
  return err < 0 ? err : (int)len;
}

static int raw_recvmsg(sock *sk, sock_msg *m, size_t len, int noblock, int flags, int *addr_len) {
  inet_sock *inet = inet_sk(sk);
  if (flags & MSG_OOB) return -EOPNOTSUPP;
  if (flags & MSG_ERRQUEUE) return ip_read_error_queue(sk, m, (int)len, addr_len);
  int err;
  skbuff *skb = skb_recv_datagram(sk, (unsigned)flags, noblock, &err);
  if (!skb) return err;
  size_t copied = skb->len;
  if (len < copied) {
    m->msg_flags |= MSG_TRUNC;
    copied = len;
  }
  err = skb_copy_datagram_msg(skb, 0, m, (int)copied);
  if (err) {
    skb_free_datagram(sk, skb);
    return err;
  }
  __sock_recv_ts_and_drops(m, sk, skb);
  if (m->msg_name) {
    sockaddr_in *sin = (sockaddr_in *)m->msg_name;
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
    sin->sin_port = be16{};
    memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
    *addr_len = sizeof(*sin);
  }
  if (inet->cmsg_flags) ip_cmsg_recv_offset(m, skb, 0, 0);
  int ret = (flags & MSG_TRUNC) ? (int)skb->len : (int)copied;
  skb_free_datagram(sk, skb);
  return ret;
}

static int raw_bind(sock *sk, sockaddr *uaddr, int addr_len) {
  inet_sock *inet = inet_sk(sk);
  sockaddr_in *addr = (sockaddr_in *)uaddr;
  if (sk->sk_state != TCP_CLOSE || addr_len < (int)sizeof(sockaddr_in)) return -EINVAL;
  u8 chk = inet_addr_type_table(&init_net, addr->sin_addr.s_addr, RT_TABLE_LOCAL);
  if (addr->sin_addr.s_addr.raw && chk != RTN_LOCAL && chk != RTN_MULTICAST && chk != RTN_BROADCAST)
    return -EADDRNOTAVAIL;
  inet->inet_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
  if (chk == RTN_MULTICAST || chk == RTN_BROADCAST) inet->inet_saddr = be32{};
  dst_entry *old = sk->sk_dst_cache;
  sk->sk_dst_cache = nullptr;
  dst_release(old);
  return 0;
}

static void raw_close(sock *sk, long timeout) {
  (void)ip_router_alert_control(sk, 0, nullptr);
  sk_common_release(sk);
}

static void raw_destroy(sock *sk) {
  lock_sock(sk);
  ip_pending_frames_flush(sk);
  release_sock(sk);
}

static int raw_init(sock *sk) {
  if (inet_sk(sk)->inet_num == IPPROTO_ICMP) raw_sk(sk)->filter.data = 0;
  return 0;
}

static int raw_setsockopt(sock *sk, int level, int optname, u32 optval, unsigned int optlen) {
  if (level != SOL_RAW) return ip_setsockopt(sk, level, optname, optval, optlen);
  if (optname != ICMP_FILTER) return -ENOPROTOOPT;
  if (inet_sk(sk)->inet_num != IPPROTO_ICMP) return -EOPNOTSUPP;
  if (optlen > sizeof(icmp_filter)) optlen = sizeof(icmp_filter);
  if (copy_from_user(&raw_sk(sk)->filter, optval, optlen)) return -EFAULT;
  return 0;
}

static int raw_getsockopt(sock *sk, int level, int optname, u32 optval, u32 optlen) {
  if (level != SOL_RAW) return ip_getsockopt(sk, level, optname, optval, optlen);
  if (optname != ICMP_FILTER) return -ENOPROTOOPT;
  if (inet_sk(sk)->inet_num != IPPROTO_ICMP) return -EOPNOTSUPP;
  int len;
  if (copy_from_user(&len, optlen, sizeof(len))) return -EFAULT;
  if (len < 0) return -EINVAL;
  if (len > (int)sizeof(icmp_filter)) len = sizeof(icmp_filter);
  if (copy_to_user(optlen, &len, sizeof(len))) return -EFAULT;
  if (copy_to_user(optval, &raw_sk(sk)->filter, (unsigned)len)) return -EFAULT;
  return 0;
}

static int raw_ioctl(sock *sk, int cmd, unsigned long arg) {
  switch (cmd) {
    case SIOCOUTQ: {
      int amount = sk_wmem_alloc_get(sk);
      return copy_to_user((u32)arg, &amount, sizeof(amount)) ? -EFAULT : 0;
    }
    case SIOCINQ: {
      int amount = 0;
      {
        bh_guard g;
        skbuff *skb = skb_peek(&sk->sk_receive_queue);
        if (skb) amount = (int)skb->len;
      }
      return copy_to_user((u32)arg, &amount, sizeof(amount)) ? -EFAULT : 0;
    }
    default:
      // Multicast routing's daemon commands.
      return ipmr_socket_ioctl(sk, cmd, arg);
  }
}

proto raw_prot = {
    .close = raw_close,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = raw_ioctl,
    .init = raw_init,
    .destroy = raw_destroy,
    .setsockopt = raw_setsockopt,
    .getsockopt = raw_getsockopt,
    .sendmsg = raw_sendmsg,
    .recvmsg = raw_recvmsg,
    .bind = raw_bind,
    .backlog_rcv = raw_queue_datagram,
    .release_cb = ip4_datagram_release_cb,
    .hash = raw_hash_sk,
    .unhash = raw_unhash_sk,
    .obj_size = sizeof(raw_sock),
    .h = &raw_v4_hashinfo,
    .name = "RAW",
};

// /proc/net/raw.
static sock *raw_get_first(seq_file *seq) {
  raw_iter_state *state = (raw_iter_state *)seq->private_;
  for (state->bucket = 0; state->bucket < RAW_HTABLE_SIZE; ++state->bucket) {
    sock *sk;
    hlist_for_each_entry (sk, &state->h->ht[state->bucket], sk_node) return sk;
  }
  return nullptr;
}

static sock *raw_get_next(seq_file *seq, sock *sk) {
  raw_iter_state *state = (raw_iter_state *)seq->private_;
  hlist_node *n = sk->sk_node.next;
  while (!n && ++state->bucket < RAW_HTABLE_SIZE) n = state->h->ht[state->bucket].first;
  return n ? hlist_entry(n, sock, sk_node) : nullptr;
}

void *raw_seq_start(seq_file *seq, loff_t *pos) {
  raw_iter_state *state = (raw_iter_state *)seq->private_;
  local_bh_disable();
  spin_lock(&state->h->lock);
  if (!*pos) return RAW_HEADER_TOKEN;
  sock *sk = raw_get_first(seq);
  for (loff_t i = 1; sk && i < *pos; i++) sk = raw_get_next(seq, sk);
  return sk;
}

void *raw_seq_next(seq_file *seq, void *v, loff_t *pos) {
  ++*pos;
  return v == RAW_HEADER_TOKEN ? raw_get_first(seq) : raw_get_next(seq, (sock *)v);
}

void raw_seq_stop(seq_file *seq, void *v) {
  raw_iter_state *state = (raw_iter_state *)seq->private_;
  spin_unlock(&state->h->lock);
  local_bh_enable();
}

static int raw_seq_show(seq_file *seq, void *v) {
  if (v == RAW_HEADER_TOKEN) {
    seq_printf(seq,
               "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
               "pointer drops\n");
    return 0;
  }
  sock *sk = (sock *)v;
  raw_iter_state *state = (raw_iter_state *)seq->private_;
  inet_sock *inet = inet_sk(sk);
  u32 uid = sock_i_uid(sk);
  seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %d\n", state->bucket,
             be32_to_cpu(inet->inet_rcv_saddr), inet->inet_num, be32_to_cpu(inet->inet_daddr), 0, sk->sk_state,
             sk_wmem_alloc_get(sk), sk_rmem_alloc_get(sk), 0, 0ul, 0, uid, 0, sock_i_ino(sk),
             __atomic_load_n(&sk->sk_refcnt, __ATOMIC_RELAXED), (void *)sk,
             __atomic_load_n(&sk->sk_drops, __ATOMIC_RELAXED));
  return 0;
}

int raw_seq_open(inode *ino, file *f, raw_hashinfo *h, const seq_operations *ops) {
  int err = seq_open_net(ino, f, ops, sizeof(raw_iter_state));
  if (err < 0) return err;
  ((raw_iter_state *)((seq_file *)f->private_data)->private_)->h = h;
  return 0;
}

static constinit const seq_operations raw_seq_ops = {raw_seq_start, raw_seq_stop, raw_seq_next, raw_seq_show};
static int raw_v4_seq_open(inode *ino, file *f) { return raw_seq_open(ino, f, &raw_v4_hashinfo, &raw_seq_ops); }
static constinit const file_operations raw_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = raw_v4_seq_open, .release = seq_release_net};

static int raw_init_net(net_namespace *net) {
  return proc_create("raw", 0444, net->proc_net, &raw_seq_fops) ? 0 : -ENOMEM;
}
static void raw_exit_net(net_namespace *net) { remove_proc_entry("raw", net->proc_net); }
static pernet_ops raw_net_ops = {{}, raw_init_net, raw_exit_net, nullptr, nullptr, 0};

int raw_proc_init() { return register_pernet_subsys(&raw_net_ops); }
void raw_proc_exit() { unregister_pernet_subsys(&raw_net_ops); }
