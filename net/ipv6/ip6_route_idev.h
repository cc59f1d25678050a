// Neighbour discovery and the socket error queue as routing uses them.
#pragma once
#include <veska/addrconf.h>
#include <veska/compiler.h>
#include <veska/flow6.h>
#include <veska/ndisc.h>

struct sock;

// The datagram helpers' local error queue (IPv6 sockets).
__weak void ip6_queue_local_error(sock *sk, int err, const flow6 *fl6, u32 info);

static inline neigh_table *rt6_nd_tbl() { return &nd_tbl; }
