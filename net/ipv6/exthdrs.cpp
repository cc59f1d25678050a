// IPv6 extension headers on receive: hop-by-hop options (parsed before
// routing), destination options, the routing header and "no next header",
// the last three as handlers in the protocol table.
#include <veska/ipv6.h>
#include <veska/skbuff.h>

namespace {

// An option handler gets the option's offset from the network header and
// returns false after freeing the packet.
struct tlvtype_proc {
  int type;
  bool (*func)(skbuff *skb, int offset);
};

void param_problem(skbuff *skb, u8 code, int pos) {
  icmpv6_param_problem_send(skb, code, pos);
}

// An option nobody knows: its top two bits say what to do.
bool ip6_tlvopt_unknown(skbuff *skb, int optoff) {
  switch (skb_network_header(skb)[optoff] & 0xc0) {
    case 0x00:
      return true;
    case 0x40:
      break;
    case 0xc0:
      // No error answers a multicast packet.
      if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr)) break;
      [[fallthrough]];
    case 0x80:
      param_problem(skb, ICMPV6_UNK_OPTION, optoff);
      return false;
  }
  kfree_skb(skb);
  return false;
}

// The option header at the transport header, walked option by option.
bool ip6_parse_tlv(const tlvtype_proc *procs, skbuff *skb) {
  const u8 *nh = skb_network_header(skb);
  int off = (int)(skb_network_header_len(skb));
  int len = (int)ipv6_optlen((const ipv6_opt_hdr *)skb_transport_header(skb));
  if ((unsigned)(skb_transport_offset(skb) + len) > skb_headlen(skb)) goto bad;
  off += 2;
  len -= 2;
  {
    int padlen = 0;
    while (len > 0) {
      if (nh[off] != IPV6_TLV_PAD1 && len < 2) goto bad;
      int optlen = nh[off] == IPV6_TLV_PAD1 ? 1 : nh[off + 1] + 2;
      switch (nh[off]) {
        case IPV6_TLV_PAD1:
          if (++padlen > 7) goto bad;
          break;
        case IPV6_TLV_PADN:
          // Padding is at most 7 bytes in a row and carries only zeros.
          padlen += optlen;
          if (padlen > 7 || optlen > len) goto bad;
          for (int i = 2; i < optlen; i++)
            if (nh[off + i] != 0) goto bad;
          break;
        default: {
          if (optlen > len) goto bad;
          const tlvtype_proc *p = procs;
          for (; p->type >= 0; p++) {
            if (p->type == nh[off]) {
              // The handler may move the head: no pointer survives it.
              if (!p->func(skb, off)) return false;
              nh = skb_network_header(skb);
              break;
            }
          }
          if (p->type < 0) {
            if (!ip6_tlvopt_unknown(skb, off)) return false;
            nh = skb_network_header(skb);
          }
          padlen = 0;
          break;
        }
      }
      off += optlen;
      len -= optlen;
    }
    if (len == 0) return true;
  }
bad:
  kfree_skb(skb);
  return false;
}

bool ipv6_hop_ra(skbuff *skb, int optoff) {
  const u8 *nh = skb_network_header(skb);
  if (nh[optoff + 1] == 2) {
    IP6CB(skb)->flags |= IP6SKB_ROUTERALERT;
    memcpy(&IP6CB(skb)->ra, nh + optoff + 2, sizeof(IP6CB(skb)->ra));
    return true;
  }
  kfree_skb(skb);
  return false;
}

bool ipv6_hop_jumbo(skbuff *skb, int optoff) {
  const u8 *nh = skb_network_header(skb);
  if (nh[optoff + 1] != 4 || (optoff & 3) != 2) {
    kfree_skb(skb);
    return false;
  }
  u32 pkt_len = (u32)nh[optoff + 2] << 24 | (u32)nh[optoff + 3] << 16 | (u32)nh[optoff + 4] << 8 | nh[optoff + 5];
  if (pkt_len <= 65535) {
    param_problem(skb, ICMPV6_HDR_FIELD, optoff + 2);
    return false;
  }
  if (ipv6_hdr(skb)->payload_len.raw) {
    param_problem(skb, ICMPV6_HDR_FIELD, optoff);
    return false;
  }
  if (pkt_len > skb->len - sizeof(ipv6hdr)) {
    kfree_skb(skb);
    return false;
  }
  if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
  if (pskb_trim(skb, pkt_len + (u32)sizeof(ipv6hdr))) {
    kfree_skb(skb);
    return false;
  }
  return true;
}

constinit const tlvtype_proc tlvprochopopt_lst[] = {
    {IPV6_TLV_ROUTERALERT, ipv6_hop_ra},
    {IPV6_TLV_JUMBO, ipv6_hop_jumbo},
    {-1, nullptr},
};
// Besides padding, every destination option is unrecognised.
constinit const tlvtype_proc tlvprocdestopt_lst[] = {
    {-1, nullptr},
};

