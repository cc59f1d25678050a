// The block-cipher kinds with test ciphers of block size 16: the walker's
// fast, slow, copy and physical chunks, its errors, the asynchronous walk's
// deferred writes, skipping and copying along scatterlists, the front end,
// and the listing's lines for each kind and for a waiting larval.
#include <veska/crypto_rng.h>
#include <veska/crypto_skcipher.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/kthread.h>
#include <veska/mm.h>
#include <veska/namei.h>
#include <veska/open.h>
#include <veska/binfmts.h>
#include <veska/file.h>
#include <veska/pid.h>
#include <veska/mount.h>
#include <veska/delay.h>
#include <veska/preempt.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "crypto_test.h"

#include "log_search.h"

namespace {

// What the test ciphers saw of their walks.
struct walk_log {
  int chunks, slow, copy, diff, misaligned;
  bool phys_ok;
  int leftover_on_slow;  // report this many bytes left on a slow chunk
} wlog;

void log_chunk(const blkcipher_walk *w, unsigned int alignmask) {
  wlog.chunks++;
  if (w->flags & BLKCIPHER_WALK_SLOW) wlog.slow++;
  if (w->flags & BLKCIPHER_WALK_COPY) wlog.copy++;
  if (w->flags & BLKCIPHER_WALK_DIFF) wlog.diff++;
}

// Each 16-byte block XORed with the key: position-independent, so any
// chunking must give the contiguous result.
void xor_blocks(const u8 *key, u8 *dst, const u8 *src, unsigned int n) {
  for (unsigned int i = 0; i < n; i++) dst[i] = src[i] ^ key[i % 16];
}

int vblk_setkey(crypto_tfm *tfm, const u8 *key, unsigned int len) {
  memcpy(crypto_tfm_ctx(tfm), key, 16);
  return 0;
}

int vblk_crypt(blkcipher_desc *desc, sg_entry *dst, sg_entry *src, unsigned int nbytes) {
  const u8 *key = (const u8 *)crypto_blkcipher_ctx(desc->tfm);
  unsigned int am = crypto_blkcipher_alignmask(desc->tfm);
  blkcipher_walk walk;
  walk.flags = 0;
  blkcipher_walk_init(&walk, dst, src, nbytes);
  int err = blkcipher_walk_virt(desc, &walk);
  while (walk.nbytes) {
    log_chunk(&walk, am);
    if (((uintptr_t)walk.src.addr | (uintptr_t)walk.dst.addr) & am) wlog.misaligned++;
    unsigned int n = walk.nbytes - walk.nbytes % 16;
    xor_blocks(key, walk.dst.addr, walk.src.addr, n);
    int left = (int)(walk.nbytes % 16);
    if ((walk.flags & BLKCIPHER_WALK_SLOW) && wlog.leftover_on_slow) left = wlog.leftover_on_slow;
    err = blkcipher_walk_done(desc, &walk, left);
  }
  return err;
}

// The same in physical mode: chunks come as pages and offsets.
sg_entry *phys_expect;
int vblk_crypt_phys(blkcipher_desc *desc, sg_entry *dst, sg_entry *src, unsigned int nbytes) {
  const u8 *key = (const u8 *)crypto_blkcipher_ctx(desc->tfm);
  blkcipher_walk walk;
  walk.flags = 0;
  blkcipher_walk_init(&walk, dst, src, nbytes);
  int err = blkcipher_walk_phys(desc, &walk);
  wlog.phys_ok = true;
  while (walk.nbytes) {
    log_chunk(&walk, 0);
    if (wlog.chunks == 1 && phys_expect)
      wlog.phys_ok &= walk.src.page == sg_page(phys_expect) && walk.src.offset == phys_expect->offset;
    wlog.phys_ok &= walk.src.offset < PAGE_SIZE && walk.dst.offset < PAGE_SIZE;
    u8 *s = (u8 *)page_address(walk.src.page) + walk.src.offset;
    u8 *d = (u8 *)page_address(walk.dst.page) + walk.dst.offset;
    unsigned int n = walk.nbytes - walk.nbytes % 16;
    xor_blocks(key, d, s, n);
    err = blkcipher_walk_done(desc, &walk, (int)(walk.nbytes % 16));
  }
  return err;
}

void make_blk(crypto_alg *alg, const char *name, unsigned int alignmask, unsigned int ivsize,
              int (*crypt)(blkcipher_desc *, sg_entry *, sg_entry *, unsigned int)) {
  memset(alg, 0, sizeof *alg);
  strlcpy(alg->name, name, sizeof alg->name);
  alg->flags = CRYPTO_ALG_TYPE_BLKCIPHER;
  alg->block_size = 16;
  alg->context_size = 16;
  alg->align_mask = alignmask;
  alg->priority = 100;
  alg->type_ops = &crypto_blkcipher_type;
  alg->u.blkcipher = {vblk_setkey, crypt, crypt, nullptr, 16, 16, ivsize};
}

const u8 walk_key[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                         0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};

// Runs a cipher over the list and checks the result against the
// contiguous XOR of the gathered source.
bool crypt_matches(crypto_blkcipher *tfm, sg_entry *dst, sg_entry *src, unsigned int n, const u8 *plain) {
  blkcipher_desc desc = {tfm, nullptr, 0};
  if (crypto_blkcipher_encrypt(&desc, dst, src, n)) return false;
  u8 got[64], want[64];
  sg_copy_to_buffer(dst, (unsigned int)sg_nents(dst), got, n);
  xor_blocks(walk_key, want, plain, n);
  return memcmp(got, want, n) == 0;
}

}  // namespace

