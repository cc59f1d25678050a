#include "bench_window.h"

// Out of line and not empty, so that each has an address of its own that
// every benchmark passes through.
extern "C" __attribute__((noinline)) void selftest_bench_begin() { __asm__ __volatile__("" ::: "memory"); }
extern "C" __attribute__((noinline)) void selftest_bench_end() { __asm__ __volatile__("" ::: "memory"); }
