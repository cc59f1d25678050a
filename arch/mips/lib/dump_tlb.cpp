// A readable dump of the TLB registers and entries, for the machine-check
// report and the SysRq key that shows the TLB.
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/init.h>
#include <veska/printk.h>
#include <veska/sysrq.h>
#include <mips/cpu-info.h>
#include <mips/mipsregs.h>
#include <mips/tlbflush.h>

namespace {

constexpr u32 ENTRYHI_EHINV = 0x400;
constexpr u32 PAGEGRAIN_ELPA = 1u << 29;
constexpr u32 ASID_BITS = 0xff;

const char *page_size_name(u32 pagemask) {
  switch (pagemask) {
    case 0x0: return "4kb";
    case 0x6000: return "16kb";
    case 0x1e000: return "64kb";
    case 0x7e000: return "256kb";
    case 0x1fe000: return "1Mb";
    case 0x7fe000: return "4Mb";
    case 0x1ffe000: return "16Mb";
    case 0x7ffe000: return "64Mb";
    case 0x1fffe000: return "256Mb";
    case 0x7fffe000: return "1Gb";
    default: return "";
  }
}

void print_entrylo(u32 lo, int pa_width, const char *end) {
  unsigned long long pa = (unsigned long long)(lo >> 6) << 12;
  printk(KERN_CONT "pa=%0*llx c=%d d=%d v=%d g=%d]%s", pa_width, pa, (int)((lo >> 3) & 7), (int)((lo >> 2) & 1),
         (int)((lo >> 1) & 1), (int)(lo & 1), end);
}

}  // namespace

void mips_dump_tlb_regs() {
  printk(KERN_INFO "Index    : %0x\n", read_c0_index());
  printk(KERN_INFO "PageMask : %0x\n", read_c0_pagemask());
  printk(KERN_INFO "EntryHi  : %0*lx\n", 8, (unsigned long)read_c0_entryhi());
  printk(KERN_INFO "EntryLo0 : %0*lx\n", 8, (unsigned long)read_c0_entrylo0());
  printk(KERN_INFO "EntryLo1 : %0*lx\n", 8, (unsigned long)read_c0_entrylo1());
  printk(KERN_INFO "Wired    : %0x\n", read_c0_wired());
  if (cpu_has_option(MIPS_CPU_SP) || cpu_has_option(MIPS_CPU_XPA))
    printk(KERN_INFO "PageGrain: %0x\n", read_c0_pagegrain());
  if (cpu_has_option(MIPS_CPU_HTW)) {
    printk(KERN_INFO "PWField  : %0*lx\n", 8, (unsigned long)read_c0_pwfield());
    printk(KERN_INFO "PWSize   : %0*lx\n", 8, (unsigned long)read_c0_pwsize());
    printk(KERN_INFO "PWCtl    : %0x\n", read_c0_pwctl());
  }
}

void mips_dump_tlb_all() {
  irq_save_guard g;
  u32 s_entryhi = read_c0_entryhi(), s_pagemask = read_c0_pagemask(), s_index = read_c0_index();
  u32 asid = s_entryhi & ASID_BITS;
  int pa_width =
      cpu_has_option(MIPS_CPU_XPA) && (read_c0_pagegrain() & PAGEGRAIN_ELPA) ? 11 : 8;
  for (int i = 0; i < cpu_data.tlb_entries; i++) {
    write_c0_index((u32)i);
    tlb_read();
    u32 pagemask = read_c0_pagemask(), entryhi = read_c0_entryhi();
    u32 lo0 = read_c0_entrylo0(), lo1 = read_c0_entrylo1();
    // Entries that can never match: invalidated, or parked at the unique
    // addresses at the start of the kernel segment.
    if (cpu_has_option(MIPS_CPU_TLBINV) && (entryhi & ENTRYHI_EHINV)) continue;
    u32 va = entryhi & ~0x1fffu;
    if (va >= 0x80000000u && va < 0x80020000u) continue;
    // A flushed entry parks at its index's own unique address, which lies
    // beyond the first 128 KiB on a TLB of more than 16 entries.
    if (va == (unique_entryhi(i, false) & ~0x1fffu)) continue;
    if (!((lo0 | lo1) & 1) && (entryhi & ASID_BITS) != asid) continue;
    printk("Index: %2d pgmask=%s ", i, page_size_name(pagemask));
    printk(KERN_CONT "va=%0*lx asid=%02lx\n", 8, (unsigned long)va,
           (unsigned long)(entryhi & ASID_BITS));
    printk(KERN_CONT "\t[");
    print_entrylo(lo0, pa_width, " [");
    print_entrylo(lo1, pa_width, "\n");
  }
  printk("\n");
  write_c0_entryhi(s_entryhi);
  write_c0_index(s_index);
  write_c0_pagemask(s_pagemask);
}

// SysRq 'x': the TLB as it stands.
namespace {

void sysrq_handle_dump_tlb(int) {
  irq_save_guard g;
  printk(KERN_INFO "CPU%d:\n", 0);
  mips_dump_tlb_regs();
  mips_dump_tlb_all();
}
constinit const sysrq_op sysrq_tlbdump_op = {sysrq_handle_dump_tlb, "show-tlbs(x)", "Show TLB entries",
                                             SYSRQ_ENABLE_DUMP};

int __init mips_sysrq_tlb_register() {
  (void)register_sysrq_key('x', &sysrq_tlbdump_op);
  return 0;
}

}  // namespace

arch_initcall(mips_sysrq_tlb_register);
