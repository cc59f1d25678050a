// Block ciphers over scatterlists: the synchronous kind ("blkcipher"), the
// asynchronous kind ("ablkcipher"), IV-generating ciphers ("givcipher"),
// the front end that shows either of the first two behind one interface
// ("skcipher"), the walkers that cut a scatterlist request into chunks a
// cipher can handle with plain pointers, and the common part of IV-generator
// templates.
#pragma once
#include <veska/crypto.h>
#include <veska/scatterlist.h>

// Runs block ciphers over scattered memory through typed handles whose inline helpers call
// function pointers kept in the transform. A user allocates a transform, sets its key, fills a
// descriptor or request with buffers and IV, then encrypts or decrypts; the transform named in the
// descriptor or request decides which function runs. Cipher code works from the other side: an
// init helper loads the lists and byte total into a walk, a walk function starts it, and the
// matching done function reports on a chunk. Generator requests wrap an ordinary request, and
// container_of leads back from the inner one to the outer.
struct page;
struct workqueue;

// The "crypto" workqueue: IV generators finish postponed requests on it.
extern workqueue *kcrypto_wq;

// The wrappers have no header in front of their transform.
struct crypto_blkcipher {
  crypto_tfm base;
};
struct crypto_ablkcipher {
  crypto_tfm base;
};
static_assert(__builtin_offsetof(crypto_blkcipher, base) == 0);
static_assert(__builtin_offsetof(crypto_ablkcipher, base) == 0);

struct blkcipher_desc {
  crypto_blkcipher *tfm;
  void *info;  // the IV
  u32 flags;
};

struct ablkcipher_request {
  crypto_async_request base;
  unsigned int nbytes;
  void *info;
  sg_entry *src;
  sg_entry *dst;
  void *__ctx[] CRYPTO_MINALIGN_ATTR;
};
// A field added before __ctx keeps this true only while everything in front of the context still
// ends within 128 bytes.
static_assert(__builtin_offsetof(ablkcipher_request, __ctx) == 128);

struct skcipher_givcrypt_request {
  u8 *giv;
  u64 seq;
  ablkcipher_request creq;
};
// giv and seq take 16 bytes, yet creq starts at 128: the alignment of __ctx carries over to the
// whole inner request, and the gap is padding.
static_assert(__builtin_offsetof(skcipher_givcrypt_request, creq) == 128);

extern const crypto_type crypto_blkcipher_type;
extern const crypto_type crypto_ablkcipher_type;
extern const crypto_type crypto_givcipher_type;

// --- scatterlist walking ----------------------------------------------------

struct scatter_walk {
  sg_entry *sg;
  unsigned int offset;  // the entry's offset plus what was consumed
};

void scatterwalk_start(scatter_walk *walk, sg_entry *sg);
void *scatterwalk_map(scatter_walk *walk);
void scatterwalk_copychunks(void *buf, scatter_walk *walk, size_t nbytes, int out);
void scatterwalk_done(scatter_walk *walk, int out, int more);
void scatterwalk_map_and_copy(void *buf, sg_entry *sg, unsigned int start, unsigned int nbytes, int out);
sg_entry *scatterwalk_ffwd(sg_entry dst[2], sg_entry *src, unsigned int len);
int scatterwalk_bytes_sglen(sg_entry *sg, int num_bytes);
page *scatterwalk_page(scatter_walk *walk);
unsigned int scatterwalk_clamp(scatter_walk *walk, unsigned int nbytes);
// Moves within the current entry only. sg is left alone, so the caller has to keep nbytes within
// what the entry still holds. With an entry offset of 64 and 32 bytes consumed, offset reads 96,
// not 32.
static inline void scatterwalk_advance(scatter_walk *walk, unsigned int nbytes) { walk->offset += nbytes; }
static inline bool scatterwalk_aligned(scatter_walk *walk, unsigned int alignmask) {
  // The mask is the alignment minus one. With mask 15, offset 32 gives 0 and is aligned, while
  // offset 36 gives 4 and is not.
  return !(walk->offset & alignmask);
}