SELFTEST(crypto, walk_slow_copy_and_errors) {
  no_modprobe quiet;
  crypto_alg plain_alg, aligned_alg;
  make_blk(&plain_alg, "vblk", 0, 0, vblk_crypt);
  make_blk(&aligned_alg, "vblka", 3, 0, vblk_crypt);
  ASSERT_TRUE(crypto_register_alg(&plain_alg) == 0);
  ASSERT_TRUE(crypto_register_alg(&aligned_alg) == 0);
  crypto_blkcipher *tfm = crypto_alloc_blkcipher("vblk", 0, 0);
  crypto_blkcipher *atfm = crypto_alloc_blkcipher("vblka", 0, 0);
  ASSERT_TRUE(!IS_ERR(tfm) && !IS_ERR(atfm));
  EXPECT_EQ(crypto_blkcipher_setkey(tfm, walk_key, 16), 0);
  EXPECT_EQ(crypto_blkcipher_setkey(atfm, walk_key, 16), 0);
  alignas(16) u8 buf[96], msg[48];
  for (int i = 0; i < 48; i++) msg[i] = (u8)(i * 11 + 1);

  // One 16-byte block over two 8-byte entries: a slow chunk gathers it.
  sg_entry sg[3];
  crypto_blkcipher *both[] = {tfm, atfm};
  for (crypto_blkcipher *t : both) {
    memcpy(buf, msg, 8);
    memcpy(buf + 40, msg + 8, 8);
    sg_init_table(sg, 2);
    sg_set_buf(&sg[0], buf, 8);
    sg_set_buf(&sg[1], buf + 40, 8);
    wlog = {};
    EXPECT_TRUE(crypt_matches(t, sg, sg, 16, msg));
    EXPECT_EQ(wlog.slow, 1);
    EXPECT_EQ(wlog.chunks, 1);
  }

  // Contiguous and aligned: one fast chunk, in place, no bounce.
  memcpy(buf, msg, 48);
  sg_init_one(sg, buf, 48);
  wlog = {};
  EXPECT_TRUE(crypt_matches(atfm, sg, sg, 48, msg));
  EXPECT_EQ(wlog.chunks, 1);
  EXPECT_EQ(wlog.slow + wlog.copy + wlog.diff, 0);

  // A misaligned entry goes through the bounce page; the cipher only ever
  // sees aligned addresses. Distinct source and destination entries.
  sg_entry d;
  memcpy(buf + 1, msg, 32);
  sg_init_one(sg, buf + 1, 32);
  sg_init_one(&d, buf + 48, 32);
  wlog = {};
  EXPECT_TRUE(crypt_matches(atfm, &d, sg, 32, msg));
  EXPECT_EQ(wlog.copy, 1);
  EXPECT_EQ(wlog.misaligned, 0);
  // Without an alignment need the same list takes the fast path, with
  // source and destination told apart.
  memcpy(buf + 1, msg, 32);
  wlog = {};
  EXPECT_TRUE(crypt_matches(tfm, &d, sg, 32, msg));
  EXPECT_EQ(wlog.copy, 0);
  EXPECT_EQ(wlog.diff, 1);

  // 15 bytes are less than one block.
  memcpy(buf, msg, 15);
  sg_init_one(sg, buf, 15);
  blkcipher_desc desc = {tfm, nullptr, 0};
  EXPECT_EQ(crypto_blkcipher_encrypt(&desc, sg, sg, 15), -EINVAL);
  EXPECT_EQ(desc.flags & CRYPTO_TFM_RES_BAD_BLOCK_LEN, CRYPTO_TFM_RES_BAD_BLOCK_LEN);
  // Nothing to do ends the walk at once.
  desc.flags = 0;
  wlog = {};
  EXPECT_EQ(crypto_blkcipher_encrypt(&desc, sg, sg, 0), 0);
  EXPECT_EQ(wlog.chunks, 0);

  // A slow chunk may not leave bytes over.
  sg_init_table(sg, 2);
  sg_set_buf(&sg[0], buf, 8);
  sg_set_buf(&sg[1], buf + 40, 8);
  u64 seq = log_seq_now();
  wlog = {};
  wlog.leftover_on_slow = 4;
  EXPECT_EQ(crypto_blkcipher_encrypt(&desc, sg, sg, 16), -EINVAL);
  EXPECT_EQ(logged_since(seq, "at crypto/blkcipher:114"), 1);
  wlog.leftover_on_slow = 0;

  // Hard-interrupt context: one warning, and -EDEADLK every time.
  sg_init_one(sg, buf, 16);
  seq = log_seq_now();
  preempt_count_add(HARDIRQ_OFFSET);
  int in_irq1 = crypto_blkcipher_encrypt(&desc, sg, sg, 16);
  int in_irq2 = crypto_blkcipher_encrypt(&desc, sg, sg, 16);
  preempt_count_sub(HARDIRQ_OFFSET);
  EXPECT_EQ(in_irq1, -EDEADLK);
  EXPECT_EQ(in_irq2, -EDEADLK);
  EXPECT_EQ(logged_since(seq, "at crypto/blkcipher:327"), 1);

  crypto_free_blkcipher(atfm);
  crypto_free_blkcipher(tfm);
  EXPECT_EQ(crypto_unregister_alg(&aligned_alg), 0);
  EXPECT_EQ(crypto_unregister_alg(&plain_alg), 0);
}

