// Network devices. A `net_device` is allocated with the driver's private
// area behind it (`alloc_netdev_mqs`), registered under the routing-netlink
// lock, taken out of service by `unregister_netdevice_queue`, and finished
// after the lock is released: the final stage waits until no reference is
// left, then `free_netdev` (or the destructor) releases the record.
//
// Lifetime: the reference count counts lookups and the registration itself;
// the memory belongs to the embedded `device` once the device was registered
// and goes with its last reference.
#pragma once
#include <veska/compiler.h>
#include <veska/device.h>
#include <veska/dynamic_queue_limits.h>
#include <veska/hrtimer.h>
#include <veska/interrupt.h>
#include <veska/list.h>
#include <veska/net_namespace.h>
#include <veska/notifier.h>
#include <veska/skbuff.h>
#include <veska/timer.h>
#include <veska/bitops.h>
#include <veska/types.h>

typedef u64 netdev_features_t;

constexpr unsigned IFNAMSIZ = 16;
constexpr unsigned IFALIASZ = 256;
constexpr unsigned MAX_ADDR_LEN = 32;
constexpr unsigned NETDEV_HASHBITS = 8;
constexpr unsigned NETDEV_HASHENTRIES = 1u << NETDEV_HASHBITS;
constexpr unsigned NETDEV_ALIGN = 32;

// Offload feature bits of the device core (the segmentation ones live with
// the packet buffer).
// The checksum and scatter-gather bits are in skbuff.h, for segmentation.
constexpr netdev_features_t NETIF_F_FRAGLIST = 1ull << 6, NETIF_F_LRO = 1ull << 15, NETIF_F_TSO = 1ull << 16,
                            NETIF_F_UFO = 1ull << 17, NETIF_F_GSO_ROBUST = 1ull << 18, NETIF_F_TSO_ECN = 1ull << 19,
                            NETIF_F_TSO6 = 1ull << 20, NETIF_F_RXCSUM = 1ull << 34, NETIF_F_BUSY_POLL = 1ull << 43;
constexpr netdev_features_t NETIF_F_HIGHDMA = 1ull << 5, NETIF_F_HW_VLAN_CTAG_FILTER = 1ull << 9,
                            NETIF_F_GSO = 1ull << 11, NETIF_F_LLTX = 1ull << 12, NETIF_F_NETNS_LOCAL = 1ull << 13,
                            NETIF_F_GRO = 1ull << 14, NETIF_F_NOCACHE_COPY = 1ull << 35;

// Interface flags (user-visible ABI).
constexpr u32 IFF_UP = 0x1, IFF_BROADCAST = 0x2, IFF_DEBUG = 0x4, IFF_LOOPBACK = 0x8, IFF_POINTOPOINT = 0x10,
              IFF_NOTRAILERS = 0x20, IFF_RUNNING = 0x40, IFF_NOARP = 0x80, IFF_PROMISC = 0x100,
              IFF_ALLMULTI = 0x200, IFF_MASTER = 0x400, IFF_SLAVE = 0x800, IFF_MULTICAST = 0x1000,
              IFF_PORTSEL = 0x2000, IFF_AUTOMEDIA = 0x4000, IFF_DYNAMIC = 0x8000, IFF_LOWER_UP = 0x10000,
              IFF_DORMANT = 0x20000, IFF_ECHO = 0x40000;
// Flags dev_change_flags may set, and the ones it keeps from the device.
constexpr u32 IFF_CHANGEABLE = 0xf0a4, IFF_KEPT = 0x70f5b;

// Private flags the core reads.
constexpr u32 IFF_XMIT_DST_RELEASE = 0x20, IFF_UNICAST_FLT = 0x1000, IFF_TEAM_PORT = 0x2000,
              IFF_XMIT_DST_RELEASE_PERM = 0x20000, IFF_NO_QUEUE = 0x200000, IFF_NO_IP_ALIGN = 0x1000000;
// A layer-3 master device; no device here sets it, so its addresses and
// routes are never skipped.
constexpr u32 IFF_L3MDEV_MASTER = 0x40000;

// Bits of `state`.
constexpr unsigned __LINK_STATE_START = 0, __LINK_STATE_PRESENT = 1, __LINK_STATE_NOCARRIER = 2,
                   __LINK_STATE_LINKWATCH_PENDING = 3, __LINK_STATE_DORMANT = 4;

// Registration states.
constexpr u8 NETREG_UNINITIALIZED = 0, NETREG_REGISTERED = 1, NETREG_UNREGISTERING = 2,
             NETREG_UNREGISTERED = 3, NETREG_RELEASED = 4, NETREG_DUMMY = 5;

// How a name was given.
constexpr u8 NET_NAME_UNKNOWN = 0, NET_NAME_ENUM = 1, NET_NAME_PREDICTABLE = 2, NET_NAME_USER = 3,
             NET_NAME_RENAMED = 4;
// How the hardware address was given (sysfs "addr_assign_type").
constexpr u8 NET_ADDR_PERM = 0, NET_ADDR_RANDOM = 1, NET_ADDR_STOLEN = 2, NET_ADDR_SET = 3;

