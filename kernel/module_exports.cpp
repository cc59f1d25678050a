// The kernel functions and objects loadable modules may use. Each entry
// lands in the export table the build sorts by name.
#include <veska/crypto.h>
#include <veska/debugfs.h>
#include <veska/kstrtox.h>
#include <veska/libfs.h>
#include <veska/relay.h>
#include <veska/sprintf.h>
#include <veska/usb_phy.h>
#include <veska/delay.h>
#include <veska/export.h>
#include <veska/module.h>
#include <veska/moduleparam.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netfilter.h>
#include <veska/etherdevice.h>
#include <veska/jiffies.h>
#include <veska/timer.h>
#include <veska/platform_device.h>
#include <veska/power_supply.h>
#include <veska/rtnetlink.h>
#include <veska/skbuff.h>

// The string and memory routines compilers call on their own.
EXPORT_SYMBOL(memcpy);
EXPORT_SYMBOL(memmove);
EXPORT_SYMBOL(memset);
EXPORT_SYMBOL(memcmp);
EXPORT_SYMBOL(strcmp);
EXPORT_SYMBOL(strlen);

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

// Relay channels, and debugfs for their files.
EXPORT_SYMBOL(relay_open);
EXPORT_SYMBOL(relay_close);
EXPORT_SYMBOL(relay_flush);
EXPORT_SYMBOL(relay_reset);
EXPORT_SYMBOL(relay_switch_subbuf);
EXPORT_SYMBOL(relay_subbufs_consumed);
EXPORT_SYMBOL(relay_buf_full);
EXPORT_SYMBOL(relay_file_operations);
EXPORT_SYMBOL(debugfs_create_dir);
EXPORT_SYMBOL(debugfs_create_file);
EXPORT_SYMBOL(debugfs_remove);
EXPORT_SYMBOL(debugfs_remove_recursive);
EXPORT_SYMBOL(simple_write_to_buffer);
EXPORT_SYMBOL(kstrtouint);
EXPORT_SYMBOL(snprintf);

// Parameter types.
EXPORT_SYMBOL(param_ops_int);
EXPORT_SYMBOL(param_ops_charp);
EXPORT_SYMBOL(param_ops_bool);
EXPORT_SYMBOL(param_ops_uint);

// Network device drivers: making, registering and removing devices.
EXPORT_SYMBOL(alloc_netdev_mqs);
EXPORT_SYMBOL(free_netdev);
EXPORT_SYMBOL(register_netdevice);
EXPORT_SYMBOL(unregister_netdevice_queue);
EXPORT_SYMBOL(__dev_get_by_name);
EXPORT_SYMBOL(init_net);
EXPORT_SYMBOL(rtnl_lock);
EXPORT_SYMBOL(rtnl_unlock);
EXPORT_SYMBOL(kfree_skb);
EXPORT_SYMBOL(ether_setup);

// Netfilter: filtering modules register their hooks.
EXPORT_SYMBOL(nf_register_net_hook);
EXPORT_SYMBOL(nf_unregister_net_hook);
EXPORT_SYMBOL(nf_register_net_hooks);
EXPORT_SYMBOL(nf_unregister_net_hooks);

// Timers.
EXPORT_SYMBOL(init_timer_key);
EXPORT_SYMBOL(mod_timer);
EXPORT_SYMBOL(del_timer);
EXPORT_SYMBOL(jiffies);

// Platform devices and drivers.
EXPORT_SYMBOL(platform_device_alloc);
EXPORT_SYMBOL(platform_device_add);
EXPORT_SYMBOL(platform_device_put);
EXPORT_SYMBOL(platform_device_unregister);
EXPORT_SYMBOL(__platform_driver_register);
EXPORT_SYMBOL(platform_driver_unregister);

// The power-supply class and the USB PHY registry.
EXPORT_SYMBOL(power_supply_register);
EXPORT_SYMBOL(power_supply_unregister);
EXPORT_SYMBOL(usb_add_phy);
EXPORT_SYMBOL(usb_remove_phy);
EXPORT_SYMBOL(usb_get_phy);
EXPORT_SYMBOL(usb_put_phy);
