// The terminal core: the driver registry, one terminal object per open
// line made on first open and released at the last close, the file
// operations that reach the line discipline, and the two auxiliary nodes
// of major 5 ("/dev/tty" and "/dev/console").
//
// `tty_mutex` guards the driver list, the drivers' tables, creation,
// lookup and the final release; the terminal lock is held across open and
// release. A terminal's record is freed by work queued when its last
// reference goes, so a release never frees what a sleeper still holds.
#include <mips/ioctl.h>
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
#include <veska/delay.h>
#include <veska/fcntl.h>
#include <veska/irqflags.h>
#include <veska/pid.h>
#include <veska/printk.h>
#include <veska/proc_fs.h>
#include <veska/rcupdate.h>
#include <veska/read_write.h>
#include <veska/sched.h>
#include <veska/sched/signal.h>
#include <veska/serial_core.h>
#include <veska/signal.h>
#include <veska/timekeeping.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/tty.h>
#include <mips/uaccess.h>

// Lock order is tty_mutex first, terminal lock second: do_tty_init_dev locks the new terminal
// while its caller holds the mutex. Opens that find an existing terminal drop the mutex before
// sleeping on its lock, and tty_release unlocks the terminal before the final teardown takes the
// mutex. Taking tty_mutex with a terminal lock held would invert this order.
DEFINE_MUTEX(tty_mutex);
class_ *tty_class;

namespace {

constexpr unsigned TTYAUX_MAJOR = 5;
constexpr size_t TTY_WRITE_CHUNK = 2048;
// Stamped into `magic` right before a terminal record is freed, so that tty_file_check can
// complain about a stale pointer while the memory still holds the stamp.
constexpr int DEAD_MAGIC = (int)0xdeaddead;

constinit list_head tty_drivers = LIST_HEAD_INIT(tty_drivers);

ssize_t tty_read(file *f, char *ubuf, size_t count, loff_t *pos);
ssize_t tty_write(file *f, const char *ubuf, size_t count, loff_t *pos);
ssize_t redirected_tty_write(file *f, const char *ubuf, size_t count, loff_t *pos);
long tty_ioctl(file *f, unsigned cmd, unsigned long arg);
unsigned tty_poll(file *f, poll_table *pt);
int tty_fasync(int fd, file *f, int on);

// The function pointers also serve as identity: __tty_hangup recognises a terminal's files by
// `write`, and task_tty_fd by `read`. Another table for terminal files has to keep these pointers
// or be added to those comparisons.
constinit const file_operations tty_fops = {
    .llseek = no_llseek,
    .read = tty_read,
    .write = tty_write,
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
    .fasync = tty_fasync,
};

// The console node: writes go to the redirection file when one is set.
constinit const file_operations console_fops = {
    .llseek = no_llseek,
    .read = tty_read,
    .write = redirected_tty_write,
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
    .fasync = tty_fasync,
};

// A read after hangup reports end of file, not an error, while a write gets EIO. tty_read also
// calls this when tty_ldisc_ref_wait yields no discipline, so both situations look the same to the
// caller.
ssize_t hung_up_tty_read(file *, char *, size_t, loff_t *) { return 0; }
ssize_t hung_up_tty_write(file *, const char *, size_t, loff_t *) { return -EIO; }
// Reports readiness in both directions so that a poller does not sleep on a dead line and learns
// of the hangup from its next read or write.
unsigned hung_up_tty_poll(file *, poll_table *) {
  return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM;
}
long hung_up_tty_ioctl(file *, unsigned cmd, unsigned long) { return cmd == 0x80047476 ? -ENOTTY : -EIO; }

// Installed on every file of a terminal that was hung up.
constinit const file_operations hung_up_tty_fops = {
    .llseek = no_llseek,
    .read = hung_up_tty_read,
    .write = hung_up_tty_write,
    .poll = hung_up_tty_poll,
    .unlocked_ioctl = hung_up_tty_ioctl,
    .compat_ioctl = hung_up_tty_ioctl,
    .release = tty_release,
};

// Where console writes go instead (TIOCCONS); counted.
constinit DEFINE_SPINLOCK(redirect_lock);
// Read and changed under redirect_lock. Whoever takes the pointer out inherits its reference and
// drops it with fput.
file *redirect;

bool is_pty_master(const tty_driver *d) { return d->type == 4 && d->subtype == 1; }
bool is_pty_slave(const tty_driver *d) { return d->type == 4 && d->subtype == 2; }

// An unnumbered driver can use its bare name because __tty_alloc_driver refuses it more than one
// line; otherwise name_base shifts the printed number away from the table index.
void line_name(const tty_driver *d, unsigned index, char *buf, size_t size) {
  if (d->flags & TTY_DRIVER_UNNUMBERED_NODE) snprintf(buf, size, "%s", d->name);
  else snprintf_name_number(buf, size, d->name, (int)index + d->name_base);
}

void pty_line_name(const tty_driver *d, unsigned index, char *buf, size_t size) {
  static const char letters[] = "pqrstuvwxyzabcde";
  // The upper four bits of the number pick the letter and the lower four the hex digit. With
  // name_base 0, slave index 18 gives letter 1 and digit 2, so "ttyq2"; the masks make the names
  // repeat after 256 lines.
  int i = (int)index + d->name_base;
  snprintf(buf, size, "%s%c%x", d->subtype == 2 ? "tty" : d->name, letters[(i >> 4) & 15], i & 15);
}

tty_file_private *file_tty_priv(file *f) { return static_cast<tty_file_private *>(f->private_data); }
// Gives null for a file that has no record attached; the file operations pass that null to
// tty_file_check or test it themselves.
tty *file_tty(file *f) {
  tty_file_private *p = file_tty_priv(f);
  return p ? p->tty : nullptr;
}

// Cannot fail, because the caller allocated `priv` beforehand. tty_open calls it with the terminal
// lock held, which keeps the list steady for the walks in check_tty_count and __tty_hangup.
void tty_add_file(tty *t, file *f, tty_file_private *priv) {
  priv->tty = t;
  priv->file = f;
  f->private_data = priv;
  list_add(&priv->list, &t->tty_files);
}

// Clearing private_data makes a second call harmless and makes file_tty answer null from here on.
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
  // An open master holds one count on its slave without having a file on the slave's list, and
  // tty_release of the master gives it back. Without this extra one, an open pair would be
  // reported as a mismatch.
  if (is_pty_slave(t->driver) && t->link && t->link->count) files++;
  if (t->count != files)
    printk(KERN_WARNING "Warning: dev (%s) tty->count(%d) != #fd's(%d) in %s\n", tty_name(t), t->count, files,
           routine);
}