// Notifier events.
constexpr unsigned long NETDEV_UP = 1, NETDEV_DOWN = 2, NETDEV_CHANGE = 4, NETDEV_REGISTER = 5,
                        NETDEV_UNREGISTER = 6, NETDEV_CHANGEMTU = 7, NETDEV_CHANGEADDR = 8,
                        NETDEV_GOING_DOWN = 9, NETDEV_CHANGENAME = 10, NETDEV_FEAT_CHANGE = 11,
                        NETDEV_BONDING_FAILOVER = 12, NETDEV_PRE_TYPE_CHANGE = 14,
                        NETDEV_PRE_UP = 13, NETDEV_POST_INIT = 16, NETDEV_UNREGISTER_FINAL = 17,
                        NETDEV_NOTIFY_PEERS = 19, NETDEV_JOIN = 20, NETDEV_CHANGEUPPER = 21,
                        NETDEV_RESEND_IGMP = 22, NETDEV_PRECHANGEMTU = 23, NETDEV_BONDING_INFO = 25,
                        NETDEV_PRECHANGEUPPER = 26;

struct net_device;
struct qdisc;
struct softirq_action;
struct header_ops;
struct neighbour;
struct rtnl_link_ops;
struct ndmsg;
struct netlink_attr;
struct netlink_dump_state;
struct nlmsghdr;
struct sockaddr {
  u16 sa_family;
  char sa_data[14];
};
static_assert(sizeof(sockaddr) == 16);
// Legacy bus settings of an interface.
struct ifmap {
  u32 mem_start, mem_end;
  u16 base_addr;
  u8 irq, dma, port;
};
static_assert(sizeof(ifmap) == 16);

// A driver's ethtool operations (records in veska/ethtool.h); an empty slot
// makes the commands that need it answer -EOPNOTSUPP. `default_ethtool_ops`
// is the empty table a device has unless its driver sets one.
struct ethtool_cmd;
struct ethtool_drvinfo;
struct ethtool_regs;
struct ethtool_wolinfo;
struct ethtool_eeprom;
struct ethtool_coalesce;
struct ethtool_ringparam;
struct ethtool_pauseparam;
struct ethtool_test;
struct ethtool_stats;
struct ethtool_rxnfc;
struct ethtool_flash;
struct ethtool_channels;
struct ethtool_dump;
struct ethtool_ts_info;
struct ethtool_modinfo;
struct ethtool_eee;
struct ethtool_tunable;
struct ethtool_ops {
  int (*get_settings)(net_device *dev, ethtool_cmd *cmd);
  int (*set_settings)(net_device *dev, ethtool_cmd *cmd);
  void (*get_drvinfo)(net_device *dev, ethtool_drvinfo *info);
  int (*get_regs_len)(net_device *dev);
  void (*get_regs)(net_device *dev, ethtool_regs *regs, void *p);
  void (*get_wol)(net_device *dev, ethtool_wolinfo *wol);
  int (*set_wol)(net_device *dev, ethtool_wolinfo *wol);
  u32 (*get_msglevel)(net_device *dev);
  void (*set_msglevel)(net_device *dev, u32 value);
  int (*nway_reset)(net_device *dev);
  u32 (*get_link)(net_device *dev);
  int (*get_eeprom_len)(net_device *dev);
  int (*get_eeprom)(net_device *dev, ethtool_eeprom *ee, u8 *data);
  int (*set_eeprom)(net_device *dev, ethtool_eeprom *ee, u8 *data);
  int (*get_coalesce)(net_device *dev, ethtool_coalesce *c);
  int (*set_coalesce)(net_device *dev, ethtool_coalesce *c);
  void (*get_ringparam)(net_device *dev, ethtool_ringparam *r);
  int (*set_ringparam)(net_device *dev, ethtool_ringparam *r);
  void (*get_pauseparam)(net_device *dev, ethtool_pauseparam *p);
  int (*set_pauseparam)(net_device *dev, ethtool_pauseparam *p);
  void (*self_test)(net_device *dev, ethtool_test *t, u64 *data);
  void (*get_strings)(net_device *dev, u32 stringset, u8 *data);
  int (*set_phys_id)(net_device *dev, int state);
  void (*get_ethtool_stats)(net_device *dev, ethtool_stats *s, u64 *data);
  int (*begin)(net_device *dev);
  void (*complete)(net_device *dev);
  u32 (*get_priv_flags)(net_device *dev);
  int (*set_priv_flags)(net_device *dev, u32 flags);
  int (*get_sset_count)(net_device *dev, int sset);
  int (*get_rxnfc)(net_device *dev, ethtool_rxnfc *info, u32 *rule_locs);
  int (*set_rxnfc)(net_device *dev, ethtool_rxnfc *info);
  int (*flash_device)(net_device *dev, ethtool_flash *f);
  int (*reset)(net_device *dev, u32 *flags);
  u32 (*get_rxfh_key_size)(net_device *dev);
  u32 (*get_rxfh_indir_size)(net_device *dev);
  int (*get_rxfh)(net_device *dev, u32 *indir, u8 *key, u8 *hfunc);
  int (*set_rxfh)(net_device *dev, const u32 *indir, const u8 *key, u8 hfunc);
  void (*get_channels)(net_device *dev, ethtool_channels *ch);
  int (*set_channels)(net_device *dev, ethtool_channels *ch);
  int (*get_dump_flag)(net_device *dev, ethtool_dump *d);
  int (*get_dump_data)(net_device *dev, ethtool_dump *d, void *buf);
  int (*set_dump)(net_device *dev, ethtool_dump *d);
  int (*get_ts_info)(net_device *dev, ethtool_ts_info *info);
  int (*get_module_info)(net_device *dev, ethtool_modinfo *m);
  int (*get_module_eeprom)(net_device *dev, ethtool_eeprom *ee, u8 *data);
  int (*get_eee)(net_device *dev, ethtool_eee *e);
  int (*set_eee)(net_device *dev, ethtool_eee *e);
  int (*get_tunable)(net_device *dev, const ethtool_tunable *t, void *data);
  int (*set_tunable)(net_device *dev, const ethtool_tunable *t, const void *data);
};

