// Terminal ports: the per-line object that outlives an open terminal. It
// carries the input queue, the open count across re-opens, the hardware
// state, the carrier hooks, the optional transmit page and the close
// timing that serial lines and pseudo-terminals share.
//
// The port lock (interrupts masked) guards the terminal pointer and the
// counts; "&port->mutex" serialises hardware start and stop; the transmit
// page has its own mutex. A blocking open drops the terminal lock while it
// sleeps, so a hangup or close can run meanwhile.
#include <veska/bitops.h>
#include <veska/bug.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/fcntl.h>
#include <veska/file.h>
#include <veska/delay.h>
#include <veska/jiffies.h>
#include <veska/mm.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/poll.h>
#include <veska/tty.h>


namespace {
bool hung_up(file *f) { return tty_hung_up_p(f); }
}  // namespace

void tty_port_init(tty_port *port) {
  memset(port, 0, sizeof *port);
  tty_flip_init(port);
  init_waitqueue_head(&port->open_wait);
  init_waitqueue_head(&port->delta_msr_wait);
  mutex_init(&port->mutex);
  mutex_init(&port->buf_mutex);
  spin_lock_init(&port->lock);
  port->close_delay = 50;
  port->closing_wait = 3000;
  port->refcount = 1;
}

void tty_port_link_device(tty_port *port, tty_driver *driver, unsigned index) {
  if (WARN_ON(index >= driver->num)) return;
  driver->ports[index] = port;
}

device *tty_port_register_device(tty_port *port, tty_driver *driver, unsigned index, device *parent) {
  tty_port_link_device(port, driver, index);
  return tty_register_device(driver, index, parent);
}

device *tty_port_register_device_attr(tty_port *port, tty_driver *driver, unsigned index, device *parent,
                                      void *drvdata, const attribute_group **groups) {
  tty_port_link_device(port, driver, index);
  if (index >= driver->num) return ERR_PTR(-EINVAL);
  if (!groups && !drvdata) return tty_register_device(driver, index, parent);
  // The node with its attribute files: the device is created with them so
  // that they exist when it is announced.
  device *dv = tty_register_device(driver, index, parent);
  if (IS_ERR(dv)) return dv;
  dev_set_drvdata(dv, drvdata);
  if (groups) {
    int err = sysfs_create_groups(&dv->kobj, groups);
    if (err) {
      tty_unregister_device(driver, index);
      return ERR_PTR(err);
    }
  }
  return dv;
}

int tty_port_install(tty_port *port, tty_driver *driver, tty *t) {
  t->port = port;
  return tty_standard_install(driver, t);
}

tty *tty_port_tty_get(tty_port *port) {
  spin_lock_irqsave_guard g(&port->lock);
  return tty_kref_get(port->tty);
}

void tty_port_tty_set(tty_port *port, tty *t) {
  spin_lock_irqsave_guard g(&port->lock);
  tty_kref_put(port->tty);
  port->tty = tty_kref_get(t);
}

int tty_port_carrier_raised(tty_port *port) {
  if (!port->ops || !port->ops->carrier_raised) return 1;
  return port->ops->carrier_raised(port);
}

void tty_port_raise_dtr_rts(tty_port *port) {
  if (port->ops && port->ops->dtr_rts) port->ops->dtr_rts(port, 1);
}

void tty_port_lower_dtr_rts(tty_port *port) {
  if (port->ops && port->ops->dtr_rts) port->ops->dtr_rts(port, 0);
}

int tty_port_alloc_xmit_buf(tty_port *port) {
  mutex_lock(&port->buf_mutex);
  if (!port->xmit_buf) port->xmit_buf = reinterpret_cast<u8 *>(get_zeroed_page(GFP_KERNEL));
  int ret = port->xmit_buf ? 0 : -ENOMEM;
  mutex_unlock(&port->buf_mutex);
  return ret;
}

void tty_port_free_xmit_buf(tty_port *port) {
  mutex_lock(&port->buf_mutex);
  if (port->xmit_buf) {
    free_page(reinterpret_cast<unsigned long>(port->xmit_buf));
    port->xmit_buf = nullptr;
  }
  mutex_unlock(&port->buf_mutex);
}

void tty_port_destroy(tty_port *port) {
  tty_flip_cancel(port);
  tty_flip_free_all(port);
}

void tty_port_put(tty_port *port) {
  if (!port) return;
  if (__atomic_sub_fetch(&port->refcount, 1, __ATOMIC_ACQ_REL)) return;
  if (port->itty) {
    // A terminal still uses the port; freeing it now would leave the
    // terminal's input work pointing into freed memory.
    WARN(1, "tty_port_put: port still used by %s\n", tty_name(port->itty));
    return;
  }
  tty_port_free_xmit_buf(port);
  tty_port_destroy(port);
  if (port->ops && port->ops->destruct) port->ops->destruct(port);
  else kfree(port);
}

namespace {

void tty_port_shutdown(tty_port *port, tty *t) {
  mutex_lock(&port->mutex);
  if (!port->console && test_and_clear_bit(ASYNCB_INITIALIZED, &port->flags)) {
    if (t && (t->termios.c_cflag & HUPCL)) tty_port_lower_dtr_rts(port);
    if (port->ops && port->ops->shutdown) port->ops->shutdown(port);
  }
  mutex_unlock(&port->mutex);
}

}  // namespace

