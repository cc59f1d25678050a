// Kernel TCP sockets for self-tests: open, bind, put into SYN-SENT or
// ESTABLISHED by hand (hashed in the established table like a real one,
// with no segment sent), and close again. Also a row marker for table
// cases, which names the row when one of its checks fails.
#pragma once
#include <veska/inet_sock.h>
#include <veska/net.h>
#include <veska/selftest.h>
#include <veska/sock.h>
#include <veska/types.h>

sockaddr_in tcp_test_addr(const char *addr, u16 port);

struct tcp_test_sock {
  socket *so = nullptr;
  tcp_test_sock() = default;
  ~tcp_test_sock() { close(); }
  tcp_test_sock(const tcp_test_sock &) = delete;
  tcp_test_sock &operator=(const tcp_test_sock &) = delete;

  [[nodiscard]] int open();
  sock *sk() const { return so ? so->sk : nullptr; }
  [[nodiscard]] int bind(const char *addr, u16 port);
  // The connection towards peer:port with our initial sequence `iss`
  // (SND.UNA = iss, SND.NXT = iss + 1), hashed; an unbound socket gets an
  // ephemeral port.
  [[nodiscard]] int enter_syn_sent(const char *peer, u16 port, u32 iss);
  // As above, then ESTABLISHED with SND.NXT = iss and RCV.NXT = irs.
  [[nodiscard]] int enter_established(const char *peer, u16 port, u32 iss, u32 irs);
  void close();
};

// Prints the row's name when a check failed while it was alive.
struct tcp_test_row {
  selftest_ctx *st;
  int failures;
  const char *name;
  tcp_test_row(selftest_ctx *ctx, const char *what) : st(ctx), failures(ctx->failures), name(what) {}
  ~tcp_test_row();
  tcp_test_row(const tcp_test_row &) = delete;
  tcp_test_row &operator=(const tcp_test_row &) = delete;
};
