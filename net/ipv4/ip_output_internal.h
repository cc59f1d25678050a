// What the IPv4 output, fragmentation and forwarding files share.
#pragma once
#include <veska/dst.h>
#include <veska/netdevice.h>

#include <veska/ip_fib.h>
#include <veska/ip_output.h>
#include <veska/net_namespace.h>
#include <veska/route.h>

// The route's MTU metric is locked (path MTU discovery may not change it).
static inline bool ip_dst_mtu_locked(const dst_entry *dst) {
  const u32 *m = dst_metrics_ptr(dst);
  return m && (m[RTAX_LOCK - 1] & (1u << RTAX_MTU));
}

// A forwarded packet leaves with its device's MTU (at most 65535) unless
// the setting or a locked metric makes it the route's own.
static inline bool ip_forward_uses_device_mtu(const dst_entry *dst) {
  return !dev_net(dst->dev)->ipv4.sysctl_ip_fwd_use_pmtu && !ip_dst_mtu_locked(dst);
}

static inline unsigned ip_device_mtu(const dst_entry *dst) {
  unsigned mtu = dst->dev->mtu;
  return mtu < IP_MAX_MTU ? mtu : IP_MAX_MTU;
}
// The route's hop-limit metric, else the system default TTL.
unsigned ip_dst_hoplimit(const dst_entry *dst);
// The MTU for a packet on this route: the route's own unless the packet
// is forwarded and neither the setting nor a lock says so.
unsigned ip_dst_mtu_maybe_forward(const dst_entry *dst, bool forwarding);
// Room in front of the IPv4 header for the device's link header: the
// device's link header and extra room, in whole 16-byte units, plus one more.
static inline unsigned ip_link_reserve(const net_device *dev) {
  return ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
}
