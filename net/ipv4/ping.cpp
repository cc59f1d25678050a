// Ping sockets: SOCK_DGRAM sockets of protocol ICMP through which programs
// in the allowed group range send echo requests and read the replies that
// carry their identifier, without the raw-socket permission.
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/icmp.h>
#include <veska/inet_sock.h>
#include <veska/ip.h>
#include <veska/ip_datagram.h>
#include <veska/ip_fib.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/ping.h>
#include <veska/printk.h>
#include <veska/proc_net.h>
#include <veska/route.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/udp.h>

#include <veska/ipv6_sock.h>

#include "af_inet_internal.h"

// Sends ICMP echo requests from datagram sockets and routes replies and errors back by echo
// identifier, which is kept in inet_num as a port would be. Binding picks or checks the identifier
// and hashes the socket into this table; the receive and error paths look it up there and take a
// reference before they let go of the lock. Sending stamps the socket's own identifier into the
// header, so the answers find their way back. The table's lock guards the chains and the rover,
// and the /proc listing holds it from start to stop. ping_init must prepare the chains before any
// of this runs.
ping_table_t ping_table;
// The identifier last handed out automatically; the next search starts one above it. Read and
// written under ping_table.lock.
u16 ping_port_rover;

// Stands for the heading line in the /proc iteration. It has to differ from null, which ends the
// listing, and from any socket pointer.
static void *const PING_HEADER_TOKEN = (void *)1;

// Different identifiers can share a chain, so whoever walks one must still compare inet_num.
static hlist_nulls_head *ping_hashslot(unsigned num) { return &ping_table.hash[num & PING_HTABLE_MASK]; }
static sock *ping_node_sk(hlist_nulls_node *n) {
  return &container_of(n, ping_sock, node)->inet.sk;
}
// Chains end in a marked "nulls" value rather than a null pointer, so the end test comes before
// the node is turned into a socket. The step reads node->next after the body, which therefore must
// not unlink the node; the walks here run under ping_table.lock.
#define ping_for_each(sk, node, head)                                                  \
  for (node = (head)->first; !is_a_nulls(node) && ((sk = ping_node_sk(node)), true); \
       node = node->next)

// Gives the socket an identifier and hashes it. Returns 0 on success and 1 when the identifier is
// taken or none is free; the bind functions turn the 1 into -EADDRINUSE. The search and the
// insertion share one hold of the lock, so two sockets cannot both claim a free identifier.
int ping_get_port(sock *sk, unsigned short ident) {
  inet_sock *isk = inet_sk(sk);
  hlist_nulls_node *node;
  sock *sk2;
  bh_guard g;
  spin_lock_guard lk(&ping_table.lock);
  if (ident == 0) {
    // With the rover at 41 the search begins at 42. At 65535 the sum wraps to 0, which the loop
    // steps over to 1. The 65536 rounds are enough to try all 65535 nonzero values.
    u16 result = (u16)(ping_port_rover + 1);
    bool found = false;
    for (u32 i = 0; i < (1u << 16); i++, result++) {
      if (!result) result++;  // 0 asks for any identifier, so it is never handed out
      bool used = false;
      ping_for_each (sk2, node, ping_hashslot(result)) {
        if (inet_sk(sk2)->inet_num == result) {
          used = true;
          break;
        }
      }
      if (!used) {
        found = true;
        break;
      }
    }
    if (!found) return 1;
    ping_port_rover = ident = result;
  } else {
    ping_for_each (sk2, node, ping_hashslot(ident)) {
      // A requested identifier may be shared if both sockets have sk_reuse set. The family is not
      // compared, so IPv4 and IPv6 sockets draw on the same identifiers. The automatic search
      // above is stricter and takes only identifiers nobody holds.
      if (sk2 != sk && inet_sk(sk2)->inet_num == ident && (!sk2->sk_reuse || !sk->sk_reuse)) return 1;
    }
  }
  isk->inet_num = ident;
  // The table owns one reference to a hashed socket, which ping_unhash gives back. A socket
  // already on a chain is neither inserted nor counted twice.
  if (hlist_nulls_unhashed(&ping_sk(sk)->node)) {
    sock_hold(sk);
    hlist_nulls_add_head_rcu(&ping_sk(sk)->node, ping_hashslot(ident));
    sock_prot_inuse_add(&init_net, sk->sk_prot, 1);
  }
  return 0;
}

void ping_hash(sock *sk) {
  // Ping sockets are hashed by binding only.
  BUG();
}

