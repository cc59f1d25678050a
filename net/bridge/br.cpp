// Start-up of the bridging code: the STP access point, the forwarding
// table cache, the device notifier, the netlink link type and the old
// ioctl entry.
#include <veska/switchdev.h>
#include <veska/atomic64.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/net.h>
#include <veska/printk.h>
#include "br_private.h"

namespace {

// Brings the bridging code up once at boot, registering its parts one after another. Each error
// label undoes the step before the one that failed and falls through to the earlier ones, so the
// labels must mirror the order of registration. If the switchdev notifier fails, for example,
// err_out3 drops the device notifier, then the namespace operations, the cache and the STP entry.
pernet_ops br_net_ops = {.exit = br_net_exit};

void br_nf_core_init() { atomic64_set(&br_fake_dst_ops.pcpuc_entries, 0); }

int br_init() {
  int err = stp_proto_register(&br_stp_proto);
  if (err < 0) {
    pr_err("bridge: can't register sap for STP\n");
    return err;
  }
  err = br_fdb_init();
  if (err) goto err_out;
  err = register_pernet_subsys(&br_net_ops);
  if (err) goto err_out1;
  br_nf_core_init();
  err = register_netdevice_notifier(&br_netdev_notifier);
  if (err) goto err_out2;
  err = register_switchdev_notifier(&br_switchdev_notifier);
  if (err) goto err_out3;
  err = br_netlink_init();
  if (err) goto err_out4;
  // Set last, after every step that can fail, so no error path has to take the ioctl handler back.
  brioctl_set(br_ioctl_global);
  pr_info(
      "bridge: automatic filtering via arp/ip/ip6tables has been deprecated. Update your scripts to load "
      "br_netfilter if you need this.\n");
  return 0;
err_out4:
  unregister_switchdev_notifier(&br_switchdev_notifier);
err_out3:
  unregister_netdevice_notifier(&br_netdev_notifier);
err_out2:
  unregister_pernet_subsys(&br_net_ops);
err_out1:
  kmem_cache_destroy(br_fdb_cache);
  br_fdb_cache = nullptr;
err_out:
  stp_proto_unregister(&br_stp_proto);
  return err;
}

}  // namespace

device_initcall(br_init);
