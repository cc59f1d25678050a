// 802.1Q VLAN devices and the VLAN state of the real devices below them.
//
// A real device carries a `vlan_info` while any VLAN id is in use on it:
// the table of its VLAN devices (per tag protocol, 8 arrays of 512 slots)
// and the list of ids programmed into its receive filter. Both change
// under the routing-netlink lock; the receive path reads them under RCU,
// so the state and its arrays are freed only after a grace period.
#pragma once
#include <veska/etherdevice.h>
#include <veska/list.h>
#include <veska/netdevice.h>
#include <veska/rcupdate.h>
#include <veska/rtnl_bridge.h>
#include <veska/types.h>

constexpr u16 VLAN_PRIO_MASK = 0xe000, VLAN_PRIO_SHIFT = 13, VLAN_CFI_MASK = 0x1000;
constexpr unsigned VLAN_PROTO_NUM = 2, VLAN_GROUP_ARRAY_SPLIT_PARTS = 8,
                   VLAN_GROUP_ARRAY_PART_LEN = VLAN_N_VID / VLAN_GROUP_ARRAY_SPLIT_PARTS;
constexpr unsigned VLAN_PROTO_8021Q = 0, VLAN_PROTO_8021AD = 1;

// Features of the tag protocols.
constexpr netdev_features_t NETIF_F_HW_VLAN_CTAG_TX = 1ull << 7, NETIF_F_HW_VLAN_CTAG_RX = 1ull << 8,
                            NETIF_F_VLAN_CHALLENGED = 1ull << 10, NETIF_F_HW_VLAN_STAG_TX = 1ull << 39,
                            NETIF_F_HW_VLAN_STAG_RX = 1ull << 40, NETIF_F_HW_VLAN_STAG_FILTER = 1ull << 41;
constexpr netdev_features_t NETIF_F_VLAN_OFFLOADS = (7ull << 7) | (7ull << 39);

// Private flags of VLAN devices and of what they refuse to re-tag for.
// (IFF_TX_SKB_SHARING lives with the Ethernet helpers, the bridge-port
// flag with the bridge's netlink interface.)
constexpr u32 IFF_802_1Q_VLAN = 0x1, IFF_MACVLAN_PORT = 0x100;

// Bits of `vlan_dev::flags`.
constexpr u16 VLAN_FLAG_REORDER_HDR = 0x1, VLAN_FLAG_GVRP = 0x2, VLAN_FLAG_LOOSE_BINDING = 0x4,
              VLAN_FLAG_MVRP = 0x8;

struct vlan_group {
  u32 nr_vlan_devs;
  net_device **vlan_devices_arrays[VLAN_PROTO_NUM][VLAN_GROUP_ARRAY_SPLIT_PARTS];
};

struct vlan_info {
  net_device *real_dev;
  vlan_group grp;
  list_head vid_list;  // newest first
  u32 nr_vids;
  deferred_callback rcu;
};

struct vlan_vid_info {
  list_head list;
  be16 proto;
  u16 vid;
  int refcount;
};

struct vlan_egress_map_entry {
  u32 skb_priority;
  u16 vlan_qos;  // tag priority already in TCI position
  vlan_egress_map_entry *next;
};

struct vlan_dev_stats {
  u64 rx_packets, rx_bytes, rx_multicast, tx_packets, tx_bytes;
  u32 rx_errors, tx_dropped;
};

struct proc_dir_entry;

// The private area of a VLAN device.
struct vlan_dev {
  u32 nr_ingress_mappings;
  u32 ingress_priority_map[8];
  u32 nr_egress_mappings;
  vlan_egress_map_entry *egress_priority_map[16];
  be16 vlan_proto;
  u16 vlan_id;
  u16 flags;
  net_device *real_dev;
  u8 real_dev_addr[ETH_ALEN];
  proc_dir_entry *dent;
  vlan_dev_stats *vlan_pcpu_stats;
  u32 nest_level;
};

static inline vlan_dev *vlan_dev_priv(const net_device *dev) { return (vlan_dev *)netdev_priv(dev); }
static inline bool is_vlan_dev(const net_device *dev) { return dev->priv_flags & IFF_802_1Q_VLAN; }

// Index of a tag protocol; any other protocol is a caller's fault.
unsigned vlan_proto_idx(be16 proto);

static inline net_device *__vlan_group_get_device(const vlan_group *vg, unsigned pidx, u16 vid) {
  net_device **array = rcu_dereference(vg->vlan_devices_arrays[pidx][vid / VLAN_GROUP_ARRAY_PART_LEN]);
  return array ? rcu_dereference(array[vid % VLAN_GROUP_ARRAY_PART_LEN]) : nullptr;
}
static inline net_device *vlan_group_get_device(const vlan_group *vg, be16 proto, u16 vid) {
  return __vlan_group_get_device(vg, vlan_proto_idx(proto), vid);
}

