// Ping sockets of AF_INET6: unprivileged ICMPv6 echo requests through
// datagram sockets of protocol 58. Binding, the identifier table, receive
// and the group check are the shared ping code's; this file supplies the
// send path, the IPv6 operations that code calls, the protocol record and
// /proc/net/icmp6.
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/ipv6.h>
#include <veska/ipv6_sock.h>
#include <veska/net_namespace.h>
#include <veska/ping.h>
#include <veska/proc_fs.h>
#include <veska/proc_net.h>
#include <veska/seq_file.h>
#include <veska/icmpv6.h>
#include <veska/udp.h>


namespace {

// Sends ICMPv6 echo requests built from the user's header and payload, while receive, bind and
// lookup run in the shared ping code. That code reaches IPv6 through pingv6_ops, a table of
// function pointers filled with stubs until pingv6_start puts the real functions in; pingv6_stop
// puts the stubs back. The socket switch entry leads to pingv6_prot, whose send entry is
// ping6_sendmsg: it settles the destination, finds the route, then appends and pushes under the
// socket lock. The /proc listing borrows the shared iterator and adds its own line format.
int ping6_fallback_recv_error(sock *, sock_msg *, int, int *) { return -EAFNOSUPPORT; }
void ping6_fallback_recv_ctl(sock *, sock_msg *, skbuff *) {}
int ping6_fallback_err_convert(u8, u8, int *) { return -EAFNOSUPPORT; }
void ping6_fallback_icmp_error(sock *, skbuff *, int, be16, u32, u8 *) {}
int ping6_fallback_chk_addr(net_namespace *, const in6_addr *, const net_device *, int) { return 0; }

// Turns the bool of icmpv6_err_convert into the int this table entry returns; the errno itself
// goes out through err.
int ping6_err_convert(u8 type, u8 code, int *err) {
  return icmpv6_err_convert(type, code, err) ? 1 : 0;
}
int ping6_chk_addr(net_namespace *net, const in6_addr *addr, const net_device *dev, int strict) {
  return ipv6_chk_addr(net, addr, dev, strict);
}

// Has to name the same six members as the initializer below and pingv6_start. One left out here
// would still point at the real function after pingv6_stop.
void ping6_set_fallbacks() {
  pingv6_ops.ipv6_recv_error = ping6_fallback_recv_error;
  pingv6_ops.ip6_datagram_recv_common_ctl = ping6_fallback_recv_ctl;
  pingv6_ops.ip6_datagram_recv_specific_ctl = ping6_fallback_recv_ctl;
  pingv6_ops.icmpv6_err_convert = ping6_fallback_err_convert;
  pingv6_ops.ipv6_icmp_error = ping6_fallback_icmp_error;
  pingv6_ops.ipv6_chk_addr = ping6_fallback_chk_addr;
}

}  // namespace

// Starts out with the stubs so that the pointers can be called before pingv6_start has run: an
// address check then answers 0 and an error conversion -EAFNOSUPPORT.
pingv6_ops_t pingv6_ops = {
    .ipv6_recv_error = ping6_fallback_recv_error,
    .ip6_datagram_recv_common_ctl = ping6_fallback_recv_ctl,
    .ip6_datagram_recv_specific_ctl = ping6_fallback_recv_ctl,
    .icmpv6_err_convert = ping6_fallback_err_convert,
    .ipv6_icmp_error = ping6_fallback_icmp_error,
    .ipv6_chk_addr = ping6_fallback_chk_addr,
};

