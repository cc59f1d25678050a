// Major 10. Devices are listed newest first, so a later registration of a
// minor is the one an open finds.
#include <veska/bitops.h>
#include <veska/proc_fs.h>
#include <veska/seq_file.h>
#include <veska/bug.h>
#include <veska/cdev.h>
#include <veska/device.h>
#include <veska/err.h>
#include <veska/kdev_t.h>
#include <veska/string.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/kmod.h>
#include <veska/miscdevice.h>
#include <veska/mutex.h>
#include <veska/printk.h>
#include <veska/seq_file.h>

namespace {

constexpr int DYNAMIC_MINORS = 64;

// Guards the list, the bitmap, opens and the listing.
constinit DEFINE_MUTEX(misc_mtx);
constinit list_head misc_list = LIST_HEAD_INIT(misc_list);
// Bit i stands for minor 63 - i.
constinit unsigned long misc_minors[DYNAMIC_MINORS / BITS_PER_LONG];

// Without a module loader every owner is built in.
inline bool module_pin(module *) { return true; }
inline void module_unpin(module *) {}

misc_device *find_minor(int minor) {
  misc_device *c;
  list_for_each_entry(c, &misc_list, list) {
    if (c->minor == minor) return c;
  }
  return nullptr;
}

int misc_open(inode *ino, file *f) {
  int minor = (int)MINOR(ino->i_rdev);
  mutex_lock(&misc_mtx);
  misc_device *c = find_minor(minor);
  if (!c || !module_pin(c->fops->owner)) {
    mutex_unlock(&misc_mtx);
    (void)request_module("char-major-%d-%d", MISC_MAJOR, minor);
    mutex_lock(&misc_mtx);
    c = find_minor(minor);
    if (!c || !module_pin(c->fops->owner)) {
      mutex_unlock(&misc_mtx);
      return -ENODEV;
    }
  }
  f->private_data = c;
  module_unpin(f->f_op ? f->f_op->owner : nullptr);
  f->f_op = c->fops;
  int err = f->f_op->open ? f->f_op->open(ino, f) : 0;
  mutex_unlock(&misc_mtx);
  return err;
}

constinit const file_operations misc_fops = {
    .open = misc_open,
};

void *misc_seq_start(seq_file *, loff_t *pos) {
  mutex_lock(&misc_mtx);
  return seq_list_start(&misc_list, *pos);
}
void *misc_seq_next(seq_file *, void *v, loff_t *pos) { return seq_list_next(v, &misc_list, pos); }
void misc_seq_stop(seq_file *, void *) { mutex_unlock(&misc_mtx); }
int misc_seq_show(seq_file *m, void *v) {
  const misc_device *p = list_entry(static_cast<list_head *>(v), misc_device, list);
  seq_printf(m, "%3i %s\n", p->minor, p->name ? p->name : "");
  return 0;
}

class_ *misc_class;

char *misc_devnode(device *dev, u16 *mode) {
  auto *c = static_cast<misc_device *>(dev_get_drvdata(dev));
  if (mode && c->mode) *mode = c->mode;
  return c->nodename ? kstrdup(c->nodename, GFP_KERNEL) : nullptr;
}

int misc_proc_open(inode *, file *f) { return seq_open(f, &misc_seq_ops); }

constinit const file_operations misc_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = misc_proc_open,
    .release = seq_release,
};

int misc_class_init() {
  proc_dir_entry *ret = proc_create("misc", 0, nullptr, &misc_proc_fops);
  misc_class = class_create(nullptr, "misc");
  if (IS_ERR(misc_class)) {
    if (ret) remove_proc_entry("misc", nullptr);
    return (int)PTR_ERR(misc_class);
  }
  if (__register_chrdev(MISC_MAJOR, 0, 256, "misc", &misc_fops)) {
    printk("unable to get major %d for misc devices\n", MISC_MAJOR);
    class_destroy(misc_class);
    if (ret) remove_proc_entry("misc", nullptr);
    return -EIO;
  }
  misc_class->devnode = misc_devnode;
  return 0;
}

}  // namespace

subsys_initcall(misc_class_init);

const seq_operations misc_seq_ops = {
    .start = misc_seq_start,
    .stop = misc_seq_stop,
    .next = misc_seq_next,
    .show = misc_seq_show,
};

int misc_register(misc_device *misc) {
  INIT_LIST_HEAD(&misc->list);
  mutex_guard g(&misc_mtx);
  if (misc->minor == MISC_DYNAMIC_MINOR) {
    unsigned i = find_first_zero_bit(misc_minors, DYNAMIC_MINORS);
    if (i >= DYNAMIC_MINORS) return -EBUSY;
    misc->minor = DYNAMIC_MINORS - (int)i - 1;
    set_bit(i, misc_minors);
  } else if (find_minor(misc->minor)) {
    return -EBUSY;
  }
  dev_t dev = MKDEV(MISC_MAJOR, (unsigned)misc->minor);
  misc->this_device = device_create_with_groups(misc_class, misc->parent, dev, misc,
                                                reinterpret_cast<const attribute_group **>(
                                                    const_cast<const void **>(misc->groups)),
                                                "%s", misc->name);
  if (IS_ERR(misc->this_device)) {
    int err = (int)PTR_ERR(misc->this_device);
    int i = DYNAMIC_MINORS - misc->minor - 1;
    if (i >= 0 && i < DYNAMIC_MINORS) {
      clear_bit((unsigned)i, misc_minors);
      misc->minor = MISC_DYNAMIC_MINOR;
    }
    misc->this_device = nullptr;
    return err;
  }
  list_add(&misc->list, &misc_list);
  return 0;
}

void misc_deregister(misc_device *misc) {
  if (WARN_ON(list_empty(&misc->list))) return;
  mutex_guard g(&misc_mtx);
  list_del(&misc->list);
  device_destroy(misc_class, MKDEV(MISC_MAJOR, (unsigned)misc->minor));
  int i = DYNAMIC_MINORS - misc->minor - 1;
  if (i >= 0 && i < DYNAMIC_MINORS) clear_bit((unsigned)i, misc_minors);
}
