// /init of the TCP ports archive: bind() conflicts between TCP sockets,
// listen() and accept() on sockets that do and do not listen, a listen()
// that loses its port, ephemeral ports with the whole range reserved, and
// the limits start-up derived from the socket tables.
#include <vu/errno.h>
#include <vu/file.h>
#include <vu/fsops.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/tap.h>

namespace {

struct sockaddr_in4 {
  unsigned short family;
  unsigned short port;  // network order (big-endian: as written)
  unsigned addr;
  unsigned char zero[8];
};

int tcp_socket(bool reuseaddr = false, bool reuseport = false, int flags = 0) {
  int fd = (int)sys_socket(AF_INET, SOCK_STREAM | flags, IPPROTO_TCP);
  int one = 1;
  if (fd >= 0 && reuseaddr) sys_setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, 4);
  if (fd >= 0 && reuseport) sys_setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, 4);
  return fd;
}

long bind_port(int fd, unsigned short port) {
  sockaddr_in4 a = {AF_INET, port, 0, {}};
  return sys_bind(fd, &a, sizeof a);
}

unsigned short port_of(int fd) {
  sockaddr_in4 a = {};
  int len = sizeof a;
  if (sys_getsockname(fd, &a, &len) < 0) return 0;
  return a.port;
}

char buf[128];

// Reads a decimal number, skipping blanks before it; returns what follows.
const char *read_ul(const char *t, unsigned long *v) {
  while (*t == ' ' || *t == '\t') t++;
  *v = 0;
  while (*t >= '0' && *t <= '9') *v = *v * 10 + (unsigned long)(*t++ - '0');
  return t;
}

const char *get(const char *name) {
  char path[128];
  snprintf(path, sizeof path, "/proc/sys/net/ipv4/%s", name);
  long n = read_file(path, buf, sizeof buf - 1);
  buf[n < 0 ? 0 : n] = 0;
  return buf;
}

long put(const char *name, const char *text) {
  char path[128];
  snprintf(path, sizeof path, "/proc/sys/net/ipv4/%s", name);
  return write_file(path, text);
}

void bind_conflicts() {
  struct row {
    const char *what;
    bool a_reuse, a_reuseport, a_listens, b_reuse, b_reuseport;
    long want;
  } rows[] = {
      {"no reuse on either", false, false, false, false, false, -EADDRINUSE},
      {"address reuse on both", true, false, false, true, false, 0},
      {"address reuse, the owner listens", true, false, true, true, false, -EADDRINUSE},
      {"address reuse on the new socket only", false, false, false, true, false, -EADDRINUSE},
      {"port reuse on both, one owner", false, true, false, false, true, 0},
      {"port reuse on both, the owner listens", false, true, true, false, true, 0},
      {"port reuse on the first only", false, true, false, false, false, -EADDRINUSE},
  };
  unsigned short port = 9500;
  for (const row &r : rows) {
    int a = tcp_socket(r.a_reuse, r.a_reuseport), b = tcp_socket(r.b_reuse, r.b_reuseport);
    TAP_EQ(bind_port(a, port), 0L, "%s: the first bind", r.what);
    if (r.a_listens) TAP_EQ(sys_listen(a, 2), 0L, "%s: the first listens", r.what);
    TAP_EQ(bind_port(b, port), r.want, "%s", r.what);
    sys_close(b);
    sys_close(a);
    // The port is free again once both are closed.
    int c = tcp_socket();
    TAP_EQ(bind_port(c, port), 0L, "%s: the port is free afterwards", r.what);
    sys_close(c);
    port++;
  }
}

