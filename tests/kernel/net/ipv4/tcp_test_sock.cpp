// Kernel TCP sockets for self-tests.
#include "tcp_test_sock.h"

#include <veska/bottom_half.h>
#include <veska/dst.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/route.h>
#include <veska/inet.h>
#include <veska/inet_connection_sock.h>
#include <veska/inet_hashtables.h>
#include <veska/inet_timewait_sock.h>
#include <veska/net_namespace.h>
#include <veska/printk.h>
#include <veska/tcp.h>
#include <veska/tcp_ipv4.h>

sockaddr_in tcp_test_addr(const char *addr, u16 port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = cpu_to_be16(port);
  a.sin_addr.s_addr = in_aton(addr);
  return a;
}

int tcp_test_sock::open() { return sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &so); }

int tcp_test_sock::bind(const char *addr, u16 port) {
  sockaddr_in a = tcp_test_addr(addr, port);
  return kernel_bind(so, (sockaddr *)&a, sizeof a);
}

int tcp_test_sock::enter_syn_sent(const char *peer, u16 port, u32 iss) {
  sock *s = sk();
  tcp_sock *tp = tcp_sk(s);
  inet_sock *inet = inet_sk(s);
  lock_sock(s);
  s->sk_daddr = in_aton(peer);
  s->sk_dport = cpu_to_be16(port);
  if (!inet->inet_saddr.raw) inet->inet_saddr = s->sk_rcv_saddr;
  if (!inet->inet_saddr.raw) {
    // Unbound: the source routing would choose.
    flow4 fl = {};
    fl.daddr = s->sk_daddr;
    ip_dst *rt = ip_route_output_key(&init_net, &fl);
    if (!IS_ERR(rt)) {
      inet->inet_saddr = s->sk_rcv_saddr = fl.saddr;
      dst_release(&rt->dst);
    }
  }
  tp->write_seq = iss + 1;
  tp->snd_una = iss;
  tp->snd_nxt = iss + 1;
  tp->snd_up = iss;
  tcp_set_state(s, TCP_SYN_SENT);
  int err = inet_hash_connect(&tcp_death_row, s);
  if (!err && !inet->inet_saddr.raw) err = -EADDRNOTAVAIL;
  if (err) tcp_set_state(s, TCP_CLOSE);
  release_sock(s);
  return err;
}

int tcp_test_sock::enter_established(const char *peer, u16 port, u32 iss, u32 irs) {
  int err = enter_syn_sent(peer, port, iss);
  if (err) return err;
  sock *s = sk();
  tcp_sock *tp = tcp_sk(s);
  lock_sock(s);
  tp->snd_nxt = tp->snd_una = tp->write_seq = iss;
  tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = irs;
  tp->snd_wnd = tp->max_window = 65535;
  tp->rcv_wnd = 65535;
  tp->snd_wl1 = irs;
  tcp_set_state(s, TCP_ESTABLISHED);
  release_sock(s);
  return 0;
}

void tcp_test_sock::close() {
  if (!so) return;
  sock_release(so);
  so = nullptr;
}

tcp_test_row::~tcp_test_row() {
  if (st->failures != failures) pr_err("selftest: the failures above are of row \"%s\"\n", name);
}
