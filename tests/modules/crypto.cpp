// vtest_crypto: registers the cipher "vtest" (a byte-wise xor with its
// key), the module a lookup of that name requests as "crypto-vtest". Uses
// the kernel's own headers for the algorithm record.
#define VMOD_KERNEL_HEADERS
#include <veska/crypto.h>
#include <vmod.h>

namespace {

struct vtest_ctx {
  u8 key;
};

int vtest_setkey(crypto_tfm *tfm, const u8 *key, unsigned int keylen) {
  ((vtest_ctx *)crypto_tfm_ctx(tfm))->key = keylen ? key[0] : 0;
  return 0;
}

void vtest_crypt(crypto_tfm *tfm, u8 *dst, const u8 *src) { dst[0] = src[0] ^ ((vtest_ctx *)crypto_tfm_ctx(tfm))->key; }

crypto_alg vtest_alg = {
    .list = {},
    .users = {},
    .flags = CRYPTO_ALG_TYPE_CIPHER,
    .block_size = 1,
    .context_size = sizeof(vtest_ctx),
    .align_mask = 0,
    .priority = 0,
    .refcount = 0,
    .name = "vtest",
    .driver_name = "vtest-generic",
    .type_ops = nullptr,
    .u = {.cipher = {1, 1, vtest_setkey, vtest_crypt, vtest_crypt}},
    .init = nullptr,
    .exit = nullptr,
    .destroy = nullptr,
    .owner = THIS_MODULE,
};

int __init vtest_crypto_init() { return crypto_register_alg(&vtest_alg); }
void vtest_crypto_exit() { crypto_unregister_alg(&vtest_alg); }

}  // namespace

MODULE_RECORD("vtest_crypto", vtest_crypto_init, vtest_crypto_exit);
