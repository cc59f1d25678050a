// Shared by the address records, their settings, messages and timers.
#pragma once
#include <veska/addrconf.h>
#include <veska/inetdevice.h>
#include <veska/ip6_route.h>
#include <veska/ip_fib.h>
#include <veska/jiffies.h>
#include <veska/mcast6.h>
#include <veska/ndisc.h>
#include <veska/neighbour.h>
#include <veska/if_arp.h>
#include <veska/rtnetlink.h>

// An AF_INET6 message handler set, registered whole or not at all.
struct addrconf_rtnl_handler {
  int msgtype;
  rtnl_doit_func doit;
  rtnl_dumpit_func dumpit;
};
[[nodiscard]] int addrconf_rtnl_handlers_register(const addrconf_rtnl_handler *h, unsigned n);
void addrconf_rtnl_handlers_unregister(const addrconf_rtnl_handler *h, unsigned n);

// The global address hash, 16 chains newest first.
extern hlist_head inet6_addr_lst[IN6_ADDR_HSIZE];
static inline unsigned inet6_addr_hash(const in6_addr *addr) {
  u32 x = be32_to_cpu(addr->s6_addr32[0]) ^ be32_to_cpu(addr->s6_addr32[1]) ^ be32_to_cpu(addr->s6_addr32[2]) ^
          be32_to_cpu(addr->s6_addr32[3]);
  return (x * 0x9E370001u) >> (32 - IN6_ADDR_HSIZE_SHIFT);
}

constexpr u32 MIN_VALID_LIFETIME = 2 * 3600;
constexpr int IP6_RT_PRIO_ADDRCONF = 256;
constexpr u32 RT6_TABLE_MAIN = 254, RT6_TABLE_LOCAL = 255;
// Private flag of a SIT device that is an ISATAP interface.
constexpr u32 IFF_ISATAP = 0x80;
// Private flag of a device that is a layer-3 master.

// The neighbour parameters' retransmit time, or one second without them.
unsigned long addrconf_retrans_time(const inet6_device *idev);
// Whether at least one transmit queue has a real queueing discipline.
bool addrconf_link_ready(const net_device *dev);
// The host route of an address: its held route, when one was made.
void addrconf_host_route_insert(inet6_address *ifp);
bool addrconf_host_route_in_tree(const inet6_address *ifp);
// Announce a change to the device's route cache.
void addrconf_rt_cache_invalidate(net_namespace *net);
// The device's EUI-64 link-local address, when one can be made.
bool addrconf_eui64_linklocal(inet6_device *idev, in6_addr *addr);
// Whether the address equals the device's own EUI-64 link-local address.
bool addrconf_is_own_eui64(inet6_device *idev, const in6_addr *addr);
// Mix 32 bits into the generator behind DAD delays.
void addrconf_dad_seed(u32 v);
// Joins (or leaves) a group through the namespace's auto-join socket.
int ipv6_autojoin_config(net_namespace *net, bool join, const in6_addr *addr, int ifindex);
// The default configuration, as a new device copies it.
void addrconf_template_copy(inet6_device_config *dst, const inet6_device_config *src);
void addrconf_sysctl_stable_mode_all(net_namespace *net);
// Device state teardown pieces the events share.
void addrconf_regen_timer_init(inet6_device *idev);
// The netconf attribute numbers.
constexpr unsigned RTNLGRP_IPV6_IFADDR = 9, RTNLGRP_IPV6_IFINFO = 12, RTNLGRP_IPV6_PREFIX = 18,
                   RTNLGRP_IPV6_NETCONF = 25;
// The address message of an event to group 9 (type 20 or 21).
void inet6_address_notify(int type, inet6_address *ifa);
