// "eseqiv": the IV of a message is its sequence number encrypted under a
// secret salt. The inner cipher encrypts one block more than the message,
// the sequence block placed in front of the data, with the salt as its IV;
// the encrypted sequence block is the generated IV. Nothing is kept per
// message besides the request.
#include <veska/byteorder.h>
#include <veska/crypto_rng.h>
#include <veska/crypto_skcipher.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/spinlock.h>
#include <veska/string.h>
#include "../api/internal.h"

namespace {

struct eseqiv_request_ctx {
  sg_entry src[2];
  sg_entry dst[2];
  alignas(8) u8 tail[];  // the IV spot, then the inner request at reqoff
};
static_assert(sizeof(eseqiv_request_ctx) == 64);

struct eseqiv_ctx {
  spinlock_t lock;
  unsigned int reqoff;
  alignas(8) u8 salt[];
};

u8 *private_spot(crypto_ablkcipher *geniv, eseqiv_request_ctx *reqctx) {
  uintptr_t a = crypto_ablkcipher_alignmask(geniv) + 1;
  return (u8 *)ALIGN((uintptr_t)reqctx->tail, a);
}

void copy_private_iv(skcipher_givcrypt_request *req) {
  crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
  eseqiv_request_ctx *reqctx = (eseqiv_request_ctx *)skcipher_givcrypt_reqctx(req);
  memcpy(req->giv, private_spot(geniv, reqctx), crypto_ablkcipher_ivsize(geniv));
}

void eseqiv_complete(crypto_async_request *base, int err) {
  skcipher_givcrypt_request *req = (skcipher_givcrypt_request *)base->data;
  if (!err) copy_private_iv(req);
  skcipher_givcrypt_complete(req, err);
}

// The address of an entry's data, or none for a page without one.
u8 *entry_address(sg_entry *sg) {
  page *p = sg_page(sg);
  return p ? (u8 *)page_address(p) + sg->offset : nullptr;
}

// head[0] is the IV entry; it absorbs the caller's first entry when that
// one continues it directly.
void chain_iv_entry(sg_entry *head, sg_entry *sg, bool merge) {
  if (merge) {
    head->length += sg->length;
    sg = sg_next(sg);
  }
  if (sg)
    sg_chain(head, 2, sg);
  else
    sg_mark_end(head);
}

int eseqiv_givencrypt(skcipher_givcrypt_request *req) {
  crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
  eseqiv_ctx *ctx = (eseqiv_ctx *)crypto_ablkcipher_ctx(geniv);
  eseqiv_request_ctx *reqctx = (eseqiv_request_ctx *)skcipher_givcrypt_reqctx(req);
  ablkcipher_request *subreq = (ablkcipher_request *)(reqctx->tail + ctx->reqoff);
  unsigned int ivsize = crypto_ablkcipher_ivsize(geniv);
  sg_entry *osrc = req->creq.src, *odst = req->creq.dst;
  u8 *giv = req->giv;
  u8 *vsrc = entry_address(osrc), *vdst = entry_address(odst);
  crypto_completion_t complete = req->creq.base.complete;
  void *data = req->creq.base.data;

  ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));
  // Unless the data follows giv directly, the IV is made in a spot of our
  // own and copied out when the cipher is done.
  if (vsrc != giv + ivsize && vdst != giv + ivsize) {
    giv = private_spot(geniv, reqctx);
    complete = eseqiv_complete;
    data = req;
  }
  ablkcipher_request_set_callback(subreq, req->creq.base.flags, complete, data);

  sg_init_table(reqctx->src, 2);
  sg_set_buf(reqctx->src, giv, ivsize);
  chain_iv_entry(reqctx->src, osrc, vsrc == giv + ivsize);
  sg_entry *dst = reqctx->src;
  if (osrc != odst) {
    sg_init_table(reqctx->dst, 2);
    sg_set_buf(reqctx->dst, giv, ivsize);
    chain_iv_entry(reqctx->dst, odst, vdst == giv + ivsize);
    dst = reqctx->dst;
  }
  ablkcipher_request_set_crypt(subreq, reqctx->src, dst, req->creq.nbytes + ivsize, req->creq.info);

  memcpy(req->creq.info, ctx->salt, ivsize);
  unsigned int len = ivsize;
  if (ivsize > sizeof(u64)) {
    memset(giv, 0, ivsize - sizeof(u64));
    len = sizeof(u64);
  }
  be64 seq = cpu_to_be64(req->seq);
  memcpy(giv + ivsize - len, (const u8 *)&seq + sizeof(u64) - len, len);

  int err = crypto_ablkcipher_encrypt(subreq);
  if (err) return err;
  if (giv != req->giv) copy_private_iv(req);
  return 0;
}

int eseqiv_init(crypto_tfm *tfm) {
  eseqiv_ctx *ctx = (eseqiv_ctx *)crypto_tfm_ctx(tfm);
  spin_lock_init(&ctx->lock);
  unsigned int ivsize = tfm->ops.ablkcipher.ivsize;
  // The IV spot sits in the tail, realigned; the inner request after it
  // starts on the context alignment.
  unsigned int r = (unsigned int)sizeof(eseqiv_request_ctx) + (tfm->alg->align_mask & ~63u) + ivsize;
  r = ALIGN(r, (unsigned int)CRYPTO_MINALIGN);
  ctx->reqoff = r - (unsigned int)sizeof(eseqiv_request_ctx);
  tfm->ops.ablkcipher.reqsize = r + (unsigned int)sizeof(ablkcipher_request);
  if (!crypto_get_default_rng()) {
    tfm->ops.ablkcipher.givencrypt = eseqiv_givencrypt;
    int err = crypto_rng_get_bytes(crypto_default_rng, ctx->salt, ivsize);
    crypto_put_default_rng();
    if (err) return err;
  }
  return skcipher_geniv_init(tfm);
}

crypto_instance *eseqiv_alloc(rtattr **tb);

crypto_template eseqiv_tmpl = {
    .list = {},
    .instances = {},
    .owner = nullptr,
    .alloc = eseqiv_alloc,
    .free = skcipher_geniv_free,
    .create = nullptr,
    .name = "eseqiv",
};

crypto_instance *eseqiv_alloc(rtattr **tb) {
  crypto_instance *inst = skcipher_geniv_alloc(&eseqiv_tmpl, tb, 0, 0);
  if (IS_ERR(inst)) return inst;
  // The sequence block is one cipher block that becomes the IV.
  if (inst->alg.u.ablkcipher.ivsize != inst->alg.block_size) {
    skcipher_geniv_free(inst);
    return (crypto_instance *)ERR_PTR(-EINVAL);
  }
  inst->alg.init = eseqiv_init;
  inst->alg.exit = skcipher_geniv_exit;
  inst->alg.context_size = sizeof(eseqiv_ctx) + inst->alg.u.ablkcipher.ivsize;
  return inst;
}

}  // namespace

int eseqiv_module_init() { return crypto_register_template(&eseqiv_tmpl); }
