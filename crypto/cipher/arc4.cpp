// ARC4, offered as a one-byte cipher ("arc4") and as a block cipher over
// scatterlists ("ecb(arc4)"). Encrypting and decrypting are the same
// keystream XOR, and both advance the transform's state: one transform
// continues its keystream across calls.
#include <veska/crypto_skcipher.h>
#include <veska/string.h>
#include "../api/internal.h"

namespace {

// Keys and runs a byte-wise keystream generator and registers it under two names. Both entries
// share one key setup and one context layout; the scatterlist form feeds each mapped stretch to
// the same loop that the one-byte form calls with length 1. A key must be set before data is
// processed, and setting one again restarts the keystream. No lock is taken here, so users of one
// transform must take turns.
constexpr unsigned int ARC4_MIN_KEY_SIZE = 1;
constexpr unsigned int ARC4_MAX_KEY_SIZE = 256;
constexpr unsigned int ARC4_BLOCK_SIZE = 1;

// S stays a permutation of 0..255, since after the identity fill its entries are only swapped. x
// and y are masked to 0..255 and so index it directly.
struct arc4_context {
  u32 S[256];
  u32 x, y;
};

int arc4_set_key(crypto_tfm *tfm, const u8 *in_key, unsigned int key_len) {
  arc4_context *ctx = (arc4_context *)crypto_tfm_ctx(tfm);
  // The first byte uses index 1, as the keystream's definition does.
  ctx->x = 1;
  ctx->y = 0;
  for (int i = 0; i < 256; i++) ctx->S[i] = (u32)i;
  u32 j = 0;
  unsigned int k = 0;
  for (int i = 0; i < 256; i++) {
    u32 a = ctx->S[i];
    j = (j + in_key[k] + a) & 0xff;
    ctx->S[i] = ctx->S[j];
    ctx->S[j] = a;
    // Repeats a short key: three bytes are used as 0, 1, 2, 0, and so on. key_len must be at least
    // 1, because in_key[0] is read before the length is compared.
    if (++k >= key_len) k = 0;
  }
  return 0;
}

void arc4_crypt(arc4_context *ctx, u8 *out, const u8 *in, unsigned int len) {
  u32 *const S = ctx->S;
  u32 x = ctx->x, y = ctx->y;
  while (len--) {
    u32 a = S[x];
    y = (y + a) & 0xff;
    u32 b = S[y];
    S[y] = a;
    S[x] = b;
    *out++ = (u8)(*in++ ^ S[(a + b) & 0xff]);
    x = (x + 1) & 0xff;
  }
  // x is stored already advanced, so a message split over several calls gets the same keystream as
  // one handled whole.
  ctx->x = x;
  ctx->y = y;
}

void arc4_crypt_one(crypto_tfm *tfm, u8 *out, const u8 *in) {
  arc4_crypt((arc4_context *)crypto_tfm_ctx(tfm), out, in, 1);
}

int ecb_arc4_crypt(blkcipher_desc *desc, sg_entry *dst, sg_entry *src, unsigned int nbytes) {
  arc4_context *ctx = (arc4_context *)crypto_blkcipher_ctx(desc->tfm);
  blkcipher_walk walk;
  walk.flags = 0;
  blkcipher_walk_init(&walk, dst, src, nbytes);
  int err = blkcipher_walk_virt(desc, &walk);
  while (walk.nbytes > 0) {
    arc4_crypt(ctx, walk.dst.addr, walk.src.addr, walk.nbytes);
    // The 0 reports the whole stretch as processed; the walk then sets nbytes for the next one,
    // and 0 there ends the loop.
    err = blkcipher_walk_done(desc, &walk, 0);
  }
  return err;
}

crypto_alg arc4_algs[2] = {
    {
        .list = {},
        .users = {},
        .flags = CRYPTO_ALG_TYPE_CIPHER,
        .block_size = ARC4_BLOCK_SIZE,
        .context_size = sizeof(arc4_context),
        .align_mask = 0,
        .priority = 0,
        .refcount = 0,
        .name = "arc4",
        .driver_name = "",
        .type_ops = nullptr,
        .u = {.cipher = {ARC4_MIN_KEY_SIZE, ARC4_MAX_KEY_SIZE, arc4_set_key, arc4_crypt_one, arc4_crypt_one}},
        .init = nullptr,
        .exit = nullptr,
        .destroy = nullptr,
        .owner = nullptr,
    },
    {
        .list = {},
        .users = {},
        .flags = CRYPTO_ALG_TYPE_BLKCIPHER,
        .block_size = ARC4_BLOCK_SIZE,
        .context_size = sizeof(arc4_context),
        .align_mask = 0,
        .priority = 100,
        .refcount = 0,
        .name = "ecb(arc4)",
        .driver_name = "",
        .type_ops = &crypto_blkcipher_type,
        .u = {.blkcipher = {arc4_set_key, ecb_arc4_crypt, ecb_arc4_crypt, nullptr, ARC4_MIN_KEY_SIZE,
                            ARC4_MAX_KEY_SIZE, 0}},
        .init = nullptr,
        .exit = nullptr,
        .destroy = nullptr,
        .owner = nullptr,
    },
};

}  // namespace

int arc4_init() { return crypto_register_algs(arc4_algs, 2); }
