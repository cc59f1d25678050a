// IPv6 multicast listening: the groups each device has joined with the
// source filter merged from every joiner, the MLDv1/MLDv2 listener that
// announces them and answers queries, and the reports it builds.
#pragma once
#include <veska/flow6.h>
#include <veska/addrconf.h>
#include <veska/ip6_route.h>
#include <veska/inet_sock.h>
#include <veska/skbuff.h>
#include <veska/spinlock.h>
#include <veska/timer.h>
#include <veska/types.h>

struct net_namespace;
struct sock;


// One source of a group's merged filter (or of its pending deletions).
struct mld_source {
  mld_source *sf_next;
  in6_addr sf_addr;
  unsigned long sf_count[2];  // joiners listing it, per mode
  u8 sf_gsresp;  // named by a group-and-source query
  u8 sf_oldin;   // in the merged list before the change being made
  u8 sf_crcount;  // change reports still to carry it
};

constexpr u32 MLD_MAF_TIMER_RUNNING = 0x01, MLD_MAF_LAST_REPORTER = 0x02, MLD_MAF_LOADED = 0x04,
              MLD_MAF_NOREPORT = 0x08, MLD_MAF_GSQUERY = 0x10;

// One group joined on a device, by sockets or the kernel.
struct mld_group {
  in6_addr mca_addr;
  inet6_device *idev;  // counted
  mld_group *next;
  mld_source *mca_sources;
  mld_source *mca_tomb;
  unsigned mca_sfmode;
  u8 mca_crcount;
  unsigned long mca_sfcount[2];
  wheel_timer mca_timer;  // holds a group reference while armed
  u32 mca_flags;
  int mca_users;
  int mca_refcnt;  // atomic
  unsigned long mca_cstamp, mca_tstamp;
  // Guards the sources, counts, flags and timer; taken inside the device's.
  spinlock_t mca_lock;
};

// A socket's membership of one group on one interface.
struct ipv6_mc_source_list {
  u32 sl_max;
  u32 sl_count;
  in6_addr sl_addr[];
};
static inline int ipv6_mc_source_list_size(u32 n) { return (int)(8 + 16 * n); }
struct ipv6_mc_membership {
  in6_addr addr;
  int ifindex;
  ipv6_mc_membership *next;
  unsigned sfmode;
  ipv6_mc_source_list *sflist;
  deferred_callback rcu;
};

// A group filter's fixed part; each source adds a 128-byte storage.
constexpr unsigned GROUP_FILTER_FIXED = 140;
// The IPv6 address inside a socket-interface address storage.
static inline const in6_addr *mc_storage_addr(const sockaddr_storage128 *s) {
  return (const in6_addr *)(s->ss_data + 6);
}

// Record types of MLDv2 reports.
constexpr int MLD2_MODE_IS_INCLUDE = 1, MLD2_MODE_IS_EXCLUDE = 2, MLD2_CHANGE_TO_INCLUDE = 3,
              MLD2_CHANGE_TO_EXCLUDE = 4, MLD2_ALLOW_NEW_SOURCES = 5, MLD2_BLOCK_OLD_SOURCES = 6;
constexpr unsigned MLD2_GREC_LEN = 20, MLD2_REPORT_LEN = 8;

// Socket side.
[[nodiscard]] int ipv6_sock_mc_join(sock *sk, int ifindex, const in6_addr *addr);
int ipv6_sock_mc_drop(sock *sk, int ifindex, const in6_addr *addr);
void ipv6_mc_socket_leave_all(sock *sk);
[[nodiscard]] int ipv6_mc_source_change(int add, int omode, sock *sk, group_source_req *pgsr);
[[nodiscard]] int ipv6_mc_filter_set(sock *sk, group_filter *gsf);
[[nodiscard]] int ipv6_mc_filter_get(sock *sk, group_filter *gsf, u32 optval, u32 optlen);
bool ipv6_mc_source_allowed(sock *sk, const in6_addr *mc_addr, const in6_addr *src_addr);

// Device side.
int ipv6_dev_mc_add(net_device *dev, const in6_addr *addr);
int ipv6_dev_mc_del(net_device *dev, const in6_addr *addr);
int inet6_device_mc_del(inet6_device *idev, const in6_addr *addr);
bool ipv6_mc_device_has_group(net_device *dev, const in6_addr *group, const in6_addr *src_addr);

int mld_group_add_sources(inet6_device *idev, const in6_addr *pmca, int sfmode, int sfcount,
                          const in6_addr *psfsrc, int delta);
int mld_group_del_sources(inet6_device *idev, const in6_addr *pmca, int sfmode, int sfcount,
                          const in6_addr *psfsrc, int delta);
int mld_group_del_one_source(mld_group *pmc, int sfmode, const in6_addr *psfsrc);
void mld_group_clear_sources(mld_group *pmc);
void mld_group_put(mld_group *mc);
void mld_sources_mark_state(mld_group *pmc);
int mld_sources_set_state(mld_group *pmc);

// Protocol.
int mld_query_receive(skbuff *skb);
int mld_report_receive(skbuff *skb);
void mld_group_added(mld_group *mc);
void mld_group_dropped(mld_group *mc);
void mld_change_event(inet6_device *idev);
bool mld_use_v1(const inet6_device *idev);
void mld_device_init(inet6_device *idev);
void mld_device_up(inet6_device *idev);
void mld_device_down(inet6_device *idev);
void mld_device_unmap(inet6_device *idev);
void mld_device_remap(inet6_device *idev);
void mld_dad_complete(inet6_device *idev);
void mld_device_destroy(inet6_device *idev);
void mld_group_timer_fire(unsigned long data);
void mld_gq_timer_fire(unsigned long data);
void mld_change_timer_fire(unsigned long data);
void mld_dad_timer_fire(unsigned long data);
void mld_clear_pending_deletions(inet6_device *idev);
int ipv6_mc_check_mld(skbuff *skb, skbuff **skb_trimmed);
[[nodiscard]] int mld_init();
void mld_namespace_ops_unregister();
// The device's unsolicited-report interval: at least one tick.
unsigned long mld_unsolicited_report_interval(const inet6_device *idev);

// Reports.
void mld_send_v1_message(const in6_addr *addr, net_device *dev, int type);
void mld_send_current_state(inet6_device *idev, mld_group *pmc);
void mld_send_change_report(inet6_device *idev);
void mld_send_initial_change_report(inet6_device *idev);
skbuff *mld_report_alloc(inet6_device *idev, unsigned mtu);
void mld_build_ipv6_header(skbuff *skb, net_device *dev, const in6_addr *saddr, const in6_addr *daddr, int proto,
                           int len);
skbuff *mld_add_group_header(skbuff *skb, mld_group *pmc, int type, u8 **ppgr);
skbuff *mld_add_group_record(skbuff *skb, mld_group *pmc, int type, int gdeleted, int sdeleted, int crsend);
bool mld_source_in_record(const mld_group *pmc, const mld_source *psf, int type, int gdeleted, int sdeleted);
void mld_sources_drop_spent(mld_source **ppsf);
void mld_report_send(skbuff *skb);

// Settings ("net/ipv6/mld_max_msf", "net/ipv6/mld_qrv").
extern int sysctl_mld_max_msf;
extern int sysctl_mld_qrv;
