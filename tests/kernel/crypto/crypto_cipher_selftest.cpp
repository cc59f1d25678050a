// The built-in ciphers against published known answers: AES (FIPS-197
// appendices A.1, B and C, checked on the host with openssl enc
// -aes-*-ecb -nopad) and ARC4 (the RFC 6229 keystreams, byte by byte through
// "arc4" and over unevenly split scatterlists through "ecb(arc4)").
#include <veska/crypto_aes.h>
#include <veska/crypto_skcipher.h>
#include <veska/err.h>
#include <veska/irqflags.h>
#include <veska/printk.h>
#include <mips/mipsregs.h>
#include <veska/errno.h>
#include <veska/mm.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "bench_window.h"

namespace {

int hexval(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
void unhex(u8 *out, const char *hex) {
  for (; hex[0] && hex[1]; hex += 2) *out++ = (u8)(hexval(hex[0]) << 4 | hexval(hex[1]));
}

// --- AES ---------------------------------------------------------------------

u8 gf_mul(u8 a, u8 b) {
  u8 p = 0;
  for (int i = 0; i < 8; i++) {
    if (b & 1) p ^= a;
    b >>= 1;
    a = (u8)((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
  }
  return p;
}

// The S-box the slow way: the inverse found by search, then the affine map
// written bit by bit.
u8 sbox(u8 x) {
  u8 inv = 0;
  for (int y = 1; y < 256 && x; y++)
    if (gf_mul(x, (u8)y) == 1) inv = (u8)y;
  u8 s = 0;
  for (int i = 0; i < 8; i++) {
    int bit = (inv >> i) ^ (inv >> ((i + 4) % 8)) ^ (inv >> ((i + 5) % 8)) ^ (inv >> ((i + 6) % 8)) ^
              (inv >> ((i + 7) % 8)) ^ (0x63 >> i);
    s |= (u8)((bit & 1) << i);
  }
  return s;
}

u32 word(u8 b0, u8 b1, u8 b2, u8 b3) { return b0 | (u32)b1 << 8 | (u32)b2 << 16 | (u32)b3 << 24; }
u32 rotl(u32 x, int n) { return n ? (x << n) | (x >> (32 - n)) : x; }

struct aes_case {
  const char *key, *plain, *cipher;
};
const aes_case aes_cases[] = {
    // FIPS-197 Appendix C.1, C.2, C.3.
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
    // Appendix B.
    {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
};

}  // namespace

SELFTEST(crypto, aes_known_answers) {
  crypto_tfm *tfm = crypto_alloc_cipher("aes", 0, 0);
  ASSERT_TRUE(!IS_ERR(tfm));
  EXPECT_STREQ(tfm->alg->driver_name, "aes-generic");
  EXPECT_EQ(tfm->alg->priority, 100);
  for (const auto &c : aes_cases) {
    alignas(4) u8 key[32], plain[16], want[16], out[16], back[16];
    unsigned int keylen = (unsigned int)strlen(c.key) / 2;
    unhex(key, c.key);
    unhex(plain, c.plain);
    unhex(want, c.cipher);
    EXPECT_EQ(crypto_cipher_setkey(tfm, key, keylen), 0);
    crypto_cipher_encrypt_one(tfm, out, plain);
    EXPECT_EQ(memcmp(out, want, 16), 0);
    crypto_cipher_decrypt_one(tfm, back, out);
    EXPECT_EQ(memcmp(back, plain, 16), 0);
    // In place, as the one-block operations allow.
    crypto_cipher_encrypt_one(tfm, back, back);
    EXPECT_EQ(memcmp(back, want, 16), 0);
  }
  crypto_free_tfm(tfm);
  // The exact driver name finds the same algorithm.
  EXPECT_EQ(crypto_has_alg("aes-generic", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK), 1);
}

SELFTEST(crypto, aes_key_schedule_and_tables) {
  static aes_context ctx;
  u8 key[16];
  unhex(key, "2b7e151628aed2a6abf7158809cf4f3c");
  ASSERT_TRUE(crypto_aes_expand_key(&ctx, key, 16) == 0);
  EXPECT_EQ(ctx.key_length, 16u);
  // Appendix A.1: w0 = 2b7e1516 and w43 = b6630ca6, as little-endian words.
  EXPECT_EQ(ctx.key_enc[0], 0x16157e2bu);
  EXPECT_EQ(ctx.key_enc[4], 0x17fefaa0u);  // w4 = a0fafe17
  EXPECT_EQ(ctx.key_enc[43], 0xa60c63b6u);
  // The decryption schedule starts with the last round key and ends with the first.
  EXPECT_EQ(ctx.key_dec[0], ctx.key_enc[40]);
  EXPECT_EQ(ctx.key_dec[43], ctx.key_enc[3]);

  // A length inside 16-32 that is no AES key changes nothing.
  memset(&ctx, 0x5a, sizeof ctx);
  u8 key20[20] = {};
  EXPECT_EQ(crypto_aes_expand_key(&ctx, key20, 20), -EINVAL);
  bool untouched = true;
  for (size_t i = 0; i < sizeof ctx; i++) untouched &= ((u8 *)&ctx)[i] == 0x5a;
  EXPECT_TRUE(untouched);

  // The S-box once, and its inverse from it; an S-box that is no
  // permutation leaves some value without exactly one preimage.
  static u8 s_of[256], inv_of[256];
  u16 preimages[256] = {};
  for (int y = 0; y < 256; y++) {
    s_of[y] = sbox((u8)y);
    inv_of[s_of[y]] = (u8)y;
    preimages[s_of[y]]++;
  }
  int bad = 0;
  for (int x = 0; x < 256; x++) {
    bad += preimages[x] != 1;
    u8 s = s_of[x];
    u32 ft = word(gf_mul(s, 2), s, s, gf_mul(s, 3));
    u8 inv = inv_of[x];
    u32 it = word(gf_mul(inv, 14), gf_mul(inv, 9), gf_mul(inv, 13), gf_mul(inv, 11));
    for (int t = 0; t < 4; t++) {
      bad += crypto_ft_tab[t][x] != rotl(ft, 8 * t);
      bad += crypto_it_tab[t][x] != rotl(it, 8 * t);
      bad += crypto_fl_tab[t][x] != (u32)s << (8 * t);
      bad += crypto_il_tab[t][x] != (u32)inv << (8 * t);
    }
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(crypto_fl_tab[0][0x53], 0xedu);  // S(53) = ed, FIPS-197 figure 7
}

SELFTEST(crypto, aes_transform_keys_and_alignment) {
  crypto_tfm *tfm = crypto_alloc_cipher("aes", 0, 0);
  ASSERT_TRUE(!IS_ERR(tfm));
  alignas(4) u8 key[40], plain[40], a[16], b[40];
  unhex(key, "2b7e151628aed2a6abf7158809cf4f3c");
  EXPECT_EQ(crypto_cipher_setkey(tfm, key, 15), -EINVAL);
  EXPECT_EQ(crypto_tfm_get_flags(tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN, CRYPTO_TFM_RES_BAD_KEY_LEN);
  EXPECT_EQ(crypto_cipher_setkey(tfm, key, 16), 0);
  EXPECT_EQ(crypto_tfm_get_flags(tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN, 0u);
  EXPECT_EQ(crypto_cipher_setkey(tfm, key, 20), -EINVAL);  // inside the range, yet no AES length
  EXPECT_EQ(crypto_tfm_get_flags(tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN, CRYPTO_TFM_RES_BAD_KEY_LEN);
  // A key at an odd address and blocks at odd addresses give the aligned result.
  memmove(key + 1, key, 16);
  EXPECT_EQ(crypto_cipher_setkey(tfm, key + 1, 16), 0);
  unhex(plain, "3243f6a8885a308d313198a2e0370734");
  memcpy(plain + 21, plain, 16);
  crypto_cipher_encrypt_one(tfm, a, plain);
  crypto_cipher_encrypt_one(tfm, b + 1, plain + 21);
  u8 want[16];
  unhex(want, "3925841d02dc09fbdc118597196a0b32");
  EXPECT_EQ(memcmp(a, want, 16), 0);
  EXPECT_EQ(memcmp(b + 1, want, 16), 0);
  crypto_cipher_decrypt_one(tfm, b + 18, b + 1);
  EXPECT_EQ(memcmp(b + 18, plain, 16), 0);
  crypto_free_tfm(tfm);
}

// --- ARC4 ----------------------------------------------------------------------

namespace {

// RFC 6229 keystreams for the keys 01 02 03 ... of each length, at offsets
// 0, 16, 240 and 4096.
struct arc4_case {
  unsigned int keylen;
  const char *at[4];
};
constexpr unsigned int arc4_offsets[4] = {0, 16, 240, 4096};
const arc4_case arc4_cases[] = {
    {5,
     {"b2396305f03dc027ccc3524a0a1118a8", "6982944f18fc82d589c403a47a0d0919",
      "28cb1132c96ce286421dcaadb8b69eae", "ff25b58995996707e51fbdf08b34d875"}},
    {7,
     {"293f02d47f37c9b633f2af5285feb46b", "e620f1390d19bd84e2e0fd752031afc1",
      "914f02531c9218810df60f67e338154c", "e74b0b9731227fd37c0ec08a47ddd8b8"}},
    {8,
     {"97ab8a1bf0afb96132f2f67258da15a8", "8263efdb45c4a18684ef87e6b19e5b09",
      "9636ebc9841926f4f7d1f362bddf6e18", "3fb46e2c8f0f068edce8cdcd7dfc5862"}},
    {10,
     {"ede3b04643e586cc907dc21851709902", "03516ba78f413beb223aa5d4d2df6711",
      "3cfd6cb58ee0fdde640176ad0000044d", "08b6be45124a43e2eb77953f84dc8553"}},
    {16,
     {"9ac7cc9a609d1ef7b2932899cde41b97", "5248c4959014126a6e8a84f11d1a9e1c",
      "065902e4b620f6cc36c8589f66432f2b", "a36a4c301ae8ac13610ccbc12256cacc"}},
    {24,
     {"0595e57fe5f0bb3c706edac8a4b2db11", "dfde31344a1af769c74f070aee9e2326",
      "b06b9b1e195d13d8f4a7995c4553ac05", "3cb0f3b5020a98b82af9fe154484a168"}},
    {32,
     {"eaa6bd25880bf93d3f5d1e4ca2611d91", "cfa45c9f7e714b54bdfa80027cb14380",
      "114ae344ded71b35f2e60febad727fd8", "f3e4c0a2e02d1d01f7f0a74618af2b48"}},
};

constexpr unsigned int STREAM = 4112;

// How many of a case's four pieces the keystream in ks gets wrong.
int arc4_mismatches(const arc4_case &c, const u8 *ks) {
  int bad = 0;
  for (int i = 0; i < 4; i++) {
    u8 want[16];
    unhex(want, c.at[i]);
    bad += memcmp(ks + arc4_offsets[i], want, 16) != 0;
  }
  return bad;
}

void arc4_key(u8 *key, unsigned int len) {
  for (unsigned int i = 0; i < len; i++) key[i] = (u8)(i + 1);
}

}  // namespace

SELFTEST(crypto, arc4_byte_cipher_keystream) {
  crypto_tfm *tfm = crypto_alloc_cipher("arc4", 0, 0);
  ASSERT_TRUE(!IS_ERR(tfm));
  EXPECT_STREQ(tfm->alg->driver_name, "arc4-generic");
  u8 *ks = (u8 *)kmalloc(STREAM, GFP_KERNEL);
  ASSERT_TRUE(ks);
  for (const auto &c : arc4_cases) {
    u8 key[32];
    arc4_key(key, c.keylen);
    EXPECT_EQ(crypto_cipher_setkey(tfm, key, c.keylen), 0);
    for (unsigned int i = 0; i < STREAM; i++) {
      u8 zero = 0;
      crypto_cipher_encrypt_one(tfm, ks + i, &zero);
    }
    EXPECT_EQ(arc4_mismatches(c, ks), 0);
  }
  u8 key[258] = {};
  EXPECT_EQ(crypto_cipher_setkey(tfm, key, 0), -EINVAL);
  EXPECT_EQ(crypto_cipher_setkey(tfm, key, 257), -EINVAL);
  EXPECT_EQ(crypto_cipher_setkey(tfm, key, 256), 0);
  kfree(ks);
  crypto_free_tfm(tfm);
}

SELFTEST(crypto, arc4_block_cipher_over_split_lists) {
  crypto_blkcipher *tfm = crypto_alloc_blkcipher("ecb(arc4)", 0, 0);
  ASSERT_TRUE(!IS_ERR(tfm));
  EXPECT_STREQ(crypto_blkcipher_tfm(tfm)->alg->driver_name, "ecb(arc4)-generic");
  EXPECT_EQ(crypto_blkcipher_ivsize(tfm), 0u);
  // Two physically adjacent pages: the 4096-byte entry starts inside the
  // first and ends inside the second.
  page *pg = alloc_pages(GFP_KERNEL, 1);
  ASSERT_TRUE(pg);
  u8 *area = (u8 *)page_address(pg);
  u8 *ks = (u8 *)kmalloc(STREAM, GFP_KERNEL);
  ASSERT_TRUE(ks);
  static const struct { unsigned int off, len; } pieces[] = {{10, 1}, {30, 7}, {2000, 4096}, {6200, 8}};
  for (const auto &c : arc4_cases) {
    u8 key[32];
    arc4_key(key, c.keylen);
    EXPECT_EQ(crypto_blkcipher_setkey(tfm, key, c.keylen), 0);
    memset(area, 0, 2 * PAGE_SIZE);
    sg_entry sg[4];
    sg_init_table(sg, 4);
    for (int i = 0; i < 4; i++) sg_set_buf(&sg[i], area + pieces[i].off, pieces[i].len);
    blkcipher_desc desc = {tfm, nullptr, 0};
    EXPECT_EQ(crypto_blkcipher_encrypt(&desc, sg, sg, STREAM), 0);
    unsigned int at = 0;
    for (const auto &p : pieces) {
      memcpy(ks + at, area + p.off, p.len);
      at += p.len;
    }
    EXPECT_EQ(arc4_mismatches(c, ks), 0);
  }

  // One transform continues its keystream across calls; a second one keyed
  // alike takes the data back; source and destination may differ.
  u8 key[5];
  arc4_key(key, 5);
  crypto_blkcipher *back = crypto_alloc_blkcipher("ecb(arc4)", 0, 0);
  ASSERT_TRUE(!IS_ERR(back));
  EXPECT_EQ(crypto_blkcipher_setkey(tfm, key, 5), 0);
  EXPECT_EQ(crypto_blkcipher_setkey(back, key, 5), 0);
  u8 msg[32], enc[32], dec[32];
  for (int i = 0; i < 32; i++) msg[i] = (u8)(i * 3);
  sg_entry s, d;
  blkcipher_desc desc = {tfm, nullptr, 0};
  sg_init_one(&s, msg, 10);
  sg_init_one(&d, enc, 10);
  EXPECT_EQ(crypto_blkcipher_encrypt(&desc, &d, &s, 10), 0);
  sg_init_one(&s, msg + 10, 22);
  sg_init_one(&d, enc + 10, 22);
  EXPECT_EQ(crypto_blkcipher_encrypt(&desc, &d, &s, 22), 0);
  u8 want[16];
  unhex(want, arc4_cases[0].at[0]);
  bool stream = true;
  for (int i = 0; i < 16; i++) stream &= (u8)(enc[i] ^ msg[i]) == want[i];
  EXPECT_TRUE(stream);
  blkcipher_desc desc2 = {back, nullptr, 0};
  sg_init_one(&s, enc, 32);
  sg_init_one(&d, dec, 32);
  EXPECT_EQ(crypto_blkcipher_decrypt(&desc2, &d, &s, 32), 0);
  EXPECT_EQ(memcmp(dec, msg, 32), 0);

  u8 big[258] = {};
  EXPECT_EQ(crypto_blkcipher_setkey(tfm, big, 0), -EINVAL);
  EXPECT_EQ(crypto_tfm_get_flags(crypto_blkcipher_tfm(tfm)) & CRYPTO_TFM_RES_BAD_KEY_LEN,
            CRYPTO_TFM_RES_BAD_KEY_LEN);
  EXPECT_EQ(crypto_blkcipher_setkey(tfm, big, 257), -EINVAL);
  crypto_free_blkcipher(back);
  crypto_free_blkcipher(tfm);
  kfree(ks);
  __free_pages(pg, 1);
}

// Emulated instructions of one AES-128 block through the cipher
// transform's encrypt operation, aligned buffers, key set once (Count
// ticks once per two).
SELFTEST(crypto_bench, aes_encrypt_16) {
  crypto_tfm *tfm = crypto_alloc_cipher("aes", 0, 0);
  ASSERT_TRUE(!IS_ERR(tfm));
  alignas(4) u8 key[16], block[16];
  unhex(key, "000102030405060708090a0b0c0d0e0f");
  unhex(block, "00112233445566778899aabbccddeeff");
  ASSERT_TRUE(crypto_cipher_setkey(tfm, key, 16) == 0);
  constexpr u32 N = 1024;
  u32 ticks;
  {
    irq_save_guard g;
    selftest_bench_begin();
    u32 start = read_c0_count();
    for (u32 i = 0; i < N; i++) crypto_cipher_encrypt_one(tfm, block, block);
    ticks = read_c0_count() - start;
    selftest_bench_end();
  }
  u32 per_block = ticks * 2 / N;
  printk("aes_encrypt_16 %u instructions\n", per_block);
  EXPECT_TRUE(per_block > 0);
  crypto_free_tfm(tfm);
}
