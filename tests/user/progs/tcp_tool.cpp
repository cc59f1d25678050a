// /init of the TCP archive for the host's tools: configures the board's
// first Ethernet device (10.231.1.1/24) and serves TCP:
//   port 7     echo, one poll loop for every connection: what arrives goes
//              back; after the peer's FIN the rest is sent, then closed;
//   port 9     sink: reads to the end, then reports the poll mask it sees,
//              answers "<bytes> <sha256>\n" (the send side is still open
//              after the peer's half-close) and closes;
//   port 19    source: reads "<bytes>\n", sends that many bytes of a fixed
//              pseudo-random stream and closes;
//   port 5000  control, one line per connection:
//              "connect A.B.C.D PORT hello|sink|source N [nb]" makes the
//              board the client (nb: a non-blocking connect finished by
//              poll); "linger0" answers, then closes with SO_LINGER 0;
//              "urgent" sends "ab", urgent "c", "de"; "proc" answers with
//              the count of /proc/net/tcp entries and of connections
//              established on the echo port; "quit" powers off.
// Every stream's length and SHA-256 go to the console with the connection's
// TCP_INFO and options, for the host to compare with its own.
#include <vu/errno.h>
#include <vu/fsops.h>
#include <vu/inet_conf.h>
#include <vu/sha256.h>
#include <vu/signal.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>

namespace {

constexpr unsigned BOARD = 0x0ae70101u;  // 10.231.1.1
constexpr unsigned short ECHO_PORT = 7, SINK_PORT = 9, SOURCE_PORT = 19, CONTROL_PORT = 5000;
constexpr int SOL_TCP = 6, TCP_NODELAY = 1, TCP_MAXSEG = 2, TCP_INFO = 11, TCP_CONGESTION = 13;
constexpr short POLLIN = 0x1, POLLPRI = 0x2, POLLOUT = 0x4, POLLERR = 0x8, POLLHUP = 0x10, POLLRDNORM = 0x40,
                POLLRDHUP = 0x2000;
constexpr int F_GETFL = 3, F_SETFL = 4, O_NONBLOCK_FL = 0x80, WNOHANG = 1;

struct sockaddr_in4 {
  unsigned short family;
  unsigned short port;  // network order: this board is big-endian
  unsigned addr;
  unsigned char zero[8];
};
struct pollfd {
  int fd;
  short events;
  short revents;
};
struct linger_opt {
  int onoff;
  int secs;
};

long sys_poll(pollfd *fds, unsigned n, int timeout_ms) { return vu_syscall(NR_poll, (long)fds, n, timeout_ms); }
long sys_fork() { return vu_syscall(NR_fork); }
long sys_fcntl(int fd, int cmd, long arg) { return vu_syscall(NR_fcntl, fd, cmd, arg); }
long sys_reap() { return vu_syscall(NR_wait4, -1, 0, WNOHANG, 0); }

int listen_on(unsigned short port, int backlog) {
  int fd = (int)sys_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  int one = 1;
  sys_setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in4 me = {AF_INET, port, 0, {}};
  long b = sys_bind(fd, &me, sizeof me);
  long l = b ? b : sys_listen(fd, backlog);
  printf("tcp_tool: listening on %u: bind %ld listen %ld\n", port, b, l);
  return fd;
}

// The source's stream: xorshift32 from a fixed seed, four bytes a step,
// the same for every connection (the host makes the same bytes).
struct source_stream {
  unsigned x = 0x12345678u;
  void fill(unsigned char *p, unsigned n) {
    for (unsigned i = 0; i < n; i += 4) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      for (unsigned k = 0; k < 4 && i + k < n; k++) p[i + k] = (unsigned char)(x >> (24 - 8 * k));
    }
  }
};

void print_info(const char *who, int fd) {
  unsigned char info[144] = {};
  int len = sizeof info;
  long e = sys_getsockopt(fd, SOL_TCP, TCP_INFO, info, &len);
  auto u32 = [&](int off) { return (unsigned)info[off] << 24 | info[off + 1] << 16 | info[off + 2] << 8 | info[off + 3]; };
  auto u64lo = [&](int off) { return u32(off + 4); };
  if (e) {
    printf("tcp_tool: %s info: %ld\n", who, e);
    return;
  }
  printf("tcp_tool: %s info len %d state %u options 0x%x wscale 0x%02x mss %u rcv_mss %u cwnd %u retrans %u "
         "reordering %u acked %u received %u segs_out %u segs_in %u\n",
         who, len, info[0], info[5], info[6], u32(16), u32(20), u32(80), u32(100), u32(88), u64lo(120),
         u64lo(128), u32(136), u32(140));
  int v = 0, vl = sizeof v;
  sys_getsockopt(fd, SOL_TCP, TCP_MAXSEG, &v, &vl);
  int nd = 0, nl = sizeof nd;
  sys_getsockopt(fd, SOL_TCP, TCP_NODELAY, &nd, &nl);
  char cc[16] = {};
  int cl = sizeof cc;
  long ce = sys_getsockopt(fd, SOL_TCP, TCP_CONGESTION, cc, &cl);
  printf("tcp_tool: %s options maxseg %d nodelay %d congestion %s (%ld)\n", who, v, nd, ce ? "?" : cc, ce);
}

