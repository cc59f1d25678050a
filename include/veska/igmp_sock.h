// Socket multicast memberships and their source filters: what an AF_INET
// socket has joined, on which interface, with which sources; the calls the
// socket options use to change and read them, the receive paths' delivery
// test, and the namespace's IGMP files and auto-join socket.
//
// Memberships are changed under the routing-netlink lock and the socket
// lock; the receive paths read them under RCU, so removed memberships and
// replaced source lists are freed after a grace period.
#pragma once
#include <veska/byteorder.h>
#include <veska/inet_sock.h>
#include <veska/rcupdate.h>
#include <veska/types.h>

struct in_device;
struct net_namespace;
struct sock;

// The sources of one membership, in the order they were added. Replaced
// whole, never resized in place; charged to the socket's option memory
// with its full size.
struct ip_mc_source_list {
  u32 sl_max;    // capacity
  u32 sl_count;  // sources in use
  deferred_callback rcu;
  be32 sl_addr[];  // sl_max entries
};
static_assert(sizeof(ip_mc_source_list) == 16);
static inline int ip_mc_source_list_size(u32 capacity) {
  return (int)(sizeof(ip_mc_source_list) + 4 * capacity);
}
// New lists grow by this many sources at a time.
constexpr u32 IP_SFBLOCK = 10;

// One group joined by one socket on one interface; the socket's list is
// newest first. Charged to the socket's option memory.
struct ip_mc_membership {
  ip_mc_membership *next;  // RCU
  ip_mreqn multi;          // group, interface address, interface index (completed by the join)
  int sfmode;              // MCAST_EXCLUDE or MCAST_INCLUDE; new memberships exclude
  ip_mc_source_list *sflist;  // RCU; null: no sources
  deferred_callback rcu;
};

// Socket-address form of a filter header as it is read back.
constexpr u32 GROUP_FILTER_HEADER_SIZE = 140, IP_MSFILTER_HEADER_SIZE = 16;

// ---------------------------------------------------------------------------
// Socket calls. All but the delivery test and leave-all expect the
// routing-netlink lock (and the socket's) to be held.

// 0; -22 not a multicast group; -19 no device; -125 already joined on that
// interface; -132 at the membership limit or without option memory.
[[nodiscard]] int ip_mc_join_group(sock *sk, ip_mreqn *imr);
// 0; -19 neither index nor address given and no device; -126 not joined.
[[nodiscard]] int ip_mc_leave_group(sock *sk, ip_mreqn *imr);
// One source added (add 1) to or removed from the membership's list, for
// filter mode omode, on interface ifindex (0: by the request's address).
[[nodiscard]] int ip_mc_set_source(int add, int omode, sock *sk, ip_mreq_source *mreqs, int ifindex);
// A whole filter (mode and sources) replaces the membership's.
[[nodiscard]] int ip_mc_set_filter(sock *sk, ip_msfilter *msf, int ifindex);
// Reading a filter back: msf and gsf are the headers the caller copied in;
// optval the user buffer, optlen the user's length cell.
[[nodiscard]] int ip_mc_get_filter(sock *sk, ip_msfilter *msf, u32 optval, u32 optlen);
[[nodiscard]] int ip_mc_get_group_filter(sock *sk, group_filter *gsf, u32 optval, u32 optlen);
// 1 when the socket wants a datagram from rmt_addr to group loc_addr that
// arrived on interface dif, else 0. Under RCU, from the receive paths.
int ip_mc_source_allowed(const sock *sk, be32 loc_addr, be32 rmt_addr, int dif);
// Every membership of a released socket is left; takes the lock itself.
void ip_mc_socket_leave_all(sock *sk);
// The device a request names: by index, by local address, else by the
// output route to the group (which completes the request's index).
in_device *ip_mc_find_device(ip_mreqn *imr);
// Takes the membership's filter (and sources) off the device's group.
int ip_mc_socket_release_sources(sock *sk, ip_mc_membership *iml, in_device *in_dev);

// ---------------------------------------------------------------------------
// The namespace's /proc/net/igmp and /proc/net/mcfilter files and its
// IGMP auto-join socket (net->ipv4.mc_autojoin_sk).

// 0 or -12.
[[nodiscard]] int igmp_namespace_init(net_namespace *net);
void igmp_namespace_exit(net_namespace *net);
// Registered once at IPv4 start-up: the two calls above for every namespace.
[[nodiscard]] int igmp_sock_pernet_register();
void igmp_sock_pernet_unregister();
