// The flow dissector and the flow hashes built on it. Headers are read in
// place while they lie within the header length, else copied out of the
// buffer, so the common case copies nothing.
#include <veska/bug.h>
#include <veska/flow_dissector.h>
#include <veska/flow_hash.h>
#include <veska/ip.h>
#include <veska/ipv6.h>
#include <veska/route.h>
#include <veska/init.h>
#include <veska/jhash.h>
#include <veska/flow6.h>
#include <veska/kernel.h>
#include <veska/once.h>
#include <veska/random.h>
#include <veska/rhashtable.h>
#include <veska/skbuff.h>
#include <veska/string.h>

flow_dissector flow_keys_dissector;
flow_dissector flow_keys_dissector_symmetric;
flow_dissector flow_keys_buf_dissector;

void skb_flow_dissector_init(flow_dissector *fd, const flow_dissector_key *key, unsigned key_count) {
  memset(fd, 0, sizeof(*fd));
  for (unsigned i = 0; i < key_count; i++, key++) {
    // Offsets are 16 bits; a key listed twice is a bug in the table.
    BUG_ON(key->offset > 0xffff);
    BUG_ON(fd->used_keys & (1u << key->key_id));
    fd->used_keys |= 1u << key->key_id;
    fd->offset[key->key_id] = (u16)key->offset;
  }
  // Every walk reports its end and protocol through these two.
  BUG_ON(!(fd->used_keys & (1u << FLOW_DISSECTOR_KEY_CONTROL)));
  BUG_ON(!(fd->used_keys & (1u << FLOW_DISSECTOR_KEY_BASIC)));
}

namespace {

inline bool uses_key(const flow_dissector *fd, flow_dissector_key_id id) { return fd->used_keys & (1u << id); }
inline void *key_target(const flow_dissector *fd, flow_dissector_key_id id, void *target) {
  return (u8 *)target + fd->offset[id];
}

// Header fields at any alignment, in the packet's own (network) order:
// the processor's unaligned-load pair instead of a call per field.
struct [[gnu::packed]] raw16 {
  u16 v;
};
struct [[gnu::packed]] raw32 {
  u32 v;
};
inline be16 load_be16(const u8 *p) { return be16{((const raw16 *)p)->v}; }
inline be32 load_be32(const u8 *p) { return be32{((const raw32 *)p)->v}; }
inline void copy16(u8 *dst, const u8 *src) {
  for (int i = 0; i < 16; i += 4) ((raw32 *)(dst + i))->v = ((const raw32 *)(src + i))->v;
}

inline void keys_zero(flow_keys *k) {
  u32 *w = (u32 *)k;
#pragma clang loop unroll(full)
  for (size_t i = 0; i < sizeof(*k) / 4; i++) w[i] = 0;
}

// The header at offset: in place, else copied into buf; null when unreadable.
const u8 *header_at(const skbuff *skb, int offset, int len, const void *data, int hlen, void *buf) {
  if (offset >= 0 && hlen - offset >= len) return (const u8 *)data + offset;
  if (!skb || skb_copy_bits(skb, offset, buf, len) < 0) return nullptr;
  return (const u8 *)buf;
}

}  // namespace

be32 __skb_flow_get_ports(const skbuff *skb, int thoff, u8 ip_proto, const void *data, int hlen) {
  int poff;
  switch (ip_proto) {
    case IPPROTO_TCP:
    case IPPROTO_UDP:
    case IPPROTO_DCCP:
    case IPPROTO_ESP:
    case IPPROTO_SCTP:
    case IPPROTO_UDPLITE:
      poff = 0;
      break;
    case IPPROTO_AH:
      poff = 4;
      break;
    default:
      return be32{0};
  }
  if (!data) {
    data = skb->data;
    hlen = (int)skb_headlen(skb);
  }
  u8 buf[4];
  const u8 *p = header_at(skb, thoff + poff, 4, data, hlen, buf);
  be32 ports{0};
  if (p) ports = load_be32(p);
  return ports;
}

