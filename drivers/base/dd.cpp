// Driver binding and deferred probing. A probe that returns -EPROBE_DEFER
// puts the device on the pending list; every later successful bind moves
// the pending devices to the active list and queues the one retry item on
// "deferwq", which offers them to the drivers again, one at a time.
//
// Drivers that prefer asynchronous probing are probed from asynchronous
// function calls: a new device is first offered, in the walk that adds it,
// only to the drivers that do not.
#include "base.h"
#include <veska/async.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/irqflags.h>
#include <veska/wait.h>
#include <veska/workqueue.h>

namespace {

// Guards both lists and the move between them; dropped around each retry,
// which may add devices to them.
constinit DEFINE_MUTEX(deferred_probe_mutex);
// Pending devices wait for some other bind; active ones are due for a retry. Both lists use the
// same link in device_private, so a device is on one of them at most, and an empty link means it
// is on neither.
constinit list_head deferred_probe_pending_list = LIST_HEAD_INIT(deferred_probe_pending_list);
constinit list_head deferred_probe_active_list = LIST_HEAD_INIT(deferred_probe_active_list);
workqueue *deferred_wq;
// False until deferred_probe_initcall has made the queue. Until then a trigger does nothing and
// deferred devices collect on the pending list.
bool driver_deferred_probe_enable;
// Changed with interrupts masked: the processor is single.
int deferred_trigger_count;
// The number of probes now inside really_probe, read by driver_probe_busy and
// wait_for_device_probe.
int probe_count;
constinit DECLARE_WAIT_QUEUE_HEAD(probe_waitqueue);

int atomic_read_int(const int *v) { return __atomic_load_n(v, __ATOMIC_RELAXED); }
void atomic_add_int(int *v, int d) {
  irq_save_guard g;
  *v += d;
}

// Takes one device per turn and looks at the list afresh each time, because a bind during the
// unlocked probe may splice more devices in.
void deferred_probe_work_func(work_item *) {
  mutex_lock(&deferred_probe_mutex);
  while (!list_empty(&deferred_probe_active_list)) {
    device_private *priv = list_first_entry(&deferred_probe_active_list, device_private, deferred_probe);
    // Taken while the lock is still held, so the device cannot go away between the unlock and the
    // probe.
    device *dev = get_device(priv->device);
    // Unlinked before the probe so that a new deferral can put it on the pending list;
    // driver_deferred_probe_add skips a device that is still linked.
    list_del_init(&priv->deferred_probe);
    mutex_unlock(&deferred_probe_mutex);
    bus_probe_device(dev);
    mutex_lock(&deferred_probe_mutex);
    put_device(dev);
  }
  mutex_unlock(&deferred_probe_mutex);
}

constinit work_item deferred_probe_work = __WORK_INITIALIZER(deferred_probe_work, deferred_probe_work_func);

// Links the device into the driver's directory and the driver into the device's. dev->driver must
// already be set. On failure neither link is left.
int driver_sysfs_add(device *dev) {
  if (dev->bus) blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_BIND_DRIVER, dev);
  int ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
  if (ret) return ret;
  ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
  if (ret) sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
  return ret;
}

namespace {
// Reads dev->driver, so it has to run before that field is cleared.
void driver_sysfs_remove(device *dev) {
  device_driver *drv = dev->driver;
  if (!drv) return;
  sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
  sysfs_remove_link(&dev->kobj, "driver");
}
}  // namespace

// Completes a binding and lets waiting devices try again, since this one may be what they lacked.
void driver_bound(device *dev) {
  if (klist_node_attached(&dev->p->knode_driver)) {
    printk(KERN_WARNING "%s: device %s already bound\n", "driver_bound", kobject_name(&dev->kobj));
    return;
  }
  klist_add_tail(&dev->p->knode_driver, &dev->driver->p->klist_devices);
  // Comes before the trigger, which would otherwise queue this bound device for a retry as well.
  driver_deferred_probe_del(dev);
  driver_deferred_probe_trigger();
  if (dev->bus) blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_BOUND_DRIVER, dev);
}

