// The crypto registry: algorithms, the placeholders (larvals) that stand in
// for a name while a provider is found or a new algorithm is tested,
// templates and their instances, and the transforms users allocate.
//
// Locking: crypto_alg_sem guards the algorithm list, the template list,
// the users lists and spawns. Lookups read; registration, removal and larval
// insertion write. Reference counts change with interrupts masked.
#pragma once
#include <veska/completion.h>
#include <veska/list.h>
#include <veska/notifier.h>
#include <veska/rwsem.h>
#include <veska/types.h>

struct crypto_tfm;
struct crypto_instance;
struct crypto_template;
struct module;
struct seq_file;
struct skbuff;
struct sg_entry;
struct blkcipher_desc;
struct crypto_ablkcipher;
struct ablkcipher_request;
struct skcipher_givcrypt_request;

// The same bound sizes the name arrays of algorithms, templates and CRYPTOA_ALG parameters. As a C
// string, a name has room for 63 characters and its terminating zero.
constexpr size_t CRYPTO_MAX_ALG_NAME = 64;
// The general allocator's minimum alignment; transform and instance context
// areas start on it.
constexpr size_t CRYPTO_MINALIGN = 128;
// The number is written out again here, so it must change together with CRYPTO_MINALIGN. On a
// trailing ctx[] member it raises the alignment of the whole structure to 128, so ctx starts at a
// multiple of 128 bytes from the structure's start.
#define CRYPTO_MINALIGN_ATTR __attribute__((__aligned__(128)))

// Algorithm flags: the kind in bits 0-3, then state and property bits.
constexpr u32 CRYPTO_ALG_TYPE_MASK = 0xf;
// Kinds are numbers within the mask, not separate bits. Compare (flags & CRYPTO_ALG_TYPE_MASK)
// with a kind: a plain test of bit 0x4 would also accept 0x5, 0x6 and 0xc.
constexpr u32 CRYPTO_ALG_TYPE_CIPHER = 0x1;
constexpr u32 CRYPTO_ALG_TYPE_COMPRESS = 0x2;
constexpr u32 CRYPTO_ALG_TYPE_BLKCIPHER = 0x4;
constexpr u32 CRYPTO_ALG_TYPE_ABLKCIPHER = 0x5;
constexpr u32 CRYPTO_ALG_TYPE_GIVCIPHER = 0x6;
constexpr u32 CRYPTO_ALG_TYPE_RNG = 0xc;
constexpr u32 CRYPTO_ALG_LARVAL = 0x10;
constexpr u32 CRYPTO_ALG_DEAD = 0x20;
constexpr u32 CRYPTO_ALG_DYING = 0x40;
constexpr u32 CRYPTO_ALG_ASYNC = 0x80;
constexpr u32 CRYPTO_ALG_NEED_FALLBACK = 0x100;
constexpr u32 CRYPTO_ALG_GENIV = 0x200;
constexpr u32 CRYPTO_ALG_TESTED = 0x400;
constexpr u32 CRYPTO_ALG_INSTANCE = 0x800;
constexpr u32 CRYPTO_ALG_INTERNAL = 0x2000;

// Transform flags: requests in bits 8-19, results in bits 20-31.
constexpr u32 CRYPTO_TFM_REQ_MASK = 0x000fff00;
constexpr u32 CRYPTO_TFM_RES_MASK = 0xfff00000;
constexpr u32 CRYPTO_TFM_REQ_MAY_SLEEP = 0x200;
constexpr u32 CRYPTO_TFM_REQ_MAY_BACKLOG = 0x400;
constexpr u32 CRYPTO_TFM_RES_BAD_KEY_LEN = 0x00200000;
constexpr u32 CRYPTO_TFM_RES_BAD_BLOCK_LEN = 0x00800000;

// Messages on crypto_chain.
enum : unsigned long {
  CRYPTO_MSG_ALG_REQUEST = 0,
  CRYPTO_MSG_ALG_REGISTER = 1,
  CRYPTO_MSG_ALG_UNREGISTER = 2,
  CRYPTO_MSG_TMPL_REGISTER = 3,
  CRYPTO_MSG_TMPL_UNREGISTER = 4,
};

