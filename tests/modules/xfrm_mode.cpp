// vtest_xfrm_mode: the transport and tunnel modes of IPsec for the board
// tests, over the framework's extract and prepare steps. Transport mode
// slides the IP header over the transformation's header; tunnel mode builds
// or strips an outer IPv4 header. IPv6 gets its modes once its glue is there.
// Uses the kernel's own headers.
#define VMOD_KERNEL_HEADERS
#include <veska/errno.h>
#include <veska/ip.h>
#include <veska/net.h>
#include <veska/route.h>
#include <veska/skbuff.h>
#include <veska/string.h>
#include <veska/xfrm.h>
#include <vmod.h>

namespace {

u16 next_id;

int transport4_output(xfrm_state *x, skbuff *skb) {
  iphdr *iph = ip_hdr(skb);
  unsigned ihl = ip_hdr_len(iph);
  skb_set_network_header(skb, -(int)x->props.header_len);
  skb->mac_header = (u16)(skb->network_header + __builtin_offsetof(iphdr, protocol));
  skb->transport_header = (u16)(skb->network_header + ihl);
  __skb_pull(skb, ihl);
  memmove(skb_network_header(skb), iph, ihl);
  return 0;
}

int transport4_input(xfrm_state *, skbuff *skb) {
  int ihl = (int)(skb->data - skb_transport_header(skb));
  if (skb->transport_header != skb->network_header) {
    memmove(skb_transport_header(skb), skb_network_header(skb), (size_t)ihl);
    skb->network_header = skb->transport_header;
  }
  ip_hdr(skb)->tot_len = cpu_to_be16((u16)(skb->len + (unsigned)ihl));
  skb_reset_transport_header(skb);
  return 0;
}

// The outer header of a tunnel: written before the transformation's header.
int tunnel4_output2(xfrm_state *x, skbuff *skb) {
  const xfrm_mode_skb_cb *m = &XFRM_SKB_CB(skb)->mode;
  skb_set_network_header(skb, -(int)x->props.header_len);
  skb->mac_header = (u16)(skb->network_header + __builtin_offsetof(iphdr, protocol));
  skb->transport_header = (u16)(skb->network_header + sizeof(iphdr));
  iphdr *top = ip_hdr(skb);
  memset(top, 0, sizeof *top);
  top->version_ihl = 0x45;
  top->protocol = skb_dst(skb)->ops->family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IPIP;
  top->tos = m->tos;
  top->frag_off = (x->props.flags & XFRM_STATE_NOPMTUDISC) ? be16{0}
                                                           : be16{(u16)(m->frag_off.raw & cpu_to_be16(IP_DF).raw)};
  top->ttl = 64;
  top->id = cpu_to_be16(next_id++);
  top->saddr.raw = x->props.saddr.a4;
  top->daddr.raw = x->id.daddr.a4;
  return 0;
}

int tunnel4_input2(xfrm_state *, skbuff *skb) {
  if (XFRM_SKB_CB(skb)->mode.protocol != IPPROTO_IPIP) return -EINVAL;
  if (!pskb_may_pull(skb, sizeof(iphdr))) return -EINVAL;
  if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) return -ENOMEM;
  skb_reset_network_header(skb);
  return 0;
}

xfrm_mode_handler transport4 = {
    .input2 = nullptr,
    .input = transport4_input,
    .output2 = nullptr,
    .output = transport4_output,
    .afinfo = nullptr,
    .owner = nullptr,
    .encap = XFRM_MODE_TRANSPORT,
    .flags = 0,
};
xfrm_mode_handler tunnel4 = {
    .input2 = tunnel4_input2,
    .input = xfrm_prepare_input,
    .output2 = tunnel4_output2,
    .output = xfrm4_prepare_output,
    .afinfo = nullptr,
    .owner = nullptr,
    .encap = XFRM_MODE_TUNNEL,
    .flags = XFRM_MODE_FLAG_TUNNEL,
};

int __init mode_init() {
  int err = xfrm_register_mode(&transport4, 2);
  if (err) return err;
  err = xfrm_register_mode(&tunnel4, 2);
  if (err) (void)xfrm_unregister_mode(&transport4, 2);
  return err;
}

void mode_exit() {
  (void)xfrm_unregister_mode(&tunnel4, 2);
  (void)xfrm_unregister_mode(&transport4, 2);
}

}  // namespace

MODULE_RECORD("vtest_xfrm_mode", mode_init, mode_exit);