// Tries one driver on one device and returns 1 if it bound, 0 if not. The callers here hold the
// device's lock.
int really_probe(device *dev, device_driver *drv) {
  int ret = 0;
  // Kept to notice a bind that happens during the probe. If the count is 5 here and 6 at the
  // deferral, that trigger ran before this device was pending and missed it, so another is needed.
  int local_trigger_count = atomic_read_int(&deferred_trigger_count);
  atomic_add_int(&probe_count, 1);
  WARN_ON(!list_empty(&dev->devres_head));
  // Set before the probe because driver_sysfs_add follows it; the failure path clears it again.
  dev->driver = drv;
  if (driver_sysfs_add(dev)) {
    printk(KERN_ERR "%s: driver_sysfs_add(%s) failed\n", "really_probe", dev_name(dev));
    goto probe_failed;
  }
  if (dev->pm_domain && dev->pm_domain->activate) {
    ret = dev->pm_domain->activate(dev);
    if (ret) goto probe_failed;
  }
  // Devices bound later are shut down first.
  devices_kset_move_last(dev);
  // A bus probe takes the place of the driver's. With neither present ret stays 0 and the device
  // counts as bound.
  if (dev->bus->probe) ret = dev->bus->probe(dev);
  else if (drv->probe) ret = drv->probe(dev);
  if (ret) goto probe_failed;
  if (dev->pm_domain && dev->pm_domain->sync) dev->pm_domain->sync(dev);
  driver_bound(dev);
  ret = 1;
  goto done;
probe_failed:
  // Managed resources go first, while the driver pointer and driver data are still there for their
  // release functions.
  devres_release_all(dev);
  driver_sysfs_remove(dev);
  dev->driver = nullptr;
  dev_set_drvdata(dev, nullptr);
  if (dev->pm_domain && dev->pm_domain->dismiss) dev->pm_domain->dismiss(dev);
  switch (ret) {
    case -EPROBE_DEFER:
      driver_deferred_probe_add(dev);
      // A bind during this probe may have met what it waited for.
      if (local_trigger_count != atomic_read_int(&deferred_trigger_count)) driver_deferred_probe_trigger();
      break;
    // The driver declines the device, which is an ordinary outcome, so nothing is logged.
    case -ENODEV:
    case -ENXIO:
      break;
    default:
      printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
  }
  // Zero instead of the error lets a walk over the drivers go on to the next one.
  ret = 0;
done:
  atomic_add_int(&probe_count, -1);
  // Must follow the decrement; a waiter woken earlier would see the old count and sleep on.
  wake_up_all(&probe_waitqueue);
  return ret;
}

// State of one walk over the drivers. With check_async false each matching driver may be tried;
// with it true, only those whose preference equals want_async. have_async carries back that a
// matching driver prefers asynchronous probing.
struct device_attach_data {
  device *dev;
  bool check_async;
  bool want_async;
  bool have_async;
};

int __device_attach_driver(device_driver *drv, void *_data) {
  device_attach_data *data = (device_attach_data *)_data;
  device *dev = data->dev;
  // Non-zero ends the walk, as the device already has a driver.
  if (dev->driver) return -EBUSY;
  if (!driver_match_device(drv, dev)) return 0;
  bool async_allowed = driver_allows_async_probing(drv);
  // Noted before the filter, because the synchronous walk skips just these drivers and
  // __device_attach must learn that a second walk is needed.
  if (async_allowed) data->have_async = true;
  if (data->check_async && async_allowed != data->want_async) return 0;
  return driver_probe_device(drv, dev);
}

