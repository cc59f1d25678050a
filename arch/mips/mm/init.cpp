// The architecture's side of memory start-up: boot memory over the
// physical memory map, the kernel page directory and the zones, the hand-
// over of boot memory to the page allocator with the "Memory:" report, the
// zero pages, and the release of the start-up sections and initial RAM disk.
#include <veska/mmap.h>
#include <veska/bootmem.h>
#include <veska/kernel.h>
#include <veska/memblock.h>
#include <veska/mm.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/addrspace.h>
#include <mips/bootinfo.h>
#include <mips/cpu-info.h>
#include <mips/pgtable.h>
#include <mips/setup.h>

unsigned long empty_zero_page;
unsigned long zero_page_mask;

namespace {

// Directly mapped memory ends at 256 MiB.
constexpr unsigned long DIRECT_MAPPED_PFN_LIMIT = 0x10000;

bool region_is_ram(const boot_mem_region &r) { return r.type == BOOT_MEM_RAM || r.type == BOOT_MEM_INIT_RAM; }

}  // namespace

void __init mips_bootmem_init() {
  unsigned long reserved_end = PFN_UP(CPHYSADDR(_end));
  unsigned long initrd_end_pfn = initrd_end_addr ? PFN_UP(CPHYSADDR(initrd_end_addr)) : 0;
  unsigned long mapstart = ~0ul, lowest = ~0ul, highest = 0;
  // A RAM disk that ends beyond RAM is dropped below with its message; it
  // must not push the bitmap out of RAM first.
  for (int i = 0; i < boot_memory_map.nr_map; i++)
    if (boot_memory_map.map[i].type == BOOT_MEM_RAM)
      highest =
          max(highest, PFN_DOWN((unsigned long)boot_memory_map.map[i].addr + boot_memory_map.map[i].size));
  if (initrd_end_pfn > min(highest, DIRECT_MAPPED_PFN_LIMIT)) initrd_end_pfn = 0;
  highest = 0;
  for (int i = 0; i < boot_memory_map.nr_map; i++) {
    const boot_mem_region &r = boot_memory_map.map[i];
    if (r.type != BOOT_MEM_RAM) continue;
    unsigned long start = PFN_UP(r.addr), end = PFN_DOWN((unsigned long)r.addr + r.size);
    highest = max(highest, end);
    lowest = min(lowest, start);
    if (end <= reserved_end) continue;
    if (initrd_end_pfn && end <= initrd_end_pfn) continue;
    if (start >= mapstart) continue;
    mapstart = max(reserved_end, start);
  }
  if (lowest >= highest) panic("Incorrect memory mapping !!!");
  if (mapstart == ~0ul) panic("No RAM past the kernel image for boot memory");
  if (lowest > 0)
    printk(KERN_INFO "Wasting %lu bytes for tracking %lu unused pages\n", lowest * (unsigned long)sizeof(page),
           lowest);
  min_low_pfn = 0;
  max_pfn = highest;
  max_low_pfn = min(highest, DIRECT_MAPPED_PFN_LIMIT);
  if (initrd_end_pfn) mapstart = max(mapstart, initrd_end_pfn);

  unsigned long bootmap_size = bootmem_node_init(0, mapstart, min_low_pfn, max_low_pfn);

  for (int i = 0; i < boot_memory_map.nr_map; i++) {
    const boot_mem_region &r = boot_memory_map.map[i];
    unsigned long start = max(PFN_UP(r.addr), min_low_pfn), end = PFN_DOWN((unsigned long)r.addr + r.size);
    end = min(end, max_low_pfn);
    if (start >= end) continue;
    (void)memblock_add_node_range(PFN_PHYS(start), PFN_PHYS(end - start), 0);
  }
  for (int i = 0; i < boot_memory_map.nr_map; i++) {
    const boot_mem_region &r = boot_memory_map.map[i];
    if (r.type != BOOT_MEM_RAM) continue;
    unsigned long start = max(PFN_UP(r.addr), reserved_end), end = min(PFN_DOWN((unsigned long)r.addr + r.size), max_low_pfn);
    if (start >= end) continue;
    bootmem_free_range(PFN_PHYS(start), PFN_PHYS(end - start));
  }
  (void)bootmem_reserve_range(PFN_PHYS(mapstart), bootmap_size, 0);

  if (!initrd_start_addr) {
    printk(KERN_INFO "Initrd not found or empty");
    printk(KERN_CONT " - disabling initrd\n");
    return;
  }
  unsigned long size = initrd_end_addr - initrd_start_addr;
  if (!size) {
    printk(KERN_INFO "Initrd not found or empty");
  } else if (CPHYSADDR(initrd_end_addr) > PFN_PHYS(max_low_pfn)) {
    printk(KERN_ERR "Initrd extends beyond end of memory");
  } else {
    (void)bootmem_reserve_range(CPHYSADDR(initrd_start_addr), size, 0);
    initrd_below_start_allowed = true;
    printk(KERN_INFO "Initial ramdisk at: 0x%lx (%lu bytes)\n", initrd_start_addr, size);
    return;
  }
  printk(KERN_CONT " - disabling initrd\n");
  initrd_start_addr = initrd_end_addr = 0;
}

