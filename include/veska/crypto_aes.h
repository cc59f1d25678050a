// The AES block cipher (128-, 192- and 256-bit keys) and its round tables.
//
// Word convention: a column word holds the column's four bytes with row 0
// in the least significant byte; blocks and keys are read and written as
// little-endian words.
#pragma once
#include <veska/crypto.h>

constexpr unsigned int AES_MIN_KEY_SIZE = 16;
constexpr unsigned int AES_MAX_KEY_SIZE = 32;
constexpr unsigned int AES_KEYSIZE_128 = 16;
constexpr unsigned int AES_KEYSIZE_192 = 24;
constexpr unsigned int AES_KEYSIZE_256 = 32;
constexpr unsigned int AES_BLOCK_SIZE = 16;
constexpr unsigned int AES_MAX_KEYLENGTH_U32 = 60;

struct aes_context {
  u32 key_enc[AES_MAX_KEYLENGTH_U32];  // encryption round keys
  u32 key_dec[AES_MAX_KEYLENGTH_U32];  // round keys of the equivalent inverse cipher
  u32 key_length;                      // 16, 24 or 32
};

// Round tables: entry x of table 0 is the (Inv)MixColumns column of the
// (inverse) S-box output of x in row 0; tables 1-3 are it rotated left by
// 8, 16 and 24 bits. The last-round tables hold the S-box value in byte 0-3.
extern const u32 crypto_ft_tab[4][256];
extern const u32 crypto_fl_tab[4][256];
extern const u32 crypto_it_tab[4][256];
extern const u32 crypto_il_tab[4][256];

[[nodiscard]] int crypto_aes_expand_key(aes_context *ctx, const u8 *in_key, unsigned int key_len);
[[nodiscard]] int crypto_aes_set_key(crypto_tfm *tfm, const u8 *in_key, unsigned int key_len);
