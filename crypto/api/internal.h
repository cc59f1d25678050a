// Shared between the registry's lookup and registration halves, and the
// block-cipher kinds.
#pragma once
#include <veska/crypto.h>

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
