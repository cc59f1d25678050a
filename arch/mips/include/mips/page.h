// Page size and the directly mapped kernel segment: physical p below 512 MiB
// is reached at p + 0x80000000 (cached), and frame n is physical n x 4096.
#pragma once
#include <veska/types.h>

#define PAGE_SHIFT 12
#define PAGE_SIZE (1ul << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define PAGE_OFFSET 0x80000000ul

static inline unsigned long __pa(const volatile void *kaddr) { return (unsigned long)(uintptr_t)kaddr - PAGE_OFFSET; }
static inline void *__va(unsigned long paddr) { return (void *)(uintptr_t)(paddr + PAGE_OFFSET); }
#define PFN_UP(x) (((x) + PAGE_SIZE - 1) >> PAGE_SHIFT)
#define PFN_DOWN(x) ((x) >> PAGE_SHIFT)
#define PFN_PHYS(x) ((phys_addr_t)(x) << PAGE_SHIFT)
#define PAGE_ALIGN(x) ALIGN((x), PAGE_SIZE)
#define offset_in_page(p) ((unsigned long)(uintptr_t)(p) & ~PAGE_MASK)

// The page functions generated at boot.
extern "C" void clear_page(void *page);
extern "C" void copy_page(void *to, void *from);
// The ends of the space (page-space.S) the two are generated into.
extern "C" u32 __clear_page_end[], __copy_page_end[];