// Returns len on success or a negative errno. The address checks and the route lookup come before
// lock_sock, so their failures can return directly with nothing to undo.
int ping6_sendmsg(sock *sk, sock_msg *msg, size_t len) {
  inet_sock *inet = inet_sk(sk);
  ipv6_sock_info *np = inet6_sk(sk);
  icmphdr_echo user_icmph;
  // Fills user_icmph, whose type, code and sequence are used below, so nothing may read them
  // before this has succeeded.
  int err = ping_common_sendmsg(AF_INET6, msg, len, &user_icmph, sizeof user_icmph);
  if (err) return err;

  const in6_addr *daddr;
  int oif = 0;
  // An address in the message wins over the connected one. On a socket bound to interface 2, scope
  // id 3 is refused, 2 is accepted, and 0 falls back to the binding.
  if (const sockaddr_in6 *u = (const sockaddr_in6 *)msg->msg_name) {
    if (msg->msg_namelen < (int)sizeof(sockaddr_in6)) return -EINVAL;
    if (u->sin6_family != AF_INET6) return -EAFNOSUPPORT;
    if (sk->sk_bound_dev_if && u->sin6_scope_id && sk->sk_bound_dev_if != (int)u->sin6_scope_id) return -EINVAL;
    daddr = &u->sin6_addr;
    oif = u->sin6_scope_id ? (int)u->sin6_scope_id : sk->sk_bound_dev_if;
  } else {
    if (sk->sk_state != TCP_ESTABLISHED) return -EDESTADDRREQ;
    daddr = sk_v6_dst(sk);
    oif = sk->sk_bound_dev_if;
  }
  // A link-local address can exist on several links, so without an interface it names no single
  // destination. The test runs before the mcast_oif and ucast_oif defaults below, which therefore
  // cannot satisfy it.
  if (ipv6_addr_needs_scope(daddr) && !oif) return -EINVAL;
  if (ipv6_addr_v4mapped(daddr)) return -EINVAL;

  flow6 fl6 = {};
  fl6.flowi6_proto = IPPROTO_ICMPV6;
  fl6.saddr = np->saddr;
  fl6.daddr = *daddr;
  fl6.flowi6_mark = sk->sk_mark;
  fl6.fl6_icmp_type = user_icmph.type;
  fl6.fl6_icmp_code = user_icmph.code;
  // The socket's default interfaces count only when neither a scope id nor a binding has chosen
  // one.
  if (!oif && ipv6_addr_is_multicast(daddr))
    oif = np->mcast_oif;
  else if (!oif)
    oif = np->ucast_oif;
  fl6.flowi6_oif = oif;

  dst_entry *dst = ip6_sk_dst_lookup_flow(sk, &fl6, nullptr);
  // The lookup reports failure as an error pointer, so there is no route to release on this
  // return.
  if (IS_ERR(dst)) return (int)PTR_ERR(dst);

  // ping_getfrag reads the header and the message through pfh while data is appended, and the push
  // takes the same header, so pfh has to outlive both calls.
  pingfakehdr pfh = {};
  pfh.icmph.type = user_icmph.type;
  pfh.icmph.code = user_icmph.code;
  pfh.icmph.checksum = be16{};
  // The identifier on the wire is the bound one, whatever was written.
  pfh.icmph.id = inet->inet_sport;
  pfh.icmph.sequence = user_icmph.sequence;
  pfh.msg = msg;
  pfh.wcheck = 0;
  pfh.family = AF_INET6;

  // A negative value means the socket has no hop limit of its own, and the route's is used. Zero
  // is kept as a real value.
  int hlimit = ipv6_addr_is_multicast(daddr) ? np->mcast_hops : np->hop_limit;
  if (hlimit < 0) hlimit = ip6_dst_hoplimit(dst);

  // The pending frames hang on the socket, so append, flush and push share one hold of the lock;
  // otherwise another sender's frames could mix with these.
  lock_sock(sk);
  err = ip6_append_data(sk, ping_getfrag, &pfh, (int)len, 0, hlimit, np->tclass, nullptr, &fl6, dst,
                                          MSG_DONTWAIT, np->dontfrag);
  // An append can fail after some frames are queued. Flushing keeps them out of the next send.
  if (err) {
    ip6_flush_pending_frames(sk);
  } else {
    err = icmpv6_pending_push(sk, &fl6, (icmp6hdr *)&pfh.icmph, (int)len);
  }
  release_sock(sk);
  dst_release(dst);
  return err ? err : (int)len;
}

