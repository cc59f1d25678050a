// The asynchronous block-cipher kind and the IV-generating kind, the
// asynchronous walker, lookups that build a default IV generator on the
// fly, and the common part of IV-generator templates.
#include <veska/bug.h>
#include <veska/crypto_skcipher.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/preempt.h>
#include <veska/sched.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include "internal.h"

// --- the asynchronous walk --------------------------------------------------------

namespace {

// A slow-path unit waiting to be written to its destination.
struct ablkcipher_buffer {
  list_head entry;
  // Copy of the output walk as it stood when the unit was queued. The walk itself moves on, so the
  // later write needs its own position.
  scatter_walk dst;
  unsigned int len;
  // Points into the same allocation as this record, past the header, so freeing the record frees
  // the bytes too.
  u8 *data;
};

// Moves the destination walk over a unit that is written later.
void done_slow(ablkcipher_walk *walk, unsigned int n) {
  // The unit may span several destination pieces. With n = 16 and 10 bytes left in the current
  // piece, the first pass advances 10 and steps to the next piece, the second advances 6 and
  // leaves. The closing scatterwalk_done for the last piece is made by ablkcipher_walk_done.
  for (;;) {
    unsigned int len = scatterwalk_clamp(&walk->out, n);
    scatterwalk_advance(&walk->out, len);
    n -= len;
    if (!n) break;
    scatterwalk_done(&walk->out, 0, 1);
  }
}

// Gathers one unit into a bounce buffer and hands out the same address as source and destination,
// so the cipher works in place. The result reaches the real destination only when
// __ablkcipher_walk_complete runs.
int next_slow(ablkcipher_request *req, ablkcipher_walk *walk, unsigned int bsize, unsigned int alignmask,
              u8 **src_p, u8 **dst_p) {
  unsigned int aligned_bsize = ALIGN(bsize, alignmask + 1);
  unsigned int n = ALIGN((unsigned int)sizeof(ablkcipher_buffer), alignmask + 1);
  // Room for the aligned header, the data block, the padding up to the alignment and the spot
  // crypto_page_spot picks. With bsize 16 and alignmask 15 this adds 48 - 16 = 32 bytes plus the
  // alignment excess.
  n += aligned_bsize * 3 - (alignmask + 1) + crypto_align_excess(alignmask);
  ablkcipher_buffer *p = (ablkcipher_buffer *)kmalloc(n, GFP_ATOMIC);
  // Leaving through ablkcipher_walk_done releases the IV copy and clears nbytes, so the caller's
  // loop ends with the error.
  if (!p) return ablkcipher_walk_done(req, walk, -ENOMEM);
  u8 *base = (u8 *)(p + 1);
  u8 *dst = crypto_page_spot((u8 *)ALIGN((uintptr_t)base, (uintptr_t)alignmask + 1), bsize);
  p->len = bsize;
  p->data = dst;
  // The copy moves walk->in past the unit right here, which is why ablkcipher_walk_done steps only
  // walk->out for a slow unit.
  scatterwalk_copychunks(dst, &walk->in, bsize, 0);
  // Has to be saved before done_slow advances walk->out over this unit.
  p->dst = walk->out;
  list_add_tail(&p->entry, &walk->buffers);
  walk->nbytes = bsize;
  walk->flags |= ABLKCIPHER_WALK_SLOW;
  *src_p = dst;
  *dst_p = dst;
  return 0;
}

int next_fast(ablkcipher_walk *walk) {
  // Nothing is mapped on this path: the caller gets a page and an offset within it for each side,
  // and the data stays where it is.
  walk->src.page = scatterwalk_page(&walk->in);
  walk->src.offset = walk->in.offset & ~PAGE_MASK;
  walk->dst.page = scatterwalk_page(&walk->out);
  walk->dst.offset = walk->out.offset & ~PAGE_MASK;
  return 0;
}

int walk_next(ablkcipher_request *req, ablkcipher_walk *walk) {
  crypto_tfm *tfm = req->base.tfm;
  unsigned int alignmask = tfm->alg->align_mask;
  unsigned int n = walk->total;
  // Also catches a tail the cipher could not use. With 20 bytes and a block of 16, the cipher
  // reports 4 left over, ablkcipher_walk_done sets total to 4 and comes back here, and 4 < 16 ends
  // the walk with -EINVAL.
  if (n < tfm->alg->block_size) {
    req->base.flags |= CRYPTO_TFM_RES_BAD_BLOCK_LEN;
    return ablkcipher_walk_done(req, walk, -EINVAL);
  }
  // The flag describes the current chunk only. Left over from an earlier unit, it would make
  // ablkcipher_walk_done treat a fast chunk as a bounced one and not advance walk->in.
  walk->flags &= ~ABLKCIPHER_WALK_SLOW;
  unsigned int bsize = min(walk->blocksize, n);
  n = scatterwalk_clamp(&walk->in, n);
  n = scatterwalk_clamp(&walk->out, n);
  // The slow path serves a block split across pieces as well as misaligned data. With a block of
  // 16 and only 10 contiguous bytes in the source, n is 10 and one block is bounced; the walk then
  // tries the fast path again.
  if (n < bsize || !scatterwalk_aligned(&walk->in, alignmask) ||
      !scatterwalk_aligned(&walk->out, alignmask)) {
    u8 *src, *dst;
    int err = next_slow(req, walk, bsize, alignmask, &src, &dst);
    // If the allocation failed, err is negative and src and dst were never set, so they must not
    // be read.
    if (err >= 0 && (walk->flags & ABLKCIPHER_WALK_SLOW)) {
      walk->src.page = virt_to_page(src);
      walk->dst.page = virt_to_page(dst);
      walk->src.offset = (unsigned int)((uintptr_t)src & ~PAGE_MASK);
      walk->dst.offset = (unsigned int)((uintptr_t)dst & ~PAGE_MASK);
    }
    return err;
  }
  walk->nbytes = n;
  return next_fast(walk);
}

// Replaces a misaligned caller IV by an aligned copy. From then on walk->iv differs from
// req->info, and ablkcipher_walk_done uses that difference to know it must copy the IV back.
int copy_iv(ablkcipher_walk *walk, crypto_tfm *tfm, unsigned int alignmask) {
  unsigned int bs = walk->blocksize, ivsize = tfm->ops.ablkcipher.ivsize;
  unsigned int aligned_bs = ALIGN(bs, alignmask + 1);
  // Two block slots, the IV, and slack for alignment and for the spots chosen below. A block and
  // an IV of 16 with alignmask 15 give 32 + 16 + 16 - 16 = 48 bytes plus the alignment excess.
  unsigned int size =
      aligned_bs * 2 + ivsize + max(aligned_bs, ivsize) - (alignmask + 1) + crypto_align_excess(alignmask);
  walk->iv_buffer = (u8 *)kmalloc(size, GFP_ATOMIC);
  if (!walk->iv_buffer) return -ENOMEM;
  u8 *iv = (u8 *)ALIGN((uintptr_t)walk->iv_buffer, (uintptr_t)alignmask + 1);
  // Each of these two steps passes over one aligned block slot, so the IV ends up behind both. The
  // steps must stay in line with the size computed above.
  iv = crypto_page_spot(iv, bs) + aligned_bs;
  iv = crypto_page_spot(iv, bs) + aligned_bs;
  iv = crypto_page_spot(iv, ivsize);
  memcpy(iv, walk->iv, ivsize);
  walk->iv = iv;
  return 0;
}

}  // namespace

