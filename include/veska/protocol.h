// The handlers of IP protocol numbers: receive (and error) handlers of the
// transports, and their segmentation and receive-coalescing callbacks. Both
// tables have 256 slots indexed by the header's protocol field, are read
// without locks under RCU and written by one compare-and-exchange per slot.
#pragma once
#include <veska/ip.h>
#include <veska/netdevice.h>
#include <veska/types.h>

struct net_protocol {
  void (*early_demux)(skbuff *skb);
  // 0 or more: consumed; -P: deliver the packet again as protocol P.
  int (*handler)(skbuff *skb);
  // An ICMP error about a packet of this protocol; `info` is in network order.
  void (*err_handler)(skbuff *skb, u32 info);
  u32 flags;  // NET_PROTO_*
};
// Exempt from the inbound IPsec policy check; namespace-aware (required to
// register); strict validation of ICMP errors' quoted headers.
constexpr u32 NET_PROTO_NO_POLICY = 0x80000000u, NET_PROTO_NETNS_OK = 0x40000000u, NET_PROTO_ICMP_STRICT = 0x20000000u;

struct net_offload {
  skbuff *(*gso_segment)(skbuff *skb, netdev_features_t features);
  skbuff **(*gro_receive)(skbuff **head, skbuff *skb);
  int (*gro_complete)(skbuff *skb, int nhoff);
  u32 flags;
};

extern const net_protocol *inet_protocol_handlers[MAX_INET_PROTOS];
extern const net_offload *inet_offloads[MAX_INET_PROTOS];

static inline const net_protocol *inet_protocol_get(u8 protocol) {
  return __atomic_load_n(&inet_protocol_handlers[protocol], __ATOMIC_ACQUIRE);
}
static inline const net_offload *inet_offload_get(u8 protocol) {
  return __atomic_load_n(&inet_offloads[protocol], __ATOMIC_ACQUIRE);
}

// 0 when installed, -1 when the slot is taken, -EINVAL when the record is
// not namespace-aware. Only the low 8 bits of the number count.
[[nodiscard]] int inet_add_protocol(const net_protocol *prot, unsigned protocol);
// 0 when the slot held `prot` (now cleared), -1 otherwise; returns only
// after running readers are done either way.
int inet_del_protocol(const net_protocol *prot, unsigned protocol);
[[nodiscard]] int inet_add_offload(const net_offload *prot, unsigned protocol);
int inet_del_offload(const net_offload *prot, unsigned protocol);
