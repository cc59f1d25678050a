// Module memory, relocations and bus-error tables.
//
// Module blocks are taken from whole directly mapped pages when possible:
// the kernel runs from the same 256 MiB region, so a jal from a module
// reaches any kernel function. A block split from a higher-order
// allocation marks every page but its last with PG_owner_priv_1 ("more
// pages follow"), so freeing needs nothing but the start address. When a
// call cannot reach its target (code in the virtual area calling the
// directly mapped kernel), the jump goes through a 16-byte trampoline
// (lui t9 / addiu t9 / jr t9 / nop) in an area of the same region.
#include <veska/elf.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/extable.h>
#include <veska/gfp.h>
#include <veska/irqflags.h>
#include <veska/list.h>
#include <veska/mm.h>
#include <veska/module.h>
#include <veska/page-flags.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/vmalloc.h>
#include <mips/module.h>

// A module's memory comes from direct-mapped pages or, failing that, from the virtual area, and
// its calls are then patched to reach their targets. Trampoline space has to be reserved before
// relocation, which fills it, and the bus-error registration comes last because it also gives back
// areas that relocation left empty. The offsets, areas and pending HI16 entries that link these
// steps live in the module's arch part. Registered bus-error tables hang on one list, changed and
// searched with interrupts off.
bool mips_module_fail_pages;

// A HI16 relocation waiting for its LO16: the instruction to patch and the symbol value it was
// given.
struct mips_hi16 {
  mips_hi16 *next;
  u32 *addr;
  u32 value;
};

