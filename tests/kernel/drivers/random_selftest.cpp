// The random-number driver, the hardware-generator core and the
// framebuffer event chain on the running kernel. The pools' counts are
// read and changed through the devices' own ioctls; the cases leave the
// nonblocking pool initialised.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/fb.h>
#include <veska/file.h>
#include <veska/hw_random.h>
#include <veska/irqflags.h>
#include <veska/kdev_t.h>
#include <veska/miscdevice.h>
#include <veska/notifier.h>
#include <veska/random.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include "uevent_tap.h"
#include "vfs_test.h"

namespace {

constexpr unsigned RNDGETENTCNT = 0x40045200, RNDADDTOENTCNT = 0x80045201, RNDADDENTROPY = 0x80085203,
                   RNDZAPENTCNT = 0x20005204;

file random_file() {
  file f = {};
  f.f_op = &random_fops;
  return f;
}

long rioctl(unsigned cmd, unsigned long arg) {
  file f = random_file();
  return random_fops.unlocked_ioctl(&f, cmd, arg);
}

int entropy_bits() {
  int v = -1;
  return rioctl(RNDGETENTCNT, U(&v)) ? -1 : v;
}

long rread(const file_operations *fops, unsigned flags, void *buf, size_t n) {
  file f = {};
  f.f_op = fops;
  f.f_flags = flags;
  return fops->read(&f, (char *)buf, n, &f.f_pos);
}

int ready_calls;
void on_ready(random_ready_hook *) { ready_calls++; }

}  // namespace

