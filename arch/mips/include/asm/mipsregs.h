// Coprocessor 0 registers and the bits of them the kernel relies on.
#pragma once

#define CP0_INDEX $0
#define CP0_RANDOM $1
#define CP0_ENTRYLO0 $2
#define CP0_ENTRYLO1 $3
#define CP0_CONTEXT $4
#define CP0_PAGEMASK $5
#define CP0_WIRED $6
#define CP0_HWRENA $7
#define CP0_BADVADDR $8
#define CP0_COUNT $9
#define CP0_ENTRYHI $10
#define CP0_COMPARE $11
#define CP0_STATUS $12
#define CP0_CAUSE $13
#define CP0_EPC $14
#define CP0_PRID $15
#define CP0_CONFIG $16
#define CP0_ERROREPC $30

#define ST0_IE 0x00000001
#define ST0_EXL 0x00000002
#define ST0_ERL 0x00000004
#define ST0_KSU 0x00000018
#define ST0_BEV 0x00400000
#define ST0_CU0 0x10000000
#define CONF_CM_CMASK 7
#define CONF_CM_CACHABLE_NONCOHERENT 3

#ifndef __ASSEMBLY__
#include <veska/types.h>

#define __read_c0(reg, sel)                                                                        \
  ({                                                                                               \
    u32 __v;                                                                                       \
    __asm__ __volatile__("mfc0 %0, $" #reg ", " #sel : "=r"(__v));                                 \
    __v;                                                                                           \
  })
#define __write_c0(reg, sel, val)                                                                  \
  __asm__ __volatile__("mtc0 %z0, $" #reg ", " #sel "\n\tehb" : : "Jr"((u32)(val)) : "memory")

static __always_inline u32 read_c0_status() { return __read_c0(12, 0); }
static __always_inline void write_c0_status(u32 v) { __write_c0(12, 0, v); }
static __always_inline u32 read_c0_cause() { return __read_c0(13, 0); }
static __always_inline u32 read_c0_prid() { return __read_c0(15, 0); }
static __always_inline u32 read_c0_config() { return __read_c0(16, 0); }
static __always_inline u32 read_c0_count() { return __read_c0(9, 0); }
static __always_inline u32 read_c0_context() { return __read_c0(4, 0); }
#endif
