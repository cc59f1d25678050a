// /init of the packet-socket fuzzing archive: a seeded, deterministic
// stream of operations on a handful of packet sockets, in random order:
// ring set-up and removal of every version with random and edge sizes,
// mappings and what a program writes into them, fanout joins of every
// mode and flag (twice, and into groups of other modes), fanout programs,
// binds, options, frames sent over lo and through transmit rings,
// receives, polls, pauses that let the block timers run, lo going down
// and up, children sharing the sockets and mappings, and closes.
// Error results are expected; the boot test reads the console for
// oopses, warnings and hangs. At the end every socket is closed and
// /proc/net/packet must list none.
// Settings come from the kernel command line through the environment:
// pktfuzzseed=N, pktfuzzops=N; to shrink a finding, pktfuzztrace=N prints
// every operation from the Nth on with its result and pktfuzzoff=MASK
// leaves out the operation kinds of its bits (in the order of `kinds`).
#include <vu/child.h>
#include <vu/errno.h>
#include <vu/file.h>
#include <vu/fsops.h>
#include <vu/fuzz.h>
#include <vu/inet_conf.h>
#include <vu/mman.h>
#include <vu/nr.h>
#include <vu/packet.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/time.h>

namespace {

constexpr unsigned short P_TEST = 0x88b6, P_OTHER = 0x88b7, P_ALL = 0x0003;
constexpr int NSLOTS = 8;

rng r;

struct slot {
  int fd = -1;
  int version = 0;
  // The last ring requests the kernel took (a block count of 0: none).
  tpacket_req3 rx{}, tx{};
  unsigned char *map = nullptr;
  unsigned long map_len = 0;
};
slot slots[NSLOTS];
// What the stream achieved, so that a run that only meets errors shows.
struct {
  unsigned rings, block_rings, removals, maps, joins, rollover_joins, tx_sends;
} done;
int lo, eth0, sender;
unsigned char frame[6000], buf[6000];
unsigned trace_from = ~0u, op_number;

void trace(const char *what, int slot_fd, long ret, unsigned a = 0, unsigned b = 0, unsigned c = 0,
           unsigned d = 0) {
  if (op_number >= trace_from)
    printf("pktfuzz: %u fd %d %s %u %u %u %u = %ld\n", op_number, slot_fd, what, a, b, c, d, ret);
}

unsigned long ring_bytes(const tpacket_req3 &q) { return (unsigned long)q.block_size * q.block_nr; }

slot &any_slot() { return slots[r.below(NSLOTS)]; }

// Mostly sizes a ring takes (each ring at most 512 KiB, so eight sockets
// with two rings stay far below the board), sometimes the edges of every
// check, including requests larger than any board.
tpacket_req3 ring_request(int version) {
  static const unsigned blocks[] = {4096, 4096, 8192, 16384, 65536};
  static const unsigned bad_blocks[] = {0, 4095, 4097, 12288, 0x80000000u, 1u << 28};
  static const unsigned counts[] = {1, 2, 3, 4, 8};
  static const unsigned bad_counts[] = {1u << 21, 1u << 29, 1u << 30, 0xffffffffu};
  static const unsigned frames[] = {64, 128, 2048, 4096, 8192, 16384};
  static const unsigned bad_frames[] = {0, 16, 48, 52, 68, 2040, 4095};
  tpacket_req3 q{};
  unsigned edge = r.below(8);
  q.block_size = edge == 0 ? r.pick(bad_blocks) : r.pick(blocks);
  q.block_nr = edge == 1 ? r.pick(bad_counts) : r.pick(counts);
  q.frame_size = edge == 2 ? r.pick(bad_frames) : r.pick(frames);
  if (q.frame_size > q.block_size && edge != 2) q.frame_size = q.block_size;
  unsigned per = q.frame_size ? q.block_size / q.frame_size : 0;
  q.frame_nr = per * q.block_nr;
  if (edge == 3) q.frame_nr += r.below(3) - 1u;
  if (version == 2) {
    static const unsigned tovs[] = {0, 1, 2, 10, 60};
    static const unsigned privs[] = {0, 0, 8, 13, 4000, 4048, 70000, 0xffffffffu};
    q.retire_tov = r.pick(tovs);
    q.sizeof_priv = r.pick(privs);
    q.feature_req = r.below(3);
  }
  return q;
}

void unmap(slot &s) {
  if (s.map) vu_syscall(NR_munmap, (long)s.map, (long)s.map_len);
  s.map = nullptr;
  s.map_len = 0;
}

void close_slot(slot &s) {
  if (s.fd < 0) return;
  // Closed with its mapping in place or not: both are what programs do.
  bool unmapped = r.below(2);
  if (unmapped) unmap(s);
  trace("closing", s.fd, 0, unmapped);
  trace("close", s.fd, sys_close(s.fd), unmapped);
  unmap(s);
  s = slot{};
}

void op_open(slot &s) {
  if (s.fd >= 0) close_slot(s);
  static const unsigned short protos[] = {P_TEST, P_TEST, P_OTHER, P_ALL, 0};
  int type = r.below(4) ? 3 : 1;  // raw or datagram
  unsigned short proto = r.pick(protos);
  s.fd = (int)sys_socket(AF_PACKET, type, htons(proto));
  trace("socket", s.fd, s.fd, (unsigned)type, proto);
  if (s.fd < 0) {
    s.fd = -1;
  } else if (r.below(2)) {
    s.version = (int)r.below(3);
    pkt_setopt(s.fd, PACKET_VERSION, s.version);
  }
}

void op_bind(slot &s) {
  static const unsigned short protos[] = {P_TEST, P_TEST, P_OTHER, P_ALL, 0};
  int dev = r.below(6);
  int ifindex = dev < 4 ? lo : dev == 4 ? 0 : eth0;
  unsigned short proto = r.pick(protos);
  trace("bind", s.fd, pkt_bind(s.fd, ifindex, proto), (unsigned)ifindex, proto);
}

void op_option(slot &s) {
  unsigned which = r.below(10);
  switch (which) {
    case 0: {
      int v = r.below(3) ? 2 : (int)r.below(4);
      long ret = pkt_setopt(s.fd, PACKET_VERSION, v);
      trace("version", s.fd, ret, (unsigned)v);
      if (ret == 0) s.version = v;
      break;
    }
    case 1: {
      static const int reserves[] = {0, 0, 4, 100, 2000, 65500};
      int v = r.pick(reserves);
      trace("reserve", s.fd, pkt_setopt(s.fd, PACKET_RESERVE, v), (unsigned)v);
      break;
    }
    case 2: {
      static const int sizes[] = {0, 1, 256, 2048, 4096, 65536, 1 << 20};
      int v = r.pick(sizes);
      trace("rcvbuf", s.fd, sys_setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v), (unsigned)v);
      break;
    }
    case 3:
    case 4:
    case 5:
    case 6:
    case 9: {
      static const int names[] = {PACKET_COPY_THRESH, PACKET_LOSS, PACKET_TX_HAS_OFF, PACKET_TIMESTAMP,
                                  PACKET_AUXDATA};
      int name = names[which == 9 ? 4 : which - 3],
          v = (int)r.below(2) * (name == PACKET_TIMESTAMP ? 0x40 : 1);
      trace("option", s.fd, pkt_setopt(s.fd, name, v), (unsigned)name, (unsigned)v);
      break;
    }
    case 7: {
      long long st[3];
      int len = (int)r.below(3) * 8 + 8;
      sys_getsockopt(s.fd, SOL_PACKET, PACKET_ROLLOVER_STATS, st, &len);
      unsigned ps[3];
      len = sizeof ps;
      sys_getsockopt(s.fd, SOL_PACKET, PACKET_STATISTICS, ps, &len);
      break;
    }
    default: {
      int v = (int)r.below(4);
      pkt_getopt(s.fd, PACKET_HDRLEN, &v);
      pkt_getopt(s.fd, PACKET_FANOUT, &v);
      break;
    }
  }
}

