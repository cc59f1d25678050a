// Neighbour discovery's table as routing uses it.
#pragma once
#include <veska/addrconf.h>
#include <veska/compiler.h>
#include <veska/flow6.h>
#include <veska/ipv6_sock.h>
#include <veska/ndisc.h>


static inline neigh_table *rt6_nd_tbl() { return &nd_tbl; }
