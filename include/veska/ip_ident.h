// IPv4 identifications: 2048 counters picked by a keyed hash of
// (destination, source, protocol), so one flow's counter tells nothing about
// another's, and an idle counter jumps forward by a random amount that grows
// with its idle time. Lock-free; usable from any context.
#pragma once
#include <veska/types.h>

struct net_namespace;
struct iphdr;

constexpr unsigned IP_IDENTS_SZ = 2048;

extern u32 *ip_idents;
extern u32 *ip_tstamps;

// Reserves `segs` consecutive identifications of counter `hash` mod 2048
// and returns the first.
u32 ip_idents_reserve(u32 hash, int segs);
// Sets the header's identification to the first of `segs` reserved for it.
void __ip_select_ident(net_namespace *net, iphdr *iph, int segs);
// Allocates both tables; failure stops the system (route start-up).
void ip_idents_init();
