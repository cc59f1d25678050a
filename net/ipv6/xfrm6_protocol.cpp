// Received ESP, AH and IP compression over IPv6 go to the handlers
// transformation modules register, in priority order; a protocol is
// installed in IPv6 while it has handlers. Also the receive entry points
// and the address-bound input extension headers use.
#include <veska/errno.h>
#include <veska/ipv6.h>
#include <veska/mutex.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/skbuff.h>
#include <veska/spinlock.h>
#include <veska/xfrm.h>
#include <veska/xfrm6.h>

int (*xfrm6_add_protocol)(const ip6_proto_handler *prot, unsigned char protocol) = inet6_add_protocol;

namespace {

xfrm6_proto_handler *esp6_handlers, *ah6_handlers, *ipcomp6_handlers;
DEFINE_MUTEX(xfrm6_protocol_mutex);
constexpr u8 ICMPV6_DEST_UNREACH_X = 1, ICMPV6_PORT_UNREACH_X = 4;

xfrm6_proto_handler **proto_handlers(u8 protocol) {
  switch (protocol) {
    case IPPROTO_ESP_XFRM: return &esp6_handlers;
    case IPPROTO_AH_XFRM: return &ah6_handlers;
    case IPPROTO_COMP_XFRM: return &ipcomp6_handlers;
    default: return nullptr;
  }
}

xfrm6_proto_handler *first_of(xfrm6_proto_handler **head) { return __atomic_load_n(head, __ATOMIC_ACQUIRE); }
xfrm6_proto_handler *next_of(xfrm6_proto_handler *h) { return __atomic_load_n(&h->next, __ATOMIC_ACQUIRE); }

int receive_through(xfrm6_proto_handler **head, skbuff *skb) {
  XFRM_SKB_CB(skb)->tunnel = nullptr;
  {
    rcu_read_guard g;
    for (xfrm6_proto_handler *h = first_of(head); h; h = next_of(h))
      if (int ret = h->handler(skb); ret != -EINVAL) return ret;
  }
  icmpv6_send(skb, ICMPV6_DEST_UNREACH_X, ICMPV6_PORT_UNREACH_X, 0);
  kfree_skb(skb);
  return 0;
}

void error_through(xfrm6_proto_handler **head, skbuff *skb, ip6_skb_cb *opt, u8 type, u8 code, int offset,
                   be32 info) {
  rcu_read_guard g;
  for (xfrm6_proto_handler *h = first_of(head); h; h = next_of(h))
    if (!h->err_handler(skb, opt, type, code, offset, info)) return;
}

int xfrm6_esp_receive(skbuff *skb) { return receive_through(&esp6_handlers, skb); }
int xfrm6_ah_receive(skbuff *skb) { return receive_through(&ah6_handlers, skb); }
int xfrm6_ipcomp_receive(skbuff *skb) { return receive_through(&ipcomp6_handlers, skb); }
void xfrm6_esp_error(skbuff *skb, ip6_skb_cb *o, u8 t, u8 c, int off, be32 i) {
  error_through(&esp6_handlers, skb, o, t, c, off, i);
}
void xfrm6_ah_error(skbuff *skb, ip6_skb_cb *o, u8 t, u8 c, int off, be32 i) {
  error_through(&ah6_handlers, skb, o, t, c, off, i);
}
void xfrm6_ipcomp_error(skbuff *skb, ip6_skb_cb *o, u8 t, u8 c, int off, be32 i) {
  error_through(&ipcomp6_handlers, skb, o, t, c, off, i);
}

const ip6_proto_handler esp6_protocol = {nullptr, xfrm6_esp_receive, xfrm6_esp_error, INET6_PROTO_NOPOLICY};
const ip6_proto_handler ah6_protocol = {nullptr, xfrm6_ah_receive, xfrm6_ah_error, INET6_PROTO_NOPOLICY};
const ip6_proto_handler ipcomp6_protocol = {nullptr, xfrm6_ipcomp_receive, xfrm6_ipcomp_error,
                                            INET6_PROTO_NOPOLICY};

const ip6_proto_handler *netproto(u8 protocol) {
  switch (protocol) {
    case IPPROTO_ESP_XFRM: return &esp6_protocol;
    case IPPROTO_AH_XFRM: return &ah6_protocol;
    default: return &ipcomp6_protocol;
  }
}

xfrm_input_family_ops xfrm6_input_afinfo = {.family = AF_INET6, .owner = nullptr, .callback = xfrm6_rcv_cb};

}  // namespace

