// Transforms: one user's binding of an algorithm with its own context, the
// single-block cipher and compressor operations, and the constant-time
// comparison.
#include <veska/crypto.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>
#include "internal.h"

namespace {

// Context bytes: the kind's or the algorithm's, plus room to realign it
// when the algorithm wants more than the allocator's alignment.
unsigned int ctxsize(crypto_alg *alg, u32 type, u32 mask) {
  unsigned int len = alg->align_mask & ~(unsigned int)(CRYPTO_MINALIGN - 1);
  if (alg->type_ops) return len + alg->type_ops->ctxsize(alg, type, mask);
  return len + alg->context_size;
}

int cipher_setkey(crypto_tfm *tfm, const u8 *key, unsigned int keylen) {
  cipher_alg *cia = &tfm->alg->u.cipher;
  tfm->flags &= ~CRYPTO_TFM_RES_MASK;
  if (keylen < cia->cia_min_keysize || keylen > cia->cia_max_keysize) {
    tfm->flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
    return -EINVAL;
  }
  if ((uintptr_t)key & tfm->alg->align_mask)
    return crypto_setkey_bounced(tfm, cia->cia_setkey, key, keylen, tfm->alg->align_mask);
  return cia->cia_setkey(tfm, key, keylen);
}

// Runs one block through fn in an aligned buffer. Kept apart from the
// aligned case so that the common call pays for none of its stack.
noinline void crypt_bounced(void (*fn)(crypto_tfm *, u8 *, const u8 *), crypto_tfm *tfm, u8 *dst, const u8 *src) {
  uintptr_t alignmask = tfm->alg->align_mask;
  unsigned int size = tfm->alg->block_size;
  // Blocks are at most 512 bytes; stack alignment covers masks up to 127.
  alignas(128) u8 stack_buf[512];
  u8 *heap = nullptr;
  u8 *tmp = stack_buf;
  if (alignmask >= CRYPTO_MINALIGN) {
    heap = (u8 *)kmalloc(size + alignmask, GFP_ATOMIC);
    if (!heap) return;
    tmp = (u8 *)(((uintptr_t)heap + alignmask) & ~alignmask);
  }
  memcpy(tmp, src, size);
  fn(tfm, tmp, tmp);
  memcpy(dst, tmp, size);
  memset(tmp, 0, size);
  kfree(heap);
}

// Bounces the block through an aligned buffer only when either address is
// misaligned for the algorithm.
void encrypt_unaligned(crypto_tfm *tfm, u8 *dst, const u8 *src) {
  cipher_alg *cia = &tfm->alg->u.cipher;
  if (!(((uintptr_t)dst | (uintptr_t)src) & tfm->alg->align_mask)) return cia->cia_encrypt(tfm, dst, src);
  crypt_bounced(cia->cia_encrypt, tfm, dst, src);
}
void decrypt_unaligned(crypto_tfm *tfm, u8 *dst, const u8 *src) {
  cipher_alg *cia = &tfm->alg->u.cipher;
  if (!(((uintptr_t)dst | (uintptr_t)src) & tfm->alg->align_mask)) return cia->cia_decrypt(tfm, dst, src);
  crypt_bounced(cia->cia_decrypt, tfm, dst, src);
}

int compress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen) {
  return tfm->alg->u.compress.coa_compress(tfm, src, slen, dst, dlen);
}
int decompress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen) {
  return tfm->alg->u.compress.coa_decompress(tfm, src, slen, dst, dlen);
}

int init_ops(crypto_tfm *tfm, u32 type, u32 mask) {
  const crypto_type *kind = tfm->alg->type_ops;
  if (kind) return kind->init ? kind->init(tfm, type, mask) : 0;
  switch (tfm->alg->flags & CRYPTO_ALG_TYPE_MASK) {
  case CRYPTO_ALG_TYPE_CIPHER: {
    cipher_tfm *ops = &tfm->ops.cipher;
    cipher_alg *cipher = &tfm->alg->u.cipher;
    ops->cit_setkey = cipher_setkey;
    ops->cit_encrypt_one = tfm->alg->align_mask ? encrypt_unaligned : cipher->cia_encrypt;
    ops->cit_decrypt_one = tfm->alg->align_mask ? decrypt_unaligned : cipher->cia_decrypt;
    return 0;
  }
  case CRYPTO_ALG_TYPE_COMPRESS:
    tfm->ops.compress.cot_compress = compress;
    tfm->ops.compress.cot_decompress = decompress;
    return 0;
  default:
    return -EINVAL;
  }
}

void exit_ops(crypto_tfm *tfm) {
  if (tfm->exit) tfm->exit(tfm);
}