// Runs from the work queue once tty_kref_release has pointed hangup_work here. The driver
// reference dropped is the one taken when the terminal was installed, so the driver can disappear
// at that put and is not touched afterwards.
void release_one_tty(work_item *w) {
  tty *t = container_of(w, tty, hangup_work);
  tty_driver *d = t->driver;
  if (t->ops && t->ops->cleanup) t->ops->cleanup(t);
  t->magic = 0;
  tty_driver_kref_put(d);
  // No file can remain: the last file's release came before the last
  // reference.
  INIT_LIST_HEAD(&t->tty_files);
  put_pid(t->pgrp);
  put_pid(t->session);
  kfree(t->write_buf);
  t->magic = DEAD_MAGIC;
  kfree(t);
}

void do_tty_hangup(work_item *w);
void do_SAK_work(work_item *w);

// The record starts with one reference, which release_tty drops, and an open count of 0, which the
// install step raises. No driver reference is taken here, so a record that was not installed must
// not go through release_one_tty.
tty *do_alloc_tty_struct(tty_driver *d, int idx) {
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
  INIT_WORK(&t->hangup_work, do_tty_hangup);
  INIT_WORK(&t->SAK_work, do_SAK_work);
  t->driver = d;
  t->ops = d->ops;
  t->index = idx;
  line_name(d, (unsigned)idx, t->name, sizeof t->name);
  return t;
}

// A driver's own install replaces tty_standard_install entirely. It therefore has to take the
// driver reference that release_one_tty drops and raise the open count that tty_release lowers.
int tty_driver_install(tty_driver *d, tty *t) {
  return d->ops->install ? d->ops->install(d, t) : tty_standard_install(d, t);
}

// Once the slot is empty, the next lookup finds nothing and the open makes a fresh terminal.
void tty_driver_remove(tty_driver *d, tty *t) {
  if (d->ops->remove) d->ops->remove(d, t);
  else d->ttys[t->index] = nullptr;
}

// The pointer is borrowed: it stays good while tty_mutex is held, and the opener takes its own
// reference before letting the mutex go.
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
  // Saves the settings while the index and table still belong to this terminal. The next open of
  // the line reads them in tty_init_termios, and tty_mutex keeps that open from running in
  // between.
  tty_free_termios(t);
  tty_driver_remove(t->driver, t);
  // A pair's ports are freed with their terminals, and a write on one side
  // queues input work on the other's port: both works are cancelled and
  // waited for before either reference goes.
  if (t->port) {
    t->port->tty = nullptr;
    tty_flip_cancel(t->port);
    t->port->itty = nullptr;
  }
  if (t->link) {
    if (t->link->port) {
      t->link->port->tty = nullptr;
      tty_flip_cancel(t->link->port);
    }
    // Both halves of a pair are given up in one final release, so the partner's initial reference
    // is dropped here as well.
    tty_kref_put(t->link);
  }
  tty_kref_put(t);
}

// Must run without the terminal lock, since the hangup work takes that lock and waiting for it
// would deadlock. Both works have to be idle before release_tty, because the last reference reuses
// hangup_work for freeing the record.
void tty_release_final(tty *t) {
  ldisc_release_pair(t);
  (void)flush_work(&t->hangup_work);
  (void)flush_work(&t->SAK_work);
  if (t->link) {
    (void)flush_work(&t->link->hangup_work);
    (void)flush_work(&t->link->SAK_work);
  }
  mutex_lock(&tty_mutex);
  release_tty(t, t->index);
  mutex_unlock(&tty_mutex);
}

// Made on first open, with `tty_mutex` held; returned locked.
tty *do_tty_init_dev(tty_driver *d, int idx) {
  tty *t = do_alloc_tty_struct(d, idx);
  if (!t) return ERR_PTR(-ENOMEM);
  // Locked before install puts the terminal in the driver's table. An opener that finds it there
  // then waits on this lock until tty_open has finished the first open.
  tty_lock(t);
  int ret = tty_driver_install(d, t);
  if (ret < 0) {
    tty_unlock(t);
    // After a failed install the record is unpublished and has taken no driver reference, so it is
    // freed directly. Dropping the reference count would end in release_one_tty, which puts a
    // driver reference.
    ldisc_detach(t);
    t->magic = DEAD_MAGIC;
    kfree(t);
    return ERR_PTR(ret);
  }
  // A port chosen by the install step wins; otherwise it comes from the driver's per-line table,
  // which drivers with TTY_DRIVER_DYNAMIC_ALLOC do not have.
  if (!t->port) t->port = d->ports ? d->ports[idx] : nullptr;
  if (t->port) {
    t->port->tty = t;
    t->port->itty = t;
  } else if (printk_ratelimit()) {
    printk(KERN_WARNING "%s: %s driver does not set tty->port. This will crash the kernel later. Fix the driver!\n",
           "tty_init_dev", d->driver_name);
  }
  ret = ldisc_open_pair(t, t->link);
  if (ret) {
    // The lock lives inside the record, so it is released before release_tty can give the record
    // up. tty_mutex, which release_tty checks for, is still held by the caller.
    tty_unlock(t);
    if (printk_ratelimit()) printk(KERN_INFO "tty_init_dev: ldisc open failed, clearing slot %d\n", idx);
    release_tty(t, idx);
    return ERR_PTR(ret);
  }
  return t;
}

// Expects the terminal lock. A count of 0 means the last close has happened but the slot is not
// cleared yet; -EAGAIN sends tty_open round again until the old terminal is gone. A master cannot
// be opened twice.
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
    // A driver owns `num` consecutive numbers from its base. With major 4, minor_start 64 and num
    // 4, device 4:66 matches with index 2, while 4:68 lies just past the end and the search goes
    // on.
    if (dev < base || dev >= base + d->num) continue;
    *index = (int)(dev - base);
    // Taken under tty_mutex, so the driver cannot vanish between lookup and use; the caller drops
    // it with tty_driver_kref_put.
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
    // The console node has no line of its own: the console code names the driver and index it
    // stands for. The reference is taken by hand below to match what find_driver does, so that one
    // put at the end serves both branches.
    d = console_get_tty_driver(&index);
    if (!d) {
      mutex_unlock(&tty_mutex);
      return ERR_PTR(-ENODEV);
    }
    __atomic_fetch_add(&d->refcount, 1, __ATOMIC_RELAXED);
    // Keeps the open from blocking; tty_open restores the saved flags afterwards, so the caller's
    // later reads and writes are unaffected.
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
    // Sleeping on one terminal's lock with tty_mutex held would stall opens of the others. The
    // reference just taken keeps the record alive in the meantime.
    mutex_unlock(&tty_mutex);
    int ret = tty_lock_or_signal(t);
    // The lookup's reference can go at once: on success tty_lock_or_signal has taken another that
    // goes with the lock, and on failure the terminal is not used again.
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
    t = do_tty_init_dev(d, index);
    mutex_unlock(&tty_mutex);
  }
  // Covers success and failure alike, because an installed terminal holds a driver reference of
  // its own.
  tty_driver_kref_put(d);
  return t;
}

tty *tty_reset_ops_after_hangup(file *f) {
  f->f_op = &tty_fops;
  return nullptr;
}

