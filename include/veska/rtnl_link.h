// Link messages of routing netlink: the message that describes one network
// device, the get, dump and notification paths, the requests that change,
// create and delete devices, and the two registries that extend them: link
// types (`rtnl_link_ops`, which can also create devices of their kind) and
// per-family link attributes (`rtnl_af_ops`).
#pragma once
#include <veska/list.h>
#include <veska/netlink.h>
#include <veska/types.h>

struct net_device;
struct net_namespace;
struct skbuff;

// The interface header after the netlink header of every link message.
struct ifinfomsg {
  u8 ifi_family;
  u8 __ifi_pad;
  u16 ifi_type;
  s32 ifi_index;
  u32 ifi_flags;
  u32 ifi_change;
};
static_assert(sizeof(ifinfomsg) == 16);

// Link attribute types.
enum {
  IFLA_UNSPEC,
  IFLA_ADDRESS,
  IFLA_BROADCAST,
  IFLA_IFNAME,
  IFLA_MTU,
  IFLA_LINK,
  IFLA_QDISC,
  IFLA_STATS,
  IFLA_COST,
  IFLA_PRIORITY,
  IFLA_MASTER,
  IFLA_WIRELESS,
  IFLA_PROTINFO,
  IFLA_TXQLEN,
  IFLA_MAP,
  IFLA_WEIGHT,
  IFLA_OPERSTATE,
  IFLA_LINKMODE,
  IFLA_LINKINFO,
  IFLA_NET_NS_PID,
  IFLA_IFALIAS,
  IFLA_NUM_VF,
  IFLA_VFINFO_LIST,
  IFLA_STATS64,
  IFLA_VF_PORTS,
  IFLA_PORT_SELF,
  IFLA_AF_SPEC,
  IFLA_GROUP,
  IFLA_NET_NS_FD,
  IFLA_EXT_MASK,
  IFLA_PROMISCUITY,
  IFLA_NUM_TX_QUEUES,
  IFLA_NUM_RX_QUEUES,
  IFLA_CARRIER,
  IFLA_PHYS_PORT_ID,
  IFLA_CARRIER_CHANGES,
  IFLA_PHYS_SWITCH_ID,
  IFLA_LINK_NETNSID,
  IFLA_PHYS_PORT_NAME,
  IFLA_PROTO_DOWN,
  IFLA_MAX = IFLA_PROTO_DOWN,
};
// Nested in IFLA_LINKINFO.
enum { IFLA_INFO_UNSPEC, IFLA_INFO_KIND, IFLA_INFO_DATA, IFLA_INFO_XSTATS, IFLA_INFO_SLAVE_KIND, IFLA_INFO_SLAVE_DATA };
constexpr int IFLA_INFO_MAX = IFLA_INFO_SLAVE_DATA;
// Bit 0 of IFLA_EXT_MASK asks for the virtual-function information.
constexpr u32 RTEXT_FILTER_VF = 1;
// Bits 1 and 2 ask for a bridge port's VLANs, one by one or as ranges.
constexpr u32 RTEXT_FILTER_BRVLAN = 0x2, RTEXT_FILTER_BRVLAN_COMPRESSED = 0x4;

// The legacy bus settings carried in IFLA_MAP.
struct rtnl_link_ifmap {
  u64 mem_start, mem_end, base_addr;
  u16 irq;
  u8 dma, port;
  u8 pad[4];
};
static_assert(sizeof(rtnl_link_ifmap) == 32);

// The device's link state while a link request builds it: announcements
// wait until it is configured.
constexpr u16 RTNL_LINK_INITIALIZED = 0, RTNL_LINK_INITIALIZING = 1;
// Operational states (RFC 2863 numbering) the link requests use.
constexpr u8 IF_OPER_UNKNOWN = 0, IF_OPER_DOWN = 2, IF_OPER_LOWERLAYERDOWN = 3, IF_OPER_DORMANT = 5, IF_OPER_UP = 6;

