// Identifies the boot processor from PRId and decodes Config0..Config5 into
// `cpu_data`, once, before anything else in the architecture code asks what
// the core can do.
#include <veska/bug.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <mips/cpu-info.h>
#include <mips/watch.h>
#include <mips/mipsregs.h>

mips_cpu_info cpu_data;
const char *cpu_display_name;
const char *cpu_elf_platform;
u32 elf_hwcap;

bool cpu_fpu_off_requested, cpu_dsp_off_requested, cpu_htw_off_requested, cpu_ftlb_off_requested;
bool cpu_ftlb_configured;
// What a program may change in the FPU control word when the FPU is
// emulated: the probe's reset mask until an FPU probe replaces it.
u32 cpu_nofpu_csr_mask = 0x7c0000;

namespace {

constexpr u32 CONF_M = 1u << 31;  // the next Config register exists

constexpr u32 field(u32 w, unsigned shift, unsigned bits) { return (w >> shift) & ((1u << bits) - 1); }

// MIPS Technologies cores by PRId implementation number.
struct mips_core {
  u8 impl;
  const char *name;
  u32 type;
  u32 writecombine;
};

constexpr mips_core mips_cores[] = {
    {0x00, "MIPS GENERIC QEMU", CPU_QEMU_GENERIC, _CACHE_UNCACHED},
    {0x80, "MIPS 4Kc", CPU_4KC, _CACHE_UNCACHED},
    {0x81, "MIPS 5Kc", CPU_5KC, _CACHE_UNCACHED},
    {0x82, "MIPS 20Kc", CPU_20KC, _CACHE_UNCACHED},
    {0x84, "MIPS 4KEc", CPU_4KEC, _CACHE_UNCACHED},
    {0x86, "MIPS 4KSc", CPU_4KSC, _CACHE_UNCACHED},
    {0x88, "MIPS 25Kc", CPU_25KF, _CACHE_UNCACHED},
    {0x89, "MIPS 5KE", CPU_5KE, _CACHE_UNCACHED},
    {0x90, "MIPS 4KEc", CPU_4KEC, _CACHE_UNCACHED},
    {0x92, "MIPS 4KSc", CPU_4KSC, _CACHE_UNCACHED},
    {0x93, "MIPS 24Kc", CPU_24K, _CACHE_UNCACHED},
    {0x95, "MIPS 34Kc", CPU_34K, _CACHE_UNCACHED},
    {0x96, "MIPS 24KEc", CPU_24K, _CACHE_UNCACHED},
    {0x97, "MIPS 74Kc", CPU_74K, _CACHE_UNCACHED},
    {0x99, "MIPS 1004Kc", CPU_1004K, _CACHE_UNCACHED},
    {0x9a, "MIPS 1074Kc", CPU_1074K, _CACHE_UNCACHED},
    {0x9c, "MIPS M14Kc", CPU_M14KC, _CACHE_UNCACHED},
    {0x9e, "MIPS M14KEc", CPU_M14KEC, _CACHE_UNCACHED},
    {0xa0, "MIPS interAptiv", CPU_INTERAPTIV, _CACHE_UNCACHED_ACCELERATED},
    {0xa1, "MIPS interAptiv (multi)", CPU_INTERAPTIV, _CACHE_UNCACHED_ACCELERATED},
    {0xa2, "MIPS proAptiv", CPU_PROAPTIV, _CACHE_UNCACHED_ACCELERATED},
    {0xa3, "MIPS proAptiv (multi)", CPU_PROAPTIV, _CACHE_UNCACHED_ACCELERATED},
    {0xa7, "MIPS M5150", CPU_M5150, _CACHE_UNCACHED_ACCELERATED},
    {0xa8, "MIPS P5600", CPU_P5600, _CACHE_UNCACHED_ACCELERATED},
    {0xa9, "MIPS I6400", CPU_I6400, _CACHE_UNCACHED_ACCELERATED},
};

constexpr bool mips_cores_sorted_unique() {
  for (size_t i = 1; i < ARRAY_SIZE(mips_cores); i++)
    if (mips_cores[i - 1].impl >= mips_cores[i].impl) return false;
  return true;
}
static_assert(mips_cores_sorted_unique(), "one row per implementation number");

// Release 2/6 CPUs that emulate an FPU report this implementation value.
u32 emulated_fpu_id() {
  if (!cpu_has_mips32_64()) return 0;
  u32 id = 0x30000;
  if (cpu_has_mips_r2_r6()) id += 0x700000;
  return id;
}

void cpu_set_nofpu() {
  cpu_data.option_flags &= ~MIPS_CPU_FPU;
  cpu_data.fpu_id = emulated_fpu_id();
  cpu_data.fpu_csr_writable = cpu_nofpu_csr_mask;
}

// The FPU control word: the cause, enable and flag fields (bits 2-17) are
// left alone while probing, since setting a cause bit together with its
// enable bit raises an FP exception.
constexpr u32 FCSR_PROBE_BITS = ~0x3fffcu;

u32 fpu_read_fir() {
  u32 v;
  __asm__ __volatile__(".set push\n\t.set hardfloat\n\tcfc1 %0, $0\n\t.set pop" : "=r"(v));
  return v;
}
u32 fpu_read_fcsr() {
  u32 v;
  __asm__ __volatile__(".set push\n\t.set hardfloat\n\tcfc1 %0, $31\n\t.set pop" : "=r"(v));
  return v;
}
void fpu_write_fcsr(u32 v) {
  __asm__ __volatile__(".set push\n\t.set hardfloat\n\tctc1 %0, $31\n\t.set pop" : : "r"(v) : "memory");
}

void cpu_probe_fpu() {
  u32 status = read_c0_status();
  write_c0_status(status | ST0_CU1);
  u32 fir = fpu_read_fir();
  u32 fcsr = fpu_read_fcsr();
  fpu_write_fcsr(fcsr & ~FCSR_PROBE_BITS);
  u32 low = fpu_read_fcsr();
  fpu_write_fcsr(fcsr | FCSR_PROBE_BITS);
  u32 high = fpu_read_fcsr();
  fpu_write_fcsr(fcsr);
  write_c0_status(status);

  cpu_nofpu_csr_mask = cpu_data.fpu_csr_writable;
  if (cpu_has_mips32_64()) {
    if (fir & (1u << 19)) cpu_data.ase_flags |= MIPS_ASE_MIPS3D;
    if (fir & (1u << 29)) cpu_data.option_flags |= MIPS_CPU_FRE;
  }
  // A bit may be changed when writing it both ways reads back both ways.
  cpu_data.fpu_csr_writable = ((low ^ high) & FCSR_PROBE_BITS) | ~FCSR_PROBE_BITS;
  cpu_data.fpu_id = fir;
}

constexpr u32 CONFIG5_MSAEN = 1u << 27;

void cpu_probe_msa() {
  u32 status = read_c0_status();
  u32 config5 = read_c0_config5();
  write_c0_status(status | ST0_CU1);
  write_c0_config5(config5 | CONFIG5_MSAEN);
  u32 id;
  // cfcmsa $2, $0 (MSA implementation register), spelled out so the
  // assembler needs no MSA mode.
  __asm__ __volatile__(".word 0x787e0099\n\tmove %0, $2" : "=r"(id) : : "$2");
  write_c0_config5(config5);
  write_c0_status(status);
  cpu_data.msa_id = id;
}

// Config0: MMU type, ISA level; returns Config0.M.
bool decode_config0() {
  u32 c = read_c0_config();
  switch (field(c, 7, 3)) {
    case 1:
      cpu_data.option_flags |= MIPS_CPU_TLB;
      break;
    case 4:
      cpu_data.option_flags |= MIPS_CPU_TLB | MIPS_CPU_FTLB;
      break;
    default:
      break;
  }
  // ISA level by AT (architecture type) and AR (release).
  u32 at = field(c, 13, 2), ar = field(c, 10, 3);
  static constexpr u32 isa_by_release[2][3] = {
      {0x011, 0x031, 0x100},  // MIPS32 R1, R2, R6 (with the levels they include)
      {0x05f, 0x0ff, 0x300},  // MIPS64 R1, R2, R6
  };
  if ((at != 0 && at != 2) || ar > 2) panic("Unsupported ISA type, c0.config0: %d.", at);
  cpu_data.isa_flags |= isa_by_release[at / 2][ar];
  return c & CONF_M;
}

bool decode_config1() {
  u32 c = read_c0_config1();
  if (c & (1u << 5)) cpu_data.ase_flags |= MIPS_ASE_MDMX;
  if (c & (1u << 3)) cpu_data.option_flags |= MIPS_CPU_WATCH;
  if (c & (1u << 2)) cpu_data.ase_flags |= MIPS_ASE_MIPS16;
  if (c & (1u << 1)) cpu_data.option_flags |= MIPS_CPU_EJTAG;
  if (c & (1u << 0)) cpu_data.option_flags |= MIPS_CPU_FPU | MIPS_CPU_32FPR;
  cpu_data.ftlb_sets = 0;
  cpu_data.tlb_entries = cpu_data.vtlb_entries = (s32)field(c, 25, 6) + 1;
  return c & CONF_M;
}

bool decode_config2() {
  u32 c = read_c0_config2();
  if (field(c, 4, 4)) cpu_data.scache.flags &= ~MIPS_CACHE_NOT_PRESENT;
  return c & CONF_M;
}

bool decode_config3() {
  u32 c = read_c0_config3();
  u64 &opt = cpu_data.option_flags;
  u32 &ase = cpu_data.ase_flags;
  if (c & (1u << 1)) {
    ase |= MIPS_ASE_SMARTMIPS;
    opt |= MIPS_CPU_RIXI;
  }
  if (c & (1u << 12)) opt |= MIPS_CPU_RIXI;
  if (c & (1u << 10)) ase |= MIPS_ASE_DSP;
  if (c & (1u << 11)) ase |= MIPS_ASE_DSP2P;
  if (c & (1u << 5)) opt |= MIPS_CPU_VINT;
  if (c & (1u << 6)) opt |= MIPS_CPU_VEIC;
  if (c & (1u << 2)) ase |= MIPS_ASE_MIPSMT;
  if (c & (1u << 13)) opt |= MIPS_CPU_ULRI;
  if (field(c, 14, 2)) opt |= MIPS_CPU_MICROMIPS;
  if (c & (1u << 23)) ase |= MIPS_ASE_VZ;
  if (c & (1u << 25)) opt |= MIPS_CPU_SEGMENTS;
  if (c & (1u << 28)) ase |= MIPS_ASE_MSA;
  if (c & (1u << 24)) {
    opt |= MIPS_CPU_HTW;
    cpu_data.htw_stop_count = 0;
  }
  if (c & (1u << 3)) opt |= MIPS_CPU_CDMM;
  if (c & (1u << 4)) opt |= MIPS_CPU_SP;
  return c & CONF_M;
}

constexpr u32 CONFIG4_MMUEXTDEF_SHIFT = 14;
constexpr u32 CONFIG4_FTLB_PAGESIZE_SHIFT = 8;

// The fixed-page TLB must use the kernel's 4 KiB pages; a core that keeps
// another page size there is run on its variable TLB alone.
void decode_ftlb(u32 config4, unsigned mmuext) {
  if (cpu_ftlb_off_requested) return;
  unsigned width = mmuext == 2 ? 3 : 5;
  u32 mask = ((1u << width) - 1) << CONFIG4_FTLB_PAGESIZE_SHIFT;
  write_c0_config4((config4 & ~mask) | (1u << CONFIG4_FTLB_PAGESIZE_SHIFT));
  config4 = read_c0_config4();
  if ((config4 & mask) >> CONFIG4_FTLB_PAGESIZE_SHIFT == 1) {
    cpu_data.ftlb_ways = (s32)field(config4, 4, 4) + 2;
    cpu_data.ftlb_sets = 1 << field(config4, 0, 4);
    cpu_data.tlb_entries = cpu_data.vtlb_entries + cpu_data.ftlb_ways * cpu_data.ftlb_sets;
    cpu_ftlb_configured = true;
  } else {
    printk(KERN_ERR "PAGE_SIZE 0x%lx is not supported by FTLB (config4=0x%x)\n", 4096ul, config4);
    (void)mips_ftlb_set_enable(false);
    cpu_data.option_flags &= ~MIPS_CPU_FTLB;
  }
}

bool decode_config4() {
  u32 c = read_c0_config4();
  if (field(c, 29, 2) == 2) cpu_data.option_flags |= MIPS_CPU_TLBINV;
  cpu_data.kscratch_mask = field(c, 16, 8);
  unsigned mmuext = field(c, CONFIG4_MMUEXTDEF_SHIFT, 2);
  bool r6_ftlb = (cpu_data.isa_flags & MIPS_CPU_ISA_R6) && cpu_has_option(MIPS_CPU_FTLB);
  if (mmuext == 1) {
    s32 extra = (s32)field(c, 0, 8) * 64;
    cpu_data.tlb_entries += extra;
    cpu_data.vtlb_entries += extra;
  } else if (mmuext == 3 || r6_ftlb) {
    s32 extra = (s32)field(c, 24, 4) * 64;
    cpu_data.tlb_entries += extra;
    cpu_data.vtlb_entries += extra;
    decode_ftlb(c, mmuext);
  } else if (mmuext == 2) {
    decode_ftlb(c, mmuext);
  }
  return c & CONF_M;
}

bool decode_config5() {
  u32 c = read_c0_config5();
  // Programs get no say over FR or FRE.
  c &= ~((1u << 2) | (1u << 9));
  write_c0_config5(c);
  if (c & (1u << 28)) cpu_data.option_flags |= MIPS_CPU_EVA;
  if (c & (1u << 3)) cpu_data.option_flags |= MIPS_CPU_MAAR;
  if (c & (1u << 4)) cpu_data.option_flags |= MIPS_CPU_RW_LLB;
  return c & CONF_M;
}

void cpu_probe_mips() {
  mips_cpu_decode_config();
  u8 impl = (u8)((cpu_data.processor_id & PRID_IMP_MASK) >> 8);
  for (const mips_core &core : mips_cores) {
    if (core.impl != impl) continue;
    cpu_data.cpu_type = core.type;
    cpu_display_name = core.name;
    cpu_data.writecombine_cca = core.writecombine;
    break;
  }
}

void apply_nodsp() { cpu_data.ase_flags &= ~(MIPS_ASE_DSP | MIPS_ASE_DSP2P); }

constexpr u32 PWCTL_PWEN = 1u << 31;

void apply_nohtw() {
  // PWCtl exists only on cores with the walker.
  if (cpu_has_option(MIPS_CPU_HTW)) write_c0_pwctl(read_c0_pwctl() & ~PWCTL_PWEN);
  cpu_data.option_flags &= ~MIPS_CPU_HTW;
}

}  // namespace

