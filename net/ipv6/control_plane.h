// What neighbour discovery, ICMPv6 and MLD share.
#pragma once
#include <veska/flow6.h>
#include <veska/addrconf.h>
#include <veska/ip6_route.h>
#include <veska/ipv6.h>
#include <veska/ipv6_sock.h>
#include <veska/ping.h>
#include <veska/net_namespace.h>
#include <veska/skbuff.h>

struct net_namespace;
struct sock;
struct fib6_config;
struct ip6_dst;