// Starts a walk and sets up its first chunk. The caller must already have set total, both
// scatterlist pointers and the buffers list, because nothing here initialises them and next_slow
// appends to that list.
int ablkcipher_walk_phys(ablkcipher_request *req, ablkcipher_walk *walk) {
  crypto_tfm *tfm = req->base.tfm;
  unsigned int alignmask = tfm->alg->align_mask;
  walk->blocksize = tfm->alg->block_size;
  // No chunk until the first is set up: callers loop while nbytes is set.
  walk->nbytes = 0;
  // A walk may not be started from hard interrupt context. The refusal comes after nbytes is
  // cleared, so a loop on nbytes does not run.
  if (WARN_ON_ONCE_AT(in_irq(), "crypto/ablkcipher", 277)) return -EDEADLK;
  walk->iv = (u8 *)req->info;
  // Cleared before any step that can reach ablkcipher_walk_done, which frees this pointer without
  // a check of its own.
  walk->iv_buffer = nullptr;
  // An empty request is a success with no chunk: nbytes is 0 and there is nothing to release.
  if (!walk->total) return 0;
  if ((uintptr_t)walk->iv & alignmask) {
    int err = copy_iv(walk, tfm, alignmask);
    if (err) return err;
  }
  scatterwalk_start(&walk->in, walk->in.sg);
  scatterwalk_start(&walk->out, walk->out.sg);
  return walk_next(req, walk);
}

