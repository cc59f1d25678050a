// Shared by the address records, their messages and the settings tables.
#pragma once
#include <veska/inetdevice.h>
#include <veska/jiffies.h>
#include <veska/rtnetlink.h>

// Link type about to change, and changed.
constexpr unsigned long NETDEV_POST_TYPE_CHANGE = 15;
constexpr u32 INADDR_LOOPBACK = 0x7f000001;

void devinet_pernet_register();
void devinet_netlink_init();
