// TLB maintenance: flushes of everything, of one address space, of a user
// range, of a kernel range and of one page, and the reload of a pair after
// its page-table entry changed. Every sequence runs with interrupts off and
// keeps the current ASID in EntryHi.
#pragma once
#include <veska/types.h>
#include <mips/mmu_context.h>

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

// The EntryHi of index i that no lookup can ever match.
static inline u32 unique_entryhi(int idx, bool tlbinv) { return 0x80000000u + (u32)idx * 0x2000u + (tlbinv ? 0x400u : 0u); }

// Temporary mappings of a page at a chosen cache colour (wired entries):
// separate slots for process and interrupt context.
void *mips_kmap_coherent(struct page *p, unsigned long addr);
void mips_kunmap_coherent();
