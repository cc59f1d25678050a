// The watchdog core: numbering, "watchdog%d" class devices with their own
// character devices, the first one also as /dev/watchdog (misc minor 130),
// devices registered before the class exists held back until it does, and
// the file semantics on top of each driver's operations.
#include <veska/bitops.h>
#include <veska/cdev.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/idr.h>
#include <veska/init.h>
#include <veska/miscdevice.h>
#include <veska/module.h>
#include <veska/of_weak.h>
#include <veska/open.h>
#include <veska/printk.h>
#include <veska/string.h>
#include <veska/watchdog.h>
#include <mips/uaccess.h>

namespace {

constexpr int MAX_DOGS = 32;

ida watchdog_ida;
class_ *watchdog_class;
dev_t watchdog_devt;
// False until watchdog_init has made the class and the device numbers. Until then registering and
// unregistering just add to and remove from the list. The flag changes once, under the mutex, so
// no record falls between the two states.
bool wtd_deferred_reg_done;
LIST_HEAD(wtd_deferred_reg_list);
DEFINE_MUTEX(wtd_deferred_reg_mutex);  // the deferred list and the ready flag

// The device served by the minor-130 node.
watchdog_record *old_wdd;

bool owner_get(module *m) { return !m || try_module_get(m); }
void owner_put(module *m) {
  if (m) module_put(m);
}

bool tst(const watchdog_record *w, unsigned bit) { return (w->status >> bit) & 1; }

bool timeout_invalid(const watchdog_record *w, unsigned int t) {
  // A max_timeout of 0 means no upper limit. With min 1 and max 60, 0 and 61 are invalid; with min
  // 1 and max 0, 5000 passes.
  return t < w->min_timeout || (w->max_timeout && t > w->max_timeout);
}

void check_min_max_timeout(watchdog_record *wdd) {
  // Limits that contradict each other, such as min 10 and max 5, would reject every value, so both
  // are dropped; 0 and 0 accept any timeout.
  if (wdd->max_timeout && wdd->max_timeout < wdd->min_timeout) {
    pr_info("watchdog: Invalid min and max timeout values, resetting to 0!\n");
    wdd->min_timeout = 0;
    wdd->max_timeout = 0;
  }
}

// ---------------------------------------------------------------------------
// Operations under the device lock; an unregistered device refuses them.

int watchdog_start(watchdog_record *wdd) {
  mutex_guard g(&wdd->lock);
  if (tst(wdd, WDOG_UNREGISTERED)) return -ENODEV;
  if (watchdog_active(wdd)) return 0;
  int err = wdd->ops->start(wdd);
  if (err == 0) set_bit(WDOG_ACTIVE, &wdd->status);
  return err;
}

int watchdog_ping(watchdog_record *wdd) {
  mutex_guard g(&wdd->lock);
  if (tst(wdd, WDOG_UNREGISTERED)) return -ENODEV;
  if (!watchdog_active(wdd)) return 0;
  // The ping operation is optional: a driver without it has to make start reload a timer that is
  // already running.
  return wdd->ops->ping ? wdd->ops->ping(wdd) : wdd->ops->start(wdd);
}

int watchdog_stop(watchdog_record *wdd) {
  mutex_guard g(&wdd->lock);
  if (tst(wdd, WDOG_UNREGISTERED)) return -ENODEV;
  if (!watchdog_active(wdd)) return 0;
  // Comes after the active test, so stopping an idle device succeeds even with nowayout. On -EBUSY
  // or a failing stop the ACTIVE bit stays set, which lets watchdog_release ping the timer once
  // more.
  if (tst(wdd, WDOG_NO_WAY_OUT)) {
    dev_info(wdd->dev, "nowayout prevents watchdog being stopped!\n");
    return -EBUSY;
  }
  int err = wdd->ops->stop(wdd);
  if (err == 0) clear_bit(WDOG_ACTIVE, &wdd->status);
  return err;
}

int watchdog_get_status(watchdog_record *wdd, unsigned int *status) {
  mutex_guard g(&wdd->lock);
  *status = 0;
  if (tst(wdd, WDOG_UNREGISTERED)) return -ENODEV;
  if (wdd->ops->status) *status = wdd->ops->status(wdd);
  return 0;
}

// Needs both the operation and the WDIOF_SETTIMEOUT option. The new value is not stored here:
// updating wdd->timeout is up to the driver's set_timeout, and the ioctl reports that field back.
int watchdog_set_timeout(watchdog_record *wdd, unsigned int timeout) {
  if (!wdd->ops->set_timeout || !(wdd->info->options & WDIOF_SETTIMEOUT)) return -EOPNOTSUPP;
  if (timeout_invalid(wdd, timeout)) return -EINVAL;
  mutex_guard g(&wdd->lock);
  if (tst(wdd, WDOG_UNREGISTERED)) return -ENODEV;
  return wdd->ops->set_timeout(wdd, timeout);
}

int watchdog_get_timeleft(watchdog_record *wdd, unsigned int *timeleft) {
  *timeleft = 0;
  if (!wdd->ops->get_timeleft) return -EOPNOTSUPP;
  mutex_guard g(&wdd->lock);
  if (tst(wdd, WDOG_UNREGISTERED)) return -ENODEV;
  *timeleft = wdd->ops->get_timeleft(wdd);
  return 0;
}

long watchdog_ioctl_op(watchdog_record *wdd, unsigned int cmd, unsigned long arg) {
  // This code tells watchdog_ioctl that the driver has not handled the command, so the generic
  // handling takes over. Any other result, success or error, is final.
  if (!wdd->ops->ioctl) return -ENOIOCTLCMD;
  mutex_guard g(&wdd->lock);
  if (tst(wdd, WDOG_UNREGISTERED)) return -ENODEV;
  return wdd->ops->ioctl(wdd, cmd, arg);
}

// ---------------------------------------------------------------------------
// The file operations.

watchdog_record *wdd_of(file *f) { return (watchdog_record *)f->private_data; }

ssize_t watchdog_write(file *f, const char *data, size_t len, loff_t *) {
  watchdog_record *wdd = wdd_of(f);
  if (len == 0) return 0;
  // Cleared before the scan, so the permission to stop comes from the latest write alone: a later
  // write without 'V', or one that faults, takes it back.
  clear_bit(WDOG_ALLOW_RELEASE, &wdd->status);
  bool magic;
  int err = watchdog_scan_magic(data, len, &magic);
  if (err) return err;
  if (magic) set_bit(WDOG_ALLOW_RELEASE, &wdd->status);
  err = watchdog_ping(wdd);
  if (err < 0) return err;
  return (ssize_t)len;
}

int put_u32(u32 val, unsigned long arg) { return put_user_u32(val, (u32)arg) ? -EFAULT : 0; }

long watchdog_ioctl(file *f, unsigned int cmd, unsigned long arg) {
  watchdog_record *wdd = wdd_of(f);
  long err = watchdog_ioctl_op(wdd, cmd, arg);
  if (err != -ENOIOCTLCMD) return err;
  unsigned int val;
  switch (cmd) {
    case WDIOC_GETSUPPORT:
      return copy_to_user((u32)arg, wdd->info, sizeof(watchdog_info)) ? -EFAULT : 0;
    case WDIOC_GETSTATUS:
      err = watchdog_get_status(wdd, &val);
      if (err == -ENODEV) return err;
      return put_u32(val, arg);
    case WDIOC_GETBOOTSTATUS:
      return put_u32(wdd->bootstatus, arg);
    case WDIOC_SETOPTIONS: {
      u32 opts;
      if (get_user_u32(opts, (u32)arg)) return -EFAULT;
      // With both bits set the device is stopped first and then started; a stop refused by
      // nowayout ends the call before the start.
      if (opts & WDIOS_DISABLECARD) {
        err = watchdog_stop(wdd);
        if (err < 0) return err;
      }
      if (opts & WDIOS_ENABLECARD) {
        err = watchdog_start(wdd);
        if (err < 0) return err;
      }
      return 0;
    }
    case WDIOC_KEEPALIVE:
      if (!(wdd->info->options & WDIOF_KEEPALIVEPING)) return -EOPNOTSUPP;
      return watchdog_ping(wdd);
    case WDIOC_SETTIMEOUT: {
      u32 t;
      if (get_user_u32(t, (u32)arg)) return -EFAULT;
      err = watchdog_set_timeout(wdd, t);
      if (err < 0) return err;
      // Reloads a running timer so that the new period starts now; an idle device is left alone.
      err = watchdog_ping(wdd);
      if (err < 0) return err;
      [[fallthrough]];
    }
    case WDIOC_GETTIMEOUT:
      // The caller gets what the driver settled on, which may differ from the request. A timeout
      // of 0 means that none is known and is reported as unsupported.
      if (wdd->timeout == 0) return -EOPNOTSUPP;
      return put_u32(wdd->timeout, arg);
    case WDIOC_GETTIMELEFT:
      err = watchdog_get_timeleft(wdd, &val);
      if (err) return err;
      return put_u32(val, arg);
    default:
      return -ENOTTY;
  }
}

int watchdog_open(inode *ino, file *f) {
  watchdog_record *wdd;
  // Both nodes share these file operations. The misc node has no cdev inside a watchdog_record, so
  // container_of would yield a bogus pointer there; old_wdd names the record instead.
  if (MAJOR(ino->i_rdev) == MISC_MAJOR && MINOR(ino->i_rdev) == WATCHDOG_MINOR)
    wdd = old_wdd;
  else
    wdd = container_of((cdev *)ino->i_cdev, watchdog_record, cdev_);
  if (!wdd) return -ENODEV;
  if (test_and_set_bit(WDOG_DEV_OPEN, &wdd->status)) return -EBUSY;
  if (!owner_get(wdd->ops->owner)) {
    clear_bit(WDOG_DEV_OPEN, &wdd->status);
    return -EBUSY;
  }
  f->private_data = wdd;
  int err = watchdog_start(wdd);
  if (err < 0) {
    owner_put(wdd->ops->owner);
    clear_bit(WDOG_DEV_OPEN, &wdd->status);
    return err;
  }
  if (wdd->ops->ref) wdd->ops->ref(wdd);
  return nonseekable_open(ino, f);
}

int watchdog_release(inode *, file *f) {
  watchdog_record *wdd = wdd_of(f);
  int err = -EBUSY;
  bool allowed = test_and_clear_bit(WDOG_ALLOW_RELEASE, &wdd->status);
  // Without WDIOF_MAGICCLOSE any close may stop the timer; with it, the last write must have held
  // 'V'. Otherwise err stays -EBUSY, and the ping below gives one more full timeout before the
  // reset.
  if (!watchdog_active(wdd))
    err = 0;
  else if (allowed || !(wdd->info->options & WDIOF_MAGICCLOSE))
    err = watchdog_stop(wdd);
  if (err < 0) {
    {
      // The lock keeps wdd->dev valid for the message: unregistering sets the bit under this same
      // lock before it destroys the device.
      mutex_guard g(&wdd->lock);
      if (!tst(wdd, WDOG_UNREGISTERED)) dev_crit(wdd->dev, "watchdog did not stop!\n");
    }
    (void)watchdog_ping(wdd);
  }
  owner_put(wdd->ops->owner);
  clear_bit(WDOG_DEV_OPEN, &wdd->status);
  if (wdd->ops->unref) wdd->ops->unref(wdd);
  return 0;
}

constinit const file_operations watchdog_fops = {
    .owner = nullptr,
    .write = watchdog_write,
    .unlocked_ioctl = watchdog_ioctl,
    .open = watchdog_open,
    .release = watchdog_release,
};

misc_device watchdog_miscdev = {
    .minor = WATCHDOG_MINOR,
    .name = "watchdog",
    .fops = &watchdog_fops,
};

int watchdog_dev_register(watchdog_record *wdd) {
  int err;
  if (wdd->id == 0) {
    old_wdd = wdd;
    watchdog_miscdev.parent = wdd->parent;
    err = misc_register(&watchdog_miscdev);
    if (err != 0) {
      pr_err("watchdog: %s: cannot register miscdev on minor=%d (err=%d).\n", (const char *)wdd->info->identity,
             WATCHDOG_MINOR, err);
      if (err == -EBUSY)
        pr_err("watchdog: %s: a legacy watchdog module is probably present.\n",
               (const char *)wdd->info->identity);
      old_wdd = nullptr;
      return err;
    }
  }
  cdev_init(&wdd->cdev_, &watchdog_fops);
  wdd->cdev_.owner = wdd->ops->owner;
  dev_t devno = MKDEV(MAJOR(watchdog_devt), (unsigned)wdd->id);
  err = cdev_add(&wdd->cdev_, devno, 1);
  if (err) {
    pr_err("watchdog: watchdog%d unable to add device %d:%d\n", wdd->id, (int)MAJOR(watchdog_devt), wdd->id);
    if (wdd->id == 0) {
      misc_deregister(&watchdog_miscdev);
      old_wdd = nullptr;
    }
  }
  return err;
}

int watchdog_dev_unregister(watchdog_record *wdd) {
  {
    // Taking the lock waits out an operation in progress. Afterwards the locked operations above
    // see the bit and do not call the driver, even for a file that is still open.
    mutex_guard g(&wdd->lock);
    set_bit(WDOG_UNREGISTERED, &wdd->status);
  }
  cdev_del(&wdd->cdev_);
  if (wdd->id == 0) {
    misc_deregister(&watchdog_miscdev);
    old_wdd = nullptr;
  }
  return 0;
}

int __watchdog_register_device(watchdog_record *wdd) {
  // Both start and stop are mandatory. The other callbacks may be null and are tested before each
  // use.
  if (!wdd || !wdd->info || !wdd->ops || !wdd->ops->start || !wdd->ops->stop) return -EINVAL;
  check_min_max_timeout(wdd);
  mutex_init(&wdd->lock);
  int id = -1, ret;
  if (wdd->parent && wdd->parent->of_node) {
    ret = of_alias_get_id(wdd->parent->of_node, "watchdog");
    // The end of the range is exclusive, so this asks for exactly the alias number: alias 2 tries
    // [2, 3). If that is taken, id stays negative and the next request picks the lowest free
    // number.
    if (ret >= 0) id = ida_simple_get(&watchdog_ida, ret, ret + 1, GFP_KERNEL);
  }
  if (id < 0) id = ida_simple_get(&watchdog_ida, 0, MAX_DOGS, GFP_KERNEL);
  if (id < 0) return id;
  wdd->id = id;
  ret = watchdog_dev_register(wdd);
  if (ret) {
    ida_simple_remove(&watchdog_ida, id);
    if (!(id == 0 && ret == -EBUSY)) return ret;
    // Minor 130 is taken by another driver: serve this one only as
    // watchdog%d.
    id = ida_simple_get(&watchdog_ida, 1, MAX_DOGS, GFP_KERNEL);
    if (id < 0) return id;
    wdd->id = id;
    ret = watchdog_dev_register(wdd);
    if (ret) {
      ida_simple_remove(&watchdog_ida, id);
      return ret;
    }
  }
  dev_t devno = wdd->cdev_.dev;
  wdd->dev = device_create(watchdog_class, wdd->parent, devno, nullptr, "watchdog%d", wdd->id);
  if (IS_ERR(wdd->dev)) {
    (void)watchdog_dev_unregister(wdd);
    ida_simple_remove(&watchdog_ida, id);
    ret = (int)PTR_ERR(wdd->dev);
    wdd->dev = nullptr;
    return ret;
  }
  return 0;
}

void __watchdog_unregister_device(watchdog_record *wdd) {
  if (!wdd) return;
  dev_t devno = wdd->cdev_.dev;
  int ret = watchdog_dev_unregister(wdd);
  if (ret) pr_err("watchdog: error unregistering /dev/watchdog (err=%d)\n", ret);
  device_destroy(watchdog_class, devno);
  ida_simple_remove(&watchdog_ida, wdd->id);
  wdd->dev = nullptr;
}

}  // namespace