int xfrm6_rcv_cb(skbuff *skb, u8 protocol, int err) {
  xfrm6_proto_handler **head = proto_handlers(protocol);
  if (!head) return 0;
  rcu_read_guard g;
  for (xfrm6_proto_handler *h = first_of(head); h; h = next_of(h))
    if (int ret = h->cb_handler(skb, err); ret <= 0) return ret;
  return 0;
}

int xfrm6_rcv_spi(skbuff *skb, int nexthdr, be32 spi) {
  xfrm_skb_cb *cb = XFRM_SKB_CB(skb);
  cb->rcv.family = AF_INET6;
  cb->rcv.daddroff = 24;  // the destination's offset in the IPv6 header
  return xfrm_input(skb, nexthdr, spi, 0);
}

int xfrm6_rcv(skbuff *skb) { return xfrm6_rcv_spi(skb, skb_network_header(skb)[IP6CB(skb)->nhoff], be32{0}); }

int xfrm6_input_addr(skbuff *skb, const xfrm_address *daddr, const xfrm_address *saddr, u8 proto) {
  net_namespace *net = dev_net(skb->dev);
  if (!xfrm_secpath_private(skb)) return -1;
  secpath *sp = skb_secpath(skb);
  if (sp->len == XFRM_MAX_DEPTH - 1) return -1;
  static const xfrm_address any = {};
  const xfrm_address *tries[3][2] = {{daddr, saddr}, {daddr, &any}, {&any, &any}};
  xfrm_state *x = nullptr;
  for (int i = 0; i < 3; i++) {
    x = xfrm_state_lookup_byaddr(net, skb->mark, tries[i][0], tries[i][1], proto, AF_INET6);
    if (!x) continue;
    bool ok;
    {
      spin_lock(&x->lock);
      ok = (i == 0 || (x->props.flags & XFRM_STATE_WILDRECV)) && x->km.state == XFRM_STATE_VALID &&
           !xfrm_state_check_expire(x);
      spin_unlock(&x->lock);
    }
    if (ok && x->type && x->type->input && x->type->input(x, skb) > 0) break;
    xfrm_state_put(x);
    x = nullptr;
  }
  if (!x) return -1;
  sp->xvec[sp->len++] = x;
  spin_lock(&x->lock);
  x->curlft.bytes += skb->len;
  x->curlft.packets++;
  spin_unlock(&x->lock);
  return 1;
}

int xfrm6_protocol_register(xfrm6_proto_handler *handler, unsigned char protocol) {
  xfrm6_proto_handler **head = proto_handlers(protocol);
  if (!head) return -EINVAL;
  bool add_netproto = false;
  {
    mutex_guard m(&xfrm6_protocol_mutex);
    if (!*head) add_netproto = true;
    xfrm6_proto_handler **pprev = head;
    for (xfrm6_proto_handler *t = *pprev; t; pprev = &t->next, t = *pprev) {
      if (t->priority < handler->priority) break;
      if (t->priority == handler->priority) return -EEXIST;
    }
    handler->next = *pprev;
    __atomic_store_n(pprev, handler, __ATOMIC_RELEASE);
  }
  if (add_netproto && xfrm6_add_protocol(netproto(protocol), protocol)) {
    pr_err("%s: can't add protocol\n", "xfrm6_protocol_register");
    return -EAGAIN;
  }
  return 0;
}

int xfrm6_protocol_deregister(xfrm6_proto_handler *handler, unsigned char protocol) {
  xfrm6_proto_handler **head = proto_handlers(protocol);
  if (!head) return -EINVAL;
  int ret = -ENOENT;
  {
    mutex_guard m(&xfrm6_protocol_mutex);
    for (xfrm6_proto_handler **pprev = head; *pprev; pprev = &(*pprev)->next) {
      if (*pprev == handler) {
        __atomic_store_n(pprev, handler->next, __ATOMIC_RELEASE);
        ret = 0;
        break;
      }
    }
    if (!ret && !*head && inet6_del_protocol(netproto(protocol), protocol) < 0) {
      pr_err("%s: can't remove protocol\n", "xfrm6_protocol_deregister");
      ret = -EAGAIN;
    }
  }
  synchronize_rcu();
  return ret;
}

int xfrm6_input_family_register() { return xfrm_input_register_afinfo(&xfrm6_input_afinfo); }
void xfrm6_input_family_unregister() { (void)xfrm_input_unregister_afinfo(&xfrm6_input_afinfo); }