void mips_cpu_decode_config() {
  cpu_data.option_flags = MIPS_CPU_DECODED_BASE;
  cpu_data.scache.flags = MIPS_CACHE_NOT_PRESENT;
  if (!cpu_ftlb_off_requested) (void)mips_ftlb_set_enable(true);

  bool more = decode_config0();
  // A MIPS32/64 core without Config1 cannot be described.
  BUG_ON(!more);
  more = decode_config1();
  if (more) more = decode_config2();
  if (more) more = decode_config3();
  if (more) more = decode_config4();
  if (more) more = decode_config5();
  cpu_data.core = (s32)(read_c0_ebase() & 0x3ff);
}

int mips_ftlb_set_enable(bool enable) {
  int ratio = cpu_data.vtlb_entries ? cpu_data.tlb_entries / cpu_data.vtlb_entries : 0;
  u32 probability = ratio >= 12 ? 1 : ratio >= 6 ? 2 : 3;
  switch (cpu_data.cpu_type) {
    case CPU_PROAPTIV:
    case CPU_P5600: {
      u32 c6 = read_c0_config6();
      if (enable)
        write_c0_config6((c6 & ~0x30000u) | 0x8000u | probability << 16);
      else
        write_c0_config6(c6 & ~0x38000u);
      return 0;
    }
    case CPU_I6400:
      // The I6400 cannot switch its fixed-page TLB off; only the
      // replacement probability is set.
      write_c0_config7((read_c0_config7() & ~0xc0000u) | probability << 18);
      return 0;
    default:
      return 1;
  }
}

