// The hardware random-number generator core: one registered generator is
// current; user space reads it through "hwrng" (10,183), and while it has a
// quality the "hwrng" thread feeds it to the entropy pools.
//
// rng_mutex guards the list, the current generator and the reference
// counts; reading_mutex serialises every read of a generator (device,
// thread and early randomness). Lock order: rng_mutex, then reading_mutex.
#include <veska/bug.h>
#include <veska/delay.h>
#include <veska/device.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/fcntl.h>
#include <veska/hw_random.h>
#include <veska/init.h>
#include <veska/kthread.h>
#include <veska/miscdevice.h>
#include <veska/moduleparam.h>
#include <veska/mutex.h>
#include <veska/printk.h>
#include <veska/random.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sysfs.h>
#include <mips/uaccess.h>

u16 default_quality;
u16 current_quality;
MODULE_PARAM("rng_core.default_quality", default_quality, ushort, 0644);
MODULE_PARAM("rng_core.current_quality", current_quality, ushort, 0644);

namespace {

constexpr int RNG_MISCDEV_MINOR = 183;
constexpr size_t RNG_BUFFER_SIZE = 32;

hwrng *current_rng;
task_struct *hwrng_fill;
constinit list_head rng_list = LIST_HEAD_INIT(rng_list);
constinit DEFINE_MUTEX(rng_mutex);
constinit DEFINE_MUTEX(reading_mutex);
int data_avail;
u8 *rng_buffer, *rng_fillbuf;

int rng_get_data(hwrng *rng, u8 *buffer, size_t size, int wait) {
  BUG_ON(!mutex_is_locked(&reading_mutex));
  if (rng->read) return rng->read(rng, buffer, size, wait);
  int present = rng->data_present ? rng->data_present(rng, wait) : 1;
  return present ? rng->data_read(rng, reinterpret_cast<u32 *>(buffer)) : 0;
}

// Under rng_mutex.
void cleanup_rng(hwrng *rng) {
  if (rng->cleanup) rng->cleanup(rng);
  complete(&rng->cleanup_done);
}

void drop_current_rng_ref(hwrng *rng) {
  if (--rng->ref == 0) cleanup_rng(rng);
}

void put_rng(hwrng *rng) {
  mutex_guard g(&rng_mutex);
  if (rng) drop_current_rng_ref(rng);
}

hwrng *get_current_rng() {
  if (mutex_lock_interruptible(&rng_mutex)) return static_cast<hwrng *>(ERR_PTR(-ERESTARTSYS));
  hwrng *rng = current_rng;
  if (rng) {
    WARN_ONCE(rng->ref == 0, "include/veska/kref:46\n");
    rng->ref++;
  }
  mutex_unlock(&rng_mutex);
  return rng;
}

void add_early_randomness(hwrng *rng) {
  int bytes;
  {
    mutex_guard g(&reading_mutex);
    bytes = rng_get_data(rng, rng_buffer, 16, 1);
  }
  if (bytes > 0) add_device_randomness(rng_buffer, (unsigned)bytes);
}

int hwrng_fillfn(void *) {
  while (!kthread_should_stop()) {
    hwrng *rng = get_current_rng();
    if (IS_ERR_OR_NULL(rng)) break;
    int rc;
    {
      mutex_guard g(&reading_mutex);
      rc = rng_get_data(rng, rng_fillbuf, RNG_BUFFER_SIZE, 1);
    }
    put_rng(rng);
    if (rc <= 0) {
      printk(KERN_WARNING "hwrng: no data available\n");
      (void)msleep_interruptible(10000);
      continue;
    }
    add_hwgenerator_randomness(reinterpret_cast<const char *>(rng_fillbuf), (size_t)rc,
                               ((size_t)rc * current_quality * 8) >> 10);
  }
  hwrng_fill = nullptr;
  return 0;
}

void start_khwrngd() {
  task_struct *t = kthread_run(hwrng_fillfn, nullptr, "hwrng");
  if (IS_ERR(t)) {
    printk(KERN_ERR "hwrng_fill thread creation failed");
    hwrng_fill = nullptr;
    return;
  }
  hwrng_fill = t;
}

// Under rng_mutex.
int set_current_rng(hwrng *rng) {
  BUG_ON(!mutex_is_locked(&rng_mutex));
  if (rng->ref > 0) {
    rng->ref++;
  } else {
    if (rng->init) {
      int err = rng->init(rng);
      if (err) return err;
    }
    rng->ref = 1;
    reinit_completion(&rng->cleanup_done);
  }
  add_early_randomness(rng);
  current_quality = rng->quality ? rng->quality : default_quality;
  if (current_quality > 1024) current_quality = 1024;
  if (current_quality == 0 && hwrng_fill) {
    (void)kthread_stop(hwrng_fill);
  } else if (current_quality > 0 && !hwrng_fill) {
    start_khwrngd();
  }
  hwrng *old = current_rng;
  current_rng = rng;
  if (old) drop_current_rng_ref(old);
  return 0;
}

// Under rng_mutex.
void drop_current_rng() {
  hwrng *rng = current_rng;
  if (!rng) return;
  current_rng = nullptr;
  drop_current_rng_ref(rng);
}

int rng_dev_open(inode *, file *f) {
  // Read only.
  if ((f->f_mode & (FMODE_READ | FMODE_WRITE)) != FMODE_READ) return -EINVAL;
  return 0;
}

ssize_t rng_dev_read(file *f, char *ubuf, size_t size, loff_t *) {
  ssize_t ret = 0;
  u32 buf = (u32)(uintptr_t)ubuf;
  while (size) {
    hwrng *rng = get_current_rng();
    if (IS_ERR(rng)) {
      ret = PTR_ERR(rng);
      break;
    }
    if (!rng) {
      ret = -ENODEV;
      break;
    }
    int err = 0;
    {
      mutex_guard g(&reading_mutex);
      if (!data_avail) {
        int bytes = rng_get_data(rng, rng_buffer, RNG_BUFFER_SIZE, !(f->f_flags & O_NONBLOCK));
        if (bytes < 0) err = bytes;
        else data_avail = bytes;
      }
      if (!err && !data_avail) {
        if (f->f_flags & O_NONBLOCK) err = -EAGAIN;
      } else if (!err) {
        // Bytes go out from the end of what is unread.
        int len = data_avail < (int)size ? data_avail : (int)size;
        data_avail -= len;
        if (copy_to_user(buf, rng_buffer + data_avail, (u32)len)) {
          err = -EFAULT;
        } else {
          size -= (size_t)len;
          buf += (u32)len;
          ret += len;
        }
      }
    }
    put_rng(rng);
    if (err) {
      if (!ret) ret = err;
      break;
    }
    if (need_resched()) (void)schedule_timeout_interruptible(1);
    if (signal_pending(current)) {
      if (!ret) ret = -ERESTARTSYS;
      break;
    }
  }
  return ret;
}

constinit const file_operations rng_chrdev_ops = {
    .read = rng_dev_read,
    .open = rng_dev_open,
};

ssize_t hwrng_attr_current_store(device *, device_attribute *, const char *buf, size_t len) {
  if (mutex_lock_interruptible(&rng_mutex)) return -ERESTARTSYS;
  int err = -ENODEV;
  hwrng *rng;
  list_for_each_entry(rng, &rng_list, list) {
    if (sysfs_streq(rng->name, buf)) {
      err = 0;
      if (rng != current_rng) err = set_current_rng(rng);
      break;
    }
  }
  mutex_unlock(&rng_mutex);
  return err ? err : (ssize_t)len;
}

ssize_t hwrng_attr_current_show(device *, device_attribute *, char *buf) {
  hwrng *rng = get_current_rng();
  if (IS_ERR(rng)) return PTR_ERR(rng);
  ssize_t ret = snprintf(buf, 4096, "%s\n", rng ? rng->name : "none");
  put_rng(rng);
  return ret;
}

ssize_t hwrng_attr_available_show(device *, device_attribute *, char *buf) {
  if (mutex_lock_interruptible(&rng_mutex)) return -ERESTARTSYS;
  buf[0] = 0;
  size_t n = 0;
  hwrng *rng;
  list_for_each_entry(rng, &rng_list, list) n += (size_t)snprintf(buf + n, 4096 - n, "%s ", rng->name);
  mutex_unlock(&rng_mutex);
  n += (size_t)snprintf(buf + n, 4096 - n, "\n");
  return (ssize_t)n;
}

device_attribute dev_attr_rng_current = {{"rng_current", 0644}, hwrng_attr_current_show,
                                         hwrng_attr_current_store};
device_attribute dev_attr_rng_available = {{"rng_available", 0444}, hwrng_attr_available_show, nullptr};
attribute *rng_dev_attrs[] = {&dev_attr_rng_current.attr, &dev_attr_rng_available.attr, nullptr};
attribute_group rng_dev_group = {.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr,
                                 .attrs = rng_dev_attrs, .bin_attrs = nullptr};
const attribute_group *rng_dev_groups[] = {&rng_dev_group, nullptr};

misc_device rng_miscdev = {
    .minor = RNG_MISCDEV_MINOR,
    .name = "hw_random",
    .fops = &rng_chrdev_ops,
    .list = {},
    .parent = nullptr,
    .this_device = nullptr,
    .groups = reinterpret_cast<const void *const *>(rng_dev_groups),
    .nodename = "hwrng",
    .mode = 0,
};

}  // namespace

