// vmalloc and vmap areas on the running kernel: guard pages and page
// arrays, alignments, bad frees, deferred frees, the vm_map_ram blocks, the
// lazy purge and a range that runs out; device mappings and DMA memory.
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/preempt.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/vmalloc.h>
#include <mips/addrspace.h>
#include <mips/cacheflush.h>
#include <mips/io.h>
#include <mips/mipsregs.h>
#include <mips/pgtable.h>

namespace {

bool in_tlb(unsigned long va) {
  irq_save_guard g;
  u32 old = read_c0_entryhi();
  write_c0_entryhi((u32)va & ~0x1fffu);
  tlb_probe();
  u32 idx = read_c0_index();
  write_c0_entryhi(old);
  return !(idx & 0x80000000u);
}

}  // namespace

SELFTEST(vmalloc, one_byte_takes_a_page_and_a_guard) {
  // A first allocation may have to grow the area caches and the page
  // tables of the range; the count is taken after one such round.
  vfree(vmalloc(1));
  long free_before = global_page_state(NR_FREE_PAGES);
  char *p = (char *)vmalloc(1);
  ASSERT_TRUE(p);
  EXPECT_TRUE(is_vmalloc_addr(p));
  EXPECT_EQ((uintptr_t)p % PAGE_SIZE, 0u);
  vmalloc_area *area = find_vm_area(p);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->size, 2 * PAGE_SIZE);
  EXPECT_EQ(area->nr_pages, 1u);
  EXPECT_EQ(area->flags & (VM_ALLOC | VM_UNINITIALIZED), VM_ALLOC);
  EXPECT_TRUE(vmalloc_to_page(p) == area->pages[0]);
  EXPECT_TRUE(vmalloc_to_page(p + PAGE_SIZE) == nullptr);  // the guard
  memset(p, 0x3c, PAGE_SIZE);
  EXPECT_EQ(((u8 *)page_address(area->pages[0]))[100], 0x3c);
  vfree(p);
  EXPECT_TRUE(find_vm_area(p) == nullptr);
  EXPECT_TRUE(global_page_state(NR_FREE_PAGES) >= free_before - 1);
}

SELFTEST(vmalloc, variants_and_page_arrays) {
  u32 *z = (u32 *)vzalloc(5 * PAGE_SIZE);
  ASSERT_TRUE(z);
  u32 any = 0;
  for (unsigned i = 0; i < 5 * PAGE_SIZE / 4; i++) any |= z[i];
  EXPECT_EQ(any, 0u);
  vfree(z);
  void *u = vmalloc_user(3 * PAGE_SIZE);
  ASSERT_TRUE(u);
  EXPECT_EQ((uintptr_t)u % 0x40000, 0u);
  EXPECT_TRUE(find_vm_area(u)->flags & VM_USERMAP);
  EXPECT_FALSE(find_vm_area(u)->flags & VM_NO_GUARD);
  vfree(u);
  // More than 1024 pages: the page array itself comes from vmalloc. On
  // the smallest boards that is most of memory: the request gives up
  // after reclaim rather than call the out-of-memory killer.
  void *big = __vmalloc(1025 * PAGE_SIZE, gfp_kernel | gfp_highmem | gfp_noretry, vm_kernel_prot());
  if (!big && totalram_pages < 4096) SELFTEST_SKIP("not enough memory for 1025 pages");
  ASSERT_TRUE(big);
  vmalloc_area *area = find_vm_area(big);
  EXPECT_TRUE(area->flags & VM_VPAGES);
  EXPECT_TRUE(is_vmalloc_addr(area->pages));
  vfree(big);
  EXPECT_TRUE(vmalloc(0) == nullptr);
}

