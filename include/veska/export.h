// Marking a kernel function or object as reachable from loadable modules.
//
// EXPORT_SYMBOL(sym) adds an 8-byte entry (address, name) to the section
// "__ksymtab" and the symbol's linker name to "__ksymtab_strings". The name
// is the one the module's own symbol table carries, so it is taken from the
// assembler's view of the symbol (the mangled name for C++ functions). The
// build sorts the linked table by name; lookups are binary searches.
//
// The symbol must not be overloaded: its address has to name one entity.
#pragma once

#define __EXPORT_SYMBOL_JOIN2(a, b) a##b
#define __EXPORT_SYMBOL_JOIN(a, b) __EXPORT_SYMBOL_JOIN2(a, b)

// The entry is written by an asm statement inside a function the link drops
// (nothing calls it); only the two sections it pushes to are kept.
#define EXPORT_SYMBOL(sym)                                                              \
  [[gnu::used]] static void __EXPORT_SYMBOL_JOIN(__ksym_emit_, __COUNTER__)() {         \
    __asm__(".pushsection __ksymtab_strings,\"aMS\",@progbits,1\n"                      \
            "__kstrtab_%=: .asciz \"%0\"\n"                                            \
            ".popsection\n"                                                             \
            ".pushsection __ksymtab,\"a\"\n"                                            \
            ".balign 4\n"                                                               \
            ".long %0\n"                                                                \
            ".long __kstrtab_%=\n"                                                      \
            ".popsection\n" ::"i"(&(sym)));                                             \
  }
#define EXPORT_SYMBOL_GPL(sym) EXPORT_SYMBOL(sym)
