/*
 * Drives a kernel TCP socket through a handshake whose remote end is scripted by hand. The connect
 * step reads the local port and initial sequence number from the captured SYN. The handshake reply
 * and later segments depend on them, so it runs first.
 */
#include "tcp_conn_fixture.h"

#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/inet_sock.h>
#include <veska/ip.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/uio.h>

tcp_test_conn::~tcp_test_conn() {
  if (so) sock_release(so);
}

bool tcp_test_conn::connect_only() {
  if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &so) != 0) return false;
  sk = so->sk;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = cpu_to_be16(rport);
  a.sin_addr.s_addr = t.peer;
  t.clear();
  // Non-blocking, so the peer's answer can be injected afterwards; even immediate success counts
  // as failure.
  if (kernel_connect(so, (sockaddr *)&a, sizeof a, O_NONBLOCK) != -EINPROGRESS) return false;
  tcp_seg_view v;
  if (!t.last(&v) || v.flags != SEG_SYN) return false;
  lport = v.sport;
  local_isn = v.seq;
  return true;
}

bool tcp_test_conn::open(u16 window, bool sack) {
  if (!connect_only()) return false;
  static const u8 opts_sack[] = {0x02, 0x04, 0x05, 0xb4, 0x01, 0x01, 0x04, 0x02};
  static const u8 opts_plain[] = {0x02, 0x04, 0x05, 0xb4};
  tcp_seg s;
  s.sport = rport;
  s.dport = lport;
  s.seq = peer_isn;
  // A SYN uses up one sequence number.
  s.ack = local_isn + 1;
  s.flags = SEG_SYN | SEG_ACK;
  s.window = window;
  s.opts = sack ? opts_sack : opts_plain;
  s.optlen = sack ? sizeof opts_sack : sizeof opts_plain;
  t.clear();
  t.inject(s);
  return sk->sk_state == TCP_ESTABLISHED;
}

tcp_seg tcp_test_conn::seg(u32 off, unsigned len, u8 flags) const {
  tcp_seg s;
  s.sport = rport;
  s.dport = lport;
  // Offset 0 is the first byte after the peer's SYN: with peer_isn 1000, offset 20 gives 1021.
  s.seq = peer_isn + 1 + off;
  s.ack = tp()->snd_nxt;
  s.flags = flags;
  s.len = len;
  return s;
}

int tcp_test_conn::send(unsigned n) {
  u8 *buf = (u8 *)kmalloc(n, GFP_KERNEL);
  if (!buf) return -ENOMEM;
  // The pattern wraps every 256 bytes, so buf[257] is 1.
  for (unsigned i = 0; i < n; i++) buf[i] = (u8)i;
  sock_msg m{};
  m.msg_flags = MSG_DONTWAIT;
  kvec v{buf, n};
  int r = kernel_sendmsg(so, &m, &v, 1, n);
  kfree(buf);
  return r;
}