// "/dev/tty": the caller's controlling terminal, opened again; returned
// locked.
tty *tty_open_current_tty(file *f) {
  tty *t = get_current_tty();
  if (!t) return ERR_PTR(-ENXIO);
  f->f_flags |= O_NONBLOCK;
  // The reference from get_current_tty is kept until the lock is held, so a hangup that detaches
  // the caller's terminal cannot free the record during the wait.
  tty_lock(t);
  tty_kref_put(t);
  int ret = tty_open_again(t);
  if (ret) {
    tty_unlock(t);
    return ERR_PTR(ret);
  }
  return t;
}

int __tty_fasync(int fd, file *f, int on);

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
  // A driver with TTY_DRIVER_DEVPTS_MEM gets neither table. It needs its own lookup, install and
  // remove methods, since the default ones index `ttys`.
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
    // With TTY_DRIVER_DYNAMIC_ALLOC a single character device covers the whole number range and
    // sits in slot 0; otherwise there is one slot per line, filled in tty_register_device_attr.
    d->cdevs = static_cast<void **>(kzalloc(sizeof(void *), GFP_KERNEL));
    ok = d->cdevs != nullptr;
  }
  if (!ok) {
    // Tables that were not allocated are still null from kzalloc, and kfree accepts null, so one
    // exit serves whichever step failed.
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
  // Major 0 asks for a free range. The numbers obtained are stored back because find_driver,
  // tty_devnum and the device registration compute from them.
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
      // The character device did not go live, so dropping the reference from cdev_alloc is enough;
      // cdev_del is for one that was added.
      cdev_ref_put(c);
      unregister_chrdev_region(dev, d->num);
      return error;
    }
    d->cdevs[0] = c;
  }

  mutex_lock(&tty_mutex);
  // Listed before the nodes are created, so that an open provoked by a new node already finds its
  // driver.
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
  // Set after the last step that can fail. tty_driver_kref_put removes nodes and the shared
  // character device when it sees this flag, so setting it earlier would undo a failed
  // registration twice.
  d->flags |= TTY_DRIVER_INSTALLED;
  proc_tty_driver_add(d);
  return 0;
}

// Keeps find_driver from returning the driver, but frees nothing. Nodes, tables and saved settings
// last until the final reference goes in tty_driver_kref_put, so terminals still open keep working
// data.
int tty_unregister_driver(tty_driver *d) {
  unregister_chrdev_region(MKDEV((unsigned)d->major, (unsigned)d->minor_start), d->num);
  mutex_lock(&tty_mutex);
  list_del(&d->tty_drivers);
  mutex_unlock(&tty_mutex);
  proc_tty_driver_remove(d);
  return 0;
}

// The last put takes down what registration built and then the record. A driver that was allocated
// but not registered lacks TTY_DRIVER_INSTALLED and loses just its tables.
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
    // The shared character device goes after the loop; per-line ones are deleted by
    // tty_unregister_device, which leaves slot 0 alone for such drivers.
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
  return tty_register_device_attr(d, index, parent, nullptr, nullptr);
}

device *tty_register_device_attr(tty_driver *d, unsigned index, device *parent, void *drvdata,
                                 const attribute_group **groups) {
  if (index >= d->num) {
    printk(KERN_ERR "Attempt to register invalid tty line number  (%d).\n", (int)index);
    return ERR_PTR(-EINVAL);
  }
  char name[64];
  if (d->type == 4) pty_line_name(d, index, name, sizeof name);
  else line_name(d, index, name, sizeof name);
  dev_t devt = MKDEV((unsigned)d->major, (unsigned)d->minor_start) + index;
  cdev *c = nullptr;
  // The line's character device goes live before the node is announced below, so that a program
  // opening the node at once reaches tty_open. Drivers with one shared device had it added in
  // tty_register_driver.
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
  device *dv = device_create_with_groups(tty_class, parent, devt, drvdata, groups, "%s", name);
  if (IS_ERR(dv) && c) {
    cdev_del(c);
    d->cdevs[index] = nullptr;
  }
  return dv;
}

// Reverses registration: the node disappears first, then the character device behind it. Clearing
// the slot makes a repeated call skip the second step.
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
  // Settings outlive a terminal: the slot is filled at the final release and read here at the next
  // first open. It is null until a line has been closed once, and then the driver's defaults
  // apply, as they do when the driver asks for a reset.
  if ((d->flags & TTY_DRIVER_RESET_TERMIOS) || !saved) t->termios = d->init_termios;
  else t->termios = *saved;
  // The numeric speeds are derived again from the chosen settings, so that they agree with the
  // flags whichever source was copied.
  t->termios.c_ispeed = tty_termios_input_baud_rate(&t->termios);
  t->termios.c_ospeed = tty_termios_baud_rate(&t->termios);
  return 0;
}

