// /init of the TCP archive for the host's tools: configures the board's
// first Ethernet device (10.231.1.1/24) and serves TCP:
//   port 7     echo, one poll loop for every connection: what arrives goes
//              back; after the peer's FIN the rest is sent, then closed;
//   port 9     sink: reads to the end, then reports the poll mask it sees,
//              answers "<bytes> <sha256>\n" (the send side is still open
//              after the peer's half-close) and closes;
//   port 10    the sink again, on a listener with TCP_FASTOPEN (queue 8);
//   port 19    source: reads "<bytes>[ sample][ utimeout MS]\n", sends that
//              many bytes of a fixed pseudo-random stream and closes
//              (sample: the congestion state is watched through TCP_INFO as
//              it sends; utimeout: TCP_USER_TIMEOUT); a send that fails
//              reports how long after the last data it was given up;
//   port 5000  control, one line per connection:
//              "connect A.B.C.D PORT hello|fastopen|sink [pause S]|source N [nb]"
//              makes the board the client (nb: a non-blocking connect
//              finished by poll; pause: the sink waits S seconds first;
//              fastopen: a greeting sent with MSG_FASTOPEN, then the reply
//              read);
//              "linger0" answers, then closes with SO_LINGER 0;
//              "iperf A.B.C.D time S|bytes N [reverse] [udp] [parallel P]"
//              runs an iperf3 client test against the host on P streams
//              (udp: 1400-byte datagrams at 2 Mbit/s a stream for the
//              time given);
//              "urgent" sends "ab", urgent "c", "de"; "sysctl NAME VALUE"
//              writes /proc/sys/net/ipv4/NAME; "proc" answers with
//              the count of /proc/net/tcp entries and of connections
//              established on the echo port; "qdisc" answers with eth0's
//              root queue's kind and counters, "qdisc KIND" replaces it
//              (pfifo, bfifo, pfifo_head_drop or fq_codel); "xfrm ARGS"
//              and "ipconf ARGS" run /sbin/xfrm_ctl or /sbin/ipconf with
//              ARGS (where the archive has them) and answer with the
//              output and "rc N"; "quit" powers off.
//   port 5201  an iperf3 server (TCP or UDP, with or without -R, up to eight
//              parallel streams).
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
#include <vu/tc.h>
#include <vu/time.h>

