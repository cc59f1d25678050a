// A TCP socket for output self-tests, outside every table: its family's
// queue-transmit operation keeps each segment TCP hands it, so a case can
// read the header and options TCP wrote, decide what the "network layer"
// answers, and free the segments when it wants the throttle to see them go.
#pragma once
#include <veska/skbuff.h>
#include <veska/sock.h>
#include <veska/tcp.h>

struct tcp_out_sock {
  sock *sk = nullptr;
  skb_queue sent;        // segments handed to the family, oldest first
  int xmit_result = 0;   // what queue-transmit returns
  int mtu_reduced = 0;   // calls of the family's MTU-reduced operation
  int rebuild_result = 0;

  // ESTABLISHED between 10.231.45.1:41000 and 10.231.45.2:80, SND.NXT
  // 5001, RCV.NXT 9001, MSS 1460, windows 29200 (ours) and 65535 (peer's),
  // congestion window 10, no options negotiated.
  tcp_out_sock();
  ~tcp_out_sock();
  tcp_out_sock(const tcp_out_sock &) = delete;
  tcp_out_sock &operator=(const tcp_out_sock &) = delete;
  bool ok() const { return sk != nullptr; }
  tcp_sock *tp() const { return tcp_sk(sk); }

  // Queues `len` bytes of new data as one unsent buffer (linear, checksum
  // offload), the way the send calls do; returns it.
  skbuff *queue_data(unsigned len);
  // Number of captured segments, and the i-th one's TCP header.
  int count() const { return (int)skb_queue_len(&sent); }
  skbuff *nth(int i) const;
  static const tcphdr *th(const skbuff *skb) { return (const tcphdr *)skb_transport_header(skb); }
  // Frees captured segments (their destructors run as when a driver frees them).
  void drop_sent();
};