// Ends the current chunk and sets up the next. A negative err aborts the walk; otherwise err is
// the number of bytes of the chunk the cipher left unprocessed, so nbytes 64 with err 16 counts 48
// bytes as done.
int ablkcipher_walk_done(ablkcipher_request *req, ablkcipher_walk *walk, int err) {
  crypto_tfm *tfm = req->base.tfm;
  if (err >= 0) {
    unsigned int n = walk->nbytes - (unsigned int)err;
    if (!(walk->flags & ABLKCIPHER_WALK_SLOW)) {
      scatterwalk_advance(&walk->in, n);
      scatterwalk_advance(&walk->out, n);
    } else if (WARN_ON_AT(err, "crypto/ablkcipher", 119)) {
      // A slow unit was queued with its full length, so it cannot be taken in part; any leftover
      // ends the walk.
      err = -EINVAL;
      goto finish;
    } else {
      done_slow(walk, n);
    }
    unsigned int left = walk->total - n;
    scatterwalk_done(&walk->in, 0, left != 0);
    scatterwalk_done(&walk->out, 1, left != 0);
    walk->total = left;
    if (left) {
      // Yields between chunks only if the request allows sleeping, since the walk may also run in
      // atomic context.
      if (req->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP) _cond_resched();
      return walk_next(req, walk);
    }
    err = 0;
  }
finish:
  // Normal end and failure both come through here. Zero nbytes stops the caller's loop, and a
  // copied IV goes back to the request in either case.
  walk->nbytes = 0;
  if (walk->iv != req->info) memcpy(req->info, walk->iv, tfm->ops.ablkcipher.ivsize);
  kfree(walk->iv_buffer);
  // Resetting both pointers makes a further call harmless here: nothing is freed twice and no IV
  // is copied from released memory.
  walk->iv_buffer = nullptr;
  walk->iv = (u8 *)req->info;
  return err;
}

// Writes the bounced units to their destinations, in the order they were queued, and frees them.
// Call it once the cipher has finished with the buffers; ablkcipher_walk_done neither writes nor
// frees these units, even when it fails.
void __ablkcipher_walk_complete(ablkcipher_walk *walk) {
  ablkcipher_buffer *p, *tmp;
  list_for_each_entry_safe(p, tmp, &walk->buffers, entry) {
    scatterwalk_copychunks(p->data, &p->dst, p->len, 1);
    scatterwalk_done(&p->dst, 1, 0);
    list_del(&p->entry);
    kfree(p);
  }
}

// --- the two kinds ----------------------------------------------------------------