void listen_and_accept() {
  int fd = tcp_socket(false, false, SOCK_NONBLOCK);
  sockaddr_in4 peer = {};
  int len = sizeof peer;
  TAP_EQ(sys_accept4(fd, &peer, &len, 0), (long)-EINVAL, "accept() on a socket that does not listen");
  TAP_EQ(bind_port(fd, 9600), 0L, "bind");
  TAP_EQ(sys_listen(fd, 3), 0L, "listen");
  TAP_EQ(sys_accept4(fd, &peer, &len, 0), (long)-EAGAIN, "accept() with nothing queued, non-blocking");
  TAP_EQ(sys_listen(fd, 9), 0L, "listen() again");
  TAP_EQ(port_of(fd), 9600, "keeps the port");
  sys_close(fd);
  // An unbound socket listens on a port of its own.
  fd = tcp_socket();
  TAP_EQ(sys_listen(fd, 1), 0L, "listen() without bind()");
  TAP_EQ(port_of(fd) != 0, true, "takes an ephemeral port");
  sys_close(fd);
  // Two sockets share a port by address reuse; once one listens, the
  // other's listen() fails and leaves it closed but bound.
  int a = tcp_socket(true), b = tcp_socket(true);
  TAP_EQ(bind_port(a, 9601) == 0 && bind_port(b, 9601) == 0, true, "both bind with address reuse");
  TAP_EQ(sys_listen(b, 2), 0L, "one listens");
  TAP_EQ(sys_listen(a, 2), (long)-EADDRINUSE, "the other's listen() fails");
  TAP_EQ(sys_accept4(a, &peer, &len, SOCK_NONBLOCK), (long)-EINVAL, "and it does not listen");
  sys_close(b);
  TAP_EQ(sys_listen(a, 2), 0L, "once the port is free it listens");
  sys_close(a);
}

void reserved_range() {
  char range[64];
  strcpy(range, get("ip_local_port_range"));
  TAP_EQ(put("ip_local_port_range", "40000 40009") > 0, true, "a small local port range");
  TAP_EQ(put("ip_local_reserved_ports", "40000-40009") > 0, true, "reserved as a whole");
  int fd = tcp_socket();
  TAP_EQ(bind_port(fd, 0), (long)-EADDRINUSE, "bind() to port 0 finds no port");
  TAP_EQ(sys_listen(fd, 1), (long)-EADDRINUSE, "nor does listen() without a port");
  TAP_EQ(bind_port(fd, 40005), 0L, "a reserved port can be bound by number");
  sys_close(fd);
  TAP_EQ(put("ip_local_reserved_ports", "\n") > 0, true, "nothing reserved");
  fd = tcp_socket();
  TAP_EQ(bind_port(fd, 0), 0L, "port 0 again");
  unsigned short p = port_of(fd);
  TAP_EQ(p >= 40000 && p <= 40009, true, "from the range");
  sys_close(fd);
  range[strlen(range) - 1] = 0;
  TAP_EQ(put("ip_local_port_range", range) > 0, true, "the old range is back");
}

void limits() {
  // The limits follow the established table's size (one slot per 128 KiB
  // of memory, at least 1024): half of it each, a quarter-thousandth but at
  // least 128 for the SYN backlog.
  unsigned long orphans = 0, tw = 0, syn = 0;
  read_ul(get("tcp_max_orphans"), &orphans);
  read_ul(get("tcp_max_tw_buckets"), &tw);
  read_ul(get("tcp_max_syn_backlog"), &syn);
  TAP_EQ(orphans >= 512 && (orphans & (orphans - 1)) == 0, true, "tcp_max_orphans is half a power of 2");
  TAP_EQ(tw, orphans, "tcp_max_tw_buckets equals it");
  TAP_EQ(syn == (orphans / 128 > 128 ? orphans / 128 : 128), true, "tcp_max_syn_backlog");
  unsigned long mem[3] = {};
  const char *t = get("tcp_mem");
  for (int i = 0; i < 3; i++) t = read_ul(t, &mem[i]);
  TAP_EQ(mem[0] == mem[1] / 4 * 3 && mem[2] == mem[0] * 2, true, "tcp_mem keeps its 3 : 4 : 6");
}

const tap_case cases[] = {
    {"bind_conflicts", bind_conflicts},
    {"listen_and_accept", listen_and_accept},
    {"reserved_range", reserved_range},
    {"limits", limits},
};

}  // namespace

int main(int, char **, char **) {
  hold_std_descriptors("/", O_RDONLY);
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  return tap_run_cases(cases);
}
