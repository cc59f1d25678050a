// 64-bit division built from the processor's 32-by-32 divide. The compiler's
// own 64-bit helpers (arch/mips/lib/libgcc.cpp) sit on top of these, so
// nothing here may use a 64-bit `/` or `%`.
#include <veska/div64.h>

namespace {
inline int fls32(u32 x) { return x ? 32 - __builtin_clz(x) : 0; }

// (hi:lo) / d for hi < d, in two 16-bit digits of the divisor shifted up
// to its top bit: each digit's estimate from the divisor's upper half is
// at most two too large and is corrected against the lower half.
u32 divide_long(u32 hi, u32 lo, u32 d, u32 *rem) {
  constexpr u32 B = 1u << 16;
  int s = __builtin_clz(d);
  d <<= s;
  u32 dh = d >> 16, dl = d & 0xffff;
  u32 un32 = s ? (hi << s | lo >> (32 - s)) : hi;
  u32 un10 = lo << s;
  u32 un1 = un10 >> 16, un0 = un10 & 0xffff;
  u32 q1 = un32 / dh, rhat = un32 - q1 * dh;
  while (q1 >= B || q1 * dl > (rhat << 16) + un1) {
    q1--;
    rhat += dh;
    if (rhat >= B) break;
  }
  u32 un21 = (un32 << 16) + un1 - q1 * d;
  u32 q0 = un21 / dh;
  rhat = un21 - q0 * dh;
  while (q0 >= B || q0 * dl > (rhat << 16) + un0) {
    q0--;
    rhat += dh;
    if (rhat >= B) break;
  }
  *rem = ((un21 << 16) + un0 - q0 * d) >> s;
  return q1 << 16 | q0;
}
}  // namespace

extern "C" u32 __div64_32(u64 *dividend, u32 divisor) {
  u64 n = *dividend;
  u32 hi = (u32)(n >> 32), lo = (u32)n;
  // The high word divides natively; what is left of it (below the divisor)
  // is carried into a long division of the low word in 16-bit digits.
  u32 qhi = hi / divisor;
  u32 r = hi % divisor;
  u32 qlo = 0;
  if (r == 0) {
    qlo = lo / divisor;
    r = lo % divisor;
  } else if (divisor <= 0xffff) {
    // A divisor of 16 bits takes the low word in two 16-bit digits: the
    // remainder shifted up by a digit still fits 32 bits.
    u32 t = r << 16 | lo >> 16;
    u32 q1 = t / divisor;
    t = (t % divisor) << 16 | (lo & 0xffff);
    qlo = q1 << 16 | t / divisor;
    r = t % divisor;
  } else {
    qlo = divide_long(r, lo, divisor, &r);
  }
  *dividend = (u64)qhi << 32 | qlo;
  return r;
}

s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder) {
  u64 n = dividend < 0 ? 0 - (u64)dividend : (u64)dividend;
  u32 d = divisor < 0 ? 0u - (u32)divisor : (u32)divisor;
  u32 rem = do_div(n, d);
  *remainder = dividend < 0 ? -(s32)rem : (s32)rem;
  return (dividend < 0) != (divisor < 0) ? (s64)(0 - n) : (s64)n;
}

u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder) {
  u32 high = (u32)(divisor >> 32);
  u64 quot;
  if (high == 0) {
    u32 rem;
    quot = div_u64_rem(dividend, (u32)divisor, &rem);
    *remainder = rem;
    return quot;
  }
  // Divide both by 2^n so the divisor fits 32 bits: the estimate is then at
  // most one too large and never too small by more than one.
  int n = fls32(high);
  quot = div_u64(dividend >> n, (u32)(divisor >> n));
  if (quot != 0) quot--;
  u64 rem = dividend - quot * divisor;
  if (rem >= divisor) {
    quot++;
    rem -= divisor;
  }
  *remainder = rem;
  return quot;
}

u64 div64_u64(u64 dividend, u64 divisor) {
  u64 rem;
  return div64_u64_rem(dividend, divisor, &rem);
}

s64 div64_s64(s64 dividend, s64 divisor) {
  u64 n = dividend < 0 ? 0 - (u64)dividend : (u64)dividend;
  u64 d = divisor < 0 ? 0 - (u64)divisor : (u64)divisor;
  u64 q = div64_u64(n, d);
  return (dividend < 0) != (divisor < 0) ? (s64)(0 - q) : (s64)q;
}
