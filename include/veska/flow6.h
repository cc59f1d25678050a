// An IPv6 address and the IPv6 flow key of route lookups, without the rest
// of the IPv6 headers: code that only hashes or compares flows needs these.
#pragma once
#include <veska/byteorder.h>
#include <veska/flow.h>
#include <veska/types.h>

struct in6_addr {
  union {
    u8 s6_addr[16];
    be16 s6_addr16[8];
    be32 s6_addr32[4];
  };
};
static_assert(sizeof(in6_addr) == 16);

constexpr u32 IPV6_FLOWLABEL_MASK = 0x000fffff, IPV6_FLOWINFO_MASK = 0x0fffffff;

// The key of IPv6 route lookups and policy decisions.
struct flow6 {
  flowi_common __fl_common;
  in6_addr daddr;
  in6_addr saddr;  // unspecified: to be chosen
  be32 flowlabel;  // label bits only
  union {
    struct {
      be16 sport;
      be16 dport;
    } ports;  // in the order of flow4's, which policy matching reads as bytes
    struct {
      u8 type;
      u8 code;
    } icmpt;
    be32 gre_key;
  } uli;
};
#define flowi6_oif __fl_common.flowic_oif
#define flowi6_iif __fl_common.flowic_iif
#define flowi6_mark __fl_common.flowic_mark
#define flowi6_tos __fl_common.flowic_tos
#define flowi6_scope __fl_common.flowic_scope
#define flowi6_proto __fl_common.flowic_proto
#define flowi6_flags __fl_common.flowic_flags
#define flowi6_secid __fl_common.flowic_secid
#define flowi6_tun_key __fl_common.flowic_tun_key
#define fl6_sport uli.ports.sport
#define fl6_dport uli.ports.dport
#define fl6_icmp_type uli.icmpt.type
#define fl6_icmp_code uli.icmpt.code
#define fl6_gre_key uli.gre_key
static_assert(__builtin_offsetof(flow6, daddr) == sizeof(flowi_common));
// Flow flag: a lookup that may end on a next hop of another interface
// (IPv4 and IPv6).
constexpr u8 FLOWI_FLAG_SKIP_NH_OIF = 0x08;