SELFTEST(crypto, walk_physical_and_misaligned_iv) {
  no_modprobe quiet;
  crypto_alg phys_alg, iv_alg;
  make_blk(&phys_alg, "vblkp", 0, 0, vblk_crypt_phys);
  make_blk(&iv_alg, "vblkiv", 3, 16, vblk_crypt);
  ASSERT_TRUE(crypto_register_alg(&phys_alg) == 0);
  ASSERT_TRUE(crypto_register_alg(&iv_alg) == 0);
  crypto_blkcipher *tfm = crypto_alloc_blkcipher("vblkp", 0, 0);
  ASSERT_TRUE(!IS_ERR(tfm));
  EXPECT_EQ(crypto_blkcipher_setkey(tfm, walk_key, 16), 0);
  page *pg = alloc_pages(GFP_KERNEL, 1);
  ASSERT_TRUE(pg);
  u8 *area = (u8 *)page_address(pg);
  u8 msg[64];
  for (int i = 0; i < 64; i++) msg[i] = (u8)(0x80 + i * 5);
  // 64 bytes from 4064: 32 in one page, 32 in the next, so two chunks,
  // each reported by page and offset.
  memcpy(area + 4064, msg, 64);
  sg_entry sg;
  sg_init_one(&sg, area + 4064, 64);
  phys_expect = &sg;
  wlog = {};
  EXPECT_TRUE(crypt_matches(tfm, &sg, &sg, 64, msg));
  EXPECT_TRUE(wlog.phys_ok);
  EXPECT_EQ(wlog.chunks, 2);
  // A block that straddles the page boundary is reported from the bounce
  // buffer, still as a page and an offset.
  memcpy(area + 4088, msg, 32);
  sg_init_one(&sg, area + 4088, 32);
  phys_expect = nullptr;
  wlog = {};
  EXPECT_TRUE(crypt_matches(tfm, &sg, &sg, 32, msg));
  EXPECT_TRUE(wlog.phys_ok);
  EXPECT_EQ(wlog.slow, 1);
  crypto_free_blkcipher(tfm);

  // A misaligned IV is worked on in an aligned copy and handed back.
  tfm = crypto_alloc_blkcipher("vblkiv", 0, 0);
  ASSERT_TRUE(!IS_ERR(tfm));
  EXPECT_EQ(crypto_blkcipher_ivsize(tfm), 16u);
  EXPECT_EQ(crypto_blkcipher_setkey(tfm, walk_key, 16), 0);
  // The IV lives behind the context, aligned.
  EXPECT_EQ((uintptr_t)crypto_blkcipher_crt(tfm)->iv & 3, 0u);
  alignas(4) u8 ivbuf[20];
  for (int i = 0; i < 20; i++) ivbuf[i] = (u8)i;
  memcpy(area, msg, 32);
  sg_init_one(&sg, area, 32);
  blkcipher_desc desc = {tfm, ivbuf + 1, 0};
  EXPECT_EQ(crypto_blkcipher_encrypt_iv(&desc, &sg, &sg, 32), 0);
  EXPECT_EQ(ivbuf[1], 1);
  EXPECT_EQ(ivbuf[16], 16);
  crypto_free_blkcipher(tfm);
  __free_pages(pg, 1);
  EXPECT_EQ(crypto_unregister_alg(&iv_alg), 0);
  EXPECT_EQ(crypto_unregister_alg(&phys_alg), 0);
}