SELFTEST(vmalloc, bad_frees_are_refused) {
  char *p = (char *)vmalloc(2 * PAGE_SIZE);
  ASSERT_TRUE(p);
  vfree(p + 4);                    // "Trying to vfree() bad address"
  vfree((void *)0xf8000000);       // "Trying to vfree() nonexistent vm area"
  EXPECT_TRUE(find_vm_area(p) != nullptr);
  vfree(p);
  vfree(p);  // freed already: nonexistent
  vfree(nullptr);
  vunmap(nullptr);
}

SELFTEST(vmalloc, interrupt_frees_are_deferred) {
  void *p = vmalloc(PAGE_SIZE);
  ASSERT_TRUE(p);
  {
    irq_save_guard g;
    preempt_count_add(HARDIRQ_OFFSET);
    vfree(p);
    preempt_count_sub(HARDIRQ_OFFSET);
  }
  EXPECT_TRUE(find_vm_area(p) != nullptr);  // still there
  vfree_deferred_run();
  EXPECT_TRUE(find_vm_area(p) == nullptr);
}

SELFTEST(vmalloc, ioremap_areas_are_aligned) {
  vmalloc_area *small = __get_vm_area(5000, VM_IOREMAP, VMALLOC_START, VMALLOC_END);
  vmalloc_area *large = __get_vm_area(4 << 20, VM_IOREMAP, VMALLOC_START, VMALLOC_END);
  ASSERT_TRUE(small && large);
  EXPECT_EQ((uintptr_t)small->addr % 8192, 0u);
  EXPECT_EQ((uintptr_t)large->addr % (512 << 10), 0u);
  EXPECT_EQ(small->size, 3 * PAGE_SIZE);  // two pages and the guard
  free_vm_area(small);
  free_vm_area(large);
}

SELFTEST(vmalloc, vmap_maps_without_owning) {
  page *pages[2] = {alloc_page(gfp_kernel | gfp_zero), alloc_page(gfp_kernel | gfp_zero)};
  ASSERT_TRUE(pages[0] && pages[1]);
  u32 *m = (u32 *)vmap(pages, 2, 0, vm_kernel_prot());
  ASSERT_TRUE(m);
  m[1024 + 5] = 0xabcd;
  EXPECT_EQ(((u32 *)page_address(pages[1]))[5], 0xabcdu);
  vunmap(m);
  EXPECT_EQ(page_count(pages[0]), 1);
  EXPECT_EQ(page_count(pages[1]), 1);
  EXPECT_TRUE(vmap(pages, (unsigned)totalram_pages + 1, 0, vm_kernel_prot()) == nullptr);
  __free_page(pages[0]);
  __free_page(pages[1]);
}

SELFTEST(vmalloc, map_ram_blocks) {
  page *pages[32];
  for (page *&p : pages) {
    p = alloc_page(gfp_kernel);
    ASSERT_TRUE(p);
  }
  // 32 requests of 32 pages fill one 4 MiB block; the 33rd opens another.
  void *maps[33];
  for (int i = 0; i < 33; i++) {
    maps[i] = vm_map_ram(pages, 32, 0, vm_kernel_prot());
    ASSERT_TRUE(maps[i]);
  }
  unsigned long base = (unsigned long)(uintptr_t)maps[0];
  EXPECT_EQ(base % (4ul << 20), 0ul);
  bool packed = true;
  for (int i = 1; i < 32; i++) packed &= (unsigned long)(uintptr_t)maps[i] == base + (unsigned long)i * 32 * PAGE_SIZE;
  EXPECT_TRUE(packed);
  EXPECT_TRUE(((unsigned long)(uintptr_t)maps[32] & ~((4ul << 20) - 1)) != base);
  ((u32 *)maps[31])[1] = 0x77;
  EXPECT_EQ(((u32 *)page_address(pages[0]))[1], 0x77u);
  for (void *m : maps) vm_unmap_ram(m, 32);
  // Three pages take four of a block.
  void *a = vm_map_ram(pages, 3, 0, vm_kernel_prot());
  void *b = vm_map_ram(pages, 3, 0, vm_kernel_prot());
  ASSERT_TRUE(a && b);
  EXPECT_EQ((unsigned long)((char *)b - (char *)a), 4 * PAGE_SIZE);
  vm_unmap_ram(a, 3);
  vm_unmap_ram(b, 3);
  // More than 32 pages: a plain range.
  page *many[40];
  for (int i = 0; i < 40; i++) many[i] = pages[i % 32];
  void *c = vm_map_ram(many, 40, 0, vm_kernel_prot());
  ASSERT_TRUE(c);
  vm_unmap_ram(c, 40);
  vm_unmap_aliases();
  for (page *p : pages) __free_page(p);
}

