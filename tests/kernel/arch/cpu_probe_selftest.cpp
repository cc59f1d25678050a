// What the probe made of the emulated core. `report` prints the probed
// record for the boot tests, which compare it with the configuration they
// gave the emulator; the other cases hold on the cores' default Config words.
#include <veska/printk.h>
#include <veska/selftest.h>
#include <mips/cpu-info.h>
#include <mips/mipsregs.h>

namespace {

// Prints total size, ways, line size, way bit and flags. Four ways of 16384 bytes begin with
// 65536/4/32/14. There is no newline, because report puts the whole record on one line.
void print_cache(const char *which, const cache_desc &c) {
  printk(" %s=%u/%u/%u/%u/%x", which, c.waysize * c.ways, c.ways, c.linesz, c.waybit, c.flags);
}

// Copies the probed record on construction and restores it on scope exit, so a case may alter
// cpu_data freely. It does not cover the option flags or CP0 registers; cases that change those
// must restore them themselves.
struct cpu_data_fixture {
  mips_cpu_info saved = cpu_data;
  ~cpu_data_fixture() { cpu_data = saved; }
};

// Compared for equality, so an unexpected extra option fails the test just as a missing one does.
constexpr u64 DECODED_OPTIONS = MIPS_CPU_DECODED_BASE | MIPS_CPU_TLB | MIPS_CPU_WATCH | MIPS_CPU_EJTAG |
                                MIPS_CPU_VINT | MIPS_CPU_PCI | MIPS_CPU_PREFETCH;

}  // namespace

SELFTEST(cpu_probe, report) {
  printk(
      "# cpu_data type=%#x name=%s isa=%#x ases=%#x options=%#llx tlb=%d vtlb=%d ftlb=%dx%d fpu=%#x "
      "fcsr_mask=%#x wc=%#x srs=%d kscratch=%#x",
      cpu_data.cpu_type, cpu_display_name, cpu_data.isa_flags, cpu_data.ase_flags,
      (unsigned long long)cpu_data.option_flags, cpu_data.tlb_entries, cpu_data.vtlb_entries,
      cpu_data.ftlb_sets, cpu_data.ftlb_ways, cpu_data.fpu_id, cpu_data.fpu_csr_writable,
      cpu_data.writecombine_cca, cpu_data.shadow_register_sets, cpu_data.kscratch_mask);
  print_cache("icache", cpu_data.icache);
  print_cache("dcache", cpu_data.dcache);
  printk(" scache=%x\n", cpu_data.scache.flags);
  EXPECT_TRUE(cpu_display_name != nullptr);
  EXPECT_NE(cpu_data.cpu_type, (u32)CPU_UNKNOWN);
  // The total must cover both parts: 16 variable-page entries and no fixed-page sets give 16.
  EXPECT_EQ(cpu_data.tlb_entries, cpu_data.vtlb_entries + cpu_data.ftlb_sets * cpu_data.ftlb_ways);
  EXPECT_EQ(cpu_data.processor_id, read_c0_prid());
}

