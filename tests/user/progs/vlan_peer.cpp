// /init of the tagged-wire archive on PB42: VLAN devices on eth0 for the
// host to talk to through eth0's TAP device, then it stays up.
//  - eth0.5 (ioctl), 10.231.5.1/24, buffer priority 0 sent with tag priority 3;
//  - eth0.8 (ioctl), 10.231.8.1/24, an address of its own and no mapping;
//  - eth0.7 (routing netlink, 802.1ad), 10.231.7.1/24;
// and a TCP sink on port 9 that prints each connection's length and SHA-256.
#include <vu/errno.h>
#include <vu/sha256.h>
#include <vu/inet_conf.h>
#include <vu/nr.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/time.h>

namespace {

int sock;

long vlan(int cmd, const char *dev, unsigned value, short qos = 0) {
  vu_vlan_request a = {};
  a.cmd = cmd;
  strcpy(a.device1, dev);
  a.u.value = value;
  a.qos = qos;
  return sys_ioctl(sock, SIOCSIFVLAN, &a);
}

void put(unsigned char *b, unsigned &len, unsigned short type, const void *p, unsigned n) {
  unsigned short l = (unsigned short)(n + 4);
  memcpy(b + len, &l, 2);
  memcpy(b + len + 2, &type, 2);
  memcpy(b + len + 4, p, n);
  len += (n + 7) & ~3u;
}

int new_8021ad(int rtnl, const char *name, int link, unsigned short id) {
  rtnl_request r(16, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  unsigned char ifi[16] = {};
  r.bytes(ifi, sizeof ifi);
  r.str(3, name);
  r.attr(5, &link, 4);
  unsigned char data[32], info[64];
  unsigned dlen = 0, ilen = 0;
  unsigned short proto = 0x88a8;
  put(data, dlen, 1, &id, 2);
  put(data, dlen, 5, &proto, 2);
  put(info, ilen, 1, "vlan", 5);
  put(info, ilen, 2, data, dlen);
  r.attr(18, info, ilen);
  return rtnl_ack(rtnl, r);
}

}  // namespace

int main(int, char **, char **) {
  sock = (int)sys_socket(AF_INET, SOCK_DGRAM, 0);
  int rtnl = rtnl_open();
  long e = vlan(0, "eth0", 5);
  e = e ?: vlan(3, "eth0.5", 0, 3);
  e = e ?: vlan(0, "eth0", 8);
  unsigned char own[32] = {};
  strcpy((char *)own, "eth0.8");
  own[16] = 0;
  own[17] = 1;  // Ethernet
  static const unsigned char mac[6] = {0x02, 0x00, 0x00, 0x00, 0x08, 0x08};
  memcpy(own + 18, mac, 6);
  e = e ?: sys_ioctl(sock, SIOCSIFHWADDR, own);
  int eth0 = if_index(sock, "eth0");
  e = e ?: new_8021ad(rtnl, "eth0.7", eth0, 7);
  e = e ?: if_set_up(sock, "eth0", true);
  struct {
    const char *dev;
    unsigned addr;
  } nets[] = {{"eth0.5", 0x0ae70501u}, {"eth0.8", 0x0ae70801u}, {"eth0.7", 0x0ae70701u}};
  for (auto &n : nets) {
    e = e ?: if_set_up(sock, n.dev, true);
    e = e ?: rtnl_addr_add(rtnl, if_index(sock, n.dev), n.addr, 24, 0);
  }
  if (e) {
    printf("vlan_peer: set-up failed %ld\n", e);
    return 1;
  }
  // A sink on port 9: each connection's bytes are counted and hashed.
  int ls = (int)sys_socket(AF_INET, SOCK_STREAM, 0);
  struct {
    unsigned short family, port;
    unsigned addr;
    unsigned char zero[8];
  } any = {AF_INET, 9, 0, {}};
  if (sys_bind(ls, &any, 16) || sys_listen(ls, 1)) {
    printf("vlan_peer: no sink\n");
    return 1;
  }
  printf("vlan_peer: ready\n");
  static unsigned char data[16384];
  for (;;) {
    int c = (int)sys_accept4(ls, nullptr, nullptr, 0);
    if (c < 0) continue;
    sha256_state st;
    sha256_init(&st);
    unsigned long total = 0;
    for (;;) {
      long n = sys_read(c, data, sizeof data);
      if (n <= 0) break;
      sha256_update(&st, data, (size_t)n);
      total += (unsigned long)n;
    }
    unsigned char d[32];
    char hex[65];
    sha256_final(&st, d);
    sha256_hex(d, hex);
    printf("vlan_peer: received %lu bytes sha256 %s\n", total, hex);
    sys_close(c);
  }
}
