// The Ethernet bridge: the bridge record (`br_bridge`, in the private area
// of the bridge's net_device), its ports (`br_port`), the forwarding
// database, the spanning tree and multicast snooping. Shared by the files
// of net/bridge only.
//
// Locks, outermost first: the routing-netlink lock for every configuration
// change; the bridge lock `lock` (bottom halves off) for spanning-tree
// state, taken by the STP timers too; the table lock `hash_lock` (bottom
// halves off) for forwarding-table changes, taken by ageing; the
// multicast lock `multicast_lock` (bottom halves off) for snooping state,
// taken inside the bridge lock when port states change. The frame path
// reads ports, forwarding entries and multicast groups under RCU: all are
// freed after a grace period.
#pragma once
#include <veska/bottom_half.h>
#include <veska/dst.h>
#include <veska/etherdevice.h>
#include <veska/flow6.h>
#include <veska/jhash.h>
#include <veska/jiffies.h>
#include <veska/kobject.h>
#include <veska/list.h>
#include <veska/netdevice.h>
#include <veska/rcupdate.h>
#include <veska/llc.h>
#include <veska/rtnl_bridge.h>
#include <veska/rtnl_link.h>
#include <veska/spinlock.h>
#include <veska/timer.h>
#include <veska/types.h>

struct br_bridge;
struct br_port;
struct br_mdb_table;
struct br_port_group;
struct ndmsg;
struct netlink_attr;
struct netlink_dump_state;
struct nlmsghdr;

constexpr unsigned BR_HASH_BITS = 8, BR_HASH_SIZE = 1u << BR_HASH_BITS;
constexpr unsigned BR_MAX_PORTS = 1u << 10;
constexpr u16 BR_PORT_BITS = 10;

// Spanning-tree port states.
constexpr u8 BR_STATE_DISABLED = 0, BR_STATE_LISTENING = 1, BR_STATE_LEARNING = 2, BR_STATE_FORWARDING = 3,
             BR_STATE_BLOCKING = 4;
extern const char *const br_port_state_names[5];

// STP modes.
enum br_stp_mode : u32 { BR_NO_STP = 0, BR_KERNEL_STP = 1, BR_USER_STP = 2 };

// Port flags beyond the ones the routing core reports.
constexpr u32 BR_ADMIN_COST = 0x010, BR_PROMISC = 0x080, BR_PROXYARP_WIFI = 0x400, BR_ISOLATE_MODE = 0x800,
              BR_MULTICAST_TO_UNICAST = 0x1000;
constexpr u32 BR_AUTO_MASK = BR_FLOOD | BR_LEARNING;

// Device private flags of bridges and ports beyond the routing core's.
constexpr u32 IFF_DONT_BRIDGE = 0x4000;

constexpr u16 ETH_P_PAE = 0x888E;
constexpr u16 DST_FAKE_RTABLE = 0x0040;

// Offload features the bridge announces and combines.
constexpr netdev_features_t BR_F_FRAGLIST = 1ull << 6, BR_F_HW_VLAN_CTAG_TX = 1ull << 7,
                            BR_F_VLAN_CHALLENGED = 1ull << 10, BR_F_TSO = 1ull << 16, BR_F_UFO = 1ull << 17,
                            BR_F_GSO_ROBUST = 1ull << 18, BR_F_TSO_ECN = 1ull << 19, BR_F_TSO6 = 1ull << 20,
                            BR_F_HW_VLAN_STAG_TX = 1ull << 33;
constexpr netdev_features_t BR_F_GSO_SOFTWARE = BR_F_TSO | BR_F_UFO | BR_F_GSO_ROBUST | BR_F_TSO_ECN | BR_F_TSO6;
constexpr netdev_features_t BR_F_ALL_TSO = BR_F_TSO | BR_F_TSO_ECN | BR_F_TSO6;
constexpr netdev_features_t BR_F_ONE_FOR_ALL =
    NETIF_F_SG | NETIF_F_HIGHDMA | BR_F_FRAGLIST | BR_F_VLAN_CHALLENGED | BR_F_GSO_SOFTWARE;

