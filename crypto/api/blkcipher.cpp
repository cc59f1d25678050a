// The synchronous block-cipher kind and its walker. A walk hands the cipher
// chunks it can process with plain pointers: the largest run both lists
// keep within one page (fast path), a run copied through a bounce page when
// either side is misaligned, or one unit gathered into a bounce buffer when
// a block straddles entries or pages (slow path).
#include <veska/bug.h>
#include <veska/crypto_skcipher.h>
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/netlink_attr.h>
#include <veska/preempt.h>
#include <veska/sched.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/string.h>
#include "internal.h"

namespace {

int walk_next(blkcipher_desc *desc, blkcipher_walk *walk);

void walk_free(blkcipher_walk *walk) {
  if (walk->buffer != walk->page) kfree(walk->buffer);
  if (walk->page) free_page((unsigned long)walk->page);
  walk->buffer = nullptr;
  walk->page = nullptr;
}

int next_slow(blkcipher_desc *desc, blkcipher_walk *walk, unsigned int bsize, unsigned int alignmask) {
  unsigned int aligned_bsize = ALIGN(bsize, alignmask + 1);
  if (!walk->buffer) walk->buffer = (u8 *)walk->page;
  if (!walk->buffer) {
    unsigned int n = aligned_bsize * 3 - (alignmask + 1) + crypto_align_excess(alignmask);
    walk->buffer = (u8 *)kmalloc(n, GFP_ATOMIC);
    if (!walk->buffer) return blkcipher_walk_done(desc, walk, -ENOMEM);
  }
  u8 *dst = (u8 *)ALIGN((uintptr_t)walk->buffer, (uintptr_t)alignmask + 1);
  dst = crypto_page_spot(dst, bsize);
  u8 *src = crypto_page_spot(dst + aligned_bsize, bsize);
  walk->dst.addr = dst;
  walk->src.addr = src;
  scatterwalk_copychunks(src, &walk->in, bsize, 0);
  walk->nbytes = bsize;
  walk->flags |= BLKCIPHER_WALK_SLOW;
  return 0;
}

int next_copy(blkcipher_walk *walk) {
  u8 *tmp = (u8 *)walk->page;
  memcpy(tmp, scatterwalk_map(&walk->in), walk->nbytes);
  walk->src.addr = tmp;
  walk->dst.addr = tmp;
  return 0;
}

int next_fast(blkcipher_walk *walk) {
  walk->src.page = scatterwalk_page(&walk->in);
  walk->src.offset = walk->in.offset & ~PAGE_MASK;
  walk->dst.page = scatterwalk_page(&walk->out);
  walk->dst.offset = walk->out.offset & ~PAGE_MASK;
  if (walk->flags & BLKCIPHER_WALK_PHYS) return 0;
  bool diff = walk->src.offset != walk->dst.offset || walk->src.page != walk->dst.page;
  u8 *src = (u8 *)page_address(walk->src.page) + walk->src.offset;
  u8 *dst = (u8 *)page_address(walk->dst.page) + walk->dst.offset;
  walk->src.addr = src;
  walk->dst.addr = src;
  if (diff) {
    walk->flags |= BLKCIPHER_WALK_DIFF;
    walk->dst.addr = dst;
  }
  return 0;
}

// In physical mode bounce memory is reported as page and offset too.
int set_phys_lowmem(blkcipher_walk *walk, int err) {
  if (walk->flags & BLKCIPHER_WALK_PHYS) {
    u8 *src = walk->src.addr, *dst = walk->dst.addr;
    walk->src.page = virt_to_page(src);
    walk->src.offset = (uintptr_t)src & ~PAGE_MASK;
    walk->dst.page = virt_to_page(dst);
    walk->dst.offset = (uintptr_t)dst & ~PAGE_MASK;
  }
  return err;
}

int walk_next(blkcipher_desc *desc, blkcipher_walk *walk) {
  unsigned int n = walk->total;
  if (n < walk->cipher_blocksize) {
    desc->flags |= CRYPTO_TFM_RES_BAD_BLOCK_LEN;
    return blkcipher_walk_done(desc, walk, -EINVAL);
  }
  unsigned int bsize = min(walk->walk_blocksize, n);
  walk->flags &= ~(BLKCIPHER_WALK_SLOW | BLKCIPHER_WALK_COPY | BLKCIPHER_WALK_DIFF);
  if (!scatterwalk_aligned(&walk->in, walk->alignmask) || !scatterwalk_aligned(&walk->out, walk->alignmask)) {
    walk->flags |= BLKCIPHER_WALK_COPY;
    if (!walk->page) {
      walk->page = (void *)__get_free_page(GFP_ATOMIC);
      if (!walk->page) n = 0;  // no bounce page: one unit at a time, slowly
    }
  }
  n = scatterwalk_clamp(&walk->in, n);
  n = scatterwalk_clamp(&walk->out, n);
  if (n < bsize) {
    int err = next_slow(desc, walk, bsize, walk->alignmask);
    if (!(walk->flags & BLKCIPHER_WALK_SLOW)) return err;  // the walk already ended
    return set_phys_lowmem(walk, err);
  }
  walk->nbytes = n;
  if (walk->flags & BLKCIPHER_WALK_COPY) return set_phys_lowmem(walk, next_copy(walk));
  return next_fast(walk);
}

int copy_iv(blkcipher_walk *walk) {
  unsigned int bs = walk->walk_blocksize, am = walk->alignmask;
  unsigned int aligned_bs = ALIGN(bs, am + 1);
  unsigned int size =
      aligned_bs * 2 + walk->ivsize + max(aligned_bs, walk->ivsize) - (am + 1) + crypto_align_excess(am);
  walk->buffer = (u8 *)kmalloc(size, GFP_ATOMIC);
  if (!walk->buffer) return -ENOMEM;
  u8 *iv = (u8 *)ALIGN((uintptr_t)walk->buffer, (uintptr_t)am + 1);
  iv = crypto_page_spot(iv, bs) + aligned_bs;
  iv = crypto_page_spot(iv, bs) + aligned_bs;
  iv = crypto_page_spot(iv, walk->ivsize);
  memcpy(iv, walk->iv, walk->ivsize);
  walk->iv = iv;
  return 0;
}

int walk_first(blkcipher_desc *desc, blkcipher_walk *walk) {
  // A walk that fails before its first chunk has no chunk: callers loop
  // while nbytes is non-zero.
  walk->nbytes = 0;
  if (WARN_ON_ONCE_AT(in_irq(), "crypto/blkcipher", 327)) return -EDEADLK;
  walk->iv = (u8 *)desc->info;
  walk->buffer = nullptr;
  walk->page = nullptr;
  if (!walk->total) return 0;
  if ((uintptr_t)walk->iv & walk->alignmask) {
    int err = copy_iv(walk);
    if (err) return err;
  }
  scatterwalk_start(&walk->in, walk->in.sg);
  scatterwalk_start(&walk->out, walk->out.sg);
  return walk_next(desc, walk);
}

void walk_setup(blkcipher_desc *desc, blkcipher_walk *walk, bool phys, unsigned int blocksize) {
  if (phys)
    walk->flags |= BLKCIPHER_WALK_PHYS;
  else
    walk->flags &= ~BLKCIPHER_WALK_PHYS;
  walk->walk_blocksize = blocksize;
  walk->cipher_blocksize = crypto_blkcipher_blocksize(desc->tfm);
  walk->ivsize = crypto_blkcipher_ivsize(desc->tfm);
  walk->alignmask = crypto_blkcipher_alignmask(desc->tfm);
}

}  // namespace