// The core's part (net/8021q/vlan_core.cpp).
[[nodiscard]] int vlan_vid_add(net_device *dev, be16 proto, u16 vid);
void vlan_vid_del(net_device *dev, be16 proto, u16 vid);
[[nodiscard]] int vlan_vids_add_by_dev(net_device *dev, const net_device *by_dev);
void vlan_vids_del_by_dev(net_device *dev, const net_device *by_dev);
bool vlan_uses_dev(const net_device *dev);
net_device *vlan_dev_real_dev(const net_device *dev);
u16 vlan_dev_vlan_id(const net_device *dev);
be16 vlan_dev_vlan_proto(const net_device *dev);
net_device *__vlan_find_dev_deep_rcu(net_device *dev, be16 proto, u16 vid);
bool vlan_rx_to_device(skbuff **skbp);
skbuff **vlan_gro_merge(skbuff **head, skbuff *skb);
int vlan_gro_finish(skbuff *skb, int nhoff);

// The devices (net/8021q/vlan.cpp, vlan_dev.cpp, vlan_netlink.cpp, vlanproc.cpp).
struct netlink_attr;
[[nodiscard]] int vlan_register_dev(net_device *dev);
void vlan_unregister_dev(net_device *dev, list_head *head);
[[nodiscard]] int vlan_real_dev_check(net_device *real_dev, be16 proto, u16 vid);
int vlan_ioctl_dispatch(net_namespace *net, u32 arg);
void vlan_netdev_setup(net_device *dev);
void vlan_dev_setup_from_features(net_device *dev);
[[nodiscard]] int vlan_set_ingress_map(net_device *dev, u32 skb_prio, u32 vlan_prio);
[[nodiscard]] int vlan_set_egress_map(net_device *dev, u32 skb_prio, u32 vlan_prio);
[[nodiscard]] int vlan_set_flags(net_device *dev, u32 flags, u32 mask);
void vlan_dev_get_realdev_name(const net_device *dev, char *result, size_t size);
u16 vlan_dev_get_egress_qos(const net_device *dev, u32 skb_priority);
void vlan_dev_update_header(net_device *vlandev, net_device *real_dev);
bool vlan_dev_inherit_features(net_device *dev, net_device *real_dev);
struct rtnl_link_ops;
extern rtnl_link_ops vlan_link_ops;
int vlan_link_register();
void vlan_link_unregister();
[[nodiscard]] int vlan_proc_add_dev(net_device *dev);
void vlan_proc_rem_dev(net_device *dev);
[[nodiscard]] int vlan_proc_init(net_namespace *net);
void vlan_proc_cleanup(net_namespace *net);

// Per-namespace VLAN data.
struct vlan_net {
  proc_dir_entry *proc_vlan_dir;
  proc_dir_entry *proc_vlan_conf;
  u16 name_type;
};
vlan_net *vlan_net_get(net_namespace *net);

// The user's ioctl record.
struct vlan_ioctl_args {
  s32 cmd;
  char device1[24];
  union {
    char device2[24];
    s32 VID;
    u32 skb_priority;
    u32 name_type;
    u32 bind_type;
    u32 flag;
  } u;
  s16 vlan_qos;
  u16 pad;
};
static_assert(sizeof(vlan_ioctl_args) == 56);
static_assert(__builtin_offsetof(vlan_ioctl_args, vlan_qos) == 52);

enum vlan_ioctl_cmds {
  ADD_VLAN_CMD,
  DEL_VLAN_CMD,
  SET_VLAN_INGRESS_PRIORITY_CMD,
  SET_VLAN_EGRESS_PRIORITY_CMD,
  GET_VLAN_INGRESS_PRIORITY_CMD,
  GET_VLAN_EGRESS_PRIORITY_CMD,
  SET_VLAN_NAME_TYPE_CMD,
  SET_VLAN_FLAG_CMD,
  GET_VLAN_REALDEV_NAME_CMD,
  GET_VLAN_VID_CMD
};
enum vlan_name_types {
  VLAN_NAME_TYPE_PLUS_VID,
  VLAN_NAME_TYPE_RAW_PLUS_VID,
  VLAN_NAME_TYPE_PLUS_VID_NO_PAD,
  VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD,
  VLAN_NAME_TYPE_HIGHEST
};

// The "vlan" link attributes.
enum { IFLA_VLAN_UNSPEC, IFLA_VLAN_ID, IFLA_VLAN_FLAGS, IFLA_VLAN_EGRESS_QOS, IFLA_VLAN_INGRESS_QOS, IFLA_VLAN_PROTOCOL };
constexpr int IFLA_VLAN_MAX = IFLA_VLAN_PROTOCOL;
struct ifla_vlan_flags {
  u32 flags, mask;
};
enum { IFLA_VLAN_QOS_UNSPEC, IFLA_VLAN_QOS_MAPPING };
struct ifla_vlan_qos_mapping {
  u32 from, to;
};
static_assert(sizeof(ifla_vlan_qos_mapping) == 8);
