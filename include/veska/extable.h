// Exception tables: for each instruction allowed to fault (user-memory
// accesses, device probes), where to resume instead of oopsing. Sorted by
// instruction address so a fault is resolved by binary search. The kernel's
// own table is sorted when the image is built; module tables when loaded.
#pragma once
#include <veska/types.h>

struct module;

struct extable_entry {
  u32 insn;   // address of the instruction that may fault
  u32 fixup;  // where execution continues after the fault
};
static_assert(sizeof(extable_entry) == 8);
static_assert(offsetof(extable_entry, fixup) == 4);

// Sorts [first, end) by instruction address, unsigned.
void exception_table_sort(extable_entry *first, extable_entry *end);
// The entry for `value` in the sorted, inclusive range [first, last], or NULL.
const extable_entry *exception_table_search(const extable_entry *first, const extable_entry *last,
                                            unsigned long value);
// Once a module's start-up code is freed: drops the entries at both ends of
// its table whose instruction lies in the module's init block. Entries in
// the middle stay; they can no longer match, since the code they name is
// gone.
void exception_table_trim_init(module *mod);

// The kernel's own table and the kernel-text ranges (kernel/extable.cpp).
// The fix-up entry for a faulting instruction at `addr`: the kernel's table
// first, then the loaded modules' tables; NULL when none covers it.
const extable_entry *extable_search_all(unsigned long addr);
// Resident kernel code, and start-up code while the system is booting.
bool kernel_text_is_core(unsigned long addr);
// Any kernel code: resident, module, or start-up code (at any time).
bool kernel_text_contains(unsigned long addr);
// Start-up step: sorts the kernel's table when the image asks for it.
void extable_sort_main();