namespace {

// An asynchronous test cipher that walks in physical mode and writes its
// slow units only when it finishes.
struct async_log {
  bool dst_untouched_before_complete;
  ablkcipher_request *seen;
} alog;
u8 *async_dst_probe;
u8 async_probe_before;

int vablk_setkey(crypto_ablkcipher *tfm, const u8 *key, unsigned int len) {
  memcpy(crypto_ablkcipher_ctx(tfm), key, 16);
  return 0;
}

int vablk_crypt(ablkcipher_request *req) {
  alog.seen = req;
  const u8 *key = (const u8 *)crypto_ablkcipher_ctx(crypto_ablkcipher_reqtfm(req));
  ablkcipher_walk walk;
  walk.flags = 0;
  ablkcipher_walk_init(&walk, req->dst, req->src, req->nbytes);
  int err = ablkcipher_walk_phys(req, &walk);
  while (walk.nbytes) {
    u8 *s = (u8 *)page_address(walk.src.page) + walk.src.offset;
    u8 *d = (u8 *)page_address(walk.dst.page) + walk.dst.offset;
    unsigned int n = walk.nbytes - walk.nbytes % 16;
    xor_blocks(key, d, s, n);
    err = ablkcipher_walk_done(req, &walk, (int)(walk.nbytes % 16));
  }
  alog.dst_untouched_before_complete = !async_dst_probe || *async_dst_probe == async_probe_before;
  ablkcipher_walk_complete(&walk);
  return err;
}

void make_ablk(crypto_alg *alg, const char *name, unsigned int ivsize) {
  memset(alg, 0, sizeof *alg);
  strlcpy(alg->name, name, sizeof alg->name);
  alg->flags = CRYPTO_ALG_TYPE_ABLKCIPHER | CRYPTO_ALG_ASYNC;
  alg->block_size = 16;
  alg->context_size = 16;
  alg->priority = 100;
  alg->type_ops = &crypto_ablkcipher_type;
  alg->u.ablkcipher = {vablk_setkey, vablk_crypt, vablk_crypt, nullptr, nullptr, nullptr, 16, 16, ivsize};
}

}  // namespace