void mips_cpu_probe() {
  cpu_data.fpu_id = 0;
  cpu_data.cpu_type = CPU_UNKNOWN;
  cpu_data.writecombine_cca = _CACHE_UNCACHED;
  cpu_data.fpu_csr_default = 0;
  cpu_data.fpu_csr_writable = 0x7c0000;
  cpu_data.processor_id = read_c0_prid();

  switch (cpu_data.processor_id & PRID_COMP_MASK) {
    case PRID_COMP_MIPS:
      cpu_probe_mips();
      break;
    case PRID_COMP_INGENIC_D0:
    case PRID_COMP_INGENIC_D1:
    case PRID_COMP_INGENIC_E1:
      mips_cpu_decode_config();
      // These cores have no CP0 counter, which this kernel's timer needs.
      BUG();
    case PRID_COMP_BROADCOM:
    case PRID_COMP_ALCHEMY:
    case PRID_COMP_SIBYTE:
    case PRID_COMP_SANDCRAFT:
    case PRID_COMP_NXP:
    case PRID_COMP_NETLOGIC:
    case PRID_COMP_CAVIUM:
      // Decoded, but no core of these companies is described here: they
      // end in the unknown-CPU check below.
      mips_cpu_decode_config();
      break;
    default:
      break;
  }
  BUG_ON(!cpu_display_name || cpu_data.cpu_type == CPU_UNKNOWN);

  if (cpu_fpu_off_requested) cpu_set_nofpu();
  if (cpu_dsp_off_requested) apply_nodsp();
  if (cpu_htw_off_requested) apply_nohtw();

  if (!cpu_has_fpu())
    cpu_set_nofpu();
  else
    cpu_probe_fpu();
  if (cpu_data.ase_flags & MIPS_ASE_MSA) cpu_probe_msa();

  cpu_data.shadow_register_sets = (s32)field(read_c0_srsctl(), 26, 4) + 1;
  cpu_data.option_flags |= MIPS_CPU_PCI;
  if (cpu_data.isa_flags & MIPS_CPU_ISA_R6) elf_hwcap |= 1;
  mips_spram_config();
  mips_probe_watch_registers(&cpu_data);
}