namespace {

// The walk reads which keys a dissector fills and where through these two
// forms: any dissector's table, or the flow hash's keys as constants, with
// which the walk is built again without the table's look-ups.
struct table_keys {
  const flow_dissector *fd;
  bool uses(flow_dissector_key_id id) const { return uses_key(fd, id); }
  void *at(flow_dissector_key_id id, void *target) const { return key_target(fd, id, target); }
};

struct flow_keys_layout {
  static constexpr u32 used = 1u << FLOW_DISSECTOR_KEY_CONTROL | 1u << FLOW_DISSECTOR_KEY_BASIC |
                              1u << FLOW_DISSECTOR_KEY_IPV4_ADDRS | 1u << FLOW_DISSECTOR_KEY_IPV6_ADDRS |
                              1u << FLOW_DISSECTOR_KEY_TIPC_ADDRS | 1u << FLOW_DISSECTOR_KEY_PORTS |
                              1u << FLOW_DISSECTOR_KEY_VLANID | 1u << FLOW_DISSECTOR_KEY_FLOW_LABEL |
                              1u << FLOW_DISSECTOR_KEY_GRE_KEYID;
  static constexpr bool uses(flow_dissector_key_id id) { return used & (1u << id); }
  static void *at(flow_dissector_key_id id, void *target) {
    flow_keys *k = (flow_keys *)target;
    switch (id) {
      case FLOW_DISSECTOR_KEY_CONTROL:
        return &k->control;
      case FLOW_DISSECTOR_KEY_BASIC:
        return &k->basic;
      case FLOW_DISSECTOR_KEY_IPV4_ADDRS:
      case FLOW_DISSECTOR_KEY_IPV6_ADDRS:
      case FLOW_DISSECTOR_KEY_TIPC_ADDRS:
        return &k->addrs;
      case FLOW_DISSECTOR_KEY_PORTS:
        return &k->ports;
      case FLOW_DISSECTOR_KEY_VLANID:
      case FLOW_DISSECTOR_KEY_FLOW_LABEL:
        return &k->tags;
      case FLOW_DISSECTOR_KEY_GRE_KEYID:
        return &k->keyid;
      default:
        return nullptr;  // not a key of flow_keys: uses() is false for it
    }
  }
};

template <typename Keys>
__always_inline bool flow_dissect(const skbuff *skb, const Keys &fd, void *target, const void *data, be16 proto,
                                  int nhoff, int hlen, unsigned flags) {
  if (!data) {
    data = skb->data;
    proto = skb->protocol;
    nhoff = skb_network_offset(skb);
    hlen = (int)skb_headlen(skb);
  }
  auto *control = (flow_dissector_key_control *)fd.at(FLOW_DISSECTOR_KEY_CONTROL, target);
  auto *basic = (flow_dissector_key_basic *)fd.at(FLOW_DISSECTOR_KEY_BASIC, target);
  if (fd.uses(FLOW_DISSECTOR_KEY_ETH_ADDRS)) {
    if (!skb) return false;
    memcpy(fd.at(FLOW_DISSECTOR_KEY_ETH_ADDRS, target), skb_mac_header(skb), 12);
  }
  u8 ip_proto = 0;
  bool ret = false;
  u8 buf[40];
  const u8 *h;

again:
  switch (be16_to_cpu(proto)) {
    case ETH_P_IP: {
      h = header_at(skb, nhoff, 20, data, hlen, buf);
      if (!h || (h[0] & 0xf) < 5) goto out_bad;
      nhoff += (h[0] & 0xf) * 4;
      ip_proto = h[9];
      if (!fd.uses(FLOW_DISSECTOR_KEY_IPV4_ADDRS)) break;
      {
        auto *a = (flow_dissector_key_ipv4_addrs *)fd.at(FLOW_DISSECTOR_KEY_IPV4_ADDRS, target);
        a->src = load_be32(h + 12);
        a->dst = load_be32(h + 16);
        control->addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS_TYPE;
      }
      {
        u16 frag = get_unaligned_be16(h + 6);
        if (frag & 0x3fff) {
          control->flags |= FLOW_DIS_IS_FRAGMENT;
          if (frag & 0x1fff) goto out_good;
          control->flags |= FLOW_DIS_FIRST_FRAG;
          if (!(flags & FLOW_DISSECTOR_F_PARSE_1ST_FRAG)) goto out_good;
        }
      }
      if (flags & FLOW_DISSECTOR_F_STOP_AT_L3) goto out_good;
      break;
    }
    case ETH_P_IPV6: {
      h = header_at(skb, nhoff, 40, data, hlen, buf);
      if (!h) goto out_bad;
      ip_proto = h[6];
      nhoff += 40;
      if (fd.uses(FLOW_DISSECTOR_KEY_IPV6_ADDRS)) {
        auto *a = (flow_dissector_key_ipv6_addrs *)fd.at(FLOW_DISSECTOR_KEY_IPV6_ADDRS, target);
        copy16(a->src, h + 8);
        copy16(a->dst, h + 24);
        control->addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS_TYPE;
      }
      u32 label = get_unaligned_be32(h) & 0xfffff;
      if ((fd.uses(FLOW_DISSECTOR_KEY_FLOW_LABEL) || (flags & FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL)) && label) {
        if (fd.uses(FLOW_DISSECTOR_KEY_FLOW_LABEL))
          ((flow_dissector_key_tags *)fd.at(FLOW_DISSECTOR_KEY_FLOW_LABEL, target))->flow_label = label;
        if (flags & FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL) goto out_good;
      }
      if (flags & FLOW_DISSECTOR_F_STOP_AT_L3) goto out_good;
      break;
    }
    case ETH_P_8021Q:
    case ETH_P_8021AD: {
      h = header_at(skb, nhoff, 4, data, hlen, buf);
      if (!h) goto out_bad;
      if (fd.uses(FLOW_DISSECTOR_KEY_VLANID))
        ((flow_dissector_key_tags *)fd.at(FLOW_DISSECTOR_KEY_VLANID, target))->vlan_id =
            skb ? skb->vlan_tci & VLAN_VID_MASK : 0;
      proto = load_be16(h + 2);
      nhoff += 4;
      goto again;
    }
    case ETH_P_PPP_SES: {
      h = header_at(skb, nhoff, 8, data, hlen, buf);
      if (!h) goto out_bad;
      nhoff += 8;
      u16 ppp = get_unaligned_be16(h + 6);
      if (ppp == 0x21) proto = cpu_to_be16(ETH_P_IP);
      else if (ppp == 0x57) proto = cpu_to_be16(ETH_P_IPV6);
      else goto out_bad;
      goto again;
    }
    case ETH_P_TIPC: {
      h = header_at(skb, nhoff, 16, data, hlen, buf);
      if (!h) goto out_bad;
      if (fd.uses(FLOW_DISSECTOR_KEY_TIPC_ADDRS)) {
        auto *a = (flow_dissector_key_tipc_addrs *)fd.at(FLOW_DISSECTOR_KEY_TIPC_ADDRS, target);
        a->srcnode = load_be32(h + 12);
        control->addr_type = FLOW_DISSECTOR_KEY_TIPC_ADDRS_TYPE;
      }
      goto out_good;
    }
    case ETH_P_MPLS_UC:
    case ETH_P_MPLS_MC:
    mpls:
      h = header_at(skb, nhoff, 8, data, hlen, buf);
      if (!h) goto out_bad;
      // The entropy-label indicator (label 7) is followed by the entropy label.
      if ((get_unaligned_be32(h) >> 12) == 7 && fd.uses(FLOW_DISSECTOR_KEY_MPLS_ENTROPY)) {
        be32 v = cpu_to_be32(get_unaligned_be32(h + 4) & 0xfffff000u);
        memcpy(fd.at(FLOW_DISSECTOR_KEY_MPLS_ENTROPY, target), &v, 4);
      }
      goto out_good;
    default:
      goto out_bad;
  }

ip_proto_again:
  switch (ip_proto) {
    case IPPROTO_GRE: {
      h = header_at(skb, nhoff, 4, data, hlen, buf);
      if (!h) goto out_bad;
      u16 gflags = get_unaligned_be16(h);
      // Other versions and source routing are not decoded.
      if (gflags & (0x0007 | 0x4000)) break;
      proto = load_be16(h + 2);
      nhoff += 4;
      if (gflags & 0x8000) nhoff += 4;
      if (gflags & 0x2000) {
        const u8 *k = header_at(skb, nhoff, 4, data, hlen, buf);
        if (!k) goto out_bad;
        if (fd.uses(FLOW_DISSECTOR_KEY_GRE_KEYID))
          ((flow_dissector_key_keyid *)fd.at(FLOW_DISSECTOR_KEY_GRE_KEYID, target))->keyid = load_be32(k);
        nhoff += 4;
      }
      if (gflags & 0x1000) nhoff += 4;
      if (proto == cpu_to_be16(ETH_P_TEB)) {
        const u8 *eth = header_at(skb, nhoff, 14, data, hlen, buf);
        if (!eth) goto out_bad;
        proto = load_be16(eth + 12);
        nhoff += 14;
        // The inner frame is read by copying from here on.
        hlen = nhoff;
      }
      control->flags |= FLOW_DIS_ENCAPSULATION;
      if (flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP) goto out_good;
      goto again;
    }
    case NEXTHDR_HOP:
    case NEXTHDR_ROUTING:
    case NEXTHDR_DEST: {
      if (proto != cpu_to_be16(ETH_P_IPV6)) break;
      h = header_at(skb, nhoff, 2, data, hlen, buf);
      if (!h) goto out_bad;
      ip_proto = h[0];
      nhoff += (h[1] + 1) * 8;
      goto ip_proto_again;
    }
    case NEXTHDR_FRAGMENT: {
      if (proto != cpu_to_be16(ETH_P_IPV6)) break;
      h = header_at(skb, nhoff, 8, data, hlen, buf);
      if (!h) goto out_bad;
      control->flags |= FLOW_DIS_IS_FRAGMENT;
      nhoff += 8;
      if (get_unaligned_be16(h + 2) & 0xfff8) goto out_good;
      control->flags |= FLOW_DIS_FIRST_FRAG;
      if (flags & FLOW_DISSECTOR_F_PARSE_1ST_FRAG) {
        ip_proto = h[0];
        goto ip_proto_again;
      }
      goto out_good;
    }
    case IPPROTO_IPIP:
      proto = cpu_to_be16(ETH_P_IP);
      control->flags |= FLOW_DIS_ENCAPSULATION;
      if (flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP) goto out_good;
      goto again;
    case IPPROTO_IPV6:
      proto = cpu_to_be16(ETH_P_IPV6);
      control->flags |= FLOW_DIS_ENCAPSULATION;
      if (flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP) goto out_good;
      goto again;
    case IPPROTO_MPLS:
      proto = cpu_to_be16(ETH_P_MPLS_UC);
      goto mpls;
    default:
      break;
  }
  if (fd.uses(FLOW_DISSECTOR_KEY_PORTS))
    ((flow_dissector_key_ports *)fd.at(FLOW_DISSECTOR_KEY_PORTS, target))->ports =
        __skb_flow_get_ports(skb, nhoff, ip_proto, data, hlen);

out_good:
  ret = true;
  control->thoff = (u16)nhoff;
  goto out;
out_bad:
  ret = false;
  control->thoff = (u16)min(nhoff, skb ? (int)skb->len : hlen);
out:
  basic->n_proto = proto;
  basic->ip_proto = ip_proto;
  return ret;
}

noinline bool flow_keys_dissect_walk(const skbuff *skb, flow_keys *keys, const void *data, be16 proto, int nhoff,
                                    int hlen, unsigned flags) {
  return flow_dissect(skb, flow_keys_layout{}, keys, data, proto, nhoff, hlen, flags);
}

// The short way, where the flags let the walk go past the network header.
__always_inline bool flow_short_way(const skbuff *skb, unsigned flags, const u8 **nh, int *thoff) {
  return !(flags & FLOW_DISSECTOR_F_STOP_AT_L3) && flow_short_way_v4(skb, nh, thoff);
}

// The keys the walk would write for the short way's packet.
__always_inline void flow_short_way_keys(const skbuff *skb, flow_keys *keys, const u8 *h, int thoff) {
  keys->control.thoff = (u16)thoff;
  keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS_TYPE;
  keys->basic.n_proto = skb->protocol;
  keys->basic.ip_proto = h[9];
  keys->addrs.v4addrs.src = load_be32(h + 12);
  keys->addrs.v4addrs.dst = load_be32(h + 16);
  keys->ports.ports = load_be32(skb->data + thoff);
}

// Into keys the caller has cleared; a caller's own data takes the walk.
__always_inline bool flow_keys_dissect(const skbuff *skb, flow_keys *keys, const void *data, be16 proto, int nhoff,
                                       int hlen, unsigned flags) {
  const u8 *h;
  int thoff;
  if (!data && flow_short_way(skb, flags, &h, &thoff)) {
    flow_short_way_keys(skb, keys, h, thoff);
    return true;
  }
  return flow_keys_dissect_walk(skb, keys, data, proto, nhoff, hlen, flags);
}

// For a hash of the keys alone: the short way writes just the words the
// hash reads (an IPv4 key's: up to its addresses), each once; the walk's
// keys are cleared first.
__always_inline void flow_keys_for_hash(const skbuff *skb, flow_keys *keys, unsigned flags) {
  const u8 *h;
  int thoff;
  if (flow_short_way(skb, flags, &h, &thoff)) {
    keys->control.flags = 0;
    keys->basic.padding = 0;
    keys->tags = {};
    keys->keyid.keyid = be32{0};
    flow_short_way_keys(skb, keys, h, thoff);
    return;
  }
  keys_zero(keys);
  (void)flow_keys_dissect_walk(skb, keys, nullptr, be16{0}, 0, 0, flags);
}

}  // namespace

