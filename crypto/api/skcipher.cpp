// The front end that shows a synchronous or an asynchronous block cipher
// behind one interface. Its context is one pointer to the inner transform
// that does the work; the adapters pass flags down and results up.
#include <veska/crypto_skcipher.h>
#include <veska/err.h>
#include <veska/errno.h>

namespace {

// Presents blkcipher and ablkcipher algorithms as one skcipher type. Allocation finds the
// algorithm through the table below, and its init hook creates an inner transform on that same
// algorithm, stores it in the context and installs the matching key and crypt adapters. A
// synchronous request runs at once through a descriptor on the stack; an asynchronous one becomes
// a sub-request kept inside the caller's request. The inner transform holds its own algorithm
// reference and is freed by the outer one's exit hook.
crypto_tfm **inner(crypto_skcipher *tfm) { return (crypto_tfm **)crypto_skcipher_ctx(tfm); }

int setkey_blkcipher(crypto_skcipher *tfm, const u8 *key, unsigned int keylen) {
  crypto_tfm *blk = *inner(tfm);
  // Results of an earlier key must not be reported for this one.
  crypto_tfm_clear_flags(blk, CRYPTO_TFM_REQ_MASK | CRYPTO_TFM_RES_MASK);
  // Request flags go down before the key is set, because the inner setkey may act on them; result
  // flags come up afterwards, on failure too, so the caller can see why a key was refused.
  crypto_tfm_set_flags(blk, crypto_tfm_get_flags(&tfm->base) & CRYPTO_TFM_REQ_MASK);
  int err = crypto_blkcipher_setkey(__crypto_blkcipher_cast(blk), key, keylen);
  crypto_tfm_clear_flags(&tfm->base, CRYPTO_TFM_RES_MASK);
  crypto_tfm_set_flags(&tfm->base, crypto_tfm_get_flags(blk) & CRYPTO_TFM_RES_MASK);
  return err;
}

int crypt_blkcipher(skcipher_request *req, bool enc) {
  crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
  crypto_blkcipher *blk = __crypto_blkcipher_cast(*inner(tfm));
  // The descriptor starts without result bits, so those read back below come from this call alone.
  blkcipher_desc desc = {blk, req->iv, req->base.flags & CRYPTO_TFM_REQ_MASK};
  blkcipher_tfm *crt = crypto_blkcipher_crt(blk);
  int err = (enc ? crt->encrypt : crt->decrypt)(&desc, req->dst, req->src, req->cryptlen);
  // Replace only the result bits; the caller's other request flags stay as they were.
  req->base.flags = (req->base.flags & ~CRYPTO_TFM_RES_MASK) | (desc.flags & CRYPTO_TFM_RES_MASK);
  return err;
}
int encrypt_blkcipher(skcipher_request *req) { return crypt_blkcipher(req, true); }
int decrypt_blkcipher(skcipher_request *req) { return crypt_blkcipher(req, false); }

void exit_inner(crypto_tfm *tfm) { crypto_free_tfm(*inner(__crypto_skcipher_cast(tfm))); }

int init_blkcipher(crypto_tfm *tfm) {
  crypto_alg *calg = tfm->alg;
  crypto_skcipher *sk = __crypto_skcipher_cast(tfm);
  // The outer transform already owns the reference from the lookup. The inner one needs a second,
  // because each transform drops one when destroyed. On -EAGAIN, crypto_alloc_tfm looks the name
  // up again.
  if (!crypto_mod_get(calg)) return -EAGAIN;
  crypto_tfm *blk = __crypto_alloc_tfm(calg, CRYPTO_ALG_TYPE_BLKCIPHER, CRYPTO_ALG_TYPE_MASK);
  if (IS_ERR(blk)) {
    // No inner transform exists to drop the extra reference, so give it back here.
    crypto_mod_put(calg);
    return (int)PTR_ERR(blk);
  }
  *inner(sk) = blk;
  // Set only once the inner transform exists, so a failed init never frees a bad pointer. A set
  // exit also makes tfm_init_alg and crypto_destroy_tfm skip the algorithm's own init and exit for
  // the outer transform; those belong to the inner one.
  tfm->exit = exit_inner;
  sk->setkey = setkey_blkcipher;
  sk->encrypt = encrypt_blkcipher;
  sk->decrypt = decrypt_blkcipher;
  sk->ivsize = crypto_blkcipher_ivsize(__crypto_blkcipher_cast(blk));
  // A maximum key size of zero marks a cipher that takes no key.
  sk->has_setkey = calg->u.blkcipher.max_keysize != 0;
  return 0;
}

// Moves flags down and up in the same order as setkey_blkcipher.
int setkey_ablkcipher(crypto_skcipher *tfm, const u8 *key, unsigned int keylen) {
  crypto_ablkcipher *abl = __crypto_ablkcipher_cast(*inner(tfm));
  crypto_ablkcipher_clear_flags(abl, CRYPTO_TFM_REQ_MASK | CRYPTO_TFM_RES_MASK);
  crypto_ablkcipher_set_flags(abl, crypto_tfm_get_flags(&tfm->base) & CRYPTO_TFM_REQ_MASK);
  int err = crypto_ablkcipher_setkey(abl, key, keylen);
  crypto_tfm_clear_flags(&tfm->base, CRYPTO_TFM_RES_MASK);
  crypto_tfm_set_flags(&tfm->base, crypto_ablkcipher_get_flags(abl) & CRYPTO_TFM_RES_MASK);
  return err;
}

// Builds the inner request in the context area of the outer one, so nothing is allocated and it
// lives exactly as long as the caller's request. The caller's completion function and data are
// passed on, so no adapter runs at completion.
ablkcipher_request *fill_subreq(skcipher_request *req) {
  crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
  ablkcipher_request *subreq = (ablkcipher_request *)skcipher_request_ctx(req);
  ablkcipher_request_set_tfm(subreq, __crypto_ablkcipher_cast(*inner(tfm)));
  ablkcipher_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
  ablkcipher_request_set_crypt(subreq, req->src, req->dst, req->cryptlen, req->iv);
  return subreq;
}
int encrypt_ablkcipher(skcipher_request *req) { return crypto_ablkcipher_encrypt(fill_subreq(req)); }
int decrypt_ablkcipher(skcipher_request *req) { return crypto_ablkcipher_decrypt(fill_subreq(req)); }

int init_ablkcipher(crypto_tfm *tfm) {
  crypto_alg *calg = tfm->alg;
  crypto_skcipher *sk = __crypto_skcipher_cast(tfm);
  if (!crypto_mod_get(calg)) return -EAGAIN;
  crypto_tfm *abl = __crypto_alloc_tfm(calg, 0, 0);
  if (IS_ERR(abl)) {
    crypto_mod_put(calg);
    return (int)PTR_ERR(abl);
  }
  *inner(sk) = abl;
  tfm->exit = exit_inner;
  sk->setkey = setkey_ablkcipher;
  sk->encrypt = encrypt_ablkcipher;
  sk->decrypt = decrypt_ablkcipher;
  crypto_ablkcipher *a = __crypto_ablkcipher_cast(abl);
  sk->ivsize = crypto_ablkcipher_ivsize(a);
  // Room for fill_subreq: the inner request header plus what the inner cipher asks for. If that is
  // 40 bytes, the total is 40 more than the header. The synchronous path leaves this at zero.
  sk->reqsize = crypto_ablkcipher_reqsize(a) + (unsigned int)sizeof(ablkcipher_request);
  sk->has_setkey = calg->u.ablkcipher.max_keysize != 0;
  return 0;
}

// The type and mask admit only the three block-cipher kinds.
unsigned int skcipher_extsize(crypto_alg *) { return sizeof(crypto_tfm *); }

// Whatever is not a blkcipher takes the asynchronous path, which relies on the lookup admitting
// block ciphers only.
int skcipher_init_tfm(crypto_tfm *tfm) {
  if (tfm->alg->type_ops == &crypto_blkcipher_type) return init_blkcipher(tfm);
  return init_ablkcipher(tfm);
}

// maskset leaves out the two low type bits, which lets one lookup match several block-cipher
// kinds.
constinit const crypto_type crypto_skcipher_type2 = {
    .ctxsize = nullptr,
    .extsize = skcipher_extsize,
    .init = nullptr,
    .init_tfm = skcipher_init_tfm,
    .show = nullptr,
    .report = nullptr,
    .lookup = nullptr,
    .free = nullptr,
    .type = CRYPTO_ALG_TYPE_BLKCIPHER,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = 0xc,
    .tfmsize = __builtin_offsetof(crypto_skcipher, base),
};

}  // namespace

crypto_skcipher *crypto_alloc_skcipher(const char *alg_name, u32 type, u32 mask) {
  // Failure comes back as an error pointer, not null, so callers must test with IS_ERR.
  void *p = crypto_alloc_tfm(alg_name, &crypto_skcipher_type2, type, mask);
  return (crypto_skcipher *)p;
}