int blkcipher_walk_done(blkcipher_desc *desc, blkcipher_walk *walk, int err) {
  if (err >= 0) {
    unsigned int n = walk->nbytes - (unsigned int)err;  // processed
    if (walk->flags & BLKCIPHER_WALK_SLOW) {
      if (WARN_ON_AT(err, "crypto/blkcipher", 114)) {
        err = -EINVAL;
        goto finish;
      }
      // The unit's spot again: in physical mode the walk holds its offset.
      u8 *addr = crypto_page_spot((u8 *)ALIGN((uintptr_t)walk->buffer, (uintptr_t)walk->alignmask + 1), n);
      scatterwalk_copychunks(addr, &walk->out, n, 1);
    } else {
      if (walk->flags & BLKCIPHER_WALK_COPY) memcpy(scatterwalk_map(&walk->out), walk->page, n);
      scatterwalk_advance(&walk->in, n);
      scatterwalk_advance(&walk->out, n);
    }
    walk->total -= n;
    int more = walk->total != 0;
    scatterwalk_done(&walk->in, 0, more);
    scatterwalk_done(&walk->out, 1, more);
    if (more) {
      if (desc->flags & CRYPTO_TFM_REQ_MAY_SLEEP) _cond_resched();
      return walk_next(desc, walk);
    }
    err = 0;
  }
finish:
  walk->nbytes = 0;
  if (walk->iv != desc->info) memcpy(desc->info, walk->iv, walk->ivsize);
  walk_free(walk);
  return err;
}

