// Cache maintenance for the MIPS32 primary caches: the routines that blast
// whole caches or pages by index or hit operations, the hooks the rest of
// the kernel flushes through, the kernel's cache attribute and the page
// protection table.
#include <veska/bug.h>
#include <veska/kernel.h>
#include <veska/kstrtox.h>
#include <veska/mm.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <mips/addrspace.h>
#include <mips/cacheflush.h>
#include <mips/cpu-info.h>
#include <mips/mipsregs.h>
#include <mips/pgtable.h>
#include <mips/tlbflush.h>
#include <mips/traps.h>
#include <mips/uaccess.h>

unsigned long cache_colour_mask;
u32 _page_cachable_default;
u32 protection_map[16];

namespace {

int cca = -1;

enum : unsigned {
  INDEX_INVALIDATE_I = 0x00,
  INDEX_WRITEBACK_INV_D = 0x01,
  INDEX_WRITEBACK_INV_SD = 0x03,
  HIT_INVALIDATE_I = 0x10,
  HIT_INVALIDATE_D = 0x11,
  HIT_INVALIDATE_SD = 0x13,
  HIT_WRITEBACK_INV_D = 0x15,
  HIT_WRITEBACK_INV_SD = 0x17,
};

#define cache_op(op, addr) __asm__ __volatile__("cache %0, 0(%1)" : : "i"(op), "r"(addr) : "memory")

// A cache operation on a caller-given address that may not be mapped: a
// fault resumes at the next instruction instead of stopping the kernel.
#define protected_cache_op(op, addr)                                                           \
  __asm__ __volatile__("1: cache %0, 0(%1)\n2:\n"                                              \
                       "   .pushsection __ex_table, \"a\"\n   .word 1b, 2b\n   .popsection" \
                       :                                                                      \
                       : "i"(op), "r"(addr)                                                   \
                       : "memory")

// The lines from addr to last (line addresses of one page), one at a time,
// at addresses that may fault: a fault's fix-up ends the page, whose other
// lines would fault the same way.
#define protected_cache_lines(op, addr, last, lsize)                                         \
  do {                                                                                        \
    unsigned long a_ = (addr);                                                                \
    __asm__ __volatile__(".set push\n\t.set noreorder\n"                                      \
                         "1: cache %1, 0(%0)\n\t"                                              \
                         "bne %0, %2, 1b\n\t"                                                  \
                         " addu %0, %0, %3\n"                                                  \
                         "2:\n\t.set pop\n\t" FIXUP_SECTION "3: j 2b\n\tnop\n\t" FIXUP_END \
                             EX_TABLE(1b, 3b)                                                 \
                         : "+r"(a_)                                                           \
                         : "i"(op), "r"(last), "r"(lsize)                                     \
                         : "memory");                                                         \
  } while (0)

u32 cache_bytes(const cache_desc &c) { return c.waysize * c.ways; }
u32 dcache_size() { return cache_bytes(cpu_data.dcache); }
u32 icache_size() { return cache_bytes(cpu_data.icache); }

#define cache_op_at(op, addr, off) \
  __asm__ __volatile__("cache %0, %2(%1)" : : "i"(op), "r"(addr), "i"(off) : "memory")

// Eight lines from addr on, the offsets in the instructions.
template <unsigned Op, unsigned long L> inline __attribute__((always_inline)) void cache_op_8(unsigned long addr) {
  cache_op_at(Op, addr, 0 * L);
  cache_op_at(Op, addr, 1 * L);
  cache_op_at(Op, addr, 2 * L);
  cache_op_at(Op, addr, 3 * L);
  cache_op_at(Op, addr, 4 * L);
  cache_op_at(Op, addr, 5 * L);
  cache_op_at(Op, addr, 6 * L);
  cache_op_at(Op, addr, 7 * L);
}

// Index operations reach every line of every way through KSEG0 addresses.
// Ways are whole multiples of eight lines: with 16- or 32-byte lines the
// offsets of eight lines a round are in the instructions, sixteen lines a
// round when the way holds a whole number of those.
template <unsigned Op, unsigned long L> inline __attribute__((always_inline)) void blast_index_fixed(unsigned long ws_end, unsigned long ws_inc, unsigned long waysize) {
  const bool sixteen = waysize % (16 * L) == 0;
  for (unsigned long ws = 0; ws < ws_end; ws += ws_inc) {
    unsigned long addr = KSEG0 + ws;
    const unsigned long end = addr + waysize;
    if (sixteen) {
      for (; addr < end; addr += 16 * L) {
        cache_op_8<Op, L>(addr);
        cache_op_8<Op, L>(addr + 8 * L);
      }
    } else {
      for (; addr < end; addr += 8 * L) cache_op_8<Op, L>(addr);
    }
  }
}

template <unsigned Op> void blast_index(const cache_desc &c) {
  if (!c.linesz) return;
  unsigned long ws_end = (unsigned long)c.ways << c.waybit, ws_inc = 1ul << c.waybit;
  unsigned long lsize = c.linesz;
  if (lsize == 32 && c.waysize % (8 * 32) == 0) return blast_index_fixed<Op, 32>(ws_end, ws_inc, c.waysize);
  if (lsize == 16 && c.waysize % (8 * 16) == 0) return blast_index_fixed<Op, 16>(ws_end, ws_inc, c.waysize);
  for (unsigned long ws = 0; ws < ws_end; ws += ws_inc) {
    for (unsigned long addr = KSEG0 + ws; addr < KSEG0 + ws + c.waysize; addr += lsize * 32) {
      for (unsigned i = 0; i < 32; i++) cache_op(Op, addr + i * lsize);
    }
  }
}

template <unsigned Op> void blast_page(unsigned long page, unsigned long lsize) {
  unsigned long start = page & PAGE_MASK, end = start + PAGE_SIZE;
  for (unsigned long addr = start; addr < end; addr += lsize * 32)
    for (unsigned i = 0; i < 32; i++) cache_op(Op, addr + i * lsize);
}

// Eight lines a round with the offsets in the instructions, then the rest
// one at a time: a buffer's lines cost little more than their cache
// operations.
template <unsigned Op, unsigned long L> inline __attribute__((always_inline)) void blast_range_fixed(unsigned long addr, unsigned long aend) {
  // Both ends are line addresses, addr <= aend.
  // The rounds leave one to eight lines for the loop that ends at aend.
  for (unsigned long rounds = (aend - addr) / (8 * L); rounds; rounds--, addr += 8 * L) {
    cache_op_8<Op, L>(addr);
  }
  for (;; addr += L) {
    cache_op(Op, addr);
    if (addr == aend) break;
  }
}

template <unsigned Op> inline __attribute__((always_inline)) void blast_range(unsigned long start, unsigned long end, unsigned long lsize) {
  unsigned long addr = start & ~(lsize - 1), aend = (end - 1) & ~(lsize - 1);
  if (lsize == 32) return blast_range_fixed<Op, 32>(addr, aend);
  if (lsize == 16) return blast_range_fixed<Op, 16>(addr, aend);
  for (;; addr += lsize) {
    cache_op(Op, addr);
    if (addr == aend) break;
  }
}

// Line by line over a range that may fault (a program's), a page at a
// time: a page out of reach costs one fault, not one for each of its
// lines (a 64 KiB range of nothing mapped was 2,048 faults).
template <unsigned Op> void blast_range_protected(unsigned long start, unsigned long end, unsigned long lsize) {
  unsigned long addr = start & ~(lsize - 1), aend = (end - 1) & ~(lsize - 1);
  for (;;) {
    unsigned long page_last = addr | (PAGE_SIZE - 1);
    protected_cache_lines(Op, addr, page_last < aend ? page_last & ~(lsize - 1) : aend, lsize);
    if (page_last >= aend) break;
    addr = page_last + 1;
  }
}

void blast_dcache() { blast_index<INDEX_WRITEBACK_INV_D>(cpu_data.dcache); }
void blast_icache() { blast_index<INDEX_INVALIDATE_I>(cpu_data.icache); }
void blast_dcache_page(unsigned long addr) { blast_page<HIT_WRITEBACK_INV_D>(addr, cpu_data.dcache.linesz); }
void blast_icache_page(unsigned long addr) { blast_page<HIT_INVALIDATE_I>(addr, cpu_data.icache.linesz); }
void blast_scache_none() {}

void nothing() {}

void r4k_flush_all() {
  blast_dcache();
  blast_icache();
}

void r4k_flush_mm(bool has_context) {
  if (has_context) blast_dcache();
}

void r4k_flush_range(bool exec, bool has_context, unsigned long, unsigned long) {
  if (!has_context) return;
  blast_dcache();
  if (exec) blast_icache();
}

void r4k_flush_user_page(bool exec, bool has_context, unsigned long addr, unsigned long pfn) {
  if (!has_context) return;
  // The user address is reachable only while its address space is the
  // current one; the kernel address always is.
  unsigned long kaddr = (unsigned long)(uintptr_t)__va(PFN_PHYS(pfn));
  (void)addr;
  blast_dcache_page(kaddr);
  if (exec) blast_icache_page(kaddr);
}

void r4k_flush_vmap(unsigned long, unsigned long) { blast_dcache(); }

void r4k_flush_data_cache_page(unsigned long addr) { blast_dcache_page(addr); }
void r4k_local_flush_data_cache_page(void *addr) { blast_dcache_page((unsigned long)(uintptr_t)addr); }

void r4k_flush_kernel_vmap_range(unsigned long addr, int size) {
  if ((u32)size >= dcache_size()) blast_dcache();
  else if (size > 0) blast_range<HIT_WRITEBACK_INV_D>(addr, addr + (unsigned long)size, cpu_data.dcache.linesz);
}

void r4k_icache_range(unsigned long start, unsigned long end) {
  if (end <= start) return;
  if (end - start < dcache_size())
    blast_range_protected<HIT_WRITEBACK_INV_D>(start, end, cpu_data.dcache.linesz);
  else
    blast_dcache();
  if (end - start > icache_size())
    blast_icache();
  else
    blast_range_protected<HIT_INVALIDATE_I>(start, end, cpu_data.icache.linesz);
}

void r4k_flush_icache_range(unsigned long start, unsigned long end) {
  r4k_icache_range(start, end);
  // An instruction-hazard barrier: later fetches see the new code.
  __asm__ __volatile__("bal 1f\n\tnop\n1:\taddiu $ra, $ra, 12\n\tjr.hb $ra\n\tnop" ::: "ra", "memory");
}

void r4k_flush_sigtramp(unsigned long addr) {
  protected_cache_op(HIT_WRITEBACK_INV_D, addr & ~(unsigned long)(cpu_data.dcache.linesz - 1));
  protected_cache_op(HIT_INVALIDATE_I, addr & ~(unsigned long)(cpu_data.icache.linesz - 1));
}

void r4k_dma_cache_wback_inv(unsigned long addr, unsigned long size) {
  if (!size) BUG();
  if (size >= dcache_size()) blast_dcache();
  else blast_range<HIT_WRITEBACK_INV_D>(addr, addr + size, cpu_data.dcache.linesz);
  __asm__ __volatile__("sync" ::: "memory");
}

void r4k_dma_cache_inv(unsigned long addr, unsigned long size) {
  if (!size) BUG();
  if (size >= dcache_size()) blast_dcache();
  else blast_range<HIT_INVALIDATE_D>(addr, addr + size, cpu_data.dcache.linesz);
  __asm__ __volatile__("sync" ::: "memory");
}

// The data cache's size, for the DMA syncs that blast it whole past it.
u32 dma_dcache_bytes;

// n lines (n >= 1) from the line address addr: thirty-two a round with
// the offsets in the instructions, then a jump into the sequence for the
// last one to thirty-two, so a buffer costs little more than its cache
// operations.
template <unsigned Op, unsigned long L> inline __attribute__((always_inline)) void blast_lines(unsigned long addr, unsigned long n) {
  for (; n > 32; n -= 32, addr += 32 * L) {
    cache_op_8<Op, L>(addr);
    cache_op_8<Op, L>(addr + 8 * L);
    cache_op_8<Op, L>(addr + 16 * L);
    cache_op_8<Op, L>(addr + 24 * L);
  }
  // The sequence's last n operations reach addr .. addr + (n - 1) * L.
  addr -= (32 - n) * L;
  switch (n) {
    case 32: cache_op_at(Op, addr, 0 * L); [[fallthrough]];
    case 31: cache_op_at(Op, addr, 1 * L); [[fallthrough]];
    case 30: cache_op_at(Op, addr, 2 * L); [[fallthrough]];
    case 29: cache_op_at(Op, addr, 3 * L); [[fallthrough]];
    case 28: cache_op_at(Op, addr, 4 * L); [[fallthrough]];
    case 27: cache_op_at(Op, addr, 5 * L); [[fallthrough]];
    case 26: cache_op_at(Op, addr, 6 * L); [[fallthrough]];
    case 25: cache_op_at(Op, addr, 7 * L); [[fallthrough]];
    case 24: cache_op_at(Op, addr, 8 * L); [[fallthrough]];
    case 23: cache_op_at(Op, addr, 9 * L); [[fallthrough]];
    case 22: cache_op_at(Op, addr, 10 * L); [[fallthrough]];
    case 21: cache_op_at(Op, addr, 11 * L); [[fallthrough]];
    case 20: cache_op_at(Op, addr, 12 * L); [[fallthrough]];
    case 19: cache_op_at(Op, addr, 13 * L); [[fallthrough]];
    case 18: cache_op_at(Op, addr, 14 * L); [[fallthrough]];
    case 17: cache_op_at(Op, addr, 15 * L); [[fallthrough]];
    case 16: cache_op_at(Op, addr, 16 * L); [[fallthrough]];
    case 15: cache_op_at(Op, addr, 17 * L); [[fallthrough]];
    case 14: cache_op_at(Op, addr, 18 * L); [[fallthrough]];
    case 13: cache_op_at(Op, addr, 19 * L); [[fallthrough]];
    case 12: cache_op_at(Op, addr, 20 * L); [[fallthrough]];
    case 11: cache_op_at(Op, addr, 21 * L); [[fallthrough]];
    case 10: cache_op_at(Op, addr, 22 * L); [[fallthrough]];
    case 9: cache_op_at(Op, addr, 23 * L); [[fallthrough]];
    case 8: cache_op_at(Op, addr, 24 * L); [[fallthrough]];
    case 7: cache_op_at(Op, addr, 25 * L); [[fallthrough]];
    case 6: cache_op_at(Op, addr, 26 * L); [[fallthrough]];
    case 5: cache_op_at(Op, addr, 27 * L); [[fallthrough]];
    case 4: cache_op_at(Op, addr, 28 * L); [[fallthrough]];
    case 3: cache_op_at(Op, addr, 29 * L); [[fallthrough]];
    case 2: cache_op_at(Op, addr, 30 * L); [[fallthrough]];
    default: cache_op_at(Op, addr, 31 * L);
  }
}

// The DMA syncs for a line size known when the hooks are chosen: the same
// lines as above, without the size's multiplication and the line-size tests.
noinline void blast_dcache_synced(unsigned long, unsigned long) {
  blast_dcache();
  __asm__ __volatile__("sync" ::: "memory");
}

template <unsigned Op, unsigned long L> void dma_cache_lines(unsigned long addr, unsigned long size) {
  if (!size) BUG();
  // The whole cache out of line, so that a buffer's sync needs no frame.
  if (size >= dma_dcache_bytes) [[clang::musttail]] return blast_dcache_synced(addr, size);
  unsigned long first = addr & ~(L - 1), last = (addr + size - 1) & ~(L - 1);
  blast_lines<Op, L>(first, (last - first) / L + 1);
  __asm__ __volatile__("sync" ::: "memory");
}

void r4k_cache_error_setup() {
  u32 size = (u32)((uintptr_t)mips_cache_error_vector_stub_end - (uintptr_t)mips_cache_error_vector_stub);
  mips_set_uncached_vector(0x100, (const void *)mips_cache_error_vector_stub, size);
}

void coherency_setup() {
  if (cca < 0 || cca > 7) cca = (int)(read_c0_config() & CONF_CM_CMASK);
  _page_cachable_default = (u32)cca << _CACHE_SHIFT;
  __write_c0(16, 0, (read_c0_config() & ~(u32)CONF_CM_CMASK) | (u32)cca);
}

void protection_map_setup() {
  u32 d = _page_cachable_default;
  for (int i = 0; i < 16; i++) {
    bool shared = i & 8, write = i & 2;
    if ((i & 7) == 0) protection_map[i] = 0x601;
    else if (shared && write) protection_map[i] = d | _PAGE_PRESENT | _PAGE_WRITE | _PAGE_READ;
    else protection_map[i] = d | _PAGE_PRESENT | _PAGE_READ;
  }
}

}  // namespace

