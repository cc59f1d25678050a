// Received ESP, AH and IP compression go to the handlers transformation
// modules register, in priority order; a protocol is installed in IPv4
// while it has handlers. Also the receive entry points for the engine and
// ESP carried in UDP.
#include <veska/errno.h>
#include <veska/icmp.h>
#include <veska/ip.h>
#include <veska/mutex.h>
#include <veska/net_namespace.h>
#include <veska/printk.h>
#include <veska/protocol.h>
#include <veska/rcupdate.h>
#include <veska/skbuff.h>
#include <veska/string.h>
#include <veska/udp.h>
#include <veska/xfrm.h>

// Keeps a handler list for each of three IPsec protocols and offers received packets and errors to
// the handlers in turn until one takes them. The first handler registered installs the protocol in
// IPv4 through this pointer, and removing the last one uninstalls it. Writers of the lists
// serialise on a mutex, while the receive paths walk them under RCU. Packets arrive straight from
// IPv4, through xfrm4_rcv for the engine, or out of UDP after their encapsulation is stripped.
int (*xfrm4_add_protocol)(const net_protocol *prot, unsigned protocol) = inet_add_protocol;

namespace {

xfrm4_proto_handler *esp4_handlers, *ah4_handlers, *ipcomp4_handlers;
DEFINE_MUTEX(xfrm4_protocol_mutex);

// Returns null for a protocol without a list, so callers must test the result before they walk it.
xfrm4_proto_handler **proto_handlers(u8 protocol) {
  switch (protocol) {
    case IPPROTO_ESP_XFRM: return &esp4_handlers;
    case IPPROTO_AH_XFRM: return &ah4_handlers;
    case IPPROTO_COMP_XFRM: return &ipcomp4_handlers;
    default: return nullptr;
  }
}

// The acquire load pairs with the release stores of registration: a reader that sees a handler
// also sees its next pointer.
xfrm4_proto_handler *first_of(xfrm4_proto_handler **head) { return __atomic_load_n(head, __ATOMIC_ACQUIRE); }
xfrm4_proto_handler *next_of(xfrm4_proto_handler *h) { return __atomic_load_n(&h->next, __ATOMIC_ACQUIRE); }

// Consumes the packet after telling the sender, so callers may return its zero as "dealt with".
int xfrm4_unhandled_drop(skbuff *skb) {
  icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, be32{0});
  kfree_skb(skb);
  return 0;
}

int receive_through(xfrm4_proto_handler **head, skbuff *skb) {
  XFRM_SKB_CB(skb)->tunnel = nullptr;
  rcu_read_guard g;
  // -EINVAL is how a handler says the packet is not its own; any other result, errors included, is
  // final.
  for (xfrm4_proto_handler *h = first_of(head); h; h = next_of(h))
    if (int ret = h->handler(skb); ret != -EINVAL) return ret;
  return xfrm4_unhandled_drop(skb);
}

void error_through(xfrm4_proto_handler **head, skbuff *skb, u32 info) {
  rcu_read_guard g;
  // Here zero means handled and ends the walk, while a nonzero result passes the error to the next
  // handler.
  for (xfrm4_proto_handler *h = first_of(head); h; h = next_of(h))
    if (!h->err_handler(skb, info)) return;
}

int xfrm4_esp_receive(skbuff *skb) { return receive_through(&esp4_handlers, skb); }
int xfrm4_ah_receive(skbuff *skb) { return receive_through(&ah4_handlers, skb); }
int xfrm4_ipcomp_receive(skbuff *skb) { return receive_through(&ipcomp4_handlers, skb); }
void xfrm4_esp_error(skbuff *skb, u32 info) { error_through(&esp4_handlers, skb, info); }
void xfrm4_ah_error(skbuff *skb, u32 info) { error_through(&ah4_handlers, skb, info); }
void xfrm4_ipcomp_error(skbuff *skb, u32 info) { error_through(&ipcomp4_handlers, skb, info); }

