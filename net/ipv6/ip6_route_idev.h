// Neighbour discovery as routing uses it: the parsed options the redirect
// handling reads, and the parser and redirect sender, weak until neighbour
// discovery is linked in.
#pragma once
#include <veska/addrconf.h>
#include <veska/compiler.h>
#include <veska/flow6.h>
#include <veska/neighbour.h>

struct sock;
struct skbuff;

struct nd_opt_hdr {
  u8 nd_opt_type;
  u8 nd_opt_len;  // 8-byte units
};
enum { ND_OPTSET_PI_END = 0, ND_OPTSET_SRC_LL, ND_OPTSET_TGT_LL, ND_OPTSET_PI, ND_OPTSET_REDIR_HDR, ND_OPTSET_MTU,
       ND_OPTSET_USEROPT, ND_OPTSET_USEROPT_END, ND_OPTSET_MAX };
struct ndisc_option_set {
  nd_opt_hdr *opt[ND_OPTSET_MAX];
};
__weak ndisc_option_set *ndisc_options_parse(u8 *opt, int opt_len, ndisc_option_set *ndopts);
__weak void ndisc_redirect_send(skbuff *skb, const in6_addr *target);
// The datagram helpers' local error queue (IPv6 sockets).
__weak void ip6_queue_local_error(sock *sk, int err, const flow6 *fl6, u32 info);

extern neigh_table nd_tbl __weak;
static inline neigh_table *rt6_nd_tbl() { return &nd_tbl; }
