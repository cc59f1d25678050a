// The IPv6 family's boot parameters and start-up. "ipv6.disable" set at
// boot keeps the family from registering at all: a reboot is needed to
// enable it.
#include <veska/init.h>
#include <veska/ipv6.h>
#include <veska/moduleparam.h>
#include <veska/netdevice.h>
#include <veska/printk.h>

int ipv6_disable;
MODULE_PARAM("ipv6.disable", ipv6_disable, int, 0444);

// Each step that fails undoes the earlier ones in reverse order and
// start-up returns its error.
int ipv6_stack_init() {
  if (ipv6_disable) {
    pr_info("IPv6: Loaded, but administratively disabled, reboot required to enable\n");
    return 0;
  }
  int err = ipv6_exthdr_handlers_init();
  if (err) return err;
  err = ipv6_frag_setup();
  if (err) goto out_exthdrs;
  dev_add_pack(&ipv6_packet_handler);
  return 0;
out_exthdrs:
  ipv6_exthdr_handlers_exit();
  return err;
}
device_initcall(ipv6_stack_init);
