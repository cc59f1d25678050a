// The IV generators over test block ciphers: one whose IV is as long as its
// block ("vcbc", which passes data through unchanged and records what it
// was given), one whose IV is shorter ("vofb", which XORs with its key and
// steps its IV as a chaining value), with a test "stdrng" that the cases
// register and remove themselves.
#include <veska/crypto_rng.h>
#include <veska/crypto_skcipher.h>
#include <veska/delay.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/kthread.h>
#include <veska/sched.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "crypto_test.h"
#include <veska/workqueue.h>

namespace {

int v_setkey(crypto_tfm *tfm, const u8 *key, unsigned int len) {
  memcpy(crypto_tfm_ctx(tfm), key, 16);
  return 0;
}

// What "vcbc" was last given: the first block of its source and its IV.
u8 seen_first_block[16], seen_iv[16];

int vcbc_crypt(blkcipher_desc *desc, sg_entry *dst, sg_entry *src, unsigned int nbytes) {
  memcpy(seen_iv, desc->info, 16);
  blkcipher_walk walk;
  walk.flags = 0;
  blkcipher_walk_init(&walk, dst, src, nbytes);
  int err = blkcipher_walk_virt(desc, &walk);
  bool first = true;
  while (walk.nbytes) {
    if (first && walk.nbytes >= 16) memcpy(seen_first_block, walk.src.addr, 16);
    first = false;
    unsigned int n = walk.nbytes - walk.nbytes % 16;
    memmove(walk.dst.addr, walk.src.addr, n);
    err = blkcipher_walk_done(desc, &walk, (int)(walk.nbytes % 16));
  }
  return err;
}

// The first "vofb" encryption while the gate is set waits for it to open.
volatile bool gate_set, gate_held;
completion gate;

int vofb_crypt(blkcipher_desc *desc, sg_entry *dst, sg_entry *src, unsigned int nbytes) {
  if (gate_set) {
    gate_set = false;
    gate_held = true;
    wait_for_completion(&gate);
  }
  const u8 *key = (const u8 *)crypto_blkcipher_ctx(desc->tfm);
  blkcipher_walk walk;
  walk.flags = 0;
  blkcipher_walk_init(&walk, dst, src, nbytes);
  int err = blkcipher_walk_virt(desc, &walk);
  while (walk.nbytes) {
    unsigned int n = walk.nbytes - walk.nbytes % 16;
    for (unsigned int i = 0; i < n; i++) walk.dst.addr[i] = walk.src.addr[i] ^ key[i % 16];
    err = blkcipher_walk_done(desc, &walk, (int)(walk.nbytes % 16));
  }
  crypto_inc((u8 *)desc->info, 8);  // the chaining value left for the next message
  return err;
}

void make_cipher(crypto_alg *alg, const char *name, unsigned int ivsize,
                 int (*crypt)(blkcipher_desc *, sg_entry *, sg_entry *, unsigned int)) {
  memset(alg, 0, sizeof *alg);
  strlcpy(alg->name, name, sizeof alg->name);
  alg->flags = CRYPTO_ALG_TYPE_BLKCIPHER;
  alg->block_size = 16;
  alg->context_size = 16;
  alg->priority = 100;
  alg->type_ops = &crypto_blkcipher_type;
  alg->u.blkcipher = {v_setkey, crypt, crypt, nullptr, 16, 16, ivsize};
}

int rng_generate(crypto_rng *, const u8 *, unsigned int, u8 *dst, unsigned int dlen) {
  for (unsigned int i = 0; i < dlen; i++) dst[i] = (u8)(0xa0 + i);
  return 0;
}
int rng_seed(crypto_rng *, const u8 *, unsigned int) { return 0; }

void make_rng(rng_alg *r) {
  memset(r, 0, sizeof *r);
  r->generate = rng_generate;
  r->seed = rng_seed;
  r->seedsize = 16;
  strlcpy(r->base.name, "stdrng", sizeof r->base.name);
  strlcpy(r->base.driver_name, "vgeniv-rng", sizeof r->base.driver_name);
}

// The test ciphers and, when asked, the generator; taken down in reverse.
struct fixture {
  crypto_alg vcbc, vofb;
  rng_alg rng;
  bool with_rng;
  bool ok;
  explicit fixture(bool rng_too) : with_rng(rng_too) {
    make_cipher(&vcbc, "vcbc", 16, vcbc_crypt);
    make_cipher(&vofb, "vofb", 8, vofb_crypt);
    make_rng(&rng);
    ok = crypto_register_alg(&vcbc) == 0 && crypto_register_alg(&vofb) == 0 &&
         (!with_rng || crypto_register_rng(&rng) == 0);
  }
  ~fixture() {
    crypto_del_default_rng();
    if (with_rng) crypto_unregister_rng(&rng);
    crypto_unregister_alg(&vofb);
    crypto_unregister_alg(&vcbc);
  }
};

const u8 gkey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

skcipher_givcrypt_request *new_givreq(crypto_ablkcipher *tfm) {
  auto *req = (skcipher_givcrypt_request *)kzalloc(
      sizeof(skcipher_givcrypt_request) + crypto_ablkcipher_reqsize(tfm), GFP_KERNEL);
  if (req) skcipher_givcrypt_set_tfm(req, tfm);
  return req;
}

crypto_alg *tfm_alg(crypto_ablkcipher *tfm) { return crypto_ablkcipher_tfm(tfm)->alg; }

}  // namespace

