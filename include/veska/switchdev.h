// The switch-offload attribute that names a port's switch: its parent id.
// Switch offload itself comes with the switch drivers; until then no device
// has a switch id and the weak lookup below stays unresolved, so readers
// answer -EOPNOTSUPP.
#pragma once
#include <veska/types.h>

struct net_device;

// A physical port or switch id: at most 32 bytes.
constexpr int MAX_PHYS_ITEM_ID_LEN = 32;
struct phys_item_id {
  u8 id[MAX_PHYS_ITEM_ID_LEN];
  u8 id_len;
};

// The attribute record asked for the port's parent id.
struct switchdev_parent_attr {
  net_device *orig_dev;
  int id;
  u32 flags;
  phys_item_id ppid;
};
constexpr int SWITCHDEV_ATTR_ID_PORT_PARENT_ID = 1;
constexpr u32 SWITCHDEV_F_NO_RECURSE = 1;

__attribute__((weak)) int switchdev_port_attr_get(net_device *dev, void *attr);

// The port's switch id into *attr, -EOPNOTSUPP without switch offload.
int netdev_switch_parent_id(net_device *dev, switchdev_parent_attr *attr);