void op_ring(slot &s, bool tx) {
  tpacket_req3 q{};
  unsigned kind = r.below(4);
  if (kind) q = ring_request(s.version);
  if (kind == 0 && r.below(6) == 0) q.frame_nr = 1;  // a removal with frames
  int len = s.version == 2 ? 28 : 16;
  if (r.below(16) == 0) len = (int)r.below(30);
  long ret = sys_setsockopt(s.fd, SOL_PACKET, tx ? PACKET_TX_RING : PACKET_RX_RING, &q, len);
  trace(tx ? "tx-ring" : "rx-ring", s.fd, ret, q.block_size, q.block_nr, q.frame_size, q.frame_nr);
  if (ret) return;
  (tx ? s.tx : s.rx) = q;
  if (!q.block_nr) {
    done.removals++;
  } else {
    done.rings++;
    done.block_rings += s.version == 2;
  }
}

void op_rx_ring(slot &s) { op_ring(s, false); }
void op_tx_ring(slot &s) { op_ring(s, true); }

void op_sleep(slot &) {
  unsigned ms = 1 + r.below(30);
  trace("sleep", -1, 0, ms);
  sleep_ms(ms);
}

void op_map(slot &s) {
  unmap(s);
  unsigned long len = ring_bytes(s.rx) + ring_bytes(s.tx);
  if (r.below(8) == 0) len += r.below(2) ? PAGE_SIZE : -PAGE_SIZE;
  if (!len || len > (64ul << 20)) return;
  long a = vu_syscall(NR_mmap, 0, (long)len, PROT_READ | PROT_WRITE, MAP_SHARED, s.fd, 0);
  trace("mmap", s.fd, a < 0 && a > -4096 ? a : 0, (unsigned)len);
  if (a < 0 && a > -4096) return;
  s.map = (unsigned char *)a;
  s.map_len = len;
  done.maps++;
}