int blkcipher_walk_virt(blkcipher_desc *desc, blkcipher_walk *walk) {
  walk_setup(desc, walk, false, crypto_blkcipher_blocksize(desc->tfm));
  return walk_first(desc, walk);
}

int blkcipher_walk_phys(blkcipher_desc *desc, blkcipher_walk *walk) {
  walk_setup(desc, walk, true, crypto_blkcipher_blocksize(desc->tfm));
  return walk_first(desc, walk);
}

int blkcipher_walk_virt_block(blkcipher_desc *desc, blkcipher_walk *walk, unsigned int blocksize) {
  walk_setup(desc, walk, false, blocksize);
  return walk_first(desc, walk);
}

int blkcipher_aead_walk_virt_block(blkcipher_desc *desc, blkcipher_walk *walk, crypto_tfm *aead,
                                   unsigned int blocksize) {
  walk->flags &= ~BLKCIPHER_WALK_PHYS;
  walk->walk_blocksize = blocksize;
  walk->cipher_blocksize = aead->alg->block_size;
  walk->ivsize = 0;
  walk->alignmask = aead->alg->align_mask;
  return walk_first(desc, walk);
}

// --- the kind -------------------------------------------------------------------

namespace {

int setkey(crypto_tfm *tfm, const u8 *key, unsigned int keylen) {
  blkcipher_alg *cipher = &tfm->alg->u.blkcipher;
  if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) {
    tfm->flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
    return -EINVAL;
  }
  if ((uintptr_t)key & tfm->alg->align_mask)
    return crypto_setkey_bounced(tfm, cipher->setkey, key, keylen, tfm->alg->align_mask);
  return cipher->setkey(tfm, key, keylen);
}

}  // namespace

// The adapters that show a block cipher as an asynchronous one.
int blkcipher_async_setkey(crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen) {
  return setkey(crypto_ablkcipher_tfm(tfm), key, keylen);
}

int blkcipher_async_encrypt(ablkcipher_request *req) {
  crypto_tfm *tfm = req->base.tfm;
  blkcipher_desc desc = {__crypto_blkcipher_cast(tfm), req->info, req->base.flags};
  return tfm->alg->u.blkcipher.encrypt(&desc, req->dst, req->src, req->nbytes);
}

int blkcipher_async_decrypt(ablkcipher_request *req) {
  crypto_tfm *tfm = req->base.tfm;
  blkcipher_desc desc = {__crypto_blkcipher_cast(tfm), req->info, req->base.flags};
  return tfm->alg->u.blkcipher.decrypt(&desc, req->dst, req->src, req->nbytes);
}