void (*flush_icache_all)() = nothing;
void (*flush_data_cache_page)(unsigned long addr);
void (*local_flush_data_cache_page)(void *addr);
void (*__flush_kernel_vmap_range)(unsigned long addr, int size);
void (*local_flush_icache_range)(unsigned long start, unsigned long end);
void (*flush_icache_range)(unsigned long start, unsigned long end);
void (*_dma_cache_wback_inv)(unsigned long start, unsigned long size);
void (*dma_cache_wback_hook)(unsigned long start, unsigned long size);
void (*dma_cache_inv_hook)(unsigned long start, unsigned long size);
void (*flush_sigtramp_hook)(unsigned long addr);
void (*flush_all_caches_light)() = nothing;
void (*flush_all_caches)();
void (*flush_range_caches)(bool exec, bool has_context, unsigned long start, unsigned long end);
void (*flush_user_page_caches)(bool exec, bool has_context, unsigned long addr, unsigned long pfn);
void (*flush_mm_caches)(bool has_context);
void (*flush_vmap_caches)(unsigned long start, unsigned long end);
void (*flush_vunmap_caches)(unsigned long start, unsigned long end);
void (*r4k_blast_dcache)();
void (*r4k_blast_icache)();

void mips_r4k_cache_setup() {
  mips_pcache_probe();
  const cache_desc &dc = cpu_data.dcache;
  cache_colour_mask = dc.linesz ? max<unsigned long>((unsigned long)dc.sets * dc.linesz - 1, PAGE_SIZE - 1)
                                : PAGE_SIZE - 1;
  r4k_blast_dcache = blast_dcache;
  r4k_blast_icache = blast_icache;
  flush_all_caches_light = nothing;
  flush_all_caches = r4k_flush_all;
  flush_mm_caches = r4k_flush_mm;
  flush_range_caches = r4k_flush_range;
  flush_user_page_caches = r4k_flush_user_page;
  flush_vmap_caches = r4k_flush_vmap;
  flush_vunmap_caches = r4k_flush_vmap;
  flush_data_cache_page = r4k_flush_data_cache_page;
  local_flush_data_cache_page = r4k_local_flush_data_cache_page;
  __flush_kernel_vmap_range = r4k_flush_kernel_vmap_range;
  flush_icache_range = r4k_flush_icache_range;
  local_flush_icache_range = r4k_icache_range;
  flush_sigtramp_hook = r4k_flush_sigtramp;
  flush_icache_all = nothing;
  _dma_cache_wback_inv = r4k_dma_cache_wback_inv;
  dma_cache_wback_hook = r4k_dma_cache_wback_inv;
  dma_cache_inv_hook = r4k_dma_cache_inv;
  dma_dcache_bytes = dcache_size();
  if (dc.linesz == 32) {
    _dma_cache_wback_inv = dma_cache_wback_hook = dma_cache_lines<HIT_WRITEBACK_INV_D, 32>;
    dma_cache_inv_hook = dma_cache_lines<HIT_INVALIDATE_D, 32>;
  } else if (dc.linesz == 16) {
    _dma_cache_wback_inv = dma_cache_wback_hook = dma_cache_lines<HIT_WRITEBACK_INV_D, 16>;
    dma_cache_inv_hook = dma_cache_lines<HIT_INVALIDATE_D, 16>;
  }
  (void)blast_scache_none;

  mips_build_clear_page();
  mips_build_copy_page();
  blast_dcache();
  blast_icache();
  coherency_setup();
  platform_cache_error_hook = r4k_cache_error_setup;
}

