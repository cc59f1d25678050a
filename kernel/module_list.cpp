// The set of loaded modules: lookups by name and by address, reference
// counts, symbol search over the kernel's and the modules' export tables,
// the use records between modules, /proc/modules and the "Modules linked
// in:" line of failure reports.
//
// The list is changed under module_mutex. Address lookups, __symbol_get
// and the reference operations walk it without the mutex, with preemption
// off; every removal is followed by a grace period before the record's
// memory goes.
#include <veska/bsearch.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/extable.h>
#include <veska/fs.h>
#include <veska/init.h>
#include <veska/module.h>
#include <veska/notifier.h>
#include <veska/printk.h>
#include <veska/proc_fs.h>
#include <veska/rcupdate.h>
#include <veska/sched.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/string.h>
#include "module_internal.h"

LIST_HEAD(modules);
DEFINE_MUTEX(module_mutex);
int modules_disabled;
unsigned long module_addr_min = ~0ul, module_addr_max;
char last_unloaded_module[MODULE_NAME_LEN + 1];
BLOCKING_NOTIFIER_HEAD(module_notify_list);

namespace {

bool within(unsigned long addr, const void *start, unsigned long size) {
  return addr >= (unsigned long)start && addr < (unsigned long)start + size;
}

bool within_module(unsigned long addr, const module *mod) {
  return within(addr, mod->module_init, mod->init_size) || within(addr, mod->module_core, mod->core_size);
}

// The tables are sorted by name when the image or module is made; a binary
// search written out, so each step is one string compare and no call
// through a comparison pointer.
const kernel_symbol *search_table(const kernel_symbol *start, const kernel_symbol *end, const char *name) {
  size_t lo = 0, hi = (size_t)(end - start);
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    int c = strcmp(name, start[mid].name);
    if (c == 0) return &start[mid];
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return nullptr;
}

const kernel_symbol *kernel_table_start() {
  const kernel_symbol *p = __start___ksymtab;
  __asm__("" : "+r"(p));
  return p;
}
const kernel_symbol *kernel_table_stop() {
  const kernel_symbol *p = __stop___ksymtab;
  __asm__("" : "+r"(p));
  return p;
}

}  // namespace

struct module *find_module_all(const char *name, size_t len, bool even_unformed) {
  module *mod;
  list_for_each_entry(mod, &modules, list) {
    if (!even_unformed && mod->state == MODULE_STATE_UNFORMED) continue;
    if (strlen(mod->name) == len && memcmp(mod->name, name, len) == 0) return mod;
  }
  return nullptr;
}

struct module *find_module(const char *name) { return find_module_all(name, strlen(name), false); }

struct module *__module_address(unsigned long addr) {
  if (addr < module_addr_min || addr > module_addr_max) return nullptr;
  module *mod;
  list_for_each_entry(mod, &modules, list) {
    if (!within_module(addr, mod)) continue;
    return mod->state == MODULE_STATE_UNFORMED ? nullptr : mod;
  }
  return nullptr;
}

bool is_module_address(unsigned long addr) {
  rcu_read_lock_sched();
  bool ret = __module_address(addr) != nullptr;
  rcu_read_unlock_sched();
  return ret;
}

struct module *__module_text_address(unsigned long addr) {
  module *mod = __module_address(addr);
  if (mod && !within(addr, mod->module_init, mod->init_text_size) &&
      !within(addr, mod->module_core, mod->core_text_size))
    mod = nullptr;
  return mod;
}

bool address_in_module_text(unsigned long addr) {
  rcu_read_lock_sched();
  bool ret = __module_text_address(addr) != nullptr;
  rcu_read_unlock_sched();
  return ret;
}

void __module_get(module *mod) {
  if (mod) __atomic_add_fetch(&mod->refcnt, 1, __ATOMIC_ACQ_REL);
}

