// IPv4 receive: header checks, the pre-routing hook, input routing and
// received options, then for packets to this host reassembly, the local-in
// hook, raw sockets and the transport registered for the protocol number.
// No path counts anything: a drop frees the packet and that is all.
#include <veska/dst.h>
#include <veska/xfrm.h>
#include <veska/errno.h>
#include <veska/igmp.h>
#include <veska/igmp_sock.h>
#include <veska/icmp.h>
#include <veska/inet.h>
#include <veska/inet_sock.h>
#include <veska/inetdevice.h>
#include <veska/inetpeer.h>
#include <veska/ip.h>
#include <veska/ip_options.h>
#include <veska/ipv4_sysctl.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netfilter.h>
#include <veska/printk.h>
#include <veska/protocol.h>
#include <veska/raw.h>
#include <veska/rcupdate.h>
#include <veska/route.h>
#include <veska/slab.h>

#include "route_internal.h"

namespace {

net_namespace *skb_net(const skbuff *skb) { return &init_net; }

// The inbound IPsec check of a packet no socket has claimed yet.
static bool xfrm4_policy_check_in(skbuff *skb) { return xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, 2); }

void bridge_info_free(void *obj) { kfree(obj); }

void put_ref(void *obj, void (*last)(void *)) {
  if (obj && __atomic_sub_fetch((int *)obj, 1, __ATOMIC_ACQ_REL) == 0 && last) last(obj);
}

int ip_receive_options(skbuff *skb) {
  // The options are rewritten in place: a clone's shared head is unshared.
  if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) return -ENOMEM;
  iphdr *iph = ip_hdr(skb);
  ip_options_info *opt = &ip_params(skb)->opt;
  opt->optlen = (u8)(ip_hdr_len(iph) - sizeof(iphdr));
  if (int err = ip_options_compile(skb_net(skb), opt, skb)) return err;
  if (!opt->srr) return 0;
  if (in_device *in_dev = __in_dev_get_rcu(skb->dev)) {
    if (!in_dev_source_route(in_dev)) {
      if (in_dev_log_martians(in_dev) && net_ratelimit()) {
        be32 from = iph->saddr, to = iph->daddr;
        pr_info("IPv4: source route option %pI4 -> %pI4\n", &from, &to);
      }
      return -EINVAL;
    }
  }
  return ip_options_rcv_srr(skb);
}

}  // namespace

// A packet handed to a transport leaves connection tracking and bridge
// filtering behind.
void nf_reset(skbuff *skb) {
  put_ref(skb->conntrack, nf_conntrack_destroy);
  skb->conntrack = nullptr;
  put_ref(skb->bridge_info, bridge_info_free);
  skb->bridge_info = nullptr;
}

namespace {

// Every packet the usual case below does not take: the same checks one by
// one, with the unsharing, the pulls and the trim they may need.
noinline int ip_receive_general(skbuff *skb, net_device *dev, packet_handler *, net_device *) {
  if (skb->packet_class == PACKET_OTHERHOST) goto drop;
  skb = skb_share_check(skb, GFP_ATOMIC);
  if (!skb) return 1;
  {
    if (!pskb_may_pull(skb, sizeof(iphdr))) goto drop;
    const iphdr *iph = ip_hdr(skb);
    unsigned hlen = ip_hdr_len(iph);
    if (ip_hdr_ihl(iph) < 5 || ip_hdr_version(iph) != 4) goto drop;
    if (!pskb_may_pull(skb, hlen)) goto drop;
    iph = ip_hdr(skb);
    if (ip_fast_csum(iph, ip_hdr_ihl(iph)) != 0) goto drop;
    unsigned len = be16_to_cpu(iph->tot_len);
    if (skb->len < len || len < hlen) goto drop;
    if (len < skb->len) {
      // A checksum over the whole frame no longer matches the datagram.
      if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
      if (pskb_trim(skb, len)) goto drop;
    }
    skb->transport_header = (u16)(skb->network_header + hlen);
    // Five word stores: the block is word-aligned.
    __builtin_memset(ip_params(skb), 0, sizeof(ip_skb_params));
    skb_orphan(skb);
  }
  return NF_HOOK(NFPROTO_IPV4, NF_INET_PRE_ROUTING, dev_net(dev), nullptr, skb, dev, nullptr, ip_receive_finish);
drop:
  kfree_skb(skb);
  return 1;
}

// The usual packet with the pre-routing hooks to run.
noinline int ip_receive_hooked(net_namespace *net, sock *, skbuff *skb) {
  nf_hook_point_state state = {NF_INET_PRE_ROUTING, NF_HOOK_THRESH_NONE, NFPROTO_IPV4, skb->dev, nullptr, nullptr, net,
                               &net->nf.hooks[NFPROTO_IPV4][NF_INET_PRE_ROUTING], ip_receive_finish};
  if (int ret = nf_hook_walk(skb, &state); ret != 1) return ret;
  [[clang::musttail]] return ip_receive_finish(state.net, nullptr, skb);
}

}  // namespace