int watchdog_scan_magic(const char *data, size_t len, bool *seen) {
  *seen = false;
  // The pointer is a user-space address, so it is handled as a number and never dereferenced. The
  // scan goes on after a 'V', so a bad address anywhere in the buffer gives -EFAULT.
  u32 ubuf = (u32)(uintptr_t)data;
  for (size_t i = 0; i != len; i++) {
    char c;
    if (copy_from_user(&c, ubuf + (u32)i, 1)) return -EFAULT;
    if (c == 'V') *seen = true;
  }
  return 0;
}

// The parameter wins over the "timeout-sec" property. A parameter out of range makes the result
// -EINVAL even when the property then supplies the timeout. With neither usable, wdd->timeout
// keeps the value it had.
int watchdog_init_timeout(watchdog_record *wdd, unsigned int timeout_parm, device *dev) {
  check_min_max_timeout(wdd);
  int ret = 0;
  if (timeout_parm) {
    if (!timeout_invalid(wdd, timeout_parm)) {
      wdd->timeout = timeout_parm;
      return 0;
    }
    ret = -EINVAL;
  }
  u32 t = 0;
  if (dev && dev->of_node && of_property_read_u32(dev->of_node, "timeout-sec", &t) == 0 && t &&
      !timeout_invalid(wdd, t)) {
    wdd->timeout = t;
    return ret;
  }
  return -EINVAL;
}

