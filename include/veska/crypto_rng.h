// Deterministic random-number generators under the crypto registry, and
// the shared default generator ("stdrng") that other users draw from.
#pragma once
#include <veska/crypto.h>

// Callers hold a transform handle, and the inline helpers go from it through the embedded base
// members to the rng_alg it was made from, whose function pointers then do the generating.
struct crypto_rng;

struct rng_alg {
  int (*generate)(crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int dlen);
  int (*seed)(crypto_rng *tfm, const u8 *seed, unsigned int slen);
  void (*set_ent)(crypto_rng *tfm, const u8 *data, unsigned int len);
  unsigned int seedsize;
  crypto_alg base;
};

// No wrapper in front of the transform.
struct crypto_rng {
  crypto_tfm base;
};
static_assert(__builtin_offsetof(crypto_rng, base) == 0);

extern crypto_rng *crypto_default_rng;
extern const crypto_type crypto_rng_type;

static inline crypto_tfm *crypto_rng_tfm(crypto_rng *tfm) { return &tfm->base; }
// container_of steps back from the generic crypto_alg to the rng_alg around it, so this holds only
// for a transform whose alg is the base member of an rng_alg.
static inline rng_alg *crypto_rng_alg(crypto_rng *tfm) {
  return container_of(crypto_rng_tfm(tfm)->alg, rng_alg, base);
}
static inline unsigned int crypto_rng_seedsize(crypto_rng *tfm) { return crypto_rng_alg(tfm)->seedsize; }
static inline void crypto_free_rng(crypto_rng *tfm) {
  // A null handle is ignored, so callers can free unconditionally on their cleanup paths.
  if (tfm) crypto_destroy_tfm(tfm, crypto_rng_tfm(tfm));
}
static inline int crypto_rng_generate(crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *dst,
                                      unsigned int dlen) {
  return crypto_rng_alg(tfm)->generate(tfm, src, slen, dst, dlen);
}
static inline int crypto_rng_get_bytes(crypto_rng *tfm, u8 *rdata, unsigned int dlen) {
  // Passes no additional input: src is null with length 0, so a generate function has to accept
  // that pair.
  return crypto_rng_generate(tfm, nullptr, 0, rdata, dlen);
}

int crypto_register_rng(rng_alg *alg);
void crypto_unregister_rng(rng_alg *alg);
int crypto_register_rngs(rng_alg *algs, int count);
void crypto_unregister_rngs(rng_alg *algs, int count);
crypto_rng *crypto_alloc_rng(const char *alg_name, u32 type, u32 mask);
int crypto_rng_reset(crypto_rng *tfm, const u8 *seed, unsigned int slen);
int crypto_get_default_rng();
void crypto_put_default_rng();
int crypto_del_default_rng();
