// /init of the packet-ring archive, on a small board: ring removal and
// re-creation under the block ring's retire timer, block rings whose
// private area leaves no room for a frame header, a refused second fanout
// join keeping the member's rollover record, the memory of sockets with
// both rings given back at close, and ring requests too large for the
// board failing quietly. The boot test reads the console for warnings and
// oopses; this program checks what a program sees.
#include <vu/errno.h>
#include <vu/fsops.h>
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

constexpr unsigned short P_TEST = 0x88b6;
constexpr int FANOUT(int id, int mode, int flags = 0) { return id | mode << 16 | flags << 24; }

int lo;
unsigned char frame[1514], buf[2048];

int pkt_socket(unsigned short proto) {
  int fd = (int)sys_socket(AF_PACKET, SOCK_RAW, htons(proto));
  if (fd >= 0) {
    long tv[2] = {1, 0};
    sys_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, tv, sizeof tv);
  }
  return fd;
}

long ring_opt(int fd, int opt, const void *req, int len) {
  return sys_setsockopt(fd, SOL_PACKET, opt, req, len);
}

unsigned char *map_ring(int fd, unsigned long size) {
  long r = vu_syscall(NR_mmap, 0, (long)size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return r < 0 && r > -4096 ? nullptr : (unsigned char *)r;
}

// A frame of n bytes to lo's all-zero address with the test protocol; lo
// hands it back as received.
long send_lo(int fd, unsigned n, unsigned char tag) {
  memset(frame, 0, 12);
  frame[12] = (unsigned char)(P_TEST >> 8);
  frame[13] = (unsigned char)P_TEST;
  for (unsigned i = 14; i < n; i++) frame[i] = (unsigned char)(tag + i);
  sockaddr_ll a{};
  a.family = AF_PACKET;
  a.ifindex = lo;
  a.halen = 6;
  return sys_sendto(fd, frame, n, 0, &a, sizeof a);
}

volatile tpacket_block_desc *block(unsigned char *ring, unsigned i) {
  return (volatile tpacket_block_desc *)(ring + i * 4096);
}

// Waits up to ms milliseconds of the board's clock for the block's status
// to become nonzero.
bool block_closed(unsigned char *ring, unsigned i, long ms) {
  long long end = now_ms() + ms;
  while (!block(ring, i)->block_status) {
    if (now_ms() > end) return false;
    sleep_ms(5);
  }
  return true;
}

// A block ring removed with an all-zero request and set again, over and
// over, bound (frames arriving, the timer closing blocks) and unbound (the
// timer armed on an idle ring): the removed ring's timer must not run on
// its freed blocks, nor be armed a second time while still pending.
void block_ring_removal() {
  int tx = pkt_socket(0);
  for (int bound = 1; bound >= 0; bound--) {
    int fd = pkt_socket(P_TEST);
    if (bound) pkt_bind(fd, lo, P_TEST);
    TAP_EQ(pkt_setopt(fd, PACKET_VERSION, 2), 0, "version 2 rings");
    tpacket_req3 req = {4096, 4, 2048, 8, 10, 0, 0};
    const tpacket_req3 none = {};
    int set = 0, removed = 0, closed = 0;
    for (int round = 0; round < 12; round++) {
      set += ring_opt(fd, PACKET_RX_RING, &req, sizeof req) == 0;
      if (bound) {
        unsigned char *ring = map_ring(fd, 4 * 4096);
        send_lo(tx, 60, (unsigned char)round);
        // The timer closes the partly filled block; the program then
        // unmaps and removes the ring while the timer is armed again.
        if (ring) {
          closed += block_closed(ring, 0, 1000);
          vu_syscall(NR_munmap, (long)ring, 4 * 4096);
        }
      } else if (round & 1) {
        sleep_ms(30);  // the idle ring's timer re-arms itself a few times
      }
      removed += ring_opt(fd, PACKET_RX_RING, &none, sizeof none) == 0;
      // Let a timer left behind fire on the freed blocks.
      sleep_ms(25);
    }
    TAP_EQ(set, 12, "%s: the ring is set again after each removal", bound ? "bound" : "unbound");
    TAP_EQ(removed, 12, "%s: and removed by the all-zero request", bound ? "bound" : "unbound");
    if (bound) TAP_EQ(closed, 12, "bound: the timer of each new ring closes its block");
    // A ring left in place when the socket closes.
    TAP_EQ(ring_opt(fd, PACKET_RX_RING, &req, sizeof req), 0, "%s: a last ring", bound ? "bound" : "unbound");
    sys_close(fd);
  }
  sleep_ms(25);
  sys_close(tx);
}

// A block ring whose private area leaves less than a frame header, its
// address record and the reserve in each block is refused: every frame,
// clamped to no data at all, still carries them. One with exactly that
// room takes frames clamped to nothing, all within the block.
void block_room_after_private_area() {
  int tx = pkt_socket(0);
  int fd = pkt_socket(P_TEST);
  pkt_bind(fd, lo, P_TEST);
  pkt_setopt(fd, PACKET_VERSION, 2);
  // 48 + 3976 + 68 = 4092: room for one header; 3984 leaves 64.
  tpacket_req3 req = {4096, 2, 2048, 4, 10, 3984, 0};
  TAP_EQ(ring_opt(fd, PACKET_RX_RING, &req, sizeof req), -EINVAL, "a private area of 3984 in 4096 gives -22");
  req.sizeof_priv = 4000;
  TAP_EQ(ring_opt(fd, PACKET_RX_RING, &req, sizeof req), -EINVAL, "and so does one of 4000");
  req.sizeof_priv = 3976;
  pkt_setopt(fd, PACKET_RESERVE, 8);
  TAP_EQ(ring_opt(fd, PACKET_RX_RING, &req, sizeof req), -EINVAL, "3976 with a reserve of 8 gives -22");
  pkt_setopt(fd, PACKET_RESERVE, 0);
  TAP_EQ(ring_opt(fd, PACKET_RX_RING, &req, sizeof req), 0, "3976 without a reserve is taken");
  unsigned char *ring = map_ring(fd, 2 * 4096);
  tap_ok(ring != nullptr, "maps");
  if (ring) {
    send_lo(tx, 60, 1);
    // The empty first block is passed over; the frame, clamped, is alone
    // in the second, which its timer closes.
    tap_ok(block_closed(ring, 1, 1000), "the frame's block is closed");
    auto *f = (volatile tpacket3_hdr *)(ring + 4096 + 4024);
    tap_ok(block(ring, 1)->num_pkts == 1 && f->snaplen == 0 && f->len == 60 && f->mac == 72,
           "one frame, clamped to nothing at the largest frame (%u frames, snaplen %u, len %u, mac %u)",
           block(ring, 1)->num_pkts, f->snaplen, f->len, f->mac);
    vu_syscall(NR_munmap, (long)ring, 2 * 4096);
  }
  sys_close(fd);
  sys_close(tx);
}

// A second join of a member is refused and must leave the member as it
// was: its rollover record is used by the group's next frame.
void second_fanout_join() {
  int tx = pkt_socket(0);
  struct {
    int mode, flags, rcvbuf;
    const char *what;
  } const groups[] = {
      {3, 0, 0, "rollover group"},
      {0, 0x10, 2048, "hash group with the rollover flag and a small receive buffer"},
      {1, 0x10, 0, "round-robin group with the rollover flag"},
  };
  int id = 40;
  for (auto &g : groups) {
    int fd = pkt_socket(P_TEST);
    pkt_bind(fd, lo, P_TEST);
    if (g.rcvbuf) sys_setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &g.rcvbuf, sizeof g.rcvbuf);
    TAP_EQ(pkt_setopt(fd, PACKET_FANOUT, FANOUT(id, g.mode, g.flags)), 0, "%s: joined", g.what);
    TAP_EQ(pkt_setopt(fd, PACKET_FANOUT, FANOUT(id, g.mode, g.flags)), -EALREADY,
           "%s: a second join gives -149", g.what);
    TAP_EQ(pkt_setopt(fd, PACKET_FANOUT, FANOUT(id + 1, g.mode, g.flags)), -EALREADY,
           "%s: and so does a join of another group", g.what);
    long long rs[3] = {-1, -1, -1};
    int len = sizeof rs;
    TAP_EQ(sys_getsockopt(fd, SOL_PACKET, PACKET_ROLLOVER_STATS, rs, &len), 0,
           "%s: the rollover record is still there", g.what);
    int got = 0;
    for (int i = 0; i < 4; i++) {
      send_lo(tx, 200, (unsigned char)i);
      got += sys_recvfrom(fd, buf, sizeof buf, 0, nullptr, nullptr) == 200;
    }
    TAP_EQ(got, 4, "%s: the member receives the group's frames", g.what);
    int v = 0;
    pkt_getopt(fd, PACKET_FANOUT, &v);
    TAP_EQ(v, FANOUT(id, g.mode, g.flags), "%s: still in its first group", g.what);
    sys_close(fd);
    id += 2;
  }
  sys_close(tx);
}

