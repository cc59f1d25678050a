// The flow dissector: walks a packet's headers and fills a chosen set of
// flow keys; the flow hashes of packet buffers are computed from them.
#pragma once
#include <veska/byteorder.h>
#include <veska/types.h>

struct skbuff;

// Key ids.
enum flow_dissector_key_id : u8 {
  FLOW_DISSECTOR_KEY_CONTROL,
  FLOW_DISSECTOR_KEY_BASIC,
  FLOW_DISSECTOR_KEY_IPV4_ADDRS,
  FLOW_DISSECTOR_KEY_IPV6_ADDRS,
  FLOW_DISSECTOR_KEY_PORTS,
  FLOW_DISSECTOR_KEY_ETH_ADDRS,
  FLOW_DISSECTOR_KEY_TIPC_ADDRS,
  FLOW_DISSECTOR_KEY_VLANID,
  FLOW_DISSECTOR_KEY_FLOW_LABEL,
  FLOW_DISSECTOR_KEY_GRE_KEYID,
  FLOW_DISSECTOR_KEY_MPLS_ENTROPY,
  FLOW_DISSECTOR_KEY_MAX,
};

// Address types of the control key.
constexpr u16 FLOW_DISSECTOR_KEY_IPV4_ADDRS_TYPE = 2, FLOW_DISSECTOR_KEY_IPV6_ADDRS_TYPE = 3,
              FLOW_DISSECTOR_KEY_TIPC_ADDRS_TYPE = 6;
// Control flags.
constexpr u32 FLOW_DIS_IS_FRAGMENT = 0x1, FLOW_DIS_FIRST_FRAG = 0x2, FLOW_DIS_ENCAPSULATION = 0x4;
// Dissection flags.
constexpr unsigned FLOW_DISSECTOR_F_PARSE_1ST_FRAG = 0x1, FLOW_DISSECTOR_F_STOP_AT_L3 = 0x2,
                   FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL = 0x4, FLOW_DISSECTOR_F_STOP_AT_ENCAP = 0x8;

struct flow_dissector_key_control {
  u16 thoff;
  u16 addr_type;
  u32 flags;
};
struct flow_dissector_key_basic {
  be16 n_proto;
  u8 ip_proto;
  u8 padding;
};
// VLAN id in the top 12 bits, flow label in the low 20.
struct flow_dissector_key_tags {
  u32 vlan_id : 12, flow_label : 20;
};
struct flow_dissector_key_keyid {
  be32 keyid;
};
struct flow_dissector_key_ports {
  union {
    be32 ports;
    struct {
      be16 src;
      be16 dst;
    };
  };
};
struct flow_dissector_key_ipv4_addrs {
  be32 src;
  be32 dst;
};
struct flow_dissector_key_ipv6_addrs {
  u8 src[16];
  u8 dst[16];
};
struct flow_dissector_key_tipc_addrs {
  be32 srcnode;
};
struct flow_dissector_key_addrs {
  union {
    flow_dissector_key_ipv4_addrs v4addrs;
    flow_dissector_key_ipv6_addrs v6addrs;
    flow_dissector_key_tipc_addrs tipcaddrs;
  };
};
struct flow_dissector_key_eth_addrs {
  u8 dst[6];
  u8 src[6];
};

struct flow_dissector_key {
  flow_dissector_key_id key_id;
  unsigned offset;  // in the target structure
};

struct flow_dissector {
  u32 used_keys;
  u16 offset[FLOW_DISSECTOR_KEY_MAX];
};

struct flow_keys {
  flow_dissector_key_control control;
  flow_dissector_key_basic basic;
  flow_dissector_key_tags tags;
  flow_dissector_key_keyid keyid;
  flow_dissector_key_ports ports;
  flow_dissector_key_addrs addrs;
};
static_assert(sizeof(flow_keys) == 56);
static_assert(__builtin_offsetof(flow_keys, addrs) - __builtin_offsetof(flow_keys, basic) == 16);

struct flow_keys_digest {
  u8 data[16];
};

// The keys of flow_keys and where they lie: flow_keys_dissector's table.
constexpr unsigned FLOW_KEYS_DISSECTOR_KEY_COUNT = 9;
extern const flow_dissector_key flow_keys_dissector_keys[FLOW_KEYS_DISSECTOR_KEY_COUNT];
extern flow_dissector flow_keys_dissector;
extern flow_dissector flow_keys_dissector_symmetric;
extern flow_dissector flow_keys_buf_dissector;

void skb_flow_dissector_init(flow_dissector *fd, const flow_dissector_key *key, unsigned key_count);
bool __skb_flow_dissect(const skbuff *skb, flow_dissector *fd, void *target, const void *data, be16 proto,
                        int nhoff, int hlen, unsigned flags);
be32 __skb_flow_get_ports(const skbuff *skb, int thoff, u8 ip_proto, const void *data, int hlen);
void __skb_get_hash(skbuff *skb);
u32 skb_get_hash_perturb(const skbuff *skb, u32 perturb);
u32 __skb_get_hash_symmetric(const skbuff *skb);
u32 flow_hash_from_keys(flow_keys *keys);
struct flow4;
// The flow hash of an IPv4 route key (addresses, ports or GRE key,
// protocol), filling keys; the skb form also stores it as a software hash.
u32 __get_hash_from_flowi4(const flow4 *fl4, flow_keys *keys);
u32 __skb_get_hash_flowi4(skbuff *skb, const flow4 *fl4);
struct flow6;
// The same for an IPv6 route key, whose flow label also counts.
u32 __get_hash_from_flowi6(const flow6 *fl6, flow_keys *keys);
u32 __skb_get_hash_flowi6(skbuff *skb, const flow6 *fl6);
u32 flow_get_u32_src(const flow_keys *keys);
u32 flow_get_u32_dst(const flow_keys *keys);
void make_flow_keys_digest(flow_keys_digest *digest, const flow_keys *keys);
u32 skb_payload_offset(const skbuff *skb);
bool skb_flow_dissect_flow_keys(const skbuff *skb, flow_keys *keys, unsigned flags);
