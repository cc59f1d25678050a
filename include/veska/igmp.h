// IGMP: the host side of IPv4 multicast group membership on each device.
//
// Every device with IPv4 state keeps the groups joined on it (igmp_group),
// each with the merged source filters of its joins (igmp_source), installs
// the link-layer multicast filters, answers IGMPv1/v2/v3 queries after a
// random delay, and sends unsolicited and state-change reports. The host is
// never a querier: queries and other hosts' reports only schedule or
// suppress its own reports.
//
// Locking: joins, leaves, filter changes and device calls run under the
// routing-netlink lock; the receive handler and the timers run in softirq
// context, walk the group list under RCU and take each group's lock around
// its timer and filter state. Group records are freed after a grace
// period; source and deleted records at once.
#pragma once
#include <veska/byteorder.h>
#include <veska/inetdevice.h>
#include <veska/jiffies.h>
#include <veska/rcupdate.h>
#include <veska/spinlock.h>
#include <veska/timer.h>
#include <veska/types.h>

struct net_device;
struct net_protocol;
struct notifier_block;
struct skbuff;

// ---------------------------------------------------------------------------
// Wire formats (network byte order).

// IGMPv1/v2 message; also the first 8 bytes of every IGMP message.
struct igmphdr {
  u8 type;
  u8 code;  // maximum response code; 0 in everything this host sends
  be16 csum;
  be32 group;
};
static_assert(sizeof(igmphdr) == 8);

// IGMPv3 query: the 8-byte header, then resv/S/QRV, QQIC, N, N sources.
struct igmpv3_query {
  u8 type;
  u8 code;
  be16 csum;
  be32 group;
  u8 resv_s_qrv;  // 4 reserved bits, the S flag, QRV in the low 3 bits
  u8 qqic;
  be16 nsrcs;
  be32 srcs[];
};
static_assert(sizeof(igmpv3_query) == 12);

// One group record of an IGMPv3 report, its sources following.
struct igmpv3_grec {
  u8 grec_type;
  u8 grec_auxwords;
  be16 grec_nsrcs;
  be32 grec_mca;
  be32 grec_src[];
};
static_assert(sizeof(igmpv3_grec) == 8);

// IGMPv3 report header, the records following.
struct igmpv3_report {
  u8 type;
  u8 resv1;
  be16 csum;
  be16 resv2;
  be16 ngrec;
  igmpv3_grec grec[];
};
static_assert(sizeof(igmpv3_report) == 8);

// Message types.
constexpr u8 IGMP_HOST_MEMBERSHIP_QUERY = 0x11, IGMP_HOST_MEMBERSHIP_REPORT = 0x12, IGMP_DVMRP = 0x13,
             IGMP_PIM = 0x14, IGMP_TRACE = 0x15, IGMPV2_HOST_MEMBERSHIP_REPORT = 0x16,
             IGMP_HOST_LEAVE_MESSAGE = 0x17, IGMPV3_HOST_MEMBERSHIP_REPORT = 0x22;
// Group record types.
constexpr int IGMPV3_MODE_IS_INCLUDE = 1, IGMPV3_MODE_IS_EXCLUDE = 2, IGMPV3_CHANGE_TO_INCLUDE = 3,
              IGMPV3_CHANGE_TO_EXCLUDE = 4, IGMPV3_ALLOW_NEW_SOURCES = 5, IGMPV3_BLOCK_OLD_SOURCES = 6;

// Fixed groups (host order).
constexpr u32 IGMP_ALL_HOSTS = 0xe0000001, IGMP_ALL_ROUTER = 0xe0000002, IGMPV3_ALL_MCR = 0xe0000016;

// Querier-present timeout and the IGMPv1 report delay, in ticks.
constexpr unsigned long IGMP_V1_ROUTER_PRESENT_TIMEOUT = 400 * HZ, IGMP_V2_ROUTER_PRESENT_TIMEOUT = 400 * HZ;
constexpr unsigned long IGMP_QUERY_RESPONSE_INTERVAL = 10 * HZ;
// Header of every message sent: IHL 6 with the router-alert option.
constexpr unsigned IGMP_IP_HLEN = 24;
constexpr unsigned IGMP_HASH_BITS = 9, IGMP_HASH_SIZE = 1u << IGMP_HASH_BITS;
// The device builds its group hash once it has this many groups.
constexpr int IGMP_HASH_MIN_GROUPS = 4;

// Maximum-response code of an IGMPv3 query: below 128 the value itself,
// else a 4-bit mantissa with an implied top bit and a 3-bit exponent.
static inline unsigned igmpv3_mrc(u8 c) {
  return c < 128 ? c : (((unsigned)c & 0x0f) | 0x10) << ((((unsigned)c >> 4) & 7) + 3);
}

// ---------------------------------------------------------------------------
// Membership records.