void mark_tx_frames(slot &s);

// What a program writes into a mapping: receive frames and blocks handed
// back, transmit frames marked for sending with lengths of every kind.
void op_touch(slot &s) {
  if (!s.map || s.map_len != ring_bytes(s.rx) + ring_bytes(s.tx)) return;
  if (s.rx.block_nr && r.below(2)) {
    trace("rx-return", s.fd, 0);
    for (unsigned b = 0; b < s.rx.block_nr; b++) {
      unsigned char *blk = s.map + (unsigned long)b * s.rx.block_size;
      if (s.version == 2) {
        ((volatile tpacket_block_desc *)blk)->block_status = 0;
      } else {
        for (unsigned f = 0; f + s.rx.frame_size <= s.rx.block_size; f += s.rx.frame_size)
          if (r.below(4)) *(volatile unsigned *)(blk + f) = 0;
      }
    }
    return;
  }
  mark_tx_frames(s);
}

void mark_tx_frames(slot &s) {
  if (!s.map || s.map_len != ring_bytes(s.rx) + ring_bytes(s.tx)) return;
  if (!s.tx.block_nr || s.version == 2) return;
  unsigned char *ring = s.map + ring_bytes(s.rx);
  unsigned frames = s.tx.frame_nr ? s.tx.frame_nr : 1;
  for (unsigned i = 0, n = 1 + r.below(4); i < n; i++) {
    unsigned f = r.below(frames);
    unsigned per = s.tx.block_size / s.tx.frame_size;
    unsigned char *h = ring + (unsigned long)(f / per) * s.tx.block_size + (f % per) * s.tx.frame_size;
    static const unsigned lens[] = {0, 1, 14, 14, 30, 60, 60, 100, 1514, 1518, 4000, 0xffffffffu};
    unsigned l = r.pick(lens);
    ((volatile unsigned *)h)[1] = l;
    ((volatile unsigned short *)h)[6] = (unsigned short)(32 + r.below(64));  // link-layer offset
    ((volatile unsigned short *)h)[7] = (unsigned short)(32 + r.below(64));  // network offset
    unsigned char *data = h + 32;
    unsigned room = s.tx.frame_size > 32 ? s.tx.frame_size - 32 : 0;
    if (room >= 14) {
      memset(data, 0, 12);
      data[12] = (unsigned char)(P_TEST >> 8);
      data[13] = (unsigned char)P_TEST;
    }
    ((volatile unsigned *)h)[0] = TP_STATUS_SEND_REQUEST;
    trace("tx-mark", s.fd, 0, f, l);
  }
}

