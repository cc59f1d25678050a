// A connection-socket protocol of the self-tests' own: its own small
// tables, death row and request and time-wait caches, so that the cases
// bind, listen and connect without touching the system's TCP sockets.
// Sockets are TCP-sized and owned by a socket record with a given uid.
#pragma once
#include <veska/inet_connection_sock.h>
#include <veska/inet_hashtables.h>
#include <veska/inet_timewait_sock.h>
#include <veska/request_sock.h>
#include <veska/tcp.h>
#include <veska/timer.h>

struct tcp_hash_test {
  inet_hashinfo table;
  proto prot;
  inet_timewait_death_row death_row;
  timewait_sock_ops tw_ops;
  request_sock_ops rsk_ops;
  // What the protocol's operations saw.
  int destroyed;     // destroy calls
  int disconnected;  // disconnect calls
};

// The fixture (set up on first use); null when memory ran out.
tcp_hash_test *tcp_hash_fixture();

be32 tht_ip(u8 a, u8 b, u8 c, u8 d);

// A closed socket of the test protocol bound to nothing, owned by `uid`.
sock *tht_sock(be32 addr = be32{0}, u8 reuse = 0, bool reuseport = false, u32 uid = 0, int dev = 0);
// Takes it off the tables and its port and drops the test's reference.
void tht_drop(sock *sk);
// A request of the test protocol for a SYN from raddr:rport to
// laddr:lport, attached to `listener`.
request_sock *tht_request(sock *listener, be32 laddr, u16 lport, be32 raddr, u16 rport);
// The local port range for the duration of a case.
struct tht_port_range {
  int saved[2];
  tht_port_range(int low, int high);
  ~tht_port_range();
};

// A move seen from a reader's place: the reader stands on `stray`, whose
// link leads into another chain; the timer brings `target` to the end of
// the reader's own chain, as a writer on another path would.
struct tht_mover {
  wheel_timer timer;
  hlist_nulls_node *stray;
  hlist_nulls_node *target;
  unsigned long slot;
  bool fired;
};
void tht_mover_fire(unsigned long data);
// Arms the move for the next tick. The reader spins without a pause, so the
// timer must run on the tick interrupt's way out; softirq work raised
// earlier outside an interrupt is left to the softirq thread, and while that
// thread waits to run, behind the spinning reader, no interrupt runs any.
// A tick's sleep first lets the thread drain.
void tht_mover_arm(tht_mover *m);