void mips_cache_setup() {
  mips_r4k_cache_setup();
  protection_map_setup();
}

void __flush_dcache_page(page *p) {
  // A page-cache page nobody maps yet is flushed by its first mapping.
  uintptr_t mapping = (uintptr_t)p->mapping;
  if (mapping && !(mapping & 1) && p->_mapcount < 0) {
    page_flag_set(p, PG_dcache_dirty);
    return;
  }
  flush_data_cache_page((unsigned long)(uintptr_t)page_address(p));
}

void __flush_anon_page(page *p, unsigned long vmaddr) {
  unsigned long addr = (unsigned long)(uintptr_t)page_address(p);
  // Same colour: the kernel's lines are the user's.
  if (!((addr ^ vmaddr) & cache_colour_mask)) return;
  if (p->_mapcount >= 0 && !page_flag_test(p, PG_dcache_dirty)) {
    current->pagefault_disabled++;
    void *kaddr = mips_kmap_coherent(p, vmaddr);
    flush_data_cache_page((unsigned long)(uintptr_t)kaddr);
    mips_kunmap_coherent();
    current->pagefault_disabled--;
  } else {
    flush_data_cache_page(addr);
  }
}

void mips_cache_flush_deferred(page *p) {
  flush_data_cache_page((unsigned long)(uintptr_t)page_address(p));
  page_flag_clear(p, PG_dcache_dirty);
}

int __init cca_option(char *value) {
  long v = -1;
  if (value) {
    char *end;
    v = (long)simple_strtol(value, &end, 0);
  }
  cca = (int)v;
  return 0;
}