// One block at a time: encrypt and decrypt take no length and return nothing, so a failure can be
// reported from setkey but not from them.
struct cipher_alg {
  unsigned int cia_min_keysize;
  unsigned int cia_max_keysize;
  int (*cia_setkey)(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
  void (*cia_encrypt)(crypto_tfm *tfm, u8 *dst, const u8 *src);
  void (*cia_decrypt)(crypto_tfm *tfm, u8 *dst, const u8 *src);
};

// Block ciphers over scatterlists, run synchronously through a descriptor.
struct blkcipher_alg {
  int (*setkey)(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
  int (*encrypt)(blkcipher_desc *desc, sg_entry *dst, sg_entry *src, unsigned int nbytes);
  int (*decrypt)(blkcipher_desc *desc, sg_entry *dst, sg_entry *src, unsigned int nbytes);
  const char *geniv;  // the IV generator's name, or none for the default rule
  unsigned int min_keysize;
  unsigned int max_keysize;
  unsigned int ivsize;
};

// Asynchronous block ciphers, and IV-generating ciphers built on either kind.
struct ablkcipher_alg {
  // These operations take the crypto_ablkcipher wrapper or a request, where blkcipher_alg takes
  // the bare transform or a descriptor. The two sets of pointers are therefore not
  // interchangeable.
  int (*setkey)(crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
  int (*encrypt)(ablkcipher_request *req);
  int (*decrypt)(ablkcipher_request *req);
  int (*givencrypt)(skcipher_givcrypt_request *req);
  int (*givdecrypt)(skcipher_givcrypt_request *req);
  const char *geniv;
  unsigned int min_keysize;
  unsigned int max_keysize;
  unsigned int ivsize;
};

struct compress_alg {
  int (*coa_compress)(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
  int (*coa_decompress)(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
};

// The operations of one kind. Slots in this order; an empty slot means the
// kind has no such operation.
struct crypto_type {
  // Test an optional slot before calling through it, since an empty one is a null pointer.
  unsigned int (*ctxsize)(struct crypto_alg *alg, u32 type, u32 mask);
  unsigned int (*extsize)(struct crypto_alg *alg);
  int (*init)(crypto_tfm *tfm, u32 type, u32 mask);
  int (*init_tfm)(crypto_tfm *tfm);
  void (*show)(seq_file *m, struct crypto_alg *alg);
  int (*report)(skbuff *skb, struct crypto_alg *alg);
  struct crypto_alg *(*lookup)(const char *name, u32 type, u32 mask);
  void (*free)(crypto_instance *inst);
  unsigned int type;
  unsigned int maskclear;
  unsigned int maskset;
  // With a wrapper in front, the allocation's address and the transform's address differ by this
  // amount, which is why crypto_destroy_tfm takes both.
  unsigned int tfmsize;  // bytes of the user-visible wrapper in front of the transform
};

// This is also the first member of crypto_larval and crypto_instance, so larvals, instances and
// plain algorithms can share one list and one lookup result type. Check crypto_is_larval before
// using a looked-up record as a working algorithm.
struct crypto_alg {
  // The link is part of the record itself, so the record's memory must stay in place for as long
  // as it is on the list.
  list_head list;   // in crypto_alg_list
  list_head users;  // spawns that refer to this algorithm
  u32 flags;
  unsigned int block_size;
  unsigned int context_size;
  // The required alignment minus one, so the alignment must be a power of two: 15 asks for 16
  // bytes, 0 for none. crypto_tfm_ctx_aligned relies on this form.
  unsigned int align_mask;
  int priority;
  // A plain integer: masking interrupts around each change is what keeps an interrupt handler on
  // the same processor from losing an update.
  int refcount;
  char name[CRYPTO_MAX_ALG_NAME];
  char driver_name[CRYPTO_MAX_ALG_NAME];
  const crypto_type *type_ops;
  // The members overlap, and the kind in flags tells which one holds meaning: kind 0x1 goes with
  // cipher, kind 0x2 with compress. Reading another member reinterprets unrelated pointers and
  // sizes.
  union {
    blkcipher_alg blkcipher;
    ablkcipher_alg ablkcipher;
    cipher_alg cipher;
    compress_alg compress;
  } u;
  // init and exit work on one transform, and init can refuse it with an error. destroy takes the
  // algorithm record itself.
  int (*init)(crypto_tfm *tfm);
  void (*exit)(crypto_tfm *tfm);
  void (*destroy)(crypto_alg *alg);
  module *owner;
};

static inline bool crypto_is_larval(const crypto_alg *alg) { return alg->flags & CRYPTO_ALG_LARVAL; }
static inline bool crypto_is_dead(const crypto_alg *alg) { return alg->flags & CRYPTO_ALG_DEAD; }
// Wider than crypto_is_dead: an algorithm with just CRYPTO_ALG_DYING (0x40) set is moribund but
// not yet dead.
static inline bool crypto_is_moribund(const crypto_alg *alg) {
  return alg->flags & (CRYPTO_ALG_DEAD | CRYPTO_ALG_DYING);
}

// A placeholder that can be linked among the algorithms through its embedded alg, while interested
// tasks sleep on done. Where several tasks may wait, complete() would wake just one of them;
// complete_all() releases them all.
struct crypto_larval {
  crypto_alg alg;
  crypto_alg *adult;
  completion done;
  // Kept here because crypto_alg has flags to hold the requested type but no field for the mask
  // that goes with it.
  u32 mask;
};

struct crypto_template {
  list_head list;
  list_head instances;
  module *owner;
  // alloc hands the new instance back to its caller. create returns a status instead and is given
  // the template, which crypto_register_instance needs.
  crypto_instance *(*alloc)(struct rtattr **tb);
  void (*free)(crypto_instance *inst);
  int (*create)(crypto_template *tmpl, struct rtattr **tb);
  char name[CRYPTO_MAX_ALG_NAME];
};

struct crypto_instance {
  crypto_alg alg;
  crypto_template *tmpl;
  list_head list;  // in the template's instances
  // Adds no bytes of its own to sizeof beyond alignment padding, so whoever allocates an instance
  // must add the context size.
  void *ctx[] CRYPTO_MINALIGN_ATTR;
};

// No align_mask rounding takes place here, unlike crypto_tfm_ctx_aligned; the context has the
// alignment of the ctx member and no more.
static inline void *crypto_instance_ctx(crypto_instance *inst) { return inst->ctx; }

// Ties an instance to an algorithm it is built on. Being on that algorithm's users list lets the
// removal of the algorithm find the instances that depend on it; crypto_alg_sem guards the link.
struct crypto_spawn {
  list_head list;  // in alg->users
  crypto_alg *alg;
  crypto_instance *inst;
  const crypto_type *frontend;
  u32 mask;
};

struct crypto_async_request;
typedef void (*crypto_completion_t)(crypto_async_request *req, int err);

// The completion callback receives the request itself, so the submitter's own context is reached
// through data.
struct crypto_async_request {
  list_head list;
  crypto_completion_t complete;
  void *data;
  crypto_tfm *tfm;
  u32 flags;
};

// Requests from backlog to the end of the list are the backlogged ones. In an empty queue backlog
// points at the queue's own list member, so a queue must not be copied or moved once
// crypto_init_queue has run.
struct crypto_queue {
  list_head list;
  list_head *backlog;  // the list head itself when nothing is on the backlog
  unsigned int qlen;
  unsigned int max_qlen;
};

// Template parameters: routing-style attributes, a 16-bit length that
// counts the 4-byte header, then a 16-bit type.
struct rtattr {
  // Header included: a CRYPTOA_U32 attribute with its 4-byte value has length 8, and a CRYPTOA_ALG
  // attribute with the full 64-byte name has 68.
  u16 rta_len;
  u16 rta_type;
};
// rta_data and rta_payload use the literal 4 for the header size, so padding here would make both
// wrong.
static_assert(sizeof(rtattr) == 4);
enum : u16 { CRYPTOA_UNSPEC = 0, CRYPTOA_ALG = 1, CRYPTOA_TYPE = 2, CRYPTOA_U32 = 3 };
struct crypto_attr_type {
  u32 type;
  u32 mask;
};
struct crypto_attr_alg {
  char name[CRYPTO_MAX_ALG_NAME];
};
struct crypto_attr_u32 {
  u32 num;
};
static inline void *rta_data(rtattr *rta) { return (u8 *)rta + 4; }
// Negative for a length shorter than the header: 0 gives -4. Keep the result signed when checking
// it, because a comparison with a sizeof would turn -4 into a huge unsigned number.
static inline int rta_payload(const rtattr *rta) { return (int)rta->rta_len - 4; }

// The signatures match those of cipher_alg, so a slot can hold the algorithm's own routine or a
// wrapper around it. Users call through these slots, not through the algorithm.
struct cipher_tfm {
  int (*cit_setkey)(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
  void (*cit_encrypt_one)(crypto_tfm *tfm, u8 *dst, const u8 *src);
  void (*cit_decrypt_one)(crypto_tfm *tfm, u8 *dst, const u8 *src);
};

struct blkcipher_tfm {
  void *iv;
  int (*setkey)(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
  int (*encrypt)(blkcipher_desc *desc, sg_entry *dst, sg_entry *src, unsigned int nbytes);
  int (*decrypt)(blkcipher_desc *desc, sg_entry *dst, sg_entry *src, unsigned int nbytes);
};

// `base` is the transform that does the work: the transform itself, or the
// inner cipher of an IV generator. Requests and keys go to it.
struct ablkcipher_tfm {
  int (*setkey)(crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
  int (*encrypt)(ablkcipher_request *req);
  int (*decrypt)(ablkcipher_request *req);
  int (*givencrypt)(skcipher_givcrypt_request *req);
  int (*givdecrypt)(skcipher_givcrypt_request *req);
  crypto_ablkcipher *base;
  unsigned int ivsize;
  unsigned int reqsize;
};

struct compress_tfm {
  int (*cot_compress)(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
  int (*cot_decompress)(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
};

// One user's working state for an algorithm: the operations to call, the flags and, in ctx, the
// algorithm's private data. The record in alg may be shared by many transforms, so per-user data
// such as keys belongs in ctx.
struct crypto_tfm {
  u32 flags;
  // The calling helpers pick a member without checking the kind. A compression transform passed to
  // a cipher helper would have its compress pointer called as setkey.
  union {
    ablkcipher_tfm ablkcipher;
    blkcipher_tfm blkcipher;
    cipher_tfm cipher;
    compress_tfm compress;
  } ops;
  void (*exit)(crypto_tfm *tfm);  // the kind's, when it installed one
  crypto_alg *alg;
  void *ctx[] CRYPTO_MINALIGN_ATTR;
};

static inline void *crypto_tfm_ctx(crypto_tfm *tfm) { return tfm->ctx; }
// Rounds the context address up to the algorithm's alignment. With mask 0xff, 0x1080 becomes
// 0x117f and then 0x1100, so the context allocation needs spare room for the skipped bytes. The
// mask is widened to uintptr_t before it is inverted, which keeps the upper address bits.
static inline void *crypto_tfm_ctx_aligned(crypto_tfm *tfm) {
  uintptr_t a = (uintptr_t)tfm->ctx, m = tfm->alg->align_mask;
  return (void *)((a + m) & ~m);
}
static inline u32 crypto_tfm_get_flags(const crypto_tfm *tfm) { return tfm->flags; }
// Adds bits and never removes one, so an earlier result flag stays set until it is cleared. To
// read the result of one operation alone, clear CRYPTO_TFM_RES_MASK before starting it.
static inline void crypto_tfm_set_flags(crypto_tfm *tfm, u32 f) { tfm->flags |= f; }
// Other bits survive: clearing CRYPTO_TFM_RES_MASK from 0x00200200 leaves the request flag 0x200.
static inline void crypto_tfm_clear_flags(crypto_tfm *tfm, u32 f) { tfm->flags &= ~f; }

extern list_head crypto_alg_list;
extern rwsem crypto_alg_sem;
// Callbacks on a blocking chain may sleep, so it must be called from a context that can sleep.
extern blocking_notifier_head crypto_chain;

// Lookup and references.
crypto_alg *crypto_mod_get(crypto_alg *alg);
void crypto_mod_put(crypto_alg *alg);
crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask);
crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask);
crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask);
crypto_alg *crypto_find_alg(const char *name, const crypto_type *frontend, u32 type, u32 mask);
int crypto_has_alg(const char *name, u32 type, u32 mask);
crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask);
void crypto_larval_kill(crypto_alg *alg);
void crypto_shoot_alg(crypto_alg *alg);
int crypto_probing_notify(unsigned long val, void *v);

// Registration, templates, instances and spawns.
int crypto_register_alg(crypto_alg *alg);
int crypto_unregister_alg(crypto_alg *alg);
int crypto_register_algs(crypto_alg *algs, int count);
int crypto_unregister_algs(crypto_alg *algs, int count);
int crypto_register_template(crypto_template *tmpl);
void crypto_unregister_template(crypto_template *tmpl);
crypto_template *crypto_lookup_template(const char *name);
int crypto_register_instance(crypto_template *tmpl, crypto_instance *inst);
int crypto_unregister_instance(crypto_instance *inst);
void *crypto_alloc_instance2(const char *name, crypto_alg *alg, unsigned int head);
crypto_instance *crypto_alloc_instance(const char *name, crypto_alg *alg);
int crypto_init_spawn(crypto_spawn *spawn, crypto_alg *alg, crypto_instance *inst, u32 mask);
int crypto_init_spawn2(crypto_spawn *spawn, crypto_alg *alg, crypto_instance *inst, const crypto_type *frontend);
int crypto_grab_spawn(crypto_spawn *spawn, const char *name, u32 type, u32 mask);
void crypto_drop_spawn(crypto_spawn *spawn);
crypto_tfm *crypto_spawn_tfm(crypto_spawn *spawn, u32 type, u32 mask);
void *crypto_spawn_tfm2(crypto_spawn *spawn);
crypto_attr_type *crypto_get_attr_type(rtattr **tb);
int crypto_check_attr_type(rtattr **tb, u32 type);
const char *crypto_attr_alg_name(rtattr *rta);
crypto_alg *crypto_attr_alg2(rtattr *rta, const crypto_type *frontend, u32 type, u32 mask);
int crypto_attr_u32(rtattr *rta, u32 *num);
int crypto_register_notifier(notifier_block *nb);
int crypto_unregister_notifier(notifier_block *nb);
void crypto_alg_tested(const char *name, int err);
void crypto_remove_spawns(crypto_alg *alg, list_head *list, crypto_alg *nalg);
void crypto_remove_final(list_head *list);

// Queues for asynchronous drivers.
void crypto_init_queue(crypto_queue *queue, unsigned int max_qlen);
int crypto_enqueue_request(crypto_queue *queue, crypto_async_request *request);
crypto_async_request *crypto_dequeue_request(crypto_queue *queue);
int crypto_tfm_in_queue(crypto_queue *queue, crypto_tfm *tfm);

// Byte helpers.
void crypto_inc(u8 *a, unsigned int size);
void crypto_xor(u8 *dst, const u8 *src, unsigned int size);
unsigned int crypto_alg_extsize(crypto_alg *alg);

// Transforms.
crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask);
crypto_tfm *__crypto_alloc_tfm(crypto_alg *alg, u32 type, u32 mask);
void *crypto_create_tfm(crypto_alg *alg, const crypto_type *frontend);
// Returns an untyped pointer because the object begins with the wrapper of the frontend's kind,
// whose type differs from kind to kind.
void *crypto_alloc_tfm(const char *alg_name, const crypto_type *frontend, u32 type, u32 mask);
void crypto_destroy_tfm(void *mem, crypto_tfm *tfm);
// For transforms without a wrapper: the allocation starts at the transform, so both arguments are
// the same address.
static inline void crypto_free_tfm(crypto_tfm *tfm) { crypto_destroy_tfm(tfm, tfm); }
unsigned long __crypto_memneq(const void *a, const void *b, size_t size);
// Tells equal (0) from different (1) and gives no ordering, unlike memcmp. Comparing with 0UL
// before narrowing matters where long has 64 bits: a difference found just in the upper half would
// vanish in a cast to int.
static inline int crypto_memneq(const void *a, const void *b, size_t size) {
  return __crypto_memneq(a, b, size) != 0UL ? 1 : 0;
}

// Single-block ciphers and compressors, as seen by their users.
static inline crypto_tfm *crypto_alloc_cipher(const char *name, u32 type, u32 mask) {
  // Replaces whatever kind the caller passed and makes all four kind bits significant. Type 0x86
  // with mask 0x80 becomes type 0x81 with mask 0x8f: the asynchronous bit is kept, the kind is
  // forced to cipher.
  return crypto_alloc_base(name, (type & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_CIPHER,
                           mask | CRYPTO_ALG_TYPE_MASK);
}
// The status of the kind's setkey is passed on unchanged. The transform must be a cipher one, as
// crypto_alloc_cipher requests.
static inline int crypto_cipher_setkey(crypto_tfm *tfm, const u8 *key, unsigned int keylen) {
  return tfm->ops.cipher.cit_setkey(tfm, key, keylen);
}
// Both buffers must hold a full block of the algorithm's block_size, as no length is passed.
static inline void crypto_cipher_encrypt_one(crypto_tfm *tfm, u8 *dst, const u8 *src) {
  tfm->ops.cipher.cit_encrypt_one(tfm, dst, src);
}
static inline void crypto_cipher_decrypt_one(crypto_tfm *tfm, u8 *dst, const u8 *src) {
  tfm->ops.cipher.cit_decrypt_one(tfm, dst, src);
}
static inline crypto_tfm *crypto_alloc_comp(const char *name, u32 type, u32 mask) {
  // The same forcing as in crypto_alloc_cipher, with kind 0x2: type 0x81 becomes 0x82.
  return crypto_alloc_base(name, (type & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_COMPRESS,
                           mask | CRYPTO_ALG_TYPE_MASK);
}
// The source comes before the destination here, the reverse of the cipher helpers. dlen is a
// pointer, so the operation can write a length back.
static inline int crypto_comp_compress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                                       unsigned int *dlen) {
  return tfm->ops.compress.cot_compress(tfm, src, slen, dst, dlen);
}
static inline int crypto_comp_decompress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                                         unsigned int *dlen) {
  return tfm->ops.compress.cot_decompress(tfm, src, slen, dst, dlen);
}