SELFTEST(crypto, async_walk_and_front_end) {
  no_modprobe quiet;
  crypto_alg alg;
  make_ablk(&alg, "vablk", 0);
  ASSERT_TRUE(crypto_register_alg(&alg) == 0);

  // Through the front end: the inner request sits inside the outer one.
  crypto_skcipher *sk = crypto_alloc_skcipher("vablk", 0, 0);
  ASSERT_TRUE(!IS_ERR(sk));
  EXPECT_EQ(crypto_skcipher_ivsize(sk), 0u);
  EXPECT_TRUE(sk->has_setkey);
  EXPECT_EQ(crypto_skcipher_reqsize(sk), (unsigned int)sizeof(ablkcipher_request));
  EXPECT_EQ(crypto_skcipher_setkey(sk, walk_key, 16), 0);
  EXPECT_EQ(crypto_skcipher_setkey(sk, walk_key, 15), -EINVAL);
  EXPECT_EQ(crypto_tfm_get_flags(crypto_skcipher_tfm(sk)) & CRYPTO_TFM_RES_BAD_KEY_LEN,
            CRYPTO_TFM_RES_BAD_KEY_LEN);
  EXPECT_EQ(crypto_skcipher_setkey(sk, walk_key, 16), 0);
  skcipher_request *req =
      (skcipher_request *)kzalloc(sizeof(skcipher_request) + crypto_skcipher_reqsize(sk), GFP_KERNEL);
  ASSERT_TRUE(req);
  alignas(16) u8 buf[64], msg[32];
  for (int i = 0; i < 32; i++) msg[i] = (u8)(i * 7 + 3);
  memcpy(buf, msg, 8);
  memcpy(buf + 40, msg + 8, 24);
  sg_entry sg[2];
  sg_init_table(sg, 2);
  sg_set_buf(&sg[0], buf, 8);
  sg_set_buf(&sg[1], buf + 40, 24);
  skcipher_request_set_tfm(req, sk);
  skcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, nullptr, nullptr);
  skcipher_request_set_crypt(req, sg, sg, 32, nullptr);
  // The first block straddles the entries: its unit is written at the end.
  async_dst_probe = buf;
  async_probe_before = buf[0];
  alog = {};
  EXPECT_EQ(crypto_skcipher_encrypt(req), 0);
  EXPECT_TRUE(alog.seen == (ablkcipher_request *)skcipher_request_ctx(req));
  EXPECT_TRUE(alog.seen->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP);
  EXPECT_TRUE(alog.dst_untouched_before_complete);
  u8 got[32], want[32];
  sg_copy_to_buffer(sg, 2, got, 32);
  xor_blocks(walk_key, want, msg, 32);
  EXPECT_EQ(memcmp(got, want, 32), 0);
  async_dst_probe = nullptr;
  kfree(req);
  crypto_free_skcipher(sk);
  EXPECT_EQ(crypto_unregister_alg(&alg), 0);

  // A block cipher behind the front end: flags down, results up.
  sk = crypto_alloc_skcipher("ecb(arc4)", 0, 0);
  ASSERT_TRUE(!IS_ERR(sk));
  EXPECT_EQ(crypto_skcipher_ivsize(sk), 0u);
  EXPECT_TRUE(sk->has_setkey);
  crypto_tfm *inner = *(crypto_tfm **)crypto_skcipher_ctx(sk);
  crypto_tfm_set_flags(crypto_skcipher_tfm(sk), CRYPTO_TFM_REQ_MAY_SLEEP);
  u8 key[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(crypto_skcipher_setkey(sk, key, 0), -EINVAL);
  EXPECT_TRUE(crypto_tfm_get_flags(inner) & CRYPTO_TFM_REQ_MAY_SLEEP);
  EXPECT_EQ(crypto_tfm_get_flags(crypto_skcipher_tfm(sk)) & CRYPTO_TFM_RES_BAD_KEY_LEN,
            CRYPTO_TFM_RES_BAD_KEY_LEN);
  EXPECT_EQ(crypto_skcipher_setkey(sk, key, 5), 0);
  EXPECT_EQ(crypto_tfm_get_flags(crypto_skcipher_tfm(sk)) & CRYPTO_TFM_RES_MASK, 0u);
  req = (skcipher_request *)kzalloc(sizeof(skcipher_request) + crypto_skcipher_reqsize(sk), GFP_KERNEL);
  ASSERT_TRUE(req);
  memset(buf, 0, 16);
  sg_init_one(sg, buf, 16);
  skcipher_request_set_tfm(req, sk);
  skcipher_request_set_callback(req, 0, nullptr, nullptr);
  skcipher_request_set_crypt(req, sg, sg, 16, nullptr);
  EXPECT_EQ(crypto_skcipher_encrypt(req), 0);
  static const u8 rc4_40[16] = {0xb2, 0x39, 0x63, 0x05, 0xf0, 0x3d, 0xc0, 0x27,
                                0xcc, 0xc3, 0x52, 0x4a, 0x0a, 0x11, 0x18, 0xa8};
  EXPECT_EQ(memcmp(buf, rc4_40, 16), 0);
  kfree(req);
  crypto_free_skcipher(sk);

  // Shown as an asynchronous cipher, a block cipher without an IV has
  // nothing to generate: IV-generating encryption is plain encryption.
  crypto_ablkcipher *abl = crypto_alloc_ablkcipher("ecb(arc4)", 0, 0);
  ASSERT_TRUE(!IS_ERR(abl));
  EXPECT_EQ(crypto_ablkcipher_ivsize(abl), 0u);
  EXPECT_EQ(crypto_ablkcipher_setkey(abl, key, 5), 0);
  auto *greq = (skcipher_givcrypt_request *)kzalloc(
      sizeof(skcipher_givcrypt_request) + crypto_ablkcipher_reqsize(abl), GFP_KERNEL);
  ASSERT_TRUE(greq);
  skcipher_givcrypt_set_tfm(greq, abl);
  memset(buf, 0, 16);
  sg_init_one(sg, buf, 16);
  ablkcipher_request_set_crypt(&greq->creq, sg, sg, 16, nullptr);
  skcipher_givcrypt_set_giv(greq, nullptr, 0);
  EXPECT_EQ(crypto_skcipher_givencrypt(greq), 0);
  EXPECT_EQ(memcmp(buf, rc4_40, 16), 0);
  kfree(greq);
  crypto_free_ablkcipher(abl);
}

