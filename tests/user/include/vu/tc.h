// Traffic-control messages over routing netlink: the message types, the
// 20-byte tcmsg header and the attributes a client reads back.
#pragma once
#include <vu/inet_conf.h>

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

// A request of `type` for the root qdisc of the device `ifindex` (with
// TCA_KIND when `kind` is given).
rtnl_request tc_root_request(unsigned short type, unsigned short flags, int ifindex, const char *kind);
// "KIND bytes B packets P drops D" of the device's root qdisc into `out`:
// its length, or a negated error.
long show_root_qdisc(const char *ifname, char *out, unsigned size);
