// UDP's sending side: one datagram per call, or several calls corked into
// one (MSG_MORE, UDP_CORK), the header and its checksum (software, none, or
// completed by the device), the UDP-level options, the close and destroy
// operations, the protocol record and start-up.
//
// Corking: `pending` says a datagram is being collected (its family), the
// socket's IPv4 cork holds its flow; `len` counts every appended byte and
// the one header. The corked path runs under the owner lock; the uncorked
// one takes none and reads the cached route with sk_dst_check.
#include <veska/udp.h>
#include <veska/xfrm.h>
#include <veska/udplite.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/inet_sock.h>
#include <veska/init.h>
#include <veska/ip.h>
#include <veska/ip_datagram.h>
#include <veska/ip_fib.h>
#include <veska/ip_options.h>
#include <veska/ip_output.h>
#include <veska/mm.h>
#include <veska/net_namespace.h>
#include <veska/protocol.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/uaccess.h>
#include "udp_impl.h"

using namespace udp_impl;

long udp_memory_allocated;

// The IPsec UDP-encapsulation receiver.

namespace {

constexpr u32 MSG_CONFIRM_FLAG = 0x800, MSG_SENDPAGE_NOTLAST_FLAG = 0x20000;
constexpr u8 TX_WIFI_STATUS = 0x10;

bool udp_is_lite(const sock *sk) { return udp_sk(sk)->pcflag & UDPLITE_BIT; }

// The encapsulation switch: once on, receive looks for hooks.
bool udp_encap_needed;

// The 8 header bytes and every buffer's running sum.
u32 udp_sum_chain(skbuff *skb) {
  u32 csum = csum_partial(skb_transport_header(skb), sizeof(udp_header), skb->csum);
  for (skbuff *f = skb_shinfo(skb)->frag_list; f; f = f->next) csum = csum_add(csum, f->csum);
  return csum;
}

be16 udp_check_value(be32 saddr, be32 daddr, u32 len, u8 proto, u32 csum) {
  u16 c = csum_tcpudp_magic(saddr.raw, daddr.raw, len, proto, csum);
  // 0 in the field means "no checksum": a computed 0 goes out as its
  // ones'-complement twin.
  return be16{c ? c : (u16)0xffff};
}

void free_call_options(ip_send_params *ipc) {
  if (ipc->opt) ip_options_free_rcu(ipc->opt);
  ipc->opt = nullptr;
}

}  // namespace

void udp_encap_enable() { udp_encap_needed = true; }
bool udp_encap_enabled() { return udp_encap_needed; }

void udp4_hwcsum(skbuff *skb, be32 src, be32 dst) {
  udp_header *uh = udp_hdr(skb);
  int offset = skb_transport_offset(skb);
  int len = (int)skb->len - offset;
  skbuff *frags = skb_shinfo(skb)->frag_list;
  if (!frags) {
    skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
    skb->csum_offset = __builtin_offsetof(udp_header, check);
    uh->check = be16{csum_fold_raw(csum_tcpudp_nofold(src.raw, dst.raw, (u32)len, IPPROTO_UDP, 0))};
    return;
  }
  // The device cannot sum a chain: do it here from the pieces' sums.
  u32 csum = 0;
  int hlen = len;
  for (; frags; frags = frags->next) {
    csum = csum_add(csum, frags->csum);
    hlen -= (int)frags->len;
  }
  csum = skb_checksum(skb, offset, hlen, csum);
  skb->ip_summed = CHECKSUM_NONE;
  uh->check = udp_check_value(src, dst, (u32)len, IPPROTO_UDP, csum);
}