namespace {

// Without an IV there is nothing to generate.

unsigned int blkcipher_ctxsize(crypto_alg *alg, u32 type, u32 mask) {
  unsigned int len = alg->context_size;
  if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_MASK && alg->u.blkcipher.ivsize) {
    len = ALIGN(len, alg->align_mask + 1);
    len += alg->u.blkcipher.ivsize;
  }
  return len;
}

int init_sync(crypto_tfm *tfm) {
  blkcipher_tfm *crt = &tfm->ops.blkcipher;
  blkcipher_alg *alg = &tfm->alg->u.blkcipher;
  uintptr_t align = tfm->alg->align_mask + 1;
  crt->setkey = setkey;
  crt->encrypt = alg->encrypt;
  crt->decrypt = alg->decrypt;
  uintptr_t addr = ALIGN((uintptr_t)crypto_tfm_ctx(tfm), align);
  addr += ALIGN(tfm->alg->context_size, align);
  crt->iv = (void *)addr;
  return 0;
}

int init_async(crypto_tfm *tfm) {
  ablkcipher_tfm *crt = &tfm->ops.ablkcipher;
  blkcipher_alg *alg = &tfm->alg->u.blkcipher;
  crt->setkey = blkcipher_async_setkey;
  crt->encrypt = blkcipher_async_encrypt;
  crt->decrypt = blkcipher_async_decrypt;
  // With an IV, generating needs an IV generator on top.
  crt->givencrypt = alg->ivsize ? crypto_no_givcrypt : crypto_null_givencrypt;
  crt->givdecrypt = alg->ivsize ? crypto_no_givcrypt : crypto_null_givdecrypt;
  crt->base = __crypto_ablkcipher_cast(tfm);
  crt->ivsize = alg->ivsize;
  return 0;
}

int blkcipher_init(crypto_tfm *tfm, u32 type, u32 mask) {
  if (tfm->alg->u.blkcipher.ivsize > PAGE_SIZE / 8) return -EINVAL;
  if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_MASK) return init_sync(tfm);
  return init_async(tfm);
}

void blkcipher_show(seq_file *m, crypto_alg *alg) {
  blkcipher_alg *b = &alg->u.blkcipher;
  seq_printf(m, "type         : blkcipher\n");
  seq_printf(m, "blocksize    : %u\n", alg->block_size);
  seq_printf(m, "min keysize  : %u\n", b->min_keysize);
  seq_printf(m, "max keysize  : %u\n", b->max_keysize);
  seq_printf(m, "ivsize       : %u\n", b->ivsize);
  seq_printf(m, "geniv        : %s\n", b->geniv ? b->geniv : "<default>");
}

int blkcipher_report(skbuff *skb, crypto_alg *alg) {
  const blkcipher_alg *b = &alg->u.blkcipher;
  return crypto_report_blkcipher_put(skb, "blkcipher", b->geniv ? b->geniv : "<default>", alg->block_size,
                                     b->min_keysize, b->max_keysize, b->ivsize);
}

}  // namespace

int crypto_report_blkcipher_put(skbuff *skb, const char *type, const char *geniv, u32 blocksize, u32 min_keysize,
                                u32 max_keysize, u32 ivsize) {
  crypto_report_blkcipher r;
  memset(&r, 0, sizeof(r));
  strlcpy(r.type, type, sizeof(r.type));
  strlcpy(r.geniv, geniv, sizeof(r.geniv));
  r.blocksize = blocksize;
  r.min_keysize = min_keysize;
  r.max_keysize = max_keysize;
  r.ivsize = ivsize;
  if (nla_put(skb, CRYPTOCFGA_REPORT_BLKCIPHER, sizeof(r), &r)) return -EMSGSIZE;
  return 0;
}

const crypto_type crypto_blkcipher_type = {
    .ctxsize = blkcipher_ctxsize,
    .extsize = nullptr,
    .init = blkcipher_init,
    .init_tfm = nullptr,
    .show = blkcipher_show,
    .report = blkcipher_report,
    .lookup = nullptr,
    .free = nullptr,
    .type = 0,
    .maskclear = 0,
    .maskset = 0,
    .tfmsize = 0,
};
