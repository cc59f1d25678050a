// The helper routines the compiler calls for 64-bit arithmetic that MIPS32
// has no instructions for. The kernel links no compiler runtime, so they live
// here. Each is written on 32-bit halves or on the division core in
// lib/div64.cpp, never on the 64-bit operator it implements, so none can end
// up calling itself.
#include <veska/div64.h>

namespace {

union dword {
  u64 u;
  s64 s;
  struct {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    u32 hi, lo;
#else
    u32 lo, hi;
#endif
  } w;
};
static_assert(sizeof(dword) == 8);

inline u64 make(u32 hi, u32 lo) {
  dword d;
  d.w.hi = hi;
  d.w.lo = lo;
  return d.u;
}

inline u64 neg(u64 x) { return 0 - x; }

}  // namespace

extern "C" {

u64 __udivdi3(u64 a, u64 b) { return div64_u64(a, b); }

u64 __umoddi3(u64 a, u64 b) {
  u64 rem;
  div64_u64_rem(a, b, &rem);
  return rem;
}

s64 __divdi3(s64 a, s64 b) { return div64_s64(a, b); }

// The remainder has the sign of the dividend.
s64 __moddi3(s64 a, s64 b) {
  u64 ua = a < 0 ? neg((u64)a) : (u64)a;
  u64 ub = b < 0 ? neg((u64)b) : (u64)b;
  u64 rem;
  div64_u64_rem(ua, ub, &rem);
  return a < 0 ? (s64)neg(rem) : (s64)rem;
}

u64 __ashldi3(u64 a, int b) {
  dword d;
  d.u = a;
  if (b == 0) return a;
  if (b >= 32) return make(d.w.lo << (b - 32), 0);
  return make(d.w.hi << b | d.w.lo >> (32 - b), d.w.lo << b);
}

u64 __lshrdi3(u64 a, int b) {
  dword d;
  d.u = a;
  if (b == 0) return a;
  if (b >= 32) return make(0, d.w.hi >> (b - 32));
  return make(d.w.hi >> b, d.w.lo >> b | d.w.hi << (32 - b));
}

s64 __ashrdi3(s64 a, int b) {
  dword d;
  d.s = a;
  if (b == 0) return a;
  s32 hi = (s32)d.w.hi;
  if (b >= 32) return (s64)make((u32)(hi >> 31), (u32)(hi >> (b - 32)));
  return (s64)make((u32)(hi >> b), d.w.lo >> b | d.w.hi << (32 - b));
}

u64 __muldi3(u64 a, u64 b) {
  dword x, y;
  x.u = a;
  y.u = b;
  // The low halves' full product, plus the cross terms that land in the high
  // word; the high halves' product lies entirely above bit 63.
  u64 low = (u64)x.w.lo * y.w.lo;
  dword r;
  r.u = low;
  r.w.hi += x.w.hi * y.w.lo + x.w.lo * y.w.hi;
  return r.u;
}

// 0 when a < b, 1 when equal, 2 when a > b.
int __ucmpdi2(u64 a, u64 b) {
  dword x, y;
  x.u = a;
  y.u = b;
  if (x.w.hi != y.w.hi) return x.w.hi < y.w.hi ? 0 : 2;
  if (x.w.lo != y.w.lo) return x.w.lo < y.w.lo ? 0 : 2;
  return 1;
}

int __cmpdi2(s64 a, s64 b) {
  dword x, y;
  x.s = a;
  y.s = b;
  if ((s32)x.w.hi != (s32)y.w.hi) return (s32)x.w.hi < (s32)y.w.hi ? 0 : 2;
  if (x.w.lo != y.w.lo) return x.w.lo < y.w.lo ? 0 : 2;
  return 1;
}

u32 __bswapsi2(u32 x) { return (x >> 24) | ((x >> 8) & 0xff00u) | ((x << 8) & 0xff0000u) | (x << 24); }

u64 __bswapdi2(u64 x) {
  dword d;
  d.u = x;
  return make(__bswapsi2(d.w.lo), __bswapsi2(d.w.hi));
}

}  // extern "C"
