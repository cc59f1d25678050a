// The crypto registry with small test algorithms: lookups by name and
// driver name, larvals, registration checks, templates and the instances a
// better algorithm retires, transforms, queues and the default generator.
#include <veska/crypto.h>
#include <veska/crypto_rng.h>
#include <veska/delay.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/kthread.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "crypto_test.h"

namespace {

// A 16-byte block cipher that XORs the first 16 key bytes.
int vxor_setkey(crypto_tfm *tfm, const u8 *key, unsigned int len) {
  // The length is not looked at and 16 bytes are copied whatever it says, so a shorter key must be
  // turned away before this runs. The minimum of 16 given in make_cipher is what makes the 15-byte
  // key of the transform test fail with -EINVAL.
  memcpy(crypto_tfm_ctx(tfm), key, 16);
  return 0;
}
// Addresses of the latest block as the algorithm itself received them, which can differ from what
// the caller passed. Each vxor_crypt call overwrites both, so a test has to read them right after
// the call it means.
uintptr_t last_dst, last_src;
void vxor_crypt(crypto_tfm *tfm, u8 *dst, const u8 *src) {
  last_dst = (uintptr_t)dst;
  last_src = (uintptr_t)src;
  const u8 *k = (const u8 *)crypto_tfm_ctx(tfm);
  // XOR with the same key undoes itself, so this one function is installed for both encryption and
  // decryption.
  for (int i = 0; i < 16; i++) dst[i] = src[i] ^ k[i];
}

// Fills a caller-owned algorithm from scratch, so the same object can be reused for another case
// once it is not registered. A null driver leaves driver_name empty, and the tests expect
// registration to complete it as the name plus "-generic".
void make_cipher(crypto_alg *alg, const char *name, const char *driver, int prio, unsigned int alignmask) {
  memset(alg, 0, sizeof *alg);
  strlcpy(alg->name, name, sizeof alg->name);
  if (driver) strlcpy(alg->driver_name, driver, sizeof alg->driver_name);
  alg->flags = CRYPTO_ALG_TYPE_CIPHER;
  alg->block_size = 16;
  alg->context_size = 32;
  // A mask of 3 asks for addresses that are multiples of 4, and 0 asks for nothing. A valid mask
  // is a run of low one bits, which is why 5 (binary 101) serves as a bad one in the registration
  // tests.
  alg->align_mask = alignmask;
  alg->priority = prio;
  alg->u.cipher = {16, 32, vxor_setkey, vxor_crypt, vxor_crypt};
}

// Looks at the list directly under the read lock, so it also sees entries a normal lookup would
// hide, such as untested ones. Larvals are matched by name too, because the name is what a pending
// lookup was asked for. Only a bool leaves the function, so no reference has to be taken.
bool listed(const char *driver) {
  rwsem_read_guard g(&crypto_alg_sem);
  crypto_alg *q;
  list_for_each_entry(q, &crypto_alg_list, list) {
    if (!strcmp(q->driver_name, driver) || (crypto_is_larval(q) && !strcmp(q->name, driver))) return true;
  }
  return false;
}

}  // namespace

