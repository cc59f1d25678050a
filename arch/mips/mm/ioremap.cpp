// Mappings of device memory. The uncached window already reaches the low
// 512 MiB, so an uncached mapping there costs nothing; anything else (high
// addresses, other cache modes) gets kernel page-table entries in a
// reserved virtual range.
#include <veska/bootmem.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/mm.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/vmalloc.h>
#include <mips/addrspace.h>
#include <mips/cacheflush.h>
#include <mips/io.h>
#include <mips/pgtable.h>
#include <mips/tlbflush.h>

namespace {

constexpr phys_addr_t WINDOW_LIMIT = 0x20000000u;

bool in_uncached_window(unsigned long addr) { return (addr & 0xe0000000u) == KSEG1; }

void remap_area_pte(pte_t *table, unsigned long addr, unsigned long end, phys_addr_t phys, u32 prot) {
  unsigned long pfn = phys >> PAGE_SHIFT;
  for (; addr < end; addr += PAGE_SIZE, pfn++) {
    pte_t *ptep = &table[pte_index(addr)];
    if (!pte_none(*ptep)) {
      printk(KERN_ERR "remap_area_pte: page already exists\n");
      BUG();
    }
    set_kernel_pte(ptep, pfn_pte(pfn, prot));
  }
}

// Fills the entries of [addr, addr + size) with frames from `phys`; -ENOMEM
// when a page table could not be had.
int remap_area_pages(unsigned long addr, phys_addr_t phys, unsigned long size, u32 flags) {
  unsigned long end = addr + size;
  u32 prot = flags | _PAGE_KERNEL_BITS;
  phys -= addr;
  flush_all_caches_light();
  while (addr < end) {
    unsigned long next = (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
    if (next - 1 >= end - 1) next = end;
    pgd_t *pgd = &kernel_pgd[pgd_index(addr)];
    if (pgd_none(*pgd) && pte_table_alloc_kernel(pgd, addr)) return -ENOMEM;
    remap_area_pte(pgd_table(*pgd), addr, next, phys + addr, prot);
    addr = next;
  }
  local_flush_tlb_all();
  return 0;
}

}  // namespace

void *__ioremap(phys_addr_t phys_addr, phys_addr_t size, u32 flags) {
  if (!size) return nullptr;
  phys_addr_t last_addr = phys_addr + size - 1;
  if (last_addr < phys_addr) return nullptr;

  if (last_addr < WINDOW_LIMIT && flags == _CACHE_UNCACHED) return (void *)(uintptr_t)KSEG1ADDR(phys_addr);

  // RAM the kernel hands out is never mapped a second time: only pages
  // kept out of the allocator (reserved) may be.
  if (phys_addr < PFN_PHYS(max_low_pfn) && mem_map) {
    unsigned long last_pfn = min<unsigned long>(last_addr >> PAGE_SHIFT, max_low_pfn - 1);
    for (unsigned long pfn = phys_addr >> PAGE_SHIFT; pfn <= last_pfn; pfn++)
      if (!PageReserved(pfn_to_page(pfn))) return nullptr;
  }

  phys_addr_t offset = phys_addr & ~PAGE_MASK;
  phys_addr &= PAGE_MASK;
  unsigned long mapped = PAGE_ALIGN(last_addr + 1) - phys_addr;
  vmalloc_area *area = vm_area_get_with_caller_at(mapped, VM_IOREMAP, __builtin_return_address(0));
  if (!area) return nullptr;
  unsigned long addr = (unsigned long)(uintptr_t)area->addr;
  area->phys_addr = phys_addr;
  if (remap_area_pages(addr, phys_addr, mapped, flags)) {
    vm_area_remove(area->addr);
    kfree(area);
    return nullptr;
  }
  return (void *)(addr + offset);
}

void __iounmap(const volatile void *addr) {
  unsigned long a = (unsigned long)(uintptr_t)addr;
  if (in_uncached_window(a)) return;
  vmalloc_area *area = vm_area_remove((const void *)(uintptr_t)(a & PAGE_MASK));
  if (!area) {
    printk(KERN_ERR "iounmap: bad address %p\n", (const void *)(uintptr_t)a);
    return;
  }
  kfree(area);
}