bool __skb_flow_dissect(const skbuff *skb, flow_dissector *fd, void *target, const void *data, be16 proto,
                        int nhoff, int hlen, unsigned flags) {
  // The flow hash's own dissector takes the walk built for its keys.
  if (fd == &flow_keys_dissector) return flow_keys_dissect(skb, (flow_keys *)target, data, proto, nhoff, hlen, flags);
  return flow_dissect(skb, table_keys{fd}, target, data, proto, nhoff, hlen, flags);
}

bool skb_flow_dissect_flow_keys(const skbuff *skb, flow_keys *keys, unsigned flags) {
  keys_zero(keys);
  return __skb_flow_dissect(skb, &flow_keys_dissector, keys, nullptr, be16{0}, 0, 0, flags);
}

const flow_dissector_key flow_keys_dissector_keys[FLOW_KEYS_DISSECTOR_KEY_COUNT] = {
    {FLOW_DISSECTOR_KEY_CONTROL, __builtin_offsetof(flow_keys, control)},
    {FLOW_DISSECTOR_KEY_BASIC, __builtin_offsetof(flow_keys, basic)},
    {FLOW_DISSECTOR_KEY_IPV4_ADDRS, __builtin_offsetof(flow_keys, addrs)},
    {FLOW_DISSECTOR_KEY_IPV6_ADDRS, __builtin_offsetof(flow_keys, addrs)},
    {FLOW_DISSECTOR_KEY_TIPC_ADDRS, __builtin_offsetof(flow_keys, addrs)},
    {FLOW_DISSECTOR_KEY_PORTS, __builtin_offsetof(flow_keys, ports)},
    {FLOW_DISSECTOR_KEY_VLANID, __builtin_offsetof(flow_keys, tags)},
    {FLOW_DISSECTOR_KEY_FLOW_LABEL, __builtin_offsetof(flow_keys, tags)},
    {FLOW_DISSECTOR_KEY_GRE_KEYID, __builtin_offsetof(flow_keys, keyid)},
};

