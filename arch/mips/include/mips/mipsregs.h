// Coprocessor 0 registers and the bits of them the kernel relies on.
#pragma once

// Operands for assembly, select 0 implied. The C accessors below repeat the numbers as literals,
// so a change here doesn't reach them.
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
#define CP0_WATCHLO $18
#define CP0_WATCHHI $19
#define CP0_DEBUG $23
#define CP0_DEPC $24
#define CP0_ERRCTL $26
#define CP0_CACHEERR $27
#define CP0_TAGLO $28

#define ST0_IE 0x00000001
// While EXL or ERL is set the processor runs in kernel mode with interrupts off, whatever KSU and
// IE hold.
#define ST0_EXL 0x00000002
#define ST0_ERL 0x00000004
#define ST0_KSU 0x00000018
#define ST0_BEV 0x00400000
#define ST0_CU0 0x10000000
// Bits 8-15 line up with CAUSEF_IP, so Status & Cause & 0xff00 leaves the interrupts that are both
// pending and enabled.
#define ST0_IM 0x0000ff00
#define ST0_DE 0x00010000
#define ST0_TS 0x00200000
#define ST0_MX 0x01000000
#define ST0_FR 0x04000000
#define ST0_CU1 0x20000000
#define ST0_CU2 0x40000000
#define ST0_XX 0x80000000
#define KSU_USER 0x00000010
// Status bits the per-CPU set-up decides: CU3-CU0, FR, RE, MX, BEV, TS, KX, SX, UX.
#define ST0_SETUP_MASK 0xf76000e0

#define CAUSEF_IP 0x0000ff00
#define CAUSEF_IV 0x00800000
#define CAUSEF_WP 0x00400000
#define CAUSEF_TI 0x40000000
#define CAUSEF_BD 0x80000000
#define CAUSE_CE_SHIFT 28
// For 0x80000020 (BD set, code 8, a system call) the shift gives 0x20000008 and the mask drops BD,
// leaving 8.
#define CAUSE_EXCCODE(c) (((c) >> 2) & 0x1f)

#define CONF_CM_CMASK 7
#define CONF_CM_CACHABLE_NONCOHERENT 3

#ifndef __ASSEMBLY__
#include <veska/types.h>