SELFTEST(vmalloc, lazy_ranges_are_flushed_in_a_batch) {
  u32 *p = (u32 *)vmalloc(PAGE_SIZE);
  ASSERT_TRUE(p);
  (void)READ_ONCE(p[0]);
  unsigned long va = (unsigned long)(uintptr_t)p;
  EXPECT_TRUE(in_tlb(va));
  vfree(p);
  EXPECT_TRUE(kernel_pte_lookup(va) == nullptr || !pte_present(*kernel_pte_lookup(va)));
  vm_unmap_aliases();
  EXPECT_FALSE(in_tlb(va));
}

SELFTEST(vmalloc, exhausted_range_purges_and_retries) {
  // A window of three pages nothing else uses: one area of a page and its
  // guard fits, a second does not until the first is purged.
  const unsigned long w = 0xf0000000ul;
  vmalloc_area *first = __get_vm_area(PAGE_SIZE, 0, w, w + 3 * PAGE_SIZE);
  ASSERT_TRUE(first);
  EXPECT_EQ((unsigned long)(uintptr_t)first->addr, w);
  // "vmap allocation for size 8192 failed: use vmalloc=<size> to increase size."
  EXPECT_TRUE(__get_vm_area(PAGE_SIZE, 0, w, w + 3 * PAGE_SIZE) == nullptr);
  free_vm_area(first);  // lazily: the range is still taken
  vmalloc_area *again = __get_vm_area(PAGE_SIZE, 0, w, w + 3 * PAGE_SIZE);
  ASSERT_TRUE(again);
  EXPECT_EQ((unsigned long)(uintptr_t)again->addr, w);
  free_vm_area(again);
  vm_unmap_aliases();
}

// --- device mappings and DMA memory ---

namespace {

// Page-aligned and in the kernel image, so reserved RAM that may be mapped
// a second time.
u32 io_probe_word[PAGE_SIZE / 4] __aligned(PAGE_SIZE) = {0x5eed1234u};

struct sync_call {
  char hook;  // 'b' both, 'w' write back, 'i' invalidate
  unsigned long addr;
  unsigned long size;
};
sync_call last_sync;

void record_both(unsigned long a, unsigned long s) { last_sync = {'b', a, s}; }
void record_wback(unsigned long a, unsigned long s) { last_sync = {'w', a, s}; }
void record_inv(unsigned long a, unsigned long s) { last_sync = {'i', a, s}; }

// Swaps the cache hooks for recorders while alive.
struct sync_recorder {
  void (*both)(unsigned long, unsigned long) = _dma_cache_wback_inv;
  void (*wback)(unsigned long, unsigned long) = dma_cache_wback_hook;
  void (*inv)(unsigned long, unsigned long) = dma_cache_inv_hook;
  sync_recorder() {
    _dma_cache_wback_inv = record_both;
    dma_cache_wback_hook = record_wback;
    dma_cache_inv_hook = record_inv;
    last_sync = {};
  }
  ~sync_recorder() {
    _dma_cache_wback_inv = both;
    dma_cache_wback_hook = wback;
    dma_cache_inv_hook = inv;
  }
};

}  // namespace

