// Scratch-pad RAM: cores that have it get each region placed at a physical
// address of its own, in the instruction (from 0x1c000000) or the data
// (from 0x1c100000) window, and reported.
//
// The regions' tags are reached through the index tag cache operations
// while ErrCtl.SPR is set: tag 0 of region i (the base and the enable bit)
// at index i * 16, tag 1 (the size) at i * 16 + 8.
#include <veska/kernel.h>
#include <veska/printk.h>
#include <mips/addrspace.h>
#include <veska/irqflags.h>
#include <mips/cpu-info.h>
#include <mips/cpu.h>
#include <mips/mipsregs.h>

namespace {

constexpr u32 ERRCTL_SPRAM = 1u << 28;
constexpr u32 SPRAM_TAG_PA = 0xfffff000u;
constexpr u32 SPRAM_TAG_EN = 1u << 7;
constexpr u32 SPRAM_TAG_SIZE = 0xfffff000u;

// The tag operations run with interrupts off: ErrCtl.SPR changes what
// every cache index operation means.
u32 ispram_load_tag(u32 offset) {
  unsigned long flags;
  local_irq_save(flags);
  u32 errctl = read_c0_errctl();
  write_c0_errctl(errctl | ERRCTL_SPRAM);
  __asm__ __volatile__("cache 4, 0(%0)\n\tehb" : : "r"(KSEG0 + offset) : "memory");
  u32 tag = __read_c0(28, 0);
  write_c0_errctl(errctl);
  local_irq_restore(flags);
  return tag;
}

void ispram_store_tag(u32 offset, u32 tag) {
  unsigned long flags;
  local_irq_save(flags);
  u32 errctl = read_c0_errctl();
  write_c0_errctl(errctl | ERRCTL_SPRAM);
  __write_c0(28, 0, tag);
  __asm__ __volatile__("cache 8, 0(%0)\n\tehb" : : "r"(KSEG0 + offset) : "memory");
  write_c0_errctl(errctl);
  local_irq_restore(flags);
}

u32 dspram_load_tag(u32 offset) {
  unsigned long flags;
  local_irq_save(flags);
  u32 errctl = read_c0_errctl();
  write_c0_errctl(errctl | ERRCTL_SPRAM);
  __asm__ __volatile__("cache 5, 0(%0)\n\tehb" : : "r"(KSEG0 + offset) : "memory");
  u32 tag = __read_c0(28, 2);
  write_c0_errctl(errctl);
  local_irq_restore(flags);
  return tag;
}

void dspram_store_tag(u32 offset, u32 tag) {
  unsigned long flags;
  local_irq_save(flags);
  u32 errctl = read_c0_errctl();
  write_c0_errctl(errctl | ERRCTL_SPRAM);
  __write_c0(28, 2, tag);
  __asm__ __volatile__("cache 9, 0(%0)\n\tehb" : : "r"(KSEG0 + offset) : "memory");
  write_c0_errctl(errctl);
  local_irq_restore(flags);
}

void probe_spram(const char *type, u32 base, u32 (*read)(u32), void (*write)(u32, u32)) {
  u32 firstsize = 0, lastsize = 0, firstpa = 0, lastpa = 0;
  for (unsigned i = 0; i < 8; i++) {
    u32 tag0 = read(i * 16);
    u32 size = read(i * 16 + 8) & SPRAM_TAG_SIZE;
    if (size == 0) break;
    // Regions whose tags repeat are the index bits wrapping, not new ones.
    if (i != 0) {
      if (size == lastsize) break;
      if (lastpa == firstpa && size == firstsize) break;
    }
    base = (base + size - 1) & ~(size - 1);
    write(i * 16, (base & SPRAM_TAG_PA) | SPRAM_TAG_EN);
    base += size;
    tag0 = read(i * 16);
    u32 pa = tag0 & SPRAM_TAG_PA;
    bool enabled = tag0 & SPRAM_TAG_EN;
    if (i == 0) {
      firstpa = pa;
      firstsize = size;
    }
    lastpa = pa;
    lastsize = size;
    if (write == dspram_store_tag) {
      volatile u32 *vp = (volatile u32 *)KSEG1ADDR(pa);
      const u32 pattern[2] = {0x5a5aa5a5u, ~0x5a5aa5a5u};
      vp[0] = pattern[0];
      vp[1] = pattern[1];
      for (unsigned w = 0; w < 2; w++) {
        u32 got = vp[w];
        if (got != pattern[w]) printk(KERN_ERR "vp=%p wrote=%08x got=%08x\n", (void *)&vp[w], pattern[w], got);
      }
    }
    printk(KERN_INFO "%s%d: PA=%08x,Size=%08x%s\n", type, i, pa, size, enabled ? ",enabled" : "");
  }
}

}  // namespace

void mips_spram_config() {
  switch (cpu_data.cpu_type) {
    case CPU_24K:
    case CPU_34K:
    case CPU_1004K:
    case CPU_74K:
    case CPU_INTERAPTIV:
    case CPU_P5600:
    case CPU_PROAPTIV:
    case CPU_1074K:
    case CPU_I6400:
    case CPU_QEMU_GENERIC: {
      u32 config0 = read_c0_config();
      if (config0 & (1u << 24)) probe_spram("ISPRAM", 0x1c000000, ispram_load_tag, ispram_store_tag);
      if (config0 & (1u << 23)) probe_spram("DSPRAM", 0x1c100000, dspram_load_tag, dspram_store_tag);
      break;
    }
    default:
      break;
  }
}