// Makes the option header at the transport header linear: its start, then
// all of it.
bool pull_opt_header(skbuff *skb) {
  unsigned off = (unsigned)skb_transport_offset(skb);
  if (!pskb_may_pull(skb, off + 8)) return false;
  return pskb_may_pull(skb, off + ipv6_optlen((const ipv6_opt_hdr *)skb_transport_header(skb)));
}

int ipv6_destopt_rcv(skbuff *skb) {
  if (!pull_opt_header(skb)) {
    kfree_skb(skb);
    return -1;
  }
  u16 hdroff = (u16)skb_network_header_len(skb);
  ip6_skb_cb *opt = IP6CB(skb);
  opt->lastopt = opt->dst1 = hdroff;
  if (!ip6_parse_tlv(tlvprocdestopt_lst, skb)) return -1;
  opt = IP6CB(skb);
  skb->transport_header = (u16)(skb->transport_header +
                                ipv6_optlen((const ipv6_opt_hdr *)skb_transport_header(skb)));
  opt->nhoff = hdroff;
  return 1;
}

int ipv6_rthdr_rcv(skbuff *skb) {
  if (!pull_opt_header(skb)) {
    kfree_skb(skb);
    return -1;
  }
  if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr) || skb->packet_class != PACKET_HOST) {
    kfree_skb(skb);
    return -1;
  }
  const ipv6_rt_hdr *hdr = (const ipv6_rt_hdr *)skb_transport_header(skb);
  u16 hdroff = (u16)skb_network_header_len(skb);
  if (hdr->segments_left == 0) {
    // Delivered whatever its type: the destination options seen so far
    // came before the routing header.
    ip6_skb_cb *opt = IP6CB(skb);
    opt->lastopt = opt->srcrt = hdroff;
    if (opt->dst1) {
      opt->dst0 = opt->dst1;
      opt->dst1 = 0;
    }
    skb->transport_header = (u16)(skb->transport_header + ipv6_optlen((const ipv6_opt_hdr *)hdr));
    opt->nhoff = hdroff;
    return 1;
  }
  // No routing type is forwarded through this host.
  param_problem(skb, ICMPV6_HDR_FIELD, hdroff + 2);
  return -1;
}

int ipv6_nonxt_rcv(skbuff *skb) {
  consume_skb(skb);
  return 0;
}

constinit const ip6_proto_handler rthdr_protocol = {.early_demux = nullptr, .handler = ipv6_rthdr_rcv,
                                                    .err_handler = nullptr, .flags = INET6_PROTO_NOPOLICY};
constinit const ip6_proto_handler destopt_protocol = {.early_demux = nullptr, .handler = ipv6_destopt_rcv,
                                                      .err_handler = nullptr, .flags = INET6_PROTO_NOPOLICY};
constinit const ip6_proto_handler nonxt_protocol = {.early_demux = nullptr, .handler = ipv6_nonxt_rcv,
                                                    .err_handler = nullptr, .flags = INET6_PROTO_NOPOLICY};

}  // namespace

int ipv6_hopopts_parse(skbuff *skb) {
  if (!pskb_may_pull(skb, sizeof(ipv6hdr) + 8) ||
      !pskb_may_pull(skb, sizeof(ipv6hdr) + ipv6_optlen((const ipv6_opt_hdr *)skb_transport_header(skb)))) {
    kfree_skb(skb);
    return -1;
  }
  IP6CB(skb)->flags |= IP6SKB_HOPBYHOP;
  if (!ip6_parse_tlv(tlvprochopopt_lst, skb)) return -1;
  skb->transport_header = (u16)(skb->transport_header +
                                ipv6_optlen((const ipv6_opt_hdr *)skb_transport_header(skb)));
  IP6CB(skb)->nhoff = sizeof(ipv6hdr);
  return 1;
}

int ipv6_exthdr_handlers_init() {
  int err = inet6_add_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
  if (err) return err;
  err = inet6_add_protocol(&destopt_protocol, NEXTHDR_DEST);
  if (err) goto out_rthdr;
  err = inet6_add_protocol(&nonxt_protocol, NEXTHDR_NONE);
  if (err) goto out_destopt;
  return 0;
out_destopt:
  inet6_del_protocol(&destopt_protocol, NEXTHDR_DEST);
out_rthdr:
  inet6_del_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
  return err;
}

void ipv6_exthdr_handlers_exit() {
  inet6_del_protocol(&nonxt_protocol, NEXTHDR_NONE);
  inet6_del_protocol(&destopt_protocol, NEXTHDR_DEST);
  inet6_del_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
}
