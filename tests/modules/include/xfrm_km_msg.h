// The request and event records of the test key manager (vtest_xfrm_km),
// shared by the module and its board client xfrm_ctl. Every request is one
// netlink message of protocol 6 whose type names the operation and whose
// payload is one record below; answers are messages of the same type, then
// the netlink acknowledgement carrying the result. docs/xfrm-test-km.md
// describes the exchange. Fields are in the processor's order except
// addresses, ports and SPIs, which are in network order as on the wire.
#pragma once

namespace xkm {

using u8 = unsigned char;
using u16 = unsigned short;
using u32 = unsigned int;
using u64 = unsigned long long;

// Netlink hands types below 16 to its own control messages.
enum : u16 {
  POLICY_ADD = 40,
  POLICY_UPDATE = 41,
  POLICY_DELETE = 42,
  POLICY_GET = 43,
  POLICY_FLUSH = 44,
  POLICY_LIST = 45,
  SPD_INFO = 46,
  HASH_THRESH = 47,
  STATE_ADD = 16,
  STATE_UPDATE = 17,
  STATE_DELETE = 18,
  STATE_GET = 19,
  STATE_FLUSH = 20,
  STATE_LIST = 21,
  STATE_ALLOCSPI = 22,
  SAD_INFO = 25,
  // Events to group 5.
  EV_ACQUIRE = 23,
  EV_EXPIRE = 24,
  EV_POLEXPIRE = 27,
  EV_REPLAY = 30,
};
constexpr u32 GROUP_EVENTS = 5;

struct addr {
  u32 w[4];
};

struct selector {
  addr daddr, saddr;
  u16 dport, dport_mask, sport, sport_mask;
  u16 family;
  u8 prefixlen_d, prefixlen_s, proto, pad[3];
  int ifindex;
  u32 user;
};
static_assert(sizeof(selector) == 56);

struct lifetime {
  u64 soft_bytes, hard_bytes, soft_packets, hard_packets;
  u64 soft_add, hard_add, soft_use, hard_use;
};

struct tmpl {
  addr daddr, saddr;
  u32 spi;
  u32 reqid;
  u8 proto, mode, optional, pad;
};

// POLICY_ADD, POLICY_UPDATE, and the per-socket option data.
struct policy {
  selector sel;
  lifetime lft;
  u32 priority;
  u32 index;
  u32 mark_v, mark_m;
  u8 dir;  // 0 in, 1 out, 2 fwd (socket options: 0 in, 1 out)
  u8 action;
  u8 ntmpl;
  u8 pad;
  tmpl t[6];
};

// POLICY_DELETE and POLICY_GET: by selector, or by index when by_index.
struct policy_id {
  selector sel;
  u32 index;
  u32 mark;
  u8 dir;
  u8 by_index;
  u8 pad[2];
};

// The answer of POLICY_GET and each entry of POLICY_LIST.
struct policy_info {
  selector sel;
  u32 index, priority;
  u8 dir, action, ntmpl, pad;
};

struct spd_info {
  u32 v[8];
};

struct hash_thresh {
  u8 lbits4, rbits4, lbits6, rbits6;
};

struct state {
  addr daddr, saddr;
  u32 spi;
  u32 reqid;
  u16 family;
  u8 proto, mode, replay_window, flags, has_sel, has_encap;
  selector sel;
  lifetime lft;
  u16 encap_type, encap_sport, encap_dport, pad2;
  addr encap_oa;
  char ealg[24];
  u8 ekey[32];
  u32 ekey_len;
  char aalg[24];
  u8 akey[64];
  u32 akey_len;
  u32 atrunc_bits;
};

// STATE_GET, STATE_DELETE.
struct state_id {
  addr daddr;
  u32 spi;
  u16 family;
  u8 proto, pad;
};

// STATE_FLUSH.
struct state_flush {
  u8 proto;
  u8 pad[3];
};

// STATE_ALLOCSPI: the acquire state of these values gets an SPI in range.
struct allocspi {
  addr daddr, saddr;
  u32 reqid;
  u32 min, max;
  u16 family;
  u8 proto, mode;
};

// The answer of STATE_GET and STATE_ALLOCSPI and each entry of STATE_LIST.
struct state_info {
  addr daddr, saddr;
  u32 spi, reqid;
  u16 family;
  u8 proto, mode, state, replay_window, pad[2];
  u32 oseq, iseq, replay, out_of_window, integrity;
  u64 bytes, packets;
};

struct sad_info {
  u32 count, hmask, max;
};

struct ev_expire {
  u32 spi;
  u32 hard;
};
struct ev_polexpire {
  u32 index;
  u32 dir;
  u32 hard;
};
struct ev_acquire {
  addr daddr, saddr;
  u32 proto, reqid;
  u16 family;
  u16 pad;
};
struct ev_replay {
  u32 spi;
  u32 iseq, oseq;
};

}  // namespace xkm