int hwrng_register(hwrng *rng) {
  if (!rng->name || (!rng->data_read && !rng->read)) return -EINVAL;
  mutex_guard g(&rng_mutex);
  if (!rng_buffer) {
    rng_buffer = static_cast<u8 *>(kmalloc(RNG_BUFFER_SIZE, GFP_KERNEL));
    if (!rng_buffer) return -ENOMEM;
  }
  if (!rng_fillbuf) {
    rng_fillbuf = static_cast<u8 *>(kmalloc(RNG_BUFFER_SIZE, GFP_KERNEL));
    if (!rng_fillbuf) {
      kfree(rng_buffer);
      rng_buffer = nullptr;
      return -ENOMEM;
    }
  }
  hwrng *tmp;
  list_for_each_entry(tmp, &rng_list, list) {
    if (!strcmp(tmp->name, rng->name)) return -EEXIST;
  }
  init_completion(&rng->cleanup_done);
  complete(&rng->cleanup_done);
  hwrng *old_rng = current_rng;
  if (!old_rng) {
    int err = set_current_rng(rng);
    if (err) return err;
  }
  list_add_tail(&rng->list, &rng_list);
  // A generator that needs no set-up gives its first bytes to the pools
  // even while another one is current.
  if (old_rng && !rng->init) add_early_randomness(rng);
  return 0;
}