// --- synchronous walks --------------------------------------------------------

constexpr int BLKCIPHER_WALK_PHYS = 1;
// The walk flags are separate bits, so one flags field can hold several at once: PHYS with DIFF is
// 1 | 8 = 9.
constexpr int BLKCIPHER_WALK_SLOW = 2;
constexpr int BLKCIPHER_WALK_COPY = 4;
constexpr int BLKCIPHER_WALK_DIFF = 8;

// One side of a chunk: (page, offset) in physical mode, (page, address) in
// virtual mode.
struct blkcipher_walk_pos {
  page *page;
  // Both members share storage, so storing addr overwrites offset. Code that turns a physical
  // position into a virtual one must read the offset first.
  union {
    unsigned long offset;
    u8 *addr;
  };
};

// in and out keep the position in each list across chunks, while src and dst describe only the
// current chunk.
struct blkcipher_walk {
  blkcipher_walk_pos src;
  blkcipher_walk_pos dst;
  scatter_walk in;
  unsigned int nbytes;  // bytes in the current chunk
  scatter_walk out;
  unsigned int total;  // bytes still to process
  void *page;          // bounce page, allocated on demand
  u8 *buffer;          // slow-path bounce buffer (and a moved IV)
  u8 *iv;
  unsigned int ivsize;
  int flags;
  // Kept apart from the cipher's block size because the _block walk functions take a block size
  // from their caller.
  unsigned int walk_blocksize;
  unsigned int cipher_blocksize;
  unsigned int alignmask;
};

// Sets the two lists and the total and nothing else; offsets, flags, page and buffer keep whatever
// the memory held, so they mean nothing yet. Note that dst comes before src, the reverse of the
// request setters below.
static inline void blkcipher_walk_init(blkcipher_walk *walk, sg_entry *dst, sg_entry *src,
                                       unsigned int nbytes) {
  walk->in.sg = src;
  walk->out.sg = dst;
  walk->total = nbytes;
}

[[nodiscard]] int blkcipher_walk_virt(blkcipher_desc *desc, blkcipher_walk *walk);
[[nodiscard]] int blkcipher_walk_phys(blkcipher_desc *desc, blkcipher_walk *walk);
[[nodiscard]] int blkcipher_walk_virt_block(blkcipher_desc *desc, blkcipher_walk *walk,
                                            unsigned int blocksize);
// No AEAD kind is built: the AEAD's transform gives the cipher block size
// and alignment; it has no IV of its own to move.
[[nodiscard]] int blkcipher_aead_walk_virt_block(blkcipher_desc *desc, blkcipher_walk *walk, crypto_tfm *aead,
                                                 unsigned int blocksize);
[[nodiscard]] int blkcipher_walk_done(blkcipher_desc *desc, blkcipher_walk *walk, int err);

// --- asynchronous walks -------------------------------------------------------

constexpr unsigned int ABLKCIPHER_WALK_SLOW = 1;

// Positions here are page and offset only; there is no address form as in blkcipher_walk_pos.
struct ablkcipher_walk {
  struct {
    page *page;
    unsigned int offset;
  } src, dst;
  scatter_walk in;
  unsigned int nbytes;
  scatter_walk out;
  unsigned int total;
  list_head buffers;  // slow-path units not yet written to their destination
  u8 *iv_buffer;
  u8 *iv;
  int flags;
  unsigned int blocksize;
};

static inline void ablkcipher_walk_init(ablkcipher_walk *walk, sg_entry *dst, sg_entry *src,
                                        unsigned int nbytes) {
  walk->in.sg = src;
  walk->out.sg = dst;
  walk->total = nbytes;
  // ablkcipher_walk_complete tests this head, so it must be a valid empty list even if no unit is
  // ever queued. An empty head points to itself, so the walk must not be copied or moved after
  // this.
  INIT_LIST_HEAD(&walk->buffers);
}