void udp_set_csum(bool nocheck, skbuff *skb, be32 saddr, be32 daddr, int len) {
  udp_header *uh = udp_hdr(skb);
  dst_entry *dst = skb_dst(skb);
  if (nocheck) {
    uh->check = be16{0};
  } else if (skb_shinfo(skb)->gso_size) {
    uh->check = be16{csum_fold_raw(csum_tcpudp_nofold(saddr.raw, daddr.raw, (u32)len, IPPROTO_UDP, 0))};
  } else if (dst && dst->dev && (dst->dev->features & ((1ull << 1) | (1ull << 3)))) {
    BUG_ON(skb->ip_summed == CHECKSUM_PARTIAL);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
    skb->csum_offset = __builtin_offsetof(udp_header, check);
    uh->check = be16{csum_fold_raw(csum_tcpudp_nofold(saddr.raw, daddr.raw, (u32)len, IPPROTO_UDP, 0))};
  } else {
    BUG_ON(skb->ip_summed == CHECKSUM_PARTIAL);
    uh->check = be16{0};
    u32 csum = skb_checksum(skb, skb_transport_offset(skb), len, 0);
    uh->check = udp_check_value(saddr, daddr, (u32)len, IPPROTO_UDP, csum);
    skb->ip_summed = CHECKSUM_UNNECESSARY;
  }
}

int udp_send_datagram(skbuff *skb, flow4 *fl4) {
  sock *sk = skb->sk;
  inet_sock *inet = inet_sk(sk);
  int offset = skb_transport_offset(skb);
  int len = (int)skb->len - offset;
  udp_header *uh = udp_hdr(skb);
  uh->source = inet->inet_sport;
  uh->dest = fl4->fl4_dport;
  uh->len = cpu_to_be16((u16)len);
  uh->check = be16{0};

  u32 csum;
  if (udp_is_lite(sk)) {
    csum = udplite_csum(skb);
  } else if (sk->sk_no_check_tx) {
    skb->ip_summed = CHECKSUM_NONE;
    goto send;
  } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
    udp4_hwcsum(skb, fl4->saddr, fl4->daddr);
    goto send;
  } else {
    csum = udp_sum_chain(skb);
  }
  uh->check = udp_check_value(fl4->saddr, fl4->daddr, (u32)len, (u8)sk->sk_protocol, csum);

send:
  int err = ip_send_built_datagram(&init_net, skb);
  if (err == -ENOBUFS && !inet->recverr) err = 0;
  return err;
}

int udp_push_pending_frames(sock *sk) {
  udp_sock *up = udp_sk(sk);
  inet_sock *inet = inet_sk(sk);
  flow4 *fl4 = &inet->cork.fl;
  int err = 0;
  skbuff *skb = ip_build_datagram(sk, fl4, &sk->sk_write_queue, &inet->cork);
  if (skb) err = udp_send_datagram(skb, fl4);
  up->len = 0;
  up->pending = 0;
  return err;
}

void udp_flush_pending_frames(sock *sk) {
  udp_sock *up = udp_sk(sk);
  if (!up->pending) return;
  up->len = 0;
  up->pending = 0;
  ip_pending_frames_flush(sk);
}

int udp_getfrag_lite(void *from, char *to, int, int len, int, skbuff *) {
  sock_msg *msg = (sock_msg *)from;
  return copy_from_iter(to, (size_t)len, &msg->msg_iter) == (size_t)len ? 0 : -EFAULT;
}