// ---------------------------------------------------------------------------
// Hashes.

namespace {

u32 hashrnd;

void flow_hash_secret_init() {
  DO_ONCE(get_random_bytes, &hashrnd, (int)sizeof(hashrnd));
}

// Words from the basic key to the end of the used part of the addresses.
u32 flow_keys_hash_words(const flow_keys *keys) {
  u32 words = 4;
  switch (keys->control.addr_type) {
    case FLOW_DISSECTOR_KEY_IPV4_ADDRS_TYPE:
      words += 2;
      break;
    case FLOW_DISSECTOR_KEY_IPV6_ADDRS_TYPE:
      words += 8;
      break;
    case FLOW_DISSECTOR_KEY_TIPC_ADDRS_TYPE:
      words += 1;
      break;
  }
  return words;
}

template <typename T> void swap_vals(T &a, T &b) {
  T t = a;
  a = b;
  b = t;
}

// Both directions of a flow hash alike.
inline void flow_keys_consistentify_v4(flow_keys *keys) {
  s32 diff = (s32)(be32_to_cpu(keys->addrs.v4addrs.dst) - be32_to_cpu(keys->addrs.v4addrs.src));
  if (diff < 0 || (diff == 0 && be16_to_cpu(keys->ports.dst) < be16_to_cpu(keys->ports.src))) {
    swap_vals(keys->addrs.v4addrs.src, keys->addrs.v4addrs.dst);
    swap_vals(keys->ports.src, keys->ports.dst);
  }
}

void flow_keys_consistentify(flow_keys *keys) {
  switch (keys->control.addr_type) {
    case FLOW_DISSECTOR_KEY_IPV4_ADDRS_TYPE:
      flow_keys_consistentify_v4(keys);
      break;
    case FLOW_DISSECTOR_KEY_IPV6_ADDRS_TYPE: {
      int diff = memcmp(keys->addrs.v6addrs.dst, keys->addrs.v6addrs.src, 16);
      if (diff < 0 || (diff == 0 && be16_to_cpu(keys->ports.dst) < be16_to_cpu(keys->ports.src))) {
        u8 t[16];
        memcpy(t, keys->addrs.v6addrs.src, 16);
        memcpy(keys->addrs.v6addrs.src, keys->addrs.v6addrs.dst, 16);
        memcpy(keys->addrs.v6addrs.dst, t, 16);
        swap_vals(keys->ports.src, keys->ports.dst);
      }
      break;
    }
  }
}

noinline u32 flow_hash_from_other_keys(flow_keys *keys, u32 seed) {
  flow_keys_consistentify(keys);
  u32 hash = rhashtable_hash_words(&keys->basic, flow_keys_hash_words(keys), seed);
  return hash ? hash : 1;
}

// IPv4, the common case, calls nothing: its six words are hashed with the
// count built in (the table's word hash is the same lookup3 hash).
__always_inline u32 __flow_hash_from_keys(flow_keys *keys, u32 seed) {
  if (keys->control.addr_type != FLOW_DISSECTOR_KEY_IPV4_ADDRS_TYPE) return flow_hash_from_other_keys(keys, seed);
  flow_keys_consistentify_v4(keys);
  u32 hash = jhash2((const u32 *)&keys->basic, 6, seed);
  return hash ? hash : 1;
}

bool flow_keys_have_l4(const flow_keys *keys) { return keys->ports.ports.raw || keys->tags.flow_label; }

const flow_dissector_key flow_keys_dissector_symmetric_keys[] = {
    {FLOW_DISSECTOR_KEY_CONTROL, __builtin_offsetof(flow_keys, control)},
    {FLOW_DISSECTOR_KEY_BASIC, __builtin_offsetof(flow_keys, basic)},
    {FLOW_DISSECTOR_KEY_IPV4_ADDRS, __builtin_offsetof(flow_keys, addrs)},
    {FLOW_DISSECTOR_KEY_IPV6_ADDRS, __builtin_offsetof(flow_keys, addrs)},
    {FLOW_DISSECTOR_KEY_PORTS, __builtin_offsetof(flow_keys, ports)},
};
const flow_dissector_key flow_keys_buf_dissector_keys[] = {
    {FLOW_DISSECTOR_KEY_CONTROL, __builtin_offsetof(flow_keys, control)},
    {FLOW_DISSECTOR_KEY_BASIC, __builtin_offsetof(flow_keys, basic)},
};

int init_default_flow_dissectors() {
  skb_flow_dissector_init(&flow_keys_dissector, flow_keys_dissector_keys, ARRAY_SIZE(flow_keys_dissector_keys));
  skb_flow_dissector_init(&flow_keys_dissector_symmetric, flow_keys_dissector_symmetric_keys,
                          ARRAY_SIZE(flow_keys_dissector_symmetric_keys));
  skb_flow_dissector_init(&flow_keys_buf_dissector, flow_keys_buf_dissector_keys,
                          ARRAY_SIZE(flow_keys_buf_dissector_keys));
  return 0;
}
core_initcall(init_default_flow_dissectors);

}  // namespace

