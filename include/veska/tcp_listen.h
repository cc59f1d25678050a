// TCP's start-up (tables, caches and memory limits sized from the amount
// of memory, the per-namespace control socket), and what a listener does
// with a SYN: the flood check, the request it records and the SYN-ACK it
// sends. Also the parser of received TCP options.
#pragma once
#include <veska/request_sock.h>
#include <veska/sock.h>
#include <veska/types.h>

struct net_namespace;
struct tcp_rx_options;
struct tfo_cookie;

// Start-up.
void tcp_boot_init();
void tcp_v4_boot_init();
[[nodiscard]] int tcp_net_ctl_sock_init(net_namespace *net);
void tcp_net_ctl_sock_exit(net_namespace *net);
int tcp4_proc_init_once();
void tcp4_proc_exit();
int tcp_default_cc_init();

// The boot option "thash_entries=" (0 = sized from memory); the parser
// returns 1 when the option was taken.
extern unsigned long thash_entries;
int tcp_hash_entries_option(char *text);
// The memory limits (`sysctl_tcp_mem`, the third values of `sysctl_tcp_wmem`
// and `sysctl_tcp_rmem`) for this many free buffer pages.
void tcp_init_mem(unsigned long free_pages);

// A SYN on a listener. Always 0: a refused SYN is dropped without a word.
int tcp_conn_request(const request_sock_ops *rsk_ops, const tcp_request_sock_af_ops *af_ops, sock *sk,
                     skbuff *skb);

// Received options. `estab` says the connection is past the handshake;
// `foc` (or null) receives a fast-open cookie.
void tcp_parse_options(const skbuff *skb, tcp_rx_options *opt_rx, int estab, tfo_cookie *foc);
void tcp_fastopen_option_read(int len, const u8 *cookie, bool syn, tfo_cookie *foc, bool exp_opt);

// The largest window shift a peer may announce, and the lengths of a
// fast-open cookie.
constexpr int TCP_MAX_WSCALE = 14;
constexpr int TCP_FASTOPEN_COOKIE_MIN = 4, TCP_FASTOPEN_COOKIE_MAX = 16;