// 2 priority bytes (most significant first), then the address.
struct bridge_id {
  u8 prio[2];
  u8 addr[6];
};
static_assert(sizeof(bridge_id) == 8);
typedef u16 port_id;

struct br_port_stats {
  u64 rx_packets, rx_bytes, tx_packets, tx_bytes;
};
static_assert(sizeof(br_port_stats) == 32);

struct br_fdb_entry {
  hlist_node hlist;
  br_port *dst;
  unsigned long updated;
  unsigned long used;
  u8 addr[6];
  u16 vlan_id;
  // bit 7 local, 6 static, 5 added by user, 4 added by external learning
  u8 flags;
  deferred_callback rcu;
};
constexpr u8 BR_FDB_LOCAL = 0x80, BR_FDB_STATIC = 0x40, BR_FDB_USER = 0x20, BR_FDB_EXT = 0x10;

// The 16-byte record of the old interface (ioctl, "brforward").
struct __fdb_entry {
  u8 mac_addr[6];
  u8 port_no;
  u8 is_local;
  u32 ageing_timer_value;
  u8 port_hi;
  u8 pad0;
  u16 unused;
};
static_assert(sizeof(__fdb_entry) == 16);
static_assert(__builtin_offsetof(__fdb_entry, ageing_timer_value) == 8);
static_assert(__builtin_offsetof(__fdb_entry, port_hi) == 12);

// The frame's state inside the bridge, in the packet's control block.
struct br_input_cb {
  net_device *brdev;
  int igmp;  // the IGMP or MLD message type snooping found, else 0
  int mrouters_only;
  u8 proxyarp_replied;
};
static_assert(sizeof(br_input_cb) <= 48);
static inline br_input_cb *BR_INPUT_SKB_CB(skbuff *skb) { return (br_input_cb *)skb->control_block; }

struct br_config_bpdu {
  u8 topology_change : 1;
  u8 topology_change_ack : 1;
  bridge_id root;
  int root_path_cost;
  bridge_id bridge_id_;
  port_id port;
  int message_age;
  int max_age;
  int hello_time;
  int forward_delay;
};

// Multicast snooping: the key of a group (an IPv4 address fills the first
// 4 bytes), the per-family querier records, and the database records.
struct br_group_addr {
  union {
    be32 ip4;
    in6_addr ip6;
  } u;
  be16 proto;
  u16 vid;
};
static_assert(sizeof(br_group_addr) == 20);

// Another querier on the segment: its timer runs while it is heard.
struct br_other_query {
  wheel_timer timer;
  unsigned long delay_time;
};
// The bridge's own queries, on the bridge device or a port.
struct br_own_query {
  wheel_timer timer;
  u32 startup_sent;
};
struct br_querier {
  br_group_addr addr;
  br_port *port;  // RCU
};

struct br_mdb_entry {
  hlist_node hlist[2];  // the chain link of table version 0 and of version 1
  br_bridge *br;
  br_port_group *ports;  // RCU, descending port key
  deferred_callback rcu;
  wheel_timer timer;
  br_group_addr addr;
  bool host_joined;
};

constexpr u8 MDB_TEMPORARY = 0, MDB_PERMANENT = 1;
constexpr u8 MDB_PG_FLAGS_MCAST_TO_UNICAST = 0x1;

struct br_port_group {
  br_port *port;
  br_port_group *next;  // RCU
  hlist_node mglist;    // the port's memberships
  deferred_callback rcu;
  wheel_timer timer;
  br_group_addr addr;
  u8 eth_addr[6];
  u8 state;
  u8 flags;
};

struct br_mdb_table {
  hlist_head *mhash;
  deferred_callback rcu;
  br_mdb_table *old;  // the table this one replaced, until it is freed
  u32 size;           // entries
  u32 max;            // chains, a power of two
  u32 secret;
  u32 ver;
};