void tty_port_hangup(tty_port *port) {
  tty *t;
  {
    spin_lock_irqsave_guard g(&port->lock);
    port->count = 0;
    clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
    t = port->tty;
    if (t) set_bit(TTY_IO_ERROR, &t->flags);
    port->tty = nullptr;
  }
  tty_port_shutdown(port, t);
  tty_kref_put(t);
  wake_up_interruptible(&port->open_wait);
  wake_up_interruptible(&port->delta_msr_wait);
}

void tty_port_tty_hangup(tty_port *port, bool check_clocal) {
  tty *t = tty_port_tty_get(port);
  if (t && (!check_clocal || !(t->termios.c_cflag & CLOCAL))) tty_hangup(t);
  tty_kref_put(t);
}

void tty_port_tty_wakeup(tty_port *port) {
  tty *t = tty_port_tty_get(port);
  if (t) {
    tty_wakeup(t);
    tty_kref_put(t);
  }
}

int tty_port_block_til_ready(tty_port *port, tty *t, file *f) {
  if (test_bit(TTY_IO_ERROR, &t->flags)) {
    set_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
    return 0;
  }
  if (f->f_flags & O_NONBLOCK) {
    if (t->termios.c_cflag & CBAUD) tty_port_raise_dtr_rts(port);
    set_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
    return 0;
  }
  bool do_clocal = t->termios.c_cflag & CLOCAL;
  int retval = 0;
  {
    spin_lock_irqsave_guard g(&port->lock);
    port->count--;
    port->blocked_open++;
  }
  DEFINE_WAIT(wait);
  for (;;) {
    if ((t->termios.c_cflag & CBAUD) && tty_port_initialized(port)) tty_port_raise_dtr_rts(port);
    prepare_to_wait(&port->open_wait, &wait, TASK_INTERRUPTIBLE);
    if (hung_up(f) || !tty_port_initialized(port)) {
      retval = test_bit(ASYNCB_HUP_NOTIFY, &port->flags) ? -EAGAIN : -ERESTARTSYS;
      break;
    }
    if (do_clocal || tty_port_carrier_raised(port)) break;
    if (signal_pending(current)) {
      retval = -ERESTARTSYS;
      break;
    }
    tty_unlock(t);
    schedule();
    tty_lock(t);
  }
  finish_wait(&port->open_wait, &wait);
  {
    spin_lock_irqsave_guard g(&port->lock);
    if (!hung_up(f)) port->count++;
    port->blocked_open--;
  }
  if (retval == 0) set_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
  return retval;
}

int tty_port_open(tty_port *port, tty *t, file *f) {
  {
    spin_lock_irqsave_guard g(&port->lock);
    ++port->count;
  }
  tty_port_tty_set(port, t);
  mutex_lock(&port->mutex);
  if (!tty_port_initialized(port)) {
    clear_bit(TTY_IO_ERROR, &t->flags);
    if (port->ops && port->ops->activate) {
      int retval = port->ops->activate(port, t);
      if (retval) {
        mutex_unlock(&port->mutex);
        return retval;
      }
    }
    set_bit(ASYNCB_INITIALIZED, &port->flags);
  }
  mutex_unlock(&port->mutex);
  return tty_port_block_til_ready(port, t, f);
}

int tty_port_close_start(tty_port *port, tty *t, file *f) {
  if (hung_up(f)) return 0;
  {
    spin_lock_irqsave_guard g(&port->lock);
    if (t->count == 1 && port->count != 1) {
      printk(KERN_WARNING "tty_port_close_start: tty->count = 1 port count = %d.\n", port->count);
      port->count = 1;
    }
    if (--port->count < 0) {
      printk(KERN_WARNING "tty_port_close_start: count = %d\n", port->count);
      port->count = 0;
    }
    if (port->count) return 0;
  }
  set_bit(ASYNCB_CLOSING, &port->flags);
  if (tty_port_initialized(port)) {
    if (port->closing_wait != ASYNC_CLOSING_WAIT_NONE) tty_wait_until_sent(t, port->closing_wait);
    if (port->drain_delay) {
      unsigned bps = tty_termios_baud_rate(&t->termios);
      long timeout;
      if (bps > 1200) {
        timeout = (HZ * 10 * port->drain_delay) / (long)bps;
        if (timeout < HZ / 10) timeout = HZ / 10;
      } else {
        timeout = 2 * HZ;
      }
      schedule_timeout_interruptible(timeout);
    }
  }
  tty_ldisc_flush(t);
  return 1;
}

void tty_port_close_end(tty_port *port, tty *t) {
  tty_ldisc_flush(t);
  if (port->blocked_open) {
    if (port->close_delay) msleep_interruptible(jiffies_to_msecs(port->close_delay));
    wake_up_interruptible(&port->open_wait);
  }
  clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
  clear_bit(ASYNCB_CLOSING, &port->flags);
}

void tty_port_close(tty_port *port, tty *t, file *f) {
  if (tty_port_close_start(port, t, f) == 0) return;
  tty_port_shutdown(port, t);
  set_bit(TTY_IO_ERROR, &t->flags);
  tty_port_close_end(port, t);
  tty_port_tty_set(port, nullptr);
}