bool try_module_get(module *mod) {
  if (!mod) return true;
  rcu_read_lock_sched();
  bool ok = false;
  if (READ_ONCE(mod->state) != MODULE_STATE_GOING) {
    s32 c = __atomic_load_n(&mod->refcnt, __ATOMIC_ACQUIRE);
    while (c != 0 && !__atomic_compare_exchange_n(&mod->refcnt, &c, c + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
    ok = c != 0;
  }
  rcu_read_unlock_sched();
  return ok;
}

void module_put(module *mod) {
  if (!mod) return;
  s32 c = __atomic_load_n(&mod->refcnt, __ATOMIC_ACQUIRE);
  while (c > 0 && !__atomic_compare_exchange_n(&mod->refcnt, &c, c - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
  WARN_ON(c <= 0);
}

int module_refcount(module *mod) { return __atomic_load_n(&mod->refcnt, __ATOMIC_ACQUIRE) - 1; }

void __module_put_and_exit(module *mod, long code) {
  module_put(mod);
  do_exit(code);
}

int ref_module(module *a, module *b) {
  if (!b) return 0;
  module_use *use;
  list_for_each_entry(use, &b->source_list, source_list)
    if (use->source == a) return 0;
  if (b->state == MODULE_STATE_COMING) return -EBUSY;
  if (!try_module_get(b)) return -ENOENT;
  use = (module_use *)kmalloc(sizeof(module_use), GFP_ATOMIC);
  if (!use) {
    printk(KERN_WARNING "%s: out of memory loading\n", a->name);
    module_put(b);
    return -ENOMEM;
  }
  use->source = a;
  use->target = b;
  list_add(&use->source_list, &b->source_list);
  list_add(&use->target_list, &a->target_list);
  return 0;
}

void module_unload_free(module *mod) {
  mutex_guard g(&module_mutex);
  module_use *use, *tmp;
  list_for_each_entry_safe(use, tmp, &mod->target_list, target_list) {
    module *used = use->target;
    module_put(used);
    list_del(&use->source_list);
    list_del(&use->target_list);
    kfree(use);
  }
}

bool each_symbol_section(bool (*fn)(const kernel_symbol *start, const kernel_symbol *end, module *owner, void *data),
                         void *data) {
  if (fn(kernel_table_start(), kernel_table_stop(), nullptr, data)) return true;
  module *mod;
  list_for_each_entry(mod, &modules, list) {
    if (mod->state == MODULE_STATE_UNFORMED) continue;
    if (fn(mod->syms, mod->syms + mod->num_syms, mod, data)) return true;
    if (fn(mod->gpl_syms, mod->gpl_syms + mod->num_gpl_syms, mod, data)) return true;
    if (fn(mod->gpl_future_syms, mod->gpl_future_syms + mod->num_gpl_future_syms, mod, data)) return true;
  }
  return false;
}

namespace {
struct find_symbol_arg {
  const char *name;
  module *owner;
  const kernel_symbol *sym;
};
bool find_symbol_in_section(const kernel_symbol *start, const kernel_symbol *end, module *owner, void *data) {
  auto *fsa = (find_symbol_arg *)data;
  const kernel_symbol *sym = search_table(start, end, fsa->name);
  if (!sym) return false;
  fsa->owner = owner;
  fsa->sym = sym;
  return true;
}
}  // namespace

const kernel_symbol *find_symbol(const char *name, module **owner, const u32 **crc, bool, bool) {
  find_symbol_arg fsa = {name, nullptr, nullptr};
  if (crc) *crc = nullptr;
  if (!each_symbol_section(find_symbol_in_section, &fsa)) return nullptr;
  if (owner) *owner = fsa.owner;
  return fsa.sym;
}

void *__symbol_get(const char *name) {
  module *owner = nullptr;
  rcu_read_lock_sched();
  const kernel_symbol *sym = find_symbol(name, &owner, nullptr, true, true);
  if (sym && ((owner && owner->state == MODULE_STATE_COMING) || !try_module_get(owner))) sym = nullptr;
  rcu_read_unlock_sched();
  return sym ? (void *)sym->value : nullptr;
}

void __symbol_put(const char *name) {
  module *owner = nullptr;
  rcu_read_lock_sched();
  const kernel_symbol *sym = find_symbol(name, &owner, nullptr, true, false);
  BUG_ON(!sym);
  module_put(owner);
  rcu_read_unlock_sched();
}

void symbol_put_addr(void *addr) {
  if (kernel_text_is_core((unsigned long)addr)) return;
  rcu_read_lock_sched();
  module *mod = __module_text_address((unsigned long)addr);
  BUG_ON(!mod);
  module_put(mod);
  rcu_read_unlock_sched();
}

int register_module_notifier(notifier_block *nb) { return blocking_notifier_chain_register(&module_notify_list, nb); }
int unregister_module_notifier(notifier_block *nb) {
  return blocking_notifier_chain_unregister(&module_notify_list, nb);
}

const extable_entry *search_module_extables(unsigned long addr) {
  rcu_read_lock_sched();
  module *mod = __module_address(addr);
  const extable_entry *e = nullptr;
  if (mod && mod->num_exentries)
    e = exception_table_search(mod->extable, mod->extable + mod->num_exentries - 1, addr);
  rcu_read_unlock_sched();
  return e;
}

char *module_taint_letters(const module *mod, char *buf) {
  int n = 0;
  if (mod->taints & (1u << TAINT_OOT_MODULE)) buf[n++] = 'O';
  if (mod->taints & (1u << TAINT_FORCED_MODULE)) buf[n++] = 'F';
  if (mod->taints & (1u << TAINT_CRAP)) buf[n++] = 'C';
  if (mod->taints & (1u << TAINT_UNSIGNED_MODULE)) buf[n++] = 'E';
  buf[n] = 0;
  return buf;
}

char *module_flags(module *mod, char *buf) {
  buf[0] = 0;
  if (!mod->taints && mod->state != MODULE_STATE_GOING && mod->state != MODULE_STATE_COMING) return buf;
  buf[0] = '(';
  module_taint_letters(mod, buf + 1);
  size_t n = strlen(buf);
  if (mod->state == MODULE_STATE_GOING) buf[n++] = '-';
  if (mod->state == MODULE_STATE_COMING) buf[n++] = '+';
  buf[n++] = ')';
  buf[n] = 0;
  return buf;
}

void print_loaded_modules() {
  printk(KERN_DEFAULT "Modules linked in:");
  rcu_read_lock_sched();
  module *mod;
  char flags[8];
  list_for_each_entry(mod, &modules, list) {
    if (mod->state == MODULE_STATE_UNFORMED) continue;
    printk(KERN_CONT " %s%s", mod->name, module_flags(mod, flags));
  }
  rcu_read_unlock_sched();
  if (last_unloaded_module[0]) printk(KERN_CONT " [last unloaded: %s]", last_unloaded_module);
  printk(KERN_CONT "\n");
}

namespace {

// /proc/modules: one line per formed module, newest first, under the
// mutex from start to stop.
void *m_start(seq_file *, loff_t *pos) {
  mutex_lock(&module_mutex);
  return seq_list_start(&modules, *pos);
}
void *m_next(seq_file *, void *v, loff_t *pos) { return seq_list_next(v, &modules, pos); }
void m_stop(seq_file *, void *) { mutex_unlock(&module_mutex); }

int m_show(seq_file *m, void *v) {
  module *mod = list_entry((list_head *)v, module, list);
  if (mod->state == MODULE_STATE_UNFORMED) return 0;
  seq_printf(m, "%s %u", mod->name, mod->init_size + mod->core_size);
  seq_printf(m, " %i ", module_refcount(mod));
  bool printed = false;
  module_use *use;
  list_for_each_entry(use, &mod->source_list, source_list) {
    printed = true;
    seq_printf(m, "%s,", use->source->name);
  }
  if (mod->init && !mod->exit) {
    printed = true;
    seq_puts(m, "[permanent],");
  }
  if (!printed) seq_puts(m, "-");
  seq_printf(m, " %s",
             mod->state == MODULE_STATE_GOING ? "Unloading" : mod->state == MODULE_STATE_COMING ? "Loading" : "Live");
  seq_printf(m, " 0x%pK", mod->module_core);
  if (mod->taints) {
    char buf[8];
    seq_printf(m, " %s", module_flags(mod, buf));
  }
  seq_puts(m, "\n");
  return 0;
}

constinit const seq_operations modules_op = {.start = m_start, .stop = m_stop, .next = m_next, .show = m_show};

int modules_open(inode *, file *f) { return seq_open(f, &modules_op); }

constinit const file_operations proc_modules_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = modules_open, .release = seq_release};

}  // namespace

int __init proc_modules_init() {
  proc_create("modules", 0444, nullptr, &proc_modules_operations);
  return 0;
}
device_initcall(proc_modules_init);