void tty_free_termios(tty *t) {
  tty_driver *d = t->driver;
  if ((d->flags & TTY_DRIVER_RESET_TERMIOS) || !d->termios) return;
  tty_termios *slot = d->termios[t->index];
  if (!slot) {
    // The slot is allocated at the first final release of the line and reused later; the driver's
    // last put frees it. If memory runs out, the next open simply falls back to the driver's
    // defaults.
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
  // Comes first because it is the step with an error result, so there is nothing to undo. The
  // count raised below belongs to the open in progress, which is why a first open does not go
  // through tty_open_again.
  int ret = tty_init_termios(t);
  if (ret) return ret;
  __atomic_fetch_add(&d->refcount, 1, __ATOMIC_RELAXED);
  t->count++;
  d->ttys[t->index] = t;
  return 0;
}

// Nonzero means unusable. Callers translate it in their own way: read and write return EIO, ioctl
// EINVAL, poll an empty mask, and release treats it as nothing to do.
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

// Reuses hangup_work for the free instead of carrying a second work item. That is sound for an
// installed terminal because tty_release_final has already waited for a pending hangup.
void tty_kref_release(tty *t) {
  INIT_WORK(&t->hangup_work, release_one_tty);
  schedule_work(&t->hangup_work);
}

// On success the caller holds a reference together with the lock, so the record cannot be freed
// under a locked mutex. On an interrupted wait the reference is returned here and the caller must
// not unlock.
int tty_lock_or_signal(tty *t) {
  if (WARN(t->magic != TTY_MAGIC, "L Bad %p\n", t)) return -EIO;
  (void)tty_kref_get(t);
  int ret = mutex_lock_interruptible(&t->legacy_mutex);
  if (ret) tty_kref_put(t);
  return ret;
}

// The check against `t` prevents locking the same mutex twice. For a pair, tty_release locks the
// master first and its slave second; other code locking both has to keep that order.
void tty_lock_partner(tty *t, tty *partner) {
  if (partner && partner != t) tty_lock(partner);
}

void tty_unlock_partner(tty *t, tty *partner) {
  if (partner && partner != t) tty_unlock(partner);
}

// The window size changes; the foreground group is told.
int tty_do_resize(tty *t, const tty_winsize *ws) {
  mutex_guard g(&t->winsize_mutex);
  if (!memcmp(ws, &t->winsize, sizeof *ws)) return 0;
  // Signalling before the store is harmless: a handler that asks for the size with TIOCGWINSZ
  // waits on winsize_mutex, held here until the new size is in place. An unchanged size returned
  // earlier without a signal.
  tty_signal_pgrp(t, SIGWINCH);
  t->winsize = *ws;
  return 0;
}

// ---------------------------------------------------------------------------
// Files.

int tty_open(inode *ino, file *f) {
  int ret = nonseekable_open(ino, f);
  if (ret) return ret;
  // The open helpers force O_NONBLOCK for /dev/tty and the console; this copy restores what the
  // caller asked for on success, on failure and before a retry.
  unsigned saved_flags = f->f_flags;
  dev_t dev = ino->i_rdev;
  for (;;) {
    // Allocated before the terminal is looked up, so that running out of memory needs no undoing
    // of an open.
    auto *priv = static_cast<tty_file_private *>(kzalloc(sizeof(tty_file_private), GFP_KERNEL));
    if (!priv) return -ENOMEM;
    bool noctty = (f->f_flags & O_NOCTTY) != 0;
    tty *t;
    if (dev == MKDEV(TTYAUX_MAJOR, 0)) {
      t = tty_open_current_tty(f);
    } else {
      t = tty_open_by_driver(dev, f, &noctty);
    }
    if (IS_ERR(t)) {
      kfree(priv);
      ret = (int)PTR_ERR(t);
      f->f_flags = saved_flags;
      // -EAGAIN means the terminal found is being torn down. The CPU is yielded and the whole
      // lookup repeated, which ends in a new terminal once the old slot is empty; a pending signal
      // ends the loop.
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
      // The file is attached and counted by now, so a failed open is undone by a full release. The
      // lock is dropped first because tty_release takes it itself.
      tty_release(ino, f);
      if (ret != -ERESTARTSYS) return ret;
      if (signal_pending(current)) return ret;
      schedule();
      // A hangup during the failed attempt may have swapped the file's operations for the hung-up
      // table; a retry that succeeded with that table would give a file that answers every write
      // with EIO.
      if (f->f_op != &tty_fops && f->f_op != &console_fops) (void)tty_reset_ops_after_hangup(f);
      continue;
    }
    // A successful open revives a terminal that was hung up. Left set, the bit would make
    // __tty_hangup return early and ignore the next hangup.
    clear_bit(TTY_HUPPED, &t->flags);
    if (!noctty) tty_open_proc_set_tty(f, t);
    tty_unlock(t);
    return 0;
  }
}

// Drops one file from the terminal. Under the lock it calls the driver, wakes leftover sleepers,
// lowers the counts and detaches the file; whether this was the last close is decided before
// unlocking, and the teardown follows without the lock.
int tty_release(inode *ino, file *f) {
  tty *t = file_tty(f);
  if (tty_file_check(t, ino, "tty_release")) return 0;
  tty_lock(t);
  check_tty_count(t, "tty_release");
  (void)__tty_fasync(-1, f, 0);
  tty *o = is_pty_master(t->driver) ? t->link : nullptr;
  int idx = t->index;
  tty_driver *d = t->driver;
  // Cross-checks the record against the driver's tables and its partner. On a mismatch the release
  // stops before the driver or the counts are touched.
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
  // Called for each released file, not just the last one, and before the count is lowered, so the
  // driver sees a count of 1 at the last close.
  if (t->ops->close) t->ops->close(t, f);
  tty_lock_partner(t, o);

  long timeout = 0;
  bool warned = false;
  // Nobody may still sleep on a terminal whose last file is going. Sleepers are woken and given
  // time to leave, and the queues are looked at again until a pass finds none.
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
    // The waits run 0, 1, 3, 7 and so on up to 16383 ticks; being past 12000, that one is followed
    // by waits without a time limit.
    if (timeout < 12000) timeout = 2 * timeout + 1;
    else timeout = MAX_SCHEDULE_TIMEOUT;
  }

  // Closing a master gives back the count it holds on its slave, the one check_tty_count allows
  // for.
  if (o && --o->count < 0) {
    printk(KERN_WARNING "%s: bad pty slave count (%d) for %s\n", "tty_release", o->count, tty_name(o));
    o->count = 0;
  }
  if (--t->count < 0) {
    printk(KERN_WARNING "%s: bad tty->count (%d) for %s\n", "tty_release", t->count, tty_name(t));
    t->count = 0;
  }
  tty_del_file(f);
  // At the last close, processes of the session must not keep this as their controlling terminal,
  // or /dev/tty would lead them to a terminal on its way out.
  if (!t->count || (o && !o->count)) {
    irq_save_guard g;
    if (!t->count) session_clear_tty(t->session);
    if (o && !o->count) session_clear_tty(o->session);
  }
  // Settled while the locks are still held. Afterwards openers see count 0 and get -EAGAIN from
  // tty_open_again, so the count cannot rise again and one release does the teardown.
  bool final = !t->count && !(o && o->count);
  tty_unlock_partner(t, o);
  tty_unlock(t);
  if (final) tty_release_final(t);
  return 0;
}