// A link type: its kind, how to make, change, describe and delete its
// devices, and what it adds for the devices enslaved to it.
struct rtnl_link_ops {
  list_head list;
  const char *kind;
  size_t priv_size;
  void (*setup)(net_device *dev);
  int maxtype;
  const netlink_attr_policy *policy;
  int (*validate)(netlink_attr *tb[], netlink_attr *data[]);
  int (*newlink)(net_namespace *src_net, net_device *dev, netlink_attr *tb[], netlink_attr *data[]);
  int (*changelink)(net_device *dev, netlink_attr *tb[], netlink_attr *data[]);
  void (*dellink)(net_device *dev, list_head *head);
  size_t (*get_size)(const net_device *dev);
  int (*fill_info)(skbuff *skb, const net_device *dev);
  size_t (*get_xstats_size)(const net_device *dev);
  int (*fill_xstats)(skbuff *skb, const net_device *dev);
  unsigned (*get_num_tx_queues)();
  unsigned (*get_num_rx_queues)();
  int slave_maxtype;
  const netlink_attr_policy *slave_policy;
  int (*slave_validate)(netlink_attr *tb[], netlink_attr *data[]);
  int (*slave_changelink)(net_device *dev, net_device *slave_dev, netlink_attr *tb[], netlink_attr *data[]);
  size_t (*get_slave_size)(const net_device *dev, const net_device *slave_dev);
  int (*fill_slave_info)(skbuff *skb, const net_device *dev, const net_device *slave_dev);
  net_namespace *(*get_link_net)(const net_device *dev);
};

// A family's part of the link message (nested in IFLA_AF_SPEC under the
// family number) and of link-change requests.
struct rtnl_af_ops {
  list_head list;
  int family;
  int (*fill_link_af)(skbuff *skb, const net_device *dev, u32 ext_filter_mask);
  size_t (*get_link_af_size)(const net_device *dev, u32 ext_filter_mask);
  int (*validate_link_af)(const net_device *dev, const netlink_attr *attr);
  int (*set_link_af)(net_device *dev, const netlink_attr *attr);
};

// Registries (the routing lock serialises them).
[[nodiscard]] int __rtnl_link_register(rtnl_link_ops *ops);
[[nodiscard]] int rtnl_link_register(rtnl_link_ops *ops);
void __rtnl_link_unregister(rtnl_link_ops *ops);
void rtnl_link_unregister(rtnl_link_ops *ops);
const rtnl_link_ops *rtnl_link_ops_get(const char *kind);
[[nodiscard]] int rtnl_af_register(rtnl_af_ops *ops);
void __rtnl_af_unregister(rtnl_af_ops *ops);
void rtnl_af_unregister(rtnl_af_ops *ops);

// The link message: its size bound, filling, and notifications to group 1.
size_t rtnl_link_msg_size(const net_device *dev, u32 ext_filter_mask);
int rtnl_link_fill(skbuff *skb, net_device *dev, int type, u32 pid, u32 seq, u32 change, unsigned flags,
                   u32 ext_filter_mask);
skbuff *rtnl_link_msg_build(int type, net_device *dev, unsigned change, gfp_t flags);
void rtnl_link_msg_send(skbuff *skb, net_device *dev, gfp_t flags);
void rtmsg_ifinfo(int type, net_device *dev, unsigned change, gfp_t flags);

// What link-type drivers share with the link requests.
extern const netlink_attr_policy ifla_policy[IFLA_MAX + 1];
int rtnl_nla_parse_ifla(netlink_attr **tb, const netlink_attr *head, int len);
net_namespace *rtnl_link_get_net(net_namespace *src_net, netlink_attr *tb[]);
net_device *rtnl_create_link(net_namespace *net, const char *ifname, u8 name_assign_type, const rtnl_link_ops *ops,
                             netlink_attr *tb[]);
int rtnl_configure_link(net_device *dev, const ifinfomsg *ifm);
int rtnl_delete_link(net_device *dev);

// Registers the link requests and the device notifier (routing-netlink
// start-up).
void rtnl_link_init();
