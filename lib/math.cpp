// Integer arithmetic helpers.
#include <veska/math.h>
#include <veska/div64.h>
#include <veska/kernel.h>

// Integer helpers that work without floating point: Euclid's algorithm and the multiples built on
// it, a bitwise square root, division by a precomputed reciprocal, and bounded fractions.
unsigned long gcd(unsigned long a, unsigned long b) {
  if (a < b) swap(a, b);
  while (b) {
    unsigned long r = a % b;
    a = b;
    b = r;
  }
  return a;
}

unsigned long lcm(unsigned long a, unsigned long b) {
  // Dividing before multiplying keeps the intermediate value no larger than the result.
  if (a && b) return (a / gcd(a, b)) * b;
  return 0;
}

unsigned long lcm_not_zero(unsigned long a, unsigned long b) {
  unsigned long l = lcm(a, b);
  if (l) return l;
  return b ? b : a;
}

unsigned long int_sqrt(unsigned long x) {
  if (x <= 1) return x;
  unsigned long m = 1UL << (BITS_PER_LONG - 2), y = 0;
  while (m) {
    unsigned long b = y + m;
    y >>= 1;
    // Each pass settles one result bit, from the top down; x holds the remainder. For x = 10 the
    // result is 3.
    if (x >= b) {
      x -= b;
      y += m;
    }
    m >>= 2;
  }
  return y;
}

struct reciprocal_value reciprocal_value(u32 d) {
  // l = number of significant bits of d - 1, at most 32.
  int l = d > 1 ? 32 - __builtin_clz(d - 1) : 0;
  // For d = 7, l is 3 and m ends as 2^32 / 7 rounded down, plus 1, with shifts 1 and 2.
  u64 m = ((1ULL << 32) * ((1ULL << l) - d));
  do_div(m, d);
  struct reciprocal_value r;
  r.m = (u32)(m + 1);
  r.sh1 = (u8)min(l, 1);
  r.sh2 = (u8)max(l - 1, 0);
  return r;
}

void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
                                 unsigned long max_numerator, unsigned long max_denominator,
                                 unsigned long *best_numerator, unsigned long *best_denominator) {
  unsigned long n = given_numerator, d = given_denominator;
  // Two consecutive convergents p/q: (p0, q0) the older, (p1, q1) the newer.
  unsigned long p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  for (;;) {
    // The newest convergent broke a limit, so the previous one is used: 355/113 with denominators
    // up to 100 gives 22/7.
    if (p1 > max_numerator || q1 > max_denominator) {
      p1 = p0;
      q1 = q0;
      break;
    }
    if (d == 0) break;
    unsigned long a = n / d, t = d;
    d = n % d;
    n = t;
    t = p0 + a * p1;
    p0 = p1;
    p1 = t;
    t = q0 + a * q1;
    q0 = q1;
    q1 = t;
  }
  *best_numerator = p1;
  *best_denominator = q1;
}
