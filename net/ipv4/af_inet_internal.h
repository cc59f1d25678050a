// Shared by the AF_INET family, raw and ping sockets: calls into layers
// that are not part of this kernel yet, declared weak so that the sockets
// work without them.
#pragma once
#include <veska/inet_sock.h>
#include <veska/ip_options.h>
#include <veska/slab.h>

// Socket multicast membership and source filters.
[[gnu::weak]] void ip_mc_socket_leave_all(sock *sk);
[[gnu::weak]] bool ip_mc_source_allowed(const sock *sk, be32 loc_addr, be32 rmt_addr, int dif);

// Options a send's control messages carried.
static inline void ip_send_opt_free(ip_options_info *opt) {
  if (opt) ip_options_free_rcu(opt);
}

