// Secure sequence numbers and port offsets: one MD5 compression of the
// connection's addresses and ports with a per-boot secret. The secret is
// drawn at the first use, when the random pool has had the longest time to
// fill, and is never stored anywhere but here.
#include <veska/cryptohash.h>
#include <veska/once.h>
#include <veska/random.h>
#include <veska/secure_seq.h>
#include <veska/timekeeping.h>

static u32 seq_hash_secret[MD5_BLOCK_WORDS];

static void net_secret_fill() { get_random_bytes(seq_hash_secret, sizeof(seq_hash_secret)); }

static void net_secret_init() { DO_ONCE(net_secret_fill); }

// A 64-ns counter: successive connections of one four-tuple get sequence
// numbers that advance faster than any segment can wrap them.
static u32 seq_scale(u32 seq) { return seq + (u32)((u64)ktime_get_real() >> 6); }

static u32 hash_v4(u32 w0, u32 w1, u32 w2, u32 w3) {
  u32 hash[MD5_HASH_WORDS] = {w0, w1, w2, w3};
  md5_transform(hash, seq_hash_secret);
  return hash[0];
}

static u32 hash_v6(const be32 *saddr, const be32 *daddr, u32 word4) {
  u32 hash[MD5_HASH_WORDS];
  u32 block[MD5_BLOCK_WORDS];
  for (int i = 0; i < 4; i++) {
    hash[i] = saddr[i].raw;
    block[i] = seq_hash_secret[i] + daddr[i].raw;
  }
  block[4] = seq_hash_secret[4] + word4;
  for (int i = 5; i < MD5_BLOCK_WORDS; i++) block[i] = seq_hash_secret[i];
  md5_transform(hash, block);
  return hash[0];
}

u32 secure_tcpv4_sequence_number(be32 saddr, be32 daddr, be16 sport, be16 dport) {
  net_secret_init();
  u32 ports = ((u32)sport.raw << 16) + dport.raw;
  return seq_scale(hash_v4(saddr.raw, daddr.raw, ports, seq_hash_secret[15]));
}

u32 secure_ipv4_port_ephemeral(be32 saddr, be32 daddr, be16 dport) {
  net_secret_init();
  return hash_v4(saddr.raw, daddr.raw, (u32)dport.raw ^ seq_hash_secret[14], seq_hash_secret[15]);
}

u32 secure_tcpv6_sequence_number(const be32 *saddr, const be32 *daddr, be16 sport, be16 dport) {
  net_secret_init();
  return seq_scale(hash_v6(saddr, daddr, ((u32)sport.raw << 16) + dport.raw));
}

u32 secure_ipv6_port_ephemeral(const be32 *saddr, const be32 *daddr, be16 dport) {
  net_secret_init();
  return hash_v6(saddr, daddr, dport.raw);
}
