// Forwarding of IPv4 packets that input routing sent on: the checks that
// may refuse a packet (with the ICMP error its sender needs), the header's
// TTL and checksum, redirects, priority and the forward hook.
#include <veska/errno.h>
#include <veska/xfrm.h>
#include <veska/icmp.h>
#include <veska/ip.h>
#include <veska/ip_options.h>
#include <veska/ip_output.h>
#include <veska/netdevice.h>
#include <veska/netfilter.h>
#include <veska/route.h>

#include "ip_output_internal.h"

// Bits 1-4 of the type of service select the queueing band: the
// low-delay bit (0x10) the interactive one, throughput (0x08) bulk.
constinit const u8 ip_tos2prio[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};

// Whether a packet of `mtu` or less can leave without being refused for
// its don't-fragment bit.
static bool ip_forward_exceeds_mtu(const skbuff *skb, unsigned mtu) {
  if (skb->len <= mtu) return false;
  if (!(be16_to_cpu(ip_hdr(skb)->frag_off) & IP_DF)) return false;
  // A reassembled datagram is refragmented no larger than its largest piece.
  if (ip_params(skb)->frag_max_size > mtu) return true;
  if (skb->ignore_df) return false;
  if (!skb_shinfo(skb)->gso_size) return true;
  return skb_network_header_len(skb) + skb_gso_transport_seglen(skb) > mtu;
}

static noinline int ip_forward_finish_options(net_namespace *net, sock *sk, skbuff *skb) {
  ip_forward_options(skb);
  return skb_dst(skb)->output(net, sk, skb);
}

int ip_forward_packet_finish(net_namespace *net, sock *sk, skbuff *skb) {
  if (unlikely(ip_params(skb)->opt.optlen)) [[clang::musttail]] return ip_forward_finish_options(net, sk, skb);
  [[clang::musttail]] return skb_dst(skb)->output(net, sk, skb);
}

static int ip_forward_drop(skbuff *skb) {
  kfree_skb(skb);
  return 1;
}

namespace {

// Every packet the usual case below does not take: the checks one by one,
// with the ICMP errors, redirects, policies and head-room growth they may
// need.
noinline int ip_forward_general(skbuff *skb) {
  ip_skb_params *p = ip_params(skb);
  if (skb->packet_class != PACKET_HOST || skb->sk) return ip_forward_drop(skb);
  if (skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type && skb_is_nonlinear(skb)) {
    __skb_warn_lro_forwarding(skb);
    return ip_forward_drop(skb);
  }
  // Without forward policies or a security path there is nothing to check
  // (the packet has no socket).
  if ((dev_net(skb->dev)->xfrm.policy_count[XFRM_POLICY_FWD] || skb->security_path) &&
      !xfrm_policy_check(nullptr, XFRM_POLICY_FWD, skb, 2))
    return ip_forward_drop(skb);
  if (p->opt.router_alert && ip_router_alert_deliver(skb)) return 0;
  if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;

  if (ip_hdr(skb)->ttl <= 1) {
    icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, be32{0});
    return ip_forward_drop(skb);
  }
  if (skb_dst(skb) && !(skb_dst(skb)->flags & DST_NOXFRM) && init_net.xfrm.policy_count[XFRM_POLICY_OUT] &&
      !__xfrm_route_forward(skb, 2))
    return ip_forward_drop(skb);
  ip_dst *rt = skb_ip_dst(skb);
  if ((p->opt.flags & IPOPT_F_STRICTROUTE) && rt->uses_gateway) {
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, be32{0});
    return ip_forward_drop(skb);
  }
  p->flags |= IPSKB_FORWARDED;

  unsigned mtu = ip_forward_uses_device_mtu(&rt->dst) ? ip_device_mtu(&rt->dst) : rt->dst.ops->mtu(&rt->dst);
  if (ip_forward_exceeds_mtu(skb, mtu)) {
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, cpu_to_be32(mtu));
    return ip_forward_drop(skb);
  }

  net_device *out = rt->dst.dev;
  unsigned need = ip_link_reserve(out) + rt->dst.header_len;
  if (skb_headroom(skb) < need) {
    unsigned extra = (need - skb_headroom(skb) + 63) & ~63u;
    if (pskb_expand_head(skb, (int)extra, 0, GFP_ATOMIC)) return ip_forward_drop(skb);
  } else if (skb_cloned(skb)) {
    if (pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) return ip_forward_drop(skb);
  }

  iphdr *iph = ip_hdr(skb);
  // The TTL is the high byte of its 16-bit word: one less adds 0x0100 to
  // the stored one's-complement checksum.
  u32 check = be16_to_cpu(iph->check);
  check += 0x0100;
  iph->check = cpu_to_be16((u16)(check + (check >= 0xFFFF)));
  iph->ttl--;

  if ((p->flags & IPSKB_DOREDIRECT) && !p->opt.srr && !skb->security_path) ip_route_send_redirect(skb);
  skb->priority = rt_tos2priority(iph->tos);

  return NF_HOOK(NFPROTO_IPV4, NF_INET_FORWARD, dev_net(skb->dev), nullptr, skb, skb->dev, out,
                 ip_forward_packet_finish);
}