proto pingv6_prot = {
    .close = [](sock *sk, long) { sk_common_release(sk); },
    .connect = ip6_datagram_connect_v6_only,
    .disconnect = udp_disconnect,
    .init = ping_init_sock,
    // The IPv6 part holds options, leases and held packets like any
    // other: they go with the socket.
    .destroy = inet6_destroy_sock,
    .setsockopt = ipv6_setsockopt,
    .getsockopt = ipv6_getsockopt,
    .sendmsg = ping6_sendmsg,
    .recvmsg = ping_recvmsg,
    .bind = ping_bind,
    .backlog_rcv = ping_queue_rcv_skb,
    .hash = ping_hash,
    .unhash = ping_unhash,
    .get_port = ping_get_port,
    .obj_size = sizeof(ping_sock) + sizeof(ipv6_sock_info),
    .name = "PINGv6",
};

namespace {

sock_switch_entry pingv6_protosw = {.list = {}, .type = SOCK_DGRAM, .protocol = IPPROTO_ICMPV6, .prot = &pingv6_prot,
                                    .ops = &inet6_datagram_socket_ops, .flags = SOCK_SWITCH_REUSE};

void *ping6_seq_start(seq_file *seq, loff_t *pos) { return ping_seq_start(seq, pos, AF_INET6); }

// The pointer value 1 is the iterator's marker for the title line; other values are sockets. The
// bucket comes from the iterator state sized in ping6_seq_open.
int ping6_seq_show(seq_file *seq, void *v) {
  if (v == (void *)1) {
    seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue "
                  "rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
    return 0;
  }
  sock *sp = (sock *)v;
  ip6_datagram_seq_line(seq, sp, be16_to_cpu(inet_sk(sp)->inet_sport), be16_to_cpu(inet_sk(sp)->inet_dport),
                        ((ping_iter_state *)seq->private_)->bucket);
  return 0;
}

constinit const seq_operations ping6_seq_ops = {ping6_seq_start, ping_seq_stop, ping_seq_next, ping6_seq_show};
int ping6_seq_open(inode *ino, file *f) { return seq_open_net(ino, f, &ping6_seq_ops, sizeof(ping_iter_state)); }
constinit const file_operations ping6_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = ping6_seq_open, .release = seq_release_net};

ping_seq_afinfo ping6_seq_afinfo = {.name = "icmp6", .family = AF_INET6, .seq_fops = &ping6_seq_fops};

int ping6_proc_init_net(net_namespace *net) { return ping_proc_register(net, &ping6_seq_afinfo); }
void ping6_proc_exit_net(net_namespace *net) { ping_proc_unregister(net, &ping6_seq_afinfo); }
pernet_ops ping6_net_ops = {.list = {}, .init = ping6_proc_init_net, .exit = ping6_proc_exit_net,
                            .exit_batch = nullptr, .id = nullptr, .size = 0};

}  // namespace

// The /proc registration goes first, so its failure returns with nothing else changed. The table
// is filled before the switch entry is registered, so sockets made through that entry do not meet
// the stubs.
int pingv6_start() {
  int err = register_pernet_subsys(&ping6_net_ops);
  if (err) return err;
  pingv6_ops.ipv6_recv_error = ipv6_recv_error;
  pingv6_ops.ip6_datagram_recv_common_ctl = ip6_datagram_recv_common_ctl;
  pingv6_ops.ip6_datagram_recv_specific_ctl = ip6_datagram_recv_specific_ctl;
  pingv6_ops.icmpv6_err_convert = ping6_err_convert;
  pingv6_ops.ipv6_icmp_error = ip6_queue_icmp_error;
  pingv6_ops.ipv6_chk_addr = ping6_chk_addr;
  return inet6_register_protosw(&pingv6_protosw);
}

void pingv6_stop() {
  ping6_set_fallbacks();
  unregister_pernet_subsys(&ping6_net_ops);
  inet6_unregister_protosw(&pingv6_protosw);
}