namespace {

constexpr unsigned PG_more_pages = PG_owner_priv_1;
constexpr u32 R_MIPS_NONE = 0, R_MIPS_32 = 2, R_MIPS_26 = 4, R_MIPS_HI16 = 5, R_MIPS_LO16 = 6;
constexpr u32 TRAMPOLINE_SIZE = 16;

LIST_HEAD(dbe_list);

// True for 0x80000000 to 0x9fffffff, whose top three bits are 100; a vmalloc address such as
// 0xc0000000 gives 6.
bool is_direct_mapped(const void *addr) { return ((uintptr_t)addr >> 29) == 4; }

bool name_has_init(const char *name) { return strstr(name, ".init") != nullptr; }

void free_hi16_list(module *mod) {
  mips_hi16 *n = mod->arch.r_mips_hi16_list;
  while (n) {
    mips_hi16 *next = n->next;
    kfree(n);
    n = next;
  }
  mod->arch.r_mips_hi16_list = nullptr;
}

// The addend is already in the word, so the symbol value is added to it rather than stored.
int apply_32(module *, u32 *location, u32 v) {
  *location += v;
  return 0;
}

// The upper half depends on a carry from the low half, which only the matching LO16 holds, so the
// instruction is left alone and queued.
int apply_hi16(module *mod, u32 *location, u32 v) {
  auto *n = (mips_hi16 *)kmalloc(sizeof(mips_hi16), GFP_KERNEL);
  if (!n) return -ENOMEM;
  n->addr = location;
  n->value = v;
  n->next = mod->arch.r_mips_hi16_list;
  mod->arch.r_mips_hi16_list = n;
  return 0;
}

int apply_lo16(module *mod, u32 *location, u32 v) {
  u32 insn = *location;
  u32 lo = (u32)(s32)(s16)(insn & 0xffff);
  // Several HI16s may share one LO16, so the whole queue is settled here; with an empty queue only
  // the low half is patched.
  while (mips_hi16 *n = mod->arch.r_mips_hi16_list) {
    if (n->value != v) {
      printk(KERN_ERR "module %s: dangerous R_MIPS_LO16 REL relocation\n", mod->name);
      free_hi16_list(mod);
      return -ENOEXEC;
    }
    // The low half is sign-extended when the CPU adds it, so a set bit 15 needs one more in the
    // upper half. With fields 0x0001 and 0x9000 and v = 0x80200000, val is 0x80209000 and the
    // upper half becomes 0x8021: 0x80210000 - 0x7000 gives val again.
    u32 val = ((*n->addr & 0xffff) << 16) + lo + v;
    *n->addr = (*n->addr & ~0xffffu) | (((val >> 16) + ((val >> 15) & 1)) & 0xffff);
    mod->arch.r_mips_hi16_list = n->next;
    kfree(n);
  }
  *location = (insn & ~0xffffu) | ((lo + v) & 0xffff);
  return 0;
}

// A jal replaces only the low 28 bits of the address, so both must agree in the top four.
bool same_region(u32 a, u32 b) { return ((a ^ b) & 0xf0000000u) == 0; }

// Writes a trampoline to `target` in the area the location's code can
// reach; its address, or 0 when there is no such area.
u32 write_trampoline(module *mod, u32 *location, u32 target) {
  bool direct = (uintptr_t)location < 0xa0000000u;
  void *area = direct ? mod->arch.phys_plt_tbl : mod->arch.virt_plt_tbl;
  u32 *offset = direct ? &mod->arch.phys_plt_offset : &mod->arch.virt_plt_offset;
  if (!area) return 0;
  u32 *t = (u32 *)((u8 *)area + *offset);
  // Rounded up for the same sign extension: 0x8010a000 is built as 0x8011 and 0xa000.
  u32 hi = (target >> 16) + ((target >> 15) & 1);
  t[0] = 0x3c190000u | (hi & 0xffff);
  t[1] = 0x27390000u | (target & 0xffff);
  t[2] = 0x03200008u;
  // The nop fills the delay slot of the jr.
  t[3] = 0;
  *offset += TRAMPOLINE_SIZE;
  return (u32)(uintptr_t)t;
}

int apply_26(module *mod, u32 *location, u32 v) {
  if (v % 4) {
    printk(KERN_ERR "module %s: dangerous R_MIPS_26 REL relocation\n", mod->name);
    return -ENOEXEC;
  }
  u32 insn = *location;
  u32 field = insn & 0x3ffffff;
  // The region of a jal is that of its delay slot, not of the jal itself, which matters for a jal
  // in the last word of a region.
  u32 pc4 = (u32)(uintptr_t)location + 4;
  // The field counts words and already holds the addend: v = 0x80001000 with field 0 stores 0x400.
  if (same_region(v, pc4)) {
    *location = (insn & ~0x3ffffffu) | ((field + v / 4) & 0x3ffffff);
    return 0;
  }
  // The jal will point at the trampoline itself, so the addend has to go into the trampoline's
  // target.
  u32 tramp = write_trampoline(mod, location, v + field * 4);
  if (!tramp || !same_region(tramp, pc4)) {
    printk(KERN_ERR "module %s: relocation overflow\n", mod->name);
    return -ENOEXEC;
  }
  *location = (insn & ~0x3ffffffu) | ((tramp >> 2) & 0x3ffffff);
  return 0;
}

using reloc_handler = int (*)(module *, u32 *, u32);

// Null also for R_MIPS_NONE, so callers sort that type out first.
reloc_handler handler_for(u32 type) {
  switch (type) {
    case R_MIPS_32: return apply_32;
    case R_MIPS_26: return apply_26;
    case R_MIPS_HI16: return apply_hi16;
    case R_MIPS_LO16: return apply_lo16;
    default: return nullptr;
  }
}

// Bytes of trampolines the module's calls may need in one part: the core
// counts only calls to undefined (outside) symbols, the init part every
// call, since init code may lie far from the core.
u32 count_trampolines(const elf32_hdr *hdr, const elf32_shdr *sechdrs, const char *secstrings, unsigned symindex,
                      bool init) {
  u32 bytes = 0;
  const auto *syms = (const elf32_sym *)(uintptr_t)sechdrs[symindex].sh_addr;
  u32 nsyms = sechdrs[symindex].sh_size / sizeof(elf32_sym);
  for (unsigned i = 1; i < hdr->e_shnum; i++) {
    const elf32_shdr *s = &sechdrs[i];
    if (s->sh_type != SHT_REL && s->sh_type != SHT_RELA) continue;
    // sh_info names the section being patched; one that is not loaded needs no trampolines.
    if (s->sh_info >= hdr->e_shnum || !(sechdrs[s->sh_info].sh_flags & SHF_ALLOC)) continue;
    if (name_has_init(secstrings + s->sh_name) != init) continue;
    u32 entsize = s->sh_type == SHT_REL ? 8 : 12;
    const u8 *p = (const u8 *)(uintptr_t)s->sh_addr;
    for (u32 off = 0; off + entsize <= s->sh_size; off += entsize) {
      // Both record kinds begin with r_offset and r_info, so the shorter view serves for RELA too.
      const auto *r = (const elf32_rel *)(p + off);
      if (ELF32_R_TYPE(r->r_info) != R_MIPS_26) continue;
      u32 sym = ELF32_R_SYM(r->r_info);
      if (!init && (sym >= nsyms || syms[sym].st_shndx != SHN_UNDEF)) continue;
      // Calls to the same function are not merged: two of them count 32 bytes.
      bytes += TRAMPOLINE_SIZE;
    }
  }
  return bytes;
}

}  // namespace