namespace {

// Access and modification times move only when the change shows in more
// than the lowest bits, so a busy terminal does not dirty its node on
// every byte.
void tty_update_time(timespec *time) {
  s64 sec = ktime_get_real_seconds();
  // Compares times in blocks of eight seconds. With 1000 stored, a read at 1005 differs in the low
  // three bits alone and changes nothing; at 1008 a higher bit differs and the new time is stored.
  if ((sec ^ time->tv_sec) & ~7) time->tv_sec = (s32)sec;
}

ssize_t tty_read(file *f, char *ubuf, size_t count, loff_t *) {
  tty *t = file_tty(f);
  inode *ino = file_inode(f);
  if (tty_file_check(t, ino, "tty_read")) return -EIO;
  if (test_bit(TTY_IO_ERROR, &t->flags)) return -EIO;
  ldisc_instance *ld = tty_ldisc_ref_wait(t);
  if (!ld) return hung_up_tty_read(f, ubuf, count, nullptr);
  ssize_t n = ld->ops->read ? ld->ops->read(t, f, (u32)(uintptr_t)ubuf, count) : -EIO;
  tty_ldisc_deref(ld);
  if (n > 0) tty_update_time(&ino->i_atime);
  return n;
}

// Hands the bytes to the discipline in chunks of at most 2048 (65536 for
// a terminal that asks not to split), one writer at a time.
ssize_t do_tty_write(ldisc_instance *ld, tty *t, file *f, const char *ubuf, size_t count) {
  // A non-blocking writer does not wait for another writer either; it gets -EAGAIN, and the
  // wake-up at the end tells it when to try again.
  if (f->f_flags & O_NONBLOCK) {
    if (!mutex_trylock(&t->atomic_write_lock)) return -EAGAIN;
  } else if (mutex_lock_interruptible(&t->atomic_write_lock)) {
    return -ERESTARTSYS;
  }
  size_t chunk = test_bit(TTY_NO_WRITE_SPLIT, &t->flags) ? 65536 : TTY_WRITE_CHUNK;
  // Splits the request: 5000 bytes go out as 2048, 2048 and 904 if the discipline accepts each
  // piece whole.
  if (count < chunk) chunk = count;
  ssize_t ret = 0;
  if (t->write_cnt < chunk) {
    // The buffer is kept between writes and grows but does not shrink. A first write of 100 bytes
    // allocates 1024, later short writes reuse it, and a write of 3000 raises it to 2048.
    // atomic_write_lock guards it.
    size_t size = chunk < 1024 ? 1024 : chunk;
    u8 *buf = static_cast<u8 *>(kmalloc(size, GFP_KERNEL));
    if (!buf) {
      mutex_unlock(&t->atomic_write_lock);
      return -ENOMEM;
    }
    // The old buffer is freed after its replacement exists, so a failed allocation leaves the
    // terminal with a usable one.
    kfree(t->write_buf);
    t->write_buf = buf;
    t->write_cnt = size;
  }
  size_t written = 0;
  for (;;) {
    size_t n = count < chunk ? count : chunk;
    if (copy_from_user(t->write_buf, (u32)(uintptr_t)ubuf + (u32)written, (u32)n)) {
      ret = -EFAULT;
      break;
    }
    ret = ld->ops->write(t, f, t->write_buf, n);
    // The discipline may take fewer bytes than offered; the next pass copies again from the first
    // byte not taken. Zero or an error ends the loop.
    if (ret <= 0) break;
    written += (size_t)ret;
    count -= (size_t)ret;
    if (!count) break;
    ret = -ERESTARTSYS;
    if (signal_pending(current)) break;
    cond_resched();
  }
  // Bytes already accepted win over a later fault, error or signal: the caller gets the short
  // count and meets the condition again, if it persists, on its next write.
  if (written) {
    tty_update_time(&file_inode(f)->i_mtime);
    ret = (ssize_t)written;
  }
  mutex_unlock(&t->atomic_write_lock);
  wake_up_interruptible_poll(&t->write_wait, POLLOUT);
  return ret;
}

ssize_t tty_write(file *f, const char *ubuf, size_t count, loff_t *) {
  tty *t = file_tty(f);
  if (tty_file_check(t, file_inode(f), "tty_write")) return -EIO;
  if (!t->ops->write || test_bit(TTY_IO_ERROR, &t->flags)) return -EIO;
  if (!t->ops->write_room) printk(KERN_ERR "tty driver %s lacks a write_room method.\n", t->driver->name);
  ldisc_instance *ld = tty_ldisc_ref_wait(t);
  if (!ld) return hung_up_tty_write(f, ubuf, count, nullptr);
  ssize_t ret = ld->ops->write ? do_tty_write(ld, t, f, ubuf, count) : -EIO;
  tty_ldisc_deref(ld);
  return ret;
}

ssize_t redirected_tty_write(file *f, const char *ubuf, size_t count, loff_t *pos) {
  file *p = nullptr;
  {
    spin_lock_guard g(&redirect_lock);
    // The reference is taken under the lock because TIOCCONS or a hangup may drop the redirection
    // at the same moment. The write itself can sleep and so happens after the lock is released.
    if (redirect) p = get_file(redirect);
  }
  if (!p) return tty_write(f, ubuf, count, pos);
  ssize_t res = vfs_write(p, ubuf, count, &p->f_pos);
  fput(p);
  return res;
}

unsigned tty_poll(file *f, poll_table *pt) {
  tty *t = file_tty(f);
  if (tty_file_check(t, file_inode(f), "tty_poll")) return 0;
  ldisc_instance *ld = tty_ldisc_ref_wait(t);
  if (!ld) return hung_up_tty_poll(f, pt);
  unsigned mask = ld->ops->poll ? ld->ops->poll(t, f, pt) : 0;
  tty_ldisc_deref(ld);
  return mask;
}

// Under the terminal lock.
int __tty_fasync(int fd, file *f, int on) {
  tty *t = file_tty(f);
  if (tty_file_check(t, file_inode(f), "tty_fasync")) return 0;
  int ret = fasync_helper(fd, f, on, &t->fasync);
  // Zero means that nothing changed on the list and a negative value is an error; in both cases
  // the discipline and the owner are left alone.
  if (ret <= 0) return ret;
  if (ldisc_instance *ld = tty_ldisc_ref(t)) {
    if (ld->ops->fasync) (void)ld->ops->fasync(t, on);
    tty_ldisc_deref(ld);
  }
  if (on) {
    struct pid *pg;
    pid_type type;
    {
      irq_save_guard g;
      // Signals go to the terminal's foreground group, or to the caller when there is none. The
      // pid is pinned inside the guard, since a hangup can clear t->pgrp as soon as the guard
      // ends.
      pg = t->pgrp ? get_pid(t->pgrp) : get_pid(task_pid(current));
      type = t->pgrp ? PIDTYPE_PGID : PIDTYPE_PID;
    }
    (void)__f_setown(f, pg, type, 0);
    put_pid(pg);
  }
  return 0;
}

// Takes the terminal lock for outside callers. tty_release and __tty_hangup already hold it and
// call __tty_fasync directly; coming through here they would deadlock.
int tty_fasync(int fd, file *f, int on) {
  tty *t = file_tty(f);
  if (!t) return 0;
  tty_lock(t);
  int ret = __tty_fasync(fd, f, on);
  tty_unlock(t);
  return ret;
}

constexpr unsigned TIOCGWINSZ = 0x40087468, TIOCSWINSZ = 0x80087467, TIOCEXCL = 0x740d,
                   TIOCNXCL = 0x740e, TIOCGEXCL = 0x40045440, TIOCGETD = 0x7400, TIOCSETD = 0x7401,
                   TIOCGDEV = 0x40045432, TIOCSBRK = 0x5427, TIOCCBRK = 0x5428,
                   TIOCSTI = 0x5472, TIOCCONS = 0x80047478, TIOCVHANGUP = 0x5437, TCSBRK = 0x5405,
                   TCSBRKP = 0x5486, TIOCMGET = 0x741d, TIOCMSET = 0x741a, TIOCMBIS = 0x741b, TIOCMBIC = 0x741c,
                   TIOCGICOUNT = 0x5492;

// Feeds one byte to the discipline as if the line had received it. The caller needs either this
// terminal as its controlling terminal or CAP_SYS_ADMIN.
int tiocsti(tty *t, unsigned long arg) {
  if (current->signal->tty != t && !capable(CAP_SYS_ADMIN)) return -EPERM;
  u32 ch;
  if (!access_ok((u32)arg, 1) || __get_user_u8(ch, (u32)arg)) return -EFAULT;
  ldisc_instance *ld = tty_ldisc_ref_wait(t);
  if (!ld) return -EIO;
  u8 c = (u8)ch, flag = TTY_NORMAL;
  if (ld->ops->receive) ld->ops->receive(t, &c, &flag, 1);
  tty_ldisc_deref(ld);
  return 0;
}

int tioccons(file *f) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  // Issued on the console node, the command ends the redirection; on another terminal, it makes
  // that file the target. Starting a second redirection fails with EBUSY until the first is ended.
  if (f->f_op->write == redirected_tty_write) {
    file *old;
    {
      spin_lock_guard g(&redirect_lock);
      old = redirect;
      redirect = nullptr;
    }
    // Outside the lock, because dropping the last reference can run the file's release, which
    // sleeps.
    if (old) fput(old);
    return 0;
  }
  spin_lock_guard g(&redirect_lock);
  if (redirect) return -EBUSY;
  redirect = get_file(f);
  return 0;
}

