// "chainiv": each message's IV is the chaining value the previous message
// left behind, starting from random bytes. The synchronous form serialises
// a transform's users with bottom halves off; the asynchronous form lets
// one request run at a time (the in-use bit) and queues the others, which
// the "crypto" workqueue finishes one per run.
#include <veska/bitops.h>
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/crypto_rng.h>
#include <veska/crypto_skcipher.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/spinlock.h>
#include <veska/string.h>
#include <veska/workqueue.h>
#include "../api/internal.h"

namespace {

// Generates IVs by chaining, in a synchronous and an asynchronous variant that share the request
// setup and the seeding of the first IV. Each copies the chaining value to the caller and to the
// inner request, encrypts, and stores what the cipher left in the info buffer as the next value.
// In the asynchronous variant the in-use bit is the ownership token: its holder alone touches the
// IV, and gives the bit up or passes it to the worker when done.
constexpr unsigned int CHAINIV_MAX_QLEN = 100;
constexpr unsigned long CHAINIV_STATE_INUSE = 0;

// The lock is held from copying iv out until the new value is written back, so two messages cannot
// start from the same chaining step.
struct chainiv_ctx {
  spinlock_t lock;
  alignas(8) u8 iv[];
};

// err belongs to the holder of the in-use bit, as iv does; the spinlock covers just the queue
// operations. The array at the end gets its room from the context size set at allocation.
struct async_chainiv_ctx {
  unsigned long state;
  spinlock_t lock;
  int err;
  crypto_queue queue;  // guarded by lock with bottom halves off
  work_item postponed;
  alignas(8) u8 iv[];
};

// The inner request lives in the outer request's own context, for which chainiv_init_common
// reserves the size. It carries the caller's completion and data pointer, and works on the
// caller's info buffer, which is therefore overwritten.
ablkcipher_request *setup_subreq(skcipher_givcrypt_request *req, u32 flags) {
  crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
  ablkcipher_request *subreq = (ablkcipher_request *)skcipher_givcrypt_reqctx(req);
  ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));
  ablkcipher_request_set_callback(subreq, flags, req->creq.base.complete, req->creq.base.data);
  ablkcipher_request_set_crypt(subreq, req->creq.src, req->creq.dst, req->creq.nbytes, req->creq.info);
  return subreq;
}

int chainiv_givencrypt(skcipher_givcrypt_request *req) {
  crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
  chainiv_ctx *ctx = (chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
  // The chaining value is shared: the inner cipher must not sleep under it.
  ablkcipher_request *subreq = setup_subreq(req, req->creq.base.flags & ~CRYPTO_TFM_REQ_MAY_SLEEP);
  unsigned int ivsize = crypto_ablkcipher_ivsize(geniv);
  bh_guard g;
  spin_lock_guard l(&ctx->lock);
  memcpy(req->giv, ctx->iv, ivsize);
  memcpy(subreq->info, ctx->iv, ivsize);
  int err = crypto_ablkcipher_encrypt(subreq);
  // On an error the chaining value stays as it was, and the next message starts from it again.
  if (!err) memcpy(ctx->iv, subreq->info, ivsize);
  return err;
}

// Without a default generator there is no random IV to start from: the
// transform works but cannot generate.
int chainiv_init_common(crypto_tfm *tfm, u8 *iv, int (*givencrypt)(skcipher_givcrypt_request *)) {
  tfm->ops.ablkcipher.reqsize = sizeof(ablkcipher_request);
  if (!crypto_get_default_rng()) {
    tfm->ops.ablkcipher.givencrypt = givencrypt;
    int err = crypto_rng_get_bytes(crypto_default_rng, iv, tfm->ops.ablkcipher.ivsize);
    crypto_put_default_rng();
    if (err) return err;
  }
  return skcipher_geniv_init(tfm);
}

int chainiv_init(crypto_tfm *tfm) {
  chainiv_ctx *ctx = (chainiv_ctx *)crypto_tfm_ctx(tfm);
  spin_lock_init(&ctx->lock);
  return chainiv_init_common(tfm, ctx->iv, chainiv_givencrypt);
}

// Called by the holder of the in-use bit. With an empty queue the bit is released; otherwise it
// stays set and ownership passes to the worker.
int async_schedule_work(async_chainiv_ctx *ctx) {
  // Read before the bit is cleared: from then on another request may own the context and overwrite
  // err.
  int err = ctx->err;
  if (!ctx->queue.qlen) {
    clear_bit(CHAINIV_STATE_INUSE, &ctx->state);
    // A request may have been queued after the length was read.
    if (!ctx->queue.qlen || test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state)) return err;
  }
  bool queued = queue_work(kcrypto_wq, &ctx->postponed);
  // Only the bit's holder queues the work, so it cannot be pending already.
  BUG_ON(!queued);
  return err;
}

int async_postpone(skcipher_givcrypt_request *req) {
  async_chainiv_ctx *ctx = (async_chainiv_ctx *)crypto_ablkcipher_ctx(skcipher_givcrypt_reqtfm(req));
  int err;
  {
    bh_guard g;
    spin_lock_guard l(&ctx->lock);
    err = crypto_enqueue_request(&ctx->queue, &req->creq.base);
  }
  // If the bit is taken, its holder will find the request in the queue. Otherwise this caller
  // becomes the holder and starts the worker, and the enqueue result travels through ctx->err to
  // the return value.
  if (test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state)) return err;
  ctx->err = err;
  return async_schedule_work(ctx);
}

