// What the module loader and the module registry share.
#pragma once
#include <veska/module.h>
#include <veska/notifier.h>

// The lowest and highest address module memory ever used: address lookups
// outside them need not walk the list.
extern unsigned long module_addr_min, module_addr_max;
extern char last_unloaded_module[MODULE_NAME_LEN + 1];
extern blocking_notifier_head module_notify_list;

// A use of one module by another: in the used module's source list and
// the using module's target list.
struct module_use {
  list_head source_list;
  list_head target_list;
  module *source, *target;
};

// Drops the references the module took on the modules it uses and frees
// its use records.
void module_unload_free(module *mod);
// The module's taint letters into buf (at least 5 bytes).
char *module_taint_letters(const module *mod, char *buf);
