// The module loader: init_module, finit_module and delete_module.
//
// A module is a relocatable MIPS ELF object. The loader checks it, lays its
// allocated sections out into a core block (kept) and an init block (the
// sections named ".init*", freed once the init function returned), resolves
// its undefined symbols against the export tables, relocates it, applies its
// parameters, publishes it under /sys/module and runs its init.
//
// The image is outside input: before any header field is used as an index,
// offset or length it is checked against the image, the section table or
// the table it indexes, so a malformed image is refused with -ENOEXEC and a
// message naming the module instead of making the loader read or write
// outside the image or its blocks.
#include <veska/binfmts.h>
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/completion.h>
#include <veska/elf.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/extable.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/init.h>
#include <veska/jiffies.h>
#include <veska/kobject.h>
#include <veska/module.h>
#include <veska/moduleparam.h>
#include <veska/notifier.h>
#include <veska/async.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/stat.h>
#include <veska/string.h>
#include <veska/sysfs.h>
#include <veska/util.h>
#include <veska/vmalloc.h>
#include <veska/wait.h>
#include <mips/cacheflush.h>
#include <mips/module.h>
#include <mips/uaccess.h>
#include "module_internal.h"
#include "module_sysfs.h"

// "nomodule" on the command line: no module can be loaded or removed.
MODULE_PARAM_OPS("nomodule", __param_nomodule, param_ops_bint, (void *)&modules_disabled, 0);