SELFTEST(crypto, lookup_by_name_and_driver_name) {
  no_modprobe quiet;
  // The registry links these objects themselves and hands their addresses back, so both must be
  // unregistered before the function returns and its stack goes away.
  crypto_alg slow, fast;
  make_cipher(&slow, "vxor", nullptr, 100, 0);
  make_cipher(&fast, "vxor", "vxor-fast", 200, 0);
  EXPECT_EQ(crypto_register_alg(&slow), 0);
  EXPECT_STREQ(slow.driver_name, "vxor-generic");
  EXPECT_TRUE(slow.flags & CRYPTO_ALG_TESTED);
  crypto_alg *a = crypto_alg_mod_lookup("vxor", 0, 0);
  EXPECT_TRUE(a == &slow);
  // A successful lookup holds a reference that has to be given back. One missed put would show in
  // the refcount check further down.
  if (!IS_ERR(a)) crypto_mod_put(a);
  EXPECT_EQ(crypto_register_alg(&fast), 0);
  a = crypto_alg_mod_lookup("vxor", 0, 0);
  EXPECT_TRUE(a == &fast);  // the higher priority wins a fuzzy match
  if (!IS_ERR(a)) crypto_mod_put(a);
  a = crypto_alg_mod_lookup("vxor-generic", 0, 0);
  EXPECT_TRUE(a == &slow);  // the exact driver name wins over priority
  if (!IS_ERR(a)) crypto_mod_put(a);
  // A kind that does not match is not found.
  EXPECT_EQ(crypto_has_alg("vxor", CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK), 0);
  EXPECT_EQ(crypto_has_alg("vxor", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK), 1);
  // Only the registration's own reference is left: the lookups above were paired with puts, and
  // crypto_has_alg keeps none.
  EXPECT_EQ(slow.refcount, 1);
  EXPECT_EQ(crypto_unregister_alg(&fast), 0);
  EXPECT_EQ(crypto_unregister_alg(&slow), 0);
  EXPECT_EQ(crypto_unregister_alg(&slow), -ENOENT);
  EXPECT_EQ(PTR_ERR(crypto_alg_mod_lookup("vxor", 0, 0)), -ENOENT);
  EXPECT_EQ(PTR_ERR(crypto_larval_lookup(nullptr, 0, 0)), -ENOENT);
}

SELFTEST(crypto, registration_checks) {
  no_modprobe quiet;
  // The accepted name has 55 characters: with the 8 of "-generic" that makes 63, which leaves room
  // for the terminating NUL in 64 bytes. One more character makes 64 and is refused. Those two
  // lengths matter only because the driver name is left to be derived.
  struct {
    const char *name;
    unsigned int block_size, align_mask;
    int prio;
    int want;
  } cases[] = {
      {"vblock", 513, 0, 0, -EINVAL},
      {"valign", 16, 5, 0, -EINVAL},
      {"vprio", 16, 0, -1, -EINVAL},
      {"v234567890123456789012345678901234567890123456789012345", 16, 0, 0, 0},    // 55 characters
      {"v2345678901234567890123456789012345678901234567890123456", 16, 0, 0, -ENAMETOOLONG},
  };
  for (auto &c : cases) {
    crypto_alg alg;
    make_cipher(&alg, c.name, nullptr, c.prio, c.align_mask);
    // Set after make_cipher, which would put 16 back.
    alg.block_size = c.block_size;
    EXPECT_EQ(crypto_register_alg(&alg), c.want);
    // Only an accepted algorithm is on the list, and it must leave before alg goes out of scope at
    // the end of the iteration.
    if (c.want == 0) EXPECT_EQ(crypto_unregister_alg(&alg), 0);
  }
  crypto_alg sha, clash, again;
  make_cipher(&sha, "vsha", nullptr, 0, 0);
  EXPECT_EQ(crypto_register_alg(&sha), 0);
  EXPECT_STREQ(sha.driver_name, "vsha-generic");
  // A name that is another algorithm's driver name, or the same object twice.
  make_cipher(&clash, "vsha-generic", "vsha-other", 0, 0);
  EXPECT_EQ(crypto_register_alg(&clash), -EEXIST);
  // The same clash the other way round: here the new driver name equals the plain name of sha.
  make_cipher(&again, "vother", "vsha", 0, 0);
  EXPECT_EQ(crypto_register_alg(&again), -EEXIST);
  EXPECT_EQ(crypto_register_alg(&sha), -EEXIST);
  EXPECT_EQ(crypto_unregister_alg(&sha), 0);
  // A failing entry of an array takes the earlier ones back out.
  crypto_alg arr[2];
  make_cipher(&arr[0], "varr", nullptr, 0, 0);
  // The first entry is valid and the second has the bad mask 5, so the call fails only after
  // "varr" has gone in. The check by driver name then shows that it was taken out again.
  make_cipher(&arr[1], "varr-bad", nullptr, 0, 5);
  EXPECT_EQ(crypto_register_algs(arr, 2), -EINVAL);
  EXPECT_FALSE(listed("varr-generic"));
}

