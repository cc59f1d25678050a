// TLB management of the joint TLB: set-up at boot, the flush operations
// of the memory manager, address-space ids and their generations, and the
// wired temporary entries (the colour mappings of kmap-coherent).
//
// Every sequence that touches the TLB registers runs with interrupts off
// and puts back the EntryHi it found, so the current address space keeps
// its ASID; the hardware walker, where there is one, is paused around it.
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/kstrtox.h>
#include <veska/mm.h>
#include <veska/preempt.h>
#include <veska/printk.h>
#include <veska/irqflags.h>
#include <mips/cpu-info.h>
#include <mips/mipsregs.h>
#include <mips/mmu_context.h>
#include <mips/pgtable.h>
#include <mips/tlbflush.h>

mm_context_t init_mm_context = {.asid = 0, .cpumask = 1, .pgd = kernel_pgd};
mm_context_t *mips_active_context = &init_mm_context;

namespace {

int ntlb_limit;
int temp_tlb_entry;

inline void tlb_invalidate_flush() { __asm__ __volatile__(".word 0x42000004\n\tehb" ::: "memory"); }

bool has_tlbinv() { return cpu_has_option(MIPS_CPU_TLBINV); }
bool has_htw() { return cpu_has_option(MIPS_CPU_HTW); }

void htw_stop() {
  if (!has_htw()) return;
  if (cpu_data.htw_stop_count++ == 0) write_c0_pwctl(read_c0_pwctl() & ~0x80000000u);
}

void htw_start() {
  if (!has_htw()) return;
  if (--cpu_data.htw_stop_count == 0) write_c0_pwctl(read_c0_pwctl() | 0x80000000u);
}

int tlb_entries() { return cpu_data.tlb_entries; }

// Pairs above this many are cheaper to drop with the whole context.
int flush_threshold() {
  return cpu_has_option(MIPS_CPU_FTLB) ? tlb_entries() / 8 : tlb_entries() / 2;
}

// Probes for the pair in EntryHi and overwrites a match with an entry that
// can never be looked up.
void probe_and_invalidate(u32 entryhi) {
  write_c0_entryhi(entryhi);
  tlb_probe();
  int idx = (int)read_c0_index();
  write_c0_entrylo0(0);
  write_c0_entrylo1(0);
  if (idx < 0) return;
  write_c0_entryhi(unique_entryhi(idx, has_tlbinv()));
  tlb_write_indexed();
}

}  // namespace

void local_flush_tlb_all() {
  irq_save_guard g;
  htw_stop();
  u32 old_ctx = read_c0_entryhi();
  write_c0_entrylo0(0);
  write_c0_entrylo1(0);
  int entry = (int)read_c0_wired();
  if (has_tlbinv()) {
    if (cpu_data.tlb_entries > cpu_data.ftlb_ways * cpu_data.ftlb_sets) {
      write_c0_index(0);
      tlb_invalidate_flush();
    }
    int vtlb = cpu_data.tlb_entries - cpu_data.ftlb_sets * cpu_data.ftlb_ways;
    for (int set = 0; set < cpu_data.ftlb_sets; set++) {
      write_c0_index((u32)(vtlb + set));
      tlb_invalidate_flush();
    }
  } else {
    for (; entry < tlb_entries(); entry++) {
      write_c0_entryhi(unique_entryhi(entry, false));
      write_c0_index((u32)entry);
      tlb_write_indexed();
    }
  }
  write_c0_entryhi(old_ctx);
  htw_start();
}

void get_new_mmu_context(mm_context_t *ctx) {
  u32 asid = cpu_data.asid_counter + ASID_INC;
  if (!(asid & ASID_MASK)) {
    // This generation's ids are used up: start the next one clean.
    local_flush_tlb_all();
    if (!asid) asid = ASID_FIRST_VERSION;
  }
  cpu_data.asid_counter = asid;
  ctx->asid = asid;
}

void drop_mmu_context(mm_context_t *ctx) {
  irq_save_guard g;
  if (ctx->cpumask & 1) {
    get_new_mmu_context(ctx);
    write_c0_entryhi(cpu_asid(ctx));
  } else {
    ctx->asid = 0;
  }
}

void mips_switch_context(mm_context_t *prev, mm_context_t *next) {
  irq_save_guard g;
  mips_switch_context_irqs_off(prev, next);
}

void mips_tlb_flush_mm(mm_context_t *ctx) {
  if (!ctx->asid) return;
  drop_mmu_context(ctx);
}

void mips_tlb_flush_range(mm_context_t *ctx, unsigned long start, unsigned long end) {
  if (!ctx->asid) return;
  irq_save_guard g;
  start = ALIGN_DOWN(start, PAGE_SIZE << 1);
  end = ALIGN(end, PAGE_SIZE << 1);
  int size = (int)((end - start) >> (PAGE_SHIFT + 1));
  if (size <= flush_threshold()) {
    u32 oldpid = read_c0_entryhi();
    u32 newpid = cpu_asid(ctx);
    htw_stop();
    for (; start < end; start += PAGE_SIZE << 1) probe_and_invalidate((u32)start | newpid);
    write_c0_entryhi(oldpid);
    htw_start();
  } else {
    drop_mmu_context(ctx);
  }
}

void mips_tlb_flush_kernel_range(unsigned long start, unsigned long end) {
  irq_save_guard g;
  int size = (int)((end - start + (PAGE_SIZE - 1)) >> PAGE_SHIFT);
  size = (size + 1) >> 1;
  if (size <= flush_threshold()) {
    start &= PAGE_MASK << 1;
    end = (end + ((PAGE_SIZE << 1) - 1)) & (PAGE_MASK << 1);
    u32 oldpid = read_c0_entryhi();
    htw_stop();
    // Kernel entries are global: they match whatever ASID EntryHi holds.
    for (; start < end; start += PAGE_SIZE << 1) probe_and_invalidate((u32)start);
    write_c0_entryhi(oldpid);
    htw_start();
  } else {
    local_flush_tlb_all();
  }
}

