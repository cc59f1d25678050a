// SHA-256 of a byte stream fed in pieces of any size, for programs that
// check a transfer end to end against the peer's digest.
#pragma once
#include <vu/types.h>

struct sha256_state {
  uint32_t h[8];
  uint64_t bytes;     // fed so far
  unsigned char block[64];
  unsigned fill;      // bytes waiting in block
};

void sha256_init(sha256_state *s);
void sha256_update(sha256_state *s, const void *data, size_t n);
void sha256_final(sha256_state *s, unsigned char out[32]);
// The digest as 64 lower-case hex digits and a NUL.
void sha256_hex(const unsigned char digest[32], char out[65]);