// A break of `ms` milliseconds, timed here unless the driver times it.
int send_break(tty *t, unsigned ms) {
  if (!t->ops->set_break) return 0;
  if (t->driver->flags & TTY_DRIVER_HARDWARE_BREAK) return t->ops->set_break(t, (int)ms);
  // Holding the write lock for the whole break keeps other writers' data out of it.
  if (mutex_lock_interruptible(&t->atomic_write_lock)) return -EINTR;
  int ret = t->ops->set_break(t, -1);
  if (!ret) {
    if (!signal_pending(current)) (void)msleep_interruptible(ms);
    // The line is returned to normal even if a signal cut the sleep short or prevented it; the
    // caller then gets -EINTR.
    ret = t->ops->set_break(t, 0);
  }
  mutex_unlock(&t->atomic_write_lock);
  if (signal_pending(current)) ret = -EINTR;
  return ret;
}

int tty_tiocmset(tty *t, unsigned cmd, unsigned long arg) {
  if (!t->ops->set_modem_lines) return -EINVAL;
  u32 val;
  if (get_user_u32(val, (u32)arg)) return -EFAULT;
  unsigned set = 0, clear = 0;
  switch (cmd) {
    case TIOCMBIS: set = val; break;
    case TIOCMBIC: clear = val; break;
    // An absolute value becomes two masks: with just TIOCM_DTR in `val`, DTR is set and the other
    // lines allowed by `mask` are cleared. Bits outside `mask` are dropped from both.
    case TIOCMSET: set = val; clear = ~val; break;
  }
  constexpr unsigned mask = TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
  return t->ops->set_modem_lines(t, set & mask, clear & mask);
}

long tty_ioctl(file *f, unsigned cmd, unsigned long arg) {
  tty *t = file_tty(f);
  if (tty_file_check(t, file_inode(f), "tty_ioctl")) return -EINVAL;
  // A command on a master that concerns the window size or device number acts on its slave, where
  // the programs using the pair run.
  tty *rt = (is_pty_master(t->driver) && t->link) ? t->link : t;
  switch (cmd) {
    case TIOCSETD:
    case TIOCSBRK:
    case TIOCCBRK:
    case TCSBRK:
    case TCSBRKP: {
      int ret = tty_check_change(t);
      if (ret) return ret;
      // Output already queued is sent before a break starts or the discipline changes. Ending a
      // break does not wait.
      if (cmd != TIOCCBRK) {
        tty_wait_until_sent(t, 0);
        if (signal_pending(current)) return -EINTR;
      }
      break;
    }
  }
  switch (cmd) {
    case TIOCSTI:
      return tiocsti(t, arg);
    case TIOCGWINSZ: {
      mutex_lock(&rt->winsize_mutex);
      // Copied to the stack under the mutex and to user space after it, so a page fault there does
      // not hold up a resize.
      tty_winsize ws = rt->winsize;
      mutex_unlock(&rt->winsize_mutex);
      return copy_to_user((u32)arg, &ws, sizeof ws) ? -EFAULT : 0;
    }
    case TIOCSWINSZ: {
      tty_winsize ws;
      if (copy_from_user(&ws, (u32)arg, sizeof ws)) return -EFAULT;
      return rt->ops->resize ? rt->ops->resize(rt, &ws) : tty_do_resize(rt, &ws);
    }
    case TIOCCONS:
      if (is_pty_master(t->driver)) return -EINVAL;
      return tioccons(f);
    case FIONBIO: {
      int v;
      if (copy_from_user(&v, (u32)arg, 4)) return -EFAULT;
      if (v) f->f_flags |= O_NONBLOCK;
      else f->f_flags &= ~O_NONBLOCK;
      return 0;
    }
    case TIOCEXCL:
      // Affects later opens, which tty_open_again refuses without CAP_SYS_ADMIN; files already
      // open carry on.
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
    case TIOCVHANGUP:
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      tty_vhangup(t);
      return 0;
    case TIOCGDEV: {
      u32 d = tty_devnum(rt);
      // Packs the number with the low eight minor bits at the bottom, the major above them and the
      // remaining minor bits from bit 20 up. Major 4, minor 64 gives 0x440; major 136, minor 300
      // gives 0x10882c.
      u32 v = (MINOR(d) & 0xff) | (MAJOR(d) << 8) | ((MINOR(d) & ~0xffu) << 12);
      return copy_to_user((u32)arg, &v, 4) ? -EFAULT : 0;
    }
    case TIOCSBRK:
      return t->ops->set_break ? t->ops->set_break(t, -1) : 0;
    case TIOCCBRK:
      return t->ops->set_break ? t->ops->set_break(t, 0) : 0;
    case TCSBRK:
      // With a nonzero argument the caller wants just the drain, which was done before this
      // switch.
      return arg ? 0 : send_break(t, 250);
    case TCSBRKP:
      // The argument counts tenths of a second: 3 means 300 ms, and 0 means the default of 250.
      return send_break(t, arg ? (unsigned)arg * 100 : 250);
    case TIOCMGET: {
      if (!t->ops->get_modem_lines) return -EINVAL;
      int v = t->ops->get_modem_lines(t);
      if (v < 0) return v;
      return put_user_u32((u32)v, (u32)arg) ? -EFAULT : 0;
    }
    case TIOCMSET:
    case TIOCMBIC:
    case TIOCMBIS:
      return tty_tiocmset(t, cmd, arg);
    case TIOCGICOUNT:
      if (t->ops->get_counters) {
        u8 icount[80] = {};
        int ret = t->ops->get_counters(t, icount);
        if (ret) return ret;
        return copy_to_user((u32)arg, icount, sizeof icount) ? -EFAULT : 0;
      }
      break;
    case TIOCSSERIAL: {
      u32 flags;
      // Purely a warning: whether or not the flags could be read, the command continues to the
      // driver, which handles it.
      if (!get_user_u32(flags, (u32)arg + 16) && (flags & 0x8700) && printk_ratelimit())
        printk(KERN_WARNING "%s: '%s' is using deprecated serial flags (with no effect): %.8x\n",
               "tty_warn_deprecated_flags", current->comm, flags & 0x8700);
      break;
    }
    case TCFLSH:
      if (arg == 0 || arg == 2) {
        ldisc_instance *ld = tty_ldisc_ref_wait(t);
        if (ld) {
          // Received bytes not yet handed to the discipline are dropped here; the command then
          // continues to the driver and the discipline for the rest.
          tty_flip_discard(t, ld);
          tty_ldisc_deref(ld);
        }
      }
      break;
    default: {
      // -ENOIOCTLCMD means "not mine" and passes the command on: job control first, then the
      // driver, then the discipline. If the discipline declines too, the caller sees ENOTTY.
      long r = tty_jobctrl_ioctl(t, rt, f, cmd, arg);
      if (r != -ENOIOCTLCMD) return r;
    }
  }
  if (t->ops->ioctl) {
    int ret = t->ops->ioctl(t, cmd, arg);
    if (ret != -ENOIOCTLCMD) return ret;
  }
  ldisc_instance *ld = tty_ldisc_ref_wait(t);
  if (!ld) return hung_up_tty_ioctl(f, cmd, arg);
  int ret = ld->ops->ioctl ? ld->ops->ioctl(t, f, cmd, arg) : -EINVAL;
  tty_ldisc_deref(ld);
  return ret == -ENOIOCTLCMD ? -ENOTTY : ret;
}

