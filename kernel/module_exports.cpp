// The kernel functions and objects loadable modules may use. Each entry
// lands in the export table the build sorts by name.
#include <veska/crypto.h>
#include <veska/delay.h>
#include <veska/export.h>
#include <veska/module.h>
#include <veska/moduleparam.h>
#include <veska/panic.h>
#include <veska/printk.h>

// Logging and failure reports.
EXPORT_SYMBOL(printk);
EXPORT_SYMBOL(dump_stack);
EXPORT_SYMBOL(warn_slowpath_null);
EXPORT_SYMBOL(warn_slowpath_fmt);

// Sleeping.
EXPORT_SYMBOL(msleep);

// The module registry.
EXPORT_SYMBOL(try_module_get);
EXPORT_SYMBOL(module_put);
EXPORT_SYMBOL(__module_get);
EXPORT_SYMBOL(module_refcount);
EXPORT_SYMBOL(__module_put_and_exit);
EXPORT_SYMBOL(__module_address);
EXPORT_SYMBOL(__module_text_address);
EXPORT_SYMBOL(find_module);
EXPORT_SYMBOL(find_symbol);
EXPORT_SYMBOL(each_symbol_section);
EXPORT_SYMBOL(ref_module);
EXPORT_SYMBOL(__symbol_get);
EXPORT_SYMBOL(__symbol_put);
EXPORT_SYMBOL(symbol_put_addr);
EXPORT_SYMBOL(register_module_notifier);
EXPORT_SYMBOL(unregister_module_notifier);

// Crypto algorithms.
EXPORT_SYMBOL(crypto_register_alg);
EXPORT_SYMBOL(crypto_unregister_alg);

// Parameter types.
EXPORT_SYMBOL(param_ops_int);
EXPORT_SYMBOL(param_ops_charp);
EXPORT_SYMBOL(param_ops_bool);
EXPORT_SYMBOL(param_ops_uint);
