// 64-bit atomic counters. MIPS32 has no 64-bit atomic instructions and the
// processor is alone, so each operation is a plain read-modify-write with
// interrupts disabled.
#pragma once
#include <veska/types.h>

struct atomic64_t {
  s64 counter;
};
#define ATOMIC64_INIT(i) \
  atomic64_t { (i) }

s64 atomic64_read(const atomic64_t *v);
void atomic64_set(atomic64_t *v, s64 i);
void atomic64_add(s64 a, atomic64_t *v);
void atomic64_sub(s64 a, atomic64_t *v);
s64 atomic64_add_return(s64 a, atomic64_t *v);
s64 atomic64_sub_return(s64 a, atomic64_t *v);
void atomic64_and(s64 a, atomic64_t *v);
void atomic64_or(s64 a, atomic64_t *v);
void atomic64_xor(s64 a, atomic64_t *v);
// The old value.
s64 atomic64_xchg(atomic64_t *v, s64 n);
// Stores n when the value is o; returns the old value either way.
s64 atomic64_cmpxchg(atomic64_t *v, s64 o, s64 n);
// value - 1, stored only when not negative; returned either way.
s64 atomic64_dec_if_positive(atomic64_t *v);
// Adds a unless the value is u; whether it added.
bool atomic64_add_unless(atomic64_t *v, s64 a, s64 u);

static inline void atomic64_inc(atomic64_t *v) { atomic64_add(1, v); }
static inline void atomic64_dec(atomic64_t *v) { atomic64_sub(1, v); }
static inline s64 atomic64_inc_return(atomic64_t *v) { return atomic64_add_return(1, v); }
static inline s64 atomic64_dec_return(atomic64_t *v) { return atomic64_sub_return(1, v); }
static inline bool atomic64_inc_not_zero(atomic64_t *v) { return atomic64_add_unless(v, 1, 0); }