SELFTEST(crypto, scatterwalk_skips_and_copies) {
  alignas(4) u8 data[16];
  for (int i = 0; i < 16; i++) data[i] = (u8)i;
  sg_entry three[3], four[4];
  sg_init_table(three, 3);
  sg_init_table(four, 4);
  for (int i = 0; i < 3; i++) sg_set_buf(&three[i], data + 4 * i, 4);
  for (int i = 0; i < 4; i++) sg_set_buf(&four[i], data + 4 * i, 4);
  struct {
    sg_entry *list;
    int n, want;
  } lens[] = {{three, 12, 3}, {three, 8, 2}, {three, 10, -1}, {three, 3, -1}, {four, 10, 3}, {four, 4, 1}};
  for (const auto &c : lens) EXPECT_EQ(scatterwalk_bytes_sglen(c.list, c.n), c.want);

  sg_entry tmp[2];
  EXPECT_TRUE(scatterwalk_ffwd(tmp, four, 0) == four);
  EXPECT_TRUE(scatterwalk_ffwd(tmp, four, 4) == &four[1]);
  // Into the middle of an entry: the rest of it, then the entries after.
  sg_entry *at = scatterwalk_ffwd(tmp, four, 6);
  EXPECT_TRUE(at == tmp);
  EXPECT_EQ(tmp[0].length, 2u);
  EXPECT_TRUE(sg_virt(&tmp[0]) == data + 6);
  EXPECT_TRUE(sg_next(&tmp[0]) == &four[2]);
  EXPECT_EQ(sg_nents(at), 3);
  // In the last entry nothing follows.
  at = scatterwalk_ffwd(tmp, four, 13);
  EXPECT_EQ(tmp[0].length, 3u);
  EXPECT_TRUE(sg_is_last(&tmp[0]));

  // Copies skip `start` bytes, in both directions, across entries.
  u8 out[8] = {};
  scatterwalk_map_and_copy(out, four, 3, 6, 0);
  static const u8 want_out[6] = {3, 4, 5, 6, 7, 8};
  EXPECT_EQ(memcmp(out, want_out, 6), 0);
  u8 in[5] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4};
  scatterwalk_map_and_copy(in, four, 10, 5, 1);
  EXPECT_EQ(data[9], 9);
  EXPECT_EQ(data[10], 0xa0);
  EXPECT_EQ(data[14], 0xa4);
  EXPECT_EQ(data[15], 15);
  scatterwalk_map_and_copy(out, four, 0, 0, 0);  // nothing at all
  // A buffer that is the position itself is left alone: the second half
  // of these 8 bytes would otherwise land in a list entry elsewhere.
  alignas(4) u8 other[4] = {0x55, 0x55, 0x55, 0x55};
  sg_entry mixed[2];
  sg_init_table(mixed, 2);
  sg_set_buf(&mixed[0], data, 4);
  sg_set_buf(&mixed[1], other, 4);
  scatterwalk_map_and_copy(data, mixed, 0, 8, 1);
  EXPECT_EQ(other[0], 0x55);
  EXPECT_EQ(other[3], 0x55);
}