// A polling receive context, embedded in the driver's private area.
struct napi_context {
  list_head poll_list;  // self-linked when on no poll list
  unsigned long state;  // NAPI_STATE_* bits
  int weight;
  u32 gro_count;
  int (*poll)(napi_context *napi, int budget);
  net_device *dev;
  skbuff *gro_list;  // newest first
  skbuff *skb;       // handed out by napi_get_frags
  hrtimer timer;
  list_head dev_list;
  hlist_node napi_hash_node;
  u32 napi_id;
};
constexpr unsigned NAPI_STATE_SCHED = 0, NAPI_STATE_DISABLE = 1, NAPI_STATE_NPSVC = 2, NAPI_STATE_HASHED = 3;

// The receive and transmit state of the processor.
struct softnet_data {
  list_head poll_list;
  skb_queue process_queue;
  u32 processed;
  u32 time_squeeze;
  u32 cpu_collision;
  u32 received_rps;
  qdisc *output_queue;
  qdisc **output_queue_tailp;
  skbuff *completion_queue;
  u32 dropped;
  skb_queue input_pkt_queue;
  napi_context backlog;
};
extern softnet_data softnet;
extern int dev_weight, netdev_budget, netdev_max_backlog, netdev_tstamp_prequeue;

// A protocol's or tap's receive handler.
struct packet_handler {
  be16 type;  // network order; ETH_P_ALL takes every protocol
  net_device *dev;
  int (*func)(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig_dev);
  bool (*id_match)(packet_handler *pt, sock *sk);
  void *af_packet_priv;
  list_head list;
};
constexpr u16 ETH_P_ALL = 0x0003;
extern list_head ptype_all;
extern list_head ptype_base[16];
void dev_add_pack(packet_handler *pt);
void __dev_remove_pack(packet_handler *pt);
void dev_remove_pack(packet_handler *pt);
extern int timestamp_users;

// Receive entry points: 0 delivered (or queued), 1 dropped.
int netif_rx(skbuff *skb);
// netif_rx for a driver that counts what it hands over: when the buffer is
// queued, 1 goes to *packets and its length to *bytes under the mask the
// queueing holds anyway, so the pair needs no mask of its own.
int netif_rx_count(skbuff *skb, u64 *packets, u64 *bytes);
int netif_rx_ni(skbuff *skb);
int netif_receive_skb(skbuff *skb);
int netif_receive_now(skbuff *skb);
void netdev_rx_softirq(softirq_action *action);
int netdev_rx_core_init();
void backlog_flush_device(net_device *dev);
// Re-injecting a transmitted frame as received (virtual links, loop-back copies).
bool is_skb_forwardable(const net_device *dev, const skbuff *skb);
int __dev_forward_skb(net_device *dev, skbuff *skb);
int dev_forward_skb(net_device *dev, skbuff *skb);
int dev_loopback_xmit(net_namespace *net, sock *sk, skbuff *skb);
void netdev_rx_csum_fault(net_device *dev);
void net_enable_timestamp();
void net_disable_timestamp();
void net_inc_ingress_queue();
void net_dec_ingress_queue();
extern int ingress_users;

// Results of a device's receive handler.
enum rx_handler_result : int {
  RX_HANDLER_CONSUMED = 0,
  RX_HANDLER_ANOTHER = 1,
  RX_HANDLER_EXACT = 2,
  RX_HANDLER_PASS = 3
};
[[nodiscard]] int netdev_rx_handler_register(net_device *dev, int (*handler)(skbuff **pskb), void *data);
void netdev_rx_handler_unregister(net_device *dev);
bool netdev_is_rx_handler_busy(net_device *dev);

// NAPI.
void netif_napi_add(net_device *dev, napi_context *napi, int (*poll)(napi_context *, int), int weight);
void netif_napi_del(napi_context *napi);
void napi_disable(napi_context *n);
static inline void napi_enable(napi_context *n) {
  clear_bit(NAPI_STATE_SCHED, &n->state);
  clear_bit(NAPI_STATE_NPSVC, &n->state);
}
void __napi_schedule(napi_context *n);
// Interrupts off: the context goes on the poll list and the receive softirq
// is marked pending, in the interrupt handler's own frame.
static inline void __napi_schedule_irqoff(napi_context *n) {
  list_add_tail(&n->poll_list, &softnet.poll_list);
  softirq_mark_pending(NET_RX_SOFTIRQ);
}
static inline bool napi_schedule(napi_context *n) {
  if (test_bit(NAPI_STATE_DISABLE, &n->state) || test_and_set_bit(NAPI_STATE_SCHED, &n->state)) return false;
  __napi_schedule(n);
  return true;
}
// The same from a hard interrupt handler, which runs with interrupts off.
static inline bool napi_schedule_irqoff(napi_context *n) {
  if (test_bit(NAPI_STATE_DISABLE, &n->state) || test_and_set_bit(NAPI_STATE_SCHED, &n->state)) return false;
  __napi_schedule_irqoff(n);
  return true;
}
void napi_complete_done_slow(napi_context *n, int work_done);
// The common end of a poll is inline: a context the core took off its list
// before calling the poll, with nothing held back for receive offload.
static inline void napi_complete_done(napi_context *n, int work_done) {
  if (!test_bit(NAPI_STATE_NPSVC, &n->state) && !n->gro_list && n->poll_list.next == &n->poll_list &&
      test_and_clear_bit(NAPI_STATE_SCHED, &n->state))
    return;
  napi_complete_done_slow(n, work_done);
}
void __napi_complete(napi_context *n);
void napi_hash_add(napi_context *n);
void napi_hash_del(napi_context *n);
napi_context *napi_by_id(u32 id);