void report(const char *who, unsigned long long bytes, sha256_state *s) {
  unsigned char d[32];
  char hex[65];
  sha256_final(s, d);
  sha256_hex(d, hex);
  printf("tcp_tool: %s %llu bytes sha256 %s\n", who, bytes, hex);
}

long send_all(int fd, const void *p, unsigned n) {
  const char *c = (const char *)p;
  unsigned done = 0;
  while (done < n) {
    long w = sys_send(fd, c + done, n - done, MSG_NOSIGNAL);
    if (w < 0) return w;
    done += (unsigned)w;
  }
  return done;
}

unsigned char iobuf[16384];

// Reads to the end of the stream; the byte count, or a negated error.
long long sink(int fd, sha256_state *s) {
  unsigned long long total = 0;
  for (;;) {
    long n = sys_recv(fd, iobuf, sizeof iobuf, 0);
    if (n < 0) return n;
    if (n == 0) return (long long)total;
    sha256_update(s, iobuf, (size_t)n);
    total += (unsigned long)n;
  }
}

long source(int fd, unsigned long long bytes, sha256_state *s) {
  source_stream st;
  while (bytes) {
    unsigned n = bytes < sizeof iobuf ? (unsigned)bytes : sizeof iobuf;
    st.fill(iobuf, n);
    sha256_update(s, iobuf, n);
    long w = send_all(fd, iobuf, n);
    if (w < 0) return w;
    bytes -= n;
  }
  return 0;
}

int serve_sink(int fd) {
  sha256_state s;
  sha256_init(&s);
  long long n = sink(fd, &s);
  pollfd p = {fd, (short)(POLLIN | POLLRDNORM | POLLOUT | POLLRDHUP | POLLPRI), 0};
  sys_poll(&p, 1, 0);
  printf("tcp_tool: sink read %lld, poll 0x%x\n", n, (unsigned short)p.revents);
  unsigned char d[32];
  char line[100];
  sha256_final(&s, d);
  char hex[65];
  sha256_hex(d, hex);
  printf("tcp_tool: sink %lld bytes sha256 %s\n", n, hex);
  int len = snprintf(line, sizeof line, "%lld %s\n", n, hex);
  long w = send_all(fd, line, (unsigned)len);
  printf("tcp_tool: sink replied %ld\n", w);
  print_info("sink", fd);
  return 0;
}

// Reads one line (up to a newline or the end) into buf; its length.
int read_line(int fd, char *buf, int size) {
  int n = 0;
  while (n < size - 1) {
    long r = sys_recv(fd, buf + n, 1, 0);
    if (r <= 0) break;
    if (buf[n] == '\n') break;
    n++;
  }
  buf[n] = 0;
  return n;
}

unsigned long long parse_u64(const char *s) {
  unsigned long long v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (unsigned)(*s++ - '0');
  return v;
}

int serve_source(int fd) {
  char line[32];
  read_line(fd, line, sizeof line);
  unsigned long long bytes = parse_u64(line);
  sha256_state s;
  sha256_init(&s);
  long e = source(fd, bytes, &s);
  printf("tcp_tool: source sent: %ld\n", e);
  report("source", bytes, &s);
  print_info("source", fd);
  return 0;
}