int watchdog_register_device(watchdog_record *wdd) {
  mutex_guard g(&wtd_deferred_reg_mutex);
  // Too early to create nodes: 0 is returned for a record that is merely queued, so a later
  // failure in watchdog_init does not reach the driver. The record must stay in place meanwhile,
  // as the list links through it.
  if (!wtd_deferred_reg_done) {
    INIT_LIST_HEAD(&wdd->deferred);
    list_add_tail(&wdd->deferred, &wtd_deferred_reg_list);
    return 0;
  }
  return __watchdog_register_device(wdd);
}

void watchdog_unregister_device(watchdog_record *wdd) {
  mutex_guard g(&wtd_deferred_reg_mutex);
  if (!wtd_deferred_reg_done) {
    list_del(&wdd->deferred);
    return;
  }
  __watchdog_unregister_device(wdd);
}

namespace {
int __init watchdog_init() {
  ida_init(&watchdog_ida);
  watchdog_class = class_create(nullptr, "watchdog");
  if (IS_ERR(watchdog_class)) {
    pr_err("watchdog: couldn't create class\n");
    return (int)PTR_ERR(watchdog_class);
  }
  int err = alloc_chrdev_region(&watchdog_devt, 0, MAX_DOGS, "watchdog");
  if (err < 0) {
    pr_err("watchdog: watchdog: unable to allocate char dev region\n");
    class_destroy(watchdog_class);
    return err;
  }
  // Held over the flag and the whole drain: a driver that registers meanwhile waits and is then
  // registered directly, after the queued ones, which are handled in order of arrival.
  mutex_guard g(&wtd_deferred_reg_mutex);
  wtd_deferred_reg_done = true;
  while (!list_empty(&wtd_deferred_reg_list)) {
    watchdog_record *wdd = list_first_entry(&wtd_deferred_reg_list, watchdog_record, deferred);
    list_del(&wdd->deferred);
    (void)__watchdog_register_device(wdd);
  }
  return 0;
}
}  // namespace
subsys_initcall_sync(watchdog_init);