namespace {

// Distinct larvals in order of arrival. The pointers are only compared and never followed, so they
// may outlast the larvals. request_calls counts repeated requests as well, which lets the test
// tell one larval asked for twice from two larvals.
crypto_alg *seen_larvals[4];
int nseen;
int request_calls;

// Records the larval of each lookup request and answers NOTIFY_DONE, so nothing is supplied and
// the lookup ends in -ENOENT. Other messages are ignored, since only for a request is the data
// treated as a larval here.
int slow_request(notifier_block *, unsigned long msg, void *data) {
  if (msg != CRYPTO_MSG_ALG_REQUEST) return NOTIFY_DONE;
  crypto_alg *larval = (crypto_alg *)data;
  bool known = false;
  for (int i = 0; i < nseen; i++) known |= seen_larvals[i] == larval;
  if (!known && nseen < 4) seen_larvals[nseen++] = larval;
  // The first request dawdles so that the other lookup arrives meanwhile.
  if (request_calls++ == 0) msleep(30);
  return NOTIFY_DONE;
}
notifier_block slow_nb = {.notifier_call = slow_request};

// One lookup thread's outcome. The test presets result to 1, which is neither success nor an error
// code, so a thread that stored nothing would be noticed.
struct lookup_run {
  long result;
  completion done;
};

int lookup_body(void *arg) {
  lookup_run *r = (lookup_run *)arg;
  crypto_alg *a = crypto_alg_mod_lookup("vnowhere", 0, 0);
  r->result = PTR_ERR(a);
  if (!IS_ERR(a)) crypto_mod_put(a);
  // This has to be the last use of r: the structure is on the stack of the test, which may go on
  // as soon as both completions are done.
  complete(&r->done);
  return 0;
}

// Plays the part of the algorithm tester: on registration it reports a failed test under the
// driver name, the key by which results are matched. NOTIFY_STOP ends the chain, so no later
// notifier handles the same message.
int failing_test(notifier_block *, unsigned long msg, void *data) {
  if (msg != CRYPTO_MSG_ALG_REGISTER) return NOTIFY_DONE;
  crypto_alg_tested(((crypto_alg *)data)->driver_name, -EINVAL);
  return NOTIFY_STOP;
}
notifier_block failing_nb = {.notifier_call = failing_test};

}  // namespace

SELFTEST(crypto, concurrent_lookups_share_one_larval) {
  no_modprobe quiet;
  // Cleared before the notifier is registered, because from then on any request may change them.
  nseen = request_calls = 0;
  EXPECT_EQ(crypto_register_notifier(&slow_nb), 0);
  lookup_run runs[2];
  for (auto &r : runs) {
    r.result = 1;
    init_completion(&r.done);
  }
  kthread_run(lookup_body, &runs[0], "crypto-look0");
  kthread_run(lookup_body, &runs[1], "crypto-look1");
  // Both threads must finish before the notifier is removed and the counters are read.
  for (auto &r : runs) wait_for_completion(&r.done);
  EXPECT_EQ(crypto_unregister_notifier(&slow_nb), 0);
  EXPECT_EQ(runs[0].result, -ENOENT);
  EXPECT_EQ(runs[1].result, -ENOENT);
  // Both lookups waited on the same larval. Had the second thread made its own while the first
  // request slept, two addresses would have been recorded.
  EXPECT_EQ(nseen, 1);
  // Nobody answered: the request was sent again after the manager module
  // was asked for, and the larval is gone.
  EXPECT_EQ(request_calls, 2);
  EXPECT_FALSE(listed("vnowhere"));
}