// --- the listing ---------------------------------------------------------------------

namespace {

// The whole of /proc/crypto as the kernel's own mount shows it.
long read_listing(char *buf, size_t size) {
  mnt *m = init_pid_ns.proc_mnt;
  file *f = file_open_root(m->mnt_root, m, "crypto", O_RDONLY, 0);
  if (IS_ERR(f)) return PTR_ERR(f);
  long len = 0;
  for (;;) {
    long n = kernel_read(f, (u64)len, buf + len, size - 1 - (size_t)len);
    if (n <= 0) break;
    len += n;
  }
  buf[len] = 0;
  fput(f);
  return len;
}

// The block of the entry with that driver name (or larval name).
const char *block_of(const char *listing, const char *name_line) {
  const char *p = strstr(listing, name_line);
  return p;
}

bool block_has(const char *block, const char *text) {
  if (!block) return false;
  const char *end = strstr(block, "\n\n");
  const char *hit = strstr(block, text);
  return hit && (!end || hit < end);
}

char listing[16384];

int gen_noop(crypto_rng *, const u8 *, unsigned int, u8 *dst, unsigned int dlen) {
  memset(dst, 0x33, dlen);
  return 0;
}
int seed_noop(crypto_rng *, const u8 *, unsigned int) { return 0; }

int listing_lookup(void *arg) {
  crypto_alg *a = crypto_alg_mod_lookup("vwaited", 0, 0);
  if (!IS_ERR(a)) crypto_mod_put(a);
  complete((completion *)arg);
  return 0;
}

volatile bool hold_request, request_seen;
int holding_request(notifier_block *, unsigned long msg, void *) {
  if (msg != CRYPTO_MSG_ALG_REQUEST) return NOTIFY_DONE;
  request_seen = true;
  while (hold_request) msleep(5);
  return NOTIFY_DONE;
}
notifier_block holding_nb = {.notifier_call = holding_request};

}  // namespace