struct br_bridge {
  // Changed under the routing lock and the bridge lock; read under RCU.
  list_head port_list;  // newest port first
  net_device *dev;
  br_port_stats *stats;
  spinlock_t hash_lock;
  hlist_head hash[BR_HASH_SIZE];  // changed under hash_lock
  // The route attached to frames handed to the IPv4/IPv6 filters.
  dst_entry fake_rtable;
  u32 fake_metrics[RTAX_MAX];
  bool nf_call_iptables, nf_call_ip6tables, nf_call_arptables;
  u16 group_fwd_mask;
  u16 group_fwd_mask_required;

  // Spanning-tree state, under `lock`.
  spinlock_t lock;
  bridge_id designated_root;
  bridge_id bridge_id_;
  u32 root_path_cost;
  unsigned long max_age, hello_time, forward_delay;
  unsigned long bridge_max_age;
  unsigned long ageing_time;
  unsigned long bridge_hello_time, bridge_forward_delay;
  u8 group_addr[6];
  bool group_addr_set;
  u16 root_port;
  br_stp_mode stp_enabled;
  u8 topology_change;
  u8 topology_change_detected;

  // Multicast snooping, under `multicast_lock` (bottom halves off); the
  // frame path reads the table and the router list under RCU.
  spinlock_t multicast_lock;
  u8 multicast_router;
  u8 mc_flags;
  u32 hash_elasticity, hash_max;
  u32 multicast_last_member_count, multicast_startup_query_count;
  unsigned long multicast_last_member_interval, multicast_membership_interval, multicast_querier_interval,
      multicast_query_interval, multicast_query_response_interval, multicast_startup_query_interval;
  br_mdb_table *mdb;  // RCU
  hlist_head router_list;  // RCU, descending port key
  wheel_timer multicast_router_timer;
  br_other_query ip4_other_query, ip6_other_query;
  br_own_query ip4_own_query, ip6_own_query;
  br_querier ip4_querier, ip6_querier;

  wheel_timer hello_timer, tcn_timer, topology_change_timer, gc_timer;
  kobject *ifobj;  // "brif"
  u32 auto_cnt;
};
constexpr u8 BR_MC_DISABLED = 0x1, BR_MC_QUERIER = 0x2, BR_MC_QUERY_USE_IFADDR = 0x4, BR_MC_HAS_IPV6 = 0x8;

struct br_port {
  br_bridge *br;
  net_device *dev;
  list_head list;
  u8 priority;
  u8 state;
  u16 port_no;
  u8 topology_change_ack;
  u8 config_pending;
  port_id port_id_;
  port_id designated_port;
  bridge_id designated_root;
  bridge_id designated_bridge;
  u32 path_cost;
  u32 designated_cost;
  unsigned long designated_age;
  wheel_timer forward_delay_timer, hold_timer, message_age_timer;
  kobject kobj;
  deferred_callback rcu;
  u32 flags;
  u8 multicast_router;
  char sysfs_name[IFNAMSIZ];
  br_own_query ip4_own_query, ip6_own_query;
  wheel_timer multicast_router_timer;
  hlist_head mglist;  // memberships, under the multicast lock
  hlist_node rlist;   // in the bridge's router list when linked
};

static inline bool br_port_exists(const net_device *dev) { return dev->priv_flags & IFF_BRIDGE_PORT; }
int br_rx_handler(skbuff **pskb);
static inline br_port *br_port_get_rcu(const net_device *dev) {
  return (br_port *)READ_ONCE(dev->rx_handler_data);
}
static inline br_port *br_port_get_rtnl(const net_device *dev) {
  return br_port_exists(dev) ? (br_port *)dev->rx_handler_data : nullptr;
}
static inline br_port *br_port_get_check_rcu(const net_device *dev) {
  return br_port_exists(dev) ? br_port_get_rcu(dev) : nullptr;
}
static inline bool br_is_bridge(const net_device *dev) { return dev->priv_flags & IFF_EBRIDGE; }
static inline br_bridge *br_of(const net_device *dev) { return (br_bridge *)netdev_priv(dev); }
static inline unsigned long br_hold_time(const br_bridge *br) {
  return br->topology_change ? br->forward_delay : br->ageing_time;
}
static inline bool br_is_link_local(const u8 *a) {
  return a[0] == 0x01 && a[1] == 0x80 && a[2] == 0xC2 && a[3] == 0 && a[4] == 0 && (a[5] & 0xF0) == 0;
}
static inline bool br_oper_up(const net_device *dev) {
  return dev->operstate == IF_OPER_UP || dev->operstate == 0;
}