SELFTEST(crypto, failed_test_hides_the_algorithm) {
  no_modprobe quiet;
  EXPECT_EQ(crypto_register_notifier(&failing_nb), 0);
  crypto_alg alg;
  make_cipher(&alg, "vfail", nullptr, 0, 0);
  // A failed test does not make registration fail. It shows only in the missing CRYPTO_ALG_TESTED
  // flag, which keeps the algorithm out of ordinary lookups.
  EXPECT_EQ(crypto_register_alg(&alg), 0);
  EXPECT_EQ(crypto_unregister_notifier(&failing_nb), 0);
  EXPECT_FALSE(alg.flags & CRYPTO_ALG_TESTED);
  EXPECT_EQ(crypto_has_alg("vfail", 0, 0), 0);
  // Asking for untested algorithms finds it.
  crypto_alg *a = crypto_alg_mod_lookup("vfail", 0, CRYPTO_ALG_TESTED);
  // The lookup passed the TESTED bit in the mask but left it clear in the type, which selects
  // algorithms without the flag.
  EXPECT_TRUE(a == &alg);
  if (!IS_ERR(a)) crypto_mod_put(a);
  EXPECT_EQ(crypto_unregister_alg(&alg), 0);
  // A result nobody waits for is reported and changes nothing.
  crypto_alg_tested("vnobody-generic", 0);
}

namespace {

int tmpl_frees;
// Releases an instance built by make_instance. The spawn lives in the instance's own context, so
// it must be dropped before the memory is freed. The counter lets the test see when the registry
// lets go of an instance.
void vwrap_free(crypto_instance *inst) {
  crypto_drop_spawn((crypto_spawn *)crypto_instance_ctx(inst));
  tmpl_frees++;
  kfree(inst);
}
crypto_template vwrap = {.free = vwrap_free, .name = "vwrap"};

// Builds an unregistered "vwrap(...)" instance over the given algorithm, or returns the error
// pointer unchanged. The caller keeps its own reference to the algorithm and gives it back itself;
// the spawn in the instance's context is the lasting link.
crypto_instance *make_instance(crypto_alg *under) {
  crypto_instance *inst = crypto_alloc_instance("vwrap", under);
  if (IS_ERR(inst)) return inst;
  inst->alg.flags = CRYPTO_ALG_TYPE_CIPHER;
  inst->alg.block_size = 16;
  inst->alg.context_size = 32;
  inst->alg.priority = under->priority;
  // Takes over the key limits and functions of the algorithm below, so the wrapper changes no data
  // itself. The context size above must therefore suit vxor_setkey, which writes 16 bytes there.
  inst->alg.u.cipher = under->u.cipher;
  return inst;
}

}  // namespace