SELFTEST(random, entropy_accounting_and_the_blocking_pool) {
  kernel_buffers g;
  u8 buf[1000];
  int v = 4096, zapped, credited;
  {
    // No interrupt may add its bit between the steps.
    irq_save_guard ig;
    (void)rioctl(RNDZAPENTCNT, 0);
    zapped = entropy_bits();
    // 4096 bits into an empty pool of 32768 eighths: two steps of 16384
    // eighths each, 12288 then 19968 eighths, 2496 bits.
    (void)rioctl(RNDADDTOENTCNT, U(&v));
    credited = entropy_bits();
    (void)rioctl(RNDZAPENTCNT, 0);
  }
  EXPECT_EQ(zapped, 0);
  EXPECT_EQ(credited, 2496);
  // An empty input pool: the blocking device has nothing to give.
  EXPECT_EQ(rread(&random_fops, O_NONBLOCK, buf, 16), -EAGAIN);
  EXPECT_EQ(rread(&random_fops, 0, buf, 0), 0);
  EXPECT_EQ(rioctl(RNDADDTOENTCNT, U(&v)), 0);
  EXPECT_TRUE(entropy_bits() >= 2496);
  v = -1;
  EXPECT_EQ(rioctl(RNDADDTOENTCNT, U(&v)), -EINVAL);
  EXPECT_EQ(rioctl(0x1234, 0), -EINVAL);
  EXPECT_EQ(rioctl(RNDGETENTCNT, 0x10), -EFAULT);
  // Writing mixes without credit (an interrupt may still add a bit).
  file f = random_file();
  int before = entropy_bits();
  EXPECT_EQ(random_fops.write(&f, "seed", 4, &f.f_pos), 4);
  EXPECT_TRUE(entropy_bits() - before < 4);
  // RNDADDENTROPY: a count, a size, then the bytes.
  struct {
    int count, size;
    u8 data[8];
  } pkt = {-1, 8, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(rioctl(RNDADDENTROPY, U(&pkt)), -EINVAL);
  pkt.count = 0;
  EXPECT_EQ(rioctl(RNDADDENTROPY, U(&pkt)), 0);
  // A large read is capped at 512 bytes and takes credit away.
  long n = rread(&random_fops, O_NONBLOCK, buf, sizeof buf);
  EXPECT_TRUE(n > 0 && n <= 512);
  EXPECT_TRUE(entropy_bits() < before);
  // Privileged commands refuse other users.
  {
    as_user u(1000, 1000);
    ASSERT_TRUE(u.ok);
    v = 8;
    EXPECT_EQ(rioctl(RNDADDTOENTCNT, U(&v)), -EPERM);
    EXPECT_EQ(rioctl(RNDZAPENTCNT, 0), -EPERM);
  }
}

SELFTEST(random, nonblocking_pool_initialisation_and_getrandom) {
  kernel_buffers g;
  u8 a[16] = {}, b[16] = {};
  EXPECT_EQ(sys_getrandom(U(a), sizeof a, 0x4), -EINVAL);
  if (!random_nonblocking_ready()) {
    EXPECT_EQ(sys_getrandom(U(a), sizeof a, 0x1), -EAGAIN);
    static random_ready_hook hook = {LIST_HEAD_INIT(hook.list), on_ready, nullptr};
    ready_calls = 0;
    EXPECT_EQ(add_random_ready_callback(&hook), 0);
    // A generator's credit goes to the nonblocking pool first; more than
    // 128 bits initialise it and run the callbacks.
    static const char hw[32] = "0123456789abcdef0123456789abcde";
    add_hwgenerator_randomness(hw, sizeof hw, 64);
    EXPECT_FALSE(random_nonblocking_ready());
    add_hwgenerator_randomness(hw, sizeof hw, 65);
    EXPECT_TRUE(random_nonblocking_ready());
    EXPECT_EQ(ready_calls, 1);
  }
  static random_ready_hook late = {LIST_HEAD_INIT(late.list), on_ready, nullptr};
  EXPECT_EQ(add_random_ready_callback(&late), -EALREADY);
  EXPECT_EQ(sys_getrandom(U(a), sizeof a, 0x1), 16);
  EXPECT_EQ(sys_getrandom(U(b), sizeof b, 0), 16);
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
  // /dev/urandom always answers.
  EXPECT_EQ(rread(&urandom_fops, O_NONBLOCK, a, sizeof a), 16);
  EXPECT_EQ(sys_getrandom(0x10, 4, 0), -EFAULT);
  // Kernel users.
  EXPECT_NE(get_random_int(), get_random_int());
  u8 uuid[16];
  generate_random_uuid(uuid);
  EXPECT_EQ(uuid[6] & 0xf0, 0x40);
  EXPECT_EQ(uuid[8] & 0xc0, 0x80);
}

// ---------------------------------------------------------------------------
// The pools' mixing against its plain form: each byte's position steps back
// one word (modulo the pool), the rotated byte is folded with the word there
// and five taps, the result twisted back in, and the rotation advances by 7,
// by 14 after position 0.

namespace {

constexpr u32 kTwist[8] = {0x00000000, 0x3b6e20c8, 0x76dc4190, 0x4db26158,
                           0xedb88320, 0xd6d6a3e8, 0x9b64c2b0, 0xa00ae278};

void plain_mix(u32 *pool, unsigned words, const unsigned taps[5], u16 *add_ptr, u16 *rot, const u8 *in,
               int n) {
  unsigned i = *add_ptr, r = *rot;
  for (int k = 0; k < n; k++) {
    u32 x = (u32)(s32)(signed char)in[k];
    u32 w = r ? (x << r) | (x >> (32 - r)) : x;
    i = (i - 1) & (words - 1);
    w ^= pool[i];
    for (int t = 0; t < 5; t++) w ^= pool[(i + taps[t]) & (words - 1)];
    pool[i] = (w >> 3) ^ kTwist[w & 7];
    r = (r + (i ? 7 : 14)) & 31;
  }
  *add_ptr = (u16)i;
  *rot = (u16)r;
}

u32 pool_fold(const u32 *pool, unsigned words) {
  u32 h = 0;
  for (unsigned k = 0; k < words; k++) h = ((h << 5) | (h >> 27)) ^ pool[k];
  return h;
}

u32 mix_pool_a[256], mix_pool_b[128];
u8 mix_input[700];

}  // namespace

SELFTEST(random, mixing_and_extraction_known_answers) {
  for (unsigned k = 0; k < sizeof mix_input; k++) mix_input[k] = (u8)(k * 37 + 11);
  // Known answers from a zero pool at position 0 and rotation 0: 300 bytes
  // wrap the input pool's position twice and the output pool's nine times.
  for (int g = 0; g < 2; g++) {
    const unsigned words = g ? 32 : 128;
    memset(mix_pool_a, 0, sizeof mix_pool_a);
    u16 pos = 0, rot = 0;
    random_mix_scratch(mix_pool_a, !g, &pos, &rot, mix_input, 300);
    EXPECT_EQ(pool_fold(mix_pool_a, words), g ? 0x4d32c02fu : 0x4225bcf3u);
    EXPECT_EQ(pos, g ? 20 : 84);
    EXPECT_EQ(rot, g ? 19 : 2);
    // Then 25 bytes drawn (two whole blocks and half of one) into an odd
    // address: each block hashes the whole pool and mixes the hash back.
    static const u8 drawn[2][25] = {
        {0xd6, 0xcc, 0x4b, 0x07, 0xf7, 0x59, 0x47, 0xc7, 0xab, 0x46, 0x62, 0x95, 0xaa,
         0x1d, 0x7c, 0x75, 0x33, 0xb9, 0x44, 0xc8, 0xf1, 0x4c, 0x69, 0x10, 0x74},
        {0x1b, 0x85, 0xdc, 0x3e, 0x1d, 0xbd, 0x44, 0xed, 0x42, 0xdb, 0x1e, 0x70, 0xa1,
         0x95, 0xb5, 0xf5, 0x3b, 0x45, 0xb1, 0xc9, 0x25, 0xe7, 0xc4, 0x1c, 0xdc}};
    u8 out[28];
    memset(out, 0x5a, sizeof out);
    random_mix_scratch(mix_pool_a, !g, &pos, &rot, nullptr, 25, out + 1);
    EXPECT_EQ(memcmp(out + 1, drawn[g], 25), 0);
    EXPECT_EQ(out[0], 0x5a);
    EXPECT_EQ(out[26], 0x5a);
    EXPECT_EQ(pool_fold(mix_pool_a, words), g ? 0x3fe83107u : 0x6696a1f4u);
    EXPECT_EQ(pos, 24);
    EXPECT_EQ(rot, g ? 5 : 6);
    EXPECT_EQ(memcmp(mix_pool_a, mix_pool_a + words, words * 4), 0);
  }
  // Every start position of the output pool and the positions of the input
  // pool on both sides of each tap's wrap, with lengths that end before a
  // wrap, on position 0 and past every tap's wrap; the pool's copy behind
  // it must follow.
  static const unsigned taps_in[5] = {104, 76, 51, 25, 1}, taps_out[5] = {26, 19, 14, 7, 1};
  static const u16 in_starts[] = {0, 1, 2, 23, 24, 25, 51, 52, 53, 76, 77, 78, 102, 103, 104, 126, 127};
  static const int lengths[] = {0, 1, 3, 4, 20, 64, 129, 300, 700};
  int bad = 0;
  for (int g = 0; g < 2; g++) {
    const unsigned words = g ? 32 : 128;
    const unsigned nstarts = g ? 32 : sizeof in_starts / sizeof in_starts[0];
    for (unsigned si = 0; si < nstarts; si++) {
      const u16 start = g ? (u16)si : in_starts[si];
      for (int n : lengths) {
        for (unsigned k = 0; k < words; k++) mix_pool_b[k] = 0x9e3779b9u * (k + 1 + start) ^ (u32)n;
        memcpy(mix_pool_a, mix_pool_b, words * 4);
        memcpy(mix_pool_a + words, mix_pool_b, words * 4);
        u16 pa = start, ra = (u16)((start * 5 + n) & 31), pb = pa, rb = ra;
        random_mix_scratch(mix_pool_a, !g, &pa, &ra, mix_input, n);
        plain_mix(mix_pool_b, words, g ? taps_out : taps_in, &pb, &rb, mix_input, n);
        if (pa != pb || ra != rb || memcmp(mix_pool_a, mix_pool_b, words * 4) ||
            memcmp(mix_pool_a + words, mix_pool_b, words * 4))
          bad++;
      }
    }
  }
  EXPECT_EQ(bad, 0);
}

// ---------------------------------------------------------------------------
// Hardware generators.

namespace {

struct fake_rng {
  hwrng rng;
  u8 next;
  int inits, cleanups;
};

int fake_read(hwrng *r, void *data, size_t max, bool) {
  auto *f = reinterpret_cast<fake_rng *>(r);
  u8 *p = static_cast<u8 *>(data);
  for (size_t i = 0; i < max; i++) p[i] = f->next++;
  return (int)max;
}
int fake_init(hwrng *r) {
  reinterpret_cast<fake_rng *>(r)->inits++;
  return 0;
}
void fake_cleanup(hwrng *r) { reinterpret_cast<fake_rng *>(r)->cleanups++; }

}  // namespace

SELFTEST(hwrng, registration_and_backward_reads) {
  quiet_uevent_helper quiet;
  kernel_buffers g;
  vfs_scratch s("hwrng");
  ASSERT_TRUE(s.ok);
  ASSERT_TRUE(sys_mknod(U(s.p("hwrng")), S_IFCHR | 0600, new_encode_dev(MKDEV(MISC_MAJOR, 183))) == 0);
  // Without a generator the device has nothing.
  long fd = sys_open(U(s.p("hwrng")), O_RDONLY, 0);
  ASSERT_TRUE(fd >= 0);
  u8 buf[8];
  EXPECT_EQ(sys_read((unsigned)fd, U(buf), 5), -ENODEV);
  EXPECT_EQ(sys_open(U(s.p("hwrng")), O_RDWR, 0), -EINVAL);

  static fake_rng a = {}, dup = {};
  a.rng.name = "tfake";
  a.rng.read = fake_read;
  a.rng.init = fake_init;
  a.rng.cleanup = fake_cleanup;
  dup.rng.name = "tfake";
  dup.rng.read = fake_read;
  hwrng nameless = {};
  nameless.read = fake_read;
  EXPECT_EQ(hwrng_register(&nameless), -EINVAL);
  ASSERT_TRUE(hwrng_register(&a.rng) == 0);
  EXPECT_EQ(a.inits, 1);
  EXPECT_EQ(hwrng_register(&dup.rng), -EEXIST);
  // Quality 0 and default 0: no thread, the device still reads.
  EXPECT_EQ(current_quality, 0);
  // Early randomness took bytes 0-15; a fill takes 16-47 and reads give
  // them out from the end backwards.
  EXPECT_EQ(sys_read((unsigned)fd, U(buf), 5), 5);
  EXPECT_EQ(buf[0], 43);
  EXPECT_EQ(buf[4], 47);
  EXPECT_EQ(sys_read((unsigned)fd, U(buf), 5), 5);
  EXPECT_EQ(buf[0], 38);
  EXPECT_EQ(sys_close((unsigned)fd), 0);
  hwrng_unregister(&a.rng);
  EXPECT_EQ(a.cleanups, 1);
}

// ---------------------------------------------------------------------------
// The framebuffer event chain passes events and data through.

namespace {

unsigned long fb_seen_event;
void *fb_seen_data;
int fb_client(notifier_block *, unsigned long event, void *data) {
  fb_seen_event = event;
  fb_seen_data = data;
  return NOTIFY_OK;
}

}  // namespace

SELFTEST(fb_notify, clients_see_events) {
  static notifier_block nb = {};
  nb.notifier_call = fb_client;
  int cookie;
  EXPECT_EQ(fb_notifier_call_chain(9, &cookie), NOTIFY_DONE);
  EXPECT_EQ(fb_register_client(&nb), 0);
  EXPECT_EQ(fb_notifier_call_chain(9, &cookie), NOTIFY_OK);
  EXPECT_EQ(fb_seen_event, 9ul);
  EXPECT_EQ(fb_seen_data, (void *)&cookie);
  EXPECT_EQ(fb_unregister_client(&nb), 0);
  fb_seen_event = 0;
  (void)fb_notifier_call_chain(10, nullptr);
  EXPECT_EQ(fb_seen_event, 0ul);
}