void hwrng_unregister(hwrng *rng) {
  bool empty;
  {
    mutex_guard g(&rng_mutex);
    list_del(&rng->list);
    if (current_rng == rng) {
      drop_current_rng();
      if (!list_empty(&rng_list)) {
        hwrng *tail = list_entry(rng_list.prev, hwrng, list);
        (void)set_current_rng(tail);
      }
    }
    empty = list_empty(&rng_list);
  }
  if (empty && hwrng_fill) (void)kthread_stop(hwrng_fill);
  wait_for_completion(&rng->cleanup_done);
}

namespace {

void devm_hwrng_release(device *, void *res) { hwrng_unregister(*static_cast<hwrng **>(res)); }

int devm_hwrng_match(device *, void *res, void *data) {
  hwrng **r = static_cast<hwrng **>(res);
  if (WARN_ON(!r || !*r)) return 0;
  return *r == data;
}

}  // namespace

int devm_hwrng_register(device *dev, hwrng *rng) {
  auto **ptr = static_cast<hwrng **>(devres_alloc(devm_hwrng_release, sizeof(hwrng *), GFP_KERNEL));
  if (!ptr) return -ENOMEM;
  int error = hwrng_register(rng);
  if (error) {
    devres_free(ptr);
    return error;
  }
  *ptr = rng;
  devres_add(dev, ptr);
  return 0;
}

void devm_hwrng_unregister(device *dev, hwrng *rng) {
  (void)devres_release(dev, devm_hwrng_release, devm_hwrng_match, rng);
}

namespace {

int __init hwrng_modinit() { return misc_register(&rng_miscdev); }

}  // namespace

device_initcall(hwrng_modinit);
