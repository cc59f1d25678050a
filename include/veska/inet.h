// Network utilities: the rate limit of networking messages, textual address
// parsers and incremental checksum updates.
#pragma once
#include <veska/byteorder.h>
#include <veska/types.h>

struct skbuff;

// Nonzero when a networking message may be printed now: 10 per 5 seconds.
int net_ratelimit();

// A dotted quad, unchecked, as a 32-bit value in network order.
be32 in_aton(const char *str);
// Strict parsers: 1 on success, 0 on failure (the output left untouched).
// A negative length means the text's own; *end gets where parsing stopped.
int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);

// A transport checksum after a field changed from `from` to `to`; a
// pseudo-header field also matters in the partial and complete states.
void inet_proto_csum_replace4(be16 *sum, skbuff *skb, be32 from, be32 to, bool pseudohdr);
void inet_proto_csum_replace16(be16 *sum, skbuff *skb, const be32 *from, const be32 *to, bool pseudohdr);
void inet_proto_csum_replace_by_diff(be16 *sum, skbuff *skb, u32 diff, bool pseudohdr);