int crypto_null_givencrypt(skcipher_givcrypt_request *req) { return crypto_ablkcipher_encrypt(&req->creq); }
int crypto_null_givdecrypt(skcipher_givcrypt_request *req) { return crypto_ablkcipher_decrypt(&req->creq); }
// Stands in where a cipher has an IV but no generator, so the operation pointers are never null
// and callers get -ENOSYS.
int crypto_no_givcrypt(skcipher_givcrypt_request *) { return -ENOSYS; }

namespace {

int setkey(crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen) {
  ablkcipher_alg *cipher = &tfm->base.alg->u.ablkcipher;
  // Both limits are inclusive. The flag tells the caller that the key length, and not the key
  // itself, was the reason for -EINVAL.
  if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) {
    crypto_ablkcipher_set_flags(tfm, CRYPTO_TFM_RES_BAD_KEY_LEN);
    return -EINVAL;
  }
  // The cipher may rely on its declared alignment, so a key at an odd address takes the bounce
  // helper instead of the direct call.
  if ((uintptr_t)key & tfm->base.alg->align_mask)
    return crypto_setkey_bounced(tfm, cipher->setkey, key, keylen, tfm->base.alg->align_mask);
  return cipher->setkey(tfm, key, keylen);
}

unsigned int ablkcipher_ctxsize(crypto_alg *alg, u32, u32) { return alg->context_size; }

int ablkcipher_init(crypto_tfm *tfm, u32, u32) {
  ablkcipher_alg *alg = &tfm->alg->u.ablkcipher;
  ablkcipher_tfm *crt = &tfm->ops.ablkcipher;
  // Keeps the IV to an eighth of a page, 512 bytes with 4096-byte pages.
  if (alg->ivsize > PAGE_SIZE / 8) return -EINVAL;
  crt->setkey = setkey;
  crt->encrypt = alg->encrypt;
  crt->decrypt = alg->decrypt;
  // Without an IV there is nothing to generate, so the generating calls become plain encryption
  // and decryption of the inner request.
  if (!alg->ivsize) {
    crt->givencrypt = crypto_null_givencrypt;
    crt->givdecrypt = crypto_null_givdecrypt;
  } else {
    crt->givencrypt = alg->givencrypt ? alg->givencrypt : crypto_no_givcrypt;
    crt->givdecrypt = alg->givdecrypt ? alg->givdecrypt : crypto_no_givcrypt;
  }
  // A plain cipher is its own base. For a generator, skcipher_geniv_init points this at the inner
  // cipher instead.
  crt->base = __crypto_ablkcipher_cast(tfm);
  crt->ivsize = alg->ivsize;
  return 0;
}

// A generator's own set-key passes the key to its inner cipher, which
// checks it.
int givcipher_init(crypto_tfm *tfm, u32, u32) {
  ablkcipher_alg *alg = &tfm->alg->u.ablkcipher;
  ablkcipher_tfm *crt = &tfm->ops.ablkcipher;
  if (alg->ivsize > PAGE_SIZE / 8) return -EINVAL;
  crt->setkey = (tfm->alg->flags & CRYPTO_ALG_GENIV) ? alg->setkey : setkey;
  crt->encrypt = alg->encrypt;
  crt->decrypt = alg->decrypt;
  // There is no branch for a zero IV size as in ablkcipher_init; skcipher_geniv_alloc turns such
  // ciphers away before a generator exists.
  crt->givencrypt = alg->givencrypt ? alg->givencrypt : crypto_no_givcrypt;
  crt->givdecrypt = alg->givdecrypt ? alg->givdecrypt : crypto_no_givcrypt;
  crt->base = __crypto_ablkcipher_cast(tfm);
  crt->ivsize = alg->ivsize;
  return 0;
}

void show_common(seq_file *m, crypto_alg *alg, const char *none) {
  ablkcipher_alg *a = &alg->u.ablkcipher;
  seq_printf(m, "async        : %s\n", (alg->flags & CRYPTO_ALG_ASYNC) ? "yes" : "no");
  seq_printf(m, "blocksize    : %u\n", alg->block_size);
  seq_printf(m, "min keysize  : %u\n", a->min_keysize);
  seq_printf(m, "max keysize  : %u\n", a->max_keysize);
  seq_printf(m, "ivsize       : %u\n", a->ivsize);
  seq_printf(m, "geniv        : %s\n", a->geniv ? a->geniv : none);
}