void mips_cpu_report() {
  printk(KERN_INFO "CPU%d revision is: %08x (%s)\n", 0, cpu_data.processor_id, cpu_display_name);
  if (cpu_has_fpu()) printk(KERN_INFO "FPU revision is: %08x\n", cpu_data.fpu_id);
}

void mips_cpu_errata_fixup() {
  if (cpu_data.cpu_type == CPU_34K && cpu_revision() < 35) write_c0_config7(read_c0_config7() | (1u << 2));
}

// The options are parsed after the probe has run, so each also undoes what
// the probe found.
int cpu_option_nofpu(char *) {
  cpu_fpu_off_requested = true;
  cpu_set_nofpu();
  return 1;
}

int cpu_option_nodsp(char *) {
  cpu_dsp_off_requested = true;
  apply_nodsp();
  return 1;
}

int cpu_option_nohtw(char *) {
  cpu_htw_off_requested = true;
  apply_nohtw();
  return 1;
}

int cpu_option_noftlb(char *) {
  cpu_ftlb_off_requested = true;
  if (!cpu_ftlb_configured) return 1;
  if (mips_ftlb_set_enable(false)) {
    printk(KERN_WARNING "Can't turn FTLB off\n");
    return 1;
  }
  if (field(read_c0_config4(), CONFIG4_MMUEXTDEF_SHIFT, 2) == 2) {
    printk(KERN_WARNING "FTLB could not be disabled!\n");
    return 1;
  }
  printk(KERN_INFO "FTLB has been disabled\n");
  cpu_data.tlb_entries -= cpu_data.ftlb_sets * cpu_data.ftlb_ways;
  cpu_data.ftlb_sets = 0;
  cpu_data.ftlb_ways = 0;
  cpu_ftlb_configured = false;
  return 1;
}