void mips_tlb_flush_page(mm_context_t *ctx, unsigned long address) {
  if (!ctx->asid) return;
  irq_save_guard g;
  u32 oldpid = read_c0_entryhi();
  htw_stop();
  probe_and_invalidate(((u32)address & (PAGE_MASK << 1)) | cpu_asid(ctx));
  write_c0_entryhi(oldpid);
  htw_start();
}

void mips_tlb_update_pair_htw(unsigned long address, const pte_t *pair) {
  htw_stop();
  mips_tlb_reload_pair(address, pair);
  htw_start();
}

namespace {

// The reload for the functions below, with the walker's case inline as
// well, so that they keep no frame for it.
__always_inline void tlb_update_pair(unsigned long address, const pte_t *pair) {
  irq_save_guard g;
  if (unlikely(has_htw())) {
    htw_stop();
    mips_tlb_reload_pair(address, pair);
    htw_start();
    return;
  }
  mips_tlb_reload_pair(address, pair);
}

}  // namespace

void mips_tlb_update_entry(mm_context_t *ctx, unsigned long address, u32) {
  if (unlikely(ctx != mips_active_context)) return;
  address &= PAGE_MASK << 1;
  pte_t *table = pgd_table(ctx->pgd[pgd_index(address)]);
  tlb_update_pair(address, &table[pte_index(address)]);
}

void mips_tlb_update_slot(mm_context_t *ctx, unsigned long address, const pte_t *slot) {
  if (unlikely(ctx != mips_active_context)) return;
  tlb_update_pair(address & (PAGE_MASK << 1), (const pte_t *)((uintptr_t)slot & ~(2 * sizeof(pte_t) - 1)));
}

int add_temporary_entry(u32 entrylo0, u32 entrylo1, u32 entryhi, u32 pagemask) {
  irq_save_guard g;
  htw_stop();
  u32 old_ctx = read_c0_entryhi();
  u32 old_pagemask = read_c0_pagemask();
  int wired = (int)read_c0_wired();
  int ret = 0;
  if (--temp_tlb_entry < wired) {
    printk(KERN_WARNING "No TLB space left for add_temporary_entry\n");
    ret = -ENOSPC;
  } else {
    write_c0_index((u32)temp_tlb_entry);
    write_c0_pagemask(pagemask);
    write_c0_entryhi(entryhi);
    write_c0_entrylo0(entrylo0);
    write_c0_entrylo1(entrylo1);
    tlb_write_indexed();
    write_c0_entryhi(old_ctx);
    write_c0_pagemask(old_pagemask);
  }
  htw_start();
  return ret;
}

void mips_tlb_setup() {
  write_c0_pagemask(0);
  write_c0_wired(0);
  temp_tlb_entry = tlb_entries() - 1;
  local_flush_tlb_all();
  if (ntlb_limit) {
    if (ntlb_limit > 1 && ntlb_limit <= tlb_entries()) {
      int wired = tlb_entries() - ntlb_limit;
      write_c0_wired((u32)wired);
      write_c0_index((u32)(wired - 1));
      printk(KERN_INFO "Restricting TLB to %d entries\n", ntlb_limit);
    } else {
      printk(KERN_INFO "Ignoring invalid argument ntlb=%d\n", ntlb_limit);
    }
  }
  mips_tlb_handlers_build();
}

int __init ntlb_option(char *value) {
  int v;
  if (value && !kstrtoint(value, 0, &v)) ntlb_limit = v;
  return 1;
}

// No extended physical addressing exists here.
int __init noxpa_option(char *) { return 1; }

// ---------------------------------------------------------------------------
// kmap-coherent: a page mapped at the colour of a user address.

namespace {

constexpr unsigned long KMAP_COHERENT_BASE = 0xfffd0000ul;
constexpr unsigned FIX_N_COLOURS = 8;

}  // namespace

void *mips_kmap_coherent(page *p, unsigned long addr) {
  BUG_ON(page_flag_test(p, PG_dcache_dirty));
  unsigned idx = (unsigned)(addr >> PAGE_SHIFT) & (FIX_N_COLOURS - 1);
  if (in_interrupt()) idx += FIX_N_COLOURS;
  unsigned long vaddr = KMAP_COHERENT_BASE + idx * PAGE_SIZE;
  u32 entrylo = (u32)(PFN_PHYS(page_to_pfn(p)) | _page_cachable_default | _PAGE_KERNEL_BITS) >> PTE_ENTRYLO_SHIFT;
  irq_save_guard g;
  htw_stop();
  u32 old_ctx = read_c0_entryhi();
  write_c0_entryhi((u32)vaddr & (PAGE_MASK << 1));
  write_c0_entrylo0(entrylo);
  write_c0_entrylo1(entrylo);
  u32 tlbidx = read_c0_wired();
  write_c0_wired(tlbidx + 1);
  write_c0_index(tlbidx);
  tlb_write_indexed();
  write_c0_entryhi(old_ctx);
  htw_start();
  return (void *)vaddr;
}

void mips_kunmap_coherent() {
  irq_save_guard g;
  htw_stop();
  u32 old_ctx = read_c0_entryhi();
  u32 wired = read_c0_wired() - 1;
  write_c0_wired(wired);
  write_c0_index(wired);
  write_c0_entryhi(unique_entryhi((int)wired, has_tlbinv()));
  write_c0_entrylo0(0);
  write_c0_entrylo1(0);
  tlb_write_indexed();
  write_c0_entryhi(old_ctx);
  htw_start();
}
