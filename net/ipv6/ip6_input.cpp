// IPv6 receive: the fixed header's checks, hop-by-hop options before the
// pre-routing hook, early demultiplexing and the input route, then for
// packets to this host the local-in hook and the walk of the header chain
// through the protocol table. No path counts anything: a drop frees the
// packet and that is all.
#include <veska/dst.h>
#include <veska/ipv4_sysctl.h>
#include <veska/ipv6.h>
#include <veska/mroute6.h>
#include <veska/addrconf.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netfilter.h>
#include <veska/rcupdate.h>
#include <veska/route.h>
#include <veska/skbuff.h>

namespace {

net_namespace *skb_net(const skbuff *) { return &init_net; }

// The inbound IPsec policy check. No transform can be configured here, so
// no namespace has inbound policies and a packet passes unless it carries
// a security path.
bool xfrm6_policy_check_in(const skbuff *skb) { return skb->security_path == nullptr; }

bool mc_device_has_group(net_device *dev, const in6_addr *group, const in6_addr *src) {
  return ipv6_mc_device_has_group(dev, group, src);
}

// MLD queries, reports and done messages are taken whatever the filter.
bool ipv6_is_mld(skbuff *skb, u8 nexthdr) {
  if (nexthdr != NEXTHDR_ICMP) return false;
  unsigned off = (unsigned)skb_transport_offset(skb);
  if (!pskb_may_pull(skb, off + 1)) return false;
  u8 type = skb_transport_header(skb)[0];
  return type == 130 || type == 131 || type == 132 || type == 143;
}

void param_problem(skbuff *skb, u8 code, int pos) {
  icmpv6_param_problem_send(skb, code, pos);
}

}  // namespace

packet_handler ipv6_packet_handler = {.type = cpu_to_be16(ETH_P_IPV6), .dev = nullptr, .func = ipv6_packet_receive,
                                      .id_match = nullptr, .af_packet_priv = nullptr, .list = {}};

int ipv6_packet_receive(skbuff *skb, net_device *dev, packet_handler *, net_device *) {
  if (skb->packet_class == PACKET_OTHERHOST) goto drop;
  skb = skb_share_check(skb, GFP_ATOMIC);
  if (!skb) return 1;
  {
    inet6_device *idev = __in6_dev_get(dev);
    if (!idev || inet6_device_disabled(idev)) goto drop;
    memset(IP6CB(skb), 0, sizeof(ip6_skb_cb));
    dst_entry *dst = skb_dst(skb);
    IP6CB(skb)->iif = (u32)(dst && !(dst->flags & DST_METADATA) ? dst->dev->ifindex : dev->ifindex);

    if (!pskb_may_pull(skb, sizeof(ipv6hdr))) goto drop;
    const ipv6hdr *hdr = ipv6_hdr(skb);
    if (ipv6_hdr_version(hdr) != 6) goto drop;
    bool loopback_dev = dev->flags & IFF_LOOPBACK;
    // The addresses are tested from their first halfwords, and read whole
    // (a halfword at a time, as the header may be two bytes off a word)
    // only when those are 0.
    u16 d0 = ipv6_addr_hw0(&hdr->daddr), s0 = ipv6_addr_hw0(&hdr->saddr);
    if (!d0 && !loopback_dev) {
      const in6_addr daddr = ipv6_addr_read(&hdr->daddr);
      if (ipv6_addr_loopback(&daddr)) goto drop;
    }
    // Only this host sends from ::1, and an IPv4-mapped source would pass
    // for an IPv4 peer of a dual-stack socket: neither arrives from a wire.
    if (!s0 && !loopback_dev) {
      const in6_addr saddr = ipv6_addr_read(&hdr->saddr);
      if (ipv6_addr_loopback(&saddr) || ipv6_addr_v4mapped(&saddr)) goto drop;
    }
    if ((d0 >> 8) == 0xff) {
      unsigned scope = d0 & 0x0f;
      if (scope == IPV6_ADDR_SCOPE_NODELOCAL && skb->packet_class != PACKET_LOOPBACK && !loopback_dev) goto drop;
      if (scope == 0) goto drop;
    }
    if ((s0 >> 8) == 0xff) goto drop;

    skb->transport_header = (u16)(skb->network_header + sizeof(ipv6hdr));
    IP6CB(skb)->nhoff = __builtin_offsetof(ipv6hdr, nexthdr);

    // A zero length is allowed only with hop-by-hop options, which may
    // carry a jumbo payload.
    unsigned pkt_len = be16_to_cpu(hdr->payload_len);
    if (pkt_len || hdr->nexthdr != NEXTHDR_HOP) {
      if (pkt_len + sizeof(ipv6hdr) > skb->len) goto drop;
      if (pkt_len + sizeof(ipv6hdr) < skb->len) {
        if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
        if (pskb_trim(skb, pkt_len + (unsigned)sizeof(ipv6hdr))) goto drop;
        hdr = ipv6_hdr(skb);
      }
    }
    if (hdr->nexthdr == NEXTHDR_HOP && ipv6_hopopts_parse(skb) < 0) return 1;
    skb_orphan(skb);
  }
  return NF_HOOK(NFPROTO_IPV6, NF_INET_PRE_ROUTING, dev_net(dev), nullptr, skb, dev, nullptr,
                 ip6_input_route_finish);
drop:
  kfree_skb(skb);
  return 1;
}

