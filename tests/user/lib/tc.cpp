// The root queue discipline of a device over routing netlink: the request
// for it, and its kind and counters read back from the echoed get.
#include <vu/errno.h>
#include <vu/inet_conf.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tc.h>

// A device's root qdisc over routing netlink: a request of `type` for it,
// and its kind and counters from the echoed get.
rtnl_request tc_root_request(unsigned short type, unsigned short flags, int ifindex, const char *kind) {
  rtnl_request r(type, NLM_F_REQUEST | flags);
  tcmsg t = {0, 0, 0, ifindex, 0, TC_H_ROOT, 0};
  r.bytes(&t, sizeof t);
  if (kind) r.str(TCA_KIND, kind);
  return r;
}

static unsigned load32(const unsigned char *p) {
  unsigned v;
  memcpy(&v, p, 4);
  return v;
}

long show_root_qdisc(const char *ifname, char *out, unsigned size) {
  static unsigned char msg[4096];
  int fd = rtnl_open();
  if (fd < 0) return fd;
  int eth = if_index(fd, ifname);
  long n = eth < 0 ? eth : tc_root_request(RTM_GETQDISC, NLM_F_ECHO, eth, nullptr).send(fd);
  if (n >= 0) n = sys_recv(fd, msg, sizeof msg, 0);
  sys_close(fd);
  if (n < 0) return n;
  const nlmsghdr *h = (const nlmsghdr *)msg;
  if (n < 36 || h->type != RTM_NEWQDISC || h->len > (unsigned)n) return -EIO;
  char kind[16] = "?";
  unsigned long long bytes = 0;
  unsigned packets = 0, drops = 0;
  for (unsigned off = 16 + sizeof(tcmsg); off + 4 <= h->len;) {
    unsigned short len = (unsigned short)(msg[off] << 8 | msg[off + 1]), type = (unsigned short)(msg[off + 2] << 8 | msg[off + 3]);
    if (len < 4 || off + len > h->len) return -EIO;
    const unsigned char *v = msg + off + 4;
    if (type == TCA_KIND && len > 4 && len - 4 < sizeof kind) {
      memcpy(kind, v, len - 4u);
      kind[len - 4] = 0;
    } else if ((type & 0x3fff) == TCA_STATS2) {
      for (unsigned in = 0; in + 4 <= len - 4u;) {
        unsigned short l2 = (unsigned short)(v[in] << 8 | v[in + 1]), t2 = (unsigned short)(v[in + 2] << 8 | v[in + 3]);
        if (l2 < 4 || in + l2 > len - 4u) return -EIO;
        if (t2 == TCA_STATS_BASIC && l2 >= 4 + 12) {
          bytes = (unsigned long long)load32(v + in + 4) << 32 | load32(v + in + 8);
          packets = load32(v + in + 12);
        } else if (t2 == TCA_STATS_QUEUE && l2 >= 4 + 20) {
          drops = load32(v + in + 12);
        }
        in += (l2 + 3u) & ~3u;
      }
    }
    off += (len + 3u) & ~3u;
  }
  return snprintf(out, size, "%s bytes %llu packets %u drops %u", kind, bytes, packets, drops);
}
