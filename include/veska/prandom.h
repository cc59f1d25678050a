// Fast non-cryptographic pseudo-random numbers: the four-component combined
// Tausworthe generator LFSR113. Good for hash seeds, back-off and sampling;
// never for keys or anything an attacker must not predict.
#pragma once
#include <veska/types.h>

struct prandom_state {
  u32 s1, s2, s3, s4;
};

u32 prandom_u32_state(prandom_state *state);
void prandom_bytes_state(prandom_state *state, void *buf, size_t nbytes);

// The shared state.
u32 prandom_u32();
void prandom_bytes(void *buf, size_t nbytes);
// Mixes 32 bits of entropy into the shared state.
void prandom_seed(u32 entropy);

// Reseeds the shared state from the entropy pool; the random-number driver
// calls it once its non-blocking pool is ready.
void prandom_reseed_late();
// Seeds a private state from 16 bytes of the entropy pool.
void prandom_seed_from_pool(prandom_state *state);

// Start-up seeding of the shared state: a weak seed from the tick and cycle
// counters (core level), then the first reseed from the pool (late level).
void prandom_init();
void prandom_reseed();