void __init mips_bootmem_reserve_memblock() {
  u64 i = 0;
  phys_addr_t base, last;
  for (memblock_reserved_range_next(&i, &base, &last); i != ~0ull; memblock_reserved_range_next(&i, &base, &last))
    (void)bootmem_reserve_range(base, last - base + 1, 0);
  bootmem_memblock_reservations_copied = true;
}

void __init mips_paging_init() {
  mips_pagetable_init();
  unsigned long max_zone_pfns[MAX_NR_ZONES] = {max_low_pfn, 0};
  // Every frame counts as reserved until boot memory hands it over: the
  // image, boot allocations and holes never reach the allocator. The
  // records are written reserved in the first place; the marking then
  // has nothing left to do on them.
  memmap_reserve_below(max_low_pfn);
  zones_init_from_ranges(max_zone_pfns);
  pages_mark_reserved_range(0, PFN_PHYS(max_low_pfn));
}

void __init mips_setup_zero_pages() {
  unsigned order = cpu_has_option(MIPS_CPU_VCE) ? 3 : 0;
  empty_zero_page = __get_free_pages(gfp_kernel | gfp_zero, order);
  if (!empty_zero_page) panic("Oh boy, that early out of memory?");
  page *p = virt_to_page((void *)empty_zero_page);
  split_page(p, order);
  for (unsigned long i = 0; i < (1ul << order); i++) {
    SetPageReserved(p + i);
    adjust_managed_page_count(p + i, -1);
  }
  zero_page_mask = ((PAGE_SIZE << order) - 1) & PAGE_MASK;
  zero_pfn = page_to_pfn(p);
}

void __init mips_memory_setup_final() {
  max_mapnr = max_low_pfn;
  high_memory = PAGE_OFFSET + (max_low_pfn << PAGE_SHIFT);
  (void)bootmem_release_all();
  mips_setup_zero_pages();
  mem_report_print(nullptr);
}

void mips_release_init_memory() {
  // The platform's firmware memory goes first (nothing on these boards).
  ath79_free_firmware_memory_stub();
  (void)free_reserved_area(__init_begin, __init_end, 0xcc, "unused kernel");
}

void mips_release_initrd_memory(unsigned long start, unsigned long end) {
  (void)free_reserved_area((void *)start, (void *)end, 0xcc, "initrd");
}

int page_is_ram(unsigned long pfn) {
  for (int i = 0; i < boot_memory_map.nr_map; i++) {
    const boot_mem_region &r = boot_memory_map.map[i];
    if (!region_is_ram(r)) continue;
    unsigned long start = PFN_UP(r.addr), end = PFN_DOWN((unsigned long)r.addr + r.size);
    if (pfn >= start && pfn < end) return 1;
  }
  return 0;
}

int __virt_addr_valid(const volatile void *kaddr) {
  return (((unsigned long)(uintptr_t)kaddr + PAGE_OFFSET) >> PAGE_SHIFT) < max_mapnr;
}
