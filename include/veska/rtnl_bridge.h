// Forwarding-table and bridge-link requests of routing-netlink family 7:
// the core routes each to the device's bridge master, the device itself,
// or both, and supplies defaults for devices that keep static addresses on
// their own unicast and multicast lists.
#pragma once
#include <veska/types.h>

struct skbuff;
struct nlmsghdr;
struct netlink_attr;
struct netlink_dump_state;
struct net_device;

// The neighbour header (12 bytes), here with family 7.
struct ndmsg {
  u8 ndm_family;
  u8 ndm_pad1;
  u16 ndm_pad2;
  s32 ndm_ifindex;
  u16 ndm_state;
  u8 ndm_flags;
  u8 ndm_type;
};
static_assert(sizeof(ndmsg) == 12);

constexpr u8 PF_BRIDGE = 7;
constexpr u16 VLAN_N_VID = 4096;

// Device private flags that route the requests.
constexpr u32 IFF_EBRIDGE = 0x2, IFF_BRIDGE_PORT = 0x200;

// The elements of the bridge-information nest of link messages (attribute 26).
constexpr int IFLA_BRIDGE_FLAGS = 0, IFLA_BRIDGE_MODE = 1, IFLA_BRIDGE_VLAN_INFO = 2;
constexpr u16 BRIDGE_FLAGS_MASTER = 0x1, BRIDGE_FLAGS_SELF = 0x2;
constexpr u16 BRIDGE_MODE_UNDEF = 0xFFFF;

// Port flags and the attributes that report them.
constexpr u32 BR_HAIRPIN_MODE = 0x001, BR_BPDU_GUARD = 0x002, BR_ROOT_BLOCK = 0x004, BR_MULTICAST_FAST_LEAVE = 0x008,
              BR_LEARNING = 0x020, BR_FLOOD = 0x040, BR_PROXYARP = 0x100, BR_LEARNING_SYNC = 0x200;
constexpr int IFLA_BRPORT_MODE = 4, IFLA_BRPORT_GUARD = 5, IFLA_BRPORT_PROTECT = 6, IFLA_BRPORT_FAST_LEAVE = 7,
              IFLA_BRPORT_LEARNING = 8, IFLA_BRPORT_UNICAST_FLOOD = 9, IFLA_BRPORT_PROXYARP = 10,
              IFLA_BRPORT_LEARNING_SYNC = 11;
// The rest of the port attributes, up to the last.
enum {
  IFLA_BRPORT_STATE = 1,
  IFLA_BRPORT_PRIORITY,
  IFLA_BRPORT_COST,
  IFLA_BRPORT_PROXYARP_WIFI = 12,
  IFLA_BRPORT_ROOT_ID,
  IFLA_BRPORT_BRIDGE_ID,
  IFLA_BRPORT_DESIGNATED_PORT,
  IFLA_BRPORT_DESIGNATED_COST,
  IFLA_BRPORT_ID,
  IFLA_BRPORT_NO,
  IFLA_BRPORT_TOPOLOGY_CHANGE_ACK,
  IFLA_BRPORT_CONFIG_PENDING,
  IFLA_BRPORT_MESSAGE_AGE_TIMER,
  IFLA_BRPORT_FORWARD_DELAY_TIMER,
  IFLA_BRPORT_HOLD_TIMER,
  IFLA_BRPORT_FLUSH,
  IFLA_BRPORT_MULTICAST_ROUTER,
  IFLA_BRPORT_MAX = IFLA_BRPORT_MULTICAST_ROUTER
};
static_assert(IFLA_BRPORT_MAX == 25);

// What a bridge-link message adds for VLANs, from its builder's caller.
using bridge_vlan_fill_fn = int (*)(skbuff *skb, net_device *dev, u32 filter_mask);

int ndo_dflt_fdb_add(ndmsg *ndm, netlink_attr **tb, net_device *dev, const u8 *addr, u16 vid, u16 flags);
int ndo_dflt_fdb_del(ndmsg *ndm, netlink_attr **tb, net_device *dev, const u8 *addr, u16 vid);
int ndo_dflt_fdb_dump(skbuff *skb, netlink_dump_state *cb, net_device *dev, net_device *filter_dev, int idx);
// A forwarding-table dump's walkers return the index of the first entry
// whose message did not fit and mark the part full, so that no device after
// it counts entries the next part would then skip.
void fdb_dump_mark_full(netlink_dump_state *cb);
bool fdb_dump_full(const netlink_dump_state *cb);
int ndo_dflt_bridge_getlink(skbuff *skb, u32 pid, u32 seq, net_device *dev, u16 mode, u32 flags, u32 mask,
                            int nlflags, u32 filter_mask, bridge_vlan_fill_fn vlan_fill);

// The family-7 handlers, registered at routing-netlink start-up.
int rtnl_fdb_add(skbuff *skb, nlmsghdr *nlh);
int rtnl_fdb_del(skbuff *skb, nlmsghdr *nlh);
int rtnl_fdb_dump(skbuff *skb, netlink_dump_state *cb);
int rtnl_bridge_getlink(skbuff *skb, netlink_dump_state *cb);
int rtnl_bridge_setlink(skbuff *skb, nlmsghdr *nlh);
int rtnl_bridge_dellink(skbuff *skb, nlmsghdr *nlh);
void rtnl_bridge_register();
