// The kernel's mapped virtual range 0xC0000000-0xFFFCD000: address ranges,
// page mappings and virtually contiguous allocations. Freed ranges are
// unmapped at once and given back in batches after one TLB flush.
#pragma once
#include <veska/gfp.h>
#include <veska/list.h>
#include <veska/rbtree.h>
#include <veska/rcupdate.h>
#include <veska/types.h>

struct page;
struct vm_area_struct;

constexpr unsigned long VMALLOC_START = 0xc0000000ul;
constexpr unsigned long VMALLOC_END = 0xfffcd000ul;

// Area flags.
constexpr unsigned long VM_IOREMAP = 0x01;
constexpr unsigned long VM_ALLOC = 0x02;
constexpr unsigned long VM_USERMAP = 0x08;
constexpr unsigned long VM_VPAGES = 0x10;
constexpr unsigned long VM_UNINITIALIZED = 0x20;
constexpr unsigned long VM_NO_GUARD = 0x40;

struct vmalloc_area {
  vmalloc_area *next;  // areas registered before the allocator starts
  void *addr;
  unsigned long size;  // the guard page included
  unsigned long flags;
  page **pages;
  unsigned nr_pages;
  phys_addr_t phys_addr;
  const void *caller;
};

// Range flags.
constexpr unsigned long VM_LAZY_FREE = 0x01;
constexpr unsigned long VM_LAZY_FREEING = 0x02;
constexpr unsigned long VM_VM_AREA = 0x04;

struct vmap_area {
  unsigned long va_start;
  unsigned long va_end;  // exclusive
  unsigned long flags;
  rb_node rb_node;
  list_head list;
  list_head purge_list;
  vmalloc_area *vm;
  deferred_callback rcu_head;
};

// The kernel page protection (the architecture's default cache mode plus
// present, write, accessed, modified, read, global, valid, dirty).
u32 vm_kernel_prot();

void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void *vmalloc_node(unsigned long size, int node);
void *vzalloc_node(unsigned long size, int node);
void *vmalloc_32(unsigned long size);
void *vmalloc_user(unsigned long size);
void *vmalloc_32_user(unsigned long size);
void *__vmalloc(unsigned long size, gfp_t flags, u32 prot);
void vfree(const void *addr);
void *vmap(page **pages, unsigned count, unsigned long flags, u32 prot);
void vunmap(const void *addr);
void *vm_map_ram(page **pages, unsigned count, int node, u32 prot);
void vm_unmap_ram(const void *mem, unsigned count);
void vm_unmap_aliases();

vmalloc_area *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start, unsigned long end);
vmalloc_area *vm_area_get_with_caller(unsigned long size, unsigned long flags);
vmalloc_area *vm_area_get_with_caller_at(unsigned long size, unsigned long flags, const void *caller);
vmalloc_area *vm_area_remove(const void *addr);
vmalloc_area *find_vm_area(const void *addr);
void free_vm_area(vmalloc_area *area);
vmalloc_area *alloc_vm_area(unsigned long size, u32 **ptes);
int map_vm_area(vmalloc_area *area, u32 prot, page **pages);
void unmap_kernel_range_noflush(unsigned long addr, unsigned long size);
void unmap_kernel_range(unsigned long addr, unsigned long size);
page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
int remap_vmalloc_range_partial(vm_area_struct *vma, unsigned long uaddr, void *kaddr, unsigned long size);
int remap_vmalloc_range(vm_area_struct *vma, void *addr, unsigned long pgoff);
void vmalloc_sync_stub();
void vm_area_register_early(vmalloc_area *vm, unsigned long align);
void vmalloc_setup();
// Runs the frees that vfree deferred from interrupt context.
void vfree_deferred_run();
static inline bool is_vmalloc_addr(const void *p) {
  unsigned long a = (unsigned long)(uintptr_t)p;
  return a >= VMALLOC_START && a < VMALLOC_END;
}