void ablkcipher_show(seq_file *m, crypto_alg *alg) {
  seq_printf(m, "type         : ablkcipher\n");
  show_common(m, alg, "<default>");
}

void givcipher_show(seq_file *m, crypto_alg *alg) {
  seq_printf(m, "type         : givcipher\n");
  show_common(m, alg, "<built-in>");
}

int report_common(skbuff *skb, crypto_alg *alg, const char *type, const char *none) {
  const ablkcipher_alg *a = &alg->u.ablkcipher;
  return crypto_report_blkcipher_put(skb, type, a->geniv ? a->geniv : none, alg->block_size, a->min_keysize,
                                     a->max_keysize, a->ivsize);
}

int ablkcipher_report(skbuff *skb, crypto_alg *alg) { return report_common(skb, alg, "ablkcipher", "<default>"); }
int givcipher_report(skbuff *skb, crypto_alg *alg) { return report_common(skb, alg, "givcipher", "<built-in>"); }

}  // namespace

const crypto_type crypto_ablkcipher_type = {
    .ctxsize = ablkcipher_ctxsize,
    .extsize = nullptr,
    .init = ablkcipher_init,
    .init_tfm = nullptr,
    .show = ablkcipher_show,
    .report = ablkcipher_report,
    .lookup = nullptr,
    .free = nullptr,
    .type = 0,
    .maskclear = 0,
    .maskset = 0,
    .tfmsize = 0,
};

// Same as crypto_ablkcipher_type except for init, show and report. The address also matters: it
// marks an algorithm's kind, as is_blkcipher shows for the synchronous one.
const crypto_type crypto_givcipher_type = {
    .ctxsize = ablkcipher_ctxsize,
    .extsize = nullptr,
    .init = givcipher_init,
    .init_tfm = nullptr,
    .show = givcipher_show,
    .report = givcipher_report,
    .lookup = nullptr,
    .free = nullptr,
    .type = 0,
    .maskclear = 0,
    .maskset = 0,
    .tfmsize = 0,
};

// --- default IV generators --------------------------------------------------------

namespace {

// Binary 1100: types that differ only in the low two bits match under this mask, which lets one
// lookup accept several related cipher kinds.
constexpr u32 CRYPTO_ALG_TYPE_BLKCIPHER_MASK = 0xc;

// Callers cannot choose the type bits or the generator bit: both are stripped and the block-cipher
// type is put in. skcipher_mask does the same for the mask, and the two must be used together.
u32 skcipher_type(u32 type) {
  return (type & ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV)) | CRYPTO_ALG_TYPE_BLKCIPHER;
}
u32 skcipher_mask(u32 mask) {
  return (mask & ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV)) | CRYPTO_ALG_TYPE_BLKCIPHER_MASK;
}

// Decides which member of the union u is valid. Reading ivsize or geniv through the other member
// would give unrelated data.
bool is_blkcipher(const crypto_alg *alg) { return alg->type_ops == &crypto_blkcipher_type; }

unsigned int alg_ivsize(const crypto_alg *alg) {
  return is_blkcipher(alg) ? alg->u.blkcipher.ivsize : alg->u.ablkcipher.ivsize;
}

