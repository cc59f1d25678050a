// A scripted TCP peer for self-tests. A test Ethernet device carries the
// local address and a resolved peer, so that everything TCP sends to the peer
// is captured on the device; the case injects segments from the peer through
// the IPv4 receive path as the receive softirq would, reads the captured
// segments back parsed, and moves the clock on by sleeping (idle skipping
// makes minutes of timer schedule quick and deterministic).
#pragma once
#include <veska/byteorder.h>
#include <veska/skbuff.h>
#include <veska/types.h>

#include "ipv4_test_net.h"

// The header flag bits as they stand in byte 13 of a TCP header.
enum : u8 {
  SEG_FIN = 0x01,
  SEG_SYN = 0x02,
  SEG_RST = 0x04,
  SEG_PSH = 0x08,
  SEG_ACK = 0x10,
  SEG_URG = 0x20,
  SEG_ECE = 0x40,
  SEG_CWR = 0x80,
};

// A segment to inject. Addresses left 0 are the script's peer (source) and
// local address (destination). The option bytes are raw and padded with
// zero bytes to a multiple of four; `doff` other than -1 overrides the data
// offset (in words) the header claims, whatever its real length.
struct tcp_seg {
  be32 saddr = be32{0}, daddr = be32{0};
  u16 sport = 0, dport = 0;
  u32 seq = 0, ack = 0;
  u8 flags = 0;
  u16 window = 65535;
  u16 urg = 0;
  const u8 *opts = nullptr;
  unsigned optlen = 0;
  const u8 *data = nullptr;  // null with len > 0: bytes counting up from 0
  unsigned len = 0;
  int doff = -1;
  bool bad_csum = false;  // the TCP checksum is off by one
  u8 tos = 0, ttl = 64;
  u16 ip_id = 1;
  bool df = true;
  u8 packet_class = PACKET_HOST;
};

// A captured (or built) segment, parsed. Headers are copied out; the
// payload stays in the buffer and `payload` copies it.
struct tcp_seg_view {
  const skbuff *skb;  // the captured frame (link header first)
  unsigned ip_off;    // where its IPv4 header starts in the frame
  be32 saddr, daddr;
  u16 sport, dport;
  u32 seq, ack;
  u8 flags;
  u16 window, urg;
  u8 doff;  // data offset in bytes
  u8 tos, ttl;
  u16 frag_off, ip_id, tot_len;
  u8 opts[40];
  unsigned optlen;
  unsigned len;        // payload bytes
  bool csum_ok;        // the TCP checksum verifies over the pseudo header
  bool csum_deferred;  // left to the device (checksum offload): not verified
  // Copies payload bytes [off, off + n) to `to`; false past the payload.
  bool payload(unsigned off, void *to, unsigned n) const;
  // The first option of this kind: its value bytes (after kind and length)
  // and their count; null when absent.
  const u8 *option(u8 kind, unsigned *vlen) const;
};

// Parses a frame: an Ethernet frame when `link` is true, else a buffer whose
// data starts at the IPv4 header. False for anything but an unfragmented
// TCP/IPv4 segment with a whole header.
bool tcp_seg_parse(const skbuff *frame, tcp_seg_view *out, bool link = true);

// Builds the segment as received on `dev`: network header at data, the
// IPv4 and TCP checksums set (the TCP one wrong when asked).
skbuff *tcp_seg_build(net_device *dev, const tcp_seg &s);

struct tcp_script {
  ipv4_test_dev dev;
  be32 local, peer;
  // The device with `local`/24 and the peer's address resolved to a
  // permanent neighbour, so segments to it go straight to the capture.
  tcp_script(const char *name, u8 id, const char *local, const char *peer);
  ~tcp_script();
  tcp_script(const tcp_script &) = delete;
  tcp_script &operator=(const tcp_script &) = delete;
  bool ok() const { return ready; }

  // Injects one segment through the IPv4 receive path with bottom halves
  // off; the addresses default to peer -> local.
  void inject(const tcp_seg &s);

  // Captured TCP segments (other frames, such as ARP, are skipped): their
  // count, the i-th in order of sending, and the last.
  int segments() const;
  bool segment(int i, tcp_seg_view *out) const;
  bool last(tcp_seg_view *out) const;
  // Frees everything captured so far.
  void clear();

  // Sleeps one tick at a time until `n` TCP segments are captured or `ticks`
  // ticks have passed; returns the ticks slept, or -1 on time-out.
  long wait_segments(int n, unsigned long ticks);

  // The peer's MAC (the neighbour's link address).
  static const u8 peer_mac[6];

 private:
  bool ready = false;
};

// Sleeps for this many ticks (100 per second) of the emulated clock.
void tcp_script_sleep(unsigned long ticks);

// Byte-wise comparison for fixtures: the first differing offset, or -1 when
// the `n` bytes of the frame from `off` equal `want`.
int tcp_seg_bytes_differ(const skbuff *frame, unsigned off, const u8 *want, unsigned n);