u32 flow_hash_from_keys(flow_keys *keys) {
  flow_hash_secret_init();
  return __flow_hash_from_keys(keys, hashrnd);
}

void __skb_get_hash(skbuff *skb) {
  flow_keys keys;
  flow_keys_for_hash(skb, &keys, FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL);
  flow_hash_secret_init();
  skb->hash = __flow_hash_from_keys(&keys, hashrnd);
  skb->l4_hash = flow_keys_have_l4(&keys);
  skb->sw_hash = 1;
}

u32 __get_hash_from_flowi4(const flow4 *fl4, flow_keys *keys) {
  keys_zero(keys);
  keys->addrs.v4addrs.src = fl4->saddr;
  keys->addrs.v4addrs.dst = fl4->daddr;
  keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS_TYPE;
  keys->ports.src = fl4->fl4_sport;
  keys->ports.dst = fl4->fl4_dport;
  keys->keyid.keyid = fl4->fl4_gre_key;
  keys->basic.ip_proto = fl4->flowi4_proto;
  return flow_hash_from_keys(keys);
}

u32 __skb_get_hash_flowi4(skbuff *skb, const flow4 *fl4) {
  flow_keys keys;
  u32 hash = __get_hash_from_flowi4(fl4, &keys);
  // The route key names the transport flow itself: a software, layer-4 hash.
  skb->hash = hash;
  skb->l4_hash = flow_keys_have_l4(&keys);
  skb->sw_hash = 1;
  return hash;
}

