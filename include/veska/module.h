// The record of a loaded module. It is not allocated on its own: it is the
// contents of the module image's ".gnu.linkonce.this_module" section, copied
// into the module's core block with the other sections, so its layout is
// part of the module file format and every offset is fixed.
//
// Fields whose owners are not part of the image yet (the /sys/module
// directory object, the architecture's relocation state) are kept as
// reserved bytes of their exact size, so the offsets after them hold.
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
  u8 arch[36];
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

// The "Modules linked in:" line of warning, oops and bad-page reports. There
// is no module loader yet, so the set is always empty.
void print_loaded_modules();

// Once set (kernel.modules_disabled), no module may be loaded or removed
// again until the next boot.
extern int modules_disabled;