// The usual packet: for this host or a group, not shared, without an owner,
// its 20-byte header without options in the linear part, the checksum
// right and the datagram as long as the frame or, in a linear buffer,
// shorter (a short frame's padding). It passes the same checks as
// in the general path, made at once and without a frame; anything else,
// a bad header included, goes to the general path, which decides.
int ip_receive(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig_dev) {
  if (unlikely(skb->packet_class == PACKET_OTHERHOST || skb_shared(skb) || skb_headlen(skb) < sizeof(iphdr) ||
               skb->destructor || skb->sk))
    [[clang::musttail]] return ip_receive_general(skb, dev, pt, orig_dev);
  const iphdr *iph = ip_hdr(skb);
  // Version 4 and five words of header in one byte.
  if (unlikely(*(const u8 *)iph != 0x45 || ip_fast_csum(iph, 5) != 0))
    [[clang::musttail]] return ip_receive_general(skb, dev, pt, orig_dev);
  unsigned len = be16_to_cpu(iph->tot_len);
  if (unlikely(len != skb->len)) {
    // A short frame's padding, in the linear part, is trimmed here.
    if (len > skb->len || len < sizeof(iphdr) || skb->data_len)
      [[clang::musttail]] return ip_receive_general(skb, dev, pt, orig_dev);
    // A checksum over the whole frame no longer matches the datagram.
    if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
    __skb_trim(skb, len);
  }
  skb->transport_header = (u16)(skb->network_header + sizeof(iphdr));
  __builtin_memset(ip_params(skb), 0, sizeof(ip_skb_params));
  // One call in tail position, so that it is a jump.
  nf_continuation next = ip_receive_finish;
  if (nf_hook_list_active(dev_net(dev), NFPROTO_IPV4, NF_INET_PRE_ROUTING)) next = ip_receive_hooked;
  return next(dev_net(dev), nullptr, skb);
}

namespace {

noinline int ip_receive_drop(net_namespace *, sock *, skbuff *skb) {
  kfree_skb(skb);
  return 1;
}

noinline int ip_receive_finish_options(net_namespace *net, sock *sk, skbuff *skb) {
  if (ip_receive_options(skb)) [[clang::musttail]] return ip_receive_drop(net, sk, skb);
  return skb_dst(skb)->input(skb);
}

}  // namespace