int udp_sendmsg(sock *sk, sock_msg *msg, size_t len) {
  inet_sock *inet = inet_sk(sk);
  udp_sock *up = udp_sk(sk);
  net_namespace *net = &init_net;
  bool corkreq = up->corkflag || (msg->msg_flags & MSG_MORE);
  if (len > 0xffff) return -EMSGSIZE;
  if (msg->msg_flags & MSG_OOB) return -EOPNOTSUPP;

  ip_send_params ipc = {};
  ipc.tos = -1;
  ip_getfrag_fn getfrag = udp_is_lite(sk) ? udp_getfrag_lite : ip_generic_getfrag;
  flow4 fl4_stack;
  flow4 *fl4 = &inet->cork.fl;
  ip_dst *rt = nullptr;
  ip_options_data opt_copy;
  bool free_opt = false, connected = false;
  int ulen = (int)len, err;
  be32 daddr, faddr, saddr;
  be16 dport;
  u8 tos;

  if (up->pending) {
    lock_sock(sk);
    if (up->pending) {
      if (up->pending != AF_INET) {
        release_sock(sk);
        return -EINVAL;
      }
      goto do_append_data;
    }
    release_sock(sk);
  }
  ulen += (int)sizeof(udp_header);

  if (msg->msg_name) {
    const sockaddr_in *usin = (const sockaddr_in *)msg->msg_name;
    if (msg->msg_namelen < (int)sizeof(*usin)) return -EINVAL;
    if (usin->sin_family != AF_INET && usin->sin_family != AF_UNSPEC) return -EAFNOSUPPORT;
    daddr = usin->sin_addr.s_addr;
    dport = usin->sin_port;
    if (!dport.raw) return -EINVAL;
  } else {
    if (sk->sk_state != TCP_ESTABLISHED) return -EDESTADDRREQ;
    daddr = inet->inet_daddr;
    dport = inet->inet_dport;
    connected = true;
  }

  ipc.addr = inet->inet_saddr;
  ipc.oif = sk->sk_bound_dev_if;
  __sock_tx_timestamp(sk, &ipc.tx_flags);
  if (sock_flag(sk, SOCK_WIFI_STATUS)) ipc.tx_flags |= TX_WIFI_STATUS;

  if (msg->msg_controllen) {
    err = ip_cmsg_parse_send(net, msg, &ipc, sk->sk_family == AF_INET6);
    if (err) {
      free_call_options(&ipc);
      return err;
    }
    free_opt = ipc.opt != nullptr;
    connected = false;
  }
  if (!ipc.opt) {
    rcu_read_guard g;
    ip_options_info *sopt = rcu_dereference(inet->inet_opt);
    if (sopt) {
      memcpy(&opt_copy, sopt, sizeof(*sopt) + sopt->optlen);
      ipc.opt = &opt_copy.opt;
    }
  }

  saddr = ipc.addr;
  ipc.addr = faddr = daddr;
  if (ipc.opt && ipc.opt->srr) {
    if (!daddr.raw) {
      err = -EINVAL;
      goto out;
    }
    faddr = ipc.opt->faddr;
    connected = false;
  }
  tos = (u8)RT_TOS(ipc.tos != -1 ? (u8)ipc.tos : inet->tos);
  if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) ||
      (ipc.opt && (ipc.opt->flags & IPOPT_F_STRICTROUTE))) {
    tos |= RTO_ONLINK;
    connected = false;
  }
  if (addr_is_multicast(daddr)) {
    if (!ipc.oif) ipc.oif = inet->mc_index;
    if (!saddr.raw) saddr = inet->mc_addr;
    connected = false;
  } else if (!ipc.oif) {
    ipc.oif = inet->uc_index;
  }

  if (connected) rt = dst_to_ip_dst(sk_dst_check(sk, 0));
  if (!rt) {
    fl4 = &fl4_stack;
    flow4_init_output(fl4, ipc.oif, sk->sk_mark, tos, RT_SCOPE_UNIVERSE, (u8)sk->sk_protocol, sk_flow_flags(sk),
                      faddr, saddr, dport, inet->inet_sport);
    rt = ip_route_output_flow(net, fl4, sk);
    if (IS_ERR(rt)) {
      err = (int)PTR_ERR(rt);
      rt = nullptr;
      goto out;
    }
    err = -EACCES;
    if ((rt->flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) goto out;
    if (connected) {
      dst_hold(&rt->dst);
      sk_route_set(sk, &rt->dst);
    }
  }

  if (msg->msg_flags & MSG_CONFIRM_FLAG) {
    rt->dst.pending_confirm = 1;
    if ((msg->msg_flags & MSG_PROBE) && !len) {
      err = 0;
      goto out;
    }
  }

  saddr = fl4->saddr;
  if (!ipc.addr.raw) daddr = ipc.addr = fl4->daddr;

  if (!corkreq) {
    skbuff *skb =
        ip_build_datagram_once(sk, fl4, getfrag, msg, ulen, sizeof(udp_header), &ipc, &rt, msg->msg_flags);
    err = (int)PTR_ERR(skb);
    if (!skb) err = 0;
    if (skb && !IS_ERR(skb)) err = udp_send_datagram(skb, fl4);
    goto out;
  }

  lock_sock(sk);
  if (up->pending) {
    // Another send started a cork meanwhile: it stays intact.
    release_sock(sk);
    err = -EINVAL;
    goto out;
  }
  fl4 = &inet->cork.fl;
  fl4->daddr = daddr;
  fl4->saddr = saddr;
  fl4->fl4_dport = dport;
  fl4->fl4_sport = inet->inet_sport;
  up->pending = AF_INET;

do_append_data:
  up->len = (u16)(up->len + ulen);
  err = ip_append_user_data(sk, fl4, getfrag, msg, ulen, sizeof(udp_header), &ipc, &rt,
                            corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
  if (err)
    udp_flush_pending_frames(sk);
  else if (!corkreq)
    err = udp_push_pending_frames(sk);
  else if (skb_queue_empty(&sk->sk_write_queue))
    up->pending = 0;
  release_sock(sk);

out:
  if (rt) dst_release(&rt->dst);
  if (free_opt) free_call_options(&ipc);
  return err ? err : (int)len;
}

int udp_sendpage(sock *sk, page *pg, int offset, size_t size, int flags) {
  inet_sock *inet = inet_sk(sk);
  udp_sock *up = udp_sk(sk);
  if (flags & MSG_SENDPAGE_NOTLAST_FLAG) flags |= MSG_MORE;
  if (!up->pending) {
    // An empty corked datagram for the connected peer to append to.
    sock_msg msg = {};
    iov_iter_kvec(&msg.msg_iter, WRITE | ITER_KVEC, nullptr, 0, 0);
    msg.msg_flags = (unsigned)flags | MSG_MORE;
    int ret = udp_sendmsg(sk, &msg, 0);
    if (ret < 0) return ret;
  }
  lock_sock(sk);
  if (!up->pending) {
    release_sock(sk);
    return -EINVAL;
  }
  int ret = ip_append_page_data(sk, &inet->cork.fl, pg, offset, size, flags);
  if (ret == -EOPNOTSUPP) {
    release_sock(sk);
    return (int)sock_no_sendpage(sk->sk_socket, pg, offset, size, flags);
  }
  if (ret < 0) {
    udp_flush_pending_frames(sk);
    release_sock(sk);
    return ret;
  }
  up->len = (u16)(up->len + size);
  if (!(up->corkflag || (flags & MSG_MORE))) ret = udp_push_pending_frames(sk);
  if (!ret) ret = (int)size;
  release_sock(sk);
  return ret;
}

int udp_lib_setsockopt(sock *sk, int level, int optname, u32 optval, unsigned optlen,
                       int (*push_pending_frames)(sock *sk)) {
  udp_sock *up = udp_sk(sk);
  bool is_udplite = udp_is_lite(sk);
  if (optlen < sizeof(int)) return -EINVAL;
  int val;
  if (copy_from_user(&val, optval, sizeof val)) return -EFAULT;
  switch (optname) {
    case UDP_CORK:
      if (val != 0) {
        up->corkflag = 1;
      } else {
        up->corkflag = 0;
        lock_sock(sk);
        (void)push_pending_frames(sk);
        release_sock(sk);
      }
      return 0;
    case UDP_ENCAP:
      switch (val) {
        case UDP_ENCAP_NONE:
        case UDP_ENCAP_ESPINUDP:
        case UDP_ENCAP_ESPINUDP_NON_IKE:
          up->encap_rcv = xfrm4_esp_in_udp_receive;
          [[fallthrough]];
        case UDP_ENCAP_L2TPINUDP:
          up->encap_type = (u8)val;
          udp_encap_enable();
          return 0;
        default:
          return -ENOPROTOOPT;
      }
    case UDP_NO_CHECK6_TX:
      up->no_check6_tx = val != 0;
      return 0;
    case UDP_NO_CHECK6_RX:
      up->no_check6_rx = val != 0;
      return 0;
    case UDPLITE_SEND_CSCOV:
    case UDPLITE_RECV_CSCOV:
      if (!is_udplite) return -ENOPROTOOPT;
      // A coverage below the header is raised to it; 0 means all.
      if (val != 0 && val < 8) val = 8;
      if (val > 0xffff) val = 0xffff;
      if (optname == UDPLITE_SEND_CSCOV) {
        up->pcslen = (u16)val;
        up->pcflag |= UDPLITE_SEND_CC;
      } else {
        up->pcrlen = (u16)val;
        up->pcflag |= UDPLITE_RECV_CC;
      }
      return 0;
    default:
      return -ENOPROTOOPT;
  }
}

int udp_lib_getsockopt(sock *sk, int, int optname, u32 optval, u32 optlen) {
  udp_sock *up = udp_sk(sk);
  int len;
  if (copy_from_user(&len, optlen, sizeof len)) return -EFAULT;
  if (len > (int)sizeof(int)) len = sizeof(int);
  if (len < 0) return -EINVAL;
  int val;
  switch (optname) {
    case UDP_CORK: val = (int)up->corkflag; break;
    case UDP_ENCAP: val = up->encap_type; break;
    case UDP_NO_CHECK6_TX: val = up->no_check6_tx; break;
    case UDP_NO_CHECK6_RX: val = up->no_check6_rx; break;
    case UDPLITE_SEND_CSCOV: val = up->pcslen; break;
    case UDPLITE_RECV_CSCOV: val = up->pcrlen; break;
    default: return -ENOPROTOOPT;
  }
  if (copy_to_user(optlen, &len, sizeof len)) return -EFAULT;
  if (copy_to_user(optval, &val, (u32)len)) return -EFAULT;
  return 0;
}

int udp_setsockopt(sock *sk, int level, int optname, u32 optval, unsigned optlen) {
  if (level == SOL_UDP || level == SOL_UDPLITE)
    return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp_push_pending_frames);
  return ip_setsockopt(sk, level, optname, optval, optlen);
}