// The board as client: connect to the host, then say hello, sink or source.
int call_out(const char *args) {
  char ipbuf[16] = {};
  int i = 0;
  while (*args && *args != ' ' && i < 15) ipbuf[i++] = *args++;
  unsigned addr = 0;
  if (!parse_ip(ipbuf, &addr)) {
    printf("tcp_tool: bad address %s\n", ipbuf);
    return 1;
  }
  while (*args == ' ') args++;
  unsigned port = (unsigned)parse_u64(args);
  while (*args && *args != ' ') args++;
  while (*args == ' ') args++;
  const char *mode = args;
  bool nb = strstr(args, " nb") != nullptr;
  int fd = (int)sys_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in4 to = {AF_INET, (unsigned short)port, addr, {}};
  if (nb) sys_fcntl(fd, F_SETFL, sys_fcntl(fd, F_GETFL, 0) | O_NONBLOCK_FL);
  long c = sys_connect(fd, &to, sizeof to);
  if (nb) {
    printf("tcp_tool: non-blocking connect: %ld\n", c);
    pollfd p = {fd, POLLOUT, 0};
    long pr = sys_poll(&p, 1, 20000);
    int err = 0, el = sizeof err;
    sys_getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    printf("tcp_tool: connect poll %ld revents 0x%x error %d\n", pr, (unsigned short)p.revents, err);
    c = err ? -err : 0;
    sys_fcntl(fd, F_SETFL, sys_fcntl(fd, F_GETFL, 0) & ~O_NONBLOCK_FL);
  }
  printf("tcp_tool: connect %s:%u: %ld\n", ipbuf, port, c);
  if (c) return 1;
  sha256_state s;
  sha256_init(&s);
  if (!strncmp(mode, "hello", 5)) {
    long w = send_all(fd, "board calling\n", 14);
    long long n = sink(fd, &s);
    printf("tcp_tool: hello sent %ld, read %lld\n", w, n);
    report("client-read", n < 0 ? 0 : (unsigned long long)n, &s);
  } else if (!strncmp(mode, "sink", 4)) {
    long long n = sink(fd, &s);
    report("client-sink", n < 0 ? 0 : (unsigned long long)n, &s);
    print_info("client-sink", fd);
  } else if (!strncmp(mode, "source", 6)) {
    unsigned long long bytes = parse_u64(mode + 7);
    long e = source(fd, bytes, &s);
    printf("tcp_tool: client source sent: %ld\n", e);
    long sh = sys_shutdown(fd, SHUT_WR);
    sha256_state rest;
    sha256_init(&rest);
    long long back = sink(fd, &rest);  // until the host closes its side
    printf("tcp_tool: client source shutdown %ld, then read %lld\n", sh, back);
    report("client-source", bytes, &s);
    print_info("client-source", fd);
  }
  sys_close(fd);
  return 0;
}

// Counts the entries of /proc/net/tcp, and those in state 01 whose local
// port is the echo port.
bool count_proc_tcp(int *entries, int *echo_established) {
  int f = (int)sys_open("/proc/net/tcp", O_RDONLY);
  if (f < 0) return false;
  static char text[65536 * 2];
  long n = 0, r;
  while (n < (long)sizeof text - 1 && (r = sys_read(f, text + n, sizeof text - 1 - (size_t)n)) > 0) n += r;
  sys_close(f);
  text[n] = 0;
  *entries = *echo_established = 0;
  for (long off = 150; off + 150 <= n; off += 150) {
    (*entries)++;
    // "   N: LLLLLLLL:PPPP RRRRRRRR:PPPP SS"
    const char *colon = strchr(text + off, ':');
    if (colon && !strncmp(colon + 11, "0007 ", 5) && !strncmp(colon + 30, "01 ", 3)) (*echo_established)++;
  }
  return true;
}

int serve_control(int fd) {
  char line[128];
  read_line(fd, line, sizeof line);
  printf("tcp_tool: control \"%s\"\n", line);
  if (!strncmp(line, "connect ", 8)) {
    sys_close(fd);
    return call_out(line + 8);
  }
  if (!strcmp(line, "linger0")) {
    send_all(fd, "bye\n", 4);
    linger_opt lo = {1, 0};
    long e = sys_setsockopt(fd, SOL_SOCKET, SO_LINGER, &lo, sizeof lo);
    printf("tcp_tool: linger 0: %ld\n", e);
  } else if (!strcmp(line, "urgent")) {
    long a = sys_send(fd, "ab", 2, 0);
    long b = sys_send(fd, "c", 1, MSG_OOB);
    long c = sys_send(fd, "de", 2, 0);
    printf("tcp_tool: urgent sent %ld %ld %ld\n", a, b, c);
  } else if (!strcmp(line, "proc")) {
    int entries = 0, echo_established = 0;
    if (count_proc_tcp(&entries, &echo_established)) {
      char out[96];
      int n = snprintf(out, sizeof out, "entries %d echo-established %d\n", entries, echo_established);
      printf("tcp_tool: proc %s", out);
      send_all(fd, out, (unsigned)n);
    }
  } else if (!strcmp(line, "quit")) {
    sys_close(fd);
    return 2;
  }
  sys_close(fd);
  return 0;
}

// The echo server's connections.
constexpr int MAX_ECHO = 256;
struct echo_conn {
  int fd;
  unsigned len, off;  // bytes waiting in buf, and sent of them
  bool eof;
  unsigned long long bytes;
  unsigned char buf[2048];
};
echo_conn conns[MAX_ECHO];
pollfd fds[MAX_ECHO + 4];
int echo_open, echo_peak;