SELFTEST(crypto, templates_instances_and_retiring) {
  no_modprobe quiet;
  tmpl_frees = 0;
  EXPECT_EQ(crypto_register_template(&vwrap), 0);
  EXPECT_EQ(crypto_register_template(&vwrap), -EEXIST);
  crypto_template *t = crypto_lookup_template("vwrap");
  EXPECT_TRUE(t == &vwrap);
  EXPECT_TRUE(crypto_lookup_template("vnotmpl") == nullptr);

  crypto_alg base, better;
  make_cipher(&base, "vxor", nullptr, 100, 0);
  ASSERT_TRUE(crypto_register_alg(&base) == 0);
  crypto_alg *under = crypto_alg_mod_lookup("vxor", 0, 0);
  ASSERT_TRUE(!IS_ERR(under));
  crypto_instance *inst = make_instance(under);
  // Put before the error check, so that the lookup's reference is returned whether or not the
  // instance was built.
  crypto_mod_put(under);
  ASSERT_TRUE(!IS_ERR(inst));
  EXPECT_STREQ(inst->alg.name, "vwrap(vxor)");
  EXPECT_STREQ(inst->alg.driver_name, "vwrap(vxor-generic)");
  EXPECT_EQ(crypto_register_instance(&vwrap, inst), 0);
  crypto_alg *found = crypto_alg_mod_lookup("vwrap(vxor)", 0, 0);
  EXPECT_TRUE(found == &inst->alg);
  if (!IS_ERR(found)) crypto_mod_put(found);
  // A transform of the instance's spawn is one of the algorithm below.
  crypto_tfm *st = crypto_spawn_tfm((crypto_spawn *)crypto_instance_ctx(inst), CRYPTO_ALG_TYPE_CIPHER,
                                    CRYPTO_ALG_TYPE_MASK);
  ASSERT_TRUE(!IS_ERR(st));
  EXPECT_TRUE(st->alg == &base);
  crypto_free_tfm(st);
  EXPECT_TRUE(PTR_ERR(crypto_spawn_tfm((crypto_spawn *)crypto_instance_ctx(inst), CRYPTO_ALG_TYPE_COMPRESS,
                                       CRYPTO_ALG_TYPE_MASK)) == -EINVAL);

  // A better "vxor" retires what was built on the old one.
  make_cipher(&better, "vxor", "vxor-best", 300, 0);
  EXPECT_EQ(crypto_register_alg(&better), 0);
  EXPECT_EQ(crypto_has_alg("vwrap(vxor)", 0, 0), 0);
  // vwrap_free has run, so inst now points to freed memory and must not be used until it is
  // assigned again below.
  EXPECT_EQ(tmpl_frees, 1);
  // Dropping the spawn also took it off the list of users of the old algorithm, which itself stays
  // registered until the end of the test.
  EXPECT_TRUE(list_empty(&base.users));

  // Names that do not fit.
  crypto_alg longname;
  // 56 characters in parentheses after "vwrap" still fit 63; 57 do not.
  make_cipher(&longname, "v2345678901234567890123456789012345678901234567890123456", "vl", 0, 0);
  // The sum is "vwrap(" with 6 characters, 56 for the name and 1 for the closing parenthesis: 63
  // plus the NUL. The result is plain memory that was never registered, so kfree is enough.
  void *fits = crypto_alloc_instance2("vwrap", &longname, 0);
  EXPECT_FALSE(IS_ERR(fits));
  if (!IS_ERR(fits)) kfree(fits);
  make_cipher(&longname, "v23456789012345678901234567890123456789012345678901234567", "vl", 0, 0);
  EXPECT_EQ(PTR_ERR(crypto_alloc_instance2("vwrap", &longname, 0)), -ENAMETOOLONG);
  // Now the name is short and the driver name too long: either one alone is enough for a refusal.
  make_cipher(&longname, "vl", "v23456789012345678901234567890123456789012345678901234567", 0, 0);
  EXPECT_EQ(PTR_ERR(crypto_alloc_instance2("vwrap", &longname, 0)), -ENAMETOOLONG);

  // Unregistering the template frees the instances still on it.
  under = crypto_alg_mod_lookup("vxor", 0, 0);
  ASSERT_TRUE(!IS_ERR(under));
  // The lookup now yields the priority 300 algorithm, so this instance sits on "vxor-best" and not
  // on the old one.
  inst = make_instance(under);
  crypto_mod_put(under);
  ASSERT_TRUE(!IS_ERR(inst));
  EXPECT_EQ(crypto_register_instance(&vwrap, inst), 0);
  EXPECT_EQ(crypto_has_alg("vwrap(vxor)", 0, 0), 1);
  crypto_unregister_template(&vwrap);
  EXPECT_EQ(tmpl_frees, 2);
  EXPECT_EQ(crypto_has_alg("vwrap(vxor)", 0, 0), 0);
  // The algorithms go only after the template has taken its instance away, since that instance had
  // a spawn on this one.
  EXPECT_EQ(crypto_unregister_alg(&better), 0);
  EXPECT_EQ(crypto_unregister_alg(&base), 0);
}