// Sockets with a receive and a transmit ring, each closed with both in
// place: all of their memory comes back.
void both_rings_at_close() {
  auto one = [](int version) {
    int fd = pkt_socket(0);
    pkt_setopt(fd, PACKET_VERSION, version);
    tpacket_req req = {4096, 2, 2048, 4};
    bool ok = ring_opt(fd, PACKET_RX_RING, &req, sizeof req) == 0;
    ok = ring_opt(fd, PACKET_TX_RING, &req, sizeof req) == 0 && ok;
    sys_close(fd);
    return ok;
  };
  for (int version = 0; version <= 1; version++) {
    // The caches reach their working size first.
    for (int i = 0; i < 20; i++) one(version);
    sleep_ms(50);
    long start = proc_meminfo_kb("MemFree:");
    int made = 0;
    for (int i = 0; i < 500; i++) made += one(version);
    TAP_EQ(made, 500, "version %d: 500 sockets with both rings", version);
    // Socket records go after a grace period: wait for the memory, on the
    // board's clock, for up to five seconds.
    long now = 0;
    for (long long end = now_ms() + 5000; now_ms() < end; sleep_ms(20)) {
      now = proc_meminfo_kb("MemFree:");
      if (now >= start - 64) break;
    }
    tap_ok(start > 0 && now >= start - 64, "version %d: free memory back within 64 KiB (%ld kB, was %ld kB)",
           version, now, start);
  }
}

