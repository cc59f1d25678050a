// The 32-bit ELF file and program headers, as the loader reads them and
// the core writer writes them (in the machine's byte order).
#pragma once
#include <veska/types.h>

struct elf32_hdr {
  u8 e_ident[16];
  u16 e_type, e_machine;
  u32 e_version, e_entry, e_phoff, e_shoff, e_flags;
  u16 e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
static_assert(sizeof(elf32_hdr) == 52);

struct elf32_phdr {
  u32 p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align;
};
static_assert(sizeof(elf32_phdr) == 32);

// Relocatable objects (loadable modules): section headers, symbols and
// relocations without addends.
struct elf32_shdr {
  u32 sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link, sh_info, sh_addralign, sh_entsize;
};
static_assert(sizeof(elf32_shdr) == 40);
struct elf32_sym {
  u32 st_name, st_value, st_size;
  u8 st_info, st_other;
  u16 st_shndx;
};
static_assert(sizeof(elf32_sym) == 16);
static_assert(__builtin_offsetof(elf32_sym, st_shndx) == 14);
struct elf32_rel {
  u32 r_offset, r_info;
};
static_assert(sizeof(elf32_rel) == 8);

constexpr u16 ET_REL = 1, ET_EXEC = 2, ET_DYN = 3, EM_MIPS = 8;
constexpr u32 EF_MIPS_ABI2 = 0x20, EF_MIPS_FP64 = 0x200, EF_MIPS_ABI_O32 = 0x1000, EF_MIPS_ABI = 0xf000;
constexpr u32 PT_LOAD = 1, PT_INTERP = 3, PT_NOTE = 4, PT_GNU_STACK = 0x6474e551, PT_LOPROC = 0x70000000,
              PT_HIPROC = 0x7fffffff;
constexpr u32 SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3, SHT_RELA = 4, SHT_NOBITS = 8, SHT_REL = 9;
constexpr u32 SHF_WRITE = 0x1, SHF_ALLOC = 0x2, SHF_EXECINSTR = 0x4;
constexpr u16 SHN_UNDEF = 0, SHN_LORESERVE = 0xff00, SHN_ABS = 0xfff1, SHN_COMMON = 0xfff2;
constexpr u8 STB_LOCAL = 0, STB_GLOBAL = 1, STB_WEAK = 2;
static inline u8 ELF32_ST_BIND(u8 info) { return info >> 4; }
static inline u32 ELF32_R_SYM(u32 info) { return info >> 8; }
static inline u32 ELF32_R_TYPE(u32 info) { return info & 0xff; }