// The bridge lock with bottom halves off.
struct [[nodiscard]] br_lock_guard {
  spinlock_t *l;
  explicit br_lock_guard(br_bridge *br) : l(&br->lock) {
    local_bh_disable();
    spin_lock(l);
  }
  ~br_lock_guard() {
    spin_unlock(l);
    local_bh_enable();
  }
  br_lock_guard(const br_lock_guard &) = delete;
  br_lock_guard &operator=(const br_lock_guard &) = delete;
};
struct [[nodiscard]] br_hash_guard {
  spinlock_t *l;
  explicit br_hash_guard(br_bridge *br) : l(&br->hash_lock) {
    local_bh_disable();
    spin_lock(l);
  }
  ~br_hash_guard() {
    spin_unlock(l);
    local_bh_enable();
  }
  br_hash_guard(const br_hash_guard &) = delete;
  br_hash_guard &operator=(const br_hash_guard &) = delete;
};

// Device (br_device.cpp).
void br_dev_setup(net_device *dev);
netdev_tx_t br_dev_start_xmit(skbuff *skb, net_device *dev);
extern const net_device_ops br_netdev_ops;
void br_fake_rtable_init(br_bridge *br);
extern dst_ops br_fake_dst_ops;
void br_dev_unwind(net_device *dev);

// Bridges and ports (br_if.cpp).
[[nodiscard]] int br_bridge_create(net_namespace *net, const char *name);
[[nodiscard]] int br_bridge_destroy(net_namespace *net, const char *name);
void br_bridge_delete(net_device *dev, list_head *head);
[[nodiscard]] int br_port_add(br_bridge *br, net_device *dev);
[[nodiscard]] int br_port_del(br_bridge *br, net_device *dev);
int br_ports_min_mtu(const br_bridge *br);
void br_port_flags_changed(br_port *p, u32 mask);
u32 br_port_default_cost(net_device *dev);
void br_update_auto_port_count(br_bridge *br);
void br_ports_set_promisc(br_bridge *br);
void br_features_recompute(br_bridge *br);
netdev_features_t br_features_fix(br_bridge *br, netdev_features_t features);
void br_port_link_check(br_port *p);
void br_net_exit(net_namespace *net);
// A step of br_port_add made to fail by the self-tests (0: none).
extern int br_port_add_fail_step;

// Events (br_notify.cpp).
int br_netdev_event(notifier_block *nb, unsigned long event, void *ptr);
extern notifier_block br_netdev_notifier;
int br_switchdev_fdb_event(notifier_block *nb, unsigned long event, void *ptr);
extern notifier_block br_switchdev_notifier;

// Frame path (br_input.cpp, br_forward.cpp).
int br_handle_frame_finish(net_namespace *net, sock *sk, skbuff *skb);
void br_pass_up(skbuff *skb);
int br_local_frame_learn(net_namespace *net, sock *sk, skbuff *skb);
void br_deliver(const br_port *to, skbuff *skb);
void br_forward_unicast(const br_port *to, skbuff *skb, skbuff *skb0);
void br_flood_local(br_bridge *br, skbuff *skb, bool unicast);
void br_flood_received(br_bridge *br, skbuff *skb, skbuff *skb2, bool unicast);
int br_forward_finish(net_namespace *net, sock *sk, skbuff *skb);
int br_dev_queue_push_xmit(net_namespace *net, sock *sk, skbuff *skb);
// Filled by modules only.
struct nf_br_ops_t {
  int (*br_dev_xmit_hook)(skbuff *skb);
};
extern int (*br_should_route_hook)(skbuff *skb);
extern const nf_br_ops_t *nf_br_ops;