[[nodiscard]] int ablkcipher_walk_phys(ablkcipher_request *req, ablkcipher_walk *walk);
[[nodiscard]] int ablkcipher_walk_done(ablkcipher_request *req, ablkcipher_walk *walk, int err);
void __ablkcipher_walk_complete(ablkcipher_walk *walk);
static inline void ablkcipher_walk_complete(ablkcipher_walk *walk) {
  // Makes the out-of-line call only when slow-path units are waiting. The walk must have been
  // through ablkcipher_walk_init, or the test reads an unset list head.
  if (!list_empty(&walk->buffers)) __ablkcipher_walk_complete(walk);
}

// --- transforms as their users see them ---------------------------------------

static inline crypto_tfm *crypto_blkcipher_tfm(crypto_blkcipher *tfm) { return &tfm->base; }
// A plain cast is enough because base sits at offset 0, as asserted above. The kind of the
// transform is not checked.
static inline crypto_blkcipher *__crypto_blkcipher_cast(crypto_tfm *tfm) { return (crypto_blkcipher *)tfm; }
static inline blkcipher_tfm *crypto_blkcipher_crt(crypto_blkcipher *tfm) { return &tfm->base.ops.blkcipher; }
static inline blkcipher_alg *crypto_blkcipher_alg(crypto_blkcipher *tfm) {
  return &tfm->base.alg->u.blkcipher;
}
static inline unsigned int crypto_blkcipher_ivsize(crypto_blkcipher *tfm) {
  return crypto_blkcipher_alg(tfm)->ivsize;
}
static inline unsigned int crypto_blkcipher_blocksize(crypto_blkcipher *tfm) {
  return tfm->base.alg->block_size;
}
static inline unsigned int crypto_blkcipher_alignmask(crypto_blkcipher *tfm) {
  return tfm->base.alg->align_mask;
}
static inline void *crypto_blkcipher_ctx(crypto_blkcipher *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline crypto_blkcipher *crypto_alloc_blkcipher(const char *name, u32 type, u32 mask) {
  // The caller's type bits are replaced and every type bit is added to the mask, so the lookup is
  // asked for exactly this kind whatever was passed in. The other bits of type and mask go through
  // unchanged.
  type = (type & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_BLKCIPHER;
  mask |= CRYPTO_ALG_TYPE_MASK;
  // With base at offset 0 the cast changes no bits, so a return value that signals failure also
  // reaches the caller intact.
  return (crypto_blkcipher *)crypto_alloc_base(name, type, mask);
}
static inline void crypto_free_blkcipher(crypto_blkcipher *tfm) {
  crypto_free_tfm(crypto_blkcipher_tfm(tfm));
}
static inline int crypto_blkcipher_setkey(crypto_blkcipher *tfm, const u8 *key, unsigned int keylen) {
  return crypto_blkcipher_crt(tfm)->setkey(crypto_blkcipher_tfm(tfm), key, keylen);
}
static inline int crypto_blkcipher_encrypt(blkcipher_desc *desc, sg_entry *dst, sg_entry *src,
                                           unsigned int nbytes) {
  // Overwrites info with the IV stored in the transform, so an IV the caller put there is lost;
  // crypto_blkcipher_encrypt_iv keeps it. The stored IV is shared by all users of the same handle.
  desc->info = crypto_blkcipher_crt(desc->tfm)->iv;
  return crypto_blkcipher_crt(desc->tfm)->encrypt(desc, dst, src, nbytes);
}
static inline int crypto_blkcipher_encrypt_iv(blkcipher_desc *desc, sg_entry *dst, sg_entry *src,
                                              unsigned int nbytes) {
  // info is used as it stands, so the caller must set it before the call when the cipher takes an
  // IV.
  return crypto_blkcipher_crt(desc->tfm)->encrypt(desc, dst, src, nbytes);
}
static inline int crypto_blkcipher_decrypt(blkcipher_desc *desc, sg_entry *dst, sg_entry *src,
                                           unsigned int nbytes) {
  // Both directions start from the same stored IV. If the cipher updates it in place while
  // encrypting, a later decryption begins with the updated value unless the IV is set again.
  desc->info = crypto_blkcipher_crt(desc->tfm)->iv;
  return crypto_blkcipher_crt(desc->tfm)->decrypt(desc, dst, src, nbytes);
}
static inline int crypto_blkcipher_decrypt_iv(blkcipher_desc *desc, sg_entry *dst, sg_entry *src,
                                              unsigned int nbytes) {
  return crypto_blkcipher_crt(desc->tfm)->decrypt(desc, dst, src, nbytes);
}

static inline crypto_tfm *crypto_ablkcipher_tfm(crypto_ablkcipher *tfm) { return &tfm->base; }
static inline crypto_ablkcipher *__crypto_ablkcipher_cast(crypto_tfm *tfm) {
  return (crypto_ablkcipher *)tfm;
}
static inline ablkcipher_tfm *crypto_ablkcipher_crt(crypto_ablkcipher *tfm) {
  return &tfm->base.ops.ablkcipher;
}
static inline unsigned int crypto_ablkcipher_ivsize(crypto_ablkcipher *tfm) {
  // Read from the transform, not from the algorithm as crypto_blkcipher_ivsize does, so it can be
  // set for each transform.
  return crypto_ablkcipher_crt(tfm)->ivsize;
}
// __ctx has no storage of its own, so whoever allocates a request adds this many bytes to
// sizeof(ablkcipher_request).
static inline unsigned int crypto_ablkcipher_reqsize(crypto_ablkcipher *tfm) {
  return crypto_ablkcipher_crt(tfm)->reqsize;
}
static inline unsigned int crypto_ablkcipher_blocksize(crypto_ablkcipher *tfm) {
  return tfm->base.alg->block_size;
}
static inline unsigned int crypto_ablkcipher_alignmask(crypto_ablkcipher *tfm) {
  return tfm->base.alg->align_mask;
}
static inline void *crypto_ablkcipher_ctx(crypto_ablkcipher *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline u32 crypto_ablkcipher_get_flags(crypto_ablkcipher *tfm) { return tfm->base.flags; }
// Bits are added to those already set; removing one takes crypto_ablkcipher_clear_flags.
static inline void crypto_ablkcipher_set_flags(crypto_ablkcipher *tfm, u32 f) { tfm->base.flags |= f; }
static inline void crypto_ablkcipher_clear_flags(crypto_ablkcipher *tfm, u32 f) { tfm->base.flags &= ~f; }
static inline void crypto_free_ablkcipher(crypto_ablkcipher *tfm) {
  crypto_free_tfm(crypto_ablkcipher_tfm(tfm));
}
static inline int crypto_ablkcipher_setkey(crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen) {
  ablkcipher_tfm *crt = crypto_ablkcipher_crt(tfm);
  // The key goes to crt->base, which can be another transform than tfm, such as the cipher inside
  // an IV generator. The setkey function expects that one, so tfm must not be passed in its place.
  return crt->setkey(crt->base, key, keylen);
}
// After ablkcipher_request_set_tfm this is the transform behind crt->base, which need not be the
// handle the user passed in.
static inline crypto_ablkcipher *crypto_ablkcipher_reqtfm(ablkcipher_request *req) {
  return __crypto_ablkcipher_cast(req->base.tfm);
}
static inline int crypto_ablkcipher_encrypt(ablkcipher_request *req) {
  return crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(req))->encrypt(req);
}
static inline int crypto_ablkcipher_decrypt(ablkcipher_request *req) {
  return crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(req))->decrypt(req);
}
static inline void *ablkcipher_request_ctx(ablkcipher_request *req) { return req->__ctx; }
// A request goes to the transform that does the work.
static inline void ablkcipher_request_set_tfm(ablkcipher_request *req, crypto_ablkcipher *tfm) {
  // Follows crt->base once, so the later encrypt or decrypt takes its function pointer from that
  // transform and does not pass through the outer one.
  req->base.tfm = crypto_ablkcipher_tfm(crypto_ablkcipher_crt(tfm)->base);
}
static inline void ablkcipher_request_set_callback(ablkcipher_request *req, u32 flags,
                                                   crypto_completion_t complete, void *data) {
  // The transform, callback and crypt setters write separate fields, so their order is free. None
  // of them clears the others' fields, so a new request needs all three before it is submitted.
  req->base.complete = complete;
  req->base.data = data;
  req->base.flags = flags;
}
static inline void ablkcipher_request_set_crypt(ablkcipher_request *req, sg_entry *src, sg_entry *dst,
                                                unsigned int nbytes, void *iv) {
  // Only pointers are stored, so both lists and the IV must stay valid until the request has
  // completed.
  req->src = src;
  req->dst = dst;
  req->nbytes = nbytes;
  req->info = iv;
}
static inline ablkcipher_request *ablkcipher_request_cast(crypto_async_request *req) {
  // Valid only for a crypto_async_request that is the base of an ablkcipher_request, as in a
  // completion callback for one.
  return container_of(req, ablkcipher_request, base);
}

// IV-generating requests name the generator's own transform.
static inline void skcipher_givcrypt_set_tfm(skcipher_givcrypt_request *req, crypto_ablkcipher *tfm) {
  // Does not follow crt->base as ablkcipher_request_set_tfm does: that would lead to the inner
  // cipher, while givencrypt and givdecrypt are looked up in the generator.
  req->creq.base.tfm = crypto_ablkcipher_tfm(tfm);
}
static inline crypto_ablkcipher *skcipher_givcrypt_reqtfm(skcipher_givcrypt_request *req) {
  return crypto_ablkcipher_reqtfm(&req->creq);
}
static inline int crypto_skcipher_givencrypt(skcipher_givcrypt_request *req) {
  return crypto_ablkcipher_crt(skcipher_givcrypt_reqtfm(req))->givencrypt(req);
}
static inline int crypto_skcipher_givdecrypt(skcipher_givcrypt_request *req) {
  return crypto_ablkcipher_crt(skcipher_givcrypt_reqtfm(req))->givdecrypt(req);
}
static inline skcipher_givcrypt_request *skcipher_givcrypt_cast(crypto_async_request *req) {
  // Goes back in two steps: base is at offset 0 of creq and creq is at 128, so the result lies 128
  // bytes before req.
  return container_of(ablkcipher_request_cast(req), skcipher_givcrypt_request, creq);
}
static inline void skcipher_givcrypt_set_giv(skcipher_givcrypt_request *req, u8 *giv, u64 seq) {
  req->giv = giv;
  req->seq = seq;
}

crypto_ablkcipher *crypto_alloc_ablkcipher(const char *alg_name, u32 type, u32 mask);

// --- the front end --------------------------------------------------------------

struct skcipher_request;

struct crypto_skcipher {
  int (*setkey)(crypto_skcipher *tfm, const u8 *key, unsigned int keylen);
  int (*encrypt)(skcipher_request *req);
  int (*decrypt)(skcipher_request *req);
  unsigned int ivsize;
  unsigned int reqsize;
  bool has_setkey;
  crypto_tfm base;
};
// Because base is not at offset 0 here, a pointer cast between the two types would be wrong;
// __crypto_skcipher_cast subtracts the 128 bytes.
static_assert(__builtin_offsetof(crypto_skcipher, base) == 128);

struct skcipher_request {
  unsigned int cryptlen;
  u8 *iv;
  sg_entry *src;
  sg_entry *dst;
  crypto_async_request base;
  // The wrapped cipher's request lives here, so the front end's reqsize has to cover that request
  // together with its own context.
  void *__ctx[] CRYPTO_MINALIGN_ATTR;  // the inner request
};
static_assert(__builtin_offsetof(skcipher_request, __ctx) == 128);

crypto_skcipher *crypto_alloc_skcipher(const char *alg_name, u32 type, u32 mask);
static inline crypto_tfm *crypto_skcipher_tfm(crypto_skcipher *tfm) { return &tfm->base; }
static inline void crypto_free_skcipher(crypto_skcipher *tfm) {
  // The start of the wrapper and the transform inside it are passed separately because they are
  // 128 bytes apart. Null is skipped first, since adding that offset would turn it into a non-null
  // address.
  if (tfm) crypto_destroy_tfm(tfm, crypto_skcipher_tfm(tfm));
}
static inline crypto_skcipher *__crypto_skcipher_cast(crypto_tfm *tfm) {
  return container_of(tfm, crypto_skcipher, base);
}
static inline crypto_skcipher *crypto_skcipher_reqtfm(skcipher_request *req) {
  return __crypto_skcipher_cast(req->base.tfm);
}
static inline unsigned int crypto_skcipher_ivsize(crypto_skcipher *tfm) { return tfm->ivsize; }
static inline unsigned int crypto_skcipher_reqsize(crypto_skcipher *tfm) { return tfm->reqsize; }
static inline void *crypto_skcipher_ctx(crypto_skcipher *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline int crypto_skcipher_setkey(crypto_skcipher *tfm, const u8 *key, unsigned int keylen) {
  return tfm->setkey(tfm, key, keylen);
}
static inline int crypto_skcipher_encrypt(skcipher_request *req) {
  return crypto_skcipher_reqtfm(req)->encrypt(req);
}
static inline int crypto_skcipher_decrypt(skcipher_request *req) {
  return crypto_skcipher_reqtfm(req)->decrypt(req);
}
static inline void *skcipher_request_ctx(skcipher_request *req) { return req->__ctx; }
static inline void skcipher_request_set_tfm(skcipher_request *req, crypto_skcipher *tfm) {
  // Stores the handle's own embedded transform, because crypto_skcipher_reqtfm gets back to the
  // wrapper by container_of and would compute a wrong address from any other transform.
  req->base.tfm = crypto_skcipher_tfm(tfm);
}
static inline void skcipher_request_set_callback(skcipher_request *req, u32 flags,
                                                 crypto_completion_t complete, void *data) {
  req->base.complete = complete;
  req->base.data = data;
  req->base.flags = flags;
}
static inline void skcipher_request_set_crypt(skcipher_request *req, sg_entry *src, sg_entry *dst,
                                              unsigned int cryptlen, void *iv) {
  // As with ablkcipher requests, nothing is copied: the lists and the IV must outlive the
  // operation.
  req->src = src;
  req->dst = dst;
  req->cryptlen = cryptlen;
  req->iv = (u8 *)iv;
}

// --- lookups that build a default IV generator, and the generators' core ---------

crypto_alg *crypto_lookup_skcipher(const char *name, u32 type, u32 mask);
int crypto_grab_skcipher(crypto_spawn *spawn, const char *name, u32 type, u32 mask);
const char *crypto_default_geniv(const crypto_alg *alg);
crypto_instance *skcipher_geniv_alloc(crypto_template *tmpl, rtattr **tb, u32 type, u32 mask);
void skcipher_geniv_free(crypto_instance *inst);
int skcipher_geniv_init(crypto_tfm *tfm);
void skcipher_geniv_exit(crypto_tfm *tfm);

static inline crypto_ablkcipher *skcipher_geniv_cipher(crypto_ablkcipher *geniv) {
  // For a generator, crt->base is the cipher it wraps. crypto_ablkcipher_setkey uses the same
  // pointer, so a key set on the generator is handed to this cipher.
  return crypto_ablkcipher_crt(geniv)->base;
}
static inline void *skcipher_givcrypt_reqctx(skcipher_givcrypt_request *req) {
  // The context belongs to the inner request: creq at 128 plus __ctx at 128 puts it 256 bytes from
  // the start of the outer one.
  return ablkcipher_request_ctx(&req->creq);
}
static inline void skcipher_givcrypt_complete(skcipher_givcrypt_request *req, int err) {
  // Calls the callback stored in creq, so it must have been set there. The callback may release
  // the request, so a generator must finish with it before this call.
  req->creq.base.complete(&req->creq.base, err);
}
