// The key of an IPv6 route or policy lookup: the family-independent keys,
// then the addresses, flow label and the upper-layer values (ports, ICMPv6
// type and code, the mobility header's type, a GRE key).
#pragma once
#include <veska/flow.h>
#include <veska/byteorder.h>
#include <veska/types.h>

union flow6_uli {
  struct {
    be16 sport;
    be16 dport;
  } ports;
  struct {
    u8 type;
    u8 code;
  } icmpt;
  struct {
    u8 type;
  } mht;
  be32 gre_key;
};
static_assert(sizeof(flow6_uli) == 4);

struct flow6 {
  flowi_common __fl_common;
  u8 daddr[16];
  u8 saddr[16];
  be32 flowlabel;
  flow6_uli uli;
};
#define flowi6_oif __fl_common.flowic_oif
#define flowi6_proto __fl_common.flowic_proto
#define fl6_sport uli.ports.sport
#define fl6_dport uli.ports.dport
#define fl6_icmp_type uli.icmpt.type
#define fl6_icmp_code uli.icmpt.code
#define fl6_mh_type uli.mht.type
#define fl6_gre_key uli.gre_key
static_assert(__builtin_offsetof(flow6, daddr) == sizeof(flowi_common));