// Forwarding database (br_fdb.cpp).
[[nodiscard]] int br_fdb_init();
// The lookups run for every frame, so they are inline where the frame path
// calls them. The salt is drawn once at start-up; all bridges share it.
extern u32 br_fdb_salt;
static inline hlist_head *br_fdb_chain(br_bridge *br, const u8 *addr, u16 vid) {
  // Bytes 2..5 carry the most variation of an Ethernet address.
  u32 key = (u32)addr[2] << 24 | (u32)addr[3] << 16 | (u32)addr[4] << 8 | addr[5];
  return &br->hash[jhash_2words(key, vid, br_fdb_salt) & (BR_HASH_SIZE - 1)];
}
// Any entry, live or not (RCU or the table lock).
static inline br_fdb_entry *br_fdb_find(hlist_head *head, const u8 *addr, u16 vid) {
  br_fdb_entry *f;
  hlist_for_each_entry_rcu (f, head, hlist)
    if (ether_addr_equal(f->addr, addr) && f->vlan_id == vid) return f;
  return nullptr;
}
static inline bool br_fdb_expired(const br_bridge *br, const br_fdb_entry *f) {
  return !(f->flags & BR_FDB_STATIC) && time_before_eq(f->updated + br_hold_time(br), jiffies);
}
// A live entry.
static inline br_fdb_entry *br_fdb_lookup(br_bridge *br, const u8 *addr, u16 vid) {
  br_fdb_entry *f = br_fdb_find(br_fdb_chain(br, addr, vid), addr, vid);
  return f && !br_fdb_expired(br, f) ? f : nullptr;
}
void br_fdb_learn_slow(br_bridge *br, br_port *p, br_fdb_entry *f, hlist_head *head, const u8 *addr, u16 vid,
                       bool user);
// Learns a source address on a port in state learning or forwarding.
static inline void br_fdb_learn(br_bridge *br, br_port *p, const u8 *addr, u16 vid, bool user) {
  if (br_hold_time(br) == 0) return;
  if (p->state != BR_STATE_LEARNING && p->state != BR_STATE_FORWARDING) return;
  hlist_head *head = br_fdb_chain(br, addr, vid);
  br_fdb_entry *f = br_fdb_find(head, addr, vid);
  if (f && f->dst == p && !(f->flags & BR_FDB_LOCAL) && !user) [[likely]] {
    // Known on the same port: only the time, and only when it moved.
    unsigned long now = jiffies;
    if (f->updated != now) f->updated = now;
    return;
  }
  br_fdb_learn_slow(br, p, f, head, addr, vid, user);
}
[[nodiscard]] int br_fdb_insert(br_bridge *br, br_port *p, const u8 *addr, u16 vid);
[[nodiscard]] int br_fdb_insert_local(br_bridge *br, br_port *p, const u8 *addr, u16 vid);
void br_fdb_port_addr_changed(br_port *p, const u8 *newaddr);
void br_fdb_bridge_addr_changed(br_bridge *br, const u8 *newaddr);
void br_fdb_delete_port_entries(br_bridge *br, const br_port *p, u16 vid, bool all);
void br_fdb_flush(br_bridge *br);
void br_fdb_unsync_static(br_bridge *br, br_port *p);
int br_fdb_fill_records(br_bridge *br, void *buf, unsigned long maxnum, unsigned long skip);
[[nodiscard]] int br_fdb_extern_add(br_bridge *br, br_port *p, const u8 *addr, u16 vid);
[[nodiscard]] int br_fdb_extern_del(br_bridge *br, br_port *p, const u8 *addr, u16 vid);
int br_fdb_add_request(ndmsg *ndm, netlink_attr **tb, net_device *dev, const u8 *addr, u16 vid, u16 nlh_flags);
int br_fdb_del_request(ndmsg *ndm, netlink_attr **tb, net_device *dev, const u8 *addr, u16 vid);
int br_fdb_dump(skbuff *skb, netlink_dump_state *cb, net_device *dev, net_device *filter_dev, int idx);
void br_fdb_gc(unsigned long data);
u8 br_fdb_nud_state(const br_bridge *br, const br_fdb_entry *f);
extern kmem_cache *br_fdb_cache;