// Session leaders of the terminal's session get SIGHUP and SIGCONT and
// lose the terminal; returns how many controlling-terminal references
// were cleared.
int tty_signal_session_leader(tty *t, int exit_session) {
  int refs = 0;
  struct pid *tty_pgrp = nullptr;
  {
    irq_save_guard g;
    if (t->session) {
      task_struct *p;
      do_each_pid_task(t->session, PIDTYPE_SID, p) {
        if (p->signal->tty == t) {
          p->signal->tty = nullptr;
          refs++;
        }
        // Members of the session just lose the terminal; the signals go to its leader. SIGCONT
        // follows SIGHUP so that a stopped leader can run and act on it.
        if (!p->signal->leader) continue;
        (void)signal_send_group_locked(SIGHUP, SEND_SIG_PRIV, p);
        (void)signal_send_group_locked(SIGCONT, SEND_SIG_PRIV, p);
        put_pid(p->signal->tty_old_pgrp);
        p->signal->tty_old_pgrp = get_pid(t->pgrp);
      }
      while_each_pid_task(t->session, PIDTYPE_SID, p);
    }
    // Pinned here because the group is signalled after the guard ends.
    if (exit_session) tty_pgrp = get_pid(t->pgrp);
  }
  if (tty_pgrp) {
    (void)kill_pgrp(tty_pgrp, SIGHUP, exit_session);
    put_pid(tty_pgrp);
  }
  return refs;
}

void __tty_hangup(tty *t, int exit_session) {
  file *f_redirect = nullptr;
  {
    spin_lock_guard g(&redirect_lock);
    // The redirection is taken out before the terminal is locked, and its reference is dropped
    // after unlocking: if it was the last one, the release that follows takes the same terminal
    // lock.
    if (redirect && file_tty(redirect) == t) {
      f_redirect = redirect;
      redirect = nullptr;
    }
  }
  tty_lock(t);
  if (test_bit(TTY_HUPPED, &t->flags)) {
    tty_unlock(t);
    if (f_redirect) fput(f_redirect);
    return;
  }
  check_tty_count(t, "tty_hangup");
  file *cons_filp = nullptr;
  int closecount = 0;
  tty_file_private *priv;
  list_for_each_entry(priv, &t->tty_files, list) {
    file *f = priv->file;
    if (f->f_op->write == redirected_tty_write) cons_filp = f;
    if (f->f_op->write != tty_write && f->f_op->write != redirected_tty_write) continue;
    closecount++;
    (void)__tty_fasync(-1, f, 0);
    f->f_op = &hung_up_tty_fops;
  }
  // Each process detached from the terminal had a reference through signal->tty; the returned
  // number says how many to give back.
  int refs = tty_signal_session_leader(t, exit_session);
  while (refs--) tty_kref_put(t);
  ldisc_hangup_reset(t);
  {
    irq_save_guard g;
    clear_bit(TTY_THROTTLED, &t->flags);
    clear_bit(TTY_DO_WRITE_WAKEUP, &t->flags);
    // Dropped and cleared within one guard, so that code which pins t->pgrp or t->session under a
    // guard sees either a live pid or null.
    put_pid(t->session);
    put_pid(t->pgrp);
    t->session = nullptr;
    t->pgrp = nullptr;
    t->ctrl_status = 0;
  }
  if (cons_filp) {
    if (t->ops->close)
      for (int n = 0; n < closecount; n++) t->ops->close(t, cons_filp);
  } else if (t->ops->hangup) {
    t->ops->hangup(t);
  }
  set_bit(TTY_HUPPED, &t->flags);
  tty_unlock(t);
  if (f_redirect) fput(f_redirect);
}

void do_tty_hangup(work_item *w) { __tty_hangup(container_of(w, tty, hangup_work), 0); }

void SAK_kill(task_struct *p, const char *why) {
  printk(KERN_NOTICE "SAK: killed process %d (%s): %s\n", task_pid_vnr(p), p->comm, why);
  (void)send_sig(SIGKILL, p, 1);
}

// The open descriptor of `p` on `t`, or -1.
int task_tty_fd(task_struct *p, tty *t) {
  int found = -1;
  files_table *fs = p->files;
  if (!fs) return -1;
  rcu_read_guard g;
  fd_array *fdt = rcu_dereference(fs->fdt);
  for (unsigned i = 0; i < fdt->max_fds && found < 0; i++) {
    file *f = fdt->fd[i];
    // Comparing `read` comes first: it proves that private_data is a terminal record before
    // file_tty looks into it. Both the ordinary and the console tables match, while files already
    // hung up do not.
    if (f && f->f_op->read == tty_read && file_tty(f) == t) found = (int)i;
  }
  return found;
}

void do_SAK_work(work_item *w) {
  tty *t = container_of(w, tty, SAK_work);
  struct pid *session;
  {
    irq_save_guard g;
    // Pinned because a hangup may clear and release t->session while the flushes below run.
    session = get_pid(t->session);
  }
  tty_ldisc_flush(t);
  tty_driver_flush_buffer(t);
  irq_save_guard g;
  task_struct *p;
  do_each_pid_task(session, PIDTYPE_SID, p) { SAK_kill(p, "task_session(p)==tty->session"); }
  while_each_pid_task(session, PIDTYPE_SID, p);
  // The second sweep catches processes outside the session that have this as their controlling
  // terminal or merely hold a descriptor open on it.
  for_each_process(p) {
    if (p->signal->tty == t) {
      SAK_kill(p, "task_session(p)==tty->session");
      continue;
    }
    int fd = task_tty_fd(p, t);
    if (fd >= 0) {
      printk(KERN_NOTICE "SAK: killed process %d (%s): fd#%d opened to the tty\n", task_pid_vnr(p), p->comm, fd);
      force_sig(SIGKILL, p);
    }
  }
  put_pid(session);
}