// After the kind's set-up (its result in err), the algorithm's own init
// unless the kind set an exit of its own; a failing init undoes the kind's.
// An init that says "try again" means this algorithm should not be picked
// again: a newer one may be found on the next lookup.
int tfm_init_alg(crypto_tfm *tfm, crypto_alg *alg, int err) {
  if (!err && !tfm->exit && alg->init) {
    err = alg->init(tfm);
    if (err) exit_ops(tfm);
  }
  if (err == -EAGAIN) crypto_shoot_alg(alg);
  return err;
}

}  // namespace

crypto_tfm *__crypto_alloc_tfm(crypto_alg *alg, u32 type, u32 mask) {
  crypto_tfm *tfm = (crypto_tfm *)kzalloc(sizeof(crypto_tfm) + ctxsize(alg, type, mask), GFP_KERNEL);
  if (!tfm) return (crypto_tfm *)ERR_PTR(-ENOMEM);
  tfm->alg = alg;
  int err = tfm_init_alg(tfm, alg, init_ops(tfm, type, mask));
  if (!err) return tfm;
  kfree(tfm);
  return (crypto_tfm *)ERR_PTR(err);
}

crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask) {
  int err;
  for (;;) {
    crypto_alg *alg = crypto_alg_mod_lookup(alg_name, type, mask);
    if (IS_ERR(alg)) {
      err = (int)PTR_ERR(alg);
    } else {
      crypto_tfm *tfm = __crypto_alloc_tfm(alg, type, mask);
      if (!IS_ERR(tfm)) return tfm;
      crypto_mod_put(alg);
      err = (int)PTR_ERR(tfm);
    }
    if (err != -EAGAIN) break;
    if (fatal_signal_pending(current)) {
      err = -EINTR;
      break;
    }
  }
  return (crypto_tfm *)ERR_PTR(err);
}

void *crypto_create_tfm(crypto_alg *alg, const crypto_type *frontend) {
  unsigned int head = frontend->tfmsize;
  unsigned int ext = frontend->extsize ? frontend->extsize(alg) : 0;
  u8 *mem = (u8 *)kzalloc(head + sizeof(crypto_tfm) + ext, GFP_KERNEL);
  if (!mem) return ERR_PTR(-ENOMEM);
  crypto_tfm *tfm = (crypto_tfm *)(mem + head);
  tfm->alg = alg;
  int err = tfm_init_alg(tfm, alg, frontend->init_tfm ? frontend->init_tfm(tfm) : 0);
  if (!err) return mem;
  kfree(mem);
  return ERR_PTR(err);
}

void *crypto_alloc_tfm(const char *alg_name, const crypto_type *frontend, u32 type, u32 mask) {
  int err;
  for (;;) {
    crypto_alg *alg = crypto_find_alg(alg_name, frontend, type, mask);
    if (IS_ERR(alg)) {
      err = (int)PTR_ERR(alg);
    } else {
      void *tfm = crypto_create_tfm(alg, frontend);
      if (!IS_ERR(tfm)) return tfm;
      crypto_mod_put(alg);
      err = (int)PTR_ERR(tfm);
    }
    if (err != -EAGAIN) break;
    if (fatal_signal_pending(current)) {
      err = -EINTR;
      break;
    }
  }
  return ERR_PTR(err);
}

void crypto_destroy_tfm(void *mem, crypto_tfm *tfm) {
  if (!mem) return;
  crypto_alg *alg = tfm->alg;
  if (!tfm->exit && alg->exit) alg->exit(tfm);
  exit_ops(tfm);
  crypto_mod_put(alg);
  kzfree(mem);
}

// The answer's time depends only on size: every byte pair is looked at and
// the barrier keeps the compiler from stopping at the first difference.
unsigned long __crypto_memneq(const void *a, const void *b, size_t size) {
  const u8 *x = (const u8 *)a, *y = (const u8 *)b;
  unsigned long neq = 0;
  if (size == 16) {
#define MEMNEQ_STEP(i) neq |= (unsigned long)(x[i] ^ y[i]); asm volatile("" : "+r"(neq));
    MEMNEQ_STEP(0) MEMNEQ_STEP(1) MEMNEQ_STEP(2) MEMNEQ_STEP(3)
    MEMNEQ_STEP(4) MEMNEQ_STEP(5) MEMNEQ_STEP(6) MEMNEQ_STEP(7)
    MEMNEQ_STEP(8) MEMNEQ_STEP(9) MEMNEQ_STEP(10) MEMNEQ_STEP(11)
    MEMNEQ_STEP(12) MEMNEQ_STEP(13) MEMNEQ_STEP(14) MEMNEQ_STEP(15)
#undef MEMNEQ_STEP
    return neq;
  }
  while (size--) {
    neq |= (unsigned long)(*x++ ^ *y++);
    asm volatile("" : "+r"(neq));
  }
  return neq;
}