// Only the packet stays live across the calls: the early demultiplexing
// and the route; the route's input is the last step, jumped to.
int ip_receive_finish(net_namespace *, sock *, skbuff *skb) {
  if (sysctl_ip_early_demux && !skb->route_ref && !skb->sk) {
    const net_protocol *ipprot = inet_protocol_get(ip_hdr(skb)->protocol);
    if (ipprot && ipprot->early_demux) ipprot->early_demux(skb);
  }
  // The callback may have moved the head; the header is read anew after
  // each call rather than kept.
  dst_entry *dst = skb_dst(skb);
  if (!dst) {
    // A flow's next packet takes the route remembered for it here.
    const iphdr *iph = ip_hdr(skb);
    if (ip_dst *rth = ip_route_input_remembered(skb, iph->daddr, iph->saddr, iph->tos, skb->dev)) {
      skb_dst_set_noref(skb, &rth->dst);
      dst = &rth->dst;
    } else {
      if (ip_route_input_unremembered(skb, iph->daddr, iph->saddr, iph->tos, skb->dev))
        [[clang::musttail]] return ip_receive_drop(nullptr, nullptr, skb);
      dst = skb_dst(skb);
    }
  } else if (dst->flags & DST_METADATA) {
    const iphdr *iph = ip_hdr(skb);
    if (ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev))
      [[clang::musttail]] return ip_receive_drop(nullptr, nullptr, skb);
    dst = skb_dst(skb);
  }
  if (unlikely(ip_hdr_ihl(ip_hdr(skb)) > 5))
    [[clang::musttail]] return ip_receive_finish_options(nullptr, nullptr, skb);
  return dst->input(skb);
}

int ip_deliver_local(skbuff *skb) {
  net_namespace *net = skb_net(skb);
  if (ip_is_fragment(ip_hdr(skb))) {
    if (ip_defrag(net, skb, IP_DEFRAG_LOCAL_DELIVER)) return 0;
  }
  return NF_HOOK(NFPROTO_IPV4, NF_INET_LOCAL_IN, net, nullptr, skb, skb->dev, nullptr, ip_deliver_local_finish);
}

int ip_deliver_local_finish(net_namespace *, sock *, skbuff *skb) {
  __skb_pull(skb, skb_network_header_len(skb));
  rcu_read_guard g;
  int protocol = ip_hdr(skb)->protocol;
  bool raw = false;
  for (;;) {
    raw = raw_deliver_to_sockets(skb, protocol);
    const net_protocol *ipprot = inet_protocol_get((u8)protocol);
    if (!ipprot) break;
    if (!(ipprot->flags & NET_PROTO_NO_POLICY)) {
      if (!xfrm4_policy_check_in(skb)) {
        kfree_skb(skb);
        return 0;
      }
      nf_reset(skb);
    }
    int ret = ipprot->handler(skb);
    if (ret >= 0) return 0;
    protocol = -ret;
  }
  if (raw) {
    consume_skb(skb);
    return 0;
  }
  if (xfrm4_policy_check_in(skb)) icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, be32{0});
  kfree_skb(skb);
  return 0;
}

bool ip_router_alert_deliver(skbuff *skb) {
  u8 protocol = ip_hdr(skb)->protocol;
  net_device *dev = skb->dev;
  sock *last = nullptr;
  for (router_alert_entry *ra = rcu_dereference(ip_ra_chain); ra;
       ra = rcu_dereference(ra->next)) {
    sock *sk = ra->sk;
    if (!sk || inet_sk(sk)->inet_num != protocol) continue;
    if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dev->ifindex) continue;
    if (ip_is_fragment(ip_hdr(skb)) && ip_defrag(&init_net, skb, IP_DEFRAG_CALL_RA_CHAIN)) return true;
    if (last) {
      if (skbuff *skb2 = skb_clone(skb, GFP_ATOMIC)) raw_socket_receive(last, skb2);
    }
    last = sk;
  }
  if (last) {
    raw_socket_receive(last, skb);
    return true;
  }
  return false;
}

// Route start-up, the peer store, then IGMP: its per-namespace files and
// auto-join socket, and its device notifier.
int ip_layer_init() {
  ip_route_init();
  inet_peer_store_init();
  int err = igmp_sock_pernet_register();
  if (err) return err;
  err = igmp_notifier_register();
  if (err) igmp_sock_pernet_unregister();
  return err;
}
