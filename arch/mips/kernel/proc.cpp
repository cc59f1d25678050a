// /proc/cpuinfo: one record for the one processor, from what CPU probing
// found, with the SoC as the system type and the board's machine name.
#include <veska/cpumask.h>
#include <veska/seq_file.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <mips/cpu-info.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/idle.h>
#include <mips/mips_machine.h>
#include <mips/traps.h>

namespace {

// Prints one text record through a seq_file walk that yields a single item. c_start gives the
// token 1 at position 0, mips_cpuinfo_show subtracts 1 to get processor number 0, and c_next moves
// the position on and ends the walk. The values come from cpu_data, the CPU option bits and the
// exception counters, read afresh on each show and changed by none of these functions. Programs
// parse this text, so labels, tabs and order are an interface to user space.
int mips_cpuinfo_show(seq_file *m, void *v) {
  unsigned long n = (unsigned long)(uintptr_t)v - 1;
  const mips_cpu_info &c = cpu_data;
  u32 version = c.processor_id & 0xff;
  u32 fp_vers = c.fpu_id & 0xff;
  if (n == 0) {
    seq_printf(m, "system type\t\t: %s\n", ath79_system_type());
    // The name stays "Unknown" until a board row or a device tree names it.
    const char *machine = mips_system_type_get();
    if (strcmp(machine, "Unknown") != 0) seq_printf(m, "machine\t\t\t: %s\n", machine);
  }
  seq_printf(m, "processor\t\t: %ld\n", (long)n);
  char fmt[64];
  // The format is built in two passes: %% comes out as %, while the single %s takes the FPU part
  // or nothing. Without an FPU the last two arguments below are passed but not consumed, which
  // varargs allow. A low ID byte of 0x74 prints as V7.4.
  snprintf(fmt, sizeof(fmt), "cpu model\t\t: %%s V%%d.%%d%s\n", cpu_has_option(MIPS_CPU_FPU) ? "  FPU V%d.%d" : "");
  seq_printf(m, fmt, cpu_display_name, (version >> 4) & 0x0f, version & 0x0f, (fp_vers >> 4) & 0x0f,
             fp_vers & 0x0f);
  // Integer arithmetic only: 2001000 loops give 2001000 / 5000 = 400, then 2001000 / 50 % 100 =
  // 20, so "400.20".
  seq_printf(m, "BogoMIPS\t\t: %u.%02u\n", c.delay_loops_per_tick / (500000 / 100),
             (c.delay_loops_per_tick / (5000 / 100)) % 100);
  seq_printf(m, "wait instruction\t: %s\n", cpu_wait ? "yes" : "no");
  seq_printf(m, "microsecond timers\t: %s\n", "yes");
  seq_printf(m, "tlb_entries\t\t: %d\n", c.tlb_entries);
  seq_printf(m, "extra interrupt vector\t: %s\n", "yes");
  seq_printf(m, "hardware watchpoint\t: %s", "yes, ");
  seq_printf(m, "count: %d, address/irw mask: [", c.watch_count);
  // The count above is printed in full, but at most four masks follow it.
  for (u32 i = 0; i < c.watch_count && i < 4; i++) seq_printf(m, "%s0x%04x", i ? ", " : "", c.watch_masks[i]);
  seq_printf(m, "]\n");
  seq_printf(m, "isa\t\t\t:");
  seq_printf(m, " mips1");
  if (c.isa_flags & MIPS_CPU_ISA_II) seq_printf(m, " mips2");
  if (c.isa_flags & MIPS_CPU_ISA_III) seq_printf(m, " mips3");
  if (c.isa_flags & MIPS_CPU_ISA_IV) seq_printf(m, " mips4");
  if (c.isa_flags & MIPS_CPU_ISA_V) seq_printf(m, " mips5");
  seq_printf(m, " mips32r1");
  seq_printf(m, " mips32r2");
  if (c.isa_flags & MIPS_CPU_ISA_M32R6) seq_printf(m, " mips32r6");
  if (c.isa_flags & MIPS_CPU_ISA_M64R6) seq_printf(m, " mips64r6");
  seq_printf(m, "\n");
  seq_printf(m, "ASEs implemented\t:");
  seq_printf(m, " mips16");
  if (c.ase_flags & MIPS_ASE_DSP) seq_printf(m, " dsp");
  if (c.ase_flags & MIPS_ASE_DSP2P) seq_printf(m, " dsp2");
  if (c.ase_flags & MIPS_ASE_VZ) seq_printf(m, " vz");
  if (cpu_has_option(MIPS_CPU_EVA)) seq_printf(m, " eva");
  if (cpu_has_option(MIPS_CPU_HTW)) seq_printf(m, " htw");
  if (cpu_has_option(MIPS_CPU_XPA)) seq_printf(m, " xpa");
  seq_printf(m, "\n");
  seq_printf(m, "shadow register sets\t: %d\n", c.shadow_register_sets);
  seq_printf(m, "kscratch registers\t: %d\n", __builtin_popcount(c.kscratch_mask));
  seq_printf(m, "package\t\t\t: %d\n", c.package);
  seq_printf(m, "core\t\t\t: %d\n", c.core);
  // Again a format made in two passes; without the option the counter argument is ignored.
  snprintf(fmt, sizeof(fmt), "VCE%%c exceptions\t\t: %s\n", cpu_has_option(MIPS_CPU_VCE) ? "%u" : "not available");
  seq_printf(m, fmt, 'D', mips_vced_count);
  seq_printf(m, fmt, 'I', mips_vcei_count);
  // Called before the blank line that ends the record, so lines added by the callees still belong
  // to this processor.
  cpuinfo_notifier_call(n, m);
  seq_printf(m, "\n");
  return 0;
}

// The token must not be null, since null means the end of the sequence.
void *c_start(seq_file *, loff_t *pos) { return *pos == 0 ? (void *)1 : nullptr; }
void *c_next(seq_file *, void *, loff_t *pos) {
  // The position must advance, or the next c_start would find 0 and print the record again.
  ++*pos;
  return nullptr;
}
void c_stop(seq_file *, void *) {}

}  // namespace

// A const object at namespace scope has internal linkage in C++; this declaration makes the table
// visible to other files.
extern const seq_operations cpuinfo_op;
constinit const seq_operations cpuinfo_op = {.start = c_start, .stop = c_stop, .next = c_next, .show = mips_cpuinfo_show};