// Builds the default generator over alg and drops alg's reference. Success
// answers -EAGAIN: the caller looks again and finds the new instance.
int build_default_geniv(crypto_alg *alg, u32 type, u32 mask) {
  int err;
  // The lookup asks for exactly the IV-generating type under the driver name. A larval in return
  // means the generator is still to be built and this call builds it; anything else is an existing
  // generator, and -EAGAIN sends the caller to find it.
  crypto_alg *larval =
      crypto_larval_lookup(alg->driver_name, (type & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_GIVCIPHER,
                           mask | CRYPTO_ALG_TYPE_MASK);
  if (IS_ERR(larval)) {
    err = (int)PTR_ERR(larval);
    crypto_mod_put(alg);
    return err;
  }
  err = -EAGAIN;
  if (crypto_is_larval(larval)) {
    struct {
      rtattr attr;
      crypto_attr_type data;
    } ptype;
    struct {
      rtattr attr;
      crypto_attr_alg data;
    } palg;
    // Each attribute is a 4-byte header with its payload directly behind, 4 + 8 and 4 + 64. The
    // readers find the payload by offset, so padding must not creep in.
    static_assert(sizeof ptype == 12 && sizeof palg == 68);
    // The generator bit in the mask tells the template it makes a default.
    ptype.attr = {sizeof ptype, CRYPTOA_TYPE};
    ptype.data = {type | CRYPTO_ALG_GENIV, mask | CRYPTO_ALG_GENIV};
    palg.attr = {sizeof palg, CRYPTOA_ALG};
    // The driver name pins the generator to this implementation; the generic name could resolve to
    // another one.
    memcpy(palg.data.name, alg->driver_name, CRYPTO_MAX_ALG_NAME);
    rtattr *tb[3] = {&ptype.attr, &palg.attr, nullptr};
    crypto_template *tmpl = crypto_lookup_template(crypto_default_geniv(alg));
    if (!tmpl) {
      err = -ENOENT;
    } else {
      // A template with create registers its instance itself. With alloc only, registration
      // happens here, and the instance is freed here if that fails.
      if (tmpl->create) {
        err = tmpl->create(tmpl, tb);
      } else {
        crypto_instance *inst = tmpl->alloc(tb);
        err = IS_ERR(inst) ? (int)PTR_ERR(inst) : crypto_register_instance(tmpl, inst);
        if (!IS_ERR(inst) && err) tmpl->free(inst);
      }
      if (!err) err = -EAGAIN;
      crypto_tmpl_put(tmpl);
    }
    crypto_larval_kill(larval);
  }
  crypto_mod_put(larval);
  crypto_mod_put(alg);
  return err;
}

}  // namespace

const char *crypto_default_geniv(const crypto_alg *alg) {
  const char *own = is_blkcipher(alg) ? alg->u.blkcipher.geniv : alg->u.ablkcipher.geniv;
  if (own) return own;
  // A 16-byte IV on a 16-byte block gives eseqiv, while an 8-byte IV on a 1-byte block gives
  // chainiv. A name set by the cipher itself wins over this rule.
  return alg_ivsize(alg) == alg->block_size ? "eseqiv" : "chainiv";
}

