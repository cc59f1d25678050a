// 64-bit division for a processor that divides only 32 by 32 bits. Plain `/`
// on 64-bit operands works too (the compiler calls its helpers), but the
// routines here say how much work is asked for and avoid the full 64-by-64
// loop when the divisor has 32 bits.
#pragma once
#include <veska/types.h>

extern "C" {
// Divides *dividend in place by divisor and returns the remainder.
u32 __div64_32(u64 *dividend, u32 divisor);
}

// do_div(n, base): n becomes n / base; the result is n % base. n must be a
// 64-bit unsigned lvalue.
template <typename T>
static inline u32 do_div(T &n, u32 base) {
  static_assert(sizeof(T) == 8, "do_div divides a 64-bit value");
  u64 v = (u64)n;
  u32 rem;
  if ((v >> 32) == 0) {
    rem = (u32)v % base;
    v = (u32)v / base;
  } else {
    rem = __div64_32(&v, base);
  }
  n = (T)v;
  return rem;
}

static inline u64 div_u64_rem(u64 dividend, u32 divisor, u32 *remainder) {
  *remainder = do_div(dividend, divisor);
  return dividend;
}
static inline u64 div_u64(u64 dividend, u32 divisor) {
  u32 rem;
  return div_u64_rem(dividend, divisor, &rem);
}

// The remainder takes the dividend's sign, as with C's `%`.
s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder);
static inline s64 div_s64(s64 dividend, s32 divisor) {
  s32 rem;
  return div_s64_rem(dividend, divisor, &rem);
}

u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder);
u64 div64_u64(u64 dividend, u64 divisor);
s64 div64_s64(s64 dividend, s64 divisor);

// Rounded-to-nearest and rounded-up forms used for rates and scaling.
static inline u64 DIV64_U64_ROUND_UP(u64 ll, u64 d) { return div64_u64(ll + d - 1, d); }
static inline u64 DIV_ROUND_CLOSEST_ULL(u64 ll, u32 d) { return div_u64(ll + d / 2, d); }