namespace {

DECLARE_WAIT_QUEUE_HEAD(module_wq);

constexpr unsigned long ELF_HDR_SIZE = sizeof(elf32_hdr);
constexpr u32 INIT_OFFSET_MASK = 0x80000000u;
constexpr unsigned long COPY_CHUNK = 65536;
constexpr unsigned FINIT_FLAGS = 0x3;  // ignore symbol versions, ignore the version magic

struct load_info {
  elf32_hdr *hdr;
  unsigned long len;
  elf32_shdr *sechdrs;
  char *secstrings;
  char *strtab;
  u32 strtab_size;
  unsigned symindex, strindex, modindex, infoindex, versindex;
  const char *name;  // for messages before the record is trusted
};

// ---------------------------------------------------------------------------
// Reading and checking the image.

bool string_in(const char *tab, u32 size, u32 off) { return off < size && memchr(tab + off, 0, size - off) != nullptr; }

int elf_header_check(load_info *info) {
  if (info->len < ELF_HDR_SIZE) return -ENOEXEC;
  const elf32_hdr *h = info->hdr;
  if (memcmp(h->e_ident, "\x7f" "ELF", 4) != 0 || h->e_type != ET_REL || h->e_machine != EM_MIPS ||
      h->e_ident[4] != 1)
    return -ENOEXEC;
  if (h->e_flags & (EF_MIPS_ABI2 | EF_MIPS_FP64)) return -ENOEXEC;
  if ((h->e_flags & EF_MIPS_ABI) != 0 && (h->e_flags & EF_MIPS_ABI) != EF_MIPS_ABI_O32) return -ENOEXEC;
  if (h->e_shentsize != sizeof(elf32_shdr)) return -ENOEXEC;
  if (h->e_shoff >= info->len || (unsigned long)h->e_shnum * sizeof(elf32_shdr) > info->len - h->e_shoff)
    return -ENOEXEC;
  return 0;
}

unsigned find_any_sec(const load_info *info, const char *name) {
  for (unsigned i = 1; i < info->hdr->e_shnum; i++)
    if (strcmp(info->secstrings + info->sechdrs[i].sh_name, name) == 0) return i;
  return 0;
}

int rewrite_section_headers(load_info *info, int flags) {
  elf32_hdr *h = info->hdr;
  info->sechdrs = (elf32_shdr *)((u8 *)h + h->e_shoff);
  if (h->e_shnum == 0 || h->e_shstrndx == 0 || h->e_shstrndx >= h->e_shnum) return -ENOEXEC;
  info->sechdrs[0].sh_addr = 0;
  for (unsigned i = 1; i < h->e_shnum; i++) {
    elf32_shdr *s = &info->sechdrs[i];
    if (s->sh_type != SHT_NOBITS && (s->sh_offset > info->len || s->sh_size > info->len - s->sh_offset)) {
      printk(KERN_ERR "Module len %lu truncated\n", info->len);
      return -ENOEXEC;
    }
    s->sh_addr = (u32)(uintptr_t)h + s->sh_offset;
  }
  // Section names: one string table, ending in NUL, every name inside it.
  const elf32_shdr *names = &info->sechdrs[h->e_shstrndx];
  info->secstrings = (char *)(uintptr_t)names->sh_addr;
  if (names->sh_type == SHT_NOBITS || names->sh_size == 0 || info->secstrings[names->sh_size - 1] != 0) {
    printk(KERN_ERR "module: section names not terminated\n");
    return -ENOEXEC;
  }
  for (unsigned i = 1; i < h->e_shnum; i++) {
    if (info->sechdrs[i].sh_name >= names->sh_size) {
      printk(KERN_ERR "module: section %u has its name outside the section names\n", i);
      return -ENOEXEC;
    }
  }
  info->versindex = (flags & 1) ? 0 : find_any_sec(info, "__versions");
  info->infoindex = find_any_sec(info, ".modinfo");
  if (info->versindex) info->sechdrs[info->versindex].sh_flags &= ~SHF_ALLOC;
  if (info->infoindex) info->sechdrs[info->infoindex].sh_flags &= ~SHF_ALLOC;
  return 0;
}

int setup_load_info(load_info *info) {
  elf32_hdr *h = info->hdr;
  for (unsigned i = 1; i < h->e_shnum; i++) {
    if (info->sechdrs[i].sh_type == SHT_SYMTAB) {
      info->symindex = i;
      break;
    }
  }
  info->modindex = find_any_sec(info, ".gnu.linkonce.this_module");
  if (!info->modindex) {
    printk(KERN_WARNING "No module found in object\n");
    return -ENOEXEC;
  }
  const elf32_shdr *ms = &info->sechdrs[info->modindex];
  auto *mod = (module *)(uintptr_t)ms->sh_addr;
  if (ms->sh_type == SHT_NOBITS || ms->sh_size < sizeof(module) || !(ms->sh_flags & SHF_ALLOC) ||
      !memchr(mod->name, 0, MODULE_NAME_LEN)) {
    printk(KERN_ERR "module: the module record is malformed\n");
    return -ENOEXEC;
  }
  info->name = mod->name;
  if (ms->sh_addr % alignof(module) != 0 || (ms->sh_addralign && ms->sh_addralign < alignof(module))) {
    printk(KERN_ERR "%s: the module record is misaligned\n", info->name);
    return -ENOEXEC;
  }
  if (!info->symindex) {
    printk(KERN_WARNING "%s: module has no symbols (stripped?)\n", info->name);
    return -ENOEXEC;
  }
  const elf32_shdr *ss = &info->sechdrs[info->symindex];
  if (ss->sh_link == 0 || ss->sh_link >= h->e_shnum) {
    printk(KERN_ERR "%s: symbol table links to no string table\n", info->name);
    return -ENOEXEC;
  }
  info->strindex = ss->sh_link;
  const elf32_shdr *st = &info->sechdrs[info->strindex];
  info->strtab = (char *)(uintptr_t)st->sh_addr;
  info->strtab_size = st->sh_size;
  if (st->sh_type == SHT_NOBITS || st->sh_size == 0 || info->strtab[st->sh_size - 1] != 0) {
    printk(KERN_ERR "%s: symbol names not terminated\n", info->name);
    return -ENOEXEC;
  }
  if (ss->sh_addr % 4) {
    printk(KERN_ERR "%s: symbol table misaligned\n", info->name);
    return -ENOEXEC;
  }
  return 0;
}

// Every index and offset the symbol table and the relocation sections hold
// is checked once here, before resolution and relocation use them.
int check_symbols_and_relocations(const load_info *info) {
  const elf32_hdr *h = info->hdr;
  const elf32_shdr *ss = &info->sechdrs[info->symindex];
  const auto *syms = (const elf32_sym *)(uintptr_t)ss->sh_addr;
  u32 nsyms = ss->sh_size / sizeof(elf32_sym);
  for (u32 i = 1; i < nsyms; i++) {
    if (!string_in(info->strtab, info->strtab_size, syms[i].st_name)) {
      printk(KERN_ERR "%s: symbol %u has its name outside the symbol names\n", info->name, i);
      return -ENOEXEC;
    }
    u16 shndx = syms[i].st_shndx;
    if (shndx != SHN_UNDEF && shndx < SHN_LORESERVE && shndx >= h->e_shnum) {
      printk(KERN_ERR "%s: symbol %s lies in section %u of %u\n", info->name, info->strtab + syms[i].st_name, shndx,
             h->e_shnum);
      return -ENOEXEC;
    }
  }
  for (unsigned i = 1; i < h->e_shnum; i++) {
    const elf32_shdr *s = &info->sechdrs[i];
    if (s->sh_type != SHT_REL) continue;
    if (s->sh_info == 0 || s->sh_info >= h->e_shnum) {
      printk(KERN_ERR "%s: relocation section %s applies to section %u of %u\n", info->name,
             info->secstrings + s->sh_name, s->sh_info, h->e_shnum);
      return -ENOEXEC;
    }
    const elf32_shdr *target = &info->sechdrs[s->sh_info];
    if (!(target->sh_flags & SHF_ALLOC)) continue;
    if (s->sh_link != info->symindex) {
      printk(KERN_ERR "%s: relocation section %s links to section %u, not the symbol table\n", info->name,
             info->secstrings + s->sh_name, s->sh_link);
      return -ENOEXEC;
    }
    if (s->sh_addr % 4 || s->sh_size % sizeof(elf32_rel)) {
      printk(KERN_ERR "%s: relocation section %s is malformed\n", info->name, info->secstrings + s->sh_name);
      return -ENOEXEC;
    }
    const auto *rel = (const elf32_rel *)(uintptr_t)s->sh_addr;
    for (u32 j = 0; j < s->sh_size / sizeof(elf32_rel); j++) {
      if (ELF32_R_SYM(rel[j].r_info) >= nsyms) {
        printk(KERN_ERR "%s: relocation %u of %s names symbol %u of %u\n", info->name, j,
               info->secstrings + s->sh_name, ELF32_R_SYM(rel[j].r_info), nsyms);
        return -ENOEXEC;
      }
      if (target->sh_size < 4 || rel[j].r_offset > target->sh_size - 4 || rel[j].r_offset % 4) {
        printk(KERN_ERR "%s: relocation %u of %s patches offset 0x%x outside its section\n", info->name, j,
               info->secstrings + s->sh_name, rel[j].r_offset);
        return -ENOEXEC;
      }
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Layout into the core and init blocks.

// A block never exceeds this: the sum of the sections' sizes (bss-like ones
// are not bounded by the image) cannot wrap.
constexpr u64 MAX_BLOCK_SIZE = 0x10000000;

// The section's offset in the block, or -1 when the block would grow past
// its bound.
s64 place(u32 *size, const elf32_shdr *s) {
  u64 align = s->sh_addralign ? s->sh_addralign : 1;
  u64 off = ((u64)*size + align - 1) & ~(align - 1);
  if (off + s->sh_size > MAX_BLOCK_SIZE) return -1;
  *size = (u32)(off + s->sh_size);
  return (s64)off;
}

bool starts_with_init(const char *name) { return strncmp(name, ".init", 5) == 0; }

int layout_sections(module *mod, load_info *info) {
  static constexpr u32 masks[4][2] = {{SHF_EXECINSTR | SHF_ALLOC, 0},
                                      {SHF_ALLOC, SHF_WRITE},
                                      {SHF_WRITE | SHF_ALLOC, 0},
                                      {SHF_ALLOC, 0}};
  unsigned n = info->hdr->e_shnum;
  for (unsigned i = 0; i < n; i++) info->sechdrs[i].sh_entsize = ~0u;
  for (int init = 0; init < 2; init++) {
    u32 size = 0;
    for (int m = 0; m < 4; m++) {
      for (unsigned i = 1; i < n; i++) {
        elf32_shdr *s = &info->sechdrs[i];
        const char *sname = info->secstrings + s->sh_name;
        if ((s->sh_flags & masks[m][0]) != masks[m][0] || (s->sh_flags & masks[m][1]) || s->sh_entsize != ~0u ||
            starts_with_init(sname) != (bool)init)
          continue;
        u32 align = s->sh_addralign ? s->sh_addralign : 1;
        s64 off = align & (align - 1) ? -1 : place(&size, s);
        if (off < 0) {
          printk(KERN_ERR "%s: section %s has a bad size or alignment\n", mod->name, sname);
          return -ENOEXEC;
        }
        s->sh_entsize = (u32)off | (init ? INIT_OFFSET_MASK : 0);
      }
      if (m == 0) (init ? mod->init_text_size : mod->core_text_size) = size;
      if (m == 1) (init ? mod->init_ro_size : mod->core_ro_size) = size;
    }
    (init ? mod->init_size : mod->core_size) = size;
  }
  return 0;
}

int move_module(module *mod, load_info *info) {
  void *core = mips_module_memory_alloc(mod->core_size);
  if (!core) return -ENOMEM;
  memset(core, 0, mod->core_size);
  void *init = nullptr;
  if (mod->init_size) {
    init = mips_module_memory_alloc(mod->init_size);
    if (!init) {
      mips_module_memory_free(core);
      return -ENOMEM;
    }
    memset(init, 0, mod->init_size);
  }
  mod->module_core = core;
  mod->module_init = init;
  for (unsigned i = 1; i < info->hdr->e_shnum; i++) {
    elf32_shdr *s = &info->sechdrs[i];
    if (!(s->sh_flags & SHF_ALLOC)) continue;
    u8 *dest = (s->sh_entsize & INIT_OFFSET_MASK) ? (u8 *)init + (s->sh_entsize & ~INIT_OFFSET_MASK)
                                                  : (u8 *)core + s->sh_entsize;
    if (s->sh_type != SHT_NOBITS) memcpy(dest, (void *)(uintptr_t)s->sh_addr, s->sh_size);
    s->sh_addr = (u32)(uintptr_t)dest;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The information section and the files that come from it.

const char *get_modinfo(const load_info *info, const char *key) {
  if (!info->infoindex) return nullptr;
  const elf32_shdr *s = &info->sechdrs[info->infoindex];
  const char *p = (const char *)(uintptr_t)s->sh_addr;
  const char *end = p + s->sh_size;
  size_t klen = strlen(key);
  while (p < end) {
    const char *nul = (const char *)memchr(p, 0, (size_t)(end - p));
    if (!nul) break;
    if ((size_t)(nul - p) > klen && memcmp(p, key, klen) == 0 && p[klen] == '=') return p + klen + 1;
    p = nul + 1;
  }
  return nullptr;
}

ssize_t show_version(module_attribute *, module_kobject *mk, char *buf) {
  return sprintf(buf, "%s\n", mk->mod->version);
}
ssize_t show_srcversion(module_attribute *, module_kobject *mk, char *buf) {
  return sprintf(buf, "%s\n", mk->mod->srcversion);
}
void setup_version(module *mod, const char *v) { mod->version = v ? kstrdup(v, GFP_KERNEL) : nullptr; }
void setup_srcversion(module *mod, const char *v) { mod->srcversion = v ? kstrdup(v, GFP_KERNEL) : nullptr; }
int test_version(module *mod) { return mod->version != nullptr; }
int test_srcversion(module *mod) { return mod->srcversion != nullptr; }
void free_version(module *mod) {
  kfree(mod->version);
  mod->version = nullptr;
}
void free_srcversion(module *mod) {
  kfree(mod->srcversion);
  mod->srcversion = nullptr;
}

ssize_t store_uevent(module_attribute *, module_kobject *mk, const char *buf, size_t len) {
  static const char *const actions[] = {"add", "remove", "change", "move", "online", "offline"};
  size_t n = len;
  if (n && buf[n - 1] == '\n') n--;
  for (unsigned i = 0; i < sizeof actions / sizeof actions[0]; i++) {
    if (strlen(actions[i]) == n && memcmp(actions[i], buf, n) == 0) {
      (void)kobject_uevent(&mk->kobj, (kobject_action)i);
      break;
    }
  }
  return (ssize_t)len;
}

ssize_t show_initstate(module_attribute *, module_kobject *mk, char *buf) {
  const char *s = mk->mod->state == MODULE_STATE_LIVE    ? "live"
                  : mk->mod->state == MODULE_STATE_COMING ? "coming"
                                                          : "going";
  return sprintf(buf, "%s\n", s);
}
ssize_t show_coresize(module_attribute *, module_kobject *mk, char *buf) {
  return sprintf(buf, "%u\n", mk->mod->core_size);
}
ssize_t show_initsize(module_attribute *, module_kobject *mk, char *buf) {
  return sprintf(buf, "%u\n", mk->mod->init_size);
}
ssize_t show_taint(module_attribute *, module_kobject *mk, char *buf) {
  char letters[8];
  return sprintf(buf, "%s\n", module_taint_letters(mk->mod, letters));
}
ssize_t show_refcnt(module_attribute *, module_kobject *mk, char *buf) {
  return sprintf(buf, "%i\n", module_refcount(mk->mod));
}

module_attribute modinfo_attrs[] = {
    {{"uevent", 0200}, nullptr, store_uevent, nullptr, nullptr, nullptr},
    {{"version", 0444}, show_version, nullptr, setup_version, test_version, free_version},
    {{"srcversion", 0444}, show_srcversion, nullptr, setup_srcversion, test_srcversion, free_srcversion},
    {{"initstate", 0444}, show_initstate, nullptr, nullptr, nullptr, nullptr},
    {{"coresize", 0444}, show_coresize, nullptr, nullptr, nullptr, nullptr},
    {{"initsize", 0444}, show_initsize, nullptr, nullptr, nullptr, nullptr},
    {{"taint", 0444}, show_taint, nullptr, nullptr, nullptr, nullptr},
    {{"refcnt", 0444}, show_refcnt, nullptr, nullptr, nullptr, nullptr},
};

void setup_modinfo(module *mod, const load_info *info) {
  mod->modinfo_attrs = modinfo_attrs;
  for (module_attribute &a : modinfo_attrs)
    if (a.setup) a.setup(mod, get_modinfo(info, a.attr.name));
}

void free_modinfo(module *mod) {
  for (module_attribute &a : modinfo_attrs)
    if (a.free) a.free(mod);
}

// ---------------------------------------------------------------------------
// Sysfs.

void remove_holder_links(module *mod) {
  mutex_guard g(&module_mutex);
  module_use *use;
  list_for_each_entry(use, &mod->target_list, target_list)
    if (use->target->holders_dir) sysfs_remove_link((kobject *)use->target->holders_dir, mod->name);
}

void remove_modinfo_files(module *mod) {
  module_kobject *mk = module_mkobj(mod);
  for (module_attribute &a : modinfo_attrs) {
    if (a.test && !a.test(mod)) continue;
    sysfs_remove_file(&mk->kobj, &a.attr);
  }
}

int mod_sysfs_setup(module *mod) {
  if (!module_kset) {
    printk(KERN_ERR "%s: module sysfs not initialized\n", mod->name);
    return -EINVAL;
  }
  if (kobject *old = kset_find_by_name(module_kset, mod->name)) {
    printk(KERN_ERR "%s: module is already loaded\n", mod->name);
    kobject_put(old);
    return -EINVAL;
  }
  module_kobject *mk = module_mkobj(mod);
  memset(mk, 0, sizeof *mk);
  mk->mod = mod;
  mk->kobj.kset = module_kset;
  int err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", mod->name);
  if (err) {
    kobject_put(&mk->kobj);
    return err;
  }
  mod->holders_dir = kobject_create_and_add("holders", &mk->kobj);
  if (!mod->holders_dir) {
    err = -ENOMEM;
    goto out_put;
  }
  err = module_param_sysfs_add(mod, mod->kp, mod->num_kp);
  if (err) goto out_holders;
  for (module_attribute &a : modinfo_attrs) {
    if (a.test && !a.test(mod)) continue;
    err = sysfs_create_file(&mk->kobj, &a.attr);
    if (err) goto out_files;
  }
  {
    mutex_guard g(&module_mutex);
    module_use *use;
    list_for_each_entry(use, &mod->target_list, target_list)
      if (use->target->holders_dir)
        (void)sysfs_create_link((kobject *)use->target->holders_dir, &mk->kobj, mod->name);
  }
  (void)kobject_uevent(&mk->kobj, KOBJ_ADD);
  return 0;
out_files:
  remove_modinfo_files(mod);
  module_param_sysfs_remove(mod);
out_holders:
  kobject_put((kobject *)mod->holders_dir);
  mod->holders_dir = nullptr;
out_put:
  kobject_put(&mk->kobj);
  return err;
}

void mod_sysfs_teardown(module *mod) {
  module_kobject *mk = module_mkobj(mod);
  remove_holder_links(mod);
  remove_modinfo_files(mod);
  free_modinfo(mod);
  module_param_sysfs_remove(mod);
  kobject_put((kobject *)mod->holders_dir);
  mod->holders_dir = nullptr;
  // The "drivers" directory its drivers' links were made in holds the
  // module's directory: without this put the release below never comes.
  kobject_put(mk->drivers_dir);
  mk->drivers_dir = nullptr;
  DECLARE_COMPLETION_ONSTACK(released);
  mk->kobj_completion = &released;
  kobject_put(&mk->kobj);
  wait_for_completion(&released);
}

// ---------------------------------------------------------------------------
// Symbols.

// The owner of a symbol, or null for the kernel; under the mutex. Makes
// `mod` a user of a module owner.
const kernel_symbol *resolve_symbol(module *mod, const char *name, char ownername[MODULE_NAME_LEN]) {
  mutex_guard g(&module_mutex);
  module *owner = nullptr;
  const kernel_symbol *sym = find_symbol(name, &owner, nullptr, true, true);
  strscpy(ownername, module_name(owner), MODULE_NAME_LEN);
  if (!sym) return nullptr;
  int err = ref_module(mod, owner);
  if (err) return (const kernel_symbol *)ERR_PTR(err);
  return sym;
}

const kernel_symbol *resolve_symbol_wait(module *mod, const char *name) {
  char owner[MODULE_NAME_LEN];
  const kernel_symbol *sym;
  long left = 30 * HZ;
  for (;;) {
    sym = resolve_symbol(mod, name, owner);
    if (!IS_ERR(sym) || PTR_ERR(sym) != -EBUSY) return sym;
    left = wait_event_interruptible_timeout(module_wq, ({
                                              module *o = find_module(owner);
                                              !o || o->state != MODULE_STATE_COMING;
                                            }),
                                            left);
    if (left <= 0) {
      printk(KERN_WARNING "%s: gave up waiting for init of module %s.\n", mod->name, owner);
      return sym;
    }
  }
}

int simplify_symbols(module *mod, const load_info *info) {
  const elf32_shdr *ss = &info->sechdrs[info->symindex];
  auto *syms = (elf32_sym *)(uintptr_t)ss->sh_addr;
  u32 nsyms = ss->sh_size / sizeof(elf32_sym);
  int ret = 0;
  for (u32 i = 1; i < nsyms; i++) {
    elf32_sym *sym = &syms[i];
    const char *name = info->strtab + sym->st_name;
    switch (sym->st_shndx) {
      case SHN_COMMON:
        if (strncmp(name, "__gnu_lto", 9) == 0) break;
        printk(KERN_WARNING "%s: please compile with -fno-common\n", mod->name);
        ret = -ENOEXEC;
        break;
      case SHN_ABS:
        break;
      case SHN_UNDEF: {
        const kernel_symbol *ksym = resolve_symbol_wait(mod, name);
        if (ksym && !IS_ERR(ksym)) {
          sym->st_value = (u32)ksym->value;
          break;
        }
        if (!ksym && ELF32_ST_BIND(sym->st_info) == STB_WEAK) break;
        long err = ksym ? PTR_ERR(ksym) : 0;
        printk(KERN_WARNING "%s: Unknown symbol %s (err %li)\n", mod->name, name, err);
        ret = err ? (int)err : -ENOENT;
        break;
      }
      default:
        if (sym->st_shndx >= SHN_LORESERVE) break;
        sym->st_value += info->sechdrs[sym->st_shndx].sh_addr;
        break;
    }
  }
  return ret;
}

int apply_relocations(module *mod, const load_info *info) {
  for (unsigned i = 1; i < info->hdr->e_shnum; i++) {
    const elf32_shdr *s = &info->sechdrs[i];
    if (s->sh_type != SHT_REL && s->sh_type != SHT_RELA) continue;
    if (s->sh_info >= info->hdr->e_shnum || !(info->sechdrs[s->sh_info].sh_flags & SHF_ALLOC)) continue;
    if (s->sh_type == SHT_RELA) {
      printk(KERN_ERR "module %s: RELA relocation unsupported\n", mod->name);
      return -ENOEXEC;
    }
    int err = mips_module_relocate_rel(info->sechdrs, info->strtab, info->symindex, i, mod);
    if (err) return err;
  }
  return 0;
}

// A section the record keeps a pointer to must be loaded and hold whole
// entries.
int section_table(module *mod, const load_info *info, const char *name, u32 entsize, const void **start,
                  u32 *num) {
  *start = nullptr;
  *num = 0;
  unsigned i = find_any_sec(info, name);
  if (!i) return 0;
  const elf32_shdr *s = &info->sechdrs[i];
  if (!(s->sh_flags & SHF_ALLOC) || s->sh_size % entsize || (s->sh_size && s->sh_addr % 4)) {
    printk(KERN_ERR "%s: section %s is malformed\n", mod->name, name);
    return -ENOEXEC;
  }
  *start = (const void *)(uintptr_t)s->sh_addr;
  *num = s->sh_size / entsize;
  return 0;
}

int find_module_sections(module *mod, const load_info *info) {
  const void *p;
  u32 n;
  int err;
  if ((err = section_table(mod, info, "__param", sizeof(module_param), &p, &n))) return err;
  mod->kp = (const module_param *)p;
  mod->num_kp = n;
  if ((err = section_table(mod, info, "__ksymtab", sizeof(kernel_symbol), &p, &n))) return err;
  mod->syms = (const kernel_symbol *)p;
  mod->num_syms = n;
  if ((err = section_table(mod, info, "__ksymtab_gpl", sizeof(kernel_symbol), &p, &n))) return err;
  mod->gpl_syms = (const kernel_symbol *)p;
  mod->num_gpl_syms = n;
  if ((err = section_table(mod, info, "__ksymtab_gpl_future", sizeof(kernel_symbol), &p, &n))) return err;
  mod->gpl_future_syms = (const kernel_symbol *)p;
  mod->num_gpl_future_syms = n;
  if ((err = section_table(mod, info, "__ex_table", sizeof(extable_entry), &p, &n))) return err;
  mod->extable = (const extable_entry *)p;
  mod->num_exentries = n;
  mod->crcs = mod->gpl_crcs = mod->gpl_future_crcs = nullptr;
  (void)find_any_sec(info, "__verbose");  // debug descriptors: located, not used
  if (find_any_sec(info, "__obsparm")) printk(KERN_WARNING "%s: Ignoring obsolete parameters\n", mod->name);
  return 0;
}

bool within_block(const void *p, const void *block, u32 size) {
  return (uintptr_t)p >= (uintptr_t)block && (uintptr_t)p < (uintptr_t)block + size;
}

// The names of the module's exports must lie in its core block and be
// terminated there, and each table must be sorted for the binary search.
int check_export_table(module *mod, const kernel_symbol *t, u32 n) {
  for (u32 i = 0; i < n; i++) {
    const char *name = t[i].name;
    if (!within_block(name, mod->module_core, mod->core_size) ||
        !memchr(name, 0, (size_t)((uintptr_t)mod->module_core + mod->core_size - (uintptr_t)name))) {
      printk(KERN_ERR "%s: export %u has its name outside the module\n", mod->name, i);
      return -ENOEXEC;
    }
    if (i && strcmp(t[i - 1].name, name) >= 0) {
      printk(KERN_ERR "%s: exports not sorted by name at %s\n", mod->name, name);
      return -ENOEXEC;
    }
  }
  return 0;
}

int verify_export_symbols(module *mod) {
  const kernel_symbol *tables[3] = {mod->syms, mod->gpl_syms, mod->gpl_future_syms};
  u32 counts[3] = {mod->num_syms, mod->num_gpl_syms, mod->num_gpl_future_syms};
  for (int t = 0; t < 3; t++) {
    for (u32 i = 0; i < counts[t]; i++) {
      module *owner = nullptr;
      if (find_symbol(tables[t][i].name, &owner, nullptr, true, false)) {
        printk(KERN_ERR "%s: exports duplicate symbol %s (owned by %s)\n", mod->name, tables[t][i].name,
               module_name(owner));
        return -ENOEXEC;
      }
    }
  }
  return 0;
}

int unknown_module_param_cb(char *param, char *, const char *modname, void *arg) {
  auto *mod = (module *)arg;
  if (strcmp(param, "async_probe") == 0) {
    mod->async_probe = true;
    return 0;
  }
  if (strstr(param, "dyndbg")) {
    printk(KERN_WARNING "dyndbg param is supported only in CONFIG_DYNAMIC_DEBUG builds\n");
    return 0;
  }
  printk(KERN_WARNING "%s: unknown parameter '%s' ignored\n", modname, param);
  return 0;
}

// ---------------------------------------------------------------------------
// Freeing.

void free_module(module *mod) {
  mod_sysfs_teardown(mod);
  {
    mutex_guard g(&module_mutex);
    mod->state = MODULE_STATE_UNFORMED;
  }
  mips_module_unregister_dbe(mod);
  module_unload_free(mod);
  module_params_free(mod->kp, mod->num_kp);
  {
    mutex_guard g(&module_mutex);
    list_del_rcu(&mod->list);
  }
  synchronize_sched();
  mips_module_release_trampolines(mod);
  mips_module_memory_free(mod->module_init);
  kfree(mod->args);
  mips_module_memory_free(mod->module_core);
}

bool finished_loading(const char *name) {
  rcu_read_lock_sched();
  module *mod = find_module_all(name, strlen(name), true);
  bool done = !mod || mod->state == MODULE_STATE_LIVE || mod->state == MODULE_STATE_GOING;
  rcu_read_unlock_sched();
  return done;
}

// Puts the record in the list unformed, unless a module of its name is
// there: a coming one is waited for.
int add_unformed_module(module *mod) {
  mod->state = MODULE_STATE_UNFORMED;
  for (;;) {
    mutex_lock(&module_mutex);
    module *old = find_module_all(mod->name, strlen(mod->name), true);
    if (!old) break;
    if (old->state != MODULE_STATE_COMING && old->state != MODULE_STATE_UNFORMED) {
      mutex_unlock(&module_mutex);
      return -EEXIST;
    }
    mutex_unlock(&module_mutex);
    int err = wait_event_interruptible(module_wq, finished_loading(mod->name));
    if (err) return err;
  }
  unsigned long lo = (unsigned long)mod->module_core, hi = lo + mod->core_size;
  if (lo < module_addr_min) module_addr_min = lo;
  if (hi > module_addr_max) module_addr_max = hi;
  if (mod->module_init) {
    lo = (unsigned long)mod->module_init;
    hi = lo + mod->init_size;
    if (lo < module_addr_min) module_addr_min = lo;
    if (hi > module_addr_max) module_addr_max = hi;
  }
  list_add_rcu(&mod->list, &modules);
  mutex_unlock(&module_mutex);
  return 0;
}

int do_init_module(module *mod) {
  int ret = 0;
  current->task_flags &= ~PF_USED_ASYNC;
  if (mod->init) {
    ret = initcall_run_one(mod->init);
    if (ret > 0) {
      printk(KERN_WARNING
             "%s: '%s'->init suspiciously returned %d, it should follow 0/-E convention\n"
             "%s: loading module anyway...\n",
             "do_init_module", mod->name, ret, "do_init_module");
      dump_stack();
    }
  }
  if (ret < 0) {
    mod->state = MODULE_STATE_GOING;
    synchronize_sched();
    module_put(mod);
    blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
    free_module(mod);
    wake_up_all(&module_wq);
    return ret;
  }
  mod->state = MODULE_STATE_LIVE;
  blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_LIVE, mod);
  if ((current->task_flags & PF_USED_ASYNC) && !mod->async_probe) async_synchronize_full();

  void *init_block;
  {
    mutex_guard g(&module_mutex);
    module_put(mod);
    exception_table_trim_init(mod);
    init_block = mod->module_init;
    mod->module_init = nullptr;
    mod->init_size = mod->init_text_size = mod->init_ro_size = 0;
  }
  synchronize_sched();
  mips_module_memory_free(init_block);
  wake_up_all(&module_wq);
  return 0;
}

int load_module(load_info *info, const char *uargs, int flags) {
  int err = elf_header_check(info);
  if (err) return err;
  if ((err = rewrite_section_headers(info, flags))) return err;
  if ((err = setup_load_info(info))) return err;
  if ((err = check_symbols_and_relocations(info))) return err;

  auto *mod = (module *)(uintptr_t)info->sechdrs[info->modindex].sh_addr;
  if ((err = mips_module_reserve_trampolines(info->hdr, info->sechdrs, info->secstrings, mod))) return err;
  if ((err = layout_sections(mod, info)) || (err = move_module(mod, info))) {
    mips_module_release_trampolines(mod);
    return err;
  }
  mod = (module *)(uintptr_t)info->sechdrs[info->modindex].sh_addr;
  info->name = mod->name;
  mod->args = nullptr;
  mod->holders_dir = nullptr;
  mod->modinfo_attrs = nullptr;
  mod->version = mod->srcversion = nullptr;
  INIT_LIST_HEAD(&mod->source_list);
  INIT_LIST_HEAD(&mod->target_list);
  INIT_LIST_HEAD(&mod->arch.dbe_list);

  if ((err = add_unformed_module(mod))) goto free_blocks;
  __atomic_store_n(&mod->refcnt, 2, __ATOMIC_RELEASE);
  mutex_init(&mod->param_lock);

  if ((err = find_module_sections(mod, info))) goto unlink;
  setup_modinfo(mod, info);
  if ((err = simplify_symbols(mod, info))) goto free_modinfo;
  if ((err = apply_relocations(mod, info))) goto free_modinfo;
  if ((err = check_export_table(mod, mod->syms, mod->num_syms)) ||
      (err = check_export_table(mod, mod->gpl_syms, mod->num_gpl_syms)) ||
      (err = check_export_table(mod, mod->gpl_future_syms, mod->num_gpl_future_syms)))
    goto free_modinfo;

  exception_table_sort((extable_entry *)mod->extable, (extable_entry *)mod->extable + mod->num_exentries);
  if ((err = mips_module_register_dbe(info->hdr, info->sechdrs, info->secstrings, mod))) goto free_modinfo;
  flush_icache_range((unsigned long)mod->module_init, (unsigned long)mod->module_init + mod->init_size);
  flush_icache_range((unsigned long)mod->module_core, (unsigned long)mod->module_core + mod->core_size);

  mod->args = strndup_user(uargs, ~0u >> 1);
  if (IS_ERR(mod->args)) {
    err = (int)PTR_ERR(mod->args);
    mod->args = nullptr;
    goto unregister_dbe;
  }

  mutex_lock(&module_mutex);
  err = verify_export_symbols(mod);
  if (err) {
    mutex_unlock(&module_mutex);
    goto free_args;
  }
  mod->state = MODULE_STATE_COMING;
  mutex_unlock(&module_mutex);
  blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_COMING, mod);

  {
    char *after_dashes = param_parse_string(mod->name, mod->args, mod->kp, mod->num_kp, -32768, 32767, mod,
                                            unknown_module_param_cb);
    if (IS_ERR(after_dashes)) {
      err = (int)PTR_ERR(after_dashes);
      goto coming_cleanup;
    }
    if (after_dashes)
      printk(KERN_WARNING "%s: parameters '%s' after `--' ignored\n", mod->name, after_dashes);
  }
  if ((err = mod_sysfs_setup(mod))) goto coming_cleanup;

  vfree(info->hdr);
  info->hdr = nullptr;
  return do_init_module(mod);

coming_cleanup:
  mod->state = MODULE_STATE_GOING;
  blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
free_args:
  kfree(mod->args);
  mod->args = nullptr;
unregister_dbe:
  mips_module_unregister_dbe(mod);
free_modinfo:
  free_modinfo(mod);
  module_unload_free(mod);
unlink:
  {
    mutex_guard g(&module_mutex);
    list_del_rcu(&mod->list);
  }
  wake_up_all(&module_wq);
  synchronize_sched();
free_blocks: {
  void *core = mod->module_core, *init = mod->module_init;
  mips_module_release_trampolines(mod);
  mips_module_memory_free(init);
  mips_module_memory_free(core);  // the record itself goes with it
}
  return err;
}

int may_init_module() {
  if (!capable(CAP_SYS_MODULE) || READ_ONCE(modules_disabled)) return -EPERM;
  return 0;
}

constexpr gfp_t USER_IMAGE_GFP = gfp_kernel | gfp_highmem | gfp_nowarn;

int load_and_free(void *image, unsigned long len, const char *uargs, int flags) {
  load_info info = {};
  info.hdr = (elf32_hdr *)image;
  info.len = len;
  info.name = "module";
  int err = load_module(&info, uargs, flags);
  if (info.hdr) vfree(info.hdr);
  return err;
}

}  // namespace

extern "C" long sys_init_module(u32 umod, unsigned long len, const char *uargs) {
  int err = may_init_module();
  if (err) return err;
  if (len < ELF_HDR_SIZE) return -ENOEXEC;
  // The length is the caller's: one too large for memory is its error,
  // not the kernel's, and gets no allocation-failure report.
  void *image = __vmalloc(len, USER_IMAGE_GFP, vm_kernel_prot());
  if (!image) return -ENOMEM;
  for (unsigned long done = 0; done < len;) {
    unsigned long n = len - done < COPY_CHUNK ? len - done : COPY_CHUNK;
    if (copy_from_user((u8 *)image + done, umod + (u32)done, (u32)n)) {
      vfree(image);
      return -EFAULT;
    }
    done += n;
    _cond_resched();
  }
  return load_and_free(image, len, uargs, 0);
}

extern "C" long sys_finit_module(int fd, const char *uargs, int flags) {
  int err = may_init_module();
  if (err) return err;
  if (flags & ~FINIT_FLAGS) return -EINVAL;
  fd_handle h = __fdget((unsigned)fd);
  file *f = fd_handle_file(h);
  if (!f) return -ENOEXEC;
  inode_stat st;
  err = vfs_getattr(&f->f_path, &st);
  void *image = nullptr;
  unsigned long len = 0;
  if (!err && st.size > 0x7fffffff) err = -EFBIG;
  if (!err && st.size == 0) err = -EINVAL;
  if (!err) {
    image = __vmalloc((unsigned long)st.size, USER_IMAGE_GFP, vm_kernel_prot());
    if (!image) err = -ENOMEM;
  }
  while (!err && len < (unsigned long)st.size) {
    long n = kernel_read(f, len, (u8 *)image + len, (unsigned long)st.size - len);
    if (n < 0) err = (int)n;
    if (n <= 0) break;
    len += (unsigned long)n;
  }
  fd_handle_put(h);
  if (err) {
    vfree(image);
    return err;
  }
  return load_and_free(image, len, uargs, flags);
}

extern "C" long sys_delete_module(const char *name_user, unsigned int) {
  if (!capable(CAP_SYS_MODULE) || READ_ONCE(modules_disabled)) return -EPERM;
  char name[MODULE_NAME_LEN];
  long n = strncpy_from_user(name, (u32)(uintptr_t)name_user, MODULE_NAME_LEN - 1);
  if (n < 0) return -EFAULT;
  name[MODULE_NAME_LEN - 1] = 0;
  if (mutex_lock_interruptible(&module_mutex)) return -EINTR;
  module *mod = find_module(name);
  int err = 0;
  if (!mod) err = -ENOENT;
  else if (!list_empty(&mod->source_list)) err = -EAGAIN;
  else if (mod->state != MODULE_STATE_LIVE) err = -EBUSY;
  else if (mod->init && !mod->exit) err = -EBUSY;
  if (!err) {
    // Drop the base reference; anyone else's keeps the module.
    s32 left = __atomic_sub_fetch(&mod->refcnt, 1, __ATOMIC_ACQ_REL);
    if (left != 0) {
      s32 c = left;
      while (c != 0 &&
             !__atomic_compare_exchange_n(&mod->refcnt, &c, c + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      }
      if (c != 0) err = -EAGAIN;
    }
  }
  if (err) {
    mutex_unlock(&module_mutex);
    return err;
  }
  mod->state = MODULE_STATE_GOING;
  mutex_unlock(&module_mutex);
  if (mod->exit) mod->exit();
  blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
  async_synchronize_full();
  strscpy(last_unloaded_module, mod->name, sizeof last_unloaded_module);
  free_module(mod);
  wake_up_all(&module_wq);
  return 0;
}