// Spanning tree (br_stp.cpp, br_stp_if.cpp).
void br_port_init_stp(br_port *p);
void br_port_stp_enable(br_port *p);
void br_port_stp_disable(br_port *p);
void br_stp_bridge_up(br_bridge *br);
void br_stp_bridge_down(br_bridge *br);
void br_stp_set_mode(br_bridge *br, u32 on);
bool br_pick_bridge_addr(br_bridge *br);
void br_set_bridge_addr(br_bridge *br, const u8 *addr);
void br_set_bridge_priority(br_bridge *br, u16 prio);
[[nodiscard]] int br_set_port_priority(br_port *p, unsigned long prio);
[[nodiscard]] int br_set_port_path_cost(br_port *p, unsigned long cost);
[[nodiscard]] int br_set_hello_time(br_bridge *br, unsigned long t);
[[nodiscard]] int br_set_max_age(br_bridge *br, unsigned long t);
[[nodiscard]] int br_set_forward_delay(br_bridge *br, unsigned long t);
void br_set_forward_delay_locked(br_bridge *br, unsigned long t);
[[nodiscard]] int br_set_ageing_time(br_bridge *br, unsigned long t);
void br_port_set_state(br_port *p, u8 state);
void br_port_log_state(const br_port *p);
void br_stp_recv_config(br_port *p, const br_config_bpdu *bpdu);
void br_stp_recv_tcn(br_port *p);
void br_send_config_for_port(br_port *p);
void br_send_tcn_to_root(br_bridge *br);
void br_config_generation(br_bridge *br);
void br_topology_change_detect(br_bridge *br);
void br_become_root(br_bridge *br);
void br_stp_configuration_update(br_bridge *br);
void br_port_state_update(br_bridge *br);
br_port *br_port_by_number(const br_bridge *br, u16 port_no);
bool br_is_root(const br_bridge *br);
bool br_port_is_designated(const br_port *p);
bool br_is_designated_for_some_port(const br_bridge *br);
void br_port_become_designated(br_port *p);
// Where "/sbin/bridge-stp" is looked for; the self-tests point it elsewhere.
extern const char *br_stp_program;

// BPDUs and timers (br_stp_bpdu.cpp, br_stp_timer.cpp).
void br_bpdu_send_config(br_port *p, const br_config_bpdu *bpdu);
void br_bpdu_send_tcn(br_port *p);
void br_bpdu_send(br_port *p, const u8 *data, unsigned length);
void br_bpdu_rcv(const stp_proto *proto, skbuff *skb, net_device *dev);
extern const stp_proto br_stp_proto;
void br_bridge_timers_init(br_bridge *br);
void br_port_timers_init(br_port *p);
unsigned long br_timer_remaining(const wheel_timer *timer);
int br_format_bridge_id(char *buf, const bridge_id *id);
u16 br_time_to_wire(unsigned long j);
unsigned long br_time_from_wire(u16 ticks);

// Netlink (br_netlink.cpp).
[[nodiscard]] int br_netlink_init();
void br_netlink_fini();
void br_port_link_notify(int type, br_port *p);
int br_af_setlink(net_device *dev, nlmsghdr *nlh, u16 flags);
int br_af_getlink(skbuff *skb, u32 pid, u32 seq, net_device *dev, u32 filter_mask, int nlflags);
int br_af_dellink(net_device *dev, nlmsghdr *nlh, u16 flags);
[[nodiscard]] int br_port_request_state(br_port *p, u8 state);
extern rtnl_link_ops br_link_ops;

// Ioctls (br_ioctl.cpp).
int br_ioctl_global(net_namespace *net, unsigned cmd, u32 uarg);
int br_dev_do_ioctl(net_device *dev, void *ifr, int cmd);