namespace {

constexpr unsigned BOARD = 0x0ae70101u;  // 10.231.1.1
constexpr unsigned short ECHO_PORT = 7, SINK_PORT = 9, FASTOPEN_PORT = 10, SOURCE_PORT = 19, CONTROL_PORT = 5000;
constexpr int SOL_TCP = 6, TCP_NODELAY = 1, TCP_MAXSEG = 2, TCP_INFO = 11, TCP_CONGESTION = 13, TCP_USER_TIMEOUT = 18,
              TCP_FASTOPEN = 23, MSG_FASTOPEN = 0x20000000;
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
  printf("tcp_tool: %s info rto %u rtt %u rttvar %u ssthresh %u ca_state %u\n", who, u32(8), u32(68), u32(72),
         u32(76), info[1]);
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

// The congestion state as TCP_INFO shows it while a source sends. Each
// loss sets a new threshold, which stays until the next (a recovery may be
// over between two samples): every change is printed with the window last
// seen before it, outside recovery. Loss (a timeout) is counted when seen.
struct ca_sampler {
  unsigned last_cwnd = 0, last_ssthresh = 0, samples = 0, changes = 0, losses = 0;
  unsigned char last_state = 0;
  void sample(int fd) {
    unsigned char info[104] = {};
    int len = sizeof info;
    if (sys_getsockopt(fd, SOL_TCP, TCP_INFO, info, &len)) return;
    auto u32 = [&](int off) { return (unsigned)info[off] << 24 | info[off + 1] << 16 | info[off + 2] << 8 | info[off + 3]; };
    unsigned char ca = info[1];  // 0 open, 1 disorder, 2 cwr, 3 recovery, 4 loss
    unsigned ssthresh = u32(76);
    if (samples++ && ssthresh != last_ssthresh) {
      changes++;
      printf("tcp_tool: source threshold %u after cwnd %u (state %u)\n", ssthresh, last_cwnd, ca);
    }
    if (ca == 4 && last_state != 4) losses++;
    if (ca < 2) last_cwnd = u32(80);
    last_state = ca;
    last_ssthresh = ssthresh;
  }
};

long source(int fd, unsigned long long bytes, sha256_state *s, ca_sampler *ca = nullptr) {
  source_stream st;
  // Sampling sends smaller pieces, so the window is seen close to each loss.
  unsigned piece = ca ? 2048 : sizeof iobuf;
  while (bytes) {
    unsigned n = bytes < piece ? (unsigned)bytes : piece;
    st.fill(iobuf, n);
    sha256_update(s, iobuf, n);
    long w = send_all(fd, iobuf, n);
    if (w < 0) return w;
    bytes -= n;
    if (ca) ca->sample(fd);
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
  char line[64];
  read_line(fd, line, sizeof line);
  unsigned long long bytes = parse_u64(line);
  bool sampled = strstr(line, " sample") != nullptr;
  if (const char *ut = strstr(line, " utimeout ")) {
    int ms = (int)parse_u64(ut + 10);
    long e = sys_setsockopt(fd, SOL_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
    printf("tcp_tool: source user timeout %d: %ld\n", ms, e);
  }
  ca_sampler ca;
  sha256_state s;
  sha256_init(&s);
  long e = source(fd, bytes, &s, sampled ? &ca : nullptr);
  if (e < 0) {
    // Asked at once: the time since the last data left, on the board's
    // tick clock, stands for the moment the connection was given up.
    unsigned char info[144] = {};
    int len = sizeof info;
    if (!sys_getsockopt(fd, SOL_TCP, TCP_INFO, info, &len))
      printf("tcp_tool: source gave up %u ms after its last data\n",
             (unsigned)info[44] << 24 | info[45] << 16 | info[46] << 8 | info[47]);
  }
  printf("tcp_tool: source sent: %ld\n", e);
  if (sampled)
    printf("tcp_tool: source samples %u changes %u losses %u\n", ca.samples, ca.changes, ca.losses);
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
  // The board's own time from the connect to the end, so that a test can
  // tell how much slower than the host's clock the board ran meanwhile.
  const long long started = now_ms();
  int fd = (int)sys_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in4 to = {AF_INET, (unsigned short)port, addr, {}};
  if (!strncmp(mode, "fastopen", 8)) {
    // The greeting goes with the SYN when a cookie for the host is cached.
    long w = sys_sendto(fd, "board fast open\n", 16, MSG_FASTOPEN, &to, sizeof to);
    sha256_state s;
    sha256_init(&s);
    long long n = w == 16 ? sink(fd, &s) : -1;
    printf("tcp_tool: fastopen sent %ld, read %lld\n", w, n);
    sys_close(fd);
    return 0;
  }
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
    // "sink pause S": the reader stops S seconds first, and the window closes.
    if (const char *p = strstr(mode, " pause ")) {
      long ms = (long)parse_u64(p + 7) * 1000;
      printf("tcp_tool: client-sink pauses %ld ms\n", ms);
      sleep_ms_whole(ms);
      printf("tcp_tool: client-sink reads\n");
    }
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
    printf("tcp_tool: client-source took %lld ms\n", now_ms() - started);
  }
  sys_close(fd);
  return 0;
}

// --- the iperf3 endpoint -----------------------------------------------------
// The control connection carries a 37-byte cookie, then one-byte states and
// length-prefixed (32-bit big-endian) JSON parameters and results; each data
// stream starts with the same cookie. One test at a time, TCP or UDP, on as
// many streams as the parameters' "parallel" asks.

constexpr signed char IPERF_TEST_START = 1, IPERF_TEST_RUNNING = 2, IPERF_TEST_END = 4,
                      IPERF_PARAM_EXCHANGE = 9, IPERF_CREATE_STREAMS = 10, IPERF_EXCHANGE_RESULTS = 13,
                      IPERF_DISPLAY_RESULTS = 14, IPERF_DONE = 16, IPERF_ACCESS_DENIED = -1;
constexpr unsigned short IPERF_PORT = 5201;
constexpr int IPERF_COOKIE = 37;

bool recv_exact(int fd, void *p, unsigned n) {
  unsigned got = 0;
  while (got < n) {
    long r = sys_recv(fd, (char *)p + got, n - got, 0);
    if (r <= 0) return false;
    got += (unsigned)r;
  }
  return true;
}

bool send_state(int fd, signed char st) { return send_all(fd, &st, 1) == 1; }

bool send_json(int fd, const char *json) {
  unsigned n = (unsigned)strlen(json);
  unsigned char len[4] = {(unsigned char)(n >> 24), (unsigned char)(n >> 16), (unsigned char)(n >> 8),
                          (unsigned char)n};
  return send_all(fd, len, 4) == 4 && send_all(fd, json, n) == (long)n;
}

// Reads one length-prefixed JSON text into buf; false when it does not fit.
bool recv_json(int fd, char *buf, unsigned size) {
  unsigned char len[4];
  if (!recv_exact(fd, len, 4)) return false;
  unsigned n = (unsigned)len[0] << 24 | len[1] << 16 | len[2] << 8 | len[3];
  if (n >= size || !recv_exact(fd, buf, n)) return false;
  buf[n] = 0;
  return true;
}

// The number after "key": in a flat JSON object, or `dflt`; true counts as 1.
unsigned long long json_number(const char *json, const char *key, unsigned long long dflt) {
  char pat[40];
  snprintf(pat, sizeof pat, "\"%s\":", key);
  const char *p = strstr(json, pat);
  if (!p) return dflt;
  p += strlen(pat);
  while (*p == ' ') p++;
  if (!strncmp(p, "true", 4)) return 1;
  if (!strncmp(p, "false", 5)) return 0;
  return parse_u64(p);
}

void format_seconds(char *out, unsigned size, long long ms) {
  unsigned m = (unsigned)ms;  // a test lasts minutes at most
  snprintf(out, size, "%u.%03u", m / 1000, m % 1000);
}

// What a UDP stream counted: its datagrams, the ones missing from the
// sequence, and the jitter (times 16, in microseconds) of their transit.
struct udp_counts {
  unsigned packets = 0, lost = 0;
  unsigned long long jitter16 = 0;
};

// One data stream of a test. UDP streams of the server share its one
// socket and are told apart by the client's address and port.
constexpr unsigned IPERF_MAX_STREAMS = 8;
struct iperf_stream {
  int fd = -1;
  sockaddr_in4 peer = {};  // UDP server: where the stream's datagrams come from
  bool shared = false;     // fd is the server's UDP socket
  bool closed = false;
  unsigned long long bytes = 0, next_seq = 1;
  unsigned retrans = 0;
  udp_counts udp;
  long long prev_transit = 0;
  bool have_prev = false;
};
iperf_stream streams[IPERF_MAX_STREAMS];

// iperf3 numbers a test's streams 1, then 3, 4, 5 ... in the order they
// were made; each side's results name its streams so.
unsigned iperf_stream_id(unsigned k) { return k ? k + 2 : 1; }

void close_streams(unsigned n) {
  for (unsigned k = 0; k < n; k++) {
    if (streams[k].fd >= 0 && !streams[k].shared) sys_close(streams[k].fd);
    streams[k] = iperf_stream();
  }
}

unsigned long long streams_bytes(unsigned n) {
  unsigned long long sum = 0;
  for (unsigned k = 0; k < n; k++) sum += streams[k].bytes;
  return sum;
}

void iperf_results(char *out, unsigned size, unsigned n, long long ms, bool sender, bool udp) {
  char secs[32];
  format_seconds(secs, sizeof secs, ms);
  int at = snprintf(out, size,
                    "{\"cpu_util_total\":0,\"cpu_util_user\":0,\"cpu_util_system\":0,\"sender_has_retransmits\":%d,"
                    "\"congestion_used\":\"reno\",\"streams\":[",
                    sender && !udp ? 1 : -1);
  for (unsigned k = 0; k < n && at < (int)size; k++) {
    const iperf_stream &s = streams[k];
    unsigned jitter_us = udp ? (unsigned)(s.udp.jitter16 / 16) : 0;
    at += snprintf(out + at, size - (unsigned)at,
                   "%s{\"id\":%u,\"bytes\":%llu,\"retransmits\":%d,\"jitter\":%u.%06u,\"errors\":%u,"
                   "\"omitted_errors\":0,\"packets\":%u,\"omitted_packets\":0,\"start_time\":0,\"end_time\":%s}",
                   k ? "," : "", iperf_stream_id(k), s.bytes, sender && !udp ? (int)s.retrans : -1,
                   jitter_us / 1000000, jitter_us % 1000000, udp ? s.udp.lost : 0u, udp ? s.udp.packets : 0u, secs);
  }
  if (at < (int)size) snprintf(out + at, size - (unsigned)at, "]}");
}

// One line per stream on the console: "stream ID BYTES".
void print_streams(const char *who, unsigned n) {
  for (unsigned k = 0; k < n; k++)
    printf("tcp_tool: iperf %s stream %u %llu bytes\n", who, iperf_stream_id(k), streams[k].bytes);
}

unsigned total_retrans(int fd) {
  unsigned char info[144] = {};
  int len = sizeof info;
  if (sys_getsockopt(fd, SOL_TCP, TCP_INFO, info, &len)) return 0;
  return (unsigned)info[100] << 24 | info[101] << 16 | info[102] << 8 | info[103];
}

// Reads the control connection's state after poll said it is readable:
// false when the test ended there (or the connection broke).
bool control_goes_on(int ctl) {
  signed char st = 0;
  long r = sys_recv(ctl, &st, 1, 0);
  if (r <= 0 || st == IPERF_TEST_END || st < 0) {
    if (st != IPERF_TEST_END) printf("tcp_tool: iperf control: %ld state %d\n", r, st);
    return false;
  }
  return true;
}

// Moves the test's bytes on the `n` TCP streams until the control
// connection says the test ended (server) or until the time or byte
// budget (for all streams together) is spent (client). A receiving client
// takes no byte past its budget: a host sender on several streams may write
// a block more than asked before it sees the total reached.
// Returns the bytes moved.
unsigned long long iperf_run(int ctl, unsigned n, bool send, bool client, long long end_ms,
                             unsigned long long budget) {
  unsigned long long moved = 0;
  for (unsigned k = 0; k < n; k++) sys_fcntl(streams[k].fd, F_SETFL, sys_fcntl(streams[k].fd, F_GETFL, 0) | O_NONBLOCK_FL);
  memset(iobuf, 0x5a, sizeof iobuf);
  for (bool going = true; going;) {
    if (client && ((end_ms && now_ms() >= end_ms) || (budget && moved >= budget))) break;
    pollfd p[1 + IPERF_MAX_STREAMS];
    p[0] = {ctl, POLLIN, 0};
    unsigned open = 0;
    for (unsigned k = 0; k < n; k++) {
      p[1 + k] = {streams[k].closed ? -1 : streams[k].fd, (short)(send ? POLLOUT : POLLIN), 0};
      open += !streams[k].closed;
    }
    if (!open) {
      // Every sender closed its stream: a server waits for the control's end.
      if (!client)
        for (signed char st = 0; sys_recv(ctl, &st, 1, 0) == 1 && st != IPERF_TEST_END;) {
        }
      break;
    }
    if (sys_poll(p, 1 + n, 200) < 0) break;
    if (p[0].revents && !control_goes_on(ctl)) break;
    for (unsigned k = 0; k < n && going; k++) {
      iperf_stream &s = streams[k];
      if (s.closed || !p[1 + k].revents) continue;
      if (send) {
        unsigned len = sizeof iobuf;
        if (budget && budget - moved < len) len = (unsigned)(budget - moved);
        if (!len) break;
        long w = sys_send(s.fd, iobuf, len, MSG_NOSIGNAL);
        if (w > 0) {
          moved += (unsigned long)w;
          s.bytes += (unsigned long)w;
        } else if (w != -EAGAIN) {
          printf("tcp_tool: iperf send: %ld\n", w);
          going = false;
        }
      } else {
        unsigned len = sizeof iobuf;
        if (budget && budget - moved < len) len = (unsigned)(budget - moved);
        if (!len) break;
        long r = sys_recv(s.fd, iobuf, len, 0);
        if (r > 0) {
          moved += (unsigned long)r;
          s.bytes += (unsigned long)r;
        } else if (r != -EAGAIN) {
          s.closed = true;
        }
      }
    }
  }
  for (unsigned k = 0; k < n; k++) sys_fcntl(streams[k].fd, F_SETFL, sys_fcntl(streams[k].fd, F_GETFL, 0) & ~O_NONBLOCK_FL);
  return moved;
}

// The monotonic clock as seconds and microseconds, without 64-bit division.
long long clock_us(unsigned *sec, unsigned *usec) {
  long ts[2] = {0, 0};
  vu_syscall(NR_clock_gettime, CLOCK_MONOTONIC, (long)ts);
  *sec = (unsigned)ts[0];
  *usec = (unsigned)ts[1] / 1000;
  return (long long)*sec * 1000000 + *usec;
}

// Counts one received UDP datagram on its stream.
void udp_count(iperf_stream &s, const unsigned char *h, long r, bool counters64, long long now_us) {
  unsigned tx_sec = (unsigned)h[0] << 24 | h[1] << 16 | h[2] << 8 | h[3];
  unsigned tx_usec = (unsigned)h[4] << 24 | h[5] << 16 | h[6] << 8 | h[7];
  unsigned long long seq = 0;
  for (int k = 0; k < (counters64 ? 8 : 4) && 8 + k < r; k++) seq = seq << 8 | h[8 + k];
  s.bytes += (unsigned long)r;
  s.udp.packets++;
  // Numbers skipped are lost; one that comes late was counted lost.
  if (seq >= s.next_seq) {
    s.udp.lost += (unsigned)(seq - s.next_seq);
    s.next_seq = seq + 1;
  } else if (s.udp.lost) {
    s.udp.lost--;
  }
  long long transit = now_us - ((long long)tx_sec * 1000000 + tx_usec);
  if (s.have_prev) {
    long long d = transit - s.prev_transit;
    if (d < 0) d = -d;
    // jitter += (|d| - jitter) / 16, kept times 16.
    s.udp.jitter16 = s.udp.jitter16 + (unsigned long long)d - s.udp.jitter16 / 16;
  }
  s.prev_transit = transit;
  s.have_prev = true;
}

// The test's UDP streams: each datagram starts with the sender's time
// (seconds, microseconds) and its number, 32 bits each big-endian (64 for
// the number with udp_counters_64bit). The receiving side counts per
// stream, the sending side paces each stream to the asked rate; both until
// the control connection says the test ended, or a client's time is up.
// The bytes moved.
unsigned long long iperf_udp_run(int ctl, unsigned n, bool send, unsigned len, unsigned long long rate_bits,
                                 bool counters64, long long end_ms = 0) {
  long long start_ms = now_ms();
  // Bytes a millisecond at the asked rate (a test's rates fit 32 bits).
  unsigned per_ms = (unsigned)(rate_bits > 0xffffffffu ? 0xffffffffu : rate_bits) / 8000;
  if (len < 16) len = 16;
  if (len > sizeof iobuf) len = sizeof iobuf;
  memset(iobuf, 0x5a, sizeof iobuf);
  // The sockets to read: the server's one, or each stream's own.
  unsigned nfds = streams[0].shared ? 1 : n;
  for (;;) {
    if (end_ms && now_ms() >= end_ms) break;
    pollfd p[1 + IPERF_MAX_STREAMS];
    p[0] = {ctl, POLLIN, 0};
    for (unsigned k = 0; k < nfds; k++) p[1 + k] = {streams[k].fd, POLLIN, 0};
    if (sys_poll(p, send ? 1 : 1 + nfds, send ? 2 : 200) < 0) break;
    // An end message the peer sent after its last datagrams can be ready
    // beside them: a receiver counts what its streams hold first.
    bool ended = p[0].revents && !control_goes_on(ctl);
    if (ended && send) break;
    unsigned sec, usec;
    long long now_us = clock_us(&sec, &usec);
    if (send) {
      // The datagrams due by now at the asked rate, on every stream.
      unsigned due = (unsigned)(now_ms() - start_ms) * per_ms / len + 1;
      for (unsigned k = 0; k < n; k++) {
        iperf_stream &s = streams[k];
        while (s.udp.packets < due) {
          unsigned char *h = (unsigned char *)iobuf;
          for (int b = 0; b < 4; b++) {
            h[b] = (unsigned char)(sec >> (24 - 8 * b));
            h[4 + b] = (unsigned char)(usec >> (24 - 8 * b));
          }
          unsigned long long seq = s.next_seq++;
          if (counters64) {
            for (int b = 0; b < 8; b++) h[8 + b] = (unsigned char)(seq >> (56 - 8 * b));
          } else {
            for (int b = 0; b < 4; b++) h[8 + b] = (unsigned char)(seq >> (24 - 8 * b));
          }
          long w = s.shared ? sys_sendto(s.fd, iobuf, len, 0, &s.peer, sizeof s.peer) : sys_send(s.fd, iobuf, len, 0);
          if (w < 0) break;
          s.bytes += (unsigned long)w;
          s.udp.packets++;
        }
      }
      continue;
    }
    for (unsigned f = 0; f < nfds; f++) {
      if (!p[1 + f].revents) continue;
      for (;;) {
        sockaddr_in4 from = {};
        int flen = sizeof from;
        long r = sys_recvfrom(streams[f].fd, iobuf, sizeof iobuf, MSG_DONTWAIT, &from, &flen);
        if (r < 0) break;
        if (r < 12) continue;
        // The stream this datagram belongs to; one from elsewhere is ignored.
        unsigned k = f;
        if (streams[f].shared)
          for (k = 0; k < n && (streams[k].peer.addr != from.addr || streams[k].peer.port != from.port); k++) {
          }
        if (k < n) udp_count(streams[k], (const unsigned char *)iobuf, r, counters64, now_us);
      }
    }
    if (ended) break;
  }
  // The last round of datagrams may still wait in the device's queue when
  // the control connection says the test ended, and the end message, a
  // flow of its own, can leave before them: the peer would stop counting
  // first. So the sender waits, a bounded time, until each stream's
  // datagrams have left (none of its send buffer in use).
  // Once they have left, the peer's program still has to read them: it
  // serves its control connection and the streams in one loop, and an end
  // message that is ready beside them is taken first. A short pause gives
  // it the time to.
  if (send) {
    constexpr unsigned SIOCOUTQ_CMD = 0x7472;
    long long until = now_ms() + 200;
    for (unsigned k = 0; k < n; k++) {
      int queued = 0;
      while (sys_ioctl(streams[k].fd, SIOCOUTQ_CMD, &queued) == 0 && queued > 0 && now_ms() < until) sleep_ms_whole(1);
    }
    sleep_ms_whole(100);
  }
  return streams_bytes(n);
}

// The server's UDP socket for a test's streams, bound before the client is
// told to make them: a start word that came first would be refused.
int iperf_udp_listen() {
  int u = (int)sys_socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in4 me = {AF_INET, IPERF_PORT, 0, {}};
  if (u >= 0 && sys_bind(u, &me, sizeof me)) {
    sys_close(u);
    return -1;
  }
  return u;
}

// The UDP streams' start: each client stream sends the four-byte word
// 0x36373839 from a port of its own and is answered with 0x39383736 from
// the server's port; the server keeps its one socket `u` for all of them.
bool iperf_udp_accept(int u, unsigned n) {
  unsigned got = 0;
  while (got < n) {
    pollfd p = {u, POLLIN, 0};
    sockaddr_in4 from = {};
    int flen = sizeof from;
    unsigned char hello[4];
    // The client writes its word in its own byte order and reads the
    // answer in the same: a little-endian client sends "9876", wants "6789".
    bool big = false;
    bool ok = sys_poll(&p, 1, 10000) > 0 && sys_recvfrom(u, hello, sizeof hello, 0, &from, &flen) == 4 &&
              ((big = !memcmp(hello, "6789", 4)) || !memcmp(hello, "9876", 4));
    if (!ok) break;
    unsigned k = 0;
    while (k < got && (streams[k].peer.addr != from.addr || streams[k].peer.port != from.port)) k++;
    if (sys_sendto(u, big ? "9876" : "6789", 4, 0, &from, sizeof from) != 4) break;
    if (k < got) continue;  // a repeated start word: answered again
    streams[got].fd = u;
    streams[got].shared = true;
    streams[got].peer = from;
    got++;
  }
  if (got < n) {
    printf("tcp_tool: iperf: no UDP stream\n");
    sys_close(u);
    for (unsigned k = 0; k < got; k++) streams[k] = iperf_stream();
    return false;
  }
  return true;
}

// The board as iperf3 server: one test on an accepted control connection.
// The rest of a UDP test, after the parameters: the streams, the run and
// the results, with the datagrams counted per stream.
void serve_iperf_udp(int ctl, const char *params, bool reverse, unsigned n) {
  unsigned len = (unsigned)json_number(params, "len", 1460);
  unsigned long long rate = json_number(params, "bandwidth", 1048576);
  bool counters64 = json_number(params, "udp_counters_64bit", 0);
  int u = iperf_udp_listen();
  if (u < 0) {
    printf("tcp_tool: iperf: no UDP socket (%d)\n", u);
    send_state(ctl, IPERF_ACCESS_DENIED);
    return;
  }
  send_state(ctl, IPERF_CREATE_STREAMS);
  if (!iperf_udp_accept(u, n)) return;
  long long start = now_ms();
  send_state(ctl, IPERF_TEST_START);
  send_state(ctl, IPERF_TEST_RUNNING);
  unsigned long long bytes = iperf_udp_run(ctl, n, reverse, len, rate, counters64);
  long long ms = now_ms() - start;
  sys_close(streams[0].fd);
  static char theirs[8192], ours[2048];
  bool ok = send_state(ctl, IPERF_EXCHANGE_RESULTS) && recv_json(ctl, theirs, sizeof theirs);
  iperf_results(ours, sizeof ours, n, ms, reverse, true);
  ok = ok && send_json(ctl, ours) && send_state(ctl, IPERF_DISPLAY_RESULTS);
  signed char done = 0;
  if (!ok) printf("tcp_tool: iperf: the results exchange failed\n");
  else if (!recv_exact(ctl, &done, 1)) printf("tcp_tool: iperf: no final state\n");
  unsigned packets = 0, lost = 0;
  for (unsigned k = 0; k < n; k++) {
    packets += streams[k].udp.packets;
    lost += streams[k].udp.lost;
  }
  print_streams("udp server", n);
  printf("tcp_tool: iperf udp server %s %llu bytes, %u datagrams, %u lost, in %u ms, %u streams, done %d\n",
         reverse ? "sent" : "received", bytes, packets, lost, (unsigned)ms, n, done);
  for (unsigned k = 0; k < n; k++) streams[k] = iperf_stream();
}

void serve_iperf(int ctl, int lfd) {
  char cookie[IPERF_COOKIE], params[1024];
  if (!recv_exact(ctl, cookie, IPERF_COOKIE) || !send_state(ctl, IPERF_PARAM_EXCHANGE) ||
      !recv_json(ctl, params, sizeof params)) {
    printf("tcp_tool: iperf: no parameters\n");
    return;
  }
  bool reverse = json_number(params, "reverse", 0), udp = json_number(params, "udp", 0);
  unsigned long long parallel = json_number(params, "parallel", 1);
  if (parallel < 1 || parallel > IPERF_MAX_STREAMS) {
    printf("tcp_tool: iperf: %llu streams asked, at most %u served\n", parallel, IPERF_MAX_STREAMS);
    send_state(ctl, IPERF_ACCESS_DENIED);
    return;
  }
  unsigned n = (unsigned)parallel;
  if (udp) {
    serve_iperf_udp(ctl, params, reverse, n);
    return;
  }
  send_state(ctl, IPERF_CREATE_STREAMS);
  // The data streams are accepted on the control's listener, each
  // proving itself with the test's cookie.
  for (unsigned k = 0; k < n; k++) {
    int data = (int)sys_accept4(lfd, nullptr, nullptr, 0);
    char dcookie[IPERF_COOKIE];
    if (data < 0 || !recv_exact(data, dcookie, IPERF_COOKIE) || memcmp(dcookie, cookie, IPERF_COOKIE)) {
      printf("tcp_tool: iperf: no data stream (%d)\n", data);
      if (data >= 0) sys_close(data);
      close_streams(k);
      return;
    }
    streams[k].fd = data;
  }
  long long start = now_ms();
  send_state(ctl, IPERF_TEST_START);
  send_state(ctl, IPERF_TEST_RUNNING);
  unsigned long long bytes = iperf_run(ctl, n, reverse, false, 0, 0);
  long long ms = now_ms() - start;
  // What was still in flight when the client said the test ended counts.
  for (unsigned k = 0; k < n && !reverse; k++)
    for (pollfd p = {streams[k].fd, POLLIN, 0}; sys_poll(&p, 1, 200) > 0; p.revents = 0) {
      long r = sys_recv(streams[k].fd, iobuf, sizeof iobuf, MSG_DONTWAIT);
      if (r <= 0) break;
      bytes += (unsigned long)r;
      streams[k].bytes += (unsigned long)r;
    }
  // The streams end with the test: a receiving client may be blocked
  // reading them, and reads the control connection only once they close.
  for (unsigned k = 0; k < n; k++) {
    streams[k].retrans = reverse ? total_retrans(streams[k].fd) : 0;
    print_info("iperf", streams[k].fd);
    sys_close(streams[k].fd);
    streams[k].fd = -1;
  }
  static char theirs[8192], ours[2048];
  bool ok = send_state(ctl, IPERF_EXCHANGE_RESULTS) && recv_json(ctl, theirs, sizeof theirs);
  iperf_results(ours, sizeof ours, n, ms, reverse, false);
  ok = ok && send_json(ctl, ours) && send_state(ctl, IPERF_DISPLAY_RESULTS);
  signed char done = 0;
  if (!ok) printf("tcp_tool: iperf: the results exchange failed\n");
  else if (!recv_exact(ctl, &done, 1)) printf("tcp_tool: iperf: no final state\n");
  print_streams("server", n);
  printf("tcp_tool: iperf server %s %llu bytes in %u ms, %u streams, done %d\n", reverse ? "sent" : "received", bytes,
         (unsigned)ms, n, done);
  close_streams(n);
}

// The board as iperf3 client of a host server: "A.B.C.D time S|bytes N
// [reverse] [udp] [parallel P]".
int call_iperf(const char *args) {
  char ipbuf[16] = {};
  int i = 0;
  while (*args && *args != ' ' && i < 15) ipbuf[i++] = *args++;
  unsigned addr = 0;
  if (!parse_ip(ipbuf, &addr)) return 1;
  while (*args == ' ') args++;
  unsigned long long seconds = 0, budget = 0;
  if (!strncmp(args, "time ", 5)) seconds = parse_u64(args + 5);
  if (!strncmp(args, "bytes ", 6)) budget = parse_u64(args + 6);
  bool reverse = strstr(args, "reverse") != nullptr;
  // "udp": datagrams of 1400 bytes at 2 Mbit/s a stream, for the time given.
  bool udp = strstr(args, "udp") != nullptr;
  unsigned n = 1;
  if (const char *p = strstr(args, "parallel ")) n = (unsigned)parse_u64(p + 9);
  if (n < 1 || n > IPERF_MAX_STREAMS) {
    printf("tcp_tool: iperf client: 1 to %u streams\n", IPERF_MAX_STREAMS);
    return 1;
  }
  constexpr unsigned UDP_LEN = 1400;
  constexpr unsigned long long UDP_RATE = 2000000;
  int ctl = (int)sys_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in4 to = {AF_INET, IPERF_PORT, addr, {}};
  if (sys_connect(ctl, &to, sizeof to)) {
    printf("tcp_tool: iperf client: no server\n");
    sys_close(ctl);
    return 1;
  }
  char cookie[IPERF_COOKIE];
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz234567";
  unsigned x = (unsigned)now_ns() | 1;
  for (int k = 0; k < IPERF_COOKIE - 1; k++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    cookie[k] = letters[x % 32];
  }
  cookie[IPERF_COOKIE - 1] = 0;
  send_all(ctl, cookie, IPERF_COOKIE);
  unsigned made = 0;
  unsigned long long bytes = 0;
  long long start = 0, ms = 0;
  for (;;) {
    signed char st;
    if (!recv_exact(ctl, &st, 1)) break;
    if (st == IPERF_PARAM_EXCHANGE) {
      char params[320];
      if (udp)
        snprintf(params, sizeof params,
                 "{\"udp\":true,\"omit\":0,\"time\":%llu,\"num\":0,\"blockcount\":0,\"parallel\":%u,\"len\":%u,"
                 "\"bandwidth\":%llu,%s\"pacing_timer\":1000,\"client_version\":\"3.12\"}",
                 seconds, n, UDP_LEN, UDP_RATE, reverse ? "\"reverse\":true," : "");
      else
        snprintf(params, sizeof params,
                 "{\"tcp\":true,\"omit\":0,\"time\":%llu,\"num\":%llu,\"blockcount\":0,\"parallel\":%u,\"len\":%u,"
                 "%s\"pacing_timer\":1000,\"client_version\":\"3.12\"}",
                 seconds, budget, n, (unsigned)sizeof iobuf, reverse ? "\"reverse\":true," : "");
      send_json(ctl, params);
    } else if (st == IPERF_CREATE_STREAMS) {
      bool ok = true;
      for (; made < n && ok; made++) {
        int data = (int)sys_socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, udp ? 0 : IPPROTO_TCP);
        streams[made].fd = data;
        if (data < 0 || sys_connect(data, &to, sizeof to)) {
          ok = false;
        } else if (udp) {
          // The start word in this processor's order; the server answers
          // with its reply word in its own, so either order of it is taken.
          unsigned char reply[4];
          pollfd p = {data, POLLIN, 0};
          ok = sys_send(data, "6789", 4, 0) == 4 && sys_poll(&p, 1, 10000) > 0 &&
               sys_recv(data, reply, sizeof reply, 0) == 4 && (!memcmp(reply, "9876", 4) || !memcmp(reply, "6789", 4));
        } else {
          ok = send_all(data, cookie, IPERF_COOKIE) == IPERF_COOKIE;
        }
      }
      if (!ok) {
        printf("tcp_tool: iperf client: no %s stream\n", udp ? "UDP" : "data");
        break;
      }
    } else if (st == IPERF_TEST_START) {
      start = now_ms();
    } else if (st == IPERF_TEST_RUNNING) {
      if (made < n) break;
      if (udp)
        bytes = iperf_udp_run(ctl, n, !reverse, UDP_LEN, UDP_RATE, false,
                              start + (long long)(seconds ? seconds : 10) * 1000);
      else
        bytes = iperf_run(ctl, n, !reverse, true, seconds ? start + (long long)seconds * 1000 : 0, budget);
      ms = now_ms() - start;
      send_state(ctl, IPERF_TEST_END);
    } else if (st == IPERF_EXCHANGE_RESULTS) {
      static char ours[2048], theirs[8192];
      for (unsigned k = 0; k < n; k++) streams[k].retrans = reverse || udp ? 0 : total_retrans(streams[k].fd);
      iperf_results(ours, sizeof ours, n, ms, !reverse, udp);
      if (!send_json(ctl, ours) || !recv_json(ctl, theirs, sizeof theirs)) break;
      printf("tcp_tool: iperf client: server bytes %llu\n", json_number(theirs, "bytes", 0));
    } else if (st == IPERF_DISPLAY_RESULTS) {
      send_state(ctl, IPERF_DONE);
      print_streams("client", n);
      if (udp) {
        unsigned packets = 0, lost = 0;
        for (unsigned k = 0; k < n; k++) {
          packets += streams[k].udp.packets;
          lost += streams[k].udp.lost;
        }
        printf("tcp_tool: iperf udp client %s %llu bytes, %u datagrams, %u lost, in %u ms, %u streams\n",
               reverse ? "received" : "sent", bytes, packets, lost, (unsigned)ms, n);
      } else {
        printf("tcp_tool: iperf client %s %llu bytes in %u ms, %u streams\n", reverse ? "received" : "sent", bytes,
               (unsigned)ms, n);
      }
      break;
    } else if (st < 0) {
      printf("tcp_tool: iperf client: server refused (%d)\n", st);
      break;
    }
  }
  close_streams(IPERF_MAX_STREAMS);
  sys_close(ctl);
  return 0;
}

// Counts the entries of /proc/net/tcp, and those in state 01 whose local
// port is the echo port; `states` counts every entry by its state (0-15).
bool count_proc_tcp(int *entries, int *echo_established, int *states) {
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
    if (colon) {
      char hi = colon[30], lo = colon[31];
      int st = ((hi >= 'A' ? hi - 'A' + 10 : hi - '0') << 4) | (lo >= 'A' ? lo - 'A' + 10 : lo - '0');
      if (st >= 0 && st < 16) states[st]++;
    }
  }
  return true;
}