struct igmp_source {
  igmp_source *sf_next;
  be32 sf_inaddr;
  unsigned long sf_count[2];  // exclude-mode, include-mode filters naming it
  u8 sf_gsresp;               // marked by a group-and-source query
  u8 sf_oldin;                // in the reported set before the current change
  u8 sf_crcount;              // retransmissions still to send
};

struct igmp_group {
  in_device *interface;  // counted reference
  be32 multiaddr;
  unsigned sfmode;  // MCAST_EXCLUDE or MCAST_INCLUDE
  igmp_source *sources;
  igmp_source *tomb;  // sources still to be announced as blocked
  unsigned long sfcount[2];
  igmp_group *next_rcu;   // device's group list
  igmp_group *next_hash;  // hash bucket
  wheel_timer timer;      // report timer, igmp_group_timer
  int users;
  int refcnt;  // atomic: the list, plus one while the timer is pending
  u8 tm_running;
  u8 reporter;
  u8 unsolicit_count;
  u8 loaded;
  u8 gsquery;
  u8 crcount;
  deferred_callback rcu;
  [[no_unique_address]] spinlock_t lock;
};

// ---------------------------------------------------------------------------
// Device groups (under the routing-netlink lock).

void ip_mc_inc_group(in_device *in_dev, be32 addr);
void ip_mc_dec_group(in_device *in_dev, be32 addr);

// Add or remove one filter of `mode` naming `count` sources (in network
// order) on the device's group. With `delta`, only the sources change
// and the group's filter counts stay. 0, -ENODEV, -ESRCH, -ENOBUFS, -EINVAL.
int igmp_group_add_sources(in_device *in_dev, be32 group, int mode, int count, const be32 *srcs, int delta);
int igmp_group_del_sources(in_device *in_dev, be32 group, int mode, int count, const be32 *srcs, int delta);
int igmp_source_del_one(igmp_group *grp, int mode, be32 src);
void igmp_sources_mark_state(igmp_group *grp);
int igmp_sources_set_state(igmp_group *grp);

// The device's group of `addr`, or none (RCU or routing-netlink lock).
igmp_group *igmp_group_find(in_device *in_dev, be32 addr);

// Device life.
void igmp_device_init(in_device *in_dev);
void igmp_device_start(in_device *in_dev);
void igmp_device_stop(in_device *in_dev);
void igmp_device_unload(in_device *in_dev);
void igmp_device_reload(in_device *in_dev);
void igmp_device_destroy(in_device *in_dev);
int igmp_device_event(notifier_block *nb, unsigned long event, void *ptr);
// Registers igmp_device_event on the device notifier chain: 0 or an error.
int igmp_notifier_register();

// Whether the device has joined `mc_addr` accepting `src_addr` (RCU).
bool ip_mc_device_has_group(in_device *in_dev, be32 mc_addr, be32 src_addr, u16 proto);
bool ip_check_mc_rcu(in_device *in_dev, be32 mc_addr, be32 src_addr, u8 proto);

// Receive handler of protocol 2.
int igmp_receive(skbuff *skb);
extern const net_protocol igmp_protocol;

// Timer callbacks (data: the group or the in_device).
void igmp_group_timer(unsigned long data);
void igmp_general_query_timer(unsigned long data);
void igmp_change_timer(unsigned long data);

// Version in force on the device: 1, 2 or 3.
int igmp_version(const in_device *in_dev);
// Whether a group is ever reported: never 224.0.0.1, and link-local groups
// only while igmp_link_local_mcast_reports is set.
bool igmp_group_reportable(be32 addr);
// Robustness in use: the device's, or igmp_qrv when it has none.
unsigned igmp_robustness(const in_device *in_dev);

// ---------------------------------------------------------------------------
// Reports.

int igmp_send_message(in_device *in_dev, igmp_group *grp, int type);
int igmpv3_send_current_state(in_device *in_dev, igmp_group *grp);
void igmpv3_send_change_report(in_device *in_dev);
skbuff *igmpv3_report_alloc(net_device *dev, unsigned mtu);
skbuff *igmpv3_add_record_header(skbuff *skb, igmp_group *grp, int type, igmpv3_grec **ppgr);
skbuff *igmpv3_add_group_record(skbuff *skb, igmp_group *grp, int type, int gdeleted, int sdeleted);
int igmpv3_report_send(skbuff *skb);
bool igmpv3_source_in_record(const igmp_group *grp, const igmp_source *psf, int type, int gdeleted, int sdeleted);

// Validation of a received IGMP packet (the packet is never freed): 0,
// -EINVAL malformed, -ENOMSG not IGMP or of an unknown type. On success
// *skb_trimmed (when given) is the packet trimmed to its IP length: the
// packet itself or a clone the caller frees.
int ip_mc_check_igmp(skbuff *skb, skbuff **skb_trimmed);
int igmp_checksum_check(skbuff *skb);

