// What the IPv4 output, fragmentation and forwarding files share.
#pragma once
#include <veska/dst.h>
#include <veska/netdevice.h>

// The route's MTU metric is locked (path MTU discovery may not change it).
bool ip_dst_mtu_locked(const dst_entry *dst);
// The route's hop-limit metric, else the system default TTL.
unsigned ip_dst_hoplimit(const dst_entry *dst);
// The MTU for a packet on this route: the route's own unless the packet
// is forwarded and neither the setting nor a lock says so.
unsigned ip_dst_mtu_maybe_forward(const dst_entry *dst, bool forwarding);
// Room in front of the IPv4 header for the device's link header.
unsigned ip_link_reserve(const net_device *dev);
