// TLB maintenance: flushes of everything, of one address space, of a user
// range, of a kernel range and of one page, and the reload of a pair after
// its page-table entry changed. Every sequence runs with interrupts off and
// keeps the current ASID in EntryHi.
#pragma once
#include <veska/types.h>
#include <veska/compiler.h>
#include <mips/cpu-info.h>
#include <mips/mipsregs.h>
#include <mips/mmu_context.h>
#include <mips/pgtable.h>

void mips_tlb_setup();
void local_flush_tlb_all();
void mips_tlb_flush_mm(mm_context_t *ctx);
void mips_tlb_flush_range(mm_context_t *ctx, unsigned long start, unsigned long end);
void mips_tlb_flush_kernel_range(unsigned long start, unsigned long end);
void mips_tlb_flush_page(mm_context_t *ctx, unsigned long address);
void mips_tlb_update_entry(mm_context_t *ctx, unsigned long address, u32 pte);
// The same for a caller that holds the entry's slot in the page table:
// the pair is reloaded from there, without walking the directory again.
void mips_tlb_update_slot(mm_context_t *ctx, unsigned long address, const u32 *slot);

// The reload itself, interrupts off: the pair's TLB entry (found by a
// probe of the address with the current ASID, else a random one) gets
// both halves.
static __always_inline void mips_tlb_reload_pair(unsigned long address, const u32 *pair) {
  u32 pid = read_c0_entryhi() & ASID_MASK;
  write_c0_entryhi((u32)address | pid);
  tlb_probe();
  int idx = (int)read_c0_index();
  // One barrier serves both halves: only the TLB write reads them. It sits
  // in the branch's delay slot, which both writes pass.
  __asm__ __volatile__(
      ".set push\n\t.set noreorder\n\t"
      "mtc0 %z0, $2, 0\n\t"
      "mtc0 %z1, $3, 0\n\t"
      "bltz %2, 1f\n\t"
      " ehb\n\t"
      "tlbwi\n\t"
      "b 2f\n\t"
      " ehb\n"
      "1:\ttlbwr\n\t"
      "ehb\n"
      "2:\n\t"
      ".set pop"
      :
      : "Jr"(pair[0] >> PTE_ENTRYLO_SHIFT), "Jr"(pair[1] >> PTE_ENTRYLO_SHIFT), "r"(idx)
      : "memory");
}

// The reload with the hardware walker paused around it.
void mips_tlb_update_pair_htw(unsigned long address, const u32 *pair);

// The reload of the pair whose even entry `pair` points at, for the
// active address space, interrupts off. The hardware walker's test is
// made once.
static __always_inline void mips_tlb_update_pair_irqs_off(unsigned long address, const u32 *pair) {
  if (unlikely(cpu_has_option(MIPS_CPU_HTW))) return mips_tlb_update_pair_htw(address, pair);
  mips_tlb_reload_pair(address, pair);
}

// mips_tlb_update_slot for a caller that has masked interrupts itself and
// goes on under the same mask.
static __always_inline void mips_tlb_update_slot_irqs_off(mm_context_t *ctx, unsigned long address,
                                                          const u32 *slot) {
  if (unlikely(ctx != mips_active_context)) return;
  mips_tlb_update_pair_irqs_off(address & (PAGE_MASK << 1), (const u32 *)((uintptr_t)slot & ~(2 * sizeof(u32) - 1)));
}
// A wired entry counting down from the top; -28 when it would hit Wired.
int add_temporary_entry(u32 entrylo0, u32 entrylo1, u32 entryhi, u32 pagemask);
int ntlb_option(char *value);
int noxpa_option(char *value);
// The TLB registers, and every entry that can match, for reports.
void mips_dump_tlb_regs();
void mips_dump_tlb_all();
// Takes the lowest KScratch register not yet taken; -1 when none is left.
int mips_kscratch_alloc();
// Generates the TLB refill, load, store and modify handlers.
void mips_tlb_handlers_build();
// The generated handlers of exception codes 1 (modify), 2 (load) and 3
// (store), and the refill's copy of the current page directory.
extern "C" u32 mips_tlb_modify_handler[], mips_tlb_load_handler[], mips_tlb_store_handler[];
extern "C" u32 tlb_refill_pgd;
// The ends of the spaces (tlbex-fault.S) the handlers are generated into,
// the entries of the page-fault path they jump to, and the refill's save
// area for the two registers it borrows.
extern "C" u32 tlbmiss_handler_setup_pgd_end[], mips_tlb_modify_handler_end[], mips_tlb_store_handler_end[],
    mips_tlb_load_handler_end[];
extern "C" void mips_tlb_page_fault_entry();
extern "C" void mips_tlb_page_fault_entry_store();
extern "C" u32 tlb_handler_save_area[2];

// The EntryHi of index i that no lookup can ever match.
static inline u32 unique_entryhi(int idx, bool tlbinv) { return 0x80000000u + (u32)idx * 0x2000u + (tlbinv ? 0x400u : 0u); }

// Temporary mappings of a page at a chosen cache colour (wired entries):
// separate slots for process and interrupt context.
void *mips_kmap_coherent(struct page *p, unsigned long addr);
void mips_kunmap_coherent();
