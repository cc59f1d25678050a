// Shared between the registry's lookup and registration halves, and the
// block-cipher kinds.
#pragma once
#include <veska/crypto.h>
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/slab.h>
#include <veska/string.h>

crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask);
void crypto_alg_put(crypto_alg *alg);
// Drops the module reference crypto_lookup_template took.
void crypto_tmpl_put(crypto_template *tmpl);

// A block cipher shown as an asynchronous one (an IV generator's inner).
int blkcipher_async_setkey(crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
int blkcipher_async_encrypt(ablkcipher_request *req);
int blkcipher_async_decrypt(ablkcipher_request *req);

// Start-up registrations, made in this order.
int chainiv_module_init();
int eseqiv_module_init();
int aes_init();
int arc4_init();
int crypto_proc_init();

// Calls set-key with the key copied to a buffer aligned for the algorithm,
// wiped afterwards: keys at addresses the algorithm cannot read directly.
template <typename T>
int crypto_setkey_bounced(T *tfm, int (*setkey)(T *, const u8 *, unsigned int), const u8 *key,
                          unsigned int keylen, uintptr_t alignmask) {
  u8 *buffer = (u8 *)kmalloc(keylen + alignmask, GFP_ATOMIC);
  if (!buffer) return -ENOMEM;
  u8 *aligned = (u8 *)ALIGN((uintptr_t)buffer, alignmask + 1);
  memcpy(aligned, key, keylen);
  int ret = setkey(tfm, aligned, keylen);
  memset(aligned, 0, keylen);
  kfree(buffer);
  return ret;
}

// Extra bytes that let a buffer from the allocator be realigned for masks
// above its own alignment.
static inline unsigned int crypto_align_excess(unsigned int alignmask) {
  return alignmask & ~(unsigned int)(CRYPTO_MINALIGN - 1);
}

// The first spot at or after start where len bytes stay within one page.
static inline u8 *crypto_page_spot(u8 *start, unsigned int len) {
  u8 *end_page = (u8 *)(((uintptr_t)(start + len - 1)) & PAGE_MASK);
  return max(start, end_page);
}

// IV-generating entries of kinds that have nothing to generate.
int crypto_null_givencrypt(skcipher_givcrypt_request *req);
int crypto_null_givdecrypt(skcipher_givcrypt_request *req);
int crypto_no_givcrypt(skcipher_givcrypt_request *req);

// The configuration report of the block-cipher kinds: type name, generator
// name (each 64 bytes, NUL-padded), block size, key sizes and IV size, as
// one netlink attribute; -EMSGSIZE when the buffer has no room for it.
struct crypto_report_blkcipher {
  char type[64];
  char geniv[64];
  u32 blocksize;
  u32 min_keysize;
  u32 max_keysize;
  u32 ivsize;
};
static_assert(sizeof(crypto_report_blkcipher) == 144);
constexpr int CRYPTOCFGA_REPORT_BLKCIPHER = 4;
struct skbuff;
int crypto_report_blkcipher_put(skbuff *skb, const char *type, const char *geniv, u32 blocksize, u32 min_keysize,
                                u32 max_keysize, u32 ivsize);