SELFTEST(crypto, geniv_defaults_and_names) {
  no_modprobe quiet;
  fixture fx(true);
  ASSERT_TRUE(fx.ok);
  EXPECT_STREQ(crypto_default_geniv(&fx.vcbc), "eseqiv");
  EXPECT_STREQ(crypto_default_geniv(&fx.vofb), "chainiv");

  // A default generator takes the cipher's own names.
  crypto_ablkcipher *e = crypto_alloc_ablkcipher("vcbc", 0, 0);
  ASSERT_TRUE(!IS_ERR(e));
  crypto_alg *ea = tfm_alg(e);
  EXPECT_STREQ(ea->name, "vcbc");
  EXPECT_STREQ(ea->driver_name, "vcbc-generic");
  EXPECT_EQ(ea->flags & (CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV),
            CRYPTO_ALG_TYPE_GIVCIPHER | CRYPTO_ALG_GENIV);
  EXPECT_STREQ(((crypto_instance *)ea)->tmpl->name, "eseqiv");
  EXPECT_STREQ(ea->u.ablkcipher.geniv, "eseqiv");
  EXPECT_EQ(crypto_ablkcipher_ivsize(e), 16u);
  EXPECT_FALSE(ea->flags & CRYPTO_ALG_ASYNC);
  crypto_ablkcipher *c = crypto_alloc_ablkcipher("vofb", 0, 0);
  ASSERT_TRUE(!IS_ERR(c));
  crypto_alg *ca = tfm_alg(c);
  EXPECT_STREQ(((crypto_instance *)ca)->tmpl->name, "chainiv");
  EXPECT_STREQ(ca->driver_name, "vofb-generic");
  EXPECT_TRUE(ca->flags & CRYPTO_ALG_ASYNC);  // nobody asked for a synchronous one
  EXPECT_EQ(crypto_ablkcipher_ivsize(c), 8u);
  // A second allocation finds the instance instead of building another.
  crypto_ablkcipher *c2 = crypto_alloc_ablkcipher("vofb", 0, 0);
  ASSERT_TRUE(!IS_ERR(c2));
  EXPECT_TRUE(tfm_alg(c2) == ca);
  crypto_free_ablkcipher(c2);
  crypto_free_ablkcipher(c);
  crypto_free_ablkcipher(e);

  // By name: "%s(%s)" of the template and the cipher.
  struct {
    rtattr attr;
    crypto_attr_type data;
  } ptype = {{12, CRYPTOA_TYPE}, {0, 0}};
  struct {
    rtattr attr;
    crypto_attr_alg data;
  } palg = {{68, CRYPTOA_ALG}, {"vofb"}};
  rtattr *tb[3] = {&ptype.attr, &palg.attr, nullptr};
  crypto_template *chainiv = crypto_lookup_template("chainiv");
  crypto_template *eseqiv = crypto_lookup_template("eseqiv");
  ASSERT_TRUE(chainiv && eseqiv);
  crypto_instance *inst = chainiv->alloc(tb);
  ASSERT_TRUE(!IS_ERR(inst));
  EXPECT_STREQ(inst->alg.name, "chainiv(vofb)");
  EXPECT_STREQ(inst->alg.driver_name, "chainiv(vofb-generic)");
  EXPECT_EQ(crypto_register_instance(chainiv, inst), 0);
  crypto_ablkcipher *named = crypto_alloc_ablkcipher("chainiv(vofb)", 0, 0);
  EXPECT_FALSE(IS_ERR(named));
  if (!IS_ERR(named)) crypto_free_ablkcipher(named);
  // "eseqiv" needs the IV to be one block.
  EXPECT_EQ(PTR_ERR(eseqiv->alloc(tb)), -EINVAL);
  // The wrong kind in the type attribute.
  ptype.data = {CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK};
  EXPECT_EQ(PTR_ERR(chainiv->alloc(tb)), -EINVAL);
  // A default generator must be the cipher's own choice.
  ptype.data = {CRYPTO_ALG_GENIV, CRYPTO_ALG_GENIV};
  memcpy(palg.data.name, "vcbc", 5);
  EXPECT_EQ(PTR_ERR(chainiv->alloc(tb)), -EAGAIN);
}