SELFTEST(dma_io, uncached_low_ranges_use_the_window) {
  EXPECT_EQ((uintptr_t)__ioremap(0x18040000, 0x100, _CACHE_UNCACHED), 0xb8040000u);
  EXPECT_EQ((uintptr_t)ioremap(0x1fff0000, 0x10000), 0xbfff0000u);
  // Nothing was reserved, so nothing is there to unmap either.
  EXPECT_TRUE(find_vm_area((void *)0xb8040000) == nullptr);
  __iounmap((void *)0xb8040000);

  struct {
    phys_addr_t phys, size;
  } refused[] = {{0x18040000, 0}, {0xfffff000, 0x2000}, {0x10, 0xfffffff0}};
  for (auto &c : refused) EXPECT_TRUE(__ioremap(c.phys, c.size, _CACHE_UNCACHED) == nullptr);
}

SELFTEST(dma_io, other_ranges_get_page_table_entries) {
  // Straddling the end of the window: both frames mapped, uncached, global.
  u8 *p = (u8 *)__ioremap(0x1ffff800, 0x1000, _CACHE_UNCACHED);
  ASSERT_TRUE(p);
  EXPECT_TRUE(is_vmalloc_addr(p));
  EXPECT_EQ((uintptr_t)p & 0xfff, 0x800u);
  unsigned long base = (uintptr_t)p & PAGE_MASK;
  vmalloc_area *area = find_vm_area((void *)base);
  ASSERT_TRUE(area);
  EXPECT_TRUE(area->flags & VM_IOREMAP);
  EXPECT_EQ(area->phys_addr, 0x1ffff000u);
  pte_t *pte = kernel_pte_lookup(base);
  ASSERT_TRUE(pte);
  EXPECT_EQ(pte[0], (0x1ffffu << 12) | _CACHE_UNCACHED | _PAGE_KERNEL_BITS);
  EXPECT_EQ(pte[1], (0x20000u << 12) | _CACHE_UNCACHED | _PAGE_KERNEL_BITS);
  __iounmap(p);
  EXPECT_TRUE(find_vm_area((void *)base) == nullptr);
  EXPECT_TRUE(pte_none(pte[0]) && pte_none(pte[1]));

  // A cached second mapping of reserved RAM reads what the image holds.
  phys_addr_t phys = __pa(io_probe_word);
  u32 *w = (u32 *)__ioremap(phys + 4, 8, _CACHE_CACHABLE_NONCOHERENT);
  ASSERT_TRUE(w);
  EXPECT_EQ((uintptr_t)w & 0xfff, 4u);
  EXPECT_EQ(w[-1], 0x5eed1234u);
  w[0] = 0xfeedu;
  EXPECT_EQ(io_probe_word[1], 0xfeedu);
  pte = kernel_pte_lookup((uintptr_t)w);
  EXPECT_EQ(*pte, (phys & PAGE_MASK) | _CACHE_CACHABLE_NONCOHERENT | _PAGE_KERNEL_BITS);
  // The unused half of the pair is global, so the pair loads as one.
  EXPECT_EQ(pte[((uintptr_t)w >> PAGE_SHIFT & 1) ? -1 : 1], _PAGE_GLOBAL);
  iounmap(w);
  EXPECT_TRUE(find_vm_area((void *)((uintptr_t)w & PAGE_MASK)) == nullptr);
}

SELFTEST(dma_io, ram_in_use_is_never_remapped) {
  page *p = alloc_page(gfp_kernel);
  ASSERT_TRUE(p);
  phys_addr_t phys = (phys_addr_t)PFN_PHYS(page_to_pfn(p));
  EXPECT_TRUE(__ioremap(phys, 16, _CACHE_CACHABLE_NONCOHERENT) == nullptr);
  // A range that only ends in the page is refused too.
  phys_addr_t img = __pa(io_probe_word);
  if (img + PAGE_SIZE == phys) EXPECT_TRUE(__ioremap(img, 2 * PAGE_SIZE, _CACHE_CACHABLE_NONCOHERENT) == nullptr);
  __free_page(p);
  // Unknown addresses only print.
  __iounmap((void *)0xf8000123);
  EXPECT_TRUE(find_vm_area((void *)0xf8000000) == nullptr);
}