// A socket that was never bound, or has already been removed, is left alone, so a repeated call
// does not drop the table's reference or the use count a second time.
void ping_unhash(sock *sk) {
  inet_sock *isk = inet_sk(sk);
  bh_guard g;
  spin_lock_guard lk(&ping_table.lock);
  if (hlist_nulls_unhashed(&ping_sk(sk)->node)) return;
  hlist_nulls_del_init_rcu(&ping_sk(sk)->node);
  isk->inet_num = 0;
  isk->inet_sport = be16{};
  sock_prot_inuse_add(&init_net, sk->sk_prot, -1);
  // Drops the table's reference without the final-release check, so the caller must still hold one
  // of its own.
  __sock_put(sk);
}

// The socket bound to `ident` that takes packet `skb`, with a reference.
// The socket of an echo identifier for a packet of either family: the
// reply's destination (or, for an error, the quoted request's source) must
// match the socket's bound address.
static sock *ping_lookup_addr(u16 ident, int family, const void *laddr, int dif) {
  hlist_nulls_node *node;
  sock *sk;
  bh_guard g;
  spin_lock_guard lk(&ping_table.lock);
  ping_for_each (sk, node, ping_hashslot(ident)) {
    inet_sock *isk = inet_sk(sk);
    if (isk->inet_num != ident || sk->sk_family != family) continue;
    if (family == AF_INET) {
      be32 a;
      memcpy(&a, laddr, 4);
      // A bound address of zero accepts any local address.
      if (isk->inet_rcv_saddr.raw && isk->inet_rcv_saddr != a) continue;
    } else {
      const in6_addr *bound = sk_v6_rcv(sk);
      if (!ipv6_addr_any(bound) && !ipv6_addr_equal(bound, (const in6_addr *)laddr)) continue;
    }
    if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif) continue;
    // The reference is taken while the lock still keeps the socket on its chain; the caller must
    // drop it with sock_put. The first match wins, even when several sockets share the identifier.
    sock_hold(sk);
    return sk;
  }
  return nullptr;
}

static sock *ping_lookup(net_namespace *, skbuff *skb, u16 ident) {
  // Without a device the index is 0, which a socket bound to an interface does not match.
  int dif = skb->dev ? skb->dev->ifindex : 0;
  if (skb->protocol == cpu_to_be16(ETH_P_IP)) return ping_lookup_addr(ident, AF_INET, &ip_hdr(skb)->daddr, dif);
  if (skb->protocol == cpu_to_be16(ETH_P_IPV6))
    return ping_lookup_addr(ident, AF_INET6, &ipv6_hdr(skb)->daddr, (int)IP6CB(skb)->iif);
  return nullptr;
}


// Permission is decided when the socket is created: the effective group or one of the
// supplementary groups must lie within the range, both ends included. A range such as 1 to 0
// contains no group, so it refuses everybody.
int ping_init_sock(sock *sk) {
  if (sk->sk_family == AF_INET6) sk->sk_ipv6only = 1;
  u32 low, high;
  inet_get_ping_group_range_net(&init_net, &low, &high);
  const cred *c = current_cred();
  if (low <= c->egid && c->egid <= high) return 0;
  const group_set *gs = c->group_info;
  if (gs) {
    for (int i = 0; i < gs->ngroups; i++) {
      // A group set holds its members either in separate blocks or, when nblocks is 0, in the
      // small array inside the structure.
      u32 gid = gs->nblocks ? GROUP_AT(gs, i) : gs->small_block[i];
      if (low <= gid && gid <= high) return 0;
    }
  }
  return -EACCES;
}

static void ping_close(sock *sk, long timeout) { sk_common_release(sk); }

// Family 10: the address rules of IPv6 datagram binds, through the IPv6
// operations.
static int ping_check_bind_addr6(sock *sk, const sockaddr_in6 *addr, int addr_len) {
  net_namespace *net = &init_net;
  inet_sock *isk = inet_sk(sk);
  // The shorter length accepted here has no scope id, which is why sin6_scope_id is read below
  // only after comparing with the full structure size.
  if (addr_len < SIN6_LEN_RFC2133) return -EINVAL;
  if (addr->sin6_family != AF_INET6) return -EAFNOSUPPORT;
  if (ipv6_addr_v4mapped(&addr->sin6_addr)) return -EADDRNOTAVAIL;
  if (ipv6_addr_any(&addr->sin6_addr)) return 0;
  net_device *dev = nullptr;
  // The device is looked up without a reference, so the read section has to last until the address
  // check that uses it is done.
  rcu_read_guard g;
  if (addr_len >= (int)sizeof(sockaddr_in6) && addr->sin6_scope_id) {
    dev = dev_get_by_index_rcu(net, (int)addr->sin6_scope_id);
    if (!dev) return -ENODEV;
  }
  if (!dev && sk->sk_bound_dev_if) {
    dev = dev_get_by_index_rcu(net, sk->sk_bound_dev_if);
    if (!dev) return -ENODEV;
  }
  // An address that needs a scope, such as a link-local one, is ambiguous without an interface
  // from either the scope id or an earlier device binding.
  if (!dev && ipv6_addr_needs_scope(&addr->sin6_addr)) return -EINVAL;
  if (!net->ipv6.sysctl.ip_nonlocal_bind && !isk->freebind && !isk->transparent &&
      !pingv6_ops.ipv6_chk_addr(net, &addr->sin6_addr, dev, 0))
    return -EADDRNOTAVAIL;
  // Set after the checks have passed, so a refused address leaves the device binding as it was.
  if (addr_len >= (int)sizeof(sockaddr_in6) && addr->sin6_scope_id) sk->sk_bound_dev_if = (int)addr->sin6_scope_id;
  return 0;
}

