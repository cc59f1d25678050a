// UDP-Lite over IPv4: the coverage rules of both directions, the protocol
// records and start-up. Binding, lookup, sending, receiving and errors are
// UDP's code running over UDP-Lite's own table; the socket's lite flags
// make that code take the coverage into account.
//
// UDP-Lite keeps no memory accounting: its record has neither a charge
// counter nor limits, so a flood of it cannot starve UDP's budget.
#include <veska/udplite.h>
#include <veska/errno.h>
#include <veska/inet_sock.h>
#include <veska/init.h>
#include <veska/ip.h>
#include <veska/net_namespace.h>
#include <veska/printk.h>
#include <veska/protocol.h>
#include <veska/slab.h>

struct udp_table udplite_table;

int udplite_sk_init(sock *sk) {
  // Replaces whatever an earlier life of the record left.
  udp_sk(sk)->pcflag = UDPLITE_BIT;
  return 0;
}

int udplite_rcv(skbuff *skb) { return udp4_lib_receive(skb, &udplite_table, IPPROTO_UDPLITE); }

void udplite_err(skbuff *skb, u32 info) { udp4_lib_error(skb, info, &udplite_table); }

u32 udplite_csum(skbuff *skb) {
  const udp_sock *up = udp_sk(skb->sk);
  udp_header *uh = udp_hdr(skb);
  int off = skb_transport_offset(skb);
  int len = (int)skb->len - off, cscov = len;
  if ((up->pcflag & UDPLITE_SEND_CC) && up->pcslen < len) {
    // A coverage of 0 goes out as 0: "everything".
    if (up->pcslen) cscov = up->pcslen;
    uh->len = cpu_to_be16(up->pcslen);
  }
  skb->ip_summed = CHECKSUM_NONE;
  return skb_checksum(skb, off, cscov, 0);
}

int udplite_checksum_init(skbuff *skb, udp_header *uh) {
  // Unlike UDP, a zero field is not "no checksum": it is not allowed.
  if (!uh->check.raw) return 1;
  unsigned cscov = be16_to_cpu(uh->len);
  if (cscov == 0) return 0;  // whole datagram, as set up by the caller
  if (cscov < sizeof(udp_header) || cscov > skb->len) return 1;
  if (cscov < skb->len) {
    UDP_SKB_CB(skb)->partial_cov = 1;
    UDP_SKB_CB(skb)->cscov = (u16)cscov;
    // A device's sum covers the whole packet, not the covered part.
    if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
  }
  return 0;
}

proto udplite_prot = {
    .close = udp_lib_close,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .init = udplite_sk_init,
    .destroy = udp_destroy_sock,
    .setsockopt = udp_setsockopt,
    .getsockopt = udp_getsockopt,
    .sendmsg = udp_sendmsg,
    .recvmsg = udp_recvmsg,
    .sendpage = udp_sendpage,
    .backlog_rcv = udp_queue_datagram_now,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    // A socket bound to 0.0.0.0 whose connect fixes its address must move
    // to that address's secondary chain, or lookups through the secondary
    // chains (more than ten sockets on a port) no longer find it.
    .rehash = udp_v4_rehash,
    .get_port = udp_v4_get_port,
    .clear_sk = sk_prot_clear_portaddr_nulls,
    .obj_size = sizeof(udp_sock),
    .slab_flags = SLAB_DESTROY_BY_RCU,
    .h = &udplite_table,
    .name = "UDP-Lite",
};

const net_protocol udplite_protocol = {
    .early_demux = nullptr,
    .handler = udplite_rcv,
    .err_handler = udplite_err,
    .flags = NET_PROTO_NO_POLICY | NET_PROTO_NETNS_OK,
};

namespace {

inet_protosw udplite4_protosw = {
    .list = {},
    .type = SOCK_DGRAM,
    .protocol = IPPROTO_UDPLITE,
    .prot = &udplite_prot,
    .ops = &inet_dgram_ops,
    .flags = INET_PROTOSW_PERMANENT,
};

udp_seq_afinfo udplite4_seq_afinfo = {
    .name = "udplite",
    .family = AF_INET,
    .udp_table = &udplite_table,
    .seq_fops = &udp_afinfo_seq_fops,
    .seq_ops = {.show = udp4_seq_show},
};

pernet_ops udplite4_net_ops = {
    .init = udplite4_proc_init_net,
    .exit = udplite4_proc_exit_net,
};

}  // namespace

int udplite4_proc_init_net(net_namespace *net) { return udp_proc_register(net, &udplite4_seq_afinfo); }
void udplite4_proc_exit_net(net_namespace *net) { udp_proc_unregister(net, &udplite4_seq_afinfo); }

void __init udplite4_register() {
  udp_table_init(&udplite_table, "UDP-Lite");
  if (proto_register(&udplite_prot, 1)) goto out_register_err;
  if (inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE) < 0) goto out_unregister_proto;
  inet_register_protosw(&udplite4_protosw);
  if (register_pernet_subsys(&udplite4_net_ops)) pr_err("UDPLite: %s: Cannot register /proc!\n", __func__);
  return;

out_unregister_proto:
  proto_unregister(&udplite_prot);
out_register_err:
  pr_crit("UDPLite: %s: Cannot add UDP-Lite protocol\n", __func__);
}