// `reg` and `sel` become text unexpanded, so they must be literal digits: (16, 1) reads "$16, 1",
// while CP0_CONFIG would stay a name. Being volatile, a read is not merged with an earlier one.
#define __read_c0(reg, sel)                                                                        \
  ({                                                                                               \
    u32 __v;                                                                                       \
    __asm__ __volatile__("mfc0 %0, $" #reg ", " #sel : "=r"(__v));                                 \
    __v;                                                                                           \
  })
// `ehb` holds back later instructions until the write has taken effect; the memory clobber stops
// the compiler moving loads and stores across it. A constant 0 is written straight from $0.
#define __write_c0(reg, sel, val)                                                                  \
  __asm__ __volatile__("mtc0 %z0, $" #reg ", " #sel "\n\tehb" : : "Jr"((u32)(val)) : "memory")

static __always_inline u32 read_c0_status() { return __read_c0(12, 0); }
static __always_inline void write_c0_status(u32 v) { __write_c0(12, 0, v); }
static __always_inline u32 read_c0_cause() { return __read_c0(13, 0); }
static __always_inline u32 read_c0_prid() { return __read_c0(15, 0); }
static __always_inline u32 read_c0_config() { return __read_c0(16, 0); }
// Count wraps at 32 bits, so take intervals by unsigned subtraction: 0x10 - 0xfffffff0 is 0x20
// ticks.
static __always_inline u32 read_c0_count() { return __read_c0(9, 0); }
static __always_inline u32 read_c0_context() { return __read_c0(4, 0); }
static __always_inline void write_c0_context(u32 v) { __write_c0(4, 0, v); }
static __always_inline void write_c0_cause(u32 v) { __write_c0(13, 0, v); }
static __always_inline u32 read_c0_epc() { return __read_c0(14, 0); }
static __always_inline void write_c0_epc(u32 v) { __write_c0(14, 0, v); }
static __always_inline u32 read_c0_badvaddr() { return __read_c0(8, 0); }
static __always_inline void write_c0_count(u32 v) { __write_c0(9, 0, v); }
static __always_inline u32 read_c0_compare() { return __read_c0(11, 0); }
// A write also clears the pending timer interrupt. A value Count has already passed matches only
// after Count wraps.
static __always_inline void write_c0_compare(u32 v) { __write_c0(11, 0, v); }
static __always_inline u32 read_c0_intctl() { return __read_c0(12, 1); }
static __always_inline u32 read_c0_hwrena() { return __read_c0(7, 0); }
static __always_inline void write_c0_hwrena(u32 v) { __write_c0(7, 0, v); }
static __always_inline u32 read_c0_index() { return __read_c0(0, 0); }
static __always_inline void write_c0_index(u32 v) { __write_c0(0, 0, v); }
static __always_inline u32 read_c0_entrylo0() { return __read_c0(2, 0); }
// Takes a page-table entry shifted right by PTE_ENTRYLO_SHIFT, for the even page of a pair;
// EntryLo1 takes the odd one. The TLB entry is global only if both carry the global bit.
static __always_inline void write_c0_entrylo0(u32 v) { __write_c0(2, 0, v); }
static __always_inline u32 read_c0_entrylo1() { return __read_c0(3, 0); }
static __always_inline void write_c0_entrylo1(u32 v) { __write_c0(3, 0, v); }
static __always_inline u32 read_c0_pagemask() { return __read_c0(5, 0); }
static __always_inline void write_c0_pagemask(u32 v) { __write_c0(5, 0, v); }
static __always_inline u32 read_c0_wired() { return __read_c0(6, 0); }
static __always_inline void write_c0_wired(u32 v) { __write_c0(6, 0, v); }
static __always_inline u32 read_c0_entryhi() { return __read_c0(10, 0); }
// The low byte is the ASID in force for user accesses, so code that loads another value for a
// probe or a TLB write must restore the old one.
static __always_inline void write_c0_entryhi(u32 v) { __write_c0(10, 0, v); }
static __always_inline u32 read_c0_errctl() { return __read_c0(26, 0); }
static __always_inline void write_c0_errctl(u32 v) { __write_c0(26, 0, v); }
static __always_inline u32 read_c0_cacheerr() { return __read_c0(27, 0); }
static __always_inline u32 read_c0_derraddr0() { return __read_c0(26, 1); }
static __always_inline u32 read_c0_derraddr1() { return __read_c0(27, 1); }
static __always_inline u32 read_c0_errorepc() { return __read_c0(30, 0); }
static __always_inline u32 read_c0_depc() { return __read_c0(24, 0); }
static __always_inline void write_c0_depc(u32 v) { __write_c0(24, 0, v); }
static __always_inline u32 read_c0_debug() { return __read_c0(23, 0); }
// Index, PageMask, EntryHi and both EntryLo registers must be loaded first: the instruction copies
// them all into the entry Index selects.
static __always_inline void tlb_write_indexed() { __asm__ __volatile__("tlbwi\n\tehb" ::: "memory"); }
// Overwrites PageMask, EntryHi and both EntryLo registers, so the current ASID must be saved
// beforehand.
static __always_inline void tlb_read() { __asm__ __volatile__("tlbr\n\tehb" ::: "memory"); }
static __always_inline u32 read_c0_pagegrain() { return __read_c0(5, 1); }
static __always_inline u32 read_c0_pwfield() { return __read_c0(5, 6); }
static __always_inline u32 read_c0_pwsize() { return __read_c0(5, 7); }
// Looks up EntryHi's page pair and ASID and leaves the answer in Index, with bit 31 set when
// nothing matches.
static __always_inline void tlb_probe() { __asm__ __volatile__("tlbp\n\tehb" ::: "memory"); }
// Configuration, shadow-set, exception-base and walker registers (probe).
static __always_inline u32 read_c0_config1() { return __read_c0(16, 1); }
// Bit 31 of Config1 to Config4 tells whether the next register exists; test it before reading on.
static __always_inline u32 read_c0_config2() { return __read_c0(16, 2); }
static __always_inline u32 read_c0_config3() { return __read_c0(16, 3); }
static __always_inline u32 read_c0_config4() { return __read_c0(16, 4); }
static __always_inline u32 read_c0_config5() { return __read_c0(16, 5); }
static __always_inline u32 read_c0_config6() { return __read_c0(16, 6); }
static __always_inline u32 read_c0_config7() { return __read_c0(16, 7); }
static __always_inline void write_c0_config4(u32 v) { __write_c0(16, 4, v); }
static __always_inline void write_c0_config5(u32 v) { __write_c0(16, 5, v); }
static __always_inline void write_c0_config6(u32 v) { __write_c0(16, 6, v); }
static __always_inline void write_c0_config7(u32 v) { __write_c0(16, 7, v); }
static __always_inline u32 read_c0_srsctl() { return __read_c0(12, 2); }
static __always_inline u32 read_c0_ebase() { return __read_c0(15, 1); }
// Present only where Config3 reports a hardware page-table walker.
static __always_inline u32 read_c0_pwctl() { return __read_c0(6, 6); }
static __always_inline void write_c0_pwctl(u32 v) { __write_c0(6, 6, v); }
#endif