int async_givencrypt_tail(skcipher_givcrypt_request *req) {
  crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
  async_chainiv_ctx *ctx = (async_chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
  ablkcipher_request *subreq = (ablkcipher_request *)skcipher_givcrypt_reqctx(req);
  unsigned int ivsize = crypto_ablkcipher_ivsize(geniv);
  memcpy(req->giv, ctx->iv, ivsize);
  memcpy(subreq->info, ctx->iv, ivsize);
  ctx->err = crypto_ablkcipher_encrypt(subreq);
  if (!ctx->err) memcpy(ctx->iv, subreq->info, ivsize);
  return async_schedule_work(ctx);
}

int async_chainiv_givencrypt(skcipher_givcrypt_request *req) {
  async_chainiv_ctx *ctx = (async_chainiv_ctx *)crypto_ablkcipher_ctx(skcipher_givcrypt_reqtfm(req));
  // Done before any queueing, so that the worker finds the inner request ready and has only a flag
  // to change.
  setup_subreq(req, req->creq.base.flags);
  if (test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state)) return async_postpone(req);
  if (ctx->queue.qlen) {
    // Others are waiting: keep their order.
    clear_bit(CHAINIV_STATE_INUSE, &ctx->state);
    return async_postpone(req);
  }
  return async_givencrypt_tail(req);
}

void async_do_postponed(work_item *work) {
  async_chainiv_ctx *ctx = container_of(work, async_chainiv_ctx, postponed);
  crypto_async_request *base;
  {
    bh_guard g;
    spin_lock_guard l(&ctx->lock);
    base = crypto_dequeue_request(&ctx->queue);
  }
  if (!base) {
    // Nothing to run: this gives the in-use bit back, unless a request has arrived meanwhile, in
    // which case the work is queued again.
    async_schedule_work(ctx);
    return;
  }
  skcipher_givcrypt_request *req = skcipher_givcrypt_cast(base);
  ablkcipher_request *subreq = (ablkcipher_request *)skcipher_givcrypt_reqctx(req);
  subreq->base.flags |= CRYPTO_TFM_REQ_MAY_SLEEP;  // the worker may sleep
  int err = async_givencrypt_tail(req);
  // The completion callback runs with bottom halves off, although this is process context.
  bh_guard g;
  skcipher_givcrypt_complete(req, err);
}

int async_chainiv_init(crypto_tfm *tfm) {
  async_chainiv_ctx *ctx = (async_chainiv_ctx *)crypto_tfm_ctx(tfm);
  spin_lock_init(&ctx->lock);
  crypto_init_queue(&ctx->queue, CHAINIV_MAX_QLEN);
  INIT_WORK(&ctx->postponed, async_do_postponed);
  return chainiv_init_common(tfm, ctx->iv, async_chainiv_givencrypt);
}

void async_chainiv_exit(crypto_tfm *tfm) {
  async_chainiv_ctx *ctx = (async_chainiv_ctx *)crypto_tfm_ctx(tfm);
  // Users drain their requests before freeing the transform.
  BUG_ON(test_bit(CHAINIV_STATE_INUSE, &ctx->state) || ctx->queue.qlen);
  skcipher_geniv_exit(tfm);
}

crypto_instance *chainiv_alloc(rtattr **tb);

crypto_template chainiv_tmpl = {
    .list = {},
    .instances = {},
    .owner = nullptr,
    .alloc = chainiv_alloc,
    .free = skcipher_geniv_free,
    .create = nullptr,
    .name = "chainiv",
};

crypto_instance *chainiv_alloc(rtattr **tb) {
  crypto_attr_type *algt = crypto_get_attr_type(tb);
  if (IS_ERR(algt)) return (crypto_instance *)algt;
  crypto_instance *inst = skcipher_geniv_alloc(&chainiv_tmpl, tb, 0, 0);
  if (IS_ERR(inst)) return inst;
  inst->alg.init = chainiv_init;
  inst->alg.exit = skcipher_geniv_exit;
  inst->alg.context_size = sizeof(chainiv_ctx);
  // True only if the caller's mask covers the async bit and its type has it clear. Type 0 with the
  // bit in the mask demands a synchronous transform; with mask 0 there is no demand, and the
  // asynchronous variant is chosen.
  bool requires_sync = (algt->type ^ CRYPTO_ALG_ASYNC) & algt->mask & CRYPTO_ALG_ASYNC;
  if (!requires_sync) {
    inst->alg.flags |= CRYPTO_ALG_ASYNC;
    inst->alg.init = async_chainiv_init;
    inst->alg.exit = async_chainiv_exit;
    inst->alg.context_size = sizeof(async_chainiv_ctx);
  }
  // Makes room for the trailing iv array. It comes after the choice above because both variants
  // assign the size afresh: a 16-byte IV adds 16 to whichever struct was picked.
  inst->alg.context_size += inst->alg.u.ablkcipher.ivsize;
  return inst;
}

}  // namespace

int chainiv_module_init() { return crypto_register_template(&chainiv_tmpl); }
