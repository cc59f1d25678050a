// Calls of TCP input into parts of TCP that are not in the tree yet.
#pragma once
#include <veska/types.h>

struct sock;
struct request_sock;

// Fast open's passive side (its children exist only once it is built).
[[gnu::weak]] void reqsk_fastopen_detach(sock *sk, request_sock *req, bool reset);

struct tfo_cookie;

// The metrics store: connections are seeded from it, report to it at
// their end, and the client side of fast open caches its cookies there.
[[gnu::weak]] void tcp_metrics_init_socket(sock *sk);
[[gnu::weak]] void tcp_metrics_update_on_close(sock *sk);
[[gnu::weak]] void tcp_metrics_fastopen_set(sock *sk, u16 mss, tfo_cookie *cookie, bool syn_lost, u16 try_exp);
