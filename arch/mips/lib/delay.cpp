// Busy-wait delays counted in loop iterations, scaled by loops_per_jiffy.
#include <veska/delay.h>
#include <veska/jiffies.h>

// Two instructions per iteration: the branch and its delay-slot decrement.
extern "C" void __delay(unsigned long loops) {
  __asm__ __volatile__(
      ".set push\n\t"
      ".set noreorder\n\t"
      ".align 3\n"
      "1:\tbnez %0, 1b\n\t"
      " addiu %0, %0, -1\n\t"
      ".set pop"
      : "+r"(loops));
}

// 429500 = 2^32 / 10^6 * HZ, rounded up: the product is loops for `usecs`
// scaled by 2^32. Only the low word of the loop count is used.
extern "C" void __udelay(unsigned long usecs) {
  __delay((unsigned long)(((u64)usecs * (429500ull * loops_per_jiffy)) >> 32));
}

// 2^32 / 10^9 * HZ is about 429.5; 500 keeps the wait from being short.
extern "C" void __ndelay(unsigned long nsecs) {
  __delay((unsigned long)(((u64)nsecs * (500ull * loops_per_jiffy)) >> 32));
}