void echo_step(echo_conn *c, short revents) {
  if (c->len == c->off && !c->eof && (revents & (POLLIN | POLLERR | POLLHUP))) {
    long n = sys_recv(c->fd, c->buf, sizeof c->buf, MSG_DONTWAIT);
    if (n > 0) {
      c->len = (unsigned)n;
      c->off = 0;
      c->bytes += (unsigned long)n;
    } else if (n == 0 || n != -EAGAIN) {
      c->eof = true;
      if (n < 0) c->len = c->off = 0;
    }
  }
  if (c->off < c->len) {
    long w = sys_send(c->fd, c->buf + c->off, c->len - c->off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0) c->off += (unsigned)w;
    else if (w != -EAGAIN) c->eof = true, c->len = c->off = 0;
  }
  if (c->eof && c->off == c->len) {
    sys_close(c->fd);
    c->fd = -1;
    echo_open--;
  }
}

void serve_forked(int fd, int (*fn)(int), bool *quit) {
  long pid = sys_fork();
  if (pid == 0) {
    int r = fn(fd);
    sys_close(fd);
    exit(r);
  }
  if (pid < 0) printf("tcp_tool: fork: %ld\n", pid);
  sys_close(fd);
  (void)quit;
}

}  // namespace

int main(int, char **, char **) {
  int ctl = (int)sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  vu_ifreq r = {};
  strcpy(r.name, "eth0");
  r.family = AF_INET;
  unsigned a = BOARD;
  memcpy(r.addr, &a, 4);
  long e1 = sys_ioctl(ctl, SIOCSIFADDR, &r);
  unsigned m = 0xffffff00u;
  memcpy(r.addr, &m, 4);
  long e2 = sys_ioctl(ctl, SIOCSIFNETMASK, &r);
  long e3 = if_set_up(ctl, "eth0", true);
  long e4 = if_set_up(ctl, "lo", true);
  sys_close(ctl);
  printf("tcp_tool: configured (address %ld, mask %ld, up %ld, lo %ld)\n", e1, e2, e3, e4);
  ksigaction ign = {0, (void *)SIG_IGN, {}};
  vu_syscall(NR_rt_sigaction, SIGPIPE, (long)&ign, 0, 16);
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", 0, nullptr);

  int lfd[4] = {listen_on(ECHO_PORT, 128), listen_on(SINK_PORT, 8), listen_on(SOURCE_PORT, 8),
                listen_on(CONTROL_PORT, 8)};
  for (auto &c : conns) c.fd = -1;
  printf("tcp_tool: ready\n");
  bool quit = false;
  while (!quit) {
    int n = 0;
    for (int i = 0; i < 4; i++) fds[n++] = {lfd[i], POLLIN, 0};
    int map[MAX_ECHO];
    for (int i = 0; i < MAX_ECHO; i++) {
      if (conns[i].fd < 0) continue;
      short ev = conns[i].off < conns[i].len ? POLLOUT : POLLIN;
      map[n - 4] = i;
      fds[n++] = {conns[i].fd, ev, 0};
    }
    long pr = sys_poll(fds, (unsigned)n, 1000);
    while (sys_reap() > 0) {
    }
    if (pr <= 0) continue;
    for (int i = 4; i < n; i++)
      if (fds[i].revents) echo_step(&conns[map[i - 4]], fds[i].revents);
    for (int i = 0; i < 4; i++) {
      if (!(fds[i].revents & POLLIN)) continue;
      int c = (int)sys_accept4(lfd[i], nullptr, nullptr, 0);
      if (c < 0) {
        printf("tcp_tool: accept on %d: %d\n", i, c);
        continue;
      }
      if (i == 0) {
        int slot = 0;
        while (slot < MAX_ECHO && conns[slot].fd >= 0) slot++;
        if (slot == MAX_ECHO) {
          sys_close(c);
          continue;
        }
        conns[slot] = {};
        conns[slot].fd = c;
        if (++echo_open > echo_peak) {
          echo_peak = echo_open;
          if (echo_peak % 50 == 0) printf("tcp_tool: echo connections %d\n", echo_peak);
        }
      } else if (i == 3) {
        // The control line decides: quit is handled here, the rest forked.
        char peekbuf[8] = {};
        pollfd p = {c, POLLIN, 0};
        sys_poll(&p, 1, 5000);
        sys_recv(c, peekbuf, 4, MSG_PEEK);
        if (!memcmp(peekbuf, "quit", 4)) {
          quit = true;
          sys_close(c);
        } else {
          serve_forked(c, serve_control, &quit);
        }
      } else {
        serve_forked(c, i == 1 ? serve_sink : serve_source, &quit);
      }
    }
  }
  printf("tcp_tool: echo peak %d, open %d\n", echo_peak, echo_open);
  sys_power_off();
  return 0;
}
