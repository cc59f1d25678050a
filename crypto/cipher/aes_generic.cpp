// AES with 32-bit round tables: each round turns every column into four
// table lookups taken along the ShiftRows diagonal and one round-key XOR.
// The rounds are written out in full; the key length picks where to enter.
// The tables are computed by the compiler from the field arithmetic, so the
// image carries them as read-only data and nothing runs at start-up.
#include <veska/byteorder.h>
#include <veska/crypto_aes.h>
#include <veska/errno.h>
#include <veska/string.h>
#include "../api/internal.h"

namespace {

// Implements the single-block "aes" cipher. Small field helpers build the S-boxes, and these fill
// four table sets: ft and it for the full rounds, fl and il for the last round, with fl also
// serving the key schedule. Setting a key writes both the encryption and decryption schedules into
// the transform's context, and must succeed before any block is processed. The block functions
// only read that context and the tables. Throughout, a word is one column with row 0 in its low
// byte.
constexpr u8 xtime(u8 x) { return (u8)((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

// Shift-and-add product: for each set bit of b, add the matching doubling of a. For 0x63 times 3
// that is 0x63 ^ 0xc6 = 0xa5.
constexpr u8 gf_mul(u8 a, u8 b) {
  u8 p = 0;
  while (b) {
    if (b & 1) p ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return p;
}

constexpr u8 rotl8(u8 x, int n) { return (u8)((x << n) | (x >> (8 - n))); }
// The test for zero is needed because table 0 rotates by 0, and a shift by 32 is undefined and
// would not compile in a constant. ror32 has no such test, so its n must be 1 to 31.
constexpr u32 rotl32(u32 x, int n) { return n ? (x << n) | (x >> (32 - n)) : x; }
constexpr u32 ror32(u32 x, int n) { return (x >> n) | (x << (32 - n)); }

struct sboxes {
  u8 fwd[256];
  u8 inv[256];
};

// Inverses from logarithms to the generator 3, then the affine map.
constexpr sboxes make_sboxes() {
  sboxes s{};
  u8 exp[256]{}, log[256]{};
  u8 p = 1;
  // p ^ xtime(p) multiplies by 3. Its 255 powers visit each non-zero byte once, so log is filled
  // for every x but 0.
  for (int i = 0; i < 255; i++) {
    exp[i] = p;
    log[p] = (u8)i;
    p = (u8)(p ^ xtime(p));
  }
  for (int x = 0; x < 256; x++) {
    // The inverse of 3^k is 3^(255-k). The remainder matters for x = 1, where k is 0 and index 255
    // was never filled. Zero has no inverse and stays 0. For x = 1 the next line gives 0x1f ^ 0x63
    // = 0x7c.
    u8 inv = x ? exp[(255 - log[x]) % 255] : 0;
    u8 v = (u8)(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
    s.fwd[x] = v;
    s.inv[v] = (u8)x;
  }
  return s;
}

constexpr sboxes sbox = make_sboxes();

constexpr u32 column(u8 b0, u8 b1, u8 b2, u8 b3) { return b0 | (u32)b1 << 8 | (u32)b2 << 16 | (u32)b3 << 24; }

// Substitution and MixColumns for one byte of row t: the factors 2, 1, 1, 3 down the column,
// rotated to start at row t. For x = 0, s is 0x63, which gives 0xa56363c6 in table 0 and
// 0x6363c6a5 in table 1.
constexpr u32 ft_entry(int t, int x) {
  u8 s = sbox.fwd[x];
  return rotl32(column(gf_mul(s, 2), s, s, gf_mul(s, 3)), 8 * t);
}
// The decryption counterpart, with the InvMixColumns factors 14, 9, 13, 11 applied to the inverse
// S-box value.
constexpr u32 it_entry(int t, int x) {
  u8 s = sbox.inv[x];
  return rotl32(column(gf_mul(s, 14), gf_mul(s, 9), gf_mul(s, 13), gf_mul(s, 11)), 8 * t);
}
// The last round does not mix columns, so an entry is just the substituted byte moved to row t:
// fl_entry(1, 1) is 0x7c shifted up by 8.
constexpr u32 fl_entry(int t, int x) { return (u32)sbox.fwd[x] << (8 * t); }
constexpr u32 il_entry(int t, int x) { return (u32)sbox.inv[x] << (8 * t); }

}  // namespace

// Each level repeats the one before four times, giving 4, 16, 64 and 256 entries, so that position
// i of table t holds f(t, i).
#define AES_E4(f, t, i) f(t, i), f(t, i + 1), f(t, i + 2), f(t, i + 3)
#define AES_E16(f, t, i) AES_E4(f, t, i), AES_E4(f, t, i + 4), AES_E4(f, t, i + 8), AES_E4(f, t, i + 12)
#define AES_E64(f, t, i) AES_E16(f, t, i), AES_E16(f, t, i + 16), AES_E16(f, t, i + 32), AES_E16(f, t, i + 48)
#define AES_E256(f, t) AES_E64(f, t, 0), AES_E64(f, t, 64), AES_E64(f, t, 128), AES_E64(f, t, 192)
#define AES_TABLE(f)                                                         \
  {                                                                          \
    {AES_E256(f, 0)}, {AES_E256(f, 1)}, {AES_E256(f, 2)}, { AES_E256(f, 3) } \
  }

constinit const u32 crypto_ft_tab[4][256] = AES_TABLE(ft_entry);
constinit const u32 crypto_fl_tab[4][256] = AES_TABLE(fl_entry);
constinit const u32 crypto_it_tab[4][256] = AES_TABLE(it_entry);
constinit const u32 crypto_il_tab[4][256] = AES_TABLE(il_entry);

#undef AES_TABLE
#undef AES_E256
#undef AES_E64
#undef AES_E16
#undef AES_E4

// Checks byte order, factors and row shift while compiling, so a slip in the helpers stops the
// build.
static_assert(ft_entry(0, 0) == 0xa56363c6 && it_entry(0, 0) == 0x50a7f451 && fl_entry(1, 1) == 0x7c00);

namespace {

// Each constant doubles the last in the field, so 128 is followed by 27. A 128-bit key uses all
// ten; longer keys use fewer.
constinit const u32 rco_tab[10] = {1, 2, 4, 8, 16, 32, 64, 128, 27, 54};

inline u32 byte(u32 x, int n) { return (x >> (8 * n)) & 0xff; }

// Each fl table already holds its byte substituted and in place, so the XOR just joins the four.
inline u32 sub_word(u32 x) {
  return crypto_fl_tab[0][byte(x, 0)] ^ crypto_fl_tab[1][byte(x, 1)] ^ crypto_fl_tab[2][byte(x, 2)] ^
         crypto_fl_tab[3][byte(x, 3)];
}

// InvMixColumns of one column, with bytewise doubling in GF(2^8).
inline u32 star_x(u32 x) { return ((x & 0x7f7f7f7f) << 1) ^ (((x & 0x80808080) >> 7) * 0x1b); }
// u, v, w and t are 2, 4, 8 and 9 times x, so the terms are 14x, 11x, 13x and 9x; the rotations
// bring each to its row.
inline u32 inv_mix_column(u32 x) {
  u32 u = star_x(x), v = star_x(u), w = star_x(v), t = w ^ x;
  return u ^ v ^ w ^ ror32(u ^ t, 8) ^ ror32(v ^ t, 16) ^ ror32(t, 24);
}

}  // namespace

int crypto_aes_expand_key(aes_context *ctx, const u8 *in_key, unsigned int key_len) {
  // Refused before anything is written, so a bad length leaves the earlier schedules intact.
  if (key_len != AES_KEYSIZE_128 && key_len != AES_KEYSIZE_192 && key_len != AES_KEYSIZE_256) return -EINVAL;
  ctx->key_length = key_len;
  // Key sizes of 16, 24 and 32 bytes give 10, 12 and 14 rounds, and 44, 52 and 60 words.
  unsigned int nk = key_len / 4, rounds = 6 + nk, words = 4 * (rounds + 1);
  u32 *k = ctx->key_enc;
  for (unsigned int i = 0; i < nk; i++) k[i] = get_unaligned_le32(in_key + 4 * i);
  for (unsigned int i = nk; i < words; i++) {
    u32 t = k[i - 1];
    // Row 0 is the low byte, so rotating the bytes up one row is a right rotation by 8 and the
    // constant lands in the low byte. With nk = 4, word 4 uses rco_tab[0]. Only 256-bit keys also
    // substitute halfway, at i % 8 == 4.
    if (i % nk == 0)
      t = sub_word(ror32(t, 8)) ^ rco_tab[i / nk - 1];
    else if (nk == 8 && i % 8 == 4)
      t = sub_word(t);
    k[i] = k[i - nk] ^ t;
  }
  // Decryption uses the round keys in reverse order. The first and last are copied as they are;
  // those between go through InvMixColumns, because the it tables mix the state before the key is
  // added. With 10 rounds, d[4..7] comes from k[36..39].
  u32 *d = ctx->key_dec;
  for (unsigned int c = 0; c < 4; c++) {
    d[c] = k[4 * rounds + c];
    d[4 * rounds + c] = k[c];
  }
  for (unsigned int r = 1; r < rounds; r++)
    for (unsigned int c = 0; c < 4; c++) d[4 * r + c] = inv_mix_column(k[4 * (rounds - r) + c]);
  return 0;
}

// cipher_setkey checks only the range, so a length inside it such as 20 bytes gets this far and is
// refused here.
int crypto_aes_set_key(crypto_tfm *tfm, const u8 *in_key, unsigned int key_len) {
  int err = crypto_aes_expand_key((aes_context *)crypto_tfm_ctx(tfm), in_key, key_len);
  if (!err) return 0;
  tfm->flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
  return -EINVAL;
}

namespace {

// One forward column: the input bytes along the diagonal s[n], s[n+1],
// s[n+2], s[n+3], one from each row.
#define F_COL(T, bo, bi, n, k)                                                                     \
  bo[n] = T[0][byte(bi[n], 0)] ^ T[1][byte(bi[(n + 1) & 3], 1)] ^ T[2][byte(bi[(n + 2) & 3], 2)] ^ \
          T[3][byte(bi[(n + 3) & 3], 3)] ^ (k)[n]
// Every output column reads all four input columns, so bo and bi must be different arrays. k must
// be a pointer variable, as the macro moves it on to the next round key.
#define F_ROUND(T, bo, bi, k) \
  do {                        \
    F_COL(T, bo, bi, 0, k);   \
    F_COL(T, bo, bi, 1, k);   \
    F_COL(T, bo, bi, 2, k);   \
    F_COL(T, bo, bi, 3, k);   \
    k += 4;                   \
  } while (0)

// The inverse cipher walks the diagonal the other way.
#define I_COL(T, bo, bi, n, k)                                                                     \
  bo[n] = T[0][byte(bi[n], 0)] ^ T[1][byte(bi[(n + 3) & 3], 1)] ^ T[2][byte(bi[(n + 2) & 3], 2)] ^ \
          T[3][byte(bi[(n + 1) & 3], 3)] ^ (k)[n]
#define I_ROUND(T, bo, bi, k) \
  do {                        \
    I_COL(T, bo, bi, 0, k);   \
    I_COL(T, bo, bi, 1, k);   \
    I_COL(T, bo, bi, 2, k);   \
    I_COL(T, bo, bi, 3, k);   \
    k += 4;                   \
  } while (0)

// Blocks arrive word-aligned (the algorithm's alignment mask is 3).
inline u32 load_le(const u8 *p, int i) { return le32_to_cpu(((const le32 *)p)[i]); }
inline void store_le(u8 *p, int i, u32 v) { ((le32 *)p)[i] = cpu_to_le32(v); }

// The whole block is loaded before anything is stored, so out may equal in; crypt_bounced relies
// on that.
void aes_encrypt(crypto_tfm *tfm, u8 *out, const u8 *in) {
  const aes_context *ctx = (const aes_context *)crypto_tfm_ctx(tfm);
  const u32 *kp = ctx->key_enc + 4;
  u32 b0[4], b1[4];
  b0[0] = load_le(in, 0) ^ ctx->key_enc[0];
  b0[1] = load_le(in, 1) ^ ctx->key_enc[1];
  b0[2] = load_le(in, 2) ^ ctx->key_enc[2];
  b0[3] = load_le(in, 3) ^ ctx->key_enc[3];
  // A 32-byte key enters here, a 24-byte key at the next test and a 16-byte key after both, for
  // 14, 12 or 10 rounds. Rounds are skipped in pairs, so the state is in b0 again at each entry,
  // and kp starts at the first round key in every case.
  if (ctx->key_length > 24) {
    F_ROUND(crypto_ft_tab, b1, b0, kp);
    F_ROUND(crypto_ft_tab, b0, b1, kp);
  }
  if (ctx->key_length > 16) {
    F_ROUND(crypto_ft_tab, b1, b0, kp);
    F_ROUND(crypto_ft_tab, b0, b1, kp);
  }
  F_ROUND(crypto_ft_tab, b1, b0, kp);
  F_ROUND(crypto_ft_tab, b0, b1, kp);
  F_ROUND(crypto_ft_tab, b1, b0, kp);
  F_ROUND(crypto_ft_tab, b0, b1, kp);
  F_ROUND(crypto_ft_tab, b1, b0, kp);
  F_ROUND(crypto_ft_tab, b0, b1, kp);
  F_ROUND(crypto_ft_tab, b1, b0, kp);
  F_ROUND(crypto_ft_tab, b0, b1, kp);
  F_ROUND(crypto_ft_tab, b1, b0, kp);
  // The last round takes the fl tables, which substitute and shift rows without mixing columns.
  F_ROUND(crypto_fl_tab, b0, b1, kp);
  store_le(out, 0, b0[0]);
  store_le(out, 1, b0[1]);
  store_le(out, 2, b0[2]);
  store_le(out, 3, b0[3]);
}

// Mirrors aes_encrypt with key_dec, the inverse tables and the opposite diagonal, and enters by
// key length in the same way.
void aes_decrypt(crypto_tfm *tfm, u8 *out, const u8 *in) {
  const aes_context *ctx = (const aes_context *)crypto_tfm_ctx(tfm);
  const u32 *kp = ctx->key_dec + 4;
  u32 b0[4], b1[4];
  b0[0] = load_le(in, 0) ^ ctx->key_dec[0];
  b0[1] = load_le(in, 1) ^ ctx->key_dec[1];
  b0[2] = load_le(in, 2) ^ ctx->key_dec[2];
  b0[3] = load_le(in, 3) ^ ctx->key_dec[3];
  if (ctx->key_length > 24) {
    I_ROUND(crypto_it_tab, b1, b0, kp);
    I_ROUND(crypto_it_tab, b0, b1, kp);
  }
  if (ctx->key_length > 16) {
    I_ROUND(crypto_it_tab, b1, b0, kp);
    I_ROUND(crypto_it_tab, b0, b1, kp);
  }
  I_ROUND(crypto_it_tab, b1, b0, kp);
  I_ROUND(crypto_it_tab, b0, b1, kp);
  I_ROUND(crypto_it_tab, b1, b0, kp);
  I_ROUND(crypto_it_tab, b0, b1, kp);
  I_ROUND(crypto_it_tab, b1, b0, kp);
  I_ROUND(crypto_it_tab, b0, b1, kp);
  I_ROUND(crypto_it_tab, b1, b0, kp);
  I_ROUND(crypto_it_tab, b0, b1, kp);
  I_ROUND(crypto_it_tab, b1, b0, kp);
  I_ROUND(crypto_il_tab, b0, b1, kp);
  store_le(out, 0, b0[0]);
  store_le(out, 1, b0[1]);
  store_le(out, 2, b0[2]);
  store_le(out, 3, b0[3]);
}

#undef F_COL
#undef F_ROUND
#undef I_COL
#undef I_ROUND

// With type_ops null, init_ops takes its plain cipher branch. The alignment mask makes it install
// the wrappers that bounce misaligned blocks, which the word loads above depend on.
crypto_alg aes_alg = {
    .list = {},
    .users = {},
    .flags = CRYPTO_ALG_TYPE_CIPHER,
    .block_size = AES_BLOCK_SIZE,
    .context_size = sizeof(aes_context),
    .align_mask = 3,
    .priority = 100,
    .refcount = 0,
    .name = "aes",
    .driver_name = "aes-generic",
    .type_ops = nullptr,
    .u = {.cipher = {AES_MIN_KEY_SIZE, AES_MAX_KEY_SIZE, crypto_aes_set_key, aes_encrypt, aes_decrypt}},
    .init = nullptr,
    .exit = nullptr,
    .destroy = nullptr,
    .owner = nullptr,
};

}  // namespace

// The result goes back to the start-up table, which logs a failure and carries on with the next
// step.
int aes_init() { return crypto_register_alg(&aes_alg); }
