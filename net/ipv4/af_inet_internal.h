// Shared by the AF_INET family, raw and ping sockets: calls into layers
// that are not part of this kernel yet, declared weak so that the sockets
// work without them.
#pragma once
#include <veska/igmp_sock.h>
#include <veska/inet_sock.h>
#include <veska/ip_options.h>
#include <veska/slab.h>


// Options a send's control messages carried.
static inline void ip_send_opt_free(ip_options_info *opt) {
  if (opt) ip_options_free_rcu(opt);
}

