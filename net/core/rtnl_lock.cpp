// The routing-netlink lock.
#include <veska/mutex.h>
#include <veska/netdevice.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>

// Also the callback mutex of every routing socket, so dumps run under it.
DEFINE_MUTEX(rtnl_mutex);

void rtnl_lock() { mutex_lock(&rtnl_mutex); }

void rtnl_mutex_release() { mutex_unlock(&rtnl_mutex); }

// The final stage of unregistration releases the lock itself, before it
// waits for references, so a device's last holder can take it meanwhile.
void rtnl_unlock() { netdev_finish_unregister(); }

int rtnl_trylock() { return mutex_trylock(&rtnl_mutex); }

int rtnl_is_locked() { return mutex_is_locked(&rtnl_mutex); }

void rtnl_assert_failed(const char *place, int line) {
  pr_err("RTNL: assertion failed at %s (%d)\n", place, line);
  dump_stack();
}
