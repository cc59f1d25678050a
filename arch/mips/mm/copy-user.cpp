// Copies of pages that a user mapping sees: copy-on-write, and another
// process's memory read or written for a debugger. On a data cache that
// can alias, a user-mapped page is read or written through a temporary
// mapping at the user address's colour, so the lines the user mapping
// holds are the ones used; a page nobody maps yet is used through its
// kernel address and marked, so its first mapping flushes it.
#include <veska/mm.h>
#include <veska/mm_struct.h>
#include <veska/page-flags.h>
#include <veska/sched.h>
#include <veska/string.h>
#include <mips/cacheflush.h>
#include <mips/page.h>
#include <mips/pgtable.h>
#include <mips/tlbflush.h>

namespace {

bool page_user_mapped(const page *p) { return p->_mapcount >= 0; }

// A temporary colour mapping may not fault: its wired entry would be left
// behind.
struct [[nodiscard]] no_pagefault_scope {
  no_pagefault_scope() { current->pagefault_disabled++; }
  ~no_pagefault_scope() { current->pagefault_disabled--; }
  no_pagefault_scope(const no_pagefault_scope &) = delete;
  no_pagefault_scope &operator=(const no_pagefault_scope &) = delete;
};

}  // namespace

void mips_copy_user_page(page *to, page *from, unsigned long vaddr, vm_area_struct *) {
  void *vto = page_address(to);
  {
    no_pagefault_scope nf;
    if (page_user_mapped(from) && !page_flag_test(from, PG_dcache_dirty)) {
      void *vfrom = mips_kmap_coherent(from, vaddr);
      copy_page(vto, vfrom);
      mips_kunmap_coherent();
    } else {
      copy_page(vto, page_address(from));
    }
  }
  // The new page is mapped at the user address next; its kernel lines
  // must not shadow what the user sees.
  flush_data_cache_page((unsigned long)(uintptr_t)vto);
}

void mips_copy_to_user_page(vm_area_struct *vma, page *p, unsigned long vaddr, void *dst, const void *src,
                            unsigned long len) {
  if (page_user_mapped(p) && !page_flag_test(p, PG_dcache_dirty)) {
    no_pagefault_scope nf;
    char *vto = (char *)mips_kmap_coherent(p, vaddr) + (vaddr & ~PAGE_MASK);
    memcpy(vto, src, len);
    mips_kunmap_coherent();
  } else {
    memcpy(dst, src, len);
    page_flag_set(p, PG_dcache_dirty);
  }
  // A debugger's breakpoint must reach the instruction fetch.
  if (vma->vm_flags & VM_EXEC)
    flush_user_page_caches(true, vma->vm_mm && vma->vm_mm->context.asid != 0, vaddr, page_to_pfn(p));
}

void copy_from_user_page(vm_area_struct *, page *p, unsigned long vaddr, void *dst, const void *src,
                         unsigned long len) {
  if (page_user_mapped(p) && !page_flag_test(p, PG_dcache_dirty)) {
    no_pagefault_scope nf;
    const char *vfrom = (const char *)mips_kmap_coherent(p, vaddr) + (vaddr & ~PAGE_MASK);
    memcpy(dst, vfrom, len);
    mips_kunmap_coherent();
    return;
  }
  memcpy(dst, src, len);
  page_flag_set(p, PG_dcache_dirty);
}