static int ping_bind6(sock *sk, sockaddr *uaddr, int addr_len) {
  inet_sock *isk = inet_sk(sk);
  const sockaddr_in6 *addr = (const sockaddr_in6 *)uaddr;
  lock_sock(sk);
  // Kept so that the device binding can be restored if the identifier turns out to be taken, since
  // the address check may have changed it.
  int dif = sk->sk_bound_dev_if;
  int err = -EINVAL;
  // A socket that already has an identifier cannot be bound again; it keeps its state and gets
  // -EINVAL.
  if (!isk->inet_num) {
    err = ping_check_bind_addr6(sk, addr, addr_len);
    if (!err) {
      u16 snum = be16_to_cpu(addr->sin6_port);
      // The address goes in before ping_get_port hashes the socket. From that moment lookups can
      // find it, and with the address still zero it would match packets for any destination.
      // Failure clears both copies again.
      memcpy(sk->sk_v6_rcv_saddr, &addr->sin6_addr, 16);
      inet6_sk(sk)->saddr = addr->sin6_addr;
      if (ping_get_port(sk, snum) != 0) {
        sk->sk_bound_dev_if = dif;
        memset(sk->sk_v6_rcv_saddr, 0, 16);
        memset(&inet6_sk(sk)->saddr, 0, 16);
        err = -EADDRINUSE;
      } else {
        if (!ipv6_addr_any(&addr->sin6_addr)) sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
        // Marks the identifier as chosen by the user; one picked automatically for port 0 does not
        // get this lock.
        if (snum) sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
        isk->inet_sport = cpu_to_be16(isk->inet_num);
        isk->inet_dport = be16{};
        memset(sk->sk_v6_daddr, 0, 16);
        // A route cached before the bind may rest on the old source address. The atomic exchange
        // makes sure that one party alone obtains the pointer and releases it.
        dst_release(__atomic_exchange_n(&sk->sk_dst_cache, nullptr, __ATOMIC_ACQ_REL));
      }
    } else {
      sk->sk_bound_dev_if = dif;
    }
  }
  release_sock(sk);
  return err;
}

int ping_bind(sock *sk, sockaddr *uaddr, int addr_len) {
  inet_sock *isk = inet_sk(sk);
  net_namespace *net = &init_net;
  if (sk->sk_family == AF_INET6) return ping_bind6(sk, uaddr, addr_len);
  if (addr_len < (int)sizeof(sockaddr_in)) return -EINVAL;
  sockaddr_in *addr = (sockaddr_in *)uaddr;
  // AF_UNSPEC passes only together with the zero address.
  if (addr->sin_family != AF_INET && !(addr->sin_family == AF_UNSPEC && !addr->sin_addr.s_addr.raw))
    return -EAFNOSUPPORT;
  // The zero address counts as local without a table lookup. Multicast and broadcast addresses are
  // refused below even where binding to foreign addresses is allowed.
  u8 chk = addr->sin_addr.s_addr.raw ? inet_addr_type_table(net, addr->sin_addr.s_addr, RT_TABLE_LOCAL) : RTN_LOCAL;
  if ((!net->ipv4.sysctl_ip_nonlocal_bind && !isk->freebind && !isk->transparent && chk != RTN_LOCAL) ||
      chk == RTN_MULTICAST || chk == RTN_BROADCAST)
    return -EADDRNOTAVAIL;

  u16 snum = be16_to_cpu(addr->sin_port);
  lock_sock(sk);
  int err = -EINVAL;
  if (!isk->inet_num) {
    int dif = sk->sk_bound_dev_if;
    // As in ping_bind6, the address is stored before the socket becomes visible in the table and
    // is cleared if no identifier could be had.
    isk->inet_rcv_saddr = isk->inet_saddr = addr->sin_addr.s_addr;
    if (ping_get_port(sk, snum) != 0) {
      sk->sk_bound_dev_if = dif;
      isk->inet_rcv_saddr = isk->inet_saddr = be32{};
      err = -EADDRINUSE;
    } else {
      if (isk->inet_rcv_saddr.raw) sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
      if (snum) sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
      isk->inet_sport = cpu_to_be16(isk->inet_num);
      isk->inet_daddr = be32{};
      isk->inet_dport = be16{};
      dst_entry *old = sk->sk_dst_cache;
      sk->sk_dst_cache = nullptr;
      dst_release(old);
      err = 0;
    }
  }
  release_sock(sk);
  return err;
}

