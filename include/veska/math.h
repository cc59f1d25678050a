// Integer arithmetic helpers: gcd/lcm, integer square root, division by an
// invariant divisor through a reciprocal, and best rational approximation.
#pragma once
#include <veska/types.h>

unsigned long gcd(unsigned long a, unsigned long b);
// (a / gcd) * b; 0 when either is 0.
unsigned long lcm(unsigned long a, unsigned long b);
// lcm, or the non-zero argument (b preferred) when lcm is 0.
unsigned long lcm_not_zero(unsigned long a, unsigned long b);
// floor(sqrt(x)).
unsigned long int_sqrt(unsigned long x);

// a / d as a multiply and two shifts, for a d fixed in advance.
struct reciprocal_value {
  u32 m;
  u8 sh1, sh2;
};
reciprocal_value reciprocal_value(u32 d);
static inline u32 reciprocal_divide(u32 a, struct reciprocal_value r) {
  u32 t = (u32)(((u64)a * r.m) >> 32);
  return (t + ((a - t) >> r.sh1)) >> r.sh2;
}

// The closest fraction to given_numerator / given_denominator whose terms do
// not exceed the maxima, by continued fractions.
void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
                                 unsigned long max_numerator, unsigned long max_denominator,
                                 unsigned long *best_numerator, unsigned long *best_denominator);
