// IPv4 configuration over routing netlink and the device ioctls, as a
// board program does it: addresses, routes, rules and netconf, printed as
// stable lines for tests to compare. Addresses are host-order values
// (10.0.0.1 is 0x0a000001); they travel big-endian on the wire.
#pragma once
#include <vu/types.h>

constexpr unsigned short RTM_NEWADDR = 20, RTM_DELADDR = 21, RTM_GETADDR = 22, RTM_NEWROUTE = 24,
                         RTM_DELROUTE = 25, RTM_GETROUTE = 26, RTM_NEWRULE = 32, RTM_DELRULE = 33,
                         RTM_GETRULE = 34, RTM_NEWNETCONF = 80, RTM_GETNETCONF = 82;
constexpr int RTNLGRP_IPV4_IFADDR = 5, RTNLGRP_IPV4_ROUTE = 7, RTNLGRP_IPV4_RULE = 8,
              RTNLGRP_IPV4_NETCONF = 24;
constexpr unsigned SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914, SIOCGIFADDR = 0x8915, SIOCSIFADDR = 0x8916,
                   SIOCGIFDSTADDR = 0x8917, SIOCSIFDSTADDR = 0x8918, SIOCGIFBRDADDR = 0x8919,
                   SIOCSIFBRDADDR = 0x891a, SIOCGIFNETMASK = 0x891b, SIOCSIFNETMASK = 0x891c,
                   SIOCGIFCONF = 0x8912, SIOCGIFINDEX = 0x8933;

// The 32-byte interface request: a name, then a socket address (family at
// 16, address at 20) or the flags at 16.
struct vu_ifreq {
  char name[16];
  unsigned short family;
  unsigned short port;
  unsigned char addr[4];
  unsigned char zero[8];
};
static_assert(sizeof(vu_ifreq) == 32);

// The VLAN device request (SIOCSIFVLAN, 56 bytes): a command (0 adds
// device1.value, 1 deletes device1, ...), then a second name, an id or a
// value, and a priority; the get commands answer in place.
constexpr unsigned SIOCGIFVLAN = 0x8982, SIOCSIFVLAN = 0x8983, SIOCSIFHWADDR = 0x8924;
struct vu_vlan_request {
  int cmd;
  char device1[24];
  union {
    char device2[24];
    int vid;
    unsigned value;
  } u;
  short qos;
  short pad;
};
static_assert(sizeof(vu_vlan_request) == 56);

// A routing-netlink request being built: the header, then payload and
// attributes, each padded to 4 bytes.
struct rtnl_request {
  unsigned char b[512];
  unsigned len;
  rtnl_request(unsigned short type, unsigned short flags);
  rtnl_request &bytes(const void *p, unsigned n);
  rtnl_request &attr(unsigned short type, const void *p, unsigned n);
  rtnl_request &attr_ip(unsigned short type, unsigned addr);
  // The same from a dotted quad.
  rtnl_request &ip(unsigned short type, const char *dotted);
  rtnl_request &str(unsigned short type, const char *s);
  // The address message's header, and its cache-info attribute.
  rtnl_request &ifaddr(unsigned char plen, int index, unsigned char scope = 0, unsigned char flags = 0);
  rtnl_request &cacheinfo(unsigned preferred, unsigned valid);
  unsigned seq() const;
  long send(int fd);
};
// Sends the request and returns its acknowledgement's error (-EIO when
// something else came back).
int rtnl_ack(int fd, rtnl_request &r);

long sys_ioctl(int fd, unsigned cmd, void *arg);
// A bound routing-netlink socket.
int rtnl_open();
// The device's index, or a negated error; and setting or clearing its up
// flag: 0 or a negated error. Both use an IPv4 datagram socket of their
// own (the descriptor argument is unused).
int if_index(int fd, const char *name);
int if_set_up(int fd, const char *name, bool up);
// "a.b.c.d" and "a.b.c.d/n".
bool parse_ip(const char *s, unsigned *addr);
bool parse_prefix(const char *s, unsigned *addr, int *plen);
const char *format_ip(unsigned addr, char buf[16]);

// Requests answered with an acknowledgement: its error. The broadcast is
// the subnet's for prefixes below 31.
int rtnl_addr_add(int fd, int ifindex, unsigned addr, int plen, unsigned flags);
int rtnl_addr_del(int fd, int ifindex, unsigned addr, int plen);

// The listings: 0 or a negated error. print_netconf with dump lists all.
int print_addresses(int fd);
int print_routes(int fd, int table);  // -1: every table
int print_rules(int fd);
int print_netconf(int fd, int ifindex, bool dump);

// One message of the kind the listings print, as its line (no newline):
// for listeners that print what a group announces.
void format_rtnl_message(const unsigned char *msg, char *out, size_t size);
