// Replies sent for a packet without any socket of its connection: TCP's
// resets and the ACKs of requests and time-wait sockets. They leave
// through a per-namespace control socket, with the received packet's
// options echoed in reverse, on a route looked up for the reply alone.
#include <veska/checksum.h>
#include <veska/dst.h>
#include <veska/err.h>
#include <veska/inet_sock.h>
#include <veska/ip.h>
#include <veska/ip_datagram.h>
#include <veska/ip_fib.h>
#include <veska/ip_options.h>
#include <veska/ip_output.h>
#include <veska/net_namespace.h>
#include <veska/netns_ipv4.h>
#include <veska/route.h>
#include <veska/skbuff.h>
#include <veska/sock.h>
#include <veska/string.h>

int ip_reply_copy_bits(void *from, char *to, int offset, int len, int odd, skbuff *skb) {
  u32 csum = csum_partial_copy_nocheck((const u8 *)from + offset, to, (u32)len, 0);
  skb->csum = csum_block_add(skb->csum, csum, (u32)odd);
  return 0;
}

namespace {

// The reply's transport checksum: its bytes' sum with the caller's pseudo
// header sum, folded into the field the caller named.
void finish_reply_checksum(skbuff *nskb, const ip_reply_spec *arg) {
  if (arg->csumoffset >= 0) {
    u8 *field = skb_transport_header(nskb) + 2 * arg->csumoffset;
    be16 check = cpu_to_be16(csum_fold(csum_add(nskb->csum, arg->csum)));
    memcpy(field, &check, sizeof(check));
  }
  nskb->ip_summed = CHECKSUM_NONE;
}

}  // namespace

void ip_send_reply_packet(sock *sk, skbuff *skb, const ip_options_info *sopt, be32 daddr, be32 saddr,
                          const ip_reply_spec *arg, unsigned len) {
  net_namespace *net = &init_net;
  ip_options_data replyopts;
  if (ip_options_build_reply(&replyopts.opt, skb, sopt)) return;

  ip_send_params ipc = {};
  ipc.addr = daddr;
  ipc.tos = -1;
  if (replyopts.opt.optlen) {
    ipc.opt = &replyopts.opt;
    // A received source route is answered through the reversed route's
    // first hop, with the sender as the final destination.
    if (replyopts.opt.srr) daddr = replyopts.opt.faddr;
  }

  // The reply's ports are the received transport header's, swapped.
  be16 ports[2];
  memcpy(ports, skb_transport_header(skb), sizeof(ports));

  flow4 fl4 = {};
  fl4.flowi4_oif = arg->bound_dev_if;
  fl4.flowi4_iif = LOOPBACK_IFINDEX;
  fl4.flowi4_mark = net->ipv4.sysctl_fwmark_reflect ? skb->mark : 0;
  fl4.flowi4_tos = RT_TOS(arg->tos);
  fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
  fl4.flowi4_proto = ip_hdr(skb)->protocol;
  fl4.flowi4_flags = (arg->flags & IP_REPLY_ARG_NOSRCCHECK) ? FLOWI_FLAG_ANYSRC : 0;
  fl4.daddr = daddr;
  fl4.saddr = saddr;
  fl4.fl4_dport = ports[0];
  fl4.fl4_sport = ports[1];
  ip_dst *rt = ip_route_output_flow(net, &fl4, nullptr);
  if (IS_ERR(rt)) return;

  inet_sk(sk)->tos = arg->tos;
  sk->sk_priority = skb->priority;
  sk->sk_protocol = ip_hdr(skb)->protocol;
  sk->sk_bound_dev_if = arg->bound_dev_if;
  sk->sk_sndbuf = sysctl_wmem_default;
  // A reply fits one buffer: it is built there directly. The pending
  // queue's append and push remain for what does not.
  skbuff *nskb;
  int built = ip_build_reply_datagram(sk, &fl4, ip_reply_copy_bits, arg->iov[0].iov_base, (int)len, &ipc, &rt,
                                      &nskb);
  if (built == 0) {
    finish_reply_checksum(nskb, arg);
    (void)ip_send_built_datagram(net, nskb);
  } else if (built < 0) {
    // Nothing was built; the route went with the failure.
  } else if (ip_append_reply_data(sk, &fl4, ip_reply_copy_bits, arg->iov[0].iov_base, (int)len, 0, &ipc, &rt,
                                  MSG_DONTWAIT)) {
    ip_pending_frames_flush(sk);
  } else if ((nskb = skb_peek(&sk->sk_write_queue)) != nullptr) {
    finish_reply_checksum(nskb, arg);
    (void)ip_pending_frames_push(sk, &fl4);
  }
  // The cork took the route when the append set it up; otherwise it is
  // still the caller's.
  if (rt) dst_release(&rt->dst);
}