void *mips_module_memory_alloc(unsigned long size) {
  if (!size) return nullptr;
  unsigned npages = (unsigned)PFN_UP(size);
  unsigned order = get_order(size);
  page *p = mips_module_fail_pages ? nullptr : alloc_pages(GFP_KERNEL | __GFP_NOWARN | gfp_noretry, order);
  if (!p) return vmalloc(size);
  // Makes each page separately freeable, which both the trimming below and the page-by-page
  // release rely on. With 4 KiB pages, 20480 bytes need 5 pages from an order-3 block of 8: pages
  // 0 to 3 are marked, page 4 ends the block, and 5 to 7 go back.
  split_page(p, order);
  for (unsigned i = 0; i + 1 < npages; i++) __page_flag_set(p + i, PG_more_pages);
  for (unsigned i = npages; i < (1u << order); i++) __free_page(p + i);
  return page_address(p);
}

void mips_module_memory_free(void *addr) {
  if (!addr) return;
  // The address alone tells which allocator the block came from.
  if (!is_direct_mapped(addr)) {
    vfree(addr);
    return;
  }
  page *p = virt_to_page(addr);
  for (;;) {
    // Read before the page is freed, as it may have a new owner afterwards; cleared so that no
    // stale mark goes with it.
    bool more = page_flag_test(p, PG_more_pages);
    __page_flag_clear(p, PG_more_pages);
    __free_page(p);
    if (!more) break;
    p++;
  }
}

int mips_module_reserve_trampolines(const elf32_hdr *hdr, const elf32_shdr *sechdrs, const char *secstrings,
                                    module *mod) {
  mod->arch.phys_plt_tbl = mod->arch.virt_plt_tbl = nullptr;
  mod->arch.phys_plt_offset = mod->arch.virt_plt_offset = 0;
  unsigned symindex = 0;
  for (unsigned i = 1; i < hdr->e_shnum; i++)
    if (sechdrs[i].sh_type == SHT_SYMTAB) symindex = i;
  if (!symindex) return 0;
  u32 total = count_trampolines(hdr, sechdrs, secstrings, symindex, false) +
              count_trampolines(hdr, sechdrs, secstrings, symindex, true);
  if (!total) return 0;
  // Each area gets the full total, since it is not settled here which calls will sit in which
  // region.
  mod->arch.phys_plt_tbl = kmalloc(total, GFP_KERNEL);
  mod->arch.virt_plt_tbl = vmalloc(total);
  if (!mod->arch.phys_plt_tbl || !mod->arch.virt_plt_tbl) {
    mips_module_release_trampolines(mod);
    return -ENOMEM;
  }
  return 0;
}

