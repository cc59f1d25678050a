// Cache maintenance. The primary caches are write-back, virtually indexed
// and physically tagged: a data-cache way larger than a page can hold one
// physical line under two colours, and the instruction cache does not snoop
// the data cache. The hooks are chosen once at boot for the processor.
#pragma once
#include <veska/mm.h>
#include <mips/pgtable.h>

// The colour bits: two virtual addresses of one page share a colour when
// they agree in these.
extern unsigned long cache_colour_mask;

extern void (*flush_icache_all)();
extern void (*flush_data_cache_page)(unsigned long addr);
extern void (*local_flush_data_cache_page)(void *addr);
extern void (*__flush_kernel_vmap_range)(unsigned long addr, int size);
extern void (*local_flush_icache_range)(unsigned long start, unsigned long end);
extern void (*flush_icache_range)(unsigned long start, unsigned long end);
extern void (*_dma_cache_wback_inv)(unsigned long start, unsigned long size);
extern void (*dma_cache_wback_hook)(unsigned long start, unsigned long size);
extern void (*dma_cache_inv_hook)(unsigned long start, unsigned long size);
extern void (*flush_sigtramp_hook)(unsigned long addr);
extern void (*flush_all_caches_light)();
extern void (*flush_all_caches)();
extern void (*flush_range_caches)(bool exec, bool has_context, unsigned long start, unsigned long end);
extern void (*flush_user_page_caches)(bool exec, bool has_context, unsigned long addr, unsigned long pfn);
extern void (*flush_mm_caches)(bool has_context);
extern void (*flush_vmap_caches)(unsigned long start, unsigned long end);
extern void (*flush_vunmap_caches)(unsigned long start, unsigned long end);
extern void (*r4k_blast_dcache)();
extern void (*r4k_blast_icache)();

void mips_cache_setup();
void mips_r4k_cache_setup();
void mips_build_clear_page();
void mips_build_copy_page();

// Write back and invalidate a page's data-cache lines (aliases), or mark
// a page-cache page nobody maps yet so the first mapping does it.
void __flush_dcache_page(page *p);
// Before the kernel reads an anonymous page a user mapping wrote: flushes
// the user colour's lines when they differ from the kernel's.
void __flush_anon_page(page *p, unsigned long vmaddr);
// Flushes a deferred page when its entry is installed. Nearly every entry
// needs nothing, so the test is inline and only a marked page calls out.
void mips_cache_flush_deferred(page *p);
static inline void mips_cache_update_pte(unsigned long, u32 pte) {
  unsigned long pfn = pte_pfn(pte);
  if (pfn < max_mapnr && page_flag_test(pfn_to_page(pfn), PG_dcache_dirty))
    mips_cache_flush_deferred(pfn_to_page(pfn));
}
int cca_option(char *value);

// Flushes the data cache before pages of a kernel mapping are unmapped, and
// after pages are mapped.
static inline void flush_cache_vmap(unsigned long start, unsigned long end) { flush_vmap_caches(start, end); }
static inline void flush_cache_vunmap(unsigned long start, unsigned long end) { flush_vunmap_caches(start, end); }
