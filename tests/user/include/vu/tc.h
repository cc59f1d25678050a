// Traffic-control messages over routing netlink: the message types, the
// 20-byte tcmsg header and the attributes a client reads back.
#pragma once

constexpr unsigned short RTM_NEWQDISC = 36, RTM_DELQDISC = 37, RTM_GETQDISC = 38, RTM_NEWTCLASS = 40,
                         RTM_DELTCLASS = 41, RTM_GETTCLASS = 42;
constexpr unsigned short TCA_KIND = 1, TCA_OPTIONS = 2, TCA_STATS = 3, TCA_STATS2 = 7;
// Inside TCA_STATS2: the byte and packet counts, and the queue's record.
constexpr unsigned short TCA_STATS_BASIC = 1, TCA_STATS_QUEUE = 3;
constexpr unsigned TC_H_ROOT = 0xFFFFFFFFu;

struct tcmsg {
  unsigned char family, pad1;
  unsigned short pad2;
  int ifindex;
  unsigned handle, parent, info;
};
static_assert(sizeof(tcmsg) == 20);
