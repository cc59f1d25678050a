// Page tables: two levels of 4 KiB pages. A directory of 1024 words maps
// 4 MiB each (index = address >> 22) to a table of 1024 entries (index =
// (address >> 12) & 1023). Entries pair up (even/odd page) as the TLB
// holds them; an entry shifted right by 6 is the processor's EntryLo.
#pragma once
#include <veska/types.h>
#include <mips/cpu.h>
#include <mips/page.h>

// Software view of an entry.
#define _PAGE_PRESENT 0x001u
#define _PAGE_WRITE 0x002u
#define _PAGE_ACCESSED 0x004u
#define _PAGE_MODIFIED 0x008u
#define _PAGE_READ 0x020u
#define _PAGE_GLOBAL 0x040u
#define _PAGE_VALID 0x080u
#define _PAGE_DIRTY 0x100u
#define _CACHE_SHIFT 9
#define _CACHE_MASK (7u << _CACHE_SHIFT)

#define _CACHE_CACHABLE_NONCOHERENT (3u << _CACHE_SHIFT)
#define _PFN_SHIFT 12
#define PTE_ENTRYLO_SHIFT 6

// Present, write, accessed, modified, read, global, valid, dirty: the bits
// of a kernel mapping (plus the cache mode).
#define _PAGE_KERNEL_BITS 0x1efu

#define PGDIR_SHIFT 22
#define PGDIR_SIZE (1ul << PGDIR_SHIFT)
#define PTRS_PER_PGD 1024
#define PTRS_PER_PTE 1024
#define USER_PTRS_PER_PGD 512

typedef u32 pte_t;
typedef u32 pgd_t;

static inline unsigned pgd_index(unsigned long addr) { return (unsigned)(addr >> PGDIR_SHIFT); }
static inline unsigned pte_index(unsigned long addr) { return (unsigned)((addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)); }
static inline pte_t pfn_pte(unsigned long pfn, u32 prot) { return (pte_t)(pfn << _PFN_SHIFT) | prot; }
static inline unsigned long pte_pfn(pte_t pte) { return pte >> _PFN_SHIFT; }
static inline bool pte_present(pte_t pte) { return pte & _PAGE_PRESENT; }
// Empty: nothing but the global bit a global partner may have left.
static inline bool pte_none(pte_t pte) { return !(pte & ~_PAGE_GLOBAL); }

// The default cache mode of kernel and user pages, in entry position.
extern u32 _page_cachable_default;
// The kernel's directory; every entry without a table points at
// empty_pte_table, which maps nothing.
extern pgd_t kernel_pgd[PTRS_PER_PGD];
extern pte_t empty_pte_table[PTRS_PER_PTE];
// The page protection of mappings, by read (1), write (2), exec (4) and
// shared (8) bits.
extern u32 protection_map[16];

static inline u32 mips_kernel_prot() { return _page_cachable_default | _PAGE_KERNEL_BITS; }
static inline bool pgd_none(pgd_t pgd) { return pgd == (pgd_t)(uintptr_t)empty_pte_table; }
static inline pte_t *pgd_table(pgd_t pgd) { return (pte_t *)(uintptr_t)pgd; }

// Points the user half of a directory at the empty table.
void mips_pgd_fill_invalid(pgd_t *pgd);
// A zeroed table for the kernel directory entry of `addr`; 0, or non-zero
// when no page could be had.
int pte_table_alloc_kernel(pgd_t *pgd_entry, unsigned long addr);
// The entry of a kernel address, or NULL when its directory entry is empty.
pte_t *kernel_pte_lookup(unsigned long addr);
// Writes a kernel entry and keeps the pair's global bits matched.
void set_kernel_pte(pte_t *ptep, pte_t pte);
void clear_kernel_pte(pte_t *ptep);

void mips_pagetable_init();
void mips_paging_init();
void mips_memory_setup_final();
void mips_setup_zero_pages();
void mips_release_init_memory();
// Copy-on-write: `from`, seen at the user address `vaddr`, into `to`.
struct vm_area_struct;
void mips_copy_user_page(struct page *to, struct page *from, unsigned long vaddr, vm_area_struct *vma);
// A debugger's write into another process's page: through the user colour
// when the page is mapped, else to `dst` (marking the page); the caches of
// an executable mapping are flushed for the instruction fetch.
void mips_copy_to_user_page(vm_area_struct *vma, struct page *p, unsigned long vaddr, void *dst, const void *src,
                            unsigned long len);
// A debugger's read of another process's page: through the user colour
// when the page is mapped, else from `src` (the page's kernel address at
// the offset), marking the page for a flush at its next mapping.
void copy_from_user_page(vm_area_struct *vma, struct page *p, unsigned long vaddr, void *dst, const void *src,
                         unsigned long len);
void mips_release_initrd_memory(unsigned long start, unsigned long end);
int page_is_ram(unsigned long pfn);
int __virt_addr_valid(const volatile void *kaddr);
void mips_bootmem_init();
void mips_bootmem_reserve_memblock();

// Zero pages: one page, or eight with virtual-coherency exceptions, so the
// one used for a user address has its colour.
extern unsigned long empty_zero_page;
extern unsigned long zero_page_mask;
