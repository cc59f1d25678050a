// The probed description of the one processor. Everything in the
// architecture code that depends on the core reads `cpu_data` instead of the
// hardware, so the probe is the only place that decodes PRId and Config.
#pragma once
#include <veska/types.h>
#include <mips/cpu.h>

// One cache level. A line size of 0 means there is no such cache.
// The cause field of the FPU control and status register (bits 12-17): set
// by the unit, never by a program.
constexpr u32 FPU_CSR_CAUSE = 0x0003f000;

struct cache_desc {
  u32 waysize;  // bytes per way
  u16 sets;     // lines per way
  u8 ways;
  u8 linesz;  // bytes
  u8 waybit;  // log2(waysize): the index bit that selects the way
  u8 flags;   // MIPS_CACHE_*
};

#define MIPS_CACHE_NOT_PRESENT 0x01
#define MIPS_CACHE_VTAG 0x02
#define MIPS_CACHE_ALIASES 0x04
#define MIPS_CACHE_IC_F_DC 0x08
#define MIPS_CACHE_PINDEX 0x20

struct mips_cpu_info {
  u32 asid_counter;
  u32 ase_flags;     // MIPS_ASE_*
  u64 option_flags;  // MIPS_CPU_*
  u32 delay_loops_per_tick;
  u32 processor_id;  // CP0 PRId
  u32 fpu_id;
  u32 fpu_csr_default;
  u32 fpu_csr_writable;
  u32 msa_id;
  u32 cpu_type;   // CPU_*
  u32 isa_flags;  // MIPS_CPU_ISA_*
  s32 tlb_entries;
  s32 vtlb_entries;
  s32 ftlb_sets;
  s32 ftlb_ways;
  cache_desc icache, dcache, scache, tcache;
  s32 shadow_register_sets;
  s32 package, core;
  u32 watch_count, watch_usable;
  u16 watch_masks[4];
  u32 kscratch_mask;
  u32 writecombine_cca;
  u32 htw_stop_count;
};

extern mips_cpu_info cpu_data;
extern const char *cpu_display_name;
extern const char *cpu_elf_platform;
// The ELF hardware-capability word handed to programs (bit 0: release 6).
extern u32 elf_hwcap;

extern bool cpu_fpu_off_requested, cpu_dsp_off_requested, cpu_htw_off_requested, cpu_ftlb_off_requested;
extern bool cpu_ftlb_configured;
extern u32 cpu_nofpu_csr_mask;

void mips_cpu_probe();
// Places and reports the core's scratch-pad RAM regions, if it has any.
void mips_spram_config();
// The debugfs file mips/segments, on cores with segment control: 0, or
// -ENODEV without the "mips" directory, -ENOMEM when the file fails.
int mips_segments_debugfs_init();
void mips_cpu_report();
void mips_cpu_decode_config();
// 0 on success, non-zero when the CPU type has no fixed-page TLB control.
int mips_ftlb_set_enable(bool enable);
void mips_cpu_errata_fixup();
// Decodes and prints the primary-cache geometry (part of the cache set-up).
void mips_pcache_probe();

// Boot-option handlers ("nofpu", "nodsp", "nohtw", "noftlb").
int cpu_option_nofpu(char *value);
int cpu_option_nodsp(char *value);
int cpu_option_nohtw(char *value);
int cpu_option_noftlb(char *value);

static inline bool cpu_has_option(u64 option) { return (cpu_data.option_flags & option) != 0; }
static inline bool cpu_has_fpu() { return cpu_has_option(MIPS_CPU_FPU); }
static inline bool cpu_has_mips_r2_r6() { return cpu_data.isa_flags & (MIPS_CPU_ISA_R2 | MIPS_CPU_ISA_R6); }
static inline bool cpu_has_mips32_64() { return cpu_data.isa_flags & MIPS_CPU_ISA_MIPS32_64; }
static inline u32 cpu_revision() { return cpu_data.processor_id & PRID_REV_MASK; }
