// The test modules' own view of the kernel: the module record of
// ".gnu.linkonce.this_module" laid out at the offsets the loader reads, the
// sections a module carries (".modinfo" strings, "__param" records,
// "__ksymtab" exports, fix-up tables), and declarations of the kernel
// functions the modules call, with the kernel's own signatures so the
// symbol names agree.
//
// A module that includes the kernel's own headers for the types it needs
// defines VMOD_KERNEL_HEADERS first and gets only the record and the
// section macros from here.
#pragma once

#ifndef VMOD_KERNEL_HEADERS
typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef int s32;
#endif

struct module;  // the kernel's name for the record

struct vmod_list {
  vmod_list *next, *prev;
};

struct vmod_symbol {
  unsigned long value;
  const char *name;
};

// The record. Everything but the name, init and exit is the kernel's and
// starts zeroed.
struct vmod_record {
  u32 state;
  vmod_list list;
  char name[60];
  u8 mkobj[52];
  void *modinfo_attrs;
  const char *version;
  const char *srcversion;
  void *holders_dir;
  const vmod_symbol *syms;
  const u32 *crcs;
  u32 num_syms;
  u8 param_lock[12];
  const void *kp;
  u32 num_kp;
  u32 num_gpl_syms;
  const vmod_symbol *gpl_syms;
  const u32 *gpl_crcs;
  bool async_probe;
  const vmod_symbol *gpl_future_syms;
  const u32 *gpl_future_crcs;
  u32 num_gpl_future_syms;
  u32 num_exentries;
  const void *extable;
  int (*init)();
  u8 reserved_212[12];
  void *module_init, *module_core;
  u32 init_size, core_size, init_text_size, core_text_size, init_ro_size, core_ro_size;
  u8 arch[36];
  u32 taints;
  char *args;
  vmod_list source_list;
  vmod_list target_list;
  void (*exit)();
  s32 refcnt;
};
static_assert(__builtin_offsetof(vmod_record, state) == 0);
static_assert(__builtin_offsetof(vmod_record, list) == 4);
static_assert(__builtin_offsetof(vmod_record, name) == 12);
static_assert(__builtin_offsetof(vmod_record, mkobj) == 72);
static_assert(__builtin_offsetof(vmod_record, modinfo_attrs) == 124);
static_assert(__builtin_offsetof(vmod_record, version) == 128);
static_assert(__builtin_offsetof(vmod_record, srcversion) == 132);
static_assert(__builtin_offsetof(vmod_record, holders_dir) == 136);
static_assert(__builtin_offsetof(vmod_record, syms) == 140);
static_assert(__builtin_offsetof(vmod_record, param_lock) == 152);
static_assert(__builtin_offsetof(vmod_record, kp) == 164);
static_assert(__builtin_offsetof(vmod_record, num_kp) == 168);
static_assert(__builtin_offsetof(vmod_record, num_gpl_syms) == 172);
static_assert(__builtin_offsetof(vmod_record, async_probe) == 184);
static_assert(__builtin_offsetof(vmod_record, gpl_future_syms) == 188);
static_assert(__builtin_offsetof(vmod_record, num_exentries) == 200);
static_assert(__builtin_offsetof(vmod_record, extable) == 204);
static_assert(__builtin_offsetof(vmod_record, init) == 208);
static_assert(__builtin_offsetof(vmod_record, module_init) == 224);
static_assert(__builtin_offsetof(vmod_record, module_core) == 228);
static_assert(__builtin_offsetof(vmod_record, init_size) == 232);
static_assert(__builtin_offsetof(vmod_record, core_ro_size) == 252);
static_assert(__builtin_offsetof(vmod_record, arch) == 256);
static_assert(__builtin_offsetof(vmod_record, taints) == 292);
static_assert(__builtin_offsetof(vmod_record, args) == 296);
static_assert(__builtin_offsetof(vmod_record, source_list) == 300);
static_assert(__builtin_offsetof(vmod_record, target_list) == 308);
static_assert(__builtin_offsetof(vmod_record, exit) == 316);
static_assert(__builtin_offsetof(vmod_record, refcnt) == 320);
static_assert(sizeof(vmod_record) == 324);

