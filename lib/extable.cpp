// Exception-table sort, search and trimming.
#include <veska/extable.h>
#include <veska/module.h>
#include <veska/sort.h>

namespace {
int cmp_ex(const void *a, const void *b) {
  // Compared rather than subtracted, because the difference of two u32 addresses may not fit an
  // int: 0x80001000 - 0x1000 would come out negative.
  u32 x = ((const extable_entry *)a)->insn, y = ((const extable_entry *)b)->insn;
  return x > y ? 1 : x < y ? -1 : 0;
}

inline bool within(u32 addr, unsigned long start, unsigned long size) {
  // Subtracting first avoids computing start + size, which could wrap; a size of 0 matches
  // nothing.
  return addr >= start && addr - start < size;
}
}  // namespace

void exception_table_sort(extable_entry *first, extable_entry *end) {
  sort(first, (size_t)(end - first), sizeof(extable_entry), cmp_ex, nullptr);
}

// last is the final entry itself, not one past it. An empty table is passed as last == first - 1,
// which makes hi -1 and returns null at once.
const extable_entry *exception_table_search(const extable_entry *first, const extable_entry *last,
                                            unsigned long value) {
  // Indices rather than pointers, so narrowing below the first entry never
  // forms a pointer outside the table.
  ptrdiff_t lo = 0, hi = last - first;
  while (lo <= hi) {
    ptrdiff_t mid = lo + (hi - lo) / 2;
    if (first[mid].insn < value)
      lo = mid + 1;
    else if (first[mid].insn > value)
      hi = mid - 1;
    else
      return &first[mid];
  }
  return nullptr;
}

void exception_table_trim_init(module *mod) {
  unsigned long start = (unsigned long)(uintptr_t)mod->module_init, size = mod->init_size;
  // Relies on the table being sorted by insn: entries of the init range are then adjacent and can
  // be cut off at either end.
  while (mod->num_exentries && within(mod->extable->insn, start, size)) {
    mod->extable++;
    mod->num_exentries--;
  }
  while (mod->num_exentries && within(mod->extable[mod->num_exentries - 1].insn, start, size))
    mod->num_exentries--;
}