void __device_attach_async_helper(void *_dev, async_cookie_t) {
  device *dev = (device *)_dev;
  device_lock(dev);
  device_attach_data data = {.dev = dev, .check_async = true, .want_async = true, .have_async = false};
  (void)bus_for_each_drv(dev->bus, nullptr, &data, __device_attach_driver);
  device_unlock(dev);
  // Comes after the unlock, since dropping the last reference may free the device together with
  // its lock.
  put_device(dev);
}

// Returns 1 for a device already on a driver's list. A driver set beforehand is bound without a
// probe; with none set, the bus's drivers are walked.
int __device_attach(device *dev, bool allow_async) {
  int ret = 0;
  device_lock(dev);
  if (dev->driver) {
    if (klist_node_attached(&dev->p->knode_driver)) {
      ret = 1;
    } else {
      ret = device_bind_driver(dev);
      if (ret == 0) ret = 1;
      else {
        // Forgets the preset driver, so a later attach walks the drivers instead.
        dev->driver = nullptr;
        ret = 0;
      }
    }
  } else {
    device_attach_data data = {.dev = dev, .check_async = allow_async, .want_async = false, .have_async = false};
    ret = bus_for_each_drv(dev->bus, nullptr, &data, __device_attach_driver);
    if (!ret && allow_async && data.have_async) {
      // The drivers that prefer it get the device from an asynchronous
      // call, which holds a reference until it has run.
      get_device(dev);
      async_schedule(__device_attach_async_helper, dev);
    }
  }
  device_unlock(dev);
  return ret;
}

// Returns 0 whatever the probe gave, so the walk reaches the remaining devices of the bus.
int __driver_attach(device *dev, void *data) {
  device_driver *drv = (device_driver *)data;
  if (!driver_match_device(drv, dev)) return 0;
  // Parent before child, the same order as in driver_detach. Mixed orders could leave two threads
  // waiting for each other.
  if (dev->parent) device_lock(dev->parent);
  device_lock(dev);
  // Tested under the lock, as another thread may have bound the device since the match.
  if (!dev->driver) driver_probe_device(drv, dev);
  device_unlock(dev);
  if (dev->parent) device_unlock(dev->parent);
  return 0;
}

int deferred_probe_initcall() {
  deferred_wq = alloc_ordered_workqueue("deferwq", WQF_MEM_RECLAIM);
  if (!deferred_wq) {
    printk(KERN_WARNING "deferred_probe_initcall: Failed to create workqueue\n");
    return -ENOMEM;
  }
  // Set once the queue exists and before the trigger, which does nothing without it. That trigger
  // picks up the devices deferred so far during start-up.
  driver_deferred_probe_enable = true;
  driver_deferred_probe_trigger();
  // Everything that can bind is bound before start-up goes on.
  flush_workqueue(deferred_wq);
  return 0;
}
late_initcall(deferred_probe_initcall);

}  // namespace

bool driver_allows_async_probing(device_driver *drv) {
  switch (drv->probe_type_) {
    case PROBE_PREFER_ASYNCHRONOUS: return true;
    case PROBE_FORCE_SYNCHRONOUS: return false;
    default: return false;  // no module asks for it: modules are not loaded
  }
}

void driver_deferred_probe_add(device *dev) {
  mutex_guard g(&deferred_probe_mutex);
  // A device already on either list keeps its place.
  if (list_empty(&dev->p->deferred_probe)) list_add_tail(&dev->p->deferred_probe, &deferred_probe_pending_list);
}

void driver_deferred_probe_del(device *dev) {
  if (!dev->p) return;
  mutex_guard g(&deferred_probe_mutex);
  if (!list_empty(&dev->p->deferred_probe)) list_del_init(&dev->p->deferred_probe);
}

bool driver_deferred_probe_pending(device *dev) {
  mutex_guard g(&deferred_probe_mutex);
  return dev->p && !list_empty(&dev->p->deferred_probe);
}

