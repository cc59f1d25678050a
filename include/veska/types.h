// Fixed-width types of the kernel. On the target, long and pointers are 32 bits;
// portable code must not assume that, since it is also built for 64-bit hosts.
#pragma once
#include <veska/compiler.h>
#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#if defined(VESKA_HOST)
#include <sys/types.h>
#else
typedef long ssize_t;
typedef long long loff_t;
#endif

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

typedef unsigned int gfp_t;
typedef u32 phys_addr_t;
typedef u32 resource_size_t;
typedef u32 dma_addr_t;
typedef s64 ktime_t;