// --- Receive offload (net/core/gro.cpp) ---
// Results of the receive-offload entries: merged into a held buffer,
// merged with the newcomer's record freed, held, delivered unmerged,
// dropped.
enum gro_result : int { GRO_MERGED = 0, GRO_MERGED_FREE = 1, GRO_HELD = 2, GRO_NORMAL = 3, GRO_DROP = 4 };
constexpr unsigned MAX_GRO_SKBS = 8;  // held buffers per context
gro_result napi_gro_receive(napi_context *napi, skbuff *skb);
skbuff *napi_get_frags(napi_context *napi);
gro_result napi_gro_frags(napi_context *napi);
// Delivers the held buffers, oldest first; with flush_old, only those
// held before the current tick.
void napi_gro_flush(napi_context *napi, bool flush_old);
// --- end of receive offload ---

// The 23 driver-maintained counters, in their fixed order.
struct net_device_stats {
  u32 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast,
      collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
      rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
      tx_window_errors, rx_compressed, tx_compressed;
};
static_assert(sizeof(net_device_stats) == 23 * 4);

struct rtnl_link_stats64 {
  u64 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast,
      collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
      rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
      tx_window_errors, rx_compressed, tx_compressed;
};
static_assert(sizeof(rtnl_link_stats64) == 23 * 8);

// One hardware address on a device's list.
struct hw_addr_entry {
  list_head list;
  u8 addr[MAX_ADDR_LEN];
  u8 type;
  bool global_use;
  int sync_cnt;
  int refcount;
  int synced;
  deferred_callback rcu;
};
struct hw_addr_list {
  list_head list;
  int count;
};
constexpr u8 NETDEV_HW_ADDR_T_LAN = 1, NETDEV_HW_ADDR_T_UNICAST = 4, NETDEV_HW_ADDR_T_MULTICAST = 5;

// One transmit queue.
struct netdev_tx_queue {
  net_device *dev;
  struct qdisc *qdisc;
  struct qdisc *qdisc_sleeping;
  int xmit_lock_owner;  // 0 held by the processor, -1 free
  unsigned long trans_start;
  unsigned long trans_timeout;
  unsigned long state;  // bit 0 stopped by the driver, 1 by the byte limit, 2 frozen
  struct dql dql;
  kobject kobj;  // "tx-%u" under the device's "queues"
};

struct netdev_rx_queue_record {
  kobject kobj;
  net_device *dev;
};

// Transmit results of a driver.
enum netdev_tx_t : int { NETDEV_TX_OK = 0x00, NETDEV_TX_BUSY = 0x10 };

// The driver's operations; an empty entry means unsupported or the default.
struct net_device_ops {
  int (*ndo_init)(net_device *dev);
  void (*ndo_uninit)(net_device *dev);
  int (*ndo_open)(net_device *dev);
  int (*ndo_stop)(net_device *dev);
  netdev_tx_t (*ndo_start_xmit)(skbuff *skb, net_device *dev);
  u16 (*ndo_select_queue)(net_device *dev, skbuff *skb, void *accel_priv,
                          u16 (*fallback)(net_device *dev, skbuff *skb));
  void (*ndo_change_rx_flags)(net_device *dev, int flags);
  void (*ndo_set_rx_mode)(net_device *dev);
  int (*ndo_set_mac_address)(net_device *dev, void *addr);
  int (*ndo_validate_addr)(net_device *dev);
  int (*ndo_do_ioctl)(net_device *dev, void *ifr, int cmd);
  int (*ndo_set_config)(net_device *dev, ifmap *map);
  int (*ndo_change_mtu)(net_device *dev, int new_mtu);
  int (*ndo_neigh_setup)(net_device *dev, void *parms);
  void (*ndo_tx_timeout)(net_device *dev);
  rtnl_link_stats64 *(*ndo_get_stats64)(net_device *dev, rtnl_link_stats64 *storage);
  net_device_stats *(*ndo_get_stats)(net_device *dev);
  int (*ndo_vlan_rx_add_vid)(net_device *dev, be16 proto, u16 vid);
  int (*ndo_vlan_rx_kill_vid)(net_device *dev, be16 proto, u16 vid);
  // Busy polling: reaps the context's receive ring once from process
  // context, bottom halves off; the frames handed on, or -1 (BUSY_POLL_FAILED)
  // when the context cannot be polled now.
  int (*ndo_busy_poll)(napi_context *napi);
  int (*ndo_add_slave)(net_device *dev, net_device *slave_dev);
  int (*ndo_del_slave)(net_device *dev, net_device *slave_dev);
  netdev_features_t (*ndo_fix_features)(net_device *dev, netdev_features_t features);
  int (*ndo_set_features)(net_device *dev, netdev_features_t features);
  int (*ndo_change_carrier)(net_device *dev, bool new_carrier);
  int (*ndo_get_phys_port_id)(net_device *dev, void *ppid);
  int (*ndo_get_phys_port_name)(net_device *dev, char *name, size_t len);
  netdev_features_t (*ndo_features_check)(skbuff *skb, net_device *dev, netdev_features_t features);
  int (*ndo_get_iflink)(const net_device *dev);
  int (*ndo_change_proto_down)(net_device *dev, bool proto_down);
  int (*ndo_fill_metadata_dst)(net_device *dev, skbuff *skb);
  // What a device adds to each neighbour entry made for it.
  int (*ndo_neigh_construct)(net_device *dev, neighbour *n);
  void (*ndo_neigh_destroy)(net_device *dev, neighbour *n);
  // Forwarding-table entries and bridge-port settings (bridges, switches).
  int (*ndo_fdb_add)(ndmsg *ndm, netlink_attr **tb, net_device *dev, const u8 *addr, u16 vid, u16 flags);
  int (*ndo_fdb_del)(ndmsg *ndm, netlink_attr **tb, net_device *dev, const u8 *addr, u16 vid);
  int (*ndo_fdb_dump)(skbuff *skb, netlink_dump_state *cb, net_device *dev, net_device *filter_dev, int idx);
  int (*ndo_bridge_setlink)(net_device *dev, nlmsghdr *nlh, u16 flags);
  int (*ndo_bridge_getlink)(skbuff *skb, u32 pid, u32 seq, net_device *dev, u32 filter_mask, int nlflags);
  int (*ndo_bridge_dellink)(net_device *dev, nlmsghdr *nlh, u16 flags);
};

