// The board's IPv4 configuration client: addresses, routes, rules and
// netconf over routing netlink, and links brought up through the device
// flags ioctl. One command per run; what it prints is stable text that
// tests compare line by line.
//
//   ipconf addr add DEV A.B.C.D/N [FLAGS]   (FLAGS in hex: 0x200 no prefix route)
//   ipconf addr del DEV A.B.C.D/N
//   ipconf addr show
//   ipconf link up|down DEV
//   ipconf route show [TABLE]
//   ipconf rule show
//   ipconf netconf show
//   ipconf netconf get IFINDEX
//
// Exit status: 0, or the negated error the kernel answered.
#include <vu/errno.h>
#include <vu/file.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>

#include <vu/inet_conf.h>

namespace {

int usage() {
  printf(
      "usage: ipconf addr add|del DEV ADDR/LEN [FLAGS] | addr show | link up|down DEV |"
      " route show [TABLE] | rule show | netconf show | netconf get IFINDEX\n");
  return 2;
}

int addr_change(bool add, const char *dev, const char *prefix, unsigned flags) {
  unsigned addr;
  int plen;
  if (!parse_prefix(prefix, &addr, &plen)) return usage();
  int fd = rtnl_open();
  int index = if_index(fd, dev);
  if (index <= 0) {
    printf("%s: no such device\n", dev);
    return 19;
  }
  int err = add ? rtnl_addr_add(fd, index, addr, plen, flags) : rtnl_addr_del(fd, index, addr, plen);
  char a[16];
  printf("addr %s %s %s/%d: %d\n", add ? "add" : "del", dev, format_ip(addr, a), plen, err);
  return -err;
}

int link_set(bool up, const char *dev) {
  int fd = rtnl_open();
  int err = if_set_up(fd, dev, up);
  printf("link %s %s: %d\n", up ? "up" : "down", dev, err);
  return -err;
}

unsigned parse_uint(const char *s) {
  unsigned v = 0;
  bool hex = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  for (s += hex ? 2 : 0; *s; s++) {
    int d = *s >= '0' && *s <= '9'                     ? *s - '0'
            : (*s | 0x20) >= 'a' && (*s | 0x20) <= 'f' ? (*s | 0x20) - 'a' + 10
                                                       : -1;
    if (d < 0 || (!hex && d > 9)) break;
    v = v * (hex ? 16 : 10) + (unsigned)d;
  }
  return v;
}

}  // namespace

int main(int argc, char **argv, char **) {
  if (argc < 3) return usage();
  const char *what = argv[1], *verb = argv[2];
  int fd;
  if (!strcmp(what, "addr") && argc >= 5 && (!strcmp(verb, "add") || !strcmp(verb, "del")))
    return addr_change(verb[0] == 'a', argv[3], argv[4], argc > 5 ? parse_uint(argv[5]) : 0);
  if (!strcmp(what, "link") && argc == 4) return link_set(!strcmp(verb, "up"), argv[3]);
  if (!strcmp(verb, "show")) {
    fd = rtnl_open();
    if (!strcmp(what, "addr")) return -print_addresses(fd);
    if (!strcmp(what, "route")) return -print_routes(fd, argc > 3 ? (int)parse_uint(argv[3]) : -1);
    if (!strcmp(what, "rule")) return -print_rules(fd);
    if (!strcmp(what, "netconf")) return -print_netconf(fd, 0, true);
  }
  if (!strcmp(what, "netconf") && !strcmp(verb, "get") && argc == 4) {
    fd = rtnl_open();
    const char *s = argv[3];
    int sign = 1;
    if (*s == '-') {
      sign = -1;
      s++;
    }
    return -print_netconf(fd, sign * (int)parse_uint(s), false);
  }
  return usage();
}
