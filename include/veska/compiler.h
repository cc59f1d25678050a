// Compiler attributes and the few language helpers every kernel file uses.
// Every veska header includes this one first, so the host renames below are
// in force wherever kernel code is compiled for the host.
#pragma once

#if defined(VESKA_HOST)
#include <veska/host_names.h>
#endif

// Code built into the kernel's image names only functions and objects of
// that one statically linked image: nothing outside it can stand in for
// them (a module reaches the kernel through its export table, never through
// these declarations). Every declaration from here on is therefore hidden,
// which is what lets the compiler end a function whose last act is a call
// with a jump to the callee instead of a call and a return: it turns a call
// into a jump only where it knows the callee is the image's own.
#if defined(VESKA_IN_IMAGE) && !defined(__ASSEMBLY__)
#pragma GCC visibility push(hidden)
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

// Atomic orderings on one processor. This kernel runs on a uniprocessor:
// whatever else can look at memory in the middle of a sequence is an
// interrupt or an exception taken on the same processor, and it sees the
// processor's own program order. An ordered atomic therefore only has to keep
// the compiler from moving memory accesses across it; the `sync` the compiler
// puts before and after every acquire, release or sequentially consistent
// operation on MIPS buys nothing. Each ordered builtin becomes its relaxed
// form with a compiler barrier on the side its order names: before it for
// release, after it for acquire (and consume), both for acquire-release and
// sequential consistency. A compare-exchange orders what comes after it when
// either of its orders asks for it. Devices and DMA do not depend on any of
// this: the ring and descriptor code orders with an explicit `sync`
// (__sync_synchronize), the cache maintenance issues its own, and register
// accessors are volatile accesses to uncached space. The read-modify-writes
// themselves are include/veska/llsc.h's own ll/sc loops (why: see there);
// loads, stores and what that header has no loop for call the compiler's
// builtin, which a macro's own expansion names without expanding it again.
#if defined(VESKA_KERNEL) && !defined(VESKA_HOST)
#if defined(__cplusplus) && !defined(__ASSEMBLY__)
#include <veska/llsc.h>
#define __up_rmw_form(name) __up_##name
#else
#define __up_rmw_form(name) __atomic_##name
#endif
#define __up_orders_before(o) ((o) == __ATOMIC_RELEASE || (o) == __ATOMIC_ACQ_REL || (o) == __ATOMIC_SEQ_CST)
#define __up_orders_after(o) \
  ((o) == __ATOMIC_ACQUIRE || (o) == __ATOMIC_CONSUME || (o) == __ATOMIC_ACQ_REL || (o) == __ATOMIC_SEQ_CST)
#define __up_barrier_before(o)            \
  do {                                    \
    if (__up_orders_before(o)) barrier(); \
  } while (0)
#define __up_barrier_after(o)            \
  do {                                   \
    if (__up_orders_after(o)) barrier(); \
  } while (0)
#define __up_atomic_rmw(op, p, v, o)          \
  ({                                          \
    __up_barrier_before(o);                   \
    auto __up_r = op(p, v, __ATOMIC_RELAXED); \
    __up_barrier_after(o);                    \
    __up_r;                                   \
  })
#define __atomic_load_n(p, o)                           \
  ({                                                    \
    __up_barrier_before(o);                             \
    auto __up_v = __atomic_load_n(p, __ATOMIC_RELAXED); \
    __up_barrier_after(o);                              \
    __up_v;                                             \
  })
#define __atomic_store_n(p, v, o)             \
  ({                                          \
    __up_barrier_before(o);                   \
    __atomic_store_n(p, v, __ATOMIC_RELAXED); \
    __up_barrier_after(o);                    \
  })
#define __atomic_exchange_n(p, v, o) __up_atomic_rmw(__up_rmw_form(exchange_n), p, v, o)
#define __atomic_fetch_add(p, v, o) __up_atomic_rmw(__up_rmw_form(fetch_add), p, v, o)
#define __atomic_fetch_sub(p, v, o) __up_atomic_rmw(__up_rmw_form(fetch_sub), p, v, o)
#define __atomic_fetch_and(p, v, o) __up_atomic_rmw(__up_rmw_form(fetch_and), p, v, o)
#define __atomic_fetch_or(p, v, o) __up_atomic_rmw(__up_rmw_form(fetch_or), p, v, o)
#define __atomic_fetch_xor(p, v, o) __up_atomic_rmw(__up_rmw_form(fetch_xor), p, v, o)
#define __atomic_add_fetch(p, v, o) __up_atomic_rmw(__up_rmw_form(add_fetch), p, v, o)
#define __atomic_sub_fetch(p, v, o) __up_atomic_rmw(__up_rmw_form(sub_fetch), p, v, o)
#define __atomic_and_fetch(p, v, o) __up_atomic_rmw(__up_rmw_form(and_fetch), p, v, o)
#define __atomic_or_fetch(p, v, o) __up_atomic_rmw(__up_rmw_form(or_fetch), p, v, o)
#define __atomic_xor_fetch(p, v, o) __up_atomic_rmw(__up_rmw_form(xor_fetch), p, v, o)
#define __atomic_compare_exchange_n(p, e, d, weak, success, failure)                               \
  ({                                                                                               \
    __up_barrier_before(success);                                                                  \
    bool __up_ok = __up_compare_exchange(p, e, d, weak);                                            \
    if (__up_orders_after(success) || __up_orders_after(failure)) barrier();                       \
    __up_ok;                                                                                       \
  })
#if defined(__cplusplus) && !defined(__ASSEMBLY__)
#define __up_compare_exchange(p, e, d, weak) __up_compare_exchange_n(p, e, d)
#else
#define __up_compare_exchange(p, e, d, weak) \
  __atomic_compare_exchange_n(p, e, d, weak, __ATOMIC_RELAXED, __ATOMIC_RELAXED)
#endif
#define __atomic_thread_fence(o)            \
  do {                                      \
    if ((o) != __ATOMIC_RELAXED) barrier(); \
  } while (0)
#endif