u32 __get_hash_from_flowi6(const flow6 *fl6, flow_keys *keys) {
  keys_zero(keys);
  // Both sides are word-aligned: the builtin copies them as words.
  __builtin_memcpy(keys->addrs.v6addrs.src, &fl6->saddr, 16);
  __builtin_memcpy(keys->addrs.v6addrs.dst, &fl6->daddr, 16);
  keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS_TYPE;
  keys->ports.src = fl6->fl6_sport;
  keys->ports.dst = fl6->fl6_dport;
  keys->keyid.keyid = fl6->fl6_gre_key;
  keys->tags.flow_label = be32_to_cpu(fl6->flowlabel) & IPV6_FLOWLABEL_MASK;
  keys->basic.ip_proto = fl6->flowi6_proto;
  return flow_hash_from_keys(keys);
}

u32 __skb_get_hash_flowi6(skbuff *skb, const flow6 *fl6) {
  flow_keys keys;
  u32 hash = __get_hash_from_flowi6(fl6, &keys);
  skb->hash = hash;
  skb->l4_hash = flow_keys_have_l4(&keys);
  skb->sw_hash = 1;
  return hash;
}

namespace {
// Every packet but the common one: its keys from the walk.
noinline u32 skb_get_hash_perturb_walk(const skbuff *skb, u32 perturb) {
  flow_keys keys;
  keys_zero(&keys);
  (void)flow_keys_dissect_walk(skb, &keys, nullptr, be16{0}, 0, 0, FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL);
  return __flow_hash_from_keys(&keys, perturb);
}
}  // namespace