// Multicast snooping (br_multicast.cpp).
[[nodiscard]] int br_multicast_rcv(br_bridge *br, br_port *port, skbuff *skb, u16 vid);
br_mdb_entry *br_mdb_get(br_bridge *br, skbuff *skb, u16 vid);
br_mdb_entry *br_mdb_ip_get(br_mdb_table *mdb, const br_group_addr *dst);
br_mdb_entry *br_multicast_get_entry(br_bridge *br, br_port *port, const br_group_addr *group);
br_port_group *br_multicast_new_port_group(br_port *port, const br_group_addr *group, br_port_group *next,
                                           u8 state, const u8 *src);
void br_multicast_del_pg(br_mdb_entry *mp, br_port_group *pg, br_port_group **pp);
void br_multicast_init(br_bridge *br);
void br_multicast_open(br_bridge *br);
void br_multicast_stop(br_bridge *br);
void br_multicast_dev_del(br_bridge *br);
void br_multicast_add_port(br_port *port);
void br_multicast_del_port(br_port *port);
void br_multicast_enable_port(br_port *port);
void br_multicast_disable_port(br_port *port);
[[nodiscard]] int br_multicast_set_router(br_bridge *br, unsigned long val);
[[nodiscard]] int br_multicast_set_port_router(br_port *p, unsigned long val);
[[nodiscard]] int br_multicast_toggle(br_bridge *br, unsigned long val);
[[nodiscard]] int br_multicast_set_querier(br_bridge *br, unsigned long val);
[[nodiscard]] int br_multicast_set_hash_max(br_bridge *br, unsigned long val);
bool br_multicast_querier_exists(br_bridge *br, const skbuff *skb);
bool br_multicast_is_router(br_bridge *br);
void br_multicast_flood(br_mdb_entry *mdst, skbuff *skb, skbuff *skb0,
                        void (*deliver)(const br_port *to, skbuff *skb));
void br_mcast_deliver_local(br_mdb_entry *mdst, skbuff *skb);
void br_mcast_forward_received(br_mdb_entry *mdst, skbuff *skb, skbuff *skb2);
// An item of br_multicast_list_adjacent's list.
struct br_ip_list {
  list_head list;
  br_group_addr addr;
};
int br_multicast_list_adjacent(net_device *dev, list_head *list);
bool br_multicast_has_querier_adjacent(net_device *dev, int proto);
bool br_multicast_has_querier_anywhere(net_device *dev, int proto);
// Advanced by every table rebuild; part of the dump's consistency number.
extern u32 br_mdb_rehash_seq;

// The multicast lock with bottom halves off.
struct [[nodiscard]] br_mc_guard {
  spinlock_t *l;
  explicit br_mc_guard(br_bridge *br) : l(&br->multicast_lock) {
    local_bh_disable();
    spin_lock(l);
  }
  ~br_mc_guard() {
    spin_unlock(l);
    local_bh_enable();
  }
  br_mc_guard(const br_mc_guard &) = delete;
  br_mc_guard &operator=(const br_mc_guard &) = delete;
};

// Multicast database messages (br_mdb.cpp).
void br_mdb_init();
void br_mdb_uninit();
void br_mdb_notify(net_device *dev, br_port *port, const br_group_addr *group, int type, u8 state);
void br_rtr_notify(net_device *dev, br_port *port, int type);
constexpr int RTM_NEWMDB = 84, RTM_DELMDB = 85, RTM_GETMDB = 86;
constexpr unsigned RTNLGRP_MDB = 26;

// Sysfs (br_sysfs_br.cpp, br_sysfs_if.cpp).
[[nodiscard]] int br_sysfs_addbr(net_device *dev);
void br_sysfs_delbr(net_device *dev);
[[nodiscard]] int br_sysfs_addport(br_port *p);
[[nodiscard]] int br_sysfs_renameport(br_port *p);
void br_sysfs_delport(br_port *p);
extern const sysfs_ops brport_sysfs_ops;
extern kobj_type br_port_ktype;
