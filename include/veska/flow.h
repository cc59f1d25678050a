// The keys of a flow: what a route lookup, a policy rule or a cached
// decision is made for. The families' own keys follow the common part.
#pragma once
#include <veska/types.h>

struct flowi_tunnel {
  u64 tun_id;
};

// Flow flag: the next hop's interface need not match the flow's.
constexpr u8 FLOWI_FLAG_SKIP_NH_OIF = 0x08;

struct flowi_common {
  int flowic_oif;
  int flowic_iif;
  u32 flowic_mark;
  u8 flowic_tos;
  u8 flowic_scope;
  u8 flowic_proto;
  u8 flowic_flags;
  u32 flowic_secid;
  flowi_tunnel flowic_tun_key;
};

struct flowi {
  flowi_common __fl_common;
};
#define flowi_oif __fl_common.flowic_oif
#define flowi_iif __fl_common.flowic_iif
#define flowi_mark __fl_common.flowic_mark
#define flowi_tun_key __fl_common.flowic_tun_key