SELFTEST(crypto, chainiv_chains_the_iv) {
  no_modprobe quiet;
  fixture fx(true);
  ASSERT_TRUE(fx.ok);
  // A caller that wants a synchronous transform gets the synchronous form.
  crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("vofb", 0, CRYPTO_ALG_ASYNC);
  ASSERT_TRUE(!IS_ERR(tfm));
  EXPECT_FALSE(tfm_alg(tfm)->flags & CRYPTO_ALG_ASYNC);
  EXPECT_EQ(crypto_ablkcipher_setkey(tfm, gkey, 16), 0);
  skcipher_givcrypt_request *req = new_givreq(tfm);
  ASSERT_TRUE(req);
  u8 data[32], iv[8], giv1[8], giv2[8];
  for (int i = 0; i < 32; i++) data[i] = (u8)i;
  sg_entry sg;
  sg_init_one(&sg, data, 32);
  ablkcipher_request_set_crypt(&req->creq, &sg, &sg, 32, iv);
  skcipher_givcrypt_set_giv(req, giv1, 1);
  EXPECT_EQ(crypto_skcipher_givencrypt(req), 0);
  // The first IV is the generator's bytes.
  static const u8 first[8] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7};
  EXPECT_EQ(memcmp(giv1, first, 8), 0);
  EXPECT_EQ(data[0], 0 ^ gkey[0]);
  skcipher_givcrypt_set_giv(req, giv2, 2);
  EXPECT_EQ(crypto_skcipher_givencrypt(req), 0);
  // The second is the chaining value the cipher left after the first.
  u8 next[8];
  memcpy(next, first, 8);
  crypto_inc(next, 8);
  EXPECT_EQ(memcmp(giv2, next, 8), 0);
  kfree(req);
  crypto_free_ablkcipher(tfm);
}

