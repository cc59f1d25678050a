// A TCP connection from a kernel socket to the scripted peer, opened by a
// real handshake, for the self-tests of the receive queue and the timers:
// the peer's segments are built in its own sequence space and injected, the
// board's are read back from the capture.
#pragma once
#include <veska/ip.h>
#include <veska/net.h>
#include <veska/protocol.h>
#include <veska/sock.h>
#include <veska/tcp.h>

#include "tcp_script.h"

// The cases need the IPv4 stack with TCP registered.
inline bool tcp_conn_stack_ready() { return ipv4_stack_started() && inet_protocol_get(IPPROTO_TCP); }

struct tcp_test_conn {
  tcp_script &t;
  socket *so = nullptr;
  sock *sk = nullptr;
  u16 lport = 0, rport;
  u32 peer_isn = 100000;  // the peer's first data byte is peer_isn + 1
  u32 local_isn = 0;

  tcp_test_conn(tcp_script &script, u16 remote_port) : t(script), rport(remote_port) {}
  ~tcp_test_conn();
  tcp_test_conn(const tcp_test_conn &) = delete;
  tcp_test_conn &operator=(const tcp_test_conn &) = delete;

  // Sends the SYN (non-blocking connect) and leaves it unanswered.
  bool connect_only();
  // Connects and answers the SYN with a SYN-ACK carrying MSS 1460, SACK
  // permitted and the given window (no timestamps, no scaling). True once
  // the socket is ESTABLISHED.
  bool open(u16 window = 65535, bool sack = true);
  // A segment from the peer `off` bytes into its stream, acknowledging
  // everything the board sent.
  tcp_seg seg(u32 off, unsigned len, u8 flags = SEG_ACK) const;
  // Sends `n` bytes from the board (kernel_sendmsg); returns its result.
  int send(unsigned n);
  tcp_sock *tp() const { return tcp_sk(sk); }
};
