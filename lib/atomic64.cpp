// 64-bit atomics for a 32-bit uniprocessor: two word accesses with
// interrupts off cannot be torn by anything else on this machine. The
// arithmetic wraps (through unsigned) as the hardware forms would.
#include <veska/atomic64.h>
#include <veska/irqflags.h>

namespace {
// Signed overflow is undefined in C++, so the sum is formed in u64: the largest s64 plus 1 comes
// out as the smallest.
inline s64 wrap_add(s64 a, s64 b) { return (s64)((u64)a + (u64)b); }
inline s64 wrap_sub(s64 a, s64 b) { return (s64)((u64)a - (u64)b); }
}  // namespace

// The return value is read before g is destroyed, so both halves are loaded with interrupts off.
s64 atomic64_read(const atomic64_t *v) {
  irq_save_guard g;
  return READ_ONCE(v->counter);
}

void atomic64_set(atomic64_t *v, s64 i) {
  irq_save_guard g;
  WRITE_ONCE(v->counter, i);
}

void atomic64_add(s64 a, atomic64_t *v) {
  irq_save_guard g;
  v->counter = wrap_add(v->counter, a);
}

void atomic64_sub(s64 a, atomic64_t *v) {
  irq_save_guard g;
  v->counter = wrap_sub(v->counter, a);
}

s64 atomic64_add_return(s64 a, atomic64_t *v) {
  irq_save_guard g;
  return v->counter = wrap_add(v->counter, a);
}

s64 atomic64_sub_return(s64 a, atomic64_t *v) {
  irq_save_guard g;
  return v->counter = wrap_sub(v->counter, a);
}

void atomic64_and(s64 a, atomic64_t *v) {
  irq_save_guard g;
  v->counter &= a;
}

void atomic64_or(s64 a, atomic64_t *v) {
  irq_save_guard g;
  v->counter |= a;
}

void atomic64_xor(s64 a, atomic64_t *v) {
  irq_save_guard g;
  v->counter ^= a;
}

s64 atomic64_xchg(atomic64_t *v, s64 n) {
  irq_save_guard g;
  s64 old = v->counter;
  v->counter = n;
  return old;
}

// Returns the value found whether or not n was stored; the caller compares it with o to learn if
// the exchange took place.
s64 atomic64_cmpxchg(atomic64_t *v, s64 o, s64 n) {
  irq_save_guard g;
  s64 old = v->counter;
  if (old == o) v->counter = n;
  return old;
}

// Returns the decremented value even when it is not stored: 1 becomes 0 and returns 0, while 0
// stays and returns -1.
s64 atomic64_dec_if_positive(atomic64_t *v) {
  irq_save_guard g;
  s64 r = wrap_sub(v->counter, 1);
  if (r >= 0) v->counter = r;
  return r;
}

// True means a was added; false means the counter held u and was left alone.
bool atomic64_add_unless(atomic64_t *v, s64 a, s64 u) {
  irq_save_guard g;
  if (v->counter == u) return false;
  v->counter = wrap_add(v->counter, a);
  return true;
}
