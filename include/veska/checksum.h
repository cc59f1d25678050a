// Internet checksums: 32-bit ones'-complement partial sums of big-endian
// 16-bit units, folded to 16 bits when stored. The stored checksum is the
// complement of the fold.
#pragma once
#include <veska/types.h>

extern "C" {
u32 csum_partial(const void *buf, u32 n, u32 sum);
u32 csum_partial_copy_nocheck(const void *src, void *dst, u32 n, u32 sum);
}

static inline u32 csum_add(u32 sum, u32 v) {
  u32 r = sum + v;
  return r + (r < v);
}
static inline u32 csum_sub(u32 sum, u32 v) { return csum_add(sum, ~v); }
// The 16-bit fold, uncomplemented: the halves added twice.
static inline u16 csum_fold_raw(u32 sum) {
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return (u16)sum;
}
// The checksum to store: the complement of the fold.
static inline u16 csum_fold(u32 sum) { return (u16)~csum_fold_raw(sum); }
static inline u32 csum_unfold(u16 n) { return n; }
// A piece's sum placed at an odd position of the range: its bytes change
// places within each 16-bit half.
static inline u32 csum_swab_halves(u32 sum) { return (sum & 0x00ff00ffu) << 8 | (sum >> 8 & 0x00ff00ffu); }
static inline u32 csum_block_add(u32 sum, u32 piece, u32 pos) {
  return csum_add(sum, (pos & 1) ? csum_swab_halves(piece) : piece);
}
static inline u32 csum_block_sub(u32 sum, u32 piece, u32 pos) {
  return csum_sub(sum, (pos & 1) ? csum_swab_halves(piece) : piece);
}

// The IPv4 pseudo-header (addresses in network order as read from the
// header, the transport length and protocol), unfolded.
static inline u32 csum_tcpudp_nofold(u32 saddr, u32 daddr, u32 len, u8 proto, u32 sum) {
  sum = csum_add(sum, saddr);
  sum = csum_add(sum, daddr);
  return csum_add(sum, (u32)proto + len);
}
static inline u16 csum_tcpudp_magic(u32 saddr, u32 daddr, u32 len, u8 proto, u32 sum) {
  return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}
// The IPv6 pseudo-header: both 16-byte addresses, the 32-bit length and the
// next-header value.
u32 csum_ipv6_nofold(const u8 *saddr, const u8 *daddr, u32 len, u8 proto, u32 sum);
static inline u16 csum_ipv6_magic(const u8 *saddr, const u8 *daddr, u32 len, u8 proto, u32 sum) {
  return csum_fold(csum_ipv6_nofold(saddr, daddr, len, proto, sum));
}