const net_protocol esp4_protocol = {
    .early_demux = nullptr,
    .handler = xfrm4_esp_receive,
    .err_handler = xfrm4_esp_error,
    .flags = NET_PROTO_NO_POLICY | NET_PROTO_NETNS_OK,
};
const net_protocol ah4_protocol = {
    .early_demux = nullptr,
    .handler = xfrm4_ah_receive,
    .err_handler = xfrm4_ah_error,
    .flags = NET_PROTO_NO_POLICY | NET_PROTO_NETNS_OK,
};
const net_protocol ipcomp4_protocol = {
    .early_demux = nullptr,
    .handler = xfrm4_ipcomp_receive,
    .err_handler = xfrm4_ipcomp_error,
    .flags = NET_PROTO_NO_POLICY | NET_PROTO_NETNS_OK,
};

// Both callers have had the protocol accepted by proto_handlers, so the default case can only be
// IP compression.
const net_protocol *netproto(u8 protocol) {
  switch (protocol) {
    case IPPROTO_ESP_XFRM: return &esp4_protocol;
    case IPPROTO_AH_XFRM: return &ah4_protocol;
    default: return &ipcomp4_protocol;
  }
}

xfrm_input_family_ops xfrm4_input_afinfo = {.family = 2, .owner = nullptr, .callback = xfrm4_rcv_cb};

void set_rcv_cb(skbuff *skb) {
  xfrm_skb_cb *cb = XFRM_SKB_CB(skb);
  cb->rcv.family = 2;
  cb->rcv.daddroff = 16;  // the destination's offset in the IPv4 header
}

}  // namespace

// A callback returning zero or less ends the walk with that value; a positive one lets the next
// handler try. An unknown protocol yields 0.
int xfrm4_rcv_cb(skbuff *skb, u8 protocol, int err) {
  xfrm4_proto_handler **head = proto_handlers(protocol);
  if (!head) return 0;
  rcu_read_guard g;
  for (xfrm4_proto_handler *h = first_of(head); h; h = next_of(h))
    if (int ret = h->cb_handler(skb, err); ret <= 0) return ret;
  return 0;
}

int xfrm4_rcv(skbuff *skb) {
  XFRM_SKB_CB(skb)->tunnel = nullptr;
  set_rcv_cb(skb);
  return xfrm_input(skb, ip_hdr(skb)->protocol, be32{0}, 0);
}

int xfrm4_rcv_encap(skbuff *skb, int nexthdr, be32 spi, int encap_type) {
  XFRM_SKB_CB(skb)->tunnel = nullptr;
  set_rcv_cb(skb);
  xfrm4_proto_handler **head = proto_handlers((u8)nexthdr);
  // The list was chosen from the low eight bits alone: 306 would truncate to 50 and find the ESP
  // list, so values above 255 are turned away here.
  if (head && nexthdr <= 255) {
    rcu_read_guard g;
    for (xfrm4_proto_handler *h = first_of(head); h; h = next_of(h))
      if (int ret = h->input_handler(skb, nexthdr, spi, encap_type); ret != -EINVAL) return ret;
  }
  return xfrm4_unhandled_drop(skb);
}

