// The architecture's side of the module loader: memory for module blocks,
// long-call trampolines, REL relocations, and the bus-error fix-up tables.
#pragma once
#include <veska/elf.h>
#include <veska/types.h>

struct module;
struct extable_entry;

// A block for module code and data, directly mapped when whole pages can
// be had (so calls into the kernel reach with plain jumps), virtually
// mapped otherwise. NULL for a size of 0 or when both fail.
void *mips_module_memory_alloc(unsigned long size);
void mips_module_memory_free(void *addr);

// Counts the trampolines the module's calls may need and reserves both
// areas; 0, or -ENOMEM.
int mips_module_reserve_trampolines(const elf32_hdr *hdr, const elf32_shdr *sechdrs, const char *secstrings,
                                    module *mod);
// Applies one REL section. The loader has checked that every entry's symbol
// index lies in the symbol table and its offset inside the target section.
int mips_module_relocate_rel(elf32_shdr *sechdrs, const char *strtab, unsigned symindex, unsigned relsec,
                             module *mod);
// Registers the module's "__dbe_table" and frees trampoline areas that
// stayed unused.
int mips_module_register_dbe(const elf32_hdr *hdr, const elf32_shdr *sechdrs, const char *secstrings, module *mod);
void mips_module_unregister_dbe(module *mod);
void mips_module_release_trampolines(module *mod);
// The bus-error fix-up for an instruction address, or NULL.
const extable_entry *mips_module_search_dbe(unsigned long addr);

// The page attempt of mips_module_memory_alloc fails while this is set, so
// the virtually mapped fall-back can be exercised.
extern bool mips_module_fail_pages;
