// The kernel's exception table and the kernel-text ranges. The linker
// lays the table out in input-file order, which is not address order when
// code of one file lands in a section placed ahead of another's (the entry
// code, start-up code); a lookup by binary search needs it sorted, so the
// start-up step sorts it unless it already is.
#include <veska/extable.h>
#include <veska/init.h>
#include <veska/module.h>
#include <veska/printk.h>
#include <mips/bootinfo.h>

extern "C" {
extern extable_entry __start___ex_table[], __stop___ex_table[];
extern char _sinittext[], _einittext[];
}


namespace {

// 0 while the kernel is booting; the start-up sequence owns the word.
bool system_booting() { return system_state == 0; }

u32 u(const void *p) { return (u32)(uintptr_t)p; }

// The linker places both bounds; hide them from the compiler, which would
// otherwise take them for distinct objects.
extable_entry *table_start() {
  extable_entry *p = __start___ex_table;
  __asm__("" : "+r"(p));
  return p;
}
extable_entry *table_stop() {
  extable_entry *p = __stop___ex_table;
  __asm__("" : "+r"(p));
  return p;
}

// The jump to the boot entry at offset 0x400 is the first kernel
// instruction; the zero words before it are not code.
constexpr u32 HEAD_ZERO_WORDS = 0x400;

bool in_init_text(unsigned long addr) { return addr >= u(_sinittext) && addr < u(_einittext); }

bool extable_is_sorted(const extable_entry *first, const extable_entry *end) {
  for (const extable_entry *e = first; e + 1 < end; e++)
    if (e[0].insn > e[1].insn) return false;
  return true;
}

}  // namespace

void extable_sort_main() {
  if (table_start() == table_stop() || extable_is_sorted(table_start(), table_stop())) return;
  printk(KERN_NOTICE "Sorting __ex_table...\n");
  exception_table_sort(table_start(), table_stop());
}

const extable_entry *extable_search_all(unsigned long addr) {
  extable_entry *first = table_start(), *end = table_stop();
  if (first != end)
    if (const extable_entry *e = exception_table_search(first, end - 1, addr)) return e;
  // Modules carry their own tables.
  return search_module_extables(addr);
}

bool kernel_text_is_core(unsigned long addr) {
  if (addr >= u(_text) + HEAD_ZERO_WORDS && addr < u(_etext)) return true;
  return system_booting() && in_init_text(addr);
}

bool kernel_text_contains(unsigned long addr) {
  if (kernel_text_is_core(addr)) return true;
  return in_init_text(addr) || address_in_module_text(addr);
}