// eth0's root qdisc over routing netlink: replacing it with another kind
// (its kind and counters are read back by show_root_qdisc).
long set_root_qdisc(const char *kind) {
  int fd = rtnl_open();
  if (fd < 0) return fd;
  int eth = if_index(fd, "eth0");
  rtnl_request r = tc_root_request(RTM_NEWQDISC, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, eth, kind);
  long e = eth < 0 ? eth : rtnl_ack(fd, r);
  sys_close(fd);
  return e;
}

// "xfrm ARGS", "ipconf ARGS": the program with the words of ARGS, its
// output sent back on the connection, then its exit code.
int run_tool(int fd, const char *path, const char *name, char *args) {
  int fds[2];
  if (vu_syscall(NR_pipe2, (long)fds, 0)) return -1;
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    static char *argv[48];
    int argc = 0;
    argv[argc++] = (char *)name;
    for (char *p = args; *p && argc < 47;) {
      while (*p == ' ') *p++ = 0;
      if (!*p) break;
      argv[argc++] = p;
      while (*p && *p != ' ') p++;
    }
    argv[argc] = nullptr;
    vu_syscall(NR_dup2, fds[1], 1);
    vu_syscall(NR_dup2, fds[1], 2);
    sys_close(fds[0]);
    char *envp[] = {nullptr};
    sys_execve(path, argv, envp);
    vu_syscall(NR_exit, 98);
  }
  sys_close(fds[1]);
  char buf[512];
  for (;;) {
    long n = sys_read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    send_all(fd, buf, (size_t)n);
  }
  sys_close(fds[0]);
  int status = 0;
  vu_syscall(NR_wait4, pid, (long)&status, 0, 0);
  char rc[32];
  int n = snprintf(rc, sizeof rc, "rc %d\n", (status >> 8) & 0xff);
  send_all(fd, rc, (size_t)n);
  return 0;
}

