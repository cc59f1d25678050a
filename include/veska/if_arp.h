// Link-layer hardware types (a device's `type`, the hardware field of an
// ARP header) and ARP operations: the one list of them.
#pragma once
#include <veska/types.h>

constexpr u16 ARPHRD_NETROM = 0, ARPHRD_ETHER = 1, ARPHRD_AX25 = 3, ARPHRD_IEEE802 = 6, ARPHRD_ARCNET = 7,
              ARPHRD_DLCI = 15, ARPHRD_IEEE1394 = 24, ARPHRD_INFINIBAND = 32, ARPHRD_PPP = 512,
              ARPHRD_TUNNEL = 768, ARPHRD_TUNNEL6 = 769, ARPHRD_LOOPBACK = 772, ARPHRD_FDDI = 774,
              ARPHRD_SIT = 776, ARPHRD_IPGRE = 778, ARPHRD_PIMREG = 779, ARPHRD_IEEE802_TR = 800,
              ARPHRD_IEEE802154 = 804, ARPHRD_NETLINK = 824, ARPHRD_6LOWPAN = 825, ARPHRD_NONE = 0xFFFE;

constexpr u16 ARPOP_REQUEST = 1, ARPOP_REPLY = 2;
