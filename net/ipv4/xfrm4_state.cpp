// IPv4 for the modes and the engines: selectors and properties of new
// states, the outer header's fields in the control block, the too-big check
// before a tunnel, output through the post-routing hook, the re-injection
// of a transport-mode packet, and too-big reports to the sending socket.
#include <veska/errno.h>
#include <veska/icmp.h>
#include <veska/inet_sock.h>
#include <veska/ip.h>
#include <veska/ip_datagram.h>
#include <veska/ip_options.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netfilter.h>
#include <veska/panic.h>
#include <veska/route.h>
#include <veska/string.h>
#include <veska/xfrm.h>


namespace {

// Supplies the IPv4 side of IPsec states, which the engine calls through xfrm4_state_afinfo.
// Output passes the post-routing hook and then enters the engine, and the inner header's fields
// travel to the modes in the packet's control block. A received transport-mode packet has its IP
// header repaired and goes through pre-routing again. Flags in the control block keep the hook and
// the size check from being repeated.
int xfrm4_state_flags_init(xfrm_state *x) {
  if (xfrm_state_net(x)->ipv4.sysctl_ip_no_pmtu_disc) x->props.flags |= XFRM_STATE_NOPMTUDISC;
  return 0;
}

void xfrm4_selector_from_flow(xfrm_flow_selector *sel, const void *fl) {
  const flow4 *fl4 = (const flow4 *)fl;
  // The whole address field is cleared because an IPv4 address fills only its first word; stale
  // bytes behind it would upset comparisons of the full field.
  memset(&sel->daddr, 0, sizeof(sel->daddr));
  memset(&sel->saddr, 0, sizeof(sel->saddr));
  sel->daddr.a4 = fl4->daddr.raw;
  sel->saddr.a4 = fl4->saddr.raw;
  xfrm_flow_ports(fl4->flowi4_proto, &fl4->uli, &sel->sport, &sel->dport);
  // Full port masks and prefixes of 32 make the selector match this single flow and nothing wider.
  sel->dport_mask = cpu_to_be16(0xffff);
  sel->sport_mask = cpu_to_be16(0xffff);
  sel->family = 2;
  sel->prefixlen_d = 32;
  sel->prefixlen_s = 32;
  sel->proto = fl4->flowi4_proto;
  sel->ifindex = fl4->flowi4_oif;
}

// The template's values take precedence; a zero address in it means "not given" and is replaced by
// the flow's.
void xfrm4_state_props_from_template(xfrm_state *x, const xfrm_policy_template *tmpl, const xfrm_address *daddr,
                                     const xfrm_address *saddr) {
  x->id = xfrm_sa_id{tmpl->daddr, tmpl->spi, tmpl->proto};
  if (x->id.daddr.a4 == 0) x->id.daddr.a4 = daddr->a4;
  x->props.saddr = tmpl->saddr;
  if (x->props.saddr.a4 == 0) x->props.saddr.a4 = saddr->a4;
  x->props.mode = tmpl->mode;
  x->props.reqid = tmpl->reqid;
  x->props.family = 2;
}

int xfrm4_extract_in(xfrm_state *, skbuff *skb) {
  const iphdr *iph = ip_hdr(skb);
  xfrm_mode_skb_cb *m = &XFRM_SKB_CB(skb)->mode;
  // The options are counted separately: a 24-byte header is recorded as ihl 20 and optlen 4.
  m->ihl = sizeof(iphdr);
  m->id = iph->id;
  m->frag_off = iph->frag_off;
  m->tos = iph->tos;
  m->ttl = iph->ttl;
  m->optlen = (u8)(ip_hdr_len(iph) - sizeof(iphdr));
  memset(m->flow_lbl, 0, sizeof(m->flow_lbl));
  return 0;
}

int xfrm4_input_route_finish(net_namespace *, sock *, skbuff *skb) {
  // A packet that already has a route keeps it; otherwise the repaired header decides where it
  // goes.
  if (!skb_dst(skb)) {
    const iphdr *iph = ip_hdr(skb);
    if (ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev)) {
      kfree_skb(skb);
      return 1;
    }
  }
  return skb_dst(skb)->input(skb);
}

int xfrm4_transport_done(skbuff *skb, int) {
  iphdr *iph = ip_hdr(skb);
  iph->protocol = XFRM_SKB_CB(skb)->mode.protocol;
  // Moves data back to the IP header so that skb->len includes it; the total length below depends
  // on that. The checksum comes last, as it covers both the length and the protocol.
  __skb_push(skb, (unsigned)(skb->data - skb_network_header(skb)));
  iph->tot_len = cpu_to_be16((u16)skb->len);
  ip_send_check(iph);
  NF_HOOK(NFPROTO_IPV4, NF_INET_PRE_ROUTING, dev_net(skb->dev), nullptr, skb, skb->dev, nullptr,
          xfrm4_input_route_finish);
  return 0;
}