void driver_deferred_probe_trigger() {
  if (!driver_deferred_probe_enable) return;
  {
    mutex_guard g(&deferred_probe_mutex);
    // Counted even when nothing is pending: a probe still running may be about to defer, and
    // really_probe compares this number.
    atomic_add_int(&deferred_trigger_count, 1);
    list_splice_tail_init(&deferred_probe_pending_list, &deferred_probe_active_list);
  }
  // Queuing an item that is already waiting adds nothing, and one run empties the whole active
  // list.
  queue_work(deferred_wq, &deferred_probe_work);
}

// Binds to the driver already stored in dev->driver, without calling a probe function.
int device_bind_driver(device *dev) {
  int ret = driver_sysfs_add(dev);
  if (!ret) driver_bound(dev);
  else if (dev->bus)
    blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_UNBOUND_DRIVER, dev);
  return ret;
}

int driver_probe_device(device_driver *drv, device *dev) {
  // A negative result also stops a walk over the drivers, since none of them could bind an
  // unregistered device.
  if (!device_is_registered(dev)) return -ENODEV;
  return really_probe(dev, drv);
}

int driver_probe_busy() { return atomic_read_int(&probe_count) ? -EBUSY : 0; }

// Waits for running probes first, then for scheduled asynchronous calls, which may not have
// started and so are not yet in probe_count.
void wait_for_device_probe() {
  wait_event(probe_waitqueue, atomic_read_int(&probe_count) == 0);
  async_synchronize_full();
}

// Tries the drivers in the calling thread whatever they prefer, and reports whether one bound.
int device_attach(device *dev) { return __device_attach(dev, false); }
void device_initial_probe(device *dev) { __device_attach(dev, true); }

int driver_attach(device_driver *drv) { return bus_for_each_dev(drv->bus, nullptr, drv, __driver_attach); }

// Takes a binding apart; a device without a driver is left alone. The callers here hold the
// device's lock.
void __device_release_driver(device *dev, device *parent) {
  (void)parent;
  device_driver *drv = dev->driver;
  if (!drv) return;
  // A probe of this driver may still be running from an asynchronous call.
  if (driver_allows_async_probing(drv)) async_synchronize_full();
  driver_sysfs_remove(dev);
  if (dev->bus) blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_UNBIND_DRIVER, dev);
  if (dev->bus && dev->bus->remove) dev->bus->remove(dev);
  else if (drv->remove) drv->remove(dev);
  // Runs after the remove callback, which may still use managed memory.
  devres_release_all(dev);
  dev->driver = nullptr;
  dev_set_drvdata(dev, nullptr);
  if (dev->pm_domain && dev->pm_domain->dismiss) dev->pm_domain->dismiss(dev);
  // Leaving this list is what lets the loop in driver_detach come to an end.
  if (klist_node_attached(&dev->p->knode_driver)) klist_remove(&dev->p->knode_driver);
  if (dev->bus) blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_UNBOUND_DRIVER, dev);
}

void device_release_driver(device *dev) {
  device_lock(dev);
  __device_release_driver(dev, nullptr);
  device_unlock(dev);
}

// Unbinds the driver's devices, last bound first. The list is read again from its end each turn,
// because it is unlocked while a device is released.
void driver_detach(device_driver *drv) {
  for (;;) {
    device *dev;
    {
      spin_lock_irqsave_guard g(&drv->p->klist_devices.k_lock);
      if (list_empty(&drv->p->klist_devices.k_list)) return;
      device_private *priv = to_device_private_driver(
          container_of(drv->p->klist_devices.k_list.prev, klist_node, n_node));
      dev = priv->device;
      // The reference is taken under the spinlock; the device locks may sleep and have to wait
      // until it is dropped.
      get_device(dev);
    }
    if (dev->parent) device_lock(dev->parent);
    device_lock(dev);
    // The device may have been unbound in between. It is then skipped, and the loop looks at the
    // list again.
    if (dev->driver == drv) __device_release_driver(dev, nullptr);
    device_unlock(dev);
    if (dev->parent) device_unlock(dev->parent);
    put_device(dev);
  }
}