void op_fanout(slot &s) {
  static const int flags[] = {0, 0, 0x10, 0x80, 0x90, 0x20, 0x01, 0x10};
  int id = 1 + (int)r.below(3);
  int mode = (int)r.below(9);
  int flag = r.pick(flags);
  int arg = id | mode << 16 | flag << 24;
  long ret = pkt_setopt(s.fd, PACKET_FANOUT, arg);
  trace("fanout", s.fd, ret, (unsigned)id, (unsigned)mode, (unsigned)flag);
  if (ret == 0) {
    done.joins++;
    done.rollover_joins += mode == 3 || (flag & 0x10);
  }
  if (r.below(3) == 0) trace("fanout-again", s.fd, pkt_setopt(s.fd, PACKET_FANOUT, arg));
}

void op_fanout_data(slot &s) {
  static const sock_filter_insn progs[][1] = {
      {{0x06, 0, 0, 0}}, {{0x06, 0, 0, 1}}, {{0x06, 0, 0, 0xffffffffu}}};
  sock_fprog_user p = {1, 0, progs[r.below(3)]};
  int len = r.below(6) ? (int)sizeof p : (int)r.below(12);
  trace("fanout-data", s.fd, sys_setsockopt(s.fd, SOL_PACKET, PACKET_FANOUT_DATA, &p, len), (unsigned)len);
}

void op_send(slot &s) {
  static const unsigned lens[] = {14, 42, 60, 60, 200, 1000, 1514, 1514, 5000};
  static const unsigned short types[] = {P_TEST, P_TEST, P_OTHER, 0x0800};
  unsigned n = 1 + r.below(6);
  for (unsigned i = 0; i < n; i++) {
    unsigned len = r.pick(lens);
    memset(frame, 0, 12);
    unsigned short t = r.pick(types);
    frame[12] = (unsigned char)(t >> 8);
    frame[13] = (unsigned char)t;
    for (unsigned j = 14; j < len; j++) frame[j] = (unsigned char)r.next();
    sockaddr_ll a{};
    a.family = AF_PACKET;
    a.ifindex = lo;
    a.halen = 6;
    trace("send-lo", sender, sys_sendto(sender, frame, len, MSG_DONTWAIT, &a, sizeof a), len, t);
  }
  // A send from the socket itself: through its transmit ring when it has one.
  if (s.fd >= 0 && r.below(3) == 0) {
    if (s.tx.block_nr && !s.map) op_map(s);
    if (r.below(4)) mark_tx_frames(s);
    unsigned len = r.below(2) ? 0 : r.pick(lens);
    long ret = sys_send(s.fd, len ? frame : nullptr, len, MSG_DONTWAIT);
    trace("send", s.fd, ret, len);
    if (ret > 0 && s.tx.block_nr) done.tx_sends++;
  }
}

void op_recv(slot &s) {
  for (unsigned i = 0, n = 1 + r.below(8); i < n; i++) {
    unsigned len = r.below(2) ? sizeof buf : r.below(64);
    sockaddr_ll from;
    int alen = r.below(2) ? (int)sizeof from : (int)r.below(20);
    int flags = MSG_DONTWAIT | (r.below(4) ? 0 : MSG_PEEK) | (r.below(8) ? 0 : MSG_TRUNC);
    long ret = sys_recvfrom(s.fd, buf, len, flags, &from, &alen);
    trace("recv", s.fd, ret, len);
    if (ret < 0) break;
  }
}

// lo goes down and comes back: members leave their group's slots and
// return, hooks come off and go back on, with frames in flight.
void op_link(slot &) {
  trace("lo down", -1, if_set_up(0, "lo", false));
  if (r.below(2)) {
    sockaddr_ll a{};
    a.family = AF_PACKET;
    a.ifindex = lo;
    a.halen = 6;
    trace("send-down", sender, sys_sendto(sender, frame, 60, MSG_DONTWAIT, &a, sizeof a));
  }
  trace("lo up", -1, if_set_up(0, "lo", true));
}