// Checks common to both families. The caller supplies the ICMP header as the first bytes of its
// message; copying it out moves the iterator on, so ping_getfrag later reads the payload alone.
// For a 64-byte message that leaves 56 bytes.
int ping_common_sendmsg(int family, sock_msg *m, size_t len, void *user_icmph, size_t icmph_len) {
  if (len > 0xFFFF) return -EMSGSIZE;
  if (len < icmph_len) return -EINVAL;
  if (m->msg_flags & MSG_OOB) return -EOPNOTSUPP;
  if (copy_from_iter(user_icmph, icmph_len, &m->msg_iter) != icmph_len) return -EFAULT;
  const u8 *h = (const u8 *)user_icmph;
  if (family == AF_INET) {
    // Only echo requests with code 0 may be sent, which keeps these sockets from forging other
    // ICMP messages.
    if (h[0] != ICMP_ECHO || h[1] != 0) return -EINVAL;
  } else if (family == AF_INET6) {
    if (h[0] != 128 || h[1] != 0) return -EINVAL;
  }
  return 0;
}

// Copies message data into one buffer of the request and sums it on the way. The sum builds up in
// wcheck over successive calls, so the data is not read a second time for the checksum.
int ping_getfrag(void *from, char *to, int offset, int fraglen, int odd, skbuff *skb) {
  pingfakehdr *pfh = (pingfakehdr *)from;
  if (offset == 0) {
    // The first piece includes room for the ICMP header. Of a 64-byte piece, 56 bytes are copied
    // to the place 8 bytes in; the header itself is written when the request is pushed.
    fraglen -= (int)sizeof(icmphdr_echo);
    if (fraglen < 0) BUG();
    if (csum_and_copy_from_iter(to + sizeof(icmphdr_echo), (size_t)fraglen, &pfh->wcheck, &pfh->msg->msg_iter) !=
        (size_t)fraglen)
      return -EFAULT;
  } else if (offset < (int)sizeof(icmphdr_echo)) {
    // A piece starting inside the header would mean the first one was too short to hold it.
    BUG();
  } else {
    if (csum_and_copy_from_iter(to, (size_t)fraglen, &pfh->wcheck, &pfh->msg->msg_iter) != (size_t)fraglen)
      return -EFAULT;
  }
  // IPv6 sums the queued buffers' own sums when the request is pushed, so
  // each buffer carries the sum of its own bytes; IPv4 folds wcheck in once at the end.
  if (pfh->family == AF_INET6) {
    skb->csum = csum_block_add(skb->csum, pfh->wcheck, (u32)odd);
    skb->ip_summed = CHECKSUM_NONE;
    pfh->wcheck = 0;
  }
  return 0;
}

// Completes the pending echo request: the header goes in front of the data
// now that the data's sum is known.
static int ping_v4_push_pending_frames(sock *sk, pingfakehdr *pfh, flow4 *fl4) {
  skbuff *skb = skb_peek(&sk->sk_write_queue);
  if (!skb) return 0;
  // The header is added to the sum of the data while its checksum field is still zero, as
  // ping_v4_sendmsg sets it up. The folded result is stored and the finished header copied into
  // the first buffer.
  pfh->wcheck = csum_partial(&pfh->icmph, sizeof(icmphdr_echo), pfh->wcheck);
  pfh->icmph.checksum.raw = csum_fold(pfh->wcheck);
  memcpy(skb_transport_header(skb), &pfh->icmph, sizeof(icmphdr_echo));
  skb->ip_summed = CHECKSUM_NONE;
  return ip_pending_frames_push(sk, fl4);
}