struct net_device {
  char name[IFNAMSIZ];
  hlist_node name_hlist;
  char *ifalias;
  u32 mem_end, mem_start, base_addr;
  int irq;
  int carrier_changes;  // atomic
  unsigned long state;

  list_head dev_list;
  list_head napi_list;
  list_head unreg_list;
  list_head close_list;
  list_head ptype_all;
  list_head ptype_specific;
  struct {
    list_head upper, lower;
  } adj_list;
  struct {
    list_head upper, lower;
  } all_adj_list;

  netdev_features_t features, hw_features, wanted_features, vlan_features, hw_enc_features, mpls_features;
  int ifindex;
  int group;
  net_device_stats stats;
  int rx_dropped;  // atomic: drops counted by the core
  int tx_dropped;  // atomic

  const void *wireless_handlers;
  void *wireless_data;
  const net_device_ops *netdev_ops;
  const ethtool_ops *ethtool_ops;
  const struct switchdev_ops *switchdev_ops;
  skbuff *(*rx_mangle)(net_device *dev, skbuff *skb);
  skbuff *(*tx_mangle)(net_device *dev, skbuff *skb);
  const header_ops *header_ops;

  u32 flags;
  u32 priv_flags;
  u16 gflags;
  u16 padded;  // distance from the allocated block to the record
  u8 operstate;
  u8 link_mode;
  u8 if_port;
  u8 dma;
  u32 mtu;
  u16 type;
  u16 hard_header_len;
  u16 needed_headroom;
  u16 needed_tailroom;
  u8 perm_addr[MAX_ADDR_LEN];
  u8 addr_assign_type;
  u8 addr_len;
  u16 neigh_priv_len;
  u16 dev_id;
  u16 dev_port;
  u8 name_assign_type;
  bool uc_promisc;
  hw_addr_list uc;
  hw_addr_list mc;
  hw_addr_list dev_addrs;
  u8 local_addr_mask[MAX_ADDR_LEN];
  void *queues_kset;
  u32 promiscuity;
  u32 allmulti;

  void *vlan_info;
  void *dsa_ptr;
  void *tipc_ptr;
  void *ip_ptr;
  void *dn_ptr;
  void *ip6_ptr;
  void *ieee80211_ptr;
  void *phy_priv;
  unsigned long last_rx;

  u8 *dev_addr;
  netdev_rx_queue_record *_rx;
  u32 num_rx_queues;
  u32 real_num_rx_queues;
  u32 gro_flush_timeout;
  void *rx_handler;
  void *rx_handler_data;
  void *ingress_cl_list;
  netdev_tx_queue *ingress_queue;
  u8 broadcast[MAX_ADDR_LEN];
  hlist_node index_hlist;

  netdev_tx_queue *_tx;
  u32 num_tx_queues;
  u32 real_num_tx_queues;
  struct qdisc *qdisc;
  u32 tx_queue_len;
  int watchdog_timeo;
  u32 offload_fwd_mark;
  unsigned long trans_start;
  wheel_timer watchdog_timer;

  int *pcpu_refcnt;
  list_head todo_list;
  list_head link_watch_list;
  u8 reg_state;
  bool dismantle;
  u16 rtnl_link_state;
  void (*destructor)(net_device *dev);
  void *lstats;

  struct device dev;
  const attribute_group *sysfs_groups[4];
  const attribute_group *sysfs_rx_queue_group;
  const rtnl_link_ops *rtnl_link_ops;
  u32 gso_max_size;
  u16 gso_max_segs;
  u16 gso_min_segs;
  u8 num_tc;
  struct {
    u16 count, offset;
  } tc_to_txq[16];
  u8 prio_tc_map[16];
  void *phydev;
  bool proto_down;
};

static inline void *netdev_priv(const net_device *dev) {
  return (char *)dev + ((sizeof(net_device) + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1));
}
static inline net_namespace *dev_net(const net_device *) { return &init_net; }
static inline netdev_tx_queue *netdev_get_tx_queue(const net_device *dev, unsigned index) {
  return &dev->_tx[index];
}
static inline bool netif_running(const net_device *dev) { return dev->state & (1ul << __LINK_STATE_START); }
static inline bool netif_device_present(const net_device *dev) {
  return dev->state & (1ul << __LINK_STATE_PRESENT);
}
static inline bool netif_carrier_ok(const net_device *dev) {
  return !(dev->state & (1ul << __LINK_STATE_NOCARRIER));
}
static inline bool netif_dormant(const net_device *dev) { return dev->state & (1ul << __LINK_STATE_DORMANT); }