int udp_getsockopt(sock *sk, int level, int optname, u32 optval, u32 optlen) {
  if (level == SOL_UDP || level == SOL_UDPLITE) return udp_lib_getsockopt(sk, level, optname, optval, optlen);
  return ip_getsockopt(sk, level, optname, optval, optlen);
}

void udp_destroy_sock(sock *sk) {
  udp_sock *up = udp_sk(sk);
  bool slow = lock_sock_fast(sk);
  udp_flush_pending_frames(sk);
  unlock_sock_fast(sk, slow);
  if (udp_encap_needed && up->encap_type && up->encap_destroy) up->encap_destroy(sk);
}

void udp_lib_close(sock *sk, long) { sk_common_release(sk); }

proto udp_prot = {
    .close = udp_lib_close,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .destroy = udp_destroy_sock,
    .setsockopt = udp_setsockopt,
    .getsockopt = udp_getsockopt,
    .sendmsg = udp_sendmsg,
    .recvmsg = udp_recvmsg,
    .sendpage = udp_sendpage,
    .backlog_rcv = udp_queue_datagram_now,
    .release_cb = ip4_datagram_release_cb,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    .rehash = udp_v4_rehash,
    .get_port = udp_v4_get_port,
    .clear_sk = sk_prot_clear_portaddr_nulls,
    .memory_allocated = &udp_memory_allocated,
    .sysctl_mem = (long *)sysctl_udp_mem,
    .sysctl_wmem = &sysctl_udp_wmem_min,
    .sysctl_rmem = &sysctl_udp_rmem_min,
    .obj_size = sizeof(udp_sock),
    .slab_flags = SLAB_DESTROY_BY_RCU,
    .h = &udp_table,
    .name = "UDP",
};

const net_protocol udp_protocol = {
    .early_demux = udp_v4_early_demux_lookup,
    .handler = udp_v4_receive,
    .err_handler = udp_v4_icmp_error,
    .flags = NET_PROTO_NO_POLICY | NET_PROTO_NETNS_OK,
};

void __init udp_init() {
  udp_table_init(&udp_table, "UDP");
  unsigned long limit = nr_free_buffer_pages() / 8;
  if (limit < 128) limit = 128;
  sysctl_udp_mem[0] = limit / 4 * 3;
  sysctl_udp_mem[1] = limit;
  sysctl_udp_mem[2] = sysctl_udp_mem[0] * 2;
  sysctl_udp_rmem_min = SK_MEM_QUANTUM;
  sysctl_udp_wmem_min = SK_MEM_QUANTUM;
}
