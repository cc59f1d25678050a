// IPv6 for the modes and the engines: selectors and properties of new
// states, the order of nested states and templates, the outer header's
// fields in the control block, the too-big checks, output through the
// post-routing hook, and the re-injection of a transport-mode packet.
#include <veska/errno.h>
#include <veska/flow6.h>
#include <veska/inet_sock.h>
#include <veska/ipv6.h>
#include <veska/net_namespace.h>
#include <veska/ipv6.h>
#include <veska/ipv6_sock.h>
#include <veska/netdevice.h>
#include <veska/netfilter.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/xfrm.h>
#include <veska/xfrm6.h>


namespace {

constexpr u8 ICMPV6_PKT_TOOBIG_X = 2;

void xfrm6_selector_from_flow(xfrm_flow_selector *sel, const void *fl) {
  const flow6 *fl6 = (const flow6 *)fl;
  memcpy(sel->daddr.bytes, fl6->daddr.s6_addr, 16);
  memcpy(sel->saddr.bytes, fl6->saddr.s6_addr, 16);
  xfrm_flow_ports(fl6->flowi6_proto, &fl6->uli, &sel->sport, &sel->dport);
  sel->dport_mask = cpu_to_be16(0xffff);
  sel->sport_mask = cpu_to_be16(0xffff);
  sel->family = AF_INET6;
  sel->prefixlen_d = 128;
  sel->prefixlen_s = 128;
  sel->proto = fl6->flowi6_proto;
  sel->ifindex = fl6->flowi6_oif;
}

bool any6(const xfrm_address *a) { return !(a->a6[0] | a->a6[1] | a->a6[2] | a->a6[3]); }

void xfrm6_state_props_from_template(xfrm_state *x, const xfrm_policy_template *tmpl, const xfrm_address *daddr,
                                     const xfrm_address *saddr) {
  x->id = xfrm_sa_id{tmpl->daddr, tmpl->spi, tmpl->proto};
  if (any6(&x->id.daddr)) x->id.daddr = *daddr;
  x->props.saddr = tmpl->saddr;
  if (any6(&x->props.saddr)) x->props.saddr = *saddr;
  x->props.mode = tmpl->mode;
  x->props.reqid = tmpl->reqid;
  x->props.family = AF_INET6;
}

// A stable placement of n elements by class (1..classes).
template <typename T, typename F>
int class_sort(T **dst, T **src, int n, F cls, int classes) {
  int count[8] = {};
  for (int i = 0; i < n; i++) count[cls(src[i])]++;
  int start = 0;
  for (int c = 1; c <= classes; c++) {
    int k = count[c];
    count[c] = start;
    start += k;
  }
  for (int i = 0; i < n; i++) {
    dst[count[cls(src[i])]++] = src[i];
    src[i] = nullptr;
  }
  return 0;
}

int state_class(const xfrm_state *x) {
  switch (x->props.mode) {
    case XFRM_MODE_TRANSPORT: return x->id.proto == IPPROTO_AH_XFRM ? 3 : 1;
    case XFRM_MODE_TUNNEL:
    case XFRM_MODE_BEET: return 4;
    default: return 5;
  }
}

int template_class(const xfrm_policy_template *t) {
  switch (t->mode) {
    case XFRM_MODE_TRANSPORT: return 1;
    case XFRM_MODE_TUNNEL:
    case XFRM_MODE_BEET: return 3;
    default: return 4;
  }
}

int xfrm6_extract_in(xfrm_state *, skbuff *skb) {
  const ipv6hdr *h = ipv6_hdr(skb);
  xfrm_mode_skb_cb *m = &XFRM_SKB_CB(skb)->mode;
  u32 vtc = be32_to_cpu(h->vtc_flow);
  m->ihl = sizeof(ipv6hdr);
  m->id = be16{0};
  m->frag_off = cpu_to_be16(0x4000);
  m->tos = (u8)(vtc >> 20);
  m->ttl = h->hop_limit;
  m->optlen = 0;
  m->flow_lbl[0] = (u8)((vtc >> 16) & 0x0f);
  m->flow_lbl[1] = (u8)(vtc >> 8);
  m->flow_lbl[2] = (u8)vtc;
  return 0;
}

void report_rxpmtu(skbuff *skb, u32 mtu) {
  flow6 fl6 = {};
  fl6.daddr = ipv6_hdr(skb)->daddr;
  fl6.flowi6_oif = skb->sk->sk_bound_dev_if;
  ip6_record_rxpmtu(skb->sk, &fl6, mtu);
}

// Whether the sending socket asked not to be fragmented. IPv6 sockets
// carry that option once they exist; no other socket has it.
bool socket_dontfrag(const sock *) { return false; }

int xfrm6_extract_out(xfrm_state *x, skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  u32 mtu = dst_mtu(dst);
  if (mtu < 1280) mtu = 1280;
  if (!skb->ignore_df && skb->len > mtu) {
    skb->dev = dst->dev;
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    if (skb->sk && socket_dontfrag(skb->sk)) report_rxpmtu(skb, mtu);
    else if (skb->sk) xfrm_local_error(skb, (int)mtu);
    else icmpv6_send(skb, ICMPV6_PKT_TOOBIG_X, 0, mtu);
    return -EMSGSIZE;
  }
  XFRM_SKB_CB(skb)->mode.protocol = ipv6_hdr(skb)->nexthdr;
  return xfrm6_extract_in(x, skb);
}

int xfrm6_output_transformed(sock *sk, skbuff *skb) {
  memset(IP6CB(skb), 0, sizeof(ip6_skb_cb));
  IP6CB(skb)->flags |= IP6SKB_XFRM_TRANSFORMED;
  return xfrm_output(sk, skb);
}

int output_finish(net_namespace *, sock *sk, skbuff *skb) {
  auto *x = (xfrm_state *)skb_dst(skb)->xfrm;
  return x->outer_mode->afinfo->output_finish(sk, skb);
}

int xfrm6_output_post_hook(net_namespace *net, sock *sk, skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  auto *x = (xfrm_state *)dst->xfrm;
  if (!x) {
    IP6CB(skb)->flags |= IP6SKB_REROUTED;
    return dst->output(net, sk, skb);
  }
  if (x->props.mode != XFRM_MODE_TUNNEL) return x->outer_mode->afinfo->output_finish(sk, skb);
  u32 mtu = dst_mtu(dst);
  bool toobig = skb->len > mtu && !skb_shinfo(skb)->gso_size;
  if (toobig && sk && socket_dontfrag(sk)) {
    report_rxpmtu(skb, mtu);
    kfree_skb(skb);
    return -EMSGSIZE;
  }
  if (toobig && !skb->ignore_df && sk) {
    xfrm_local_error(skb, (int)mtu);
    kfree_skb(skb);
    return -EMSGSIZE;
  }
  if (toobig || dst_feature(dst, 8)) {
    return ip6_fragment_send(net, sk, skb, output_finish);
  }
  return x->outer_mode->afinfo->output_finish(sk, skb);
}

int xfrm6_output_hooked(net_namespace *net, sock *sk, skbuff *skb) {
  if (IP6CB(skb)->flags & IP6SKB_REROUTED) return xfrm6_output_post_hook(net, sk, skb);
  return NF_HOOK(NFPROTO_IPV6, NF_INET_POST_ROUTING, net, sk, skb, nullptr, skb_dst(skb)->dev,
                 xfrm6_output_post_hook);
}

int xfrm6_transport_done(skbuff *skb, int) {
  skb_network_header(skb)[IP6CB(skb)->nhoff] = XFRM_SKB_CB(skb)->mode.protocol;
  ipv6_hdr(skb)->payload_len = cpu_to_be16((u16)skb->len);
  __skb_push(skb, (unsigned)(skb->data - skb_network_header(skb)));
  NF_HOOK(NFPROTO_IPV6, NF_INET_PRE_ROUTING, dev_net(skb->dev), nullptr, skb, skb->dev, nullptr,
          ip6_input_route_finish);
  return -1;
}

void xfrm6_local_error_report(skbuff *skb, u32 mtu) {
  sock *sk = skb->sk;
  if (!sk) return;
  const ipv6hdr *h = skb->encapsulation ? (const ipv6hdr *)(skb->head + skb->inner_network_header) : ipv6_hdr(skb);
  flow6 fl6 = {};
  fl6.daddr = h->daddr;
  fl6.fl6_dport = inet_sk(sk)->inet_dport;
  ip6_queue_local_error(sk, EMSGSIZE, &fl6, mtu);
}

xfrm_state_family_ops xfrm6_state_afinfo = {
    .family = AF_INET6,
    .proto = IPPROTO_IPV6,
    .eth_proto = cpu_to_be16(ETH_P_IPV6),
    .owner = nullptr,
    .type_map = {},
    .mode_map = {},
    .init_flags = nullptr,
    .init_tempsel = xfrm6_selector_from_flow,
    .init_temprop = xfrm6_state_props_from_template,
    .tmpl_sort = xfrm6_template_sort,
    .state_sort = xfrm6_state_sort,
    .output = xfrm6_output_hooked,
    .output_finish = xfrm6_output_transformed,
    .extract_input = xfrm6_extract_in,
    .extract_output = xfrm6_extract_out,
    .transport_finish = xfrm6_transport_done,
    .local_error = xfrm6_local_error_report,
};

}  // namespace

int xfrm6_state_sort(xfrm_state **dst, xfrm_state **src, int n) { return class_sort(dst, src, n, state_class, 6); }

int xfrm6_template_sort(xfrm_policy_template **dst, xfrm_policy_template **src, int n) {
  return class_sort(dst, src, n, template_class, 5);
}

int xfrm6_prepare_output(xfrm_state *x, skbuff *skb) {
  int err = xfrm_inner_extract_output(x, skb);
  if (err) return err;
  skb->ignore_df = 1;
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  return x->outer_mode->output2(x, skb);
}

int xfrm6_find_1stfragopt(xfrm_state *, skbuff *skb, u8 **prevhdr) { return ip6_find_1stfragopt(skb, prevhdr); }

int xfrm6_state_family_register() { return xfrm_state_register_afinfo(&xfrm6_state_afinfo); }
void xfrm6_state_family_unregister() { (void)xfrm_state_unregister_afinfo(&xfrm6_state_afinfo); }