int mips_module_relocate_rel(elf32_shdr *sechdrs, const char *strtab, unsigned symindex, unsigned relsec,
                             module *mod) {
  const elf32_shdr *rs = &sechdrs[relsec];
  const auto *rel = (const elf32_rel *)(uintptr_t)rs->sh_addr;
  u32 n = rs->sh_size / sizeof(elf32_rel);
  const auto *syms = (const elf32_sym *)(uintptr_t)sechdrs[symindex].sh_addr;
  u8 *base = (u8 *)(uintptr_t)sechdrs[rs->sh_info].sh_addr;
  // Every type is checked before any word changes, so a refused section
  // leaves the module's code as it was.
  for (u32 i = 0; i < n; i++) {
    u32 type = ELF32_R_TYPE(rel[i].r_info);
    if (type != R_MIPS_NONE && !handler_for(type)) {
      printk(KERN_ERR "module %s: unsupported relocation type %u\n", mod->name, type);
      return -ENOEXEC;
    }
  }
  for (u32 i = 0; i < n; i++) {
    u32 type = ELF32_R_TYPE(rel[i].r_info);
    if (type == R_MIPS_NONE) continue;
    const elf32_sym *sym = &syms[ELF32_R_SYM(rel[i].r_info)];
    u32 v = sym->st_value;
    // The topmost MAX_ERRNO values are error codes, not addresses. A weak symbol with such a value
    // leaves its word unpatched.
    if (v >= (u32)-MAX_ERRNO) {
      if (ELF32_ST_BIND(sym->st_info) == STB_WEAK) continue;
      printk(KERN_WARNING "%s: Unknown symbol %s\n", mod->name, strtab + sym->st_name);
      return -ENOENT;
    }
    int err = handler_for(type)(mod, (u32 *)(base + rel[i].r_offset), v);
    if (err) return err;
  }
  // A leftover entry means an upper half that was never patched, so the section is refused.
  if (mod->arch.r_mips_hi16_list) {
    printk(KERN_ERR "module %s: R_MIPS_HI16 REL relocation without its R_MIPS_LO16\n", mod->name);
    free_hi16_list(mod);
    return -ENOEXEC;
  }
  return 0;
}

int mips_module_register_dbe(const elf32_hdr *hdr, const elf32_shdr *sechdrs, const char *secstrings, module *mod) {
  // An empty, self-linked node lets unregistering recognise a module that has no table.
  INIT_LIST_HEAD(&mod->arch.dbe_list);
  for (unsigned i = 1; i < hdr->e_shnum; i++) {
    if (strcmp(secstrings + sechdrs[i].sh_name, "__dbe_table") != 0) continue;
    auto *start = (extable_entry *)(uintptr_t)sechdrs[i].sh_addr;
    auto *end = start + sechdrs[i].sh_size / sizeof(extable_entry);
    // The lookup needs the entries in address order.
    exception_table_sort(start, end);
    mod->arch.dbe_start = start;
    mod->arch.dbe_end = end;
    irq_save_guard g;
    list_add(&mod->arch.dbe_list, &dbe_list);
    break;
  }
  // A zero offset means no trampoline was written, which is final only once every section has been
  // relocated.
  if (mod->arch.phys_plt_tbl && !mod->arch.phys_plt_offset) {
    kfree(mod->arch.phys_plt_tbl);
    mod->arch.phys_plt_tbl = nullptr;
  }
  if (mod->arch.virt_plt_tbl && !mod->arch.virt_plt_offset) {
    vfree(mod->arch.virt_plt_tbl);
    mod->arch.virt_plt_tbl = nullptr;
  }
  return 0;
}

void mips_module_unregister_dbe(module *mod) {
  irq_save_guard g;
  // The null test covers a node that is still zeroed because registration never ran.
  if (mod->arch.dbe_list.next && !list_empty(&mod->arch.dbe_list)) list_del_init(&mod->arch.dbe_list);
}

void mips_module_release_trampolines(module *mod) {
  if (mod->arch.phys_plt_tbl) kfree(mod->arch.phys_plt_tbl);
  if (mod->arch.virt_plt_tbl) vfree(mod->arch.virt_plt_tbl);
  // Cleared so that a repeated call frees nothing twice.
  mod->arch.phys_plt_tbl = mod->arch.virt_plt_tbl = nullptr;
}

const extable_entry *mips_module_search_dbe(unsigned long addr) {
  irq_save_guard g;
  module *mod;
  list_for_each_entry(mod, &dbe_list, arch.dbe_list) {
    // The search takes its last entry inclusively, and for an empty table that would lie before
    // the start.
    if (mod->arch.dbe_start == mod->arch.dbe_end) continue;
    if (const extable_entry *e = exception_table_search(mod->arch.dbe_start, mod->arch.dbe_end - 1, addr)) return e;
  }
  return nullptr;
}