// The common packet's hash from its header words in registers, with no
// record of the keys.
u32 skb_get_hash_perturb(const skbuff *skb, u32 perturb) {
  u32 hash;
  if (likely(flow_hash_v4_inline(skb, perturb, &hash))) return hash;
  [[clang::musttail]] return skb_get_hash_perturb_walk(skb, perturb);
}

u32 __skb_get_hash_symmetric(const skbuff *skb) {
  flow_keys keys;
  keys_zero(&keys);
  __skb_flow_dissect(skb, &flow_keys_dissector_symmetric, &keys, nullptr, be16{0}, 0, 0,
                     FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL);
  flow_hash_secret_init();
  return __flow_hash_from_keys(&keys, hashrnd);
}

namespace {
// A 32-bit summary of an address: IPv4 (and TIPC) itself, IPv6 its words
// folded together.
u32 addr_summary(const flow_keys *keys, const u8 *v6, be32 v4, bool tipc) {
  switch (keys->control.addr_type) {
    case FLOW_DISSECTOR_KEY_IPV4_ADDRS_TYPE:
      return be32_to_cpu(v4);
    case FLOW_DISSECTOR_KEY_IPV6_ADDRS_TYPE:
      return get_unaligned_be32(v6) ^ get_unaligned_be32(v6 + 4) ^ get_unaligned_be32(v6 + 8) ^
             get_unaligned_be32(v6 + 12);
    case FLOW_DISSECTOR_KEY_TIPC_ADDRS_TYPE:
      return tipc ? be32_to_cpu(keys->addrs.tipcaddrs.srcnode) : 0;
    default:
      return 0;
  }
}
}  // namespace