SELFTEST(crypto, template_attributes) {
  // An attribute as the template code receives it: a 4-byte header, then the payload. The length
  // in the header counts both, hence the sums written as 4 + n below.
  struct {
    rtattr hdr;
    u8 payload[64];
  } a = {};
  rtattr *tb[1] = {nullptr};
  EXPECT_EQ(PTR_ERR(crypto_get_attr_type(tb)), -ENOENT);
  tb[0] = &a.hdr;
  // Four payload bytes, while a crypto_attr_type holds two 32-bit words, type and mask, and needs
  // 8.
  a.hdr = {4 + 4, CRYPTOA_TYPE};
  EXPECT_EQ(PTR_ERR(crypto_get_attr_type(tb)), -EINVAL);  // short payload
  a.hdr = {4 + 8, CRYPTOA_ALG};
  EXPECT_EQ(PTR_ERR(crypto_get_attr_type(tb)), -EINVAL);  // another type
  a.hdr = {4 + 8, CRYPTOA_TYPE};
  crypto_attr_type t = {CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK};
  memcpy(a.payload, &t, sizeof t);
  // The result points into the attribute itself and is no copy, so it lives only as long as the
  // attribute does.
  EXPECT_TRUE(crypto_get_attr_type(tb) == (crypto_attr_type *)a.payload);
  EXPECT_EQ(crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_CIPHER), 0);
  EXPECT_EQ(crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_COMPRESS), -EINVAL);

  EXPECT_EQ(PTR_ERR(crypto_attr_alg_name(nullptr)), -ENOENT);
  // The name field is 64 bytes, so 63 are one too few, however short the name in it may be.
  a.hdr = {4 + 63, CRYPTOA_ALG};
  EXPECT_EQ(PTR_ERR(crypto_attr_alg_name(&a.hdr)), -EINVAL);
  a.hdr = {4 + 64, CRYPTOA_ALG};
  memset(a.payload, 'x', 64);  // unterminated: the last byte is forced to NUL
  const char *name = crypto_attr_alg_name(&a.hdr);
  ASSERT_TRUE(!IS_ERR(name));
  EXPECT_EQ(strlen(name), 63u);

  u32 num = 0;
  EXPECT_EQ(crypto_attr_u32(nullptr, &num), -ENOENT);
  a.hdr = {4 + 4, CRYPTOA_U32};
  u32 seven = 7;
  memcpy(a.payload, &seven, 4);
  EXPECT_EQ(crypto_attr_u32(&a.hdr, &num), 0);
  EXPECT_EQ(num, 7u);
  a.hdr = {4 + 3, CRYPTOA_U32};
  EXPECT_EQ(crypto_attr_u32(&a.hdr, &num), -EINVAL);
}