extern "C" __attribute__((section(".gnu.linkonce.this_module"))) vmod_record __this_module;
#define THIS_MODULE ((module *)&__this_module)

// The record, with its name and entry points.
#define MODULE_RECORD(modname, initfn, exitfn)                                                       \
  extern "C" __attribute__((section(".gnu.linkonce.this_module"), used, aligned(4))) vmod_record \
      __this_module = {.name = modname, .init = initfn, .exit = exitfn}

#define __VMOD_JOIN2(a, b) a##b
#define __VMOD_JOIN(a, b) __VMOD_JOIN2(a, b)
// A "key=value" string of ".modinfo".
#define MODULE_INFO(key, value)                                                                         \
  __attribute__((section(".modinfo"), used, aligned(1))) static const char __VMOD_JOIN(__modinfo_, \
                                                                                     __COUNTER__)[] = \
      key "=" value

// Code and data of the init block.
#ifndef __init
#define __init __attribute__((section(".init.text"), __noinline__))
#define __initdata __attribute__((section(".init.data")))
#endif

// An exported symbol: an 8-byte "__ksymtab" entry (address, name) under
// the symbol's linker name. Tables must be sorted by name, so a module
// exports in name order.
#define EXPORT(sym)                                                                  \
  [[gnu::used]] static void __VMOD_JOIN(__ksym_emit_, __COUNTER__)() {               \
    __asm__(".pushsection .rodata.kstrtab,\"aMS\",@progbits,1\n"                     \
            "__kstrtab_%=: .asciz \"%0\"\n"                                         \
            ".popsection\n"                                                          \
            ".pushsection __ksymtab,\"a\"\n"                                          \
            ".balign 4\n"                                                            \
            ".long %0\n"                                                             \
            ".long __kstrtab_%=\n"                                                   \
            ".popsection\n" ::"i"(&(sym)));                                          \
  }

// The parameter records the loader applies and shows.
struct vmod_param_ops {
  u32 flags;
  int (*set)(char *value, const void *kp);
  int (*get)(char *buffer, const void *kp);
  void (*free)(void *arg);
};
struct vmod_param {
  const char *name;
  module *mod;
  const vmod_param_ops *ops;
  u16 perm;
  signed char level;
  u8 flags;
  void *arg;
};
static_assert(sizeof(vmod_param) == 20);
static_assert(__builtin_offsetof(vmod_param, ops) == 8);
static_assert(__builtin_offsetof(vmod_param, perm) == 12);
static_assert(__builtin_offsetof(vmod_param, level) == 14);
static_assert(__builtin_offsetof(vmod_param, arg) == 16);

struct module_param;
struct param_ops;
extern const param_ops param_ops_int;
extern const param_ops param_ops_charp;
#define MODULE_PARAM(pname, var, ops, perm_)                                                         \
  __attribute__((section("__param"), used, aligned(4))) static const vmod_param __param_##var = { \
      pname, THIS_MODULE, (const vmod_param_ops *)&ops, perm_, -1, 0, (void *)&var}

#ifndef VMOD_KERNEL_HEADERS
// The kernel functions the modules call.
int printk(const char *fmt, ...);
bool try_module_get(module *mod);
void module_put(module *mod);
void *__symbol_get(const char *name);
void __symbol_put(const char *name);
struct notifier_block {
  int (*notifier_call)(notifier_block *nb, unsigned long action, void *data);
  notifier_block *next;
  int priority;
};
int register_module_notifier(notifier_block *nb);
int unregister_module_notifier(notifier_block *nb);
void dump_stack();
void warn_slowpath_null(const char *file, int line);
void msleep(unsigned int msecs);
int module_refcount(module *mod);
struct module *__module_address(unsigned long addr);

#define KERN_ERR "\0013"
#define KERN_WARNING "\0014"
#define KERN_INFO "\0016"
#endif
