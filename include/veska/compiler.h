// Compiler attributes and the few language helpers every kernel file uses.
// Every veska header includes this one first, so the host renames below are
// in force wherever kernel code is compiled for the host.
#pragma once

#if defined(VESKA_HOST)
#include <veska/host_names.h>
#endif

#ifndef __always_inline
#define __always_inline inline __attribute__((always_inline))
#endif
#define noinline __attribute__((noinline))
#define __noreturn __attribute__((noreturn))
#define __packed __attribute__((packed))
#define __aligned(x) __attribute__((aligned(x)))
#define __section(s) __attribute__((section(s)))
#define __used __attribute__((used))
#define __weak __attribute__((weak))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __scanf(a, b) __attribute__((format(scanf, a, b)))
#define __maybe_unused __attribute__((unused))

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#define barrier() __asm__ __volatile__("" ::: "memory")
// From here on the compiler knows nothing of the variable's value, so an
// arithmetic step with it stays one instruction: a multiplication by 11,
// say, where the known constant would become shifts and additions.
#define hide_value(x) __asm__("" : "+r"(x))

// Start-up code and data: handed back to the page allocator once the first
// user program runs. On the host they are ordinary code and data.
#if defined(VESKA_HOST)
#define __init
#define __initdata
#define __initconst
#else
#define __init __section(".init.text") noinline
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")
#endif

#define READ_ONCE(x) (*(const volatile __typeof__(x) *)&(x))
#define WRITE_ONCE(x, v) (*(volatile __typeof__(x) *)&(x) = (v))