int xfrm4_output_post_hook(net_namespace *net, sock *sk, skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  auto *x = (xfrm_state *)dst->xfrm;
  // No transformation applies to the present route, so the packet leaves the ordinary way. The
  // flag makes xfrm4_output_hooked skip the post-routing hook if the packet comes by again.
  if (!x) {
    ip_params(skb)->flags |= IPSKB_REROUTED;
    return dst->output(net, sk, skb);
  }
  return x->outer_mode->afinfo->output_finish(sk, skb);
}

int xfrm4_output_transformed(sock *sk, skbuff *skb) {
  // The clearing must precede the flag, which would otherwise be wiped along with the old
  // parameters.
  memset(ip_params(skb), 0, sizeof(ip_skb_params));
  ip_params(skb)->flags |= IPSKB_XFRM_TRANSFORMED;
  return xfrm_output(sk, skb);
}

void xfrm4_local_error_report(skbuff *skb, u32 mtu) {
  sock *sk = skb->sk;
  if (!sk) return;
  // For an encapsulated packet the application knows the inner destination, not the tunnel's end,
  // so the inner address is reported.
  const iphdr *hdr = skb->encapsulation ? (const iphdr *)(skb->head + skb->inner_network_header) : ip_hdr(skb);
  ip_queue_local_error(sk, EMSGSIZE, hdr->daddr, inet_sk(sk)->inet_dport, mtu);
}

xfrm_state_family_ops xfrm4_state_afinfo = {
    .family = 2,
    .proto = IPPROTO_IPIP,
    .eth_proto = cpu_to_be16(ETH_P_IP),
    .owner = nullptr,
    .type_map = {},
    .mode_map = {},
    .init_flags = xfrm4_state_flags_init,
    .init_tempsel = xfrm4_selector_from_flow,
    .init_temprop = xfrm4_state_props_from_template,
    .tmpl_sort = nullptr,
    .state_sort = nullptr,
    .output = xfrm4_output_hooked,
    .output_finish = xfrm4_output_transformed,
    .extract_input = xfrm4_extract_in,
    .extract_output = xfrm4_extract_out,
    .transport_finish = xfrm4_transport_done,
    .local_error = xfrm4_local_error_report,
};

}  // namespace

int xfrm4_extract_out(xfrm_state *x, skbuff *skb) {
  iphdr *iph = ip_hdr(skb);
  // The size matters only when fragmentation is forbidden and the check has not been made already.
  if (!(ip_params(skb)->flags & IPSKB_XFRM_TUNNEL_SIZE) && (be16_to_cpu(iph->frag_off) & IP_DF) &&
      !skb->ignore_df) {
    u32 mtu = dst_mtu(skb_dst(skb));
    // With a path MTU of 1400, a 1500-byte packet fails and 1400 is reported; exactly 1400 passes.
    // Packets with a gso_size are exempt, being cut into segments later.
    if (skb->len > mtu && !skb_shinfo(skb)->gso_size) {
      skb->protocol = cpu_to_be16(ETH_P_IP);
      // A local sender hears through its socket, a forwarded packet's sender through ICMP.
      if (skb->sk) xfrm_local_error(skb, (int)mtu);
      else icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, cpu_to_be32(mtu));
      return -EMSGSIZE;
    }
  }
  XFRM_SKB_CB(skb)->mode.protocol = iph->protocol;
  return xfrm4_extract_in(x, skb);
}

int xfrm4_prepare_output(xfrm_state *x, skbuff *skb) {
  int err = xfrm_inner_extract_output(x, skb);
  if (err) return err;
  // Set only after extraction, which includes the size check; from then on xfrm4_extract_out skips
  // that check for this packet.
  ip_params(skb)->flags |= IPSKB_XFRM_TUNNEL_SIZE;
  skb->protocol = cpu_to_be16(ETH_P_IP);
  return x->outer_mode->output2(x, skb);
}

int xfrm4_output_hooked(net_namespace *net, sock *sk, skbuff *skb) {
  if (ip_params(skb)->flags & IPSKB_REROUTED) return xfrm4_output_post_hook(net, sk, skb);
  // The hook may replace the route, so xfrm4_output_post_hook looks at the packet's route afresh.
  return NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, skb, nullptr, skb_dst(skb)->dev,
                 xfrm4_output_post_hook);
}

void xfrm4_state_family_register() {
  if (xfrm_state_register_afinfo(&xfrm4_state_afinfo)) panic("IPsec: IPv4 state family not registered\n");
}