SELFTEST(dma_io, coherent_memory_is_uncached_and_zeroed) {
  sync_recorder rec;
  struct {
    size_t size;
    unsigned order;
  } cases[] = {{4096, 0}, {4097, 1}, {3 * 4096 + 1, 2}};
  for (auto &c : cases) {
    // Dirty the block the allocation will most likely get.
    page *pre = alloc_pages(gfp_kernel, c.order);
    ASSERT_TRUE(pre);
    memset(page_address(pre), 0xa5, PAGE_SIZE << c.order);
    __free_pages(pre, c.order);

    long free_before = zone_page_state(page_zone(pre), NR_FREE_PAGES);
    dma_addr_t bus = 0;
    u8 *p = (u8 *)mips_dma_alloc_coherent(nullptr, c.size, &bus, gfp_kernel | gfp_dma, 0);
    ASSERT_TRUE(p);
    EXPECT_EQ((uintptr_t)p & 0xe0000000u, KSEG1);
    EXPECT_EQ(bus, CPHYSADDR(p));
    EXPECT_EQ(bus % (PAGE_SIZE << c.order), 0u);
    if (c.order) EXPECT_EQ(zone_page_state(page_zone(pre), NR_FREE_PAGES), free_before - (1l << c.order));
    u8 any = 0;
    for (size_t i = 0; i < c.size; i++) any |= p[i];
    EXPECT_EQ(any, 0);
    EXPECT_EQ(last_sync.hook, 'b');
    EXPECT_EQ(last_sync.addr, KSEG0ADDR(p));
    EXPECT_EQ(last_sync.size, c.size);
    mips_dma_free_coherent(nullptr, c.size, p, bus, 0);
    if (c.order) EXPECT_EQ(zone_page_state(page_zone(pre), NR_FREE_PAGES), free_before);
  }

  last_sync = {};
  dma_addr_t bus = 0;
  u8 *c = (u8 *)mips_dma_alloc_coherent(nullptr, 100, &bus, gfp_kernel, DMA_ATTR_NON_CONSISTENT);
  ASSERT_TRUE(c);
  EXPECT_EQ((uintptr_t)c & 0xe0000000u, KSEG0);
  EXPECT_EQ(bus, CPHYSADDR(c));
  EXPECT_EQ(last_sync.hook, 0);  // the caller syncs non-consistent memory
  EXPECT_EQ(c[0] | c[99], 0);
  mips_dma_free_coherent(nullptr, 100, c, bus, DMA_ATTR_NON_CONSISTENT);
  mips_dma_free_coherent(nullptr, 100, nullptr, 0, DMA_ATTR_NON_CONSISTENT);
}

SELFTEST(dma_io, syncs_pick_the_hook_by_direction) {
  sync_recorder rec;
  page *p = alloc_page(gfp_kernel);
  ASSERT_TRUE(p);
  unsigned long kaddr = (uintptr_t)page_address(p);
  struct {
    int direction;
    char hook;
  } cases[] = {{DMA_BIDIRECTIONAL, 'b'}, {DMA_TO_DEVICE, 'w'}, {DMA_FROM_DEVICE, 'i'}};
  for (auto &c : cases) {
    last_sync = {};
    __dma_sync(p, 0x40, 0x100, c.direction);
    EXPECT_EQ(last_sync.hook, c.hook);
    EXPECT_EQ(last_sync.addr, kaddr + 0x40);
    EXPECT_EQ(last_sync.size, 0x100u);
    last_sync = {};
    dma_cache_sync(nullptr, (void *)(kaddr + 8), 24, c.direction);
    EXPECT_EQ(last_sync.hook, c.hook);
    EXPECT_EQ(last_sync.addr, kaddr + 8);
    EXPECT_EQ(last_sync.size, 24u);
  }
  __free_page(p);
}
