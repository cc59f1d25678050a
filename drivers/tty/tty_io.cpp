// The terminal core: the driver registry, one terminal object per open
// line made on first open and released at the last close, the file
// operations that reach the line discipline, and the two auxiliary nodes
// of major 5 ("/dev/tty" and "/dev/console").
//
// `tty_mutex` guards the driver list, the drivers' tables, creation,
// lookup and the final release; the terminal lock is held across open and
// release. A terminal's record is freed by work queued when its last
// reference goes, so a release never frees what a sleeper still holds.
#include <veska/bitops.h>
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/cdev.h>
#include <veska/console.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/init.h>
#include <veska/kdev_t.h>
#include <veska/open.h>
#include <veska/poll.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/tty.h>
#include <mips/uaccess.h>

DEFINE_MUTEX(tty_mutex);
class_ *tty_class;

namespace {

constexpr unsigned TTYAUX_MAJOR = 5;
constexpr size_t TTY_WRITE_CHUNK = 2048;
constexpr int DEAD_MAGIC = (int)0xdeaddead;

constinit list_head tty_drivers = LIST_HEAD_INIT(tty_drivers);

ssize_t tty_read(file *f, char *ubuf, size_t count, loff_t *pos);
ssize_t tty_write(file *f, const char *ubuf, size_t count, loff_t *pos);
long tty_ioctl(file *f, unsigned cmd, unsigned long arg);
unsigned tty_poll(file *f, poll_table *pt);

constinit const file_operations tty_fops = {
    .read = tty_read,
    .write = tty_write,
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
};

// Until writes can be redirected, the console node behaves as its
// terminal's own node.
constinit const file_operations console_fops = {
    .read = tty_read,
    .write = tty_write,
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
};


bool is_pty_master(const tty_driver *d) { return d->type == 4 && d->subtype == 1; }
bool is_pty_slave(const tty_driver *d) { return d->type == 4 && d->subtype == 2; }

void line_name(const tty_driver *d, unsigned index, char *buf, size_t size) {
  if (d->flags & TTY_DRIVER_UNNUMBERED_NODE) snprintf(buf, size, "%s", d->name);
  else snprintf(buf, size, "%s%d", d->name, (int)index + d->name_base);
}

void pty_line_name(const tty_driver *d, unsigned index, char *buf, size_t size) {
  static const char letters[] = "pqrstuvwxyzabcde";
  int i = (int)index + d->name_base;
  snprintf(buf, size, "%s%c%x", d->subtype == 2 ? "tty" : d->name, letters[(i >> 4) & 15], i & 15);
}

tty_file_private *file_tty_priv(file *f) { return static_cast<tty_file_private *>(f->private_data); }
tty *file_tty(file *f) {
  tty_file_private *p = file_tty_priv(f);
  return p ? p->tty : nullptr;
}

void tty_add_file(tty *t, file *f, tty_file_private *priv) {
  priv->tty = t;
  priv->file = f;
  f->private_data = priv;
  list_add(&priv->list, &t->tty_files);
}

void tty_del_file(file *f) {
  tty_file_private *priv = file_tty_priv(f);
  if (!priv) return;
  list_del(&priv->list);
  f->private_data = nullptr;
  kfree(priv);
}

void check_tty_count(tty *t, const char *routine) {
  int files = 0;
  list_head *pos;
  list_for_each(pos, &t->tty_files) files++;
  if (is_pty_slave(t->driver) && t->link && t->link->count) files++;
  if (t->count != files)
    printk(KERN_WARNING "Warning: dev (%s) tty->count(%d) != #fd's(%d) in %s\n", tty_name(t), t->count, files,
           routine);
}

void release_one_tty(work_item *w) {
  tty *t = container_of(w, tty, hangup_work);
  tty_driver *d = t->driver;
  if (t->ops && t->ops->cleanup) t->ops->cleanup(t);
  t->magic = 0;
  tty_driver_kref_put(d);
  // No file can remain: the last file's release came before the last
  // reference.
  INIT_LIST_HEAD(&t->tty_files);
  t->magic = DEAD_MAGIC;
  kfree(t);
}

tty *alloc_tty_struct(tty_driver *d, int idx) {
  tty *t = static_cast<tty *>(kzalloc(sizeof(tty), GFP_KERNEL));
  if (!t) return nullptr;
  t->refcount = 1;
  t->magic = TTY_MAGIC;
  tty_ldisc_sem_init(&t->ldisc_sem);
  ldisc_attach_default(t);
  mutex_init(&t->atomic_write_lock);
  mutex_init(&t->legacy_mutex);
  mutex_init(&t->throttle_mutex);
  init_rwsem(&t->termios_rwsem);
  mutex_init(&t->winsize_mutex);
  spin_lock_init(&t->ctrl_lock);
  spin_lock_init(&t->flow_lock);
  init_waitqueue_head(&t->write_wait);
  init_waitqueue_head(&t->read_wait);
  INIT_LIST_HEAD(&t->tty_files);
  t->driver = d;
  t->ops = d->ops;
  t->index = idx;
  line_name(d, (unsigned)idx, t->name, sizeof t->name);
  return t;
}

int tty_driver_install(tty_driver *d, tty *t) {
  return d->ops->install ? d->ops->install(d, t) : tty_standard_install(d, t);
}

void tty_driver_remove(tty_driver *d, tty *t) {
  if (d->ops->remove) d->ops->remove(d, t);
  else d->ttys[t->index] = nullptr;
}

tty *tty_driver_lookup(tty_driver *d, file *f, int idx) {
  if (d->ops->lookup) return d->ops->lookup(d, f, idx);
  return d->ttys[idx];
}

// The terminal's final release, once its open count (and its partner's)
// reached 0.
void release_tty(tty *t, int idx) {
  WARN_ON(t->index != idx);
  WARN_ON(!mutex_is_locked(&tty_mutex));
  if (t->ops->shutdown) t->ops->shutdown(t);
  tty_free_termios(t);
  tty_driver_remove(t->driver, t);
  if (t->port) {
    t->port->tty = nullptr;
    tty_flip_cancel(t->port);
  }
  if (t->link) {
    if (t->link->port) t->link->port->tty = nullptr;
    tty_kref_put(t->link);
  }
  tty_kref_put(t);
}

void tty_release_final(tty *t) {
  ldisc_release_pair(t);
  (void)flush_work(&t->hangup_work);
  if (t->link) (void)flush_work(&t->link->hangup_work);
  mutex_lock(&tty_mutex);
  release_tty(t, t->index);
  mutex_unlock(&tty_mutex);
}

// Made on first open, with `tty_mutex` held; returned locked.
tty *tty_init_dev(tty_driver *d, int idx) {
  tty *t = alloc_tty_struct(d, idx);
  if (!t) return ERR_PTR(-ENOMEM);
  tty_lock(t);
  int ret = tty_driver_install(d, t);
  if (ret < 0) {
    tty_unlock(t);
    ldisc_detach(t);
    t->magic = DEAD_MAGIC;
    kfree(t);
    return ERR_PTR(ret);
  }
  if (!t->port) t->port = d->ports ? d->ports[idx] : nullptr;
  if (t->port) {
    t->port->tty = t;
  } else if (printk_ratelimit()) {
    printk(KERN_WARNING "%s: %s driver does not set tty->port. This will crash the kernel later. Fix the driver!\n",
           "tty_init_dev", d->driver_name);
  }
  ret = ldisc_open_pair(t, t->link);
  if (ret) {
    tty_unlock(t);
    if (printk_ratelimit()) printk(KERN_INFO "tty_init_dev: ldisc open failed, clearing slot %d\n", idx);
    release_tty(t, idx);
    return ERR_PTR(ret);
  }
  return t;
}

int tty_open_again(tty *t) {
  if (is_pty_master(t->driver)) return -EIO;
  if (!t->count) return -EAGAIN;
  if (test_bit(TTY_EXCLUSIVE, &t->flags) && !capable(CAP_SYS_ADMIN)) return -EBUSY;
  t->count++;
  WARN_ON(!t->ldisc);
  return 0;
}

tty_driver *find_driver(dev_t dev, int *index) {
  tty_driver *d;
  list_for_each_entry(d, &tty_drivers, tty_drivers) {
    dev_t base = MKDEV((unsigned)d->major, (unsigned)d->minor_start);
    if (dev < base || dev >= base + d->num) continue;
    *index = (int)(dev - base);
    __atomic_fetch_add(&d->refcount, 1, __ATOMIC_RELAXED);
    return d;
  }
  return nullptr;
}

// Finds or makes the terminal of a number other than 5:0; returned locked.
tty *tty_open_by_driver(dev_t dev, file *f, bool *noctty) {
  int index = 0;
  tty_driver *d;
  mutex_lock(&tty_mutex);
  if (dev == MKDEV(TTYAUX_MAJOR, 1)) {
    d = console_get_tty_driver(&index);
    if (!d) {
      mutex_unlock(&tty_mutex);
      return ERR_PTR(-ENODEV);
    }
    __atomic_fetch_add(&d->refcount, 1, __ATOMIC_RELAXED);
    f->f_flags |= O_NONBLOCK;
    *noctty = true;
  } else {
    d = find_driver(dev, &index);
    if (!d) {
      mutex_unlock(&tty_mutex);
      return ERR_PTR(-ENODEV);
    }
  }
  tty *t = tty_driver_lookup(d, f, index);
  if (IS_ERR(t)) {
    mutex_unlock(&tty_mutex);
  } else if (t) {
    (void)tty_kref_get(t);
    mutex_unlock(&tty_mutex);
    int ret = tty_lock_or_signal(t);
    tty_kref_put(t);
    if (ret) {
      tty_driver_kref_put(d);
      return ERR_PTR(ret == -EINTR ? -ERESTARTSYS : ret);
    }
    ret = tty_open_again(t);
    if (ret) {
      tty_unlock(t);
      t = ERR_PTR(ret);
    }
  } else {
    t = tty_init_dev(d, index);
    mutex_unlock(&tty_mutex);
  }
  tty_driver_kref_put(d);
  return t;
}

tty *tty_reset_ops_after_hangup(file *f) {
  f->f_op = &tty_fops;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Drivers.

tty_driver *__tty_alloc_driver(unsigned lines, module *owner, unsigned long flags) {
  if (!lines || ((flags & TTY_DRIVER_UNNUMBERED_NODE) && lines > 1)) return ERR_PTR(-EINVAL);
  tty_driver *d = static_cast<tty_driver *>(kzalloc(sizeof(tty_driver), GFP_KERNEL));
  if (!d) return ERR_PTR(-ENOMEM);
  d->magic = TTY_DRIVER_MAGIC;
  d->refcount = 1;
  d->num = lines;
  d->owner = owner;
  d->flags = flags;
  INIT_LIST_HEAD(&d->tty_drivers);
  bool ok = true;
  if (!(flags & TTY_DRIVER_DEVPTS_MEM)) {
    d->ttys = static_cast<tty **>(kzalloc(lines * sizeof(tty *), GFP_KERNEL));
    d->termios = static_cast<tty_termios **>(kzalloc(lines * sizeof(tty_termios *), GFP_KERNEL));
    ok = d->ttys && d->termios;
  }
  if (ok && !(flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
    d->ports = static_cast<tty_port **>(kzalloc(lines * sizeof(tty_port *), GFP_KERNEL));
    d->cdevs = static_cast<void **>(kzalloc(lines * sizeof(void *), GFP_KERNEL));
    ok = d->ports && d->cdevs;
  } else if (ok) {
    d->cdevs = static_cast<void **>(kzalloc(sizeof(void *), GFP_KERNEL));
    ok = d->cdevs != nullptr;
  }
  if (!ok) {
    kfree(d->ports);
    kfree(d->ttys);
    kfree(d->termios);
    kfree(d->cdevs);
    kfree(d);
    return ERR_PTR(-ENOMEM);
  }
  return d;
}

void tty_set_operations(tty_driver *d, const tty_ops *ops) { d->ops = ops; }

int tty_register_driver(tty_driver *d) {
  dev_t dev;
  int error;
  if (!d->major) {
    error = alloc_chrdev_region(&dev, (unsigned)d->minor_start, d->num, d->name);
    if (!error) {
      d->major = (int)MAJOR(dev);
      d->minor_start = (int)MINOR(dev);
    }
  } else {
    dev = MKDEV((unsigned)d->major, (unsigned)d->minor_start);
    error = register_chrdev_region(dev, d->num, d->name);
  }
  if (error < 0) return error;

  if (d->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
    cdev *c = cdev_alloc();
    if (!c) {
      unregister_chrdev_region(dev, d->num);
      return -ENOMEM;
    }
    c->ops = &tty_fops;
    c->owner = d->owner;
    error = cdev_add(c, dev, d->num);
    if (error) {
      cdev_ref_put(c);
      unregister_chrdev_region(dev, d->num);
      return error;
    }
    d->cdevs[0] = c;
  }

  mutex_lock(&tty_mutex);
  list_add_tail(&d->tty_drivers, &tty_drivers);
  mutex_unlock(&tty_mutex);

  if (!(d->flags & TTY_DRIVER_DYNAMIC_DEV)) {
    for (unsigned i = 0; i < d->num; i++) {
      device *dv = tty_register_device(d, i, nullptr);
      if (IS_ERR(dv)) {
        error = (int)PTR_ERR(dv);
        while (i--) tty_unregister_device(d, i);
        mutex_lock(&tty_mutex);
        list_del(&d->tty_drivers);
        mutex_unlock(&tty_mutex);
        if (d->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
          cdev_del(static_cast<cdev *>(d->cdevs[0]));
          d->cdevs[0] = nullptr;
        }
        unregister_chrdev_region(dev, d->num);
        return error;
      }
    }
  }
  d->flags |= TTY_DRIVER_INSTALLED;
  return 0;
}

int tty_unregister_driver(tty_driver *d) {
  unregister_chrdev_region(MKDEV((unsigned)d->major, (unsigned)d->minor_start), d->num);
  mutex_lock(&tty_mutex);
  list_del(&d->tty_drivers);
  mutex_unlock(&tty_mutex);
  return 0;
}

void tty_driver_kref_put(tty_driver *d) {
  if (__atomic_sub_fetch(&d->refcount, 1, __ATOMIC_ACQ_REL)) return;
  if (d->flags & TTY_DRIVER_INSTALLED) {
    for (unsigned i = 0; i < d->num; i++) {
      if (d->termios) {
        kfree(d->termios[i]);
        d->termios[i] = nullptr;
      }
      if (!(d->flags & TTY_DRIVER_DYNAMIC_DEV)) tty_unregister_device(d, i);
    }
    if (d->flags & TTY_DRIVER_DYNAMIC_ALLOC) cdev_del(static_cast<cdev *>(d->cdevs[0]));
  }
  kfree(d->cdevs);
  kfree(d->ports);
  kfree(d->termios);
  kfree(d->ttys);
  d->magic = 0;
  kfree(d);
}

device *tty_register_device(tty_driver *d, unsigned index, device *parent) {
  if (index >= d->num) {
    printk(KERN_ERR "Attempt to register invalid tty line number  (%d).\n", (int)index);
    return ERR_PTR(-EINVAL);
  }
  char name[64];
  if (d->type == 4) pty_line_name(d, index, name, sizeof name);
  else line_name(d, index, name, sizeof name);
  dev_t devt = MKDEV((unsigned)d->major, (unsigned)d->minor_start) + index;
  cdev *c = nullptr;
  if (!(d->flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
    c = cdev_alloc();
    if (!c) return ERR_PTR(-ENOMEM);
    c->ops = &tty_fops;
    c->owner = d->owner;
    int err = cdev_add(c, devt, 1);
    if (err) {
      cdev_ref_put(c);
      return ERR_PTR(err);
    }
    d->cdevs[index] = c;
  }
  device *dv = device_create(tty_class, parent, devt, nullptr, "%s", name);
  if (IS_ERR(dv) && c) {
    cdev_del(c);
    d->cdevs[index] = nullptr;
  }
  return dv;
}

void tty_unregister_device(tty_driver *d, unsigned index) {
  device_destroy(tty_class, MKDEV((unsigned)d->major, (unsigned)d->minor_start) + index);
  if (!(d->flags & TTY_DRIVER_DYNAMIC_ALLOC) && d->cdevs[index]) {
    cdev_del(static_cast<cdev *>(d->cdevs[index]));
    d->cdevs[index] = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Terminal objects.

int tty_init_termios(tty *t) {
  tty_driver *d = t->driver;
  tty_termios *saved = d->termios ? d->termios[t->index] : nullptr;
  if ((d->flags & TTY_DRIVER_RESET_TERMIOS) || !saved) t->termios = d->init_termios;
  else t->termios = *saved;
  t->termios.c_ispeed = tty_termios_input_baud_rate(&t->termios);
  t->termios.c_ospeed = tty_termios_baud_rate(&t->termios);
  return 0;
}

void tty_free_termios(tty *t) {
  tty_driver *d = t->driver;
  if ((d->flags & TTY_DRIVER_RESET_TERMIOS) || !d->termios) return;
  tty_termios *slot = d->termios[t->index];
  if (!slot) {
    slot = static_cast<tty_termios *>(kmalloc(sizeof(tty_termios), GFP_KERNEL));
    if (!slot) {
      printk(KERN_WARNING "tty: no memory to save termios state.\n");
      return;
    }
    d->termios[t->index] = slot;
  }
  *slot = t->termios;
}

int tty_standard_install(tty_driver *d, tty *t) {
  int ret = tty_init_termios(t);
  if (ret) return ret;
  __atomic_fetch_add(&d->refcount, 1, __ATOMIC_RELAXED);
  t->count++;
  d->ttys[t->index] = t;
  return 0;
}

int tty_file_check(tty *t, inode *ino, const char *routine) {
  if (!t) {
    printk(KERN_WARNING "null TTY for (%d:%d) in %s\n", (int)MAJOR(ino->i_rdev), (int)MINOR(ino->i_rdev), routine);
    return 1;
  }
  if (t->magic != TTY_MAGIC) {
    printk(KERN_WARNING "bad magic number for tty struct (%d:%d) in %s\n", (int)MAJOR(ino->i_rdev), (int)MINOR(ino->i_rdev),
           routine);
    return 1;
  }
  return 0;
}

u32 tty_devnum(const tty *t) {
  return MKDEV((unsigned)t->driver->major, (unsigned)t->driver->minor_start) + (unsigned)t->index;
}

tty *tty_kref_get(tty *t) {
  if (t) __atomic_fetch_add(&t->refcount, 1, __ATOMIC_RELAXED);
  return t;
}

void tty_kref_put(tty *t) {
  if (!t) return;
  if (__atomic_sub_fetch(&t->refcount, 1, __ATOMIC_ACQ_REL)) return;
  INIT_WORK(&t->hangup_work, release_one_tty);
  schedule_work(&t->hangup_work);
}

int tty_lock_or_signal(tty *t) {
  if (WARN(t->magic != TTY_MAGIC, "L Bad %p\n", t)) return -EIO;
  (void)tty_kref_get(t);
  int ret = mutex_lock_interruptible(&t->legacy_mutex);
  if (ret) tty_kref_put(t);
  return ret;
}

void tty_lock_partner(tty *t, tty *partner) {
  if (partner && partner != t) tty_lock(partner);
}

void tty_unlock_partner(tty *t, tty *partner) {
  if (partner && partner != t) tty_unlock(partner);
}

// The window size changes; the foreground group is told with SIGWINCH once
// terminals have sessions.
int tty_do_resize(tty *t, const tty_winsize *ws) {
  mutex_lock(&t->winsize_mutex);
  t->winsize = *ws;
  mutex_unlock(&t->winsize_mutex);
  return 0;
}

// ---------------------------------------------------------------------------
// Files.

int tty_open(inode *ino, file *f) {
  int ret = nonseekable_open(ino, f);
  if (ret) return ret;
  unsigned saved_flags = f->f_flags;
  dev_t dev = ino->i_rdev;
  for (;;) {
    auto *priv = static_cast<tty_file_private *>(kzalloc(sizeof(tty_file_private), GFP_KERNEL));
    if (!priv) return -ENOMEM;
    bool noctty = (f->f_flags & O_NOCTTY) != 0;
    tty *t;
    if (dev == MKDEV(TTYAUX_MAJOR, 0)) {
      // A controlling terminal is set only by a session leader's open,
      // which comes with sessions; until then no caller has one.
      t = ERR_PTR(-ENXIO);
    } else {
      t = tty_open_by_driver(dev, f, &noctty);
    }
    if (IS_ERR(t)) {
      kfree(priv);
      ret = (int)PTR_ERR(t);
      f->f_flags = saved_flags;
      if (ret != -EAGAIN || signal_pending(current)) return ret;
      schedule();
      continue;
    }
    tty_add_file(t, f, priv);
    check_tty_count(t, "tty_open");
    ret = t->ops->open ? t->ops->open(t, f) : -ENODEV;
    f->f_flags = saved_flags;
    if (ret) {
      tty_unlock(t);
      tty_release(ino, f);
      if (ret != -ERESTARTSYS) return ret;
      if (signal_pending(current)) return ret;
      schedule();
      if (f->f_op != &tty_fops && f->f_op != &console_fops) (void)tty_reset_ops_after_hangup(f);
      continue;
    }
    clear_bit(TTY_HUPPED, &t->flags);
    (void)noctty;
    tty_unlock(t);
    return 0;
  }
}

int tty_release(inode *ino, file *f) {
  tty *t = file_tty(f);
  if (tty_file_check(t, ino, "tty_release")) return 0;
  tty_lock(t);
  check_tty_count(t, "tty_release");
  tty *o = is_pty_master(t->driver) ? t->link : nullptr;
  int idx = t->index;
  tty_driver *d = t->driver;
  if (!(d->flags & TTY_DRIVER_DEVPTS_MEM)) {
    const char *why = nullptr;
    if (idx < 0 || (unsigned)idx >= d->num) {
      printk(KERN_DEBUG "%s: %s: bad idx %d\n", "tty_release_checks", tty_name(t), idx);
      why = "";
    } else if (d->ttys[idx] != t) {
      printk(KERN_DEBUG "%s: %s: bad driver table[%d] = %p\n", "tty_release_checks", tty_name(t), idx,
             d->ttys[idx]);
      why = "";
    } else if (d->other && d->other->ttys && d->other->ttys[idx] != t->link) {
      printk(KERN_DEBUG "%s: %s: bad other table[%d] = %p\n", "tty_release_checks", tty_name(t), idx,
             d->other->ttys[idx]);
      why = "";
    } else if (d->other && t->link && t->link->link != t) {
      printk(KERN_DEBUG "%s: %s: bad link = %p\n", "tty_release_checks", tty_name(t), t->link);
      why = "";
    }
    if (why) {
      tty_unlock(t);
      return 0;
    }
  }
  if (t->ops->close) t->ops->close(t, f);
  tty_lock_partner(t, o);

  long timeout = 0;
  bool warned = false;
  for (;;) {
    bool woke = false;
    if (t->count <= 1) {
      if (waitqueue_active(&t->read_wait)) {
        wake_up_poll(&t->read_wait, POLLIN);
        woke = true;
      }
      if (waitqueue_active(&t->write_wait)) {
        wake_up_poll(&t->write_wait, POLLOUT);
        woke = true;
      }
    }
    if (o && o->count <= 1) {
      if (waitqueue_active(&o->read_wait)) {
        wake_up_poll(&o->read_wait, POLLIN);
        woke = true;
      }
      if (waitqueue_active(&o->write_wait)) {
        wake_up_poll(&o->write_wait, POLLOUT);
        woke = true;
      }
    }
    if (!woke) break;
    if (!warned) {
      printk(KERN_WARNING "%s: %s: read/write wait queue active!\n", "tty_release", tty_name(t));
      warned = true;
    }
    schedule_timeout_killable(timeout);
    if (timeout < 12000) timeout = 2 * timeout + 1;
    else timeout = MAX_SCHEDULE_TIMEOUT;
  }

  if (o && --o->count < 0) {
    printk(KERN_WARNING "%s: bad pty slave count (%d) for %s\n", "tty_release", o->count, tty_name(o));
    o->count = 0;
  }
  if (--t->count < 0) {
    printk(KERN_WARNING "%s: bad tty->count (%d) for %s\n", "tty_release", t->count, tty_name(t));
    t->count = 0;
  }
  tty_del_file(f);
  bool final = !t->count && !(o && o->count);
  tty_unlock_partner(t, o);
  tty_unlock(t);
  if (final) tty_release_final(t);
  return 0;
}

namespace {

ssize_t tty_read(file *f, char *ubuf, size_t count, loff_t *) {
  tty *t = file_tty(f);
  inode *ino = file_inode(f);
  if (tty_file_check(t, ino, "tty_read")) return -EIO;
  if (test_bit(TTY_IO_ERROR, &t->flags)) return -EIO;
  ldisc_instance *ld = tty_ldisc_ref_wait(t);
  if (!ld) return 0;  // hung up: end of file
  ssize_t n = ld->ops->read ? ld->ops->read(t, f, (u32)(uintptr_t)ubuf, count) : -EIO;
  tty_ldisc_deref(ld);
  return n;
}

// Hands the bytes to the discipline in chunks of at most 2048, one writer
// at a time.
ssize_t tty_write(file *f, const char *ubuf, size_t count, loff_t *) {
  tty *t = file_tty(f);
  if (tty_file_check(t, file_inode(f), "tty_write")) return -EIO;
  if (!t->ops->write || test_bit(TTY_IO_ERROR, &t->flags)) return -EIO;
  ldisc_instance *ld = tty_ldisc_ref_wait(t);
  if (!ld) return -EIO;
  if (!ld->ops->write) {
    tty_ldisc_deref(ld);
    return -EIO;
  }
  ssize_t ret;
  if (f->f_flags & O_NONBLOCK) {
    if (!mutex_trylock(&t->atomic_write_lock)) {
      tty_ldisc_deref(ld);
      return -EAGAIN;
    }
  } else if (mutex_lock_interruptible(&t->atomic_write_lock)) {
    tty_ldisc_deref(ld);
    return -ERESTARTSYS;
  }
  size_t chunk = test_bit(TTY_NO_WRITE_SPLIT, &t->flags) ? 65536 : TTY_WRITE_CHUNK;
  if (count < chunk) chunk = count;
  u8 *buf = static_cast<u8 *>(kmalloc(chunk ? chunk : 1, GFP_KERNEL));
  size_t written = 0;
  ret = buf ? 0 : -ENOMEM;
  while (buf && written < count) {
    size_t n = count - written < chunk ? count - written : chunk;
    if (copy_from_user(buf, (u32)(uintptr_t)ubuf + (u32)written, (u32)n)) {
      ret = -EFAULT;
      break;
    }
    ret = ld->ops->write(t, f, buf, n);
    if (ret <= 0) break;
    written += (size_t)ret;
    if ((size_t)ret < n) break;
    if (signal_pending(current)) break;
  }
  kfree(buf);
  mutex_unlock(&t->atomic_write_lock);
  tty_ldisc_deref(ld);
  return written ? (ssize_t)written : ret;
}

unsigned tty_poll(file *f, poll_table *pt) {
  tty *t = file_tty(f);
  if (tty_file_check(t, file_inode(f), "tty_poll")) return 0;
  ldisc_instance *ld = tty_ldisc_ref_wait(t);
  if (!ld) return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM;
  unsigned mask = ld->ops->poll ? ld->ops->poll(t, f, pt) : 0;
  tty_ldisc_deref(ld);
  return mask;
}

constexpr unsigned TIOCGWINSZ = 0x40087468, TIOCSWINSZ = 0x80087467, FIONBIO = 0x667e, TIOCEXCL = 0x740d,
                   TIOCNXCL = 0x740e, TIOCGEXCL = 0x40045440, TIOCGETD = 0x7400, TIOCSETD = 0x7401,
                   TIOCGDEV = 0x40045432, TIOCSBRK = 0x5427, TIOCCBRK = 0x5428, TCFLSH = 0x5407;

long tty_ioctl(file *f, unsigned cmd, unsigned long arg) {
  tty *t = file_tty(f);
  if (tty_file_check(t, file_inode(f), "tty_ioctl")) return -EINVAL;
  tty *rt = (is_pty_master(t->driver) && t->link) ? t->link : t;
  if (cmd == TIOCSETD || cmd == TIOCSBRK) {
    int ret = tty_check_change(t);
    if (ret) return ret;
    tty_wait_until_sent(t, 0);
    if (signal_pending(current)) return -EINTR;
  } else if (cmd == TIOCCBRK) {
    int ret = tty_check_change(t);
    if (ret) return ret;
  }
  switch (cmd) {
    case TIOCGWINSZ: {
      mutex_lock(&rt->winsize_mutex);
      tty_winsize ws = rt->winsize;
      mutex_unlock(&rt->winsize_mutex);
      return copy_to_user((u32)arg, &ws, sizeof ws) ? -EFAULT : 0;
    }
    case TIOCSWINSZ: {
      tty_winsize ws;
      if (copy_from_user(&ws, (u32)arg, sizeof ws)) return -EFAULT;
      return rt->ops->resize ? rt->ops->resize(rt, &ws) : tty_do_resize(rt, &ws);
    }
    case FIONBIO: {
      int v;
      if (copy_from_user(&v, (u32)arg, 4)) return -EFAULT;
      if (v) f->f_flags |= O_NONBLOCK;
      else f->f_flags &= ~O_NONBLOCK;
      return 0;
    }
    case TIOCEXCL:
      set_bit(TTY_EXCLUSIVE, &t->flags);
      return 0;
    case TIOCNXCL:
      clear_bit(TTY_EXCLUSIVE, &t->flags);
      return 0;
    case TIOCGEXCL: {
      int v = test_bit(TTY_EXCLUSIVE, &t->flags) ? 1 : 0;
      return copy_to_user((u32)arg, &v, 4) ? -EFAULT : 0;
    }
    case TIOCGETD: {
      ldisc_instance *ld = tty_ldisc_ref_wait(t);
      if (!ld) return -EIO;
      int v = ld->ops->num;
      tty_ldisc_deref(ld);
      return copy_to_user((u32)arg, &v, 4) ? -EFAULT : 0;
    }
    case TIOCSETD: {
      int v;
      if (copy_from_user(&v, (u32)arg, 4)) return -EFAULT;
      return ldisc_switch(t, v);
    }
    case TIOCGDEV: {
      u32 d = tty_devnum(rt);
      u32 v = (MINOR(d) & 0xff) | (MAJOR(d) << 8) | ((MINOR(d) & ~0xffu) << 12);
      return copy_to_user((u32)arg, &v, 4) ? -EFAULT : 0;
    }
    case TIOCSBRK:
      return t->ops->set_break ? t->ops->set_break(t, -1) : 0;
    case TIOCCBRK:
      return t->ops->set_break ? t->ops->set_break(t, 0) : 0;
    case TCFLSH:
      if ((arg == 0 || arg == 2) && t->ldisc) {
        ldisc_instance *ld = tty_ldisc_ref_wait(t);
        if (ld) {
          tty_flip_discard(t, ld);
          tty_ldisc_deref(ld);
        }
      }
      break;
  }
  if (t->ops->ioctl) {
    int ret = t->ops->ioctl(t, cmd, arg);
    if (ret != -ENOIOCTLCMD) return ret;
  }
  ldisc_instance *ld = tty_ldisc_ref_wait(t);
  if (!ld) return -EIO;
  int ret = ld->ops->ioctl ? ld->ops->ioctl(t, f, cmd, arg) : -EINVAL;
  tty_ldisc_deref(ld);
  return ret == -ENOIOCTLCMD ? -ENOTTY : ret;
}

char *tty_devnode(device *dev, u16 *mode) {
  if (mode && (dev->devt == MKDEV(TTYAUX_MAJOR, 0) || dev->devt == MKDEV(TTYAUX_MAJOR, 2))) *mode = 0666;
  return nullptr;
}

int __init tty_class_setup() {
  tty_class = class_create(nullptr, "tty");
  if (IS_ERR(tty_class)) return (int)PTR_ERR(tty_class);
  tty_class->devnode = tty_devnode;
  n_tty_init();
  return 0;
}

}  // namespace

postcore_initcall(tty_class_setup);

void __init tty_aux_nodes_init() {
  cdev *tty_cdev = cdev_alloc();
  if (tty_cdev) cdev_init(tty_cdev, &tty_fops);
  if (!tty_cdev || cdev_add(tty_cdev, MKDEV(TTYAUX_MAJOR, 0), 1) ||
      register_chrdev_region(MKDEV(TTYAUX_MAJOR, 0), 1, "/dev/tty") < 0)
    panic("Couldn't register /dev/tty driver\n");
  (void)device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 0), nullptr, "tty");

  cdev *console_cdev = cdev_alloc();
  if (console_cdev) cdev_init(console_cdev, &console_fops);
  if (!console_cdev || cdev_add(console_cdev, MKDEV(TTYAUX_MAJOR, 1), 1) ||
      register_chrdev_region(MKDEV(TTYAUX_MAJOR, 1), 1, "/dev/console") < 0)
    panic("Couldn't register /dev/console driver\n");
  (void)device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 1), nullptr, "console");
}