SELFTEST(crypto, transforms_keys_and_alignment) {
  no_modprobe quiet;
  crypto_alg plain, aligned;
  make_cipher(&plain, "vxor", nullptr, 100, 0);
  make_cipher(&aligned, "vxora", nullptr, 100, 3);
  ASSERT_TRUE(crypto_register_alg(&plain) == 0);
  ASSERT_TRUE(crypto_register_alg(&aligned) == 0);
  crypto_tfm *tfm = crypto_alloc_cipher("vxor", 0, 0);
  ASSERT_TRUE(!IS_ERR(tfm));
  // 17 bytes, so that a full 16-byte key can also be taken from key + 1.
  u8 key[17];
  for (int i = 0; i < 17; i++) key[i] = (u8)(0x30 + i);
  EXPECT_EQ(crypto_cipher_setkey(tfm, key, 15), -EINVAL);
  EXPECT_TRUE(crypto_tfm_get_flags(tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN);
  // A good key must also clear the flag that the bad one left behind.
  EXPECT_EQ(crypto_cipher_setkey(tfm, key, 16), 0);
  EXPECT_FALSE(crypto_tfm_get_flags(tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN);
  EXPECT_EQ((uintptr_t)crypto_tfm_ctx(tfm) % CRYPTO_MINALIGN, 0u);
  crypto_free_tfm(tfm);
  // The name exists, but as a cipher and not as a compressor, so the lookup finds nothing.
  EXPECT_EQ(PTR_ERR(crypto_alloc_comp("vxor", 0, 0)), -ENOENT);

  // Misaligned buffers give the same block as aligned ones, and the
  // algorithm itself only ever sees aligned addresses.
  tfm = crypto_alloc_cipher("vxora", 0, 0);
  ASSERT_TRUE(!IS_ERR(tfm));
  EXPECT_EQ(crypto_cipher_setkey(tfm, key + 1, 16), 0);  // key at an odd address
  // With the arrays aligned to 4, an offset of 1 is surely misaligned, and 20 bytes leave room for
  // a block there.
  alignas(4) u8 src[20], dst[20], ref[16];
  for (int i = 0; i < 20; i++) src[i] = (u8)(i * 7);
  crypto_cipher_encrypt_one(tfm, ref, src);
  crypto_cipher_encrypt_one(tfm, dst + 1, src + 1);
  // These refer to the second call, the one given odd addresses. Zero low bits show that the
  // algorithm worked on aligned buffers instead of the caller's.
  EXPECT_EQ(last_dst & 3, 0u);
  EXPECT_EQ(last_src & 3, 0u);
  u8 ref1[16];
  // For i = 0 this is src[1] ^ key[1] = 0x07 ^ 0x31 = 0x36. The key index starts at 1 because the
  // key was set from key + 1.
  for (int i = 0; i < 16; i++) ref1[i] = (u8)(src[1 + i] ^ key[1 + i]);
  EXPECT_EQ(memcmp(dst + 1, ref1, 16), 0);
  for (int i = 0; i < 16; i++) EXPECT_EQ(ref[i], (u8)(src[i] ^ key[1 + i]));
  crypto_free_tfm(tfm);
  crypto_destroy_tfm(nullptr, nullptr);

  EXPECT_EQ(crypto_unregister_alg(&aligned), 0);
  EXPECT_EQ(crypto_unregister_alg(&plain), 0);

  u8 x[16], y[16];
  for (int i = 0; i < 16; i++) x[i] = y[i] = (u8)i;
  EXPECT_EQ(__crypto_memneq(x, y, 16), 0ul);
  // Only the last byte differs now, so a comparison over 16 bytes must report it and one over 15
  // must not.
  y[15] ^= 1;
  EXPECT_NE(__crypto_memneq(x, y, 16), 0ul);
  EXPECT_NE(__crypto_memneq(x, y, 15 + 1), 0ul);
  EXPECT_EQ(__crypto_memneq(x, y, 15), 0ul);
}

SELFTEST(crypto, queue_and_byte_helpers) {
  crypto_queue q;
  // With a limit of 1, r1 fills the queue. r2 is dropped, while r3 is taken beyond the limit
  // because it allows backlogging. Both get -EBUSY, so only the flag and the queue length tell
  // them apart.
  crypto_init_queue(&q, 1);
  crypto_async_request r1 = {}, r2 = {}, r3 = {};
  r3.flags = CRYPTO_TFM_REQ_MAY_BACKLOG;
  EXPECT_EQ(crypto_enqueue_request(&q, &r1), -EINPROGRESS);
  EXPECT_EQ(crypto_enqueue_request(&q, &r2), -EBUSY);
  EXPECT_EQ(q.qlen, 1u);
  EXPECT_EQ(crypto_enqueue_request(&q, &r3), -EBUSY);
  EXPECT_EQ(q.qlen, 2u);
  EXPECT_TRUE(q.backlog == &r3.list);
  EXPECT_TRUE(crypto_dequeue_request(&q) == &r1);
  // Taking r1 out made room, so r3 now counts as an ordinary entry. A backlog pointer equal to the
  // list head means that nothing is backlogged.
  EXPECT_TRUE(q.backlog == &q.list);
  EXPECT_TRUE(crypto_dequeue_request(&q) == &r3);
  EXPECT_TRUE(crypto_dequeue_request(&q) == nullptr);

  // The counter is big-endian: the last byte steps first and carries move towards the front. In
  // the 6-byte case 56 ff becomes 57 00 and the carry stops there; four ff bytes wrap to zero.
  struct {
    unsigned int size;
    u8 in[6], out[6];
  } incs[] = {
      {4, {0xff, 0xff, 0xff, 0xff}, {0, 0, 0, 0}},
      {5, {0x00, 0xff, 0xff, 0xff, 0xff}, {0x01, 0, 0, 0, 0}},
      {6, {0x00, 0x00, 0x12, 0x34, 0x56, 0xff}, {0x00, 0x00, 0x12, 0x34, 0x57, 0x00}},
      {2, {0x00, 0xff}, {0x01, 0x00}},
  };
  for (auto &c : incs) {
    crypto_inc(c.in, c.size);
    EXPECT_EQ(memcmp(c.in, c.out, c.size), 0);
  }
  // Seven bytes leave a tail that is no whole word. Bytes XORed with 0 stay as they were, and the
  // first gives 0x01 ^ 0xff = 0xfe.
  u8 a[7] = {1, 2, 3, 4, 5, 6, 7}, b[7] = {0xff, 0, 0xff, 0, 0xff, 0, 0xff};
  crypto_xor(a + 0, b, 7);
  const u8 want[7] = {0xfe, 2, 0xfc, 4, 0xfa, 6, 0xf8};
  EXPECT_EQ(memcmp(a, want, 7), 0);
}

namespace {

// Kept only to be compared with null: the seed buffer belongs to the caller and may be gone by the
// time a test looks.
const u8 *seeded_with;
unsigned int seeded_len;
int seed_calls;

int test_seed(crypto_rng *, const u8 *seed, unsigned int len) {
  seeded_with = seed;
  seeded_len = len;
  seed_calls++;
  return 0;
}
// Predictable output in place of random bytes: byte i is 0xa0 + i, so the fourth byte read by the
// test is 0xa3.
int test_generate(crypto_rng *, const u8 *, unsigned int, u8 *dst, unsigned int dlen) {
  for (unsigned int i = 0; i < dlen; i++) dst[i] = (u8)(0xa0 + i);
  return 0;
}

void make_rng(rng_alg *r, unsigned int seedsize) {
  memset(r, 0, sizeof *r);
  r->generate = test_generate;
  r->seed = test_seed;
  r->seedsize = seedsize;
  strlcpy(r->base.name, "stdrng", sizeof r->base.name);
  strlcpy(r->base.driver_name, "vtest-rng", sizeof r->base.driver_name);
}

}  // namespace

SELFTEST(crypto, default_generator) {
  no_modprobe quiet;
  // This holds only while no other "stdrng" is registered.
  EXPECT_EQ(crypto_get_default_rng(), -ENOENT);
  EXPECT_TRUE(crypto_default_rng == nullptr);
  rng_alg big, r;
  make_rng(&big, 513);
  // Refused for its seed size of 513, so it never joins the list and needs no unregistering.
  EXPECT_EQ(crypto_register_rng(&big), -EINVAL);
  make_rng(&r, 8);
  ASSERT_TRUE(crypto_register_rng(&r) == 0);
  EXPECT_EQ(r.base.flags & CRYPTO_ALG_TYPE_MASK, CRYPTO_ALG_TYPE_RNG);
  seed_calls = 0;
  EXPECT_EQ(crypto_get_default_rng(), 0);
  ASSERT_TRUE(crypto_default_rng != nullptr);
  EXPECT_EQ(seed_calls, 1);
  // The first user causes the seeding, with as many bytes as the algorithm's seedsize asks for.
  EXPECT_EQ(seeded_len, 8u);
  EXPECT_TRUE(seeded_with != nullptr);
  EXPECT_EQ(crypto_get_default_rng(), 0);  // a second user shares it
  EXPECT_EQ(seed_calls, 1);
  u8 out[4];
  EXPECT_EQ(crypto_rng_get_bytes(crypto_default_rng, out, 4), 0);
  EXPECT_EQ(out[3], 0xa3);
  EXPECT_EQ(crypto_rng_reset(crypto_default_rng, nullptr, 0), 0);
  // An explicit reset hands the null seed and zero length on as they are, unlike the first use
  // above, which supplied a seed.
  EXPECT_TRUE(seeded_with == nullptr);
  EXPECT_EQ(seeded_len, 0u);
  // Two gets need two puts. Deletion is refused with two users and again with one, and succeeds
  // only after the last put.
  EXPECT_EQ(crypto_del_default_rng(), -EBUSY);
  crypto_put_default_rng();
  EXPECT_EQ(crypto_del_default_rng(), -EBUSY);
  crypto_put_default_rng();
  EXPECT_EQ(crypto_del_default_rng(), 0);
  EXPECT_TRUE(crypto_default_rng == nullptr);
  // Comes after the default generator is deleted, because that transform was built on r.
  crypto_unregister_rng(&r);
  EXPECT_FALSE(listed("vtest-rng"));
}