SELFTEST(crypto, eseqiv_encrypts_the_sequence_number) {
  no_modprobe quiet;
  fixture fx(true);
  ASSERT_TRUE(fx.ok);
  crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("vcbc", 0, 0);
  ASSERT_TRUE(!IS_ERR(tfm));
  EXPECT_EQ(crypto_ablkcipher_setkey(tfm, gkey, 16), 0);
  skcipher_givcrypt_request *req = new_givreq(tfm);
  ASSERT_TRUE(req);
  static const u8 seq1[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  u8 salt[16];
  for (int i = 0; i < 16; i++) salt[i] = (u8)(0xa0 + i);

  // Data elsewhere: the IV is made in a spot of the request's own.
  u8 data[32], out[32], iv[16], giv[16];
  for (int i = 0; i < 32; i++) data[i] = (u8)(0x40 + i);
  sg_entry s, d;
  sg_init_one(&s, data, 32);
  sg_init_one(&d, out, 32);
  ablkcipher_request_set_crypt(&req->creq, &s, &d, 32, iv);
  skcipher_givcrypt_set_giv(req, giv, 1);
  EXPECT_EQ(crypto_skcipher_givencrypt(req), 0);
  EXPECT_EQ(memcmp(seen_first_block, seq1, 16), 0);
  EXPECT_EQ(memcmp(seen_iv, salt, 16), 0);  // encrypted under the salt
  EXPECT_EQ(memcmp(giv, seq1, 16), 0);      // "vcbc" passes blocks through
  EXPECT_EQ(memcmp(out, data, 32), 0);

  // Data right behind giv: the IV block and the data go as one entry.
  u8 both[48];
  for (int i = 0; i < 32; i++) both[16 + i] = (u8)(0x60 + i);
  sg_init_one(&s, both + 16, 32);
  ablkcipher_request_set_crypt(&req->creq, &s, &s, 32, iv);
  skcipher_givcrypt_set_giv(req, both, 0x0102030405060708ull);
  EXPECT_EQ(crypto_skcipher_givencrypt(req), 0);
  static const u8 seqn[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(memcmp(both, seqn, 16), 0);
  EXPECT_EQ(both[16], 0x60);
  kfree(req);
  crypto_free_ablkcipher(tfm);
}

SELFTEST(crypto, geniv_without_generator) {
  no_modprobe quiet;
  fixture fx(false);
  ASSERT_TRUE(fx.ok);
  EXPECT_EQ(crypto_get_default_rng(), -ENOENT);
  const char *names[] = {"vcbc", "vofb"};
  for (const char *name : names) {
    crypto_ablkcipher *tfm = crypto_alloc_ablkcipher(name, 0, 0);
    ASSERT_TRUE(!IS_ERR(tfm));
    EXPECT_TRUE(tfm_alg(tfm)->flags & CRYPTO_ALG_GENIV);
    skcipher_givcrypt_request *req = new_givreq(tfm);
    ASSERT_TRUE(req);
    u8 data[16] = {}, iv[16], giv[16];
    sg_entry sg;
    sg_init_one(&sg, data, 16);
    ablkcipher_request_set_crypt(&req->creq, &sg, &sg, 16, iv);
    skcipher_givcrypt_set_giv(req, giv, 1);
    EXPECT_EQ(crypto_skcipher_givencrypt(req), -ENOSYS);
    kfree(req);
    crypto_free_ablkcipher(tfm);
  }
}

namespace {

constexpr int QUEUED = 100;
constexpr int NREQ = QUEUED + 3;  // the running one, the queue, a refused one, a backlogged one

struct completion_log {
  int done, order[NREQ], errs;
  bool all_in_worker, overlapped, inside;
  completion all;
} clog;

void on_complete(crypto_async_request *base, int err) {
  if (clog.inside) clog.overlapped = true;
  clog.inside = true;
  if (!(current->task_flags & PF_WQ_WORKER)) clog.all_in_worker = false;
  if (err) clog.errs++;
  if (clog.done < NREQ) clog.order[clog.done] = (int)(uintptr_t)base->data;
  clog.done++;
  clog.inside = false;
  if (clog.done == QUEUED + 1) complete(&clog.all);
}

struct first_run {
  skcipher_givcrypt_request *req;
  int result;
  completion finished;
};

int run_first(void *arg) {
  first_run *r = (first_run *)arg;
  r->result = crypto_skcipher_givencrypt(r->req);
  complete(&r->finished);
  return 0;
}

}  // namespace

SELFTEST(crypto, async_chainiv_queue) {
  no_modprobe quiet;
  fixture fx(true);
  ASSERT_TRUE(fx.ok);
  crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("vofb", 0, 0);
  ASSERT_TRUE(!IS_ERR(tfm));
  ASSERT_TRUE(tfm_alg(tfm)->flags & CRYPTO_ALG_ASYNC);
  EXPECT_EQ(crypto_ablkcipher_setkey(tfm, gkey, 16), 0);
  static skcipher_givcrypt_request *reqs[NREQ];
  static u8 data[NREQ][16], ivs[NREQ][8], givs[NREQ][8];
  static sg_entry sgs[NREQ];
  for (int i = 0; i < NREQ; i++) {
    reqs[i] = new_givreq(tfm);
    ASSERT_TRUE(reqs[i]);
    sg_init_one(&sgs[i], data[i], 16);
    u32 flags = i == NREQ - 1 ? CRYPTO_TFM_REQ_MAY_BACKLOG : 0;
    ablkcipher_request_set_callback(&reqs[i]->creq, flags, on_complete, (void *)(uintptr_t)i);
    ablkcipher_request_set_crypt(&reqs[i]->creq, &sgs[i], &sgs[i], 16, ivs[i]);
    skcipher_givcrypt_set_giv(reqs[i], givs[i], (u64)i);
  }
  clog = {};
  clog.all_in_worker = true;
  init_completion(&clog.all);
  init_completion(&gate);
  gate_held = false;
  gate_set = true;

  // The first request holds the transform inside its encryption.
  first_run first = {reqs[0], 1, {}};
  init_completion(&first.finished);
  kthread_run(run_first, &first, "crypto-chainiv");
  for (int i = 0; i < 200 && !gate_held; i++) msleep(5);
  ASSERT_TRUE(gate_held);
  int answers[NREQ];
  for (int i = 1; i < NREQ; i++) answers[i] = crypto_skcipher_givencrypt(reqs[i]);
  int queued = 0;
  for (int i = 1; i <= QUEUED; i++) queued += answers[i] == -EINPROGRESS;
  EXPECT_EQ(queued, QUEUED);
  EXPECT_EQ(answers[QUEUED + 1], -EBUSY);  // full, and not allowed on the backlog
  EXPECT_EQ(answers[QUEUED + 2], -EBUSY);  // full, and taken onto the backlog
  EXPECT_EQ(clog.done, 0);

  complete(&gate);
  wait_for_completion(&first.finished);
  EXPECT_EQ(first.result, 0);
  EXPECT_TRUE(wait_for_completion_timeout(&clog.all, 10 * HZ) > 0);
  flush_workqueue(kcrypto_wq);
  EXPECT_EQ(clog.done, QUEUED + 1);
  EXPECT_EQ(clog.errs, 0);
  EXPECT_TRUE(clog.all_in_worker);
  EXPECT_FALSE(clog.overlapped);
  // In order, the backlogged one last; the IVs chain through all of them.
  bool in_order = true, chained = true;
  for (int i = 0; i < QUEUED; i++) in_order &= clog.order[i] == i + 1;
  in_order &= clog.order[QUEUED] == QUEUED + 2;
  u8 expect[8];
  memcpy(expect, givs[0], 8);
  for (int k = 0; k <= QUEUED; k++) {
    crypto_inc(expect, 8);
    chained &= memcmp(givs[clog.order[k]], expect, 8) == 0;
  }
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(chained);
  for (int i = 0; i < NREQ; i++) kfree(reqs[i]);
  crypto_free_ablkcipher(tfm);
}
