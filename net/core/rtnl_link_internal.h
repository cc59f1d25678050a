// What the link-message files share: the request prologue and the family
// registry lookup.
#pragma once
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/rtnl_link.h>

// Parses a link request (interface header, link attributes) and copies its
// name attribute, or an empty name, into `ifname` (IFNAMSIZ bytes).
int rtnl_link_parse(const nlmsghdr *nlh, netlink_attr **tb, char *ifname);
// Registers the new, change and delete link messages (rtnl_link_change.cpp).
void rtnl_link_change_register();
// The device a request names: by positive index, else by name when given.
net_device *rtnl_link_find(net_namespace *net, const ifinfomsg *ifm, netlink_attr **tb, const char *ifname);
const rtnl_af_ops *rtnl_af_lookup(int family);