extern int dev_boot_phase;

// Waits until no receive path can still use something just removed.
void synchronize_net();

// Allocation and registration.
net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, u8 name_assign_type,
                             void (*setup)(net_device *dev), unsigned txqs, unsigned rxqs);
static inline net_device *alloc_netdev(int sizeof_priv, const char *name, u8 name_assign_type,
                                       void (*setup)(net_device *dev)) {
  return alloc_netdev_mqs(sizeof_priv, name, name_assign_type, setup, 1, 1);
}
void free_netdev(net_device *dev);
[[nodiscard]] int register_netdevice(net_device *dev);
[[nodiscard]] int register_netdev(net_device *dev);
void unregister_netdevice_queue(net_device *dev, list_head *head);
static inline void unregister_netdevice(net_device *dev) { unregister_netdevice_queue(dev, nullptr); }
void unregister_netdevice_many(list_head *head);
void unregister_netdev(net_device *dev);
void netdev_finish_unregister();
int netdev_refcnt_read(const net_device *dev);
int init_dummy_netdev(net_device *dev);
void netdev_set_default_ethtool_ops(net_device *dev, const ethtool_ops *ops);
netdev_tx_queue *dev_ingress_queue_get_or_create(net_device *dev);
const char *netdev_driver_name(const net_device *dev);
extern const ethtool_ops default_ethtool_ops;

// Who takes a device reference. The self-test image counts each kind's
// references taken and dropped; the other image only the total.
enum netdev_holder : u8 {
  NETDEV_HOLD_OTHER,         // lookups, routes, sockets and the rest
  NETDEV_HOLD_REGISTER,      // the registration's own, dropped at unregister
  NETDEV_HOLD_INET,          // the device's IPv4 state
  NETDEV_HOLD_INET6,         // the device's IPv6 state
  NETDEV_HOLD_FIB_NH,        // IPv4 next hops
  NETDEV_HOLD_NEIGH,         // neighbour entries and their parameters
  NETDEV_HOLD_ADJACENCY,     // upper and lower device links
  NETDEV_HOLD_BRIDGE_PORT,   // a bridge's port
  NETDEV_HOLD_VLAN,          // a VLAN device's real device
  NETDEV_HOLD_LINKWATCH,     // a pending link-state event
  NETDEV_HOLDERS
};
void dev_hold(net_device *dev, netdev_holder who = NETDEV_HOLD_OTHER);
void dev_put(net_device *dev, netdev_holder who = NETDEV_HOLD_OTHER);
// A reference taken as one kind (a lookup's) that another kind keeps.
void dev_ref_move(net_device *dev, netdev_holder from, netdev_holder to);
// The count words of a new device.
int *netdev_refcnt_alloc();
// One kind's references still held (-1 where kinds are not counted), and
// whether every kind is back at zero.
int netdev_holder_refs(const net_device *dev, netdev_holder who);
bool netdev_holders_balanced(const net_device *dev);
// Logs the kinds that still hold the device.
void netdev_holders_report(const net_device *dev);

// Naming, lists and lookups. "__" forms need the routing-netlink lock,
// "_rcu" forms an RCU read section; the others take a reference.
net_device *__dev_get_by_name(net_namespace *net, const char *name);
net_device *dev_get_by_name_rcu(net_namespace *net, const char *name);
net_device *dev_get_by_name(net_namespace *net, const char *name);
net_device *__dev_get_by_index(net_namespace *net, int ifindex);
net_device *dev_get_by_index_rcu(net_namespace *net, int ifindex);
net_device *dev_get_by_index(net_namespace *net, int ifindex);
net_device *dev_getbyhwaddr_rcu(net_namespace *net, u16 type, const u8 *ha);
net_device *__dev_getfirstbyhwtype(net_namespace *net, u16 type);
net_device *dev_getfirstbyhwtype(net_namespace *net, u16 type);
net_device *__dev_get_by_flags(net_namespace *net, u16 flags, u16 mask);
int netdev_name_by_index(net_namespace *net, char *name, int ifindex);
int dev_get_iflink(const net_device *dev);
bool dev_valid_name(const char *name);
int dev_alloc_name(net_device *dev, const char *name);
int dev_alloc_name_unit(net_namespace *net, const char *name, char *buf);
int dev_name_validate_assign(net_namespace *net, net_device *dev, const char *name);
void netdev_list_add(net_device *dev);
void netdev_list_remove(net_device *dev);
int netdev_hash_alloc(net_namespace *net);
const char *netdev_name(const net_device *dev);
const char *netdev_reg_state(const net_device *dev);
extern u32 dev_rename_seq;

#define for_each_netdev(net, d) list_for_each_entry (d, &(net)->dev_base_head, dev_list)
#define for_each_netdev_safe(net, d, n) list_for_each_entry_safe (d, n, &(net)->dev_base_head, dev_list)

