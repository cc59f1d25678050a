// Random-number generator algorithms and the shared default generator.
#include <veska/crypto_rng.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/mm.h>
#include <veska/mutex.h>
#include <veska/netlink_attr.h>
#include <veska/random.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/string.h>

// Connects random generators to the algorithm core and keeps one shared generator for the kernel.
// Registration stamps the embedded base with the rng kind, and allocation finds algorithms through
// the same kind table. The shared generator is built and seeded by the first get, counted by get
// and put, and freed only by the delete call once nobody holds it. The functions here change its
// pointer and count under one mutex, and a user reads the pointer between its own get and put.
crypto_rng *crypto_default_rng;

namespace {

DEFINE_MUTEX(crypto_default_rng_lock);
int crypto_default_rng_refcnt;

// Leaves the transform's exit unset, so tfm_init_alg goes on to run the algorithm's own init.
int rng_init_tfm(crypto_tfm *) { return 0; }

void rng_show(seq_file *m, crypto_alg *alg) {
  // Valid because crypto_register_rng attaches this table to a base that lies inside an rng_alg.
  rng_alg *rng = container_of(alg, rng_alg, base);
  seq_printf(m, "type         : rng\n");
  seq_printf(m, "seedsize     : %u\n", rng->seedsize);
}

// The configuration report: the kind's name and seed size as one attribute.
struct crypto_report_rng {
  char type[64];
  u32 seedsize;
};
static_assert(sizeof(crypto_report_rng) == 68);
constexpr int CRYPTOCFGA_REPORT_RNG = 7;

int rng_report(skbuff *skb, crypto_alg *alg) {
  crypto_report_rng rrng;
  // The whole structure is sent, so clear it first: this keeps old stack bytes out of the message
  // and ends the three copied letters with a zero.
  memset(&rrng, 0, sizeof(rrng));
  memcpy(rrng.type, "rng", 3);
  rrng.seedsize = container_of(alg, rng_alg, base)->seedsize;
  if (nla_put(skb, CRYPTOCFGA_REPORT_RNG, sizeof(rrng), &rrng)) return -EMSGSIZE;
  return 0;
}

}  // namespace

// tfmsize is the offset of base, so crypto_create_tfm leaves that much room before the crypto_tfm
// and the start of the memory is the crypto_rng itself.
const crypto_type crypto_rng_type = {
    .ctxsize = nullptr,
    .extsize = crypto_alg_extsize,
    .init = nullptr,
    .init_tfm = rng_init_tfm,
    .show = rng_show,
    .report = rng_report,
    .lookup = nullptr,
    .free = nullptr,
    .type = CRYPTO_ALG_TYPE_RNG,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = __builtin_offsetof(crypto_rng, base),
};

int crypto_register_rng(rng_alg *alg) {
  crypto_alg *base = &alg->base;
  // With 4 KiB pages the limit is 512 bytes; crypto_get_default_rng allocates a buffer of this
  // size to seed from.
  if (alg->seedsize > PAGE_SIZE / 8) return -EINVAL;
  base->type_ops = &crypto_rng_type;
  base->flags = (base->flags & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_RNG;
  return crypto_register_alg(base);
}

void crypto_unregister_rng(rng_alg *alg) { crypto_unregister_alg(&alg->base); }

int crypto_register_rngs(rng_alg *algs, int count) {
  for (int i = 0; i < count; i++) {
    int ret = crypto_register_rng(&algs[i]);
    // Entry i itself did not register, so the undo starts one below it: a failure at 2 removes 1,
    // then 0.
    if (ret) {
      while (--i >= 0) crypto_unregister_rng(&algs[i]);
      return ret;
    }
  }
  return 0;
}

void crypto_unregister_rngs(rng_alg *algs, int count) {
  for (int i = count - 1; i >= 0; --i) crypto_unregister_rng(&algs[i]);
}

crypto_rng *crypto_alloc_rng(const char *alg_name, u32 type, u32 mask) {
  return (crypto_rng *)crypto_alloc_tfm(alg_name, &crypto_rng_type, type, mask);
}

// A given seed is used as it is; a null seed with a length is replaced by that many random bytes;
// a null seed of length zero goes to the algorithm unchanged.
int crypto_rng_reset(crypto_rng *tfm, const u8 *seed, unsigned int slen) {
  u8 *buf = nullptr;
  if (!seed && slen) {
    buf = (u8 *)kmalloc(slen, GFP_KERNEL);
    if (!buf) return -ENOMEM;
    get_random_bytes(buf, (int)slen);
    seed = buf;
  }
  int err = crypto_rng_alg(tfm)->seed(tfm, seed, slen);
  // Wipes the temporary seed as it is freed. A seed from the caller is left alone, since buf is
  // then still null.
  kzfree(buf);
  return err;
}

int crypto_get_default_rng() {
  // Held across allocation and seeding, so two first callers cannot each build a generator.
  mutex_guard g(&crypto_default_rng_lock);
  if (!crypto_default_rng) {
    crypto_rng *rng = crypto_alloc_rng("stdrng", 0, 0);
    if (IS_ERR(rng)) return (int)PTR_ERR(rng);
    int err = crypto_rng_reset(rng, nullptr, crypto_rng_seedsize(rng));
    if (err) {
      crypto_free_rng(rng);
      return err;
    }
    // Published only after seeding worked. On an earlier error the pointer stays null and the
    // count unchanged, so the next call tries again.
    crypto_default_rng = rng;
  }
  crypto_default_rng_refcnt++;
  return 0;
}

// Each call gives back one successful get. Reaching zero frees nothing, so the next get reuses the
// generator without seeding it again.
void crypto_put_default_rng() {
  mutex_guard g(&crypto_default_rng_lock);
  crypto_default_rng_refcnt--;
}

int crypto_del_default_rng() {
  mutex_guard g(&crypto_default_rng_lock);
  // Refuse while there are holders, as they use the pointer without the lock.
  if (crypto_default_rng_refcnt) return -EBUSY;
  crypto_free_rng(crypto_default_rng);
  crypto_default_rng = nullptr;
  return 0;
}
