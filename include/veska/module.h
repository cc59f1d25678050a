// The record of a loaded module. It is not allocated on its own: it is the
// contents of the module image's ".gnu.linkonce.this_module" section, copied
// into the module's core block with the other sections, so its layout is
// part of the module file format and every offset is fixed.
//
// The /sys/module directory object is kept as reserved bytes of its exact
// size (its type belongs to the parameter files), so the offsets after it
// hold.
#pragma once
#include <veska/list.h>
#include <veska/mutex.h>
#include <veska/types.h>

struct extable_entry;
struct module_param;

// One exported symbol: its address and its name; tables sorted by name.
struct kernel_symbol {
  unsigned long value;
  const char *name;
};

enum module_state : u32 {
  MODULE_STATE_LIVE = 0,
  MODULE_STATE_COMING = 1,
  MODULE_STATE_GOING = 2,
  MODULE_STATE_UNFORMED = 3,
};

constexpr unsigned MODULE_NAME_LEN = 60;

struct mips_hi16;
// The architecture's part of the record: the bus-error table and its place
// in the registry, the HI16 relocations waiting for their LO16, and the
// long-call trampoline areas with their next free offsets.
struct mod_arch_specific {
  mips_hi16 *r_mips_hi16_list;
  list_head dbe_list;
  const extable_entry *dbe_start, *dbe_end;
  void *phys_plt_tbl;
  u32 phys_plt_offset;
  void *virt_plt_tbl;
  u32 virt_plt_offset;
};
static_assert(sizeof(void *) != 4 || sizeof(mod_arch_specific) == 36);

struct module {
  module_state state;
  list_head list;  // in the module list
  char name[MODULE_NAME_LEN];
  // The /sys/module directory: its kernel object, back pointer, drivers
  // directory, parameter attributes and release completion.
  u8 mkobj[52];
  void *modinfo_attrs;
  const char *version;
  const char *srcversion;
  void *holders_dir;
  // "__ksymtab"
  const kernel_symbol *syms;
  const u32 *crcs;  // never read
  u32 num_syms;
  // Serialises sets and gets of this module's parameters.
  mutex param_lock;
  // "__param"
  const module_param *kp;
  u32 num_kp;
  // "__ksymtab_gpl"
  u32 num_gpl_syms;
  const kernel_symbol *gpl_syms;
  const u32 *gpl_crcs;
  bool async_probe;
  // "__ksymtab_gpl_future"
  const kernel_symbol *gpl_future_syms;
  const u32 *gpl_future_crcs;
  u32 num_gpl_future_syms;
  // "__ex_table"
  u32 num_exentries;
  const extable_entry *extable;
  int (*init)();
  u8 reserved_212[12];
  void *module_init;  // the init block, freed once init has run
  void *module_core;
  u32 init_size, core_size;
  u32 init_text_size, core_text_size;
  u32 init_ro_size, core_ro_size;
  // The architecture's part, supplied zeroed by the image.
  mod_arch_specific arch;
  u32 taints;
  char *args;
  list_head source_list;  // modules that use this one
  list_head target_list;  // modules this one uses
  void (*exit)();
  s32 refcnt;  // 1 is the base while the module is not being removed
};

#if !defined(VESKA_HOST)
static_assert(__builtin_offsetof(module, name) == 12);
static_assert(__builtin_offsetof(module, modinfo_attrs) == 124);
static_assert(__builtin_offsetof(module, version) == 128);
static_assert(__builtin_offsetof(module, holders_dir) == 136);
static_assert(__builtin_offsetof(module, syms) == 140);
static_assert(__builtin_offsetof(module, param_lock) == 152);
static_assert(__builtin_offsetof(module, kp) == 164);
static_assert(__builtin_offsetof(module, num_gpl_syms) == 172);
static_assert(__builtin_offsetof(module, async_probe) == 184);
static_assert(__builtin_offsetof(module, gpl_future_syms) == 188);
static_assert(__builtin_offsetof(module, num_exentries) == 200);
static_assert(__builtin_offsetof(module, init) == 208);
static_assert(__builtin_offsetof(module, module_init) == 224);
static_assert(__builtin_offsetof(module, init_size) == 232);
static_assert(__builtin_offsetof(module, arch) == 256);
static_assert(__builtin_offsetof(module, taints) == 292);
static_assert(__builtin_offsetof(module, args) == 296);
static_assert(__builtin_offsetof(module, source_list) == 300);
static_assert(__builtin_offsetof(module, target_list) == 308);
static_assert(__builtin_offsetof(module, exit) == 316);
static_assert(__builtin_offsetof(module, refcnt) == 320);
static_assert(sizeof(module) == 324);
#endif

// The "Modules linked in:" line of warning, oops and bad-page reports.
void print_loaded_modules();

// The module list and the lock that serialises its changes, symbol
// resolution and state changes.
extern list_head modules;
extern mutex module_mutex;

struct module *find_module(const char *name);
struct module *find_module_all(const char *name, size_t len, bool even_unformed);
struct module *__module_address(unsigned long addr);
struct module *__module_text_address(unsigned long addr);
bool address_in_module_text(unsigned long addr);
bool is_module_address(unsigned long addr);
void __module_get(module *mod);
bool try_module_get(module *mod);
void module_put(module *mod);
int module_refcount(module *mod);
// The load and unload system calls (module.cpp).
extern "C" long sys_init_module(u32 umod, unsigned long len, const char *uargs);
extern "C" long sys_delete_module(const char *name_user, unsigned int flags);
[[noreturn]] void __module_put_and_exit(module *mod, long code);
int ref_module(module *a, module *b);
bool each_symbol_section(bool (*fn)(const kernel_symbol *start, const kernel_symbol *end, module *owner, void *data),
                         void *data);
const kernel_symbol *find_symbol(const char *name, module **owner, const u32 **crc, bool gplok, bool warn);
void *__symbol_get(const char *name);
void __symbol_put(const char *name);
void symbol_put_addr(void *addr);
struct notifier_block;
int register_module_notifier(notifier_block *nb);
int unregister_module_notifier(notifier_block *nb);
// The flags of crash reports for a module: "(" taints, '-' going, '+'
// coming ")", or empty.
char *module_flags(module *mod, char *buf);
// The module whose exception table has an entry for `addr`.
const extable_entry *search_module_extables(unsigned long addr);

// The kernel's own export table, sorted by name when the image is built.
extern "C" const kernel_symbol __start___ksymtab[], __stop___ksymtab[];

// The name of the owner for messages: the module's, or "kernel".
static inline const char *module_name(const module *mod) { return mod ? mod->name : "kernel"; }


// Once set (kernel.modules_disabled), no module may be loaded or removed
// again until the next boot.
extern int modules_disabled;