__printf(3, 4) void netdev_printk(const char *level, const net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_emerg(const net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_alert(const net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_crit(const net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_err(const net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_warn(const net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_notice(const net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_info(const net_device *dev, const char *format, ...);

// The notifier chain. Events are sent under the routing-netlink lock.
struct netdev_notifier_info {
  net_device *dev;
};
struct netdev_notifier_change_info {
  netdev_notifier_info info;
  u32 flags_changed;
};
struct netdev_notifier_changeupper_info {
  netdev_notifier_info info;
  net_device *upper_dev;
  bool master;
  bool linking;
};
// What a bonding master reports about one of its links and itself.
struct netdev_bonding_slave_info {
  s32 slave_id;
  char slave_name[IFNAMSIZ];
  s8 link;
  s8 state;
  u32 link_failure_count;
};
struct netdev_bonding_master_info {
  s32 bond_mode;
  s32 num_slaves;
  s32 miimon;
};
struct netdev_bonding_info {
  netdev_bonding_slave_info slave;
  netdev_bonding_master_info master;
};
struct netdev_notifier_bonding_info {
  netdev_notifier_info info;
  netdev_bonding_info bonding_info;
};
static inline net_device *netdev_notifier_info_to_dev(const void *info) {
  return ((const netdev_notifier_info *)info)->dev;
}
[[nodiscard]] int register_netdevice_notifier(notifier_block *nb);
int unregister_netdevice_notifier(notifier_block *nb);
int call_netdevice_notifiers(unsigned long val, net_device *dev);
int netdev_notifier_call_info(unsigned long val, net_device *dev, netdev_notifier_info *info);
int netdev_notifier_call_one(notifier_block *nb, unsigned long val, net_device *dev);
void netdev_features_change(net_device *dev);
void netdev_state_change(net_device *dev);
void netdev_notify_peers(net_device *dev);
void netdev_bonding_info_change(net_device *dev, const netdev_bonding_info *bonding_info);
// Gives a buffer headed for a tunnel device a private copy of its tunnel
// metadata and lets the driver fill in the outer header's fields.
[[nodiscard]] int dev_fill_metadata_dst(net_device *dev, skbuff *skb);

// State changes (routing-netlink lock held unless noted).
[[nodiscard]] int dev_open(net_device *dev);
int dev_close(net_device *dev);
int dev_close_many(list_head *head, bool unlink);
[[nodiscard]] int dev_change_flags(net_device *dev, u32 flags);
u32 dev_get_flags(const net_device *dev);
[[nodiscard]] int dev_set_promiscuity(net_device *dev, int inc);
[[nodiscard]] int dev_set_allmulti(net_device *dev, int inc);
void dev_rx_mode_update(net_device *dev);
void dev_rx_mode_update_bh(net_device *dev);
[[nodiscard]] int dev_set_mtu(net_device *dev, int new_mtu);
[[nodiscard]] int dev_set_mac_address(net_device *dev, const sockaddr *sa);
[[nodiscard]] int dev_rename(net_device *dev, const char *newname);
[[nodiscard]] int dev_alias_set(net_device *dev, const char *alias, size_t len);
void dev_set_group(net_device *dev, int group);
[[nodiscard]] int dev_change_carrier(net_device *dev, bool new_carrier);
[[nodiscard]] int dev_change_proto_down(net_device *dev, bool proto_down);
[[nodiscard]] int dev_get_phys_port_id(net_device *dev, void *ppid);
[[nodiscard]] int dev_get_phys_port_name(net_device *dev, char *name, size_t len);
rtnl_link_stats64 *dev_get_stats(net_device *dev, rtnl_link_stats64 *storage);
void netdev_stats_to_stats64(rtnl_link_stats64 *stats64, const net_device_stats *stats);
[[nodiscard]] int dev_change_net_namespace(net_device *dev, net_namespace *net, const char *pat);

// The interface request of the device ioctls (32 bytes in user memory).
struct ifreq {
  char ifr_name[IFNAMSIZ];
  union {
    sockaddr ifru_addr;
    s16 ifru_flags;
    int ifru_ivalue;
    ifmap ifru_map;
    char ifru_newname[IFNAMSIZ];
    u32 ifru_data;  // user pointer
  } u;
};
static_assert(sizeof(ifreq) == 32);
// The interface-list request: buffer size in, bytes written or needed out.
struct ifconf {
  int ifc_len;
  u32 ifc_buf;  // user pointer; 0 asks only for the size
};
static_assert(sizeof(ifconf) == 8);
typedef int (*gifconf_func_t)(net_device *dev, u32 bufptr, int len);
// /proc/net/dev and /proc/net/dev_mcast of every namespace.
int dev_proc_register();

// The device's objects under /sys/class/net.
int netdev_kobject_init();
[[nodiscard]] int netdev_register_kobject(net_device *dev);
void netdev_unregister_kobject(net_device *dev);
struct class_attribute;
struct device_node;
// The network-namespace tag operations of the "net" class.
extern const kobj_ns_type_operations net_ns_type_operations;
[[nodiscard]] int netdev_class_create_file_ns(class_attribute *class_attr, const void *ns);
void netdev_class_remove_file_ns(class_attribute *class_attr, const void *ns);
// The device whose device-tree node (or whose parent's) is np, held; or none.
net_device *of_find_net_device_by_node(device_node *np);
[[nodiscard]] int netif_sysfs_tx_queues_update(net_device *dev, unsigned old_num, unsigned new_num);
[[nodiscard]] int netif_sysfs_rx_queues_update(net_device *dev, unsigned old_num, unsigned new_num);

// Offload features: recomputed from the wanted set under the lock; 1
// changed, 0 unchanged, -1 the driver refused.
int netdev_features_recompute(net_device *dev);
void netdev_update_features(net_device *dev);
void netdev_change_features(net_device *dev);
netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one, netdev_features_t mask);
void dev_disable_lro(net_device *dev);

// ---- Upper and lower device links (net/core/dev_adjacency.cpp) ----
// One entry per (device, adjacent device, list): the direct lists hold the
// neighbours, the "all" lists every device above or below with the number
// of link paths that lead there. A master entry is always first in the
// upper lists. Changed under the routing-netlink lock; readers of the
// "_rcu" calls stay inside an RCU read section, and an entry is freed only
// after a grace period.
struct netdev_adjacency {
  net_device *dev;  // the adjacent device, referenced
  bool master;
  u16 ref_nr;  // link paths that produce this entry
  void *private_;
  list_head list;
  deferred_callback rcu;
};
[[nodiscard]] int netdev_upper_dev_link(net_device *dev, net_device *upper_dev);
[[nodiscard]] int netdev_master_upper_dev_link(net_device *dev, net_device *upper_dev);
[[nodiscard]] int netdev_master_upper_dev_link_private(net_device *dev, net_device *upper_dev, void *upper_priv);
void netdev_upper_dev_unlink(net_device *dev, net_device *upper_dev);
bool netdev_has_upper_dev(net_device *dev, net_device *upper_dev);
bool netdev_has_any_upper_dev(net_device *dev);
net_device *netdev_master_upper_dev_get(net_device *dev);
net_device *netdev_master_upper_dev_get_rcu(net_device *dev);
// Cursors start at the list head (*iter = &dev->adj_list.upper and so on).
net_device *netdev_upper_get_next_dev_rcu(net_device *dev, list_head **iter);
net_device *netdev_all_upper_get_next_dev_rcu(net_device *dev, list_head **iter);
net_device *netdev_lower_get_next(net_device *dev, list_head **iter);
void *netdev_lower_get_next_private(net_device *dev, list_head **iter);
void *netdev_lower_get_next_private_rcu(net_device *dev, list_head **iter);
void *netdev_lower_get_first_private_rcu(net_device *dev);
void *netdev_adjacent_get_private(list_head *adj_list);
void *netdev_lower_dev_get_private(net_device *dev, net_device *lower_dev);
int dev_get_nest_level(net_device *dev, bool (*type_check)(const net_device *dev));
void netif_stacked_transfer_operstate(const net_device *rootdev, net_device *dev);
void netdev_local_mask_update(net_device *dev);
void netdev_adjacent_links_rename(net_device *dev, const char *oldname);
// ---- end of upper and lower device links ----

// Device ioctls from any socket family: 0, or a negative error (-25 for
// numbers it does not know).
[[nodiscard]] int netdev_ioctl(net_namespace *net, unsigned cmd, u32 arg);
[[nodiscard]] int register_gifconf(unsigned family, gifconf_func_t gifconf);
void dev_load(net_namespace *net, const char *name);

// Link watch: carrier and dormant changes become the operational state.
void linkwatch_fire_event(net_device *dev);
void linkwatch_dev_init(net_device *dev);
void linkwatch_dev_forget(net_device *dev);
void linkwatch_run_all();

// Device-core start-up and the legacy settings table.
int netdev_core_init();
// Registers the loopback device's per-namespace operations ("lo" is made at once).
int loopback_net_register();
extern net_device *loopback_dev;
// The "netdev=" settings, matched by name when a device registers.
constexpr int NETDEV_BOOT_SETUP_MAX = 8;
struct netdev_boot_setup {
  char name[IFNAMSIZ];
  ifmap map;
};
extern netdev_boot_setup netdev_boot_table[NETDEV_BOOT_SETUP_MAX];
int netdev_boot_option(char *str);
int netdev_boot_setup_check(net_device *dev);
unsigned long netdev_boot_base_lookup(const char *prefix, int unit);

// Hardware address lists.
void __hw_addr_init(hw_addr_list *list);
[[nodiscard]] int dev_addr_init(net_device *dev);
void dev_addr_flush(net_device *dev);
[[nodiscard]] int dev_addr_add(net_device *dev, const u8 *addr, u8 type);
[[nodiscard]] int dev_addr_del(net_device *dev, const u8 *addr, u8 type);
void dev_uc_init(net_device *dev);
void dev_mc_init(net_device *dev);
[[nodiscard]] int dev_uc_add(net_device *dev, const u8 *addr);
[[nodiscard]] int dev_uc_del(net_device *dev, const u8 *addr);
[[nodiscard]] int dev_uc_add_excl(net_device *dev, const u8 *addr);
[[nodiscard]] int dev_mc_add(net_device *dev, const u8 *addr);
[[nodiscard]] int dev_mc_del(net_device *dev, const u8 *addr);
[[nodiscard]] int dev_mc_add_global(net_device *dev, const u8 *addr);
[[nodiscard]] int dev_mc_del_global(net_device *dev, const u8 *addr);
[[nodiscard]] int dev_mc_add_excl(net_device *dev, const u8 *addr);
[[nodiscard]] int dev_uc_sync(net_device *to, net_device *from);
[[nodiscard]] int dev_uc_sync_multiple(net_device *to, net_device *from);
void dev_uc_unsync(net_device *to, net_device *from);
[[nodiscard]] int dev_mc_sync(net_device *to, net_device *from);
[[nodiscard]] int dev_mc_sync_multiple(net_device *to, net_device *from);
void dev_mc_unsync(net_device *to, net_device *from);
void dev_uc_flush(net_device *dev);
void dev_mc_flush(net_device *dev);
[[nodiscard]] int __hw_addr_sync(hw_addr_list *to, hw_addr_list *from, int addr_len);
void __hw_addr_unsync(hw_addr_list *to, hw_addr_list *from, int addr_len);
[[nodiscard]] int __hw_addr_sync_dev(hw_addr_list *list, net_device *dev, int (*sync)(net_device *, const u8 *),
                                     int (*unsync)(net_device *, const u8 *));
void __hw_addr_unsync_dev(hw_addr_list *list, net_device *dev, int (*unsync)(net_device *, const u8 *));