// The usual packet with the forward hooks to run.
noinline int ip_forward_hooked(net_namespace *net, sock *, skbuff *skb) {
  nf_hook_point_state state = {NF_INET_FORWARD, NF_HOOK_THRESH_NONE, NFPROTO_IPV4, skb->dev, skb_dst(skb)->dev, nullptr,
                               net, &net->nf.hooks[NFPROTO_IPV4][NF_INET_FORWARD], ip_forward_packet_finish};
  if (int ret = nf_hook_walk(skb, &state); ret != 1) return ret;
  [[clang::musttail]] return ip_forward_packet_finish(state.net, nullptr, skb);
}

}  // namespace

// The usual packet: unicast to this host's link address without a socket,
// options, segments, policies, a redirect to send or a TTL running out,
// fitting the output device's MTU and head room in a head of its own. All
// its tests come first, in one run without a frame; any packet that fails
// one goes to the general path from the start, which decides as always.
// Without forward hooks, a route whose output is IPv4's own and without
// post-routing hooks or a transform, the packet goes to the neighbour at
// once: the output's tests (no transform, no segments, forwarded without
// the path-MTU mark, the device's MTU and the packet within it) are the
// ones made here.
int ip_forward_packet(skbuff *skb) {
  ip_skb_params *p = ip_params(skb);
  ip_dst *rt = skb_ip_dst(skb);
  // The tests whose words are there to read, or-ed into one.
  unsigned long rare = (skb->packet_class != PACKET_HOST) | (unsigned long)skb->sk | skb_shinfo(skb)->gso_size |
                       dev_net(skb->dev)->xfrm.policy_count[XFRM_POLICY_FWD] | (unsigned long)skb->security_path |
                       p->opt.optlen | (p->flags & (IPSKB_DOREDIRECT | IPSKB_REROUTED | IPSKB_FRAG_PMTU)) |
                       (ip_hdr(skb)->ttl <= 1) | init_net.xfrm.policy_count[XFRM_POLICY_OUT];
  if (unlikely(rare || !rt || !ip_forward_uses_device_mtu(&rt->dst) || skb->len > ip_device_mtu(&rt->dst)))
    [[clang::musttail]] return ip_forward_general(skb);
  net_device *out = rt->dst.dev;
  if (unlikely(skb_headroom(skb) < ip_link_reserve(out) + rt->dst.header_len || skb_cloned(skb)))
    [[clang::musttail]] return ip_forward_general(skb);

  if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
  p->flags |= IPSKB_FORWARDED;
  iphdr *iph = ip_hdr(skb);
  u32 check = be16_to_cpu(iph->check);
  check += 0x0100;
  iph->check = cpu_to_be16((u16)(check + (check >= 0xFFFF)));
  iph->ttl--;
  skb->priority = rt_tos2priority(iph->tos);

  net_namespace *net = dev_net(skb->dev);
  // One call in tail position, so that it is a jump.
  ip_output_fn output = rt->dst.output;
  if (nf_hook_list_active(net, NFPROTO_IPV4, NF_INET_FORWARD)) {
    output = ip_forward_hooked;
  } else if (output == ip_output_packet && !rt->dst.xfrm &&
             !nf_hook_list_active(net, NFPROTO_IPV4, NF_INET_POST_ROUTING)) {
    skb->dev = out;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    output = ip_output_to_neighbour;
  }
  return output(net, nullptr, skb);
}
