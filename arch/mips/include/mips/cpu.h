// Processor identification: the fields of CP0 PRId, the CPU type numbers the
// rest of the architecture code tests, and the bit sets of `cpu_data`.
#pragma once
#include <veska/types.h>

// PRId: company in bits 16-23, implementation in bits 8-15, revision in 0-7.
#define PRID_COMP_MASK 0x00ff0000u
#define PRID_IMP_MASK 0x0000ff00u
#define PRID_REV_MASK 0x000000ffu

#define PRID_COMP_LEGACY 0x000000u
#define PRID_COMP_MIPS 0x010000u
#define PRID_COMP_BROADCOM 0x020000u
#define PRID_COMP_ALCHEMY 0x030000u
#define PRID_COMP_SIBYTE 0x040000u
#define PRID_COMP_SANDCRAFT 0x050000u
#define PRID_COMP_NXP 0x060000u
#define PRID_COMP_NETLOGIC 0x0c0000u
#define PRID_COMP_CAVIUM 0x0d0000u
#define PRID_COMP_INGENIC_D0 0xd00000u
#define PRID_COMP_INGENIC_D1 0xd10000u
#define PRID_COMP_INGENIC_E1 0xe10000u

// CPU type numbers (`cpu_data.cpu_type`); 0 is an unknown processor.
enum mips_cpu_type : u32 {
  CPU_UNKNOWN = 0,
  CPU_4KC = 0x2f,
  CPU_4KEC = 0x30,
  CPU_4KSC = 0x31,
  CPU_24K = 0x32,
  CPU_34K = 0x33,
  CPU_1004K = 0x34,
  CPU_74K = 0x35,
  CPU_M14KC = 0x3f,
  CPU_M14KEC = 0x40,
  CPU_INTERAPTIV = 0x41,
  CPU_P5600 = 0x42,
  CPU_PROAPTIV = 0x43,
  CPU_1074K = 0x44,
  CPU_M5150 = 0x45,
  CPU_I6400 = 0x46,
  CPU_5KC = 0x47,
  CPU_5KE = 0x48,
  CPU_20KC = 0x49,
  CPU_25KF = 0x4a,
  CPU_SB1 = 0x4b,
  CPU_SB1A = 0x4c,
  CPU_CAVIUM_OCTEON = 0x4f,
  CPU_CAVIUM_OCTEON_PLUS = 0x50,
  CPU_CAVIUM_OCTEON2 = 0x51,
  CPU_CAVIUM_OCTEON3 = 0x52,
  CPU_XLR = 0x53,
  CPU_XLP = 0x54,
  CPU_QEMU_GENERIC = 0x55,
};

// `cpu_data.isa_flags` (MIPS I is implied).
#define MIPS_CPU_ISA_II 0x001u
#define MIPS_CPU_ISA_III 0x002u
#define MIPS_CPU_ISA_IV 0x004u
#define MIPS_CPU_ISA_V 0x008u
#define MIPS_CPU_ISA_M32R1 0x010u
#define MIPS_CPU_ISA_M32R2 0x020u
#define MIPS_CPU_ISA_M64R1 0x040u
#define MIPS_CPU_ISA_M64R2 0x080u
#define MIPS_CPU_ISA_M32R6 0x100u
#define MIPS_CPU_ISA_M64R6 0x200u
#define MIPS_CPU_ISA_MIPS32_64                                                                              \
  (MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_M32R2 | MIPS_CPU_ISA_M64R1 | MIPS_CPU_ISA_M64R2 | MIPS_CPU_ISA_M32R6 | \
   MIPS_CPU_ISA_M64R6)
#define MIPS_CPU_ISA_R2 (MIPS_CPU_ISA_M32R2 | MIPS_CPU_ISA_M64R2)
#define MIPS_CPU_ISA_R6 (MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6)

// `cpu_data.ase_flags`.
#define MIPS_ASE_MIPS16 0x001u
#define MIPS_ASE_MDMX 0x002u
#define MIPS_ASE_MIPS3D 0x004u
#define MIPS_ASE_SMARTMIPS 0x008u
#define MIPS_ASE_DSP 0x010u
#define MIPS_ASE_MIPSMT 0x020u
#define MIPS_ASE_DSP2P 0x040u
#define MIPS_ASE_VZ 0x080u
#define MIPS_ASE_MSA 0x100u

// `cpu_data.option_flags`, a 64-bit set.
#define MIPS_CPU_TLB 0x1ull
#define MIPS_CPU_4KEX 0x2ull
#define MIPS_CPU_4K_CACHE 0x8ull
#define MIPS_CPU_FPU 0x20ull
#define MIPS_CPU_32FPR 0x40ull
#define MIPS_CPU_COUNTER 0x80ull
#define MIPS_CPU_WATCH 0x100ull
#define MIPS_CPU_DIVEC 0x200ull
#define MIPS_CPU_VCE 0x400ull
#define MIPS_CPU_CACHE_CDEX_P 0x800ull
#define MIPS_CPU_CACHE_CDEX_S 0x1000ull
#define MIPS_CPU_MCHECK 0x2000ull
#define MIPS_CPU_EJTAG 0x4000ull
#define MIPS_CPU_LLSC 0x10000ull
#define MIPS_CPU_INCLUSIVE_CACHES 0x20000ull
#define MIPS_CPU_PREFETCH 0x40000ull
#define MIPS_CPU_VINT 0x80000ull
#define MIPS_CPU_VEIC 0x100000ull
#define MIPS_CPU_ULRI 0x200000ull
#define MIPS_CPU_PCI 0x400000ull
#define MIPS_CPU_RIXI 0x800000ull
#define MIPS_CPU_MICROMIPS 0x1000000ull
#define MIPS_CPU_TLBINV 0x2000000ull
#define MIPS_CPU_SEGMENTS 0x4000000ull
#define MIPS_CPU_EVA 0x80000000ull
#define MIPS_CPU_HTW (0x1ull << 32)
#define MIPS_CPU_MAAR (0x4ull << 32)
#define MIPS_CPU_FRE (0x8ull << 32)
#define MIPS_CPU_RW_LLB (0x10ull << 32)
#define MIPS_CPU_XPA (0x20ull << 32)
#define MIPS_CPU_CDMM (0x40ull << 32)
#define MIPS_CPU_SP (0x100ull << 32)
#define MIPS_CPU_FTLB (0x200ull << 32)

// The options every configuration-decoded CPU starts from: R4000-style
// exceptions and caches, the counter, the dedicated interrupt vector,
// machine check and LL/SC.
#define MIPS_CPU_DECODED_BASE \
  (MIPS_CPU_4KEX | MIPS_CPU_4K_CACHE | MIPS_CPU_COUNTER | MIPS_CPU_DIVEC | MIPS_CPU_MCHECK | MIPS_CPU_LLSC)
static_assert(MIPS_CPU_DECODED_BASE == 0x1228a);

// Cache attributes in page-table position (attribute << 9).
#define _CACHE_UNCACHED 0x400u
#define _CACHE_UNCACHED_ACCELERATED 0xe00u
