// The kernel page directory and the shared empty table, and writing kernel
// entries so that both halves of a TLB pair stay global.
#include <veska/kernel.h>
#include <veska/mm.h>
#include <mips/pgtable.h>

pgd_t kernel_pgd[PTRS_PER_PGD] __aligned(PAGE_SIZE);
// All zero: every entry not present, so a lookup through it finds nothing.
pte_t empty_pte_table[PTRS_PER_PTE] __aligned(PAGE_SIZE);

void mips_pgd_fill_invalid(pgd_t *pgd) {
  static_assert(USER_PTRS_PER_PGD % 8 == 0);
  // Eight entries a round: the count is a multiple, so no round needs a
  // test of its own.
#pragma clang loop unroll_count(8)
  for (int i = 0; i < USER_PTRS_PER_PGD; i++) pgd[i] = (pgd_t)(uintptr_t)empty_pte_table;
}

void mips_pagetable_init() {
  mips_pgd_fill_invalid(kernel_pgd);
  mips_pgd_fill_invalid(kernel_pgd + USER_PTRS_PER_PGD);
}

int pte_table_alloc_kernel(pgd_t *pgd_entry, unsigned long) {
  unsigned long table = get_zeroed_page(gfp_kernel);
  if (!table) return 1;
  // Another caller may have installed one meanwhile (never on this
  // processor without sleeping, but allocation may sleep).
  if (!pgd_none(*pgd_entry)) {
    free_page(table);
    return 0;
  }
  *pgd_entry = (pgd_t)table;
  return 0;
}

pte_t *kernel_pte_lookup(unsigned long addr) {
  pgd_t pgd = kernel_pgd[pgd_index(addr)];
  if (pgd_none(pgd)) return nullptr;
  return &pgd_table(pgd)[pte_index(addr)];
}

namespace {

inline pte_t *pair_partner(pte_t *ptep) { return (pte_t *)((uintptr_t)ptep ^ sizeof(pte_t)); }

}  // namespace

void set_kernel_pte(pte_t *ptep, pte_t pte) {
  *ptep = pte;
  if (pte & _PAGE_GLOBAL) {
    pte_t *buddy = pair_partner(ptep);
    if (pte_none(*buddy)) *buddy |= _PAGE_GLOBAL;
  }
}

void clear_kernel_pte(pte_t *ptep) {
  // A global partner keeps the pair global.
  *ptep = (*pair_partner(ptep) & _PAGE_GLOBAL) ? _PAGE_GLOBAL : 0;
}