int serve_control(int fd) {
  char line[640];
  read_line(fd, line, sizeof line);
  if (!strncmp(line, "xfrm state ", 11)) {
    // Keys stay off the console: the verb and the first addresses only.
    char shown[64];
    int n = 0;
    for (int words = 0; line[n] && n < (int)sizeof shown - 1; n++) {
      if (line[n] == ' ' && ++words == 7) break;
      shown[n] = line[n];
    }
    shown[n] = 0;
    printf("tcp_tool: control \"%s ...\"\n", shown);
  } else {
    printf("tcp_tool: control \"%s\"\n", line);
  }
  if (!strncmp(line, "connect ", 8)) {
    sys_close(fd);
    return call_out(line + 8);
  }
  if (!strncmp(line, "iperf ", 6)) {
    sys_close(fd);
    return call_iperf(line + 6);
  }
  if (!strncmp(line, "xfrm ", 5) || !strncmp(line, "ipconf ", 7)) {
    bool x = line[0] == 'x';
    run_tool(fd, x ? "/sbin/xfrm_ctl" : "/sbin/ipconf", x ? "xfrm_ctl" : "ipconf", line + (x ? 5 : 7));
    sys_close(fd);
    return 0;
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
  } else if (!strncmp(line, "sysctl ", 7)) {
    // "sysctl NAME VALUE": a setting under /proc/sys/net/ipv4.
    char path[96];
    const char *name = line + 7, *value = strchr(name, ' ');
    long e = -EINVAL;
    bool plain = value && value > name && value - name < 48;
    for (const char *c = name; plain && c < value; c++)
      plain = (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '_';
    if (plain) {
      snprintf(path, sizeof path, "/proc/sys/net/ipv4/%.*s", (int)(value - name), name);
      e = write_text(path, value + 1);
    }
    char out[32];
    int n = snprintf(out, sizeof out, "sysctl %ld\n", e);
    printf("tcp_tool: %s", out);
    send_all(fd, out, (unsigned)n);
  } else if (!strcmp(line, "proc")) {
    int entries = 0, echo_established = 0, states[16] = {};
    if (count_proc_tcp(&entries, &echo_established, states)) {
      // The states follow as "state:count" pairs, for a reader that wants
      // to know what an entry still waits for.
      char out[256];
      int n = snprintf(out, sizeof out, "entries %d echo-established %d states", entries, echo_established);
      for (int st = 0; st < 16; st++)
        if (states[st]) n += snprintf(out + n, sizeof out - (size_t)n, " %02X:%d", st, states[st]);
      n += snprintf(out + n, sizeof out - (size_t)n, "\n");
      printf("tcp_tool: proc %s", out);
      send_all(fd, out, (unsigned)n);
    }
  } else if (!strcmp(line, "qdisc")) {
    char out[96];
    long e = show_root_qdisc("eth0", out, sizeof out - 1);
    if (e < 0) e = snprintf(out, sizeof out, "error %ld", e);
    out[e] = '\n';
    printf("tcp_tool: qdisc %.*s", (int)e + 1, out);
    send_all(fd, out, (unsigned)e + 1);
  } else if (!strncmp(line, "qdisc ", 6)) {
    // "qdisc KIND": eth0's root replaced by a queue of that kind.
    const char *kind = line + 6;
    bool known = !strcmp(kind, "pfifo") || !strcmp(kind, "bfifo") || !strcmp(kind, "pfifo_head_drop") ||
                 !strcmp(kind, "fq_codel");
    long e = known ? set_root_qdisc(kind) : -EINVAL;
    char out[32];
    int n = snprintf(out, sizeof out, "qdisc %ld\n", e);
    printf("tcp_tool: %s", out);
    send_all(fd, out, (unsigned)n);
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
constexpr int LISTENERS = 6;
pollfd fds[MAX_ECHO + LISTENERS];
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

  int lfd[6] = {listen_on(ECHO_PORT, 128), listen_on(SINK_PORT, 8), listen_on(SOURCE_PORT, 8),
                listen_on(CONTROL_PORT, 8), listen_on(IPERF_PORT, 4), listen_on(FASTOPEN_PORT, 8)};
  int qlen = 8;
  long fo = sys_setsockopt(lfd[5], SOL_TCP, TCP_FASTOPEN, &qlen, sizeof qlen);
  printf("tcp_tool: fast open on %u: %ld\n", FASTOPEN_PORT, fo);
  for (auto &c : conns) c.fd = -1;
  printf("tcp_tool: ready\n");
  bool quit = false;
  while (!quit) {
    int n = 0;
    for (int i = 0; i < LISTENERS; i++) fds[n++] = {lfd[i], POLLIN, 0};
    int map[MAX_ECHO];
    for (int i = 0; i < MAX_ECHO; i++) {
      if (conns[i].fd < 0) continue;
      short ev = conns[i].off < conns[i].len ? POLLOUT : POLLIN;
      map[n - LISTENERS] = i;
      fds[n++] = {conns[i].fd, ev, 0};
    }
    long pr = sys_poll(fds, (unsigned)n, 1000);
    while (sys_reap() > 0) {
    }
    if (pr <= 0) continue;
    for (int i = LISTENERS; i < n; i++)
      if (fds[i].revents) echo_step(&conns[map[i - LISTENERS]], fds[i].revents);
    for (int i = 0; i < LISTENERS; i++) {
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
      } else if (i == 4) {
        // The test's data stream comes to this listener too: served here,
        // with the echo loop waiting meanwhile.
        serve_iperf(c, lfd[4]);
        sys_close(c);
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
        serve_forked(c, i == 2 ? serve_source : serve_sink, &quit);
      }
    }
  }
  printf("tcp_tool: echo peak %d, open %d\n", echo_peak, echo_open);
  sys_power_off();
  return 0;
}
