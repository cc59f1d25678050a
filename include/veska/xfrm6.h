// The IPv6 glue of the IPsec framework: flow decoding through extension
// headers, the nested-state and template order, the ESP, AH and IP
// compression handlers for IPv6, address-bound input for extension
// headers, and the family's start-up and teardown.
#pragma once
#include <veska/xfrm.h>

struct inet6_device;
struct ip6_skb_cb;

// The IPv6 share of a bundle entry's route record, after the core entry.
struct xfrm6_route {
  dst_entry dst;
  inet6_device *idev;  // the IPv6 state of the entry's device
  u32 nfheader_len;    // head: header bytes that must not be fragmented
};
static_assert(sizeof(xfrm6_route) <= XFRM_DST_ROUTE_SPACE);
static inline xfrm6_route *xfrm6_route_part(xfrm_dst *xdst) { return reinterpret_cast<xfrm6_route *>(xdst); }

struct xfrm6_proto_handler {
  int (*handler)(skbuff *skb);
  int (*cb_handler)(skbuff *skb, int err);
  int (*err_handler)(skbuff *skb, ip6_skb_cb *opt, u8 type, u8 code, int offset, be32 info);
  xfrm6_proto_handler *next;
  int priority;
};

int xfrm6_rcv_spi(skbuff *skb, int nexthdr, be32 spi);
int xfrm6_rcv(skbuff *skb);
int xfrm6_input_addr(skbuff *skb, const xfrm_address *daddr, const xfrm_address *saddr, u8 proto);
int xfrm6_rcv_cb(skbuff *skb, u8 protocol, int err);
int xfrm6_prepare_output(xfrm_state *x, skbuff *skb);
int xfrm6_find_1stfragopt(xfrm_state *x, skbuff *skb, u8 **prevhdr);
int xfrm6_protocol_register(xfrm6_proto_handler *handler, unsigned char protocol);
int xfrm6_protocol_deregister(xfrm6_proto_handler *handler, unsigned char protocol);
int xfrm6_setup();
void xfrm6_teardown();

void xfrm6_flow_from_packet(skbuff *skb, void *fl, int reverse);
int xfrm6_bundle_fill(xfrm_dst *xdst, net_device *dev, const void *fl);
int xfrm6_state_sort(xfrm_state **dst, xfrm_state **src, int n);
int xfrm6_template_sort(xfrm_policy_template **dst, xfrm_policy_template **src, int n);
[[nodiscard]] int xfrm6_state_family_register();
void xfrm6_state_family_unregister();
[[nodiscard]] int xfrm6_input_family_register();
void xfrm6_input_family_unregister();
// Installs an IPv6 protocol record; replaceable so that tests can make it fail.
extern int (*xfrm6_add_protocol)(const ip6_proto_handler *prot, unsigned char protocol);