SELFTEST(cpu_probe, emulated_core) {
  u32 impl = (cpu_data.processor_id & PRID_IMP_MASK) >> 8;
  // The expectations below are specific to these two cores, so any other implementation number
  // stops the case here.
  ASSERT_TRUE(impl == 0x93 || impl == 0x97);
  bool is74k = impl == 0x97;
  EXPECT_EQ(cpu_data.cpu_type, (u32)(is74k ? CPU_74K : CPU_24K));
  EXPECT_STREQ(cpu_display_name, is74k ? "MIPS 74Kc" : "MIPS 24Kc");
  EXPECT_EQ(cpu_data.isa_flags, 0x31u);
  EXPECT_EQ(cpu_data.ase_flags, is74k ? MIPS_ASE_DSP | MIPS_ASE_DSP2P : 0u);
  EXPECT_EQ(cpu_data.option_flags, DECODED_OPTIONS);
  EXPECT_EQ(cpu_data.tlb_entries, is74k ? 32 : 16);
  EXPECT_EQ(cpu_data.ftlb_sets, 0);
  EXPECT_FALSE(cpu_ftlb_configured);
  EXPECT_EQ(cpu_data.writecombine_cca, 0x400u);
  // No FPU: programs see the emulator's release-2 FPU id.
  EXPECT_EQ(cpu_data.fpu_id, 0x730000u);
  EXPECT_EQ(cpu_data.fpu_csr_writable, 0x7c0000u);
  EXPECT_EQ(cpu_data.scache.flags, (u8)MIPS_CACHE_NOT_PRESENT);
  const cache_desc *primary[] = {&cpu_data.icache, &cpu_data.dcache};
  for (const cache_desc *c : primary) {
    EXPECT_EQ(c->sets, 512u);
    EXPECT_EQ(c->ways, 4u);
    EXPECT_EQ(c->linesz, 32u);
    // One way is sets times line size, 512 * 32 = 16384 = 1 << 14, which is why the way bit is 14.
    EXPECT_EQ(c->waysize, 16384u);
    EXPECT_EQ(c->waybit, 14u);
  }
  // 16 KiB ways alias; Config7 leaves the data cache virtually indexed.
  EXPECT_TRUE(cpu_data.dcache.flags & MIPS_CACHE_ALIASES);
  EXPECT_TRUE(cpu_data.icache.flags & MIPS_CACHE_ALIASES);
}

SELFTEST(cpu_probe, feature_options) {
  cpu_data_fixture f;
  bool had_dsp = cpu_data.ase_flags & MIPS_ASE_DSP;
  // These flags live outside cpu_data, so the fixture cannot bring them back; they are restored by
  // hand at the end.
  bool dsp_flag = cpu_dsp_off_requested, fpu_flag = cpu_fpu_off_requested, ftlb_flag = cpu_ftlb_off_requested;
  EXPECT_EQ(cpu_option_nodsp(nullptr), 1);
  EXPECT_EQ(cpu_data.ase_flags & (MIPS_ASE_DSP | MIPS_ASE_DSP2P), 0u);
  EXPECT_TRUE(!had_dsp || f.saved.ase_flags != cpu_data.ase_flags);
  // Set by hand so that the nofpu option has something to remove; on a core without an FPU the
  // check would otherwise pass for nothing.
  cpu_data.option_flags |= MIPS_CPU_FPU;
  EXPECT_EQ(cpu_option_nofpu(nullptr), 1);
  EXPECT_FALSE(cpu_has_fpu());
  EXPECT_EQ(cpu_data.fpu_id, 0x730000u);
  // Without a configured fixed-page TLB "noftlb" changes nothing.
  s32 tlb = cpu_data.tlb_entries;
  EXPECT_EQ(cpu_option_noftlb(nullptr), 1);
  EXPECT_EQ(cpu_data.tlb_entries, tlb);
  cpu_dsp_off_requested = dsp_flag;
  cpu_fpu_off_requested = fpu_flag;
  cpu_ftlb_off_requested = ftlb_flag;
}

SELFTEST(cpu_probe, errata_fixup_by_revision) {
  cpu_data_fixture f;
  u32 config7 = read_c0_config7();
  // The fixup is steered through the record alone, so a core of another type can stand in for a
  // 34K.
  cpu_data.cpu_type = CPU_34K;
  cpu_data.processor_id = 0x00019523;  // revision 35
  // Revision 35 must run first: it has to leave Config7 untouched, which could not be seen once
  // revision 34 (0x22) had set bit 2.
  mips_cpu_errata_fixup();
  EXPECT_EQ(read_c0_config7(), config7);
  cpu_data.processor_id = 0x00019522;
  mips_cpu_errata_fixup();
  EXPECT_EQ(read_c0_config7(), config7 | (1u << 2));
  // Config7 is a real register that the fixture does not save, so the value read at the start goes
  // back here.
  write_c0_config7(config7);
}