// Returns 1 to leave the packet to the UDP socket and 0 once it is consumed. Data must point at
// the UDP header, because lengths and offsets count from there.
int xfrm4_esp_in_udp_receive(sock *sk, skbuff *skb) {
  u8 encap_type = udp_sk(sk)->encap_type;
  if (!encap_type) return 1;
  // The UDP header and the first eight payload bytes are all that is inspected; a shorter packet
  // is pulled only as far as it goes.
  unsigned len = skb->len < 16 ? skb->len : 16;
  if (!pskb_may_pull(skb, len)) return 1;
  const u8 *udpdata = skb->data + sizeof(udp_header);
  unsigned n = skb->len - (unsigned)sizeof(udp_header);
  unsigned strip;
  u32 w0 = 0, w1 = 0;
  if (n >= 4) memcpy(&w0, udpdata, 4);
  if (n >= 8) memcpy(&w1, udpdata + 4, 4);
  if (n == 1 && udpdata[0] == 0xff) {
    // A NAT keepalive.
    kfree_skb(skb);
    return 0;
  }
  if (encap_type == 1) {
    // Strips the 8-byte UDP header and eight zero bytes marking ESP, and asks for at least nine
    // bytes after that marker.
    if (n > 16 && w0 == 0 && w1 == 0) strip = 16;
    else return 1;
  } else {
    // The first word is the SPI here, which is not zero in real ESP, so a zero word tells key
    // exchange apart.
    if (n > 8 && w0 != 0) strip = 8;
    else return 1;  // key-exchange traffic for the socket
  }
  // The IP header is changed below, so data shared with a clone is copied first. The header
  // pointer is taken only afterwards because the copy moves it.
  if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
    kfree_skb(skb);
    return 0;
  }
  iphdr *iph = ip_hdr(skb);
  unsigned iphlen = ip_hdr_len(iph);
  // The length must match what remains: 1500 with 8 stripped becomes 1492.
  iph->tot_len = cpu_to_be16((u16)(be16_to_cpu(iph->tot_len) - strip));
  if (skb->len < iphlen + strip) {
    kfree_skb(skb);
    return 0;
  }
  // From here the packet looks as if ESP had followed the IP header directly.
  __skb_pull(skb, strip);
  skb_reset_transport_header(skb);
  // The packet is the engine's from here, whatever it answers.
  (void)xfrm4_rcv_encap(skb, IPPROTO_ESP_XFRM, be32{0}, encap_type);
  return 0;
}

// The list stays in descending priority without equals. With 10 and 5 present, 7 stops at 5 and is
// linked before it, while a second 5 gets -EEXIST and changes nothing.
int xfrm4_protocol_register(xfrm4_proto_handler *handler, unsigned char protocol) {
  xfrm4_proto_handler **head = proto_handlers(protocol);
  if (!head) return -EINVAL;
  bool add_netproto = false;
  {
    mutex_guard m(&xfrm4_protocol_mutex);
    if (!*head) add_netproto = true;
    xfrm4_proto_handler **pprev = head;
    for (xfrm4_proto_handler *t = *pprev; t; pprev = &t->next, t = *pprev) {
      if (t->priority < handler->priority) break;
      if (t->priority == handler->priority) return -EEXIST;
    }
    // The new handler's next is set before the handler is published, or a reader could run off the
    // list.
    handler->next = *pprev;
    __atomic_store_n(pprev, handler, __ATOMIC_RELEASE);
  }
  if (add_netproto && xfrm4_add_protocol(netproto(protocol), protocol)) {
    pr_err("%s: can't add protocol\n", "xfrm4_protocol_register");
    return -EAGAIN;
  }
  return 0;
}

int xfrm4_protocol_deregister(xfrm4_proto_handler *handler, unsigned char protocol) {
  xfrm4_proto_handler **head = proto_handlers(protocol);
  if (!head) return -EINVAL;
  int ret = -ENOENT;
  {
    mutex_guard m(&xfrm4_protocol_mutex);
    for (xfrm4_proto_handler **pprev = head; *pprev; pprev = &(*pprev)->next) {
      if (*pprev == handler) {
        // The removed handler keeps its next pointer, so a reader standing on it still reaches the
        // rest of the list.
        __atomic_store_n(pprev, handler->next, __ATOMIC_RELEASE);
        ret = 0;
        break;
      }
    }
    if (!ret && !*head && inet_del_protocol(netproto(protocol), protocol) < 0) {
      pr_err("%s: can't remove protocol\n", "xfrm4_protocol_deregister");
      ret = -EAGAIN;
    }
  }
  // Waits until no reader can still be on the handler, so the caller may free it after the return.
  // This sleeps, and is done after the mutex is released.
  synchronize_rcu();
  return ret;
}

void xfrm4_protocol_init() {
  if (xfrm_input_register_afinfo(&xfrm4_input_afinfo)) pr_err("IPsec: IPv4 input family not registered\n");
}