crypto_alg *crypto_lookup_skcipher(const char *name, u32 type, u32 mask) {
  crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
  if (IS_ERR(alg)) return alg;
  if ((alg->flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_GIVCIPHER || !alg_ivsize(alg)) return alg;
  // A caller that excludes IV generators (a generator's own spawn) wants
  // the cipher itself; building a generator here would wait on the larval
  // of the one being built.
  if (mask & ~type & CRYPTO_ALG_GENIV) return alg;
  crypto_mod_put(alg);
  // Untested ciphers too: a generator's own test covers its inner cipher.
  alg = crypto_alg_mod_lookup(name, type | CRYPTO_ALG_TESTED, mask & ~CRYPTO_ALG_TESTED);
  if (IS_ERR(alg)) return alg;
  if ((alg->flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_GIVCIPHER) {
    // The bit in type ^ ~mask is set when type and mask agree on it. A caller that says nothing
    // (0, 0) or demands tested (1, 1) is refused an untested generator; one that passes type 1
    // with mask 0 gets it.
    if (~alg->flags & (type ^ ~mask) & CRYPTO_ALG_TESTED) {
      crypto_mod_put(alg);
      alg = (crypto_alg *)ERR_PTR(-ENOENT);
    }
    return alg;
  }
  if (!alg_ivsize(alg)) return alg;
  return (crypto_alg *)ERR_PTR(build_default_geniv(alg, type, mask));
}

namespace {

int grab(crypto_spawn *spawn, const char *name, u32 type, u32 mask) {
  crypto_alg *alg = crypto_lookup_skcipher(name, type, mask);
  if (IS_ERR(alg)) return (int)PTR_ERR(alg);
  int err = crypto_init_spawn(spawn, alg, spawn->inst, mask);
  // The lookup reference can go at once: the spawn is linked into the algorithm's user list, and
  // crypto_remove_spawns clears its pointer if the algorithm is replaced.
  crypto_mod_put(alg);
  return err;
}

}  // namespace

// Set spawn->inst before the call, because grab passes it on as the owner.
int crypto_grab_skcipher(crypto_spawn *spawn, const char *name, u32 type, u32 mask) {
  return grab(spawn, name, skcipher_type(type), skcipher_mask(mask));
}

crypto_ablkcipher *crypto_alloc_ablkcipher(const char *alg_name, u32 type, u32 mask) {
  type = skcipher_type(type);
  mask = skcipher_mask(mask);
  int err;
  for (;;) {
    crypto_alg *alg = crypto_lookup_skcipher(alg_name, type, mask);
    if (IS_ERR(alg)) {
      err = (int)PTR_ERR(alg);
    } else {
      crypto_tfm *tfm = __crypto_alloc_tfm(alg, type, mask);
      // On success the algorithm's reference stays with the new transform, so it is dropped only
      // on the failure path below.
      if (!IS_ERR(tfm)) return __crypto_ablkcipher_cast(tfm);
      crypto_mod_put(alg);
      err = (int)PTR_ERR(tfm);
    }
    // Building a default generator also ends in -EAGAIN, so a second round is the normal way to
    // reach a new one. The signal check lets a killed task out of the loop.
    if (err != -EAGAIN) break;
    if (fatal_signal_pending(current)) {
      err = -EINTR;
      break;
    }
  }
  return (crypto_ablkcipher *)ERR_PTR(err);
}

// --- the generators' common part ----------------------------------------------------

crypto_instance *skcipher_geniv_alloc(crypto_template *tmpl, rtattr **tb, u32 type, u32 mask) {
  crypto_attr_type *algt = crypto_get_attr_type(tb);
  if (IS_ERR(algt)) return (crypto_instance *)algt;
  // Only bits set in the caller's mask count, so a request that leaves the type open still passes.
  if ((algt->type ^ (CRYPTO_ALG_TYPE_GIVCIPHER | CRYPTO_ALG_GENIV)) & algt->mask)
    return (crypto_instance *)ERR_PTR(-EINVAL);
  const char *name = crypto_attr_alg_name(tb[1]);
  if (IS_ERR(name)) return (crypto_instance *)name;
  crypto_instance *inst =
      (crypto_instance *)kzalloc(sizeof(crypto_instance) + sizeof(crypto_spawn), GFP_KERNEL);
  if (!inst) return (crypto_instance *)ERR_PTR(-ENOMEM);
  // remove_instance tests this list for emptiness, and a zeroed head would not count as empty.
  INIT_LIST_HEAD(&inst->list);
  crypto_spawn *spawn = (crypto_spawn *)crypto_instance_ctx(inst);
  spawn->inst = inst;
  // A caller that wants a synchronous generator gets a synchronous cipher.
  mask |= (algt->type ^ CRYPTO_ALG_ASYNC) & algt->mask & CRYPTO_ALG_ASYNC;
  // The generator bit in the mask keeps a generator of the same name (a
  // default one carries the cipher's names) from being its own cipher.
  int err = grab(spawn, name, skcipher_type(type), skcipher_mask(mask) | CRYPTO_ALG_GENIV);
  if (err) {
    kfree(inst);
    return (crypto_instance *)ERR_PTR(err);
  }
  crypto_alg *alg = spawn->alg;
  ablkcipher_alg balg;
  if (is_blkcipher(alg)) {
    // A synchronous cipher is presented through the asynchronous wrappers, so the rest of the
    // function and the generators deal with one layout only.
    balg = {blkcipher_async_setkey,
            blkcipher_async_encrypt,
            blkcipher_async_decrypt,
            nullptr,
            nullptr,
            alg->u.blkcipher.geniv,
            alg->u.blkcipher.min_keysize,
            alg->u.blkcipher.max_keysize,
            alg->u.blkcipher.ivsize};
  } else {
    balg = alg->u.ablkcipher;
    // The cipher's own generating calls must not leak into the new instance; the generator
    // template supplies its own.
    balg.givencrypt = balg.givdecrypt = nullptr;
  }
  err = -EINVAL;
  if (!balg.ivsize) goto drop;
  if (algt->mask & CRYPTO_ALG_GENIV) {
    // A default generator takes the cipher's names, so only the right one
    // may stand in for it.
    if (!balg.geniv) balg.geniv = crypto_default_geniv(alg);
    err = -EAGAIN;
    if (strcmp(tmpl->name, balg.geniv)) goto drop;
    memcpy(inst->alg.name, alg->name, CRYPTO_MAX_ALG_NAME);
    memcpy(inst->alg.driver_name, alg->driver_name, CRYPTO_MAX_ALG_NAME);
  } else {
    err = -ENAMETOOLONG;
    // snprintf returns the length the full text would need, so a value at or above the limit means
    // the name was cut.
    if (snprintf(inst->alg.name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name, alg->name) >=
        (int)CRYPTO_MAX_ALG_NAME)
      goto drop;
    if (snprintf(inst->alg.driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name, alg->driver_name) >=
        (int)CRYPTO_MAX_ALG_NAME)
      goto drop;
  }
  // The instance is asynchronous exactly when its inner cipher is.
  inst->alg.flags = CRYPTO_ALG_TYPE_GIVCIPHER | CRYPTO_ALG_GENIV | (alg->flags & CRYPTO_ALG_ASYNC);
  inst->alg.priority = alg->priority;
  inst->alg.block_size = alg->block_size;
  inst->alg.align_mask = alg->align_mask;
  inst->alg.type_ops = &crypto_givcipher_type;
  inst->alg.u.ablkcipher = balg;
  return inst;
drop:
  // The spawn lies inside the instance and is linked into the cipher's user list, so it has to be
  // unlinked before the memory goes. skcipher_geniv_free keeps the same order.
  crypto_drop_spawn(spawn);
  kfree(inst);
  return (crypto_instance *)ERR_PTR(err);
}

void skcipher_geniv_free(crypto_instance *inst) {
  crypto_drop_spawn((crypto_spawn *)crypto_instance_ctx(inst));
  kfree(inst);
}

int skcipher_geniv_init(crypto_tfm *tfm) {
  crypto_instance *inst = (crypto_instance *)tfm->alg;
  crypto_tfm *cipher = crypto_spawn_tfm((crypto_spawn *)crypto_instance_ctx(inst), CRYPTO_ALG_TYPE_BLKCIPHER,
                                        CRYPTO_ALG_TYPE_BLKCIPHER_MASK);
  if (IS_ERR(cipher)) return (int)PTR_ERR(cipher);
  tfm->ops.ablkcipher.base = __crypto_ablkcipher_cast(cipher);
  // The generator's request carries a request for the inner cipher, so its size grows by what that
  // cipher needs.
  tfm->ops.ablkcipher.reqsize += crypto_ablkcipher_reqsize(__crypto_ablkcipher_cast(cipher));
  return 0;
}

void skcipher_geniv_exit(crypto_tfm *tfm) { crypto_free_ablkcipher(tfm->ops.ablkcipher.base); }