// Requests larger than the board: a clear -12, nothing kept, and (read by
// the boot test) no warning on the console.
void too_large() {
  int fd = pkt_socket(0);
  long start = proc_meminfo_kb("MemFree:");
  const tpacket_req huge[] = {
      {4096, 1u << 21, 4096, 1u << 21},  // the block vector alone is 8 MiB
      {4096, 1u << 29, 4096, 1u << 29},  // 2 GiB of vector
      {1u << 24, 1, 1u << 24, 1},        // one block as large as the board
  };
  for (auto &r : huge)
    TAP_EQ(ring_opt(fd, PACKET_RX_RING, &r, sizeof r), -ENOMEM, "%u blocks of %u bytes give -12", r.block_nr,
           r.block_size);
  const tpacket_req cap = {4096, 1u << 30, 4096, 1u << 30};
  TAP_EQ(ring_opt(fd, PACKET_TX_RING, &cap, sizeof cap), -ENOMEM, "2^30 blocks give -12");
  tpacket_req small = {4096, 2, 2048, 4};
  TAP_EQ(ring_opt(fd, PACKET_RX_RING, &small, sizeof small), 0, "a ring that fits is set afterwards");
  sys_close(fd);
  long now = 0;
  for (long long end = now_ms() + 5000; now_ms() < end; sleep_ms(20)) {
    now = proc_meminfo_kb("MemFree:");
    if (now >= start - 64) break;
  }
  tap_ok(now >= start - 64, "the failed requests kept nothing (%ld kB, was %ld kB)", now, start);
}

const tap_case cases[] = {
    {"a block ring removed and set again", block_ring_removal},
    {"a block ring with no room after its private area", block_room_after_private_area},
    {"a second fanout join", second_fanout_join},
    {"sockets with both rings, closed", both_rings_at_close},
    {"ring requests too large for the board", too_large},
};

}  // namespace

int main(int, char **, char **) {
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  if_set_up(0, "lo", true);
  lo = if_index(0, "lo");
  return tap_run_cases(cases);
}
