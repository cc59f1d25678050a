// The shared pseudo-random state and its seeding.
//
// Every word of an LFSR113 state has a minimum below which its component
// degenerates (an all-zero word stays zero), so every seed goes through
// seed_word().
#include <veska/prandom.h>
#include <veska/byteorder.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/random.h>
#if !defined(VESKA_HOST)
#include <veska/init.h>
#include <veska/timer.h>
#include <mips/mipsregs.h>
#endif

namespace {

prandom_state shared_state;
bool reseeded;  // a reseed from the pool has happened

inline u32 seed_word(u32 v, u32 minimum) { return v < minimum ? v + minimum : v; }

void warm_up(prandom_state *state) {
  for (int i = 0; i < 10; i++) prandom_u32_state(state);
}

void seed_from_words(prandom_state *state, const u32 w[4]) {
  state->s1 = seed_word(w[0], 2);
  state->s2 = seed_word(w[1], 8);
  state->s3 = seed_word(w[2], 16);
  state->s4 = seed_word(w[3], 128);
  warm_up(state);
}

void seed_from_pool(prandom_state *state) {
  u8 bytes[16];
  get_random_bytes(bytes, sizeof bytes);
  u32 w[4];
  for (int i = 0; i < 4; i++) w[i] = get_unaligned_cpu32(bytes + 4 * i);
  seed_from_words(state, w);
}

// A free-running counter for the weak boot seed.
u32 entropy_counter() {
#if defined(VESKA_HOST)
  return 0;
#else
  return read_c0_count();
#endif
}

// The tick and cycle counters spread over the four words by an LCG.
void weak_seed(prandom_state *s) {
  u32 weak = (u32)jiffies ^ entropy_counter();
  s->s1 = seed_word(weak * 69069u, 2);
  s->s2 = seed_word(s->s1 * 69069u, 8);
  s->s3 = seed_word(s->s2 * 69069u, 16);
  s->s4 = seed_word(s->s3 * 69069u, 128);
  warm_up(s);
}

// With interrupts off nothing else can run, so two requests cannot overlap.
void reseed_request(bool late) {
  irq_save_guard g;
  if (!late && reseeded) return;
  seed_from_pool(&shared_state);
  reseeded = true;
}

}  // namespace

u32 prandom_u32_state(prandom_state *state) {
#define TAUSWORTHE(s, a, b, c, d) ((((s) & (c)) << (d)) ^ ((((s) << (a)) ^ (s)) >> (b)))
  state->s1 = TAUSWORTHE(state->s1, 6u, 13u, 0xfffffffeu, 18u);
  state->s2 = TAUSWORTHE(state->s2, 2u, 27u, 0xfffffff8u, 2u);
  state->s3 = TAUSWORTHE(state->s3, 13u, 21u, 0xfffffff0u, 7u);
  state->s4 = TAUSWORTHE(state->s4, 3u, 12u, 0xffffff80u, 13u);
#undef TAUSWORTHE
  return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

void prandom_bytes_state(prandom_state *state, void *buf, size_t nbytes) {
  u8 *p = (u8 *)buf;
  // The state is worked on in a copy: stores through the byte pointer
  // could alias it, and would have it reloaded and stored every word.
  prandom_state st = *state;
  if (!((uintptr_t)p & 3)) {
    // Whole words up to an end pointer, two a round: the loop's own steps
    // are a pointer step and one compare.
    u32 *w = (u32 *)(void *)p;
    u32 *const pairs_end = w + (nbytes / 8) * 2;
    for (; w != pairs_end; w += 2) {
      w[0] = prandom_u32_state(&st);
      w[1] = prandom_u32_state(&st);
    }
    if (nbytes & 4) *w++ = prandom_u32_state(&st);
    p = (u8 *)w;
    nbytes &= 3;
  }
  for (; nbytes >= 4; nbytes -= 4, p += 4) put_unaligned_cpu32(prandom_u32_state(&st), p);
  if (nbytes) {
    u32 rem = prandom_u32_state(&st);
    for (; nbytes; nbytes--, rem >>= 8) *p++ = (u8)rem;
  }
  *state = st;
}

u32 prandom_u32() { return prandom_u32_state(&shared_state); }

void prandom_bytes(void *buf, size_t nbytes) { prandom_bytes_state(&shared_state, buf, nbytes); }

void prandom_seed(u32 entropy) {
  shared_state.s1 = seed_word(shared_state.s1 ^ entropy, 2);
  warm_up(&shared_state);
}

void prandom_seed_from_pool(prandom_state *state) { seed_from_pool(state); }

void prandom_init() { weak_seed(&shared_state); }

void prandom_reseed() { reseed_request(false); }

void prandom_reseed_late() { reseed_request(true); }

#if !defined(VESKA_HOST)
namespace {

wheel_timer reseed_timer;

// Each expiry stirs one word of the pool into the shared state and comes
// back 40 to 79 seconds later, so the sequence never settles on one seed.
void reseed_timer_fn(unsigned long) {
  u32 entropy;
  get_random_bytes(&entropy, sizeof entropy);
  prandom_seed(entropy);
  unsigned long secs = 40 + (unsigned long)(((u64)prandom_u32() * 40) >> 32);
  (void)mod_timer(&reseed_timer, jiffies + secs * HZ);
}

// Everything that places memory or picks identifiers draws from the shared
// state: it gets the weak seed before any of them runs.
int prandom_boot_seed() {
  prandom_init();
  return 0;
}
core_initcall(prandom_boot_seed);

int prandom_reseed_start() {
  prandom_reseed();
  setup_timer(&reseed_timer, reseed_timer_fn, 0);
  set_timer_slack(&reseed_timer, 100);
  (void)mod_timer(&reseed_timer, jiffies + 40 * HZ);
  return 0;
}
late_initcall(prandom_reseed_start);

}  // namespace
#endif
