// The self-test address family 40: a protocol with a memory pool and
// limits, a backlog-receive callback that records arrival order, stream
// states, getname selectors, socketpair, listen and accept, and an ioctl
// that leaves every command to the device ioctls.
#pragma once
#include <veska/net.h>
#include <veska/sock.h>

struct test_sock {
  sock sk;
  test_sock *peer;
  skb_queue accept_q;
  int backlog_seen[16];
  int backlog_count;
  bool peer_name_fails;
};
static inline test_sock *test_sk(sock *sk) { return (test_sock *)sk; }

extern proto test_proto;
extern long test_memory_allocated;
extern long test_sysctl_mem[3];
extern int test_memory_pressure;
extern s64 test_sockets_allocated;
extern int test_pressure_entered;

// Registers the family (once per boot) and makes a socket of it.
[[nodiscard]] int test_family_ensure();
socket *test_socket(int type = SOCK_STREAM);