int ip6_input_route_finish(net_namespace *, sock *, skbuff *skb) {
  if (sysctl_ip_early_demux && !skb_dst(skb) && !skb->sk) {
    const ip6_proto_handler *ipprot = inet6_protocol_get(ipv6_hdr(skb)->nexthdr);
    if (ipprot && ipprot->early_demux) ipprot->early_demux(skb);
  }
  dst_entry *dst = skb_dst(skb);
  if (!dst || (dst->flags & DST_METADATA)) {
    ip6_route_input_packet(skb);
    dst = skb_dst(skb);
    if (!dst) goto drop;
  }
  return dst->input(skb);
drop:
  kfree_skb(skb);
  return 1;
}

int ip6_deliver_local(skbuff *skb) {
  return NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_IN, skb_net(skb), nullptr, skb, skb->dev, nullptr, ip6_deliver_upper);
}

int ip6_deliver_upper(net_namespace *, sock *, skbuff *skb) {
  rcu_read_guard g;
  for (;;) {
    // Everything before the header being processed leaves the data area.
    unsigned off = (unsigned)skb_transport_offset(skb);
    if (!pskb_may_pull(skb, off)) goto discard;
    __skb_pull(skb, off);
    u16 nhoff = IP6CB(skb)->nhoff;
    u8 nexthdr = skb_network_header(skb)[nhoff];
    bool raw = raw6_deliver(skb, nexthdr);

    const ip6_proto_handler *ipprot = inet6_protocol_get(nexthdr);
    if (!ipprot) {
      if (raw) {
        consume_skb(skb);
      } else if (xfrm6_policy_check_in(skb)) {
        param_problem(skb, ICMPV6_UNK_NEXTHDR, nhoff);
      } else {
        kfree_skb(skb);
      }
      return 0;
    }
    if (ipprot->flags & INET6_PROTO_FINAL) {
      nf_reset(skb);
      skb_postpull_rcsum(skb, skb_network_header(skb), skb_network_header_len(skb));
      const ipv6hdr *hdr = ipv6_hdr(skb);
      if (ipv6_addr_is_multicast(&hdr->daddr) && !mc_device_has_group(skb->dev, &hdr->daddr, &hdr->saddr) &&
          !ipv6_is_mld(skb, nexthdr))
        goto discard;
    }
    if (!(ipprot->flags & INET6_PROTO_NOPOLICY) && !xfrm6_policy_check_in(skb)) goto discard;
    if (ipprot->handler(skb) > 0) continue;
    return 0;
  }
discard:
  kfree_skb(skb);
  return 0;
}

int ip6_multicast_input(skbuff *skb) {
  const ipv6hdr *hdr = ipv6_hdr(skb);
  bool deliver = mc_device_has_group(skb->dev, &hdr->daddr, nullptr);
  const inet6_device_config *all = ipv6_devconf_all(dev_net(skb->dev));
  if (all && all->mc_forwarding && !(__ipv6_addr_type(&hdr->daddr) & (IPV6_ADDR_LOOPBACK | IPV6_ADDR_LINKLOCAL)) &&
      !(IP6CB(skb)->flags & IP6SKB_FORWARDED)) {
    const ip6_skb_cb *opt = IP6CB(skb);
    if ((opt->flags & IP6SKB_ROUTERALERT) && opt->ra.raw == 0) {
      // MLD reaches the host (and through raw delivery the daemon); it
      // is never forwarded.
      deliver = false;
      u8 nexthdr = hdr->nexthdr;
      if (ipv6_ext_hdr(nexthdr)) {
        be16 frag_off;
        int offset = ipv6_skip_exthdr(skb, sizeof(ipv6hdr), &nexthdr, &frag_off);
        if (offset >= 0 && nexthdr == NEXTHDR_ICMP && pskb_may_pull(skb, (unsigned)offset + 1)) {
          u8 type = skb_network_header(skb)[offset];
          deliver = type == 130 || type == 131 || type == 132 || type == 143;
        }
      }
    } else if (deliver) {
      if (skbuff *skb2 = skb_clone(skb, GFP_ATOMIC)) (void)ip6mr_packet_input(skb2);
    } else {
      (void)ip6mr_packet_input(skb);
      return 0;
    }
  }
  if (deliver) {
    (void)ip6_deliver_local(skb);
  } else {
    kfree_skb(skb);
  }
  return 0;
}
