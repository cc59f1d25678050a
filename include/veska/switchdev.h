// Switch-device offload: network devices that are ports of a switch chip
// carry a table of offload operations; bridge state, forwarding entries,
// VLAN memberships and IPv4 routes are mirrored into the hardware through
// two-phase transactions, descending through stacked devices (VLANs,
// bonds) to the ports below them.
#pragma once
#include <veska/list.h>
#include <veska/notifier.h>
#include <veska/types.h>

struct net_device;
struct fib_info;
struct skbuff;
struct nlmsghdr;
struct netlink_attr;
struct netlink_dump_state;
struct ndmsg;

// A physical port or switch id: at most 32 bytes.
constexpr int MAX_PHYS_ITEM_ID_LEN = 32;
struct phys_item_id {
  u8 id[MAX_PHYS_ITEM_ID_LEN];
  u8 id_len;
};

enum : u32 {
  SWITCHDEV_ATTR_ID_PORT_PARENT_ID = 1,
  SWITCHDEV_ATTR_ID_PORT_STP_STATE = 2,
  SWITCHDEV_ATTR_ID_PORT_BRIDGE_FLAGS = 3,
  SWITCHDEV_ATTR_ID_BRIDGE_AGEING_TIME = 4,
};
constexpr u32 SWITCHDEV_F_NO_RECURSE = 1, SWITCHDEV_F_SKIP_EOPNOTSUPP = 2, SWITCHDEV_F_DEFER = 4;

// Copied by value, compared byte for byte when lower devices answer.
struct switchdev_attr {
  u32 id;
  u32 flags;
  union {
    phys_item_id ppid;
    u8 stp_state;
    u32 brport_flags;
    u32 ageing_time;  // clock ticks
  } u;
};
static_assert(sizeof(switchdev_attr) == 44);

enum : u32 { SWITCHDEV_OBJ_ID_PORT_VLAN = 1, SWITCHDEV_OBJ_ID_IPV4_FIB = 2, SWITCHDEV_OBJ_ID_PORT_FDB = 3 };
struct switchdev_obj {
  u32 id;
  u32 flags;
};
constexpr u16 BRIDGE_VLAN_INFO_MASTER = 0x1, BRIDGE_VLAN_INFO_PVID = 0x2, BRIDGE_VLAN_INFO_UNTAGGED = 0x4,
              BRIDGE_VLAN_INFO_RANGE_BEGIN = 0x8, BRIDGE_VLAN_INFO_RANGE_END = 0x10;
struct switchdev_obj_port_vlan {
  switchdev_obj obj;
  u16 flags;
  u16 vid_begin;
  u16 vid_end;
};
static_assert(sizeof(switchdev_obj_port_vlan) == 16);
struct switchdev_obj_ipv4_fib {
  switchdev_obj obj;
  u32 dst;
  int dst_len;
  fib_info *fi;
  u8 tos;
  u8 type;
  u32 nlflags;
  u32 tb_id;
};
static_assert(sizeof(switchdev_obj_ipv4_fib) == 32);
struct switchdev_obj_port_fdb {
  switchdev_obj obj;
  u8 addr[6];
  u16 vid;
  u16 ndm_state;
};
static_assert(sizeof(switchdev_obj_port_fdb) == 20);

// A transaction: what the prepare phase reserved for the commit.
struct switchdev_trans_item {
  list_head list;
  void *data;
  void (*destructor)(const void *data);
};
struct switchdev_trans {
  list_head item_list;
  bool ph_prepare;
};
static inline bool switchdev_trans_ph_prepare(const switchdev_trans *trans) { return trans && trans->ph_prepare; }
static inline bool switchdev_trans_ph_commit(const switchdev_trans *trans) { return trans && !trans->ph_prepare; }

using switchdev_obj_dump_cb_t = int (*)(switchdev_obj *obj);

struct switchdev_ops {
  int (*switchdev_port_attr_get)(net_device *dev, switchdev_attr *attr);
  int (*switchdev_port_attr_set)(net_device *dev, const switchdev_attr *attr, switchdev_trans *trans);
  int (*switchdev_port_obj_add)(net_device *dev, const switchdev_obj *obj, switchdev_trans *trans);
  int (*switchdev_port_obj_del)(net_device *dev, const switchdev_obj *obj);
  int (*switchdev_port_obj_dump)(net_device *dev, switchdev_obj *obj, switchdev_obj_dump_cb_t cb);
};

// Events of switch drivers, on the offload notifier chain.
enum : unsigned long { SWITCHDEV_FDB_ADD = 1, SWITCHDEV_FDB_DEL = 2 };
struct switchdev_notifier_info {
  net_device *dev;
};
struct switchdev_notifier_fdb_info {
  switchdev_notifier_info info;
  const u8 *addr;
  u16 vid;
};

[[nodiscard]] int switchdev_port_attr_get(net_device *dev, switchdev_attr *attr);
[[nodiscard]] int switchdev_port_attr_set(net_device *dev, const switchdev_attr *attr);
[[nodiscard]] int switchdev_port_obj_add(net_device *dev, const switchdev_obj *obj);
[[nodiscard]] int switchdev_port_obj_del(net_device *dev, const switchdev_obj *obj);
[[nodiscard]] int switchdev_port_obj_dump(net_device *dev, switchdev_obj *obj, switchdev_obj_dump_cb_t cb);
void switchdev_trans_item_enqueue(switchdev_trans *trans, void *data, void (*destructor)(const void *data),
                                  switchdev_trans_item *tritem);
void *switchdev_trans_item_dequeue(switchdev_trans *trans);
void switchdev_deferred_process();

int register_switchdev_notifier(notifier_block *nb);
int unregister_switchdev_notifier(notifier_block *nb);
int call_switchdev_notifiers(unsigned long val, net_device *dev, switchdev_notifier_info *info);

// The default bridge and forwarding-table operations of switch ports.
int switchdev_port_fdb_add(ndmsg *ndm, netlink_attr **tb, net_device *dev, const u8 *addr, u16 vid, u16 nlm_flags);
int switchdev_port_fdb_del(ndmsg *ndm, netlink_attr **tb, net_device *dev, const u8 *addr, u16 vid);
int switchdev_port_fdb_dump(skbuff *skb, netlink_dump_state *cb, net_device *dev, net_device *filter_dev, int idx);
int switchdev_port_bridge_setlink(net_device *dev, nlmsghdr *nlh, u16 flags);
int switchdev_port_bridge_getlink(skbuff *skb, u32 pid, u32 seq, net_device *dev, u32 filter_mask, int nlflags);
int switchdev_port_bridge_dellink(net_device *dev, nlmsghdr *nlh, u16 flags);

// IPv4 route offload, called by the FIB.
int switchdev_fib_ipv4_add(u32 dst, int dst_len, fib_info *fi, u8 tos, u8 type, u32 nlflags, u32 tb_id);
int switchdev_fib_ipv4_del(u32 dst, int dst_len, fib_info *fi, u8 tos, u8 type, u32 tb_id);
void switchdev_fib_ipv4_abort(fib_info *fi);

void switchdev_port_fwd_mark_set(net_device *dev, net_device *group_dev, bool joining);

// The port's switch id into *attr (asked of the device itself only),
// -EOPNOTSUPP when it is no switch port.
int netdev_switch_parent_id(net_device *dev, switchdev_attr *attr);