u32 flow_get_u32_src(const flow_keys *keys) {
  return addr_summary(keys, keys->addrs.v6addrs.src, keys->addrs.v4addrs.src, true);
}

u32 flow_get_u32_dst(const flow_keys *keys) {
  return addr_summary(keys, keys->addrs.v6addrs.dst, keys->addrs.v4addrs.dst, false);
}

void make_flow_keys_digest(flow_keys_digest *digest, const flow_keys *keys) {
  memset(digest, 0, sizeof(*digest));
  u8 *d = digest->data;
  memcpy(d, &keys->basic.n_proto, 2);
  d[2] = keys->basic.ip_proto;
  memcpy(d + 4, &keys->ports.ports, 4);
  memcpy(d + 8, &keys->addrs, 8);
}

u32 skb_payload_offset(const skbuff *skb) {
  flow_keys keys;
  keys_zero(&keys);
  if (!__skb_flow_dissect(skb, &flow_keys_dissector, &keys, nullptr, be16{0}, 0, 0, 0)) return 0;
  u32 poff = keys.control.thoff;
  switch (keys.basic.ip_proto) {
    case IPPROTO_TCP: {
      u8 doff;
      if (skb_copy_bits(skb, (int)poff + 12, &doff, 1) < 0) return poff;
      poff += max(20u, (u32)(doff >> 4) * 4);
      break;
    }
    case IPPROTO_UDP:
    case IPPROTO_UDPLITE:
    case IPPROTO_ICMP:
    case IPPROTO_IGMP:
    case IPPROTO_ICMPV6:
      poff += 8;
      break;
    case IPPROTO_DCCP:
    case IPPROTO_SCTP:
      poff += 12;
      break;
  }
  return poff;
}