int ping_v4_sendmsg(sock *sk, sock_msg *m, size_t len) {
  net_namespace *net = &init_net;
  inet_sock *inet = inet_sk(sk);
  icmphdr_echo user_icmph;
  int err = ping_common_sendmsg(AF_INET, m, len, &user_icmph, sizeof(user_icmph));
  if (err) return err;

  be32 daddr;
  if (m->msg_name) {
    sockaddr_in *usin = (sockaddr_in *)m->msg_name;
    if (m->msg_namelen < (int)sizeof(*usin)) return -EINVAL;
    if (usin->sin_family != AF_INET) return -EAFNOSUPPORT;
    daddr = usin->sin_addr.s_addr;
  } else {
    // Without a destination in the message the socket must be connected, and its peer is used.
    if (sk->sk_state != TCP_ESTABLISHED) return -EDESTADDRREQ;
    daddr = inet->inet_daddr;
  }

  ip_send_params ipc = {};
  ipc.addr = inet->inet_saddr;
  ipc.oif = sk->sk_bound_dev_if;
  ipc.tos = -1;
  __sock_tx_timestamp(sk, &ipc.tx_flags);
  // Options parsed from this message belong to this call and are freed on the way out. Those taken
  // from inet->inet_opt below belong to the socket, so they are not recorded here.
  ip_options_info *free_opt = nullptr;
  if (m->msg_controllen) {
    err = ip_cmsg_parse_send(net, m, &ipc, false);
    if (err) {
      ip_send_opt_free(ipc.opt);
      return err;
    }
    if (ipc.opt) free_opt = ipc.opt;
  }
  // ipc.addr first carries the source, which the control data may replace, and from here on the
  // final destination. With a source route, faddr becomes the first hop, and the route is looked
  // up to that hop.
  be32 saddr = ipc.addr;
  ipc.addr = daddr;
  be32 faddr = daddr;
  if (!ipc.opt) ipc.opt = inet->inet_opt;
  if (ipc.opt && ipc.opt->srr) {
    if (!daddr.raw) {
      ip_send_opt_free(free_opt);
      return -EINVAL;
    }
    faddr = ipc.opt->faddr;
  }
  // A value of -1 in ipc.tos means the message named none, so the socket's applies. The mask
  // clears bit 0, which then carries the request to stay on the local link: 0x10 with
  // MSG_DONTROUTE gives 0x11.
  u8 tos = (u8)((ipc.tos >= 0 ? ipc.tos : inet->tos) & 0x1e);
  if (sock_flag(sk, SOCK_LOCALROUTE) || (m->msg_flags & MSG_DONTROUTE) ||
      (ipc.opt && (ipc.opt->flags & IPOPT_F_STRICTROUTE)))
    tos |= 1;
  // The socket's multicast interface and source are fallbacks: an interface or source already
  // given is kept.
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
  fl4.flowi4_proto = IPPROTO_ICMP;
  fl4.flowi4_flags = (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0;
  fl4.daddr = faddr;
  fl4.saddr = saddr;
  ip_dst *rt = ip_route_output_flow(net, &fl4, sk);
  if (IS_ERR(rt)) {
    ip_send_opt_free(free_opt);
    return (int)PTR_ERR(rt);
  }
  // Sending to a broadcast address needs the socket's explicit consent.
  if ((rt->flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
    dst_release(&rt->dst);
    ip_send_opt_free(free_opt);
    return -EACCES;
  }
  if ((m->msg_flags & MSG_PROBE) && len == 0) {
    dst_release(&rt->dst);
    ip_send_opt_free(free_opt);
    return 0;
  }

  pingfakehdr pfh = {};
  pfh.icmph.type = user_icmph.type;
  pfh.icmph.code = user_icmph.code;
  // The identifier the program wrote is replaced by the socket's own. Replies are matched by it,
  // so a program cannot pose as another socket.
  pfh.icmph.id = inet->inet_sport;
  pfh.icmph.sequence = user_icmph.sequence;
  pfh.msg = m;
  pfh.wcheck = 0;
  pfh.family = AF_INET;

  // The lock covers both appending and pushing, so no other sender's data can slip into the write
  // queue in between. A failed append empties the queue.
  lock_sock(sk);
  err = ip_append_user_data(sk, &fl4, ping_getfrag, &pfh, (int)len, 0, &ipc, &rt, m->msg_flags);
  if (err)
    ip_pending_frames_flush(sk);
  else
    err = ping_v4_push_pending_frames(sk, &pfh, &fl4);
  release_sock(sk);

  // ip_append_user_data gets the address of rt and may clear it when it takes the route over; what
  // is left is released here.
  if (rt) dst_release(&rt->dst);
  ip_send_opt_free(free_opt);
  if (!err) {
    icmp_count_output(user_icmph.type);
    return (int)len;
  }
  return err;
}

// Returns one queued packet per call, ICMP header included. If the buffer is too small the rest of
// the packet is lost and MSG_TRUNC is set: 84 bytes read into 64 return 64.
int ping_recvmsg(sock *sk, sock_msg *m, size_t len, int noblock, int flags, int *addr_len) {
  inet_sock *isk = inet_sk(sk);
  if (flags & MSG_OOB) return -EOPNOTSUPP;
  if (flags & MSG_ERRQUEUE) {
    if (sk->sk_family == AF_INET6) return pingv6_ops.ipv6_recv_error(sk, m, (int)len, addr_len);
    return inet_read_error_queue(sk, m, (int)len, addr_len);
  }
  int err;
  skbuff *skb = skb_recv_datagram(sk, (unsigned)flags, noblock, &err);
  if (!skb) return err;
  size_t copied = skb->len;
  if (copied > len) {
    m->msg_flags |= MSG_TRUNC;
    copied = len;
  }
  err = skb_copy_datagram_msg(skb, 0, m, (int)copied);
  if (err) {
    skb_free_datagram(sk, skb);
    return err;
  }
  __sock_recv_ts_and_drops(m, sk, skb);
  if (sk->sk_family == AF_INET) {
    if (m->msg_name) {
      sockaddr_in *sin = (sockaddr_in *)m->msg_name;
      sin->sin_family = AF_INET;
      // ICMP has no ports, so the sender's port is reported as 0.
      sin->sin_port = be16{};
      sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
      memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
      *addr_len = sizeof(*sin);
    }
    if (isk->cmsg_flags) ip_cmsg_recv_offset(m, skb, 0, 0);
  } else if (sk->sk_family == AF_INET6) {
    if (sockaddr_in6 *sin6 = (sockaddr_in6 *)m->msg_name) {
      memset(sin6, 0, sizeof *sin6);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_addr = ipv6_hdr(skb)->saddr;
      // The receiving interface is reported for scoped addresses, because the address alone would
      // not be enough to send an answer.
      if (ipv6_addr_needs_scope(&sin6->sin6_addr)) sin6->sin6_scope_id = IP6CB(skb)->iif;
      *addr_len = sizeof *sin6;
    }
    if (inet6_sk(sk)->rxopt) {
      pingv6_ops.ip6_datagram_recv_common_ctl(sk, m, skb);
      pingv6_ops.ip6_datagram_recv_specific_ctl(sk, m, skb);
    }
  }
  skb_free_datagram(sk, skb);
  return (int)copied;
}

// Takes over the buffer in either case: it is queued, or freed when the socket refuses it.
int ping_queue_rcv_skb(sock *sk, skbuff *skb) {
  if (sock_queue_rcv_skb(sk, skb) < 0) {
    kfree_skb(skb);
    return -1;
  }
  return 0;
}

bool ping_rcv(skbuff *skb) {
  icmphdr *icmph = (icmphdr *)skb_transport_header(skb);
  // The socket reads the ICMP header with the data.
  skb_push(skb, (unsigned)(skb->data - (u8 *)icmph));
  sock *sk = ping_lookup(&init_net, skb, be16_to_cpu(icmph->un.echo.id));
  if (!sk) return false;
  // The socket gets a clone because the original stays with the caller. True means that a socket
  // matched, even if the clone could not be made or the queue refused it.
  skbuff *clone = skb_clone(skb, GFP_ATOMIC);
  if (clone) (void)ping_queue_rcv_skb(sk, clone);
  sock_put(sk);
  return true;
}

// An ICMPv6 error quoting one of our echo requests; the data starts at
// the quoted IPv6 header.
static void ping_err6(skbuff *skb, int offset, u32 info) {
  const ipv6hdr *ip6 = (const ipv6hdr *)skb->data;
  const u8 *req = skb->data + offset;
  const u8 *outer = skb_transport_header(skb);
  if (req[0] != 128 || req[1] != 0) return;
  be16 id;
  // The identifier sits at byte 4 of the echo header. The quoted packet is our own request, so its
  // source address is the one the socket is bound to.
  memcpy(&id, req + 4, 2);
  sock *sk = ping_lookup_addr(be16_to_cpu(id), AF_INET6, &ip6->saddr, (int)IP6CB(skb)->iif);
  if (!sk) return;
  int err = 0;
  // A negative result means nothing is to be reported, 0 a passing error and a positive one a hard
  // error. Sockets with recverr see both kinds, others only hard errors while connected.
  int fatal = pingv6_ops.icmpv6_err_convert(outer[0], outer[1], &err);
  bool harderr = fatal > 0;
  if (fatal >= 0) {
    ipv6_sock_info *np = inet6_sk(sk);
    if (np->recverr) {
      pingv6_ops.ipv6_icmp_error(sk, skb, err, be16{}, info, (u8 *)req);
      sk->sk_err = err;
      sk->sk_error_report(sk);
    } else if (harderr && sk->sk_state == TCP_ESTABLISHED) {
      sk->sk_err = err;
      sk->sk_error_report(sk);
    }
  }
  sock_put(sk);
}

void ping_err(skbuff *skb, int offset, u32 info) {
  if (skb->protocol == cpu_to_be16(ETH_P_IPV6)) return ping_err6(skb, offset, info);
  if (skb->protocol != cpu_to_be16(ETH_P_IP)) return;
  // The data starts at the quoted IP header and offset leads to the quoted ICMP header, while the
  // transport header is that of the error message itself.
  const iphdr *iph = (const iphdr *)skb->data;
  const icmphdr *icmph = (const icmphdr *)(skb->data + offset);
  const icmphdr *outer = (const icmphdr *)skb_transport_header(skb);
  int type = outer->type, code = outer->code;
  if (icmph->type != ICMP_ECHO || icmph->code != 0) return;

  // The error quotes our request: look the socket up by its identifier,
  // matching the request's source against the socket's bound address.
  u16 ident = be16_to_cpu(icmph->un.echo.id);
  sock *sk = nullptr;
  {
    hlist_nulls_node *node;
    sock *cand;
    int dif = skb->dev ? skb->dev->ifindex : 0;
    bh_guard g;
    spin_lock_guard lk(&ping_table.lock);
    ping_for_each (cand, node, ping_hashslot(ident)) {
      inet_sock *isk = inet_sk(cand);
      if (isk->inet_num != ident || cand->sk_family != AF_INET) continue;
      if (isk->inet_rcv_saddr.raw && isk->inet_rcv_saddr != iph->saddr) continue;
      if (cand->sk_bound_dev_if && cand->sk_bound_dev_if != dif) continue;
      // The reference keeps the socket alive once the lock is dropped; later exits pass through
      // out, which returns it.
      sock_hold(cand);
      sk = cand;
      break;
    }
  }
  if (!sk) return;

  inet_sock *inet = inet_sk(sk);
  int err = 0;
  bool harderr = false;
  // harderr marks errors that a connected socket hears of without asking. Time exceeded is not
  // one: a plain connected socket sees nothing, whereas one with recverr gets EHOSTUNREACH.
  // Unknown types are treated the same way.
  switch (type) {
    default:
    case ICMP_TIME_EXCEEDED:
      err = EHOSTUNREACH;
      break;
    case ICMP_SOURCE_QUENCH:
      err = EREMOTEIO;
      break;
    case ICMP_PARAMETERPROB:
      err = EPROTO;
      harderr = true;
      break;
    case ICMP_DEST_UNREACH:
      if (code == ICMP_FRAG_NEEDED) {
        // The path MTU is updated whatever the socket's setting; with IP_PMTUDISC_DONT the program
        // is not told.
        ipv4_sk_update_pmtu(skb, sk, info);
        if (inet->pmtudisc != IP_PMTUDISC_DONT) {
          err = EMSGSIZE;
          harderr = true;
        } else {
          goto out;
        }
      } else if (code <= NR_ICMP_UNREACH) {
        err = icmp_err_convert[code].errno_value;
        harderr = icmp_err_convert[code].fatal;
      } else {
        err = EHOSTUNREACH;
      }
      break;
    case ICMP_REDIRECT:
      // The redirect goes to the socket's route handling. Since harderr stays false, the error
      // itself reaches just those sockets that asked for extended errors.
      ipv4_sk_redirect(skb, sk);
      err = EREMOTEIO;
      break;
  }
  if (!inet->recverr) {
    if (!harderr || sk->sk_state != TCP_ESTABLISHED) goto out;
  } else {
    ip_queue_icmp_error(sk, skb, err, be16{}, info, (u8 *)icmph);
  }
  sk->sk_err = err;
  sk->sk_error_report(sk);
out:
  sock_put(sk);
}

// obj_size must be that of ping_sock, because ping_node_sk and ping_sk rely on the hash node lying
// in the same object as the socket.
proto ping_prot = {
    .close = ping_close,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .init = ping_init_sock,
    .setsockopt = ip_setsockopt,
    .getsockopt = ip_getsockopt,
    .sendmsg = ping_v4_sendmsg,
    .recvmsg = ping_recvmsg,
    .bind = ping_bind,
    .backlog_rcv = ping_queue_rcv_skb,
    .release_cb = ip4_datagram_release_cb,
    .hash = ping_hash,
    .unhash = ping_unhash,
    .get_port = ping_get_port,
    .obj_size = sizeof(ping_sock),
    .name = "PING",
};

// /proc/net/icmp.
static ping_iter_state *ping_state(seq_file *seq) { return (ping_iter_state *)seq->private_; }

// Finds the first socket of the wanted family from bucket start onward and leaves its bucket in
// the state, where ping_get_next and the output line pick it up. The table lock must be held.
static sock *ping_get_first(seq_file *seq, int start) {
  ping_iter_state *state = ping_state(seq);
  for (state->bucket = start; state->bucket < PING_HTABLE_SIZE; ++state->bucket) {
    hlist_nulls_node *node;
    sock *sk;
    ping_for_each (sk, node, &ping_table.hash[state->bucket]) {
      if (sk->sk_family == state->family) return sk;
    }
  }
  return nullptr;
}

// Goes on from the given socket's own node, so state->bucket must still name the chain that socket
// is on.
static sock *ping_get_next(seq_file *seq, sock *sk) {
  ping_iter_state *state = ping_state(seq);
  hlist_nulls_node *n = ping_sk(sk)->node.next;
  for (;;) {
    for (; !is_a_nulls(n); n = n->next) {
      sock *s = ping_node_sk(n);
      if (s->sk_family == state->family) return s;
    }
    if (++state->bucket >= PING_HTABLE_SIZE) return nullptr;
    n = ping_table.hash[state->bucket].first;
  }
}

// Position 0 is the heading and position n the nth socket: for 3, the first socket is found and
// two more steps follow. The lock is taken on all paths, even when null is returned, and
// ping_seq_stop releases it. Sockets are therefore shown without references of their own.
void *ping_seq_start(seq_file *seq, loff_t *pos, int family) {
  ping_iter_state *state = ping_state(seq);
  state->bucket = 0;
  state->family = family;
  local_bh_disable();
  spin_lock(&ping_table.lock);
  if (!*pos) return PING_HEADER_TOKEN;
  sock *sk = ping_get_first(seq, 0);
  for (loff_t i = 1; sk && i < *pos; i++) sk = ping_get_next(seq, sk);
  return sk;
}

void *ping_seq_next(seq_file *seq, void *v, loff_t *pos) {
  ++*pos;
  return v == PING_HEADER_TOKEN ? ping_get_first(seq, 0) : ping_get_next(seq, (sock *)v);
}

void ping_seq_stop(seq_file *seq, void *v) {
  spin_unlock(&ping_table.lock);
  local_bh_enable();
}

static void *ping_v4_seq_start(seq_file *seq, loff_t *pos) { return ping_seq_start(seq, pos, AF_INET); }

// The first column is the hash bucket, so several sockets can show the same number. Timer,
// retransmit and timeout columns are printed as 0, which keeps the column layout of the heading.
static int ping_v4_seq_show(seq_file *seq, void *v) {
  seq_set_pad_width(seq, 127);
  if (v == PING_HEADER_TOKEN) {
    seq_puts(seq,
             "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
             "pointer drops");
  } else {
    sock *sp = (sock *)v;
    inet_sock *inet = inet_sk(sp);
    seq_printf(seq, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %d",
               ping_state(seq)->bucket, inet->inet_rcv_saddr.raw, be16_to_cpu(inet->inet_sport),
               inet->inet_daddr.raw, be16_to_cpu(inet->inet_dport), sp->sk_state, sk_wmem_alloc_get(sp),
               sk_rmem_alloc_get(sp), 0, 0ul, 0, sock_i_uid(sp), 0, sock_i_ino(sp),
               __atomic_load_n(&sp->sk_refcnt, __ATOMIC_RELAXED), (void *)sp,
               __atomic_load_n(&sp->sk_drops, __ATOMIC_RELAXED));
  }
  seq_pad(seq, '\n');
  return 0;
}

// The initializer is positional: start, stop, next, show.
static constinit const seq_operations ping_v4_seq_ops = {ping_v4_seq_start, ping_seq_stop, ping_seq_next,
                                                         ping_v4_seq_show};
static int ping_v4_seq_open(inode *ino, file *f) {
  return seq_open_net(ino, f, &ping_v4_seq_ops, sizeof(ping_iter_state));
}
static constinit const file_operations ping_v4_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = ping_v4_seq_open, .release = seq_release_net};

static ping_seq_afinfo ping_v4_seq_afinfo = {.name = "icmp", .family = AF_INET, .seq_fops = &ping_v4_seq_fops};

// The family record travels as the entry's data and must live as long as the entry does. A null
// result from the creation is reported as -ENOMEM.
int ping_proc_register(net_namespace *net, ping_seq_afinfo *afinfo) {
  return proc_create_data(afinfo->name, 0444, net->proc_net, afinfo->seq_fops, afinfo) ? 0 : -ENOMEM;
}
void ping_proc_unregister(net_namespace *net, ping_seq_afinfo *afinfo) {
  remove_proc_entry(afinfo->name, net->proc_net);
}

static int ping_v4_proc_init_net(net_namespace *net) { return ping_proc_register(net, &ping_v4_seq_afinfo); }
static void ping_v4_proc_exit_net(net_namespace *net) { ping_proc_unregister(net, &ping_v4_seq_afinfo); }
static pernet_ops ping_v4_net_ops = {{}, ping_v4_proc_init_net, ping_v4_proc_exit_net, nullptr, nullptr, 0};

int ping_proc_init() { return register_pernet_subsys(&ping_v4_net_ops); }
void ping_proc_exit() { unregister_pernet_subsys(&ping_v4_net_ops); }

// Ends each empty chain with a marker that carries its bucket number. A head left at zero would
// not pass for a marker, and ping_for_each would follow it as a node, so this has to run before
// the first bind or lookup.
void ping_init() {
  for (int i = 0; i < PING_HTABLE_SIZE; i++) INIT_HLIST_NULLS_HEAD(&ping_table.hash[i], (unsigned long)i);
}