// A child shares the sockets and mappings for a moment: it hands frames
// back or marks some for sending, sends, and closes or unmaps its copies
// before it exits, while the parent's stay.
slot *forked;
int forked_child() {
  op_touch(*forked);
  op_send(*forked);
  if (r.below(2)) sys_close(forked->fd);
  if (r.below(2) && forked->map) vu_syscall(NR_munmap, (long)forked->map, (long)forked->map_len);
  return 0;
}

void op_fork(slot &s) {
  forked = &s;
  trace("fork", s.fd, run_in_child(forked_child));
  r.next();  // the child's choices are its own; the parent's stream goes on
}

void op_poll(slot &s) {
  struct {
    int fd;
    short events, revents;
  } p = {s.fd, 0x45, 0};
  trace("poll", s.fd, vu_syscall(NR_poll, (long)&p, 1, 0), (unsigned short)p.revents);
}

int open_sockets_listed() {
  static char text[8192];
  long n = read_file("/proc/net/packet", text, sizeof text - 1);
  if (n < 0) return -1;
  text[n] = 0;
  int lines = 0;
  for (const char *p = text; *p; p++) lines += *p == '\n';
  return lines - 1;  // the heading
}

}  // namespace

int main(int, char **, char **envp) {
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  if_set_up(0, "lo", true);
  lo = if_index(0, "lo");
  eth0 = if_index(0, "eth0");
  unsigned seed = env_number(envp, "pktfuzzseed", 1);
  unsigned ops = env_number(envp, "pktfuzzops", 20000);
  r.s = seed * 2654435761u + 1;
  sender = (int)sys_socket(AF_PACKET, 3, 0);
  tap_ok(lo > 0 && sender >= 0, "lo (%d) and a sending socket", lo);
  trace_from = env_number(envp, "pktfuzztrace", ~0u);
  unsigned off = env_number(envp, "pktfuzzoff", 0);
  for (unsigned n = 0; n < ops; n++) {
    op_number = n;
    if (n && n % 5000 == 0) printf("pktfuzz: seed %u: %u operations\n", seed, n);
    slot &s = any_slot();
    unsigned op = r.below(100);
    if (s.fd < 0 || op < 6) {
      op_open(s);
      continue;
    }
    // Operation kinds by weight, in percent of the stream (the first 6 open).
    static void (*const kinds[])(slot &) = {
        op_bind, op_option, op_rx_ring, op_tx_ring, op_map,  op_touch, op_fanout,  op_fanout_data,
        op_send, op_recv,   op_poll,    op_sleep,   op_link, op_fork,  close_slot,
    };
    static const unsigned ends[] = {12, 24, 36, 42, 48, 54, 62, 65, 80, 87, 90, 93, 94, 95, 100};
    unsigned k = 0;
    while (op >= ends[k]) k++;
    if (!(off & (1u << k))) kinds[k](s);
  }
  for (slot &s : slots) close_slot(s);
  sys_close(sender);
  printf("pktfuzz: seed %u: %u operations done\n", seed, ops);
  tap_diag("%u rings (%u block rings), %u removals, %u mappings, %u joins (%u with rollover), %u ring sends",
           done.rings, done.block_rings, done.removals, done.maps, done.joins, done.rollover_joins,
           done.tx_sends);
  // A stream this long reaches every kind of state many times over.
  tap_ok(done.rings > ops / 200 && done.block_rings > ops / 1000 && done.removals > ops / 1000 &&
             done.maps > ops / 1000 && done.rollover_joins > ops / 2000 && done.tx_sends > 0,
         "the stream sets, maps and removes rings and joins groups");
  // Socket records go after a grace period: wait on the board's clock.
  int left = -1;
  for (long long end = now_ms() + 5000; now_ms() < end; sleep_ms(20))
    if ((left = open_sockets_listed()) == 0) break;
  TAP_EQ(left, 0, "every packet socket is gone after its close");
  return tap_finish();
}