SELFTEST(crypto, listing_kinds_and_larvals) {
  no_modprobe quiet;
  crypto_alg blk, ablk, giv;
  make_blk(&blk, "vlistblk", 0, 8, vblk_crypt);
  blk.u.blkcipher.geniv = "vgen";
  make_ablk(&ablk, "vlistablk", 16);
  make_ablk(&giv, "vlistgiv", 16);
  giv.flags = CRYPTO_ALG_TYPE_GIVCIPHER;
  giv.type_ops = &crypto_givcipher_type;
  rng_alg rng;
  memset(&rng, 0, sizeof rng);
  rng.generate = gen_noop;
  rng.seed = seed_noop;
  rng.seedsize = 48;
  strlcpy(rng.base.name, "vlistrng", sizeof rng.base.name);
  ASSERT_TRUE(crypto_register_alg(&blk) == 0);
  ASSERT_TRUE(crypto_register_alg(&ablk) == 0);
  ASSERT_TRUE(crypto_register_alg(&giv) == 0);
  ASSERT_TRUE(crypto_register_rng(&rng) == 0);

  // A lookup of a missing name waits on its larval while the request
  // message is being answered.
  hold_request = true;
  request_seen = false;
  EXPECT_EQ(crypto_register_notifier(&holding_nb), 0);
  completion done;
  init_completion(&done);
  kthread_run(listing_lookup, &done, "crypto-listing");
  for (int i = 0; i < 400 && !request_seen; i++) msleep(5);
  EXPECT_TRUE(request_seen);
  ASSERT_TRUE(read_listing(listing, sizeof listing) > 0);
  hold_request = false;
  wait_for_completion(&done);
  EXPECT_EQ(crypto_unregister_notifier(&holding_nb), 0);

  const char *b = block_of(listing, "name         : vwaited\n");
  EXPECT_TRUE(block_has(b, "type         : larval\nflags        : 0x4"));
  EXPECT_TRUE(block_has(b, "priority     : -1\n"));
  EXPECT_TRUE(block_has(b, "selftest     : passed\n"));  // the lookup asked for tested algorithms
  b = block_of(listing, "driver       : vlistblk-generic\n");
  EXPECT_TRUE(block_has(b,
                        "type         : blkcipher\nblocksize    : 16\nmin keysize  : 16\nmax keysize  : 16\n"
                        "ivsize       : 8\ngeniv        : vgen\n"));
  b = block_of(listing, "driver       : vlistablk-generic\n");
  EXPECT_TRUE(
      block_has(b,
                "type         : ablkcipher\nasync        : yes\nblocksize    : 16\n"
                "min keysize  : 16\nmax keysize  : 16\nivsize       : 16\ngeniv        : <default>\n"));
  b = block_of(listing, "driver       : vlistgiv-generic\n");
  EXPECT_TRUE(block_has(b, "type         : givcipher\nasync        : no\n"));
  EXPECT_TRUE(block_has(b, "geniv        : <built-in>\n"));
  b = block_of(listing, "driver       : vlistrng-generic\n");
  EXPECT_TRUE(block_has(b, "type         : rng\nseedsize     : 48\n"));
  b = block_of(listing, "driver       : aes-generic\n");
  EXPECT_TRUE(block_has(b, "module       : kernel\n"));
  // Newest first: the generator was registered last.
  EXPECT_TRUE(strstr(listing, "vlistrng") < strstr(listing, "vlistgiv"));
  EXPECT_TRUE(strstr(listing, "vlistgiv") < strstr(listing, "aes-generic"));

  crypto_unregister_rng(&rng);
  EXPECT_EQ(crypto_unregister_alg(&giv), 0);
  EXPECT_EQ(crypto_unregister_alg(&ablk), 0);
  EXPECT_EQ(crypto_unregister_alg(&blk), 0);
  ASSERT_TRUE(read_listing(listing, sizeof listing) > 0);
  EXPECT_TRUE(strstr(listing, "vlist") == nullptr);
  EXPECT_TRUE(strstr(listing, "vwaited") == nullptr);
}