char *tty_devnode(device *dev, u16 *mode) {
  // These two nodes are meant for every user, so they get mode 0666; others keep the default.
  // Returning null keeps the default node name, and `mode` may be null when just the name is
  // wanted.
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

namespace {

// The console node (5:1), whose "active" file lists the consoles that
// print; none until the node is made, or when it could not be.
device *console_node;

ssize_t console_active_show(device *, device_attribute *, char *buf) {
  console *cs[16];
  int n = 0;
  ssize_t count = 0;
  // The console lock keeps the list and the enabled flags steady until the line is built.
  console_lock();
  for (console *c = console_drivers; c && n < 16; c = c->next)
    if (c->device && c->write && (c->flags & CF_ENABLED)) cs[n++] = c;
  // Last to first, so that the console of /dev/console ends the line.
  for (int i = n - 1; i >= 0; i--) {
    int index = 0;
    tty_driver *d = cs[i]->device(cs[i], &index);
    char name[64];
    // Index 0 on major 4 is printed under the console's own name and number, such as "tty0",
    // rather than as the line it currently resolves to.
    if (d && (cs[i]->index > 0 || d->major != 4))
      line_name(d, (unsigned)index, name, sizeof name);
    else
      snprintf(name, sizeof name, "%s%d", cs[i]->name, cs[i]->index);
    count += scnprintf(buf + count, 4096 - (size_t)count, "%s%c", name, i ? ' ' : '\n');
  }
  console_unlock();
  return count;
}

constinit device_attribute console_active_attr = {{"active", 0444}, console_active_show, nullptr};
attribute *console_attrs[] = {&console_active_attr.attr, nullptr};
constinit const attribute_group console_attr_group = {.attrs = console_attrs};
const attribute_group *console_attr_groups[] = {&console_attr_group, nullptr};

}  // namespace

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
  device *d = device_create_with_groups(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 1), nullptr, console_attr_groups,
                                        "console");
  console_node = IS_ERR(d) ? nullptr : d;
}

void console_active_notify() {
  if (console_node) sysfs_notify(&console_node->kobj, nullptr, "active");
}

// ---------------------------------------------------------------------------
// Hangup, flow and the helpers drivers call.

tty *alloc_tty_struct(tty_driver *d, int idx) { return do_alloc_tty_struct(d, idx); }
// The caller must hold tty_mutex, and gets the terminal back locked with the open counted, or an
// error pointer.
tty *tty_init_dev(tty_driver *d, int idx) { return do_tty_init_dev(d, idx); }

// First half of a two-step attach for openers elsewhere: the part that can fail is done early, and
// tty_add_file links the record once there is a terminal.
int tty_alloc_file(file *f) {
  auto *priv = static_cast<tty_file_private *>(kzalloc(sizeof(tty_file_private), GFP_KERNEL));
  if (!priv) return -ENOMEM;
  f->private_data = priv;
  return 0;
}

void tty_add_file(tty *t, file *f) { tty_add_file(t, f, file_tty_priv(f)); }

// For a record that was allocated but not linked. After tty_add_file, tty_del_file has to be used
// instead, or the terminal's list would keep a pointer to freed memory.
void tty_free_file(file *f) {
  kfree(f->private_data);
  f->private_data = nullptr;
}

bool tty_hung_up_p(file *f) { return f && f->f_op == &hung_up_tty_fops; }
bool tty_is_redirect(file *f) {
  spin_lock_guard g(&redirect_lock);
  return f && f == redirect;
}

void tty_fops_copy(file_operations *out) { *out = tty_fops; }

// Returns at once and leaves the work to the queue, whereas the two variants below run the hangup
// in the caller and sleep on the terminal lock.
void tty_hangup(tty *t) { schedule_work(&t->hangup_work); }
void tty_vhangup(tty *t) { __tty_hangup(t, 0); }
// Differs from tty_vhangup in that the foreground process group is sent SIGHUP as well.
void tty_vhangup_session(tty *t) { __tty_hangup(t, 1); }
void do_SAK(tty *t) {
  if (t) schedule_work(&t->SAK_work);
}

namespace {

// Out of line, so that the common wake-up below needs no frame.
noinline void tty_wakeup_ldisc(tty *t) {
  if (ldisc_instance *ld = tty_ldisc_ref(t)) {
    if (ld->ops->write_wakeup) ld->ops->write_wakeup(t);
    tty_ldisc_deref(ld);
  }
}

}  // namespace

void tty_wakeup(tty *t) {
  // The discipline is told before sleeping writers are woken, and only if it asked for this by
  // setting the flag.
  if (unlikely(test_bit(TTY_DO_WRITE_WAKEUP, &t->flags))) tty_wakeup_ldisc(t);
  wake_up_interruptible_poll(&t->write_wait, POLLOUT);
}

int tty_put_char(tty *t, u8 ch) {
  if (t->ops->put_char) return t->ops->put_char(t, ch);
  return t->ops->write(t, &ch, 1);
}

// Under flow_lock.
void __stop_tty(tty *t) {
  // Returning early when already stopped means that the driver's stop method runs once per
  // transition, not once per call.
  if (t->stopped) return;
  t->stopped = true;
  if (t->ops->stop) t->ops->stop(t);
}

void __start_tty(tty *t) {
  // A separate hold in `flow_stopped` outranks this call: the terminal stays stopped until that is
  // cleared and a start is requested again.
  if (!t->stopped || t->flow_stopped) return;
  t->stopped = false;
  if (t->ops->start) t->ops->start(t);
  tty_wakeup(t);
}

void stop_tty(tty *t) {
  irq_save_guard g;
  __stop_tty(t);
}

void start_tty(tty *t) {
  irq_save_guard g;
  __start_tty(t);
}

// A flow-control character ahead of queued output: the driver's own path,
// else written between a start and a stop.
int tty_send_xchar(tty *t, u8 ch) {
  if (t->ops->send_priority_char) {
    // Held for reading, so that the line settings cannot change while the character is being sent.
    rwsem_read_guard g(&t->termios_rwsem);
    t->ops->send_priority_char(t, ch);
    return 0;
  }
  if (mutex_lock_interruptible(&t->atomic_write_lock)) return -ERESTARTSYS;
  {
    rwsem_read_guard g(&t->termios_rwsem);
    // Output is briefly restarted so that the driver accepts the character, and then stopped
    // again, leaving the terminal as it was found. The write lock taken above keeps the character
    // out of the middle of another writer's data.
    bool was_stopped = t->stopped;
    if (was_stopped) start_tty(t);
    (void)t->ops->write(t, &ch, 1);
    if (was_stopped) stop_tty(t);
  }
  mutex_unlock(&t->atomic_write_lock);
  return 0;
}
