// What the IPsec files share among themselves: the state table hashes and
// the lookups made with the state lock already held.
#pragma once
#include <veska/xfrm.h>

u32 xfrm_dst_hash(net_namespace *net, const xfrm_address *d, const xfrm_address *s, u32 reqid, u16 family);
u32 xfrm_src_hash(net_namespace *net, const xfrm_address *d, const xfrm_address *s, u16 family);
u32 xfrm_spi_hash(net_namespace *net, const xfrm_address *d, be32 spi, u8 proto, u16 family);
void xfrm_state_hash_grow_check(net_namespace *net, bool had_collision);
void xfrm_state_start_lifetime(xfrm_state *x, s64 seconds);
xfrm_state *xfrm_state_find_spi_locked(net_namespace *net, u32 mark, const xfrm_address *daddr, be32 spi,
                                       u8 proto, u16 family);
xfrm_state *xfrm_state_find_addr_locked(net_namespace *net, u32 mark, const xfrm_address *daddr,
                                        const xfrm_address *saddr, u8 proto, u16 family);
